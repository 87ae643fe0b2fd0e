/*
 * retryIo.cpp --
 *
 *    The disk I/O retry layer (retryIo.h): the four forwarding managers,
 *    the request records and their completions, the error question, and
 *    the reopening of files after a volume event or a user retry.
 */
#include "qor/disk/retryIo.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/diskLib.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "qor/counters/hostIoStats.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/ui/uiGlue.h"
#include "user/msg.h"

namespace {

/* A file of the layer; the manager's per-file area holds its address. */
struct RetryFile {
   // The file opened through the underlying manager. It is null while the file is closed for a
   // reopen or after a reopen failed, so the operations test it before they forward a call.
   AioMgrFile *under;
   // The name, flags, extra word and manager name are kept so that a reopen can repeat the same
   // AioMgr_Open. The two strings are owned.
   char *name;
   uint32_t flags;
   uint32_t extra;
   char *managerName;
   // Set for files of the reconnecting manager. It selects ReconnectDone, which reacts to volume
   // events, over PlainDone, which asks the user.
   bool retryCapable;
   bool reopened;
   // False from the close until a reopen succeeds; ReopenVolumeFiles uses it to skip files that a
   // previous round has already opened.
   bool open;
   // The root of the file's volume, owned; null unless the file is retryCapable. Volume events
   // find their files by comparing it.
   char *volumePath;
};

// Requests of up to 20 entries keep their copy inside the record; one of 21 needs an array of its
// own.
constexpr int RETRYIO_INLINE_ENTRIES = 20;

}  // namespace

// One asynchronous request, held by the layer from RetryIo_Queue until Finish or RetryClose
// recycles it. Records come from calloc and are cleared with memset, so the members must stay
// plain data without constructors.
struct RetryRequest {
   RetryFile *file;
   bool isWrite;
   uint64_t offset;
   uint64_t length;
   void *passThrough;
   AioMgrCompletionFn completion;
   void *clientData;
   AioMgrIovec inlineEntries[RETRYIO_INLINE_ENTRIES];
   AioMgrIovec *entries;   /* inlineEntries or a separate array */
   int count;
   // Failures seen by RetryIo_AskUser for this request. It is not reset after a question, so once
   // the quiet retries are used up each further failure asks.
   int attempts;
   // The present issue no longer counts because its file is being reopened. Its completion must
   // then return without finishing the record, which a later issue will complete.
   bool superseded;
};

namespace {

// Guards openFiles, inFlight and freeList. It is not recursive, so it is released before calls
// into the managers or the caller's completions, which may queue again and take it.
std::mutex listLock;
std::vector<RetryFile *> openFiles;
std::vector<RetryRequest *> inFlight;
std::vector<RetryRequest *> freeList;
// The time of the last question or reopening. Atomic because it is read and written without
// listLock.
std::atomic<uint64_t> lastStampUs{0};

// The first three strings are owned and freed by RetryIo_Exit; the saved ones are borrowed
// pointers that go back into the disk library's options.
struct Names {
   bool active = false;
   char *plain = nullptr;       /* the underlying managers */
   char *unbuf = nullptr;
   char *reconnect = nullptr;
   const char *savedBuffered = nullptr;   /* the defaults in force before */
   const char *savedUnbuffered = nullptr;
   const char *savedReconnect = nullptr;
} names;

RetryFile *
FileOf(AioMgrFile *file)
{
   // The private area holds a pointer to the RetryFile, not the record itself, so one more
   // indirection is needed.
   return *static_cast<RetryFile **>(file->priv);
}

uint64_t
NowUs()
{
   return Hostinfo_SystemTimerUs();
}

void
Stamp()
{
   lastStampUs = NowUs();
}

/* ---- Records ---- */

RetryRequest *
TakeRequest()
{
   {
      std::lock_guard<std::mutex> guard(listLock);
      // A recycled record was cleared before it went on the list, so it is as blank as one from
      // calloc.
      if (!freeList.empty()) {
         RetryRequest *r = freeList.back();
         freeList.pop_back();
         return r;
      }
   }
   RetryRequest *r = static_cast<RetryRequest *>(calloc(1, sizeof(RetryRequest)));
   if (r == nullptr) {
      Panic("RETRYIO: out of memory\n");
   }
   return r;
}

// Puts a record back for reuse. The separate entry array must be freed before the memset clears
// the pointer to it. The search of inFlight compares addresses only, so it works on the cleared
// record.
void
Recycle(RetryRequest *r)
{
   if (r->entries != r->inlineEntries) {
      free(r->entries);
   }
   memset(r, 0, sizeof *r);
   std::lock_guard<std::mutex> guard(listLock);
   for (size_t i = 0; i < inFlight.size(); i++) {
      if (inFlight[i] == r) {
         inFlight.erase(inFlight.begin() + (long)i);
         break;
      }
   }
   freeList.push_back(r);
}

/* The requests in flight on file (a copy: issuing may change the list). */
std::vector<RetryRequest *>
RequestsOf(RetryFile *file)
{
   std::lock_guard<std::mutex> guard(listLock);
   std::vector<RetryRequest *> out;
   for (RetryRequest *r : inFlight) {
      if (r->file == file) {
         out.push_back(r);
      }
   }
   return out;
}

// A copy of the list, so callers can close, reopen and issue without holding the lock. The
// RetryFile records themselves are shared, not copied.
std::vector<RetryFile *>
OpenFiles()
{
   std::lock_guard<std::mutex> guard(listLock);
   return openFiles;
}

// Called once as a request enters RetryIo_Queue; retries and reissues are not counted again. A
// write of 4096 bytes adds 1 to the operations and the writes, and 4096 to the total and the
// written bytes.
void
Count(bool isWrite, uint64_t length)
{
   HostIo_AddDiskCounter(HOSTIO_DISK_OPS, 1);
   HostIo_AddDiskCounter(HOSTIO_DISK_BYTES, length);
   HostIo_AddDiskCounter(isWrite ? HOSTIO_DISK_WRITES : HOSTIO_DISK_READS, 1);
   HostIo_AddDiskCounter(isWrite ? HOSTIO_DISK_WRITTEN_BYTES : HOSTIO_DISK_READ_BYTES, length);
}

/* ---- Stopping the machine ---- */

[[noreturn]] void
StopMachine(const char *fileName)
{
   // The message is posted and the stop requested before the Panic, which ends this path. Callers
   // rely on no return: they have no code for going on after it.
   char *vmName = Config_GetString("", "displayName");
   Msg_PostFmt(MSG_ERROR, RETRYIO_MSG_STOPPED, vmName, fileName != nullptr ? fileName : "");
   free(vmName);
   Main_RequestStop();
   Panic("RETRYIO: the virtual machine stopped on an I/O error of \"%s\"\n",
         fileName != nullptr ? fileName : "");
}

/* The error text without its message-id prefix. */
std::string
ErrorText(AioMgrError err)
{
   const char *text = AioMgr_ErrorTextNoMsgId(err);
   std::string s = text != nullptr ? text : "";
   // Text of the form prefix, id, ")", words comes back as the words alone. Without the prefix, or
   // without a closing parenthesis, it is returned unchanged; a null text gives an empty string.
   static const char prefix[] = "@&!*@*@(";
   if (s.compare(0, sizeof prefix - 1, prefix) == 0) {
      size_t close = s.find(')');
      if (close != std::string::npos) {
         s.erase(0, close + 1);
      }
   }
   return s;
}

// Drops the low four bits of the error: 0x84 gives 8. RetryIo_AskUser takes the code of a system
// error from other bits.
uint32_t
SubCode(AioMgrError err)
{
   return err >> 4;
}

// Sub-codes 5 and 10 of the class AIOMGR_OTHER mean that the files must be reopened before their
// requests can go on.
bool
IsVolumeBack(AioMgrError err)
{
   return AioMgr_Class(err) == AIOMGR_OTHER && (SubCode(err) == 5 || SubCode(err) == 10);
}

// Sub-code 8 of the same class; for a reconnecting file this stops the machine.
bool
IsVolumeLost(AioMgrError err)
{
   return AioMgr_Class(err) == AIOMGR_OTHER && SubCode(err) == 8;
}

/* A retry is forbidden once the machine has begun to power off. */
bool
RetryForbidden()
{
   // Before there is a VMMain nothing is powering off, so retries are allowed.
   return Main_GetVMMain() != nullptr && !Main_GoesOnRunning();
}

/* ---- Issuing ---- */

void PlainDone(void *clientData, void *passThrough, uint64_t bytes, AioMgrError result);
void ReconnectDone(void *clientData, void *passThrough, uint64_t bytes, AioMgrError result);

// Hands the request to the underlying manager with the layer's own completion. Once it is
// accepted, done may run and recycle r before AioMgr_Queue returns, so r is not touched
// afterwards. The caller's passThrough stays in the record and is given back by Finish.
void
Issue(RetryRequest *r, AioMgrCompletionFn done)
{
   RetryFile *f = r->file;
   // A file without an underlying handle yields an ordinary error, so the request takes the same
   // path through done as a real failure.
   AioMgrError err = f->under == nullptr
                        ? AioMgr_MakeErrorFromSystem(6)   /* the handle is not valid */
                        : AioMgr_Queue(f->under, r->entries, r->count, r->isWrite, r->offset,
                                       r->length, nullptr, done, r);
   if (AioMgr_Class(err) != AIOMGR_ACCEPTED) {
      /* Refused before it was queued: the completion was not called. */
      done(r, nullptr, 0, err);
   }
}

// Ends a request towards the caller. The three values are copied first because Recycle clears the
// record, and the record is released before the completion runs, so a completion that queues again
// can already reuse it.
void
Finish(RetryRequest *r, uint64_t bytes, AioMgrError result)
{
   AioMgrCompletionFn completion = r->completion;
   void *clientData = r->clientData;
   void *passThrough = r->passThrough;
   Recycle(r);
   completion(clientData, passThrough, bytes, result);
}

// Completion for files that do not reconnect. Success and end of file go straight to the caller;
// other errors go to RetryIo_AskUser, and a true answer issues the request again.
void
PlainDone(void *clientData, void *, uint64_t bytes, AioMgrError result)
{
   RetryRequest *r = static_cast<RetryRequest *>(clientData);
   if (r->superseded) {
      return;   /* issued again; that issue completes it */
   }
   if (!AioMgr_IsSuccess(result) && AioMgr_Class(result) != AIOMGR_EOF &&
       RetryIo_AskUser(result, r->isWrite, r->file->name, r)) {
      // Issue may call PlainDone again before it returns if the manager refuses the request, so r
      // must not be used after this.
      Issue(r, PlainDone);
      return;
   }
   // Checked again because another request's retry may have reopened the file while the question
   // was open; that retry also issues this request.
   if (r->superseded) {
      return;
   }
   Finish(r, bytes, result);
}

/* Marks, closes and reopens the reconnecting files on volumePath; the files reopened. */
std::vector<RetryFile *>
ReopenVolumeFiles(const char *volumePath)
{
   // The files are collected first and all closed before the first is reopened. With no matching
   // file the loop below ends at once and the result is empty.
   std::vector<RetryFile *> files;
   for (RetryFile *f : OpenFiles()) {
      if (f->retryCapable && f->open && f->volumePath != nullptr &&
          strcmp(f->volumePath, volumePath) == 0) {
         files.push_back(f);
      }
   }
   for (RetryFile *f : files) {
      for (RetryRequest *r : RequestsOf(f)) {
         // Marked before the close, since closing may complete outstanding requests with errors
         // that must not reach their callers.
         r->superseded = true;
      }
      Log_Message("RETRYIO: closing \"%s\" for its volume \"%s\"\n", f->name, volumePath);
      AioMgr_Close(f->under);
      f->under = nullptr;
      f->open = false;
   }
   // Runs until every file is open. Files that succeeded keep open set and are skipped in the next
   // round, so a retry only tries those that failed.
   for (;;) {
      bool allOpen = true;
      for (RetryFile *f : files) {
         if (f->open) {
            continue;
         }
         AioMgrError err = AioMgr_Open(&f->under, f->name, f->flags, f->extra, f->managerName);
         if (AioMgr_IsSuccess(err)) {
            f->open = true;
            f->reopened = true;
            Log_Message("RETRYIO: reopened \"%s\"\n", f->name);
         } else {
            f->under = nullptr;
            allOpen = false;
            Log_Message("RETRYIO: reopening \"%s\" failed: %s\n", f->name,
                        ErrorText(err).c_str());
         }
      }
      if (allOpen) {
         break;
      }
      static const char *const answers[] = {RETRYIO_BUTTON_RETRY, RETRYIO_BUTTON_STOP, nullptr};
      // Any answer but a retry stops the machine: the files are closed by now and cannot simply go
      // on.
      if (Msg_QuestionF(answers, RETRYIO_STOP, RETRYIO_MSG_VOLUME, volumePath) != RETRYIO_RETRY) {
         StopMachine(files.empty() ? volumePath : files.front()->name);
      }
   }
   return files;
}

/* Issues again every request in flight on files (their old issues are gone). */
void
Reissue(const std::vector<RetryFile *> &files, const RetryRequest *except,
        AioMgrCompletionFn done)
{
   for (RetryFile *f : files) {
      for (RetryRequest *r : RequestsOf(f)) {
         if (r == except) {
            continue;
         }
         // Cleared before Issue: a refused request calls done at once, and done would ignore a
         // record still marked superseded.
         r->superseded = false;
         Issue(r, done);
      }
   }
}

// Completion for reconnecting files. It asks no question about the request: a returned volume
// leads to a reopen, a lost one stops the machine, and other results, good or bad, go to the
// caller.
void
ReconnectDone(void *clientData, void *, uint64_t bytes, AioMgrError result)
{
   RetryRequest *r = static_cast<RetryRequest *>(clientData);
   if (r->superseded) {
      return;
   }
   if (IsVolumeBack(result)) {
      Log_Message("RETRYIO: the volume of \"%s\" is back (%u); reopening its files\n",
                  r->file->name, SubCode(result));
      std::vector<RetryFile *> files = ReopenVolumeFiles(r->file->volumePath);
      // r is still in flight on one of these files, so it is issued again with the others. It must
      // not be finished or issued separately here.
      Reissue(files, nullptr, ReconnectDone);
      return;
   }
   if (IsVolumeLost(result)) {
      StopMachine(r->file->name);
   }
   Finish(r, bytes, result);
}

/*
 * After a user retry of r: every open file on the volume of r's file is
 * reopened and its other requests issued again. True when r's file was
 * among them.
 */
bool
RetryIo_ReopenForRequest(RetryRequest *r)
{
   const char *path = r->file->name;
   // A false return here or below makes RetryIo_AskUser put its question again.
   if (!File_IsFile(path)) {
      return false;
   }
   char *id = File_GetVolumeId(path);
   if (id == nullptr) {
      return false;
   }
   std::vector<RetryFile *> files;
   // Goes by volume id over all open files, so files of the plain and unbuffered managers are
   // included, unlike in ReopenVolumeFiles.
   for (RetryFile *f : OpenFiles()) {
      char *other = File_GetVolumeId(f->name);
      if (other != nullptr && strcmp(other, id) == 0) {
         files.push_back(f);
      }
      free(other);
   }
   free(id);
   bool own = false;
   int reopened = 0, issued = 0;
   for (RetryFile *f : files) {
      // Taken once before the close, so the requests marked here are the same ones issued after
      // the reopen. r is left out because it has already completed; PlainDone issues it when the
      // answer comes back true.
      std::vector<RetryRequest *> requests = RequestsOf(f);
      for (RetryRequest *other : requests) {
         if (other != r) {
            other->superseded = true;
         }
      }
      AioMgr_Close(f->under);
      f->under = nullptr;
      AioMgrError err = AioMgr_Open(&f->under, f->name, f->flags, f->extra, f->managerName);
      if (!AioMgr_IsSuccess(err)) {
         f->under = nullptr;
         f->open = false;
         Log_Message("RETRYIO: reopening \"%s\" failed: %s\n", f->name, ErrorText(err).c_str());
         continue;
      }
      f->open = true;
      reopened++;
      own = own || f == r->file;
      for (RetryRequest *other : requests) {
         if (other != r) {
            other->superseded = false;
            issued++;
            Issue(other, PlainDone);
         }
      }
   }
   Log_Message("RETRYIO: reopened %d files and issued %d requests again\n", reopened, issued);
   // The spacing between questions is measured from the end of the reopening, which may itself
   // have taken long.
   Stamp();
   return own;
}

/* ---- Operations ---- */

void
RetryGetSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = 20;
   *filePrivate = 40;
}

// The file part has to hold at least one pointer, since RetryOpenWith stores the address of its
// RetryFile there.
void
RetryGetExtraSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = 120;
   *filePrivate = 48;
}

// The result is owned by the caller and is not null: a null string becomes an empty one, and
// running out of memory panics.
char *
DupOrDie(const char *s)
{
   char *d = strdup(s != nullptr ? s : "");
   if (d == nullptr) {
      Panic("RETRYIO: out of memory\n");
   }
   return d;
}

/* Opens file through managerName (fallback when it is unknown) and links it. */
AioMgrError
RetryOpenWith(AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra,
              const char *managerName, const char *fallback, bool retryCapable,
              char *volumePath)
{
   // Takes over volumePath: it is freed when the open fails and belongs to the RetryFile when it
   // succeeds.
   RetryFile *f = static_cast<RetryFile *>(calloc(1, sizeof(RetryFile)));
   if (f == nullptr) {
      Panic("RETRYIO: out of memory\n");
   }
   AioMgrError err = AioMgr_Open(&f->under, path, flags, extra, managerName);
   const char *used = managerName;
   // The fallback is for an unknown manager only. Other errors, such as a missing file, are
   // returned without a second try.
   if (AioMgr_Class(err) == AIOMGR_NO_MANAGER && fallback != nullptr) {
      Log_Message("RETRYIO: no manager \"%s\"; opening \"%s\" with \"%s\"\n",
                  managerName != nullptr ? managerName : "(default)", path, fallback);
      err = AioMgr_Open(&f->under, path, flags, extra, fallback);
      used = fallback;
   }
   if (!AioMgr_IsSuccess(err)) {
      free(volumePath);
      free(f);
      return err;
   }
   f->name = DupOrDie(path);
   f->flags = flags;
   f->extra = extra;
   // The manager that really opened the file is recorded, so a reopen does not start with the
   // unknown name again.
   f->managerName = DupOrDie(used);
   f->retryCapable = retryCapable;
   f->reopened = retryCapable;
   f->open = true;
   f->volumePath = volumePath;
   *static_cast<RetryFile **>(file->priv) = f;
   /* A reopen goes through the same manager: the serving back end stays the same. */
   file->stats = f->under->stats;
   // The file is listed only when it is complete, because a volume event may pick it up from the
   // list and reopen it.
   std::lock_guard<std::mutex> guard(listLock);
   openFiles.push_back(f);
   return AIOMGR_SUCCESS;
}

AioMgrError
RetryIo_Open(AioMgr *, AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra)
{
   // An unbuffered open has its own manager table, so the flag arriving here is treated as a
   // programming error.
   if ((flags & FILEIO_OPEN_UNBUFFERED) != 0) {
      Panic("RETRYIO: an unbuffered open of \"%s\" through the plain manager\n", path);
   }
   return RetryOpenWith(file, path, flags, extra, names.plain, "Simple", false, nullptr);
}

AioMgrError
RetryIo_OpenUnbuffered(AioMgr *, AioMgrFile *file, const char *path, uint32_t flags,
                       uint32_t extra)
{
   // The flag is added here, so it is also in the saved flags and a reopen stays unbuffered.
   return RetryOpenWith(file, path, flags | FILEIO_OPEN_UNBUFFERED, extra, names.unbuf, "Unbuf",
                        false, nullptr);
}

AioMgrError
RetryIo_OpenReconnecting(AioMgr *, AioMgrFile *file, const char *path, uint32_t flags,
                         uint32_t extra)
{
   // Found out before the open, because a file whose volume is unknown could not be matched to a
   // volume event later. Such an open fails without trying the manager.
   char *volume = File_GetVolumeRoot(path);
   if (volume == nullptr) {
      Log_Message("RETRYIO: the volume of \"%s\" is not known\n", path);
      return AioMgr_MakeError(AIOMGR_OTHER, 77);
   }
   return RetryOpenWith(file, path, flags, extra, names.reconnect, "Simple", true, volume);
}

// Unlists the file first, so that a later reopen no longer finds it, then closes the underlying
// file. Its memory goes last, since requests in flight point to it.
void
RetryClose(AioMgrFile *file)
{
   RetryFile *f = FileOf(file);
   {
      std::lock_guard<std::mutex> guard(listLock);
      for (size_t i = 0; i < openFiles.size(); i++) {
         if (openFiles[i] == f) {
            openFiles.erase(openFiles.begin() + (long)i);
            break;
         }
      }
   }
   AioMgr_Close(f->under);
   /* The underlying close completed or dropped what was outstanding: drop the rest. */
   for (RetryRequest *r : RequestsOf(f)) {
      Log_Message("RETRYIO: a request at %llu on \"%s\" is dropped with its file\n",
                  (unsigned long long)r->offset, f->name);
      // These records are released without calling their completions.
      Recycle(r);
   }
   free(f->name);
   free(f->managerName);
   free(f->volumePath);
   free(f);
}

/*
 * After a synchronous call on f failed with err: when its volume is back,
 * reopens the volume's files, reissues what they hold and returns true (the
 * caller tries again); when the volume is lost, stops the machine. False
 * unless the call is to be tried again.
 */
bool
ReconnectAfterSyncError(RetryFile *f, AioMgrError err)
{
   // A synchronous call has no record in flight, so the reissue covers only the asynchronous
   // requests of the volume's files. The true return tells the caller to repeat its own call.
   if (IsVolumeBack(err)) {
      std::vector<RetryFile *> files = ReopenVolumeFiles(f->volumePath);
      Reissue(files, nullptr, ReconnectDone);
      return true;
   }
   if (IsVolumeLost(err)) {
      StopMachine(f->name);
   }
   return false;
}

/* The synchronous request of a reconnecting file: reopen and again after the volume events. */
AioMgrError
QueueReconnectingSync(RetryFile *f, const AioMgrIovec *entries, int count, bool isWrite,
                      uint64_t offset, uint64_t length, void *passThrough)
{
   // f->under is read anew each time round, because a reopen replaces the handle. Errors that are
   // not volume events are returned without asking the user.
   for (;;) {
      AioMgrError err = f->under == nullptr ? AioMgr_MakeErrorFromSystem(6)
                                            : AioMgr_Queue(f->under, entries, count, isWrite,
                                                           offset, length, passThrough, nullptr,
                                                           nullptr);
      if (AioMgr_IsSuccess(err)) {
         return err;
      }
      Log_Message("RETRYIO: %s of \"%s\" at %llu failed: %s\n", isWrite ? "write" : "read",
                  f->name, (unsigned long long)offset, ErrorText(err).c_str());
      if (ReconnectAfterSyncError(f, err)) {
         continue;
      }
      return err;
   }
}

// Entry for all reads and writes. With a completion the request gets a record and ends through
// PlainDone or ReconnectDone; without one it is carried out in a loop here or in
// QueueReconnectingSync.
AioMgrError
RetryIo_Queue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
              uint64_t offset, uint64_t length, void *passThrough,
              AioMgrCompletionFn completion, void *clientData)
{
   RetryFile *f = FileOf(file);
   Count(isWrite, length);
   if (completion != nullptr) {
      RetryRequest *r = TakeRequest();
      r->file = f;
      r->isWrite = isWrite;
      r->offset = offset;
      r->length = length;
      r->passThrough = passThrough;
      r->completion = completion;
      r->clientData = clientData;
      r->count = count;
      if (count <= RETRYIO_INLINE_ENTRIES) {
         r->entries = r->inlineEntries;
      } else {
         r->entries = static_cast<AioMgrIovec *>(malloc(sizeof(AioMgrIovec) * (size_t)count));
         if (r->entries == nullptr) {
            Panic("RETRYIO: out of memory\n");
         }
      }
      // The entry array is copied because the request may be issued again after the caller's array
      // is gone. The data buffers are not copied and must stay valid until the completion.
      if (count > 0) {
         memcpy(r->entries, entries, sizeof(AioMgrIovec) * (size_t)count);
      }
      {
         std::lock_guard<std::mutex> guard(listLock);
         // Listed before it is issued: the completion may run before Issue returns, and Recycle
         // takes the record off this list.
         inFlight.push_back(r);
      }
      Issue(r, f->retryCapable ? ReconnectDone : PlainDone);
      // Returned even when the manager refused the request; that error reaches the caller through
      // the completion alone.
      return AIOMGR_ACCEPTED;
   }
   if (f->retryCapable) {
      return QueueReconnectingSync(f, entries, count, isWrite, offset, length, passThrough);
   }
   for (;;) {
      AioMgrError err = f->under == nullptr ? AioMgr_MakeErrorFromSystem(6)
                                            : AioMgr_Queue(f->under, entries, count, isWrite,
                                                           offset, length, passThrough, nullptr,
                                                           nullptr);
      if (AioMgr_IsSuccess(err)) {
         return err;
      }
      Log_Message("RETRYIO: %s of \"%s\" at %llu, %llu bytes in %d entries failed\n",
                  isWrite ? "write" : "read", f->name, (unsigned long long)offset,
                  (unsigned long long)length, count);
      for (int i = 0; i < count; i++) {
         Log_Message("RETRYIO:    entry %d: %p, %u bytes\n", i, entries[i].base,
                     entries[i].length);
      }
      // Without a record there are no quiet retries and no reopening: the first failure asks, and
      // a retry just goes round the loop.
      if (!RetryIo_AskUser(err, isWrite, f->name, nullptr)) {
         return err;
      }
   }
}

// Passed through as it is: an error goes back to the caller without a question or a reopen.
AioMgrError
RetryIoctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
           void *output, uint32_t outputLength, uint32_t *returned, uintptr_t extra1,
           uintptr_t extra2, uintptr_t extra3)
{
   RetryFile *f = FileOf(file);
   if (f->under == nullptr) {
      return AioMgr_MakeErrorFromSystem(6);
   }
   return AioMgr_IoctlEx(f->under, code, input, inputLength, output, outputLength, returned,
                         extra1, extra2, extra3);
}

// Fills a place in the tables for an operation that is not forwarded, so a call to it stops with a
// message.
void
RetryUnsupported(AioMgrFile *)
{
   Panic("RETRYIO: an operation the retry layer does not carry\n");
}

// A file without an underlying handle has nothing to wait for, so this is a success and not the
// invalid-handle error the other calls give.
AioMgrError
RetryWait(AioMgrFile *file, bool waitFlag, uint32_t *progress)
{
   RetryFile *f = FileOf(file);
   return f->under == nullptr ? AIOMGR_SUCCESS : AioMgr_Wait(f->under, waitFlag, progress);
}

AioMgrError
RetryGetSize(AioMgrFile *file, uint64_t *size)
{
   RetryFile *f = FileOf(file);
   return f->under == nullptr ? AioMgr_MakeErrorFromSystem(6) : AioMgr_GetSize(f->under, size);
}

AioMgrError
RetrySetSize(AioMgrFile *file, uint64_t size)
{
   RetryFile *f = FileOf(file);
   return f->under == nullptr ? AioMgr_MakeErrorFromSystem(6) : AioMgr_SetSize(f->under, size);
}

AioMgrError
RetrySync(AioMgrFile *file)
{
   RetryFile *f = FileOf(file);
   for (;;) {
      /* AioMgr_Sync waited through RetryWait already: only the flush is left. */
      AioMgrError err = f->under == nullptr ? AioMgr_MakeErrorFromSystem(6)
                                            : f->under->ops->sync(f->under);
      // A plain file gets its first result back, good or bad. Only a reconnecting file goes on to
      // the volume checks and may flush again on the new handle.
      if (!f->retryCapable || AioMgr_IsSuccess(err)) {
         return err;
      }
      if (ReconnectAfterSyncError(f, err)) {
         continue;
      }
      return err;
   }
}

bool
RetryQueryState(AioMgrFile *file)
{
   RetryFile *f = FileOf(file);
   return f->under != nullptr && AioMgr_QueryState(f->under);
}

// A hint given while the file has no handle is dropped.
void
RetrySetHint(AioMgrFile *file, bool flag)
{
   RetryFile *f = FileOf(file);
   if (f->under != nullptr) {
      AioMgr_SetHint(f->under, flag);
   }
}

bool
RetrySupportsSize(AioMgrFile *file, uint64_t size)
{
   RetryFile *f = FileOf(file);
   return f->under != nullptr && AioMgr_SupportsSize(f->under, size);
}

AioMgrError
RetryExtraOp1(AioMgrFile *file, uintptr_t word)
{
   RetryFile *f = FileOf(file);
   return f->under == nullptr ? AioMgr_MakeErrorFromSystem(6) : AioMgr_ExtraOp1(f->under, word);
}

AioMgrError
RetryExtraOp2(AioMgrFile *file, uintptr_t word1, uintptr_t word2)
{
   RetryFile *f = FileOf(file);
   return f->under == nullptr ? AioMgr_MakeErrorFromSystem(6)
                              : AioMgr_ExtraOp2(f->under, word1, word2);
}

// The operations after open, in the order of the AioMgrOps members. The four tables share them and
// differ only in name, private sizes and open function; the null is an operation left out.
#define RETRYIO_FORWARDS                                                                   \
   RetryClose, RetryIo_Queue, RetryIoctl, RetryUnsupported, RetryWait, RetryGetSize,      \
      RetrySetSize, RetrySync, RetryQueryState, RetrySetHint, nullptr,                   \
      RetrySupportsSize, RetryExtraOp1, RetryExtraOp2

// A non-null result is taken as already registered. RetryIo_Exit leaves the tables registered, so
// this keeps a second RetryIo_Init from registering them twice.
bool
Registered(const AioMgrOps *ops)
{
   return AioMgr_SetBackendParam(true, ops) != nullptr;
}

}  // namespace

const AioMgrOps retryIoPlainOps = {RETRYIO_PLAIN_NAME, RetryGetSizes, nullptr, nullptr,
                                   RetryIo_Open, RETRYIO_FORWARDS};
const AioMgrOps retryIoUnbufOps = {RETRYIO_UNBUF_NAME, RetryGetSizes, nullptr, nullptr,
                                   RetryIo_OpenUnbuffered, RETRYIO_FORWARDS};
// The one table whose files are retryCapable, through RetryIo_OpenReconnecting.
const AioMgrOps retryIoReconnectOps = {RETRYIO_RECONNECT_NAME, RetryGetSizes, nullptr, nullptr,
                                       RetryIo_OpenReconnecting, RETRYIO_FORWARDS};
const AioMgrOps retryIoExtraOps = {RETRYIO_EXTRA_NAME, RetryGetExtraSizes, nullptr, nullptr,
                                   RetryIo_Open, RETRYIO_FORWARDS};

/* ---- The error question ---- */

bool
RetryIo_AskUser(AioMgrError result, bool isWrite, const char *fileName, RetryRequest *request)
{
   // True tells the caller to issue the request again, false to pass the error on. The answer to
   // stop does not return.
   if (AioMgr_IsSuccess(result)) {
      return false;
   }
   const char *name = fileName != nullptr ? fileName : "";
   std::string text = ErrorText(result);
   uint64_t freeBytes = File_GetFreeSpace(name);
   // For the log only. A system error carries its code in bits 8 to 23: 0x1C02 gives 0x1C, which
   // is 28. Other classes use the sub-code.
   uint32_t code = AioMgr_Class(result) == AIOMGR_SYSTEM ? (result >> 8) & 0xFFFF : SubCode(result);
   Log_Message("RETRYIO: %s \"%s\" failed: %s (class %u, code %u); %llu bytes free\n",
               isWrite ? "writing" : "reading", name, text.c_str(), AioMgr_Class(result), code,
               (unsigned long long)freeBytes);
   if (request != nullptr) {
      request->attempts++;
      Log_Message("RETRYIO: request at %llu, %llu bytes, attempt %d\n",
                  (unsigned long long)request->offset, (unsigned long long)request->length,
                  request->attempts);
      // Another retry has taken over this request. PlainDone sees the same mark after the false
      // return and leaves the record alone.
      if (request->superseded) {
         return false;
      }
      // The first RETRYIO_QUIET_RETRIES failures are repeated at once, without a question and
      // without reopening the file.
      if (request->attempts <= RETRYIO_QUIET_RETRIES) {
         return true;
      }
   }
   // During a replay the setting that suppresses the question is ignored, Continue is not offered,
   // and a retry is allowed even while the machine powers off.
   bool replaying = Monitor_IsReplaying();
   for (;;) {
      int answer;
      // Only a write can fail for lack of room. UINT64_MAX is excluded as no real figure. This
      // question offers no Continue, and a retry after it does not reopen files.
      if (isWrite && freeBytes != UINT64_MAX && freeBytes < RETRYIO_DISK_FULL_BYTES) {
         static const char *const two[] = {RETRYIO_BUTTON_RETRY, RETRYIO_BUTTON_STOP, nullptr};
         answer = Msg_QuestionF(two, RETRYIO_RETRY, RETRYIO_MSG_DISK_FULL, name);
      } else {
         UiGlue_SetInputGate(false);   /* event 101: the user gets the keyboard back */
         Stamp();
         if (Config_GetBool(false, "%s", RETRYIO_SETTING_NO_QUESTION) && !replaying) {
            answer = RETRYIO_CONTINUE;
         } else {
            static const char *const two[] = {RETRYIO_BUTTON_RETRY, RETRYIO_BUTTON_STOP,
                                              nullptr};
            static const char *const three[] = {RETRYIO_BUTTON_RETRY, RETRYIO_BUTTON_STOP,
                                                RETRYIO_BUTTON_CONTINUE, nullptr};
            bool twoAnswers = Config_GetBool(false, "%s", RETRYIO_SETTING_TWO_ANSWERS) || replaying;
            answer = Msg_QuestionF(twoAnswers ? two : three,
                                   twoAnswers ? RETRYIO_STOP : RETRYIO_CONTINUE,
                                   RETRYIO_MSG_IO_ERROR, name, isWrite ? "write" : "read",
                                   text.c_str());
         }
         // Checked before the reopening below, so a machine that is powering off does not reopen
         // its files for a retry that will not happen.
         if (answer == RETRYIO_RETRY && RetryForbidden() && !replaying) {
            answer = RETRYIO_CONTINUE;
         }
         if (answer == RETRYIO_RETRY && request != nullptr && !RetryIo_ReopenForRequest(request)) {
            continue;   /* its file could not be opened again: ask again */
         }
      }
      // The same rule for the disk-full question, which does not pass through the check above.
      if (answer == RETRYIO_RETRY && RetryForbidden() && !replaying) {
         answer = RETRYIO_CONTINUE;
      }
      switch (answer) {
      case RETRYIO_RETRY:
         return true;
      case RETRYIO_STOP:
         StopMachine(name);
      // Continue, or any other answer, lets the error go to the caller.
      default:
         return false;
      }
   }
}

void
RetryIo_ReopenVolume(const char *volumePath)
{
   if (volumePath != nullptr) {
      ReopenVolumeFiles(volumePath);
   }
}

bool
RetryIo_QuestionDue(void)
{
   // Before the first stamp the whole timer value counts as elapsed. An elapsed time equal to the
   // spacing is already due.
   uint64_t elapsed = NowUs() - lastStampUs.load();
   if (elapsed >= RETRYIO_QUESTION_SPACING_US) {
      return true;
   }
   Log_Message("RETRYIO: %llu us since the last question\n", (unsigned long long)elapsed);
   return false;
}

void
RetryIo_AgeStampForTest(uint64_t us)
{
   // Moving back past zero wraps, and the subtraction in RetryIo_QuestionDue wraps back: at time
   // 100 with a stamp of 90, ageing by 500 gives 510 elapsed.
   lastStampUs = lastStampUs.load() - us;
}

/* ---- Set-up ---- */

void
RetryIo_Init(void)
{
   if (names.active) {
      return;
   }
   // The tables are registered before their names go into the disk library's options, so no open
   // can meet a name that is not yet known.
   for (const AioMgrOps *ops : {&retryIoPlainOps, &retryIoUnbufOps, &retryIoReconnectOps}) {
      if (!Registered(ops)) {
         AioMgr_Register(ops);
      }
   }
   /* The fourth table, once per process like the three. */
   RetryIo_RegisterExtra();
   DiskLibOptions *o = DiskLib_Options();
   names.savedBuffered = o->bufferedAioMgrName;
   names.savedUnbuffered = o->unbufferedAioMgrName;
   names.savedReconnect = o->reconnectAioMgrName;
   const char *buffered = o->bufferedAioMgrName != nullptr ? o->bufferedAioMgrName : "Simple";
   const char *unbuffered = o->unbufferedAioMgrName != nullptr ? o->unbufferedAioMgrName : "Unbuf";
   // The setting wins over the disk library's own default, which wins over the standard name. The
   // strings are owned copies.
   names.plain = Config_GetString(buffered, "%s", RETRYIO_SETTING_PLAIN);
   names.unbuf = Config_GetString(unbuffered, "%s", RETRYIO_SETTING_UNBUF);
   names.reconnect = DupOrDie(o->reconnectAioMgrName != nullptr ? o->reconnectAioMgrName
                                                                 : names.plain);
   /* A setting naming this layer would open through itself without end. */
   for (char **n : {&names.plain, &names.unbuf, &names.reconnect}) {
      // Compares the first five letters without regard to case, so "retryAny" is replaced as well.
      if (strncasecmp(*n, "Retry", 5) == 0) {
         Log_Message("RETRYIO: \"%s\" is this layer; using the standard manager\n", *n);
         free(*n);
         *n = DupOrDie(n == &names.unbuf ? "Unbuf" : "Simple");
      }
   }
   Log_Message("RETRYIO: disk files go through \"%s\" and \"%s\"\n", names.plain, names.unbuf);
   // From here on the disk library's opens by these names come through this layer, which passes
   // them to the managers chosen above.
   o->bufferedAioMgrName = RETRYIO_PLAIN_NAME;
   o->unbufferedAioMgrName = RETRYIO_UNBUF_NAME;
   o->reconnectAioMgrName = RETRYIO_RECONNECT_NAME;
   names.active = true;
}

void
RetryIo_Exit(void)
{
   if (!names.active) {
      return;
   }
   DiskLibOptions *o = DiskLib_Options();
   // The former defaults return first, so new opens bypass the layer before its manager names are
   // freed.
   o->bufferedAioMgrName = names.savedBuffered;
   o->unbufferedAioMgrName = names.savedUnbuffered;
   o->reconnectAioMgrName = names.savedReconnect;
   free(names.plain);
   free(names.unbuf);
   free(names.reconnect);
   // Clears active along with the freed pointers, so RetryIo_Init can run again.
   names = Names();
   std::lock_guard<std::mutex> guard(listLock);
   for (RetryFile *f : openFiles) {
      Log_Warning("RETRYIO: \"%s\" (flags 0x%x) is still open\n", f->name, f->flags);
   }
   // Only idle records are freed; those in flight are not on this list.
   for (RetryRequest *r : freeList) {
      free(r);
   }
   freeList.clear();
}

bool
RetryIo_IsActive(void)
{
   return names.active;
}

// Can be called on its own as well as from RetryIo_Init; the table is registered only if it is not
// yet known.
void
RetryIo_RegisterExtra(void)
{
   if (!Registered(&retryIoExtraOps)) {
      AioMgr_Register(&retryIoExtraOps);
   }
   AioMgr_SetBackendParam(true, &retryIoExtraOps);
}

// Does nothing when the table is not registered. RetryIo_Exit does not call it.
void
RetryIo_UnregisterExtra(void)
{
   if (AioMgr_SetBackendParam(false, &retryIoExtraOps) != nullptr) {
      AioMgr_Unregister(&retryIoExtraOps);
   }
}

int
RetryIo_OpenFileCount(void)
{
   std::lock_guard<std::mutex> guard(listLock);
   return (int)openFiles.size();
}

// Superseded requests are included, since they stay on the list until they are finished or
// dropped.
int
RetryIo_InFlightCount(void)
{
   std::lock_guard<std::mutex> guard(listLock);
   return (int)inFlight.size();
}
