/*
 * fileXfer.cpp --
 *
 *    The steps both directions of a file transfer share: the record, the
 *    one send path and the reply's dispatch, the queue of entries, the
 *    progress display, host attributes both ways, and the end of a
 *    transfer with its roll-back.
 *
 *    A transfer's life (one record, main poll thread only):
 *
 *        listing   host tree (to guest) or guest attributes and searches
 *                  (from guest: FileXferFetchNext, FXSTEP_TOP_ATTR and
 *                  FXSTEP_SEARCH_*) fill the queue
 *        processing FileXferProcessNext takes one entry at a time: a file
 *                  is opened on both sides (FXSTEP_OPEN), copied in writes
 *                  or reads (FXSTEP_WRITE/READ), closed (FXSTEP_CLOSE) and
 *                  its attributes set (FXSTEP_SET_ATTR); a directory is
 *                  made (FXSTEP_CREATE_DIR, FXSTEP_DIR_ATTR)
 *        finishing FileXferFinish: an open guest handle is closed first
 *                  (FXSTEP_FINISH_CLOSE), then the roll-back, the
 *                  completion (once) and the record freed
 *
 *    Every step that sends returns right after the send: the hook may end
 *    the transfer (and free the record) before it returns.
 */
#include "qor/tools/fileXferInt.h"

#include "config/config.h"
#include "log/log.h"
#include "user/msg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

enum : uint64_t { OPEN_TIMEOUT_US = 8000000, PROGRESS_PERIOD_US = 200000 };

/* 100 ns ticks between 1601-01-01 and 1970-01-01. */
constexpr uint64_t kEpochDelta = 116444736000000000ull;

uint64_t
TicksOf(const struct timespec &t)
{
   if (t.tv_sec < 0) {
      return 0;
   }
   return (uint64_t)t.tv_sec * 10000000ull + (uint64_t)t.tv_nsec / 100 + kEpochDelta;
}

struct timespec
TimespecOf(uint64_t ticks)
{
   struct timespec t{};
   if (ticks == 0 || ticks < kEpochDelta) {
      t.tv_nsec = UTIME_OMIT;
      return t;
   }
   uint64_t rel = ticks - kEpochDelta;
   t.tv_sec = (time_t)(rel / 10000000ull);
   t.tv_nsec = (long)(rel % 10000000ull) * 100;
   return t;
}

int64_t
NowUs()
{
   struct timespec t;
   clock_gettime(CLOCK_MONOTONIC, &t);
   return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

void
FreeEntries(FileXfer *x)
{
   for (FileXferEntry *e : x->queue) {
      delete e;
   }
   x->queue.clear();
   for (FileXferEntry *e : x->created) {
      delete e;
   }
   x->created.clear();
   delete x->current;
   x->current = nullptr;
}

/* Deletes one host item the transfer made (directories only when empty). */
void
DeleteCreated(const FileXferEntry *e)
{
   if (e->kind == FXKIND_LINK) {
      return;
   }
   int rc = e->kind == FXKIND_DIR ? rmdir(e->hostPath.c_str()) : unlink(e->hostPath.c_str());
   if (rc != 0) {
      Log_Message("FileXfer: could not remove %s: %s.\n", e->hostPath.c_str(), strerror(errno));
   }
}

void
EndProgress(FileXfer *x)
{
   if (!x->progressShown) {
      return;
   }
   x->progressShown = false;
   if (!Config_GetBool(true, FILEXFER_COMPACT_PROGRESS_SETTING)) {
      Msg_Progress(101, false, nullptr);
   }
}

/* The last step of a finish: nothing is in flight any more. */
void
FinishNow(FileXfer *x, int status)
{
   if (x->hostFd >= 0) {
      close(x->hostFd);
      x->hostFd = -1;
   }
   if (x->current != nullptr && x->current->created && x->deleteOutput) {
      DeleteCreated(x->current);
   }
   if (x->options & FILEXFER_ROLLBACK_ALL) {
      // Newest first, so that a directory is empty when its turn comes.
      for (auto it = x->created.rbegin(); it != x->created.rend(); ++it) {
         DeleteCreated(*it);
      }
   }
   FreeEntries(x);
   x->dirs.clear();
   x->packet.clear();
   x->packet.shrink_to_fit();
   bool ran = x->doneCalled;
   x->doneCalled = true;
   if (!(x->options & FILEXFER_QUIET)) {
      EndProgress(x);
   }
   if (!ran) {
      x->done(false, status, x->data, x->data2);
   }
   if (!(x->options & FILEXFER_QUIET) && !x->errorText.empty()) {
      if (!x->errorFile.empty()) {
         Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.fileXfer.errorFile)Could not copy \"%s\": %s",
                     x->errorFile.c_str(), x->errorText.c_str());
      } else {
         Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.fileXfer.error)The copy failed: %s",
                     x->errorText.c_str());
      }
   }
   delete x;
}

void
OnReply(bool success, void *data, const char *answer, size_t length)
{
   auto *x = static_cast<FileXfer *>(data);
   FileXferStep step = x->step;
   x->step = FXSTEP_NONE;
   if (step == FXSTEP_FINISH_CLOSE) {
      // Whatever the guest answered, the handle is given up.
      x->guestHandle = -1;
      FinishNow(x, x->delayedStatus);
      return;
   }
   uint32_t status;
   if (!FileXferCheckHeader(x, success, answer, length, &status)) {
      return;
   }
   FileXferReply r(answer, length);
   r.Skip(8);
   if (x->direction == 0) {
      FileXferToGuestReply(x, step, status, r, length);
   } else {
      FileXferFromGuestReply(x, step, status, r, length);
   }
}

}  // namespace

FileXfer *
FileXferCreate(int direction, FileXferSendFn send, GuestCmdStatus *status, FileXferDoneFn done,
               void *data, void *data2, uint32_t options)
{
   auto *x = new FileXfer;
   x->direction = direction;
   x->packet.assign(FILEXFER_PACKET_SIZE, 0);
   x->send = send;
   x->status = status;
   x->done = done;
   x->data = data;
   x->data2 = data2;
   x->options = options;
   return x;
}

void
FileXferSend(FileXfer *x, FileXferRequest &request, FileXferStep step, bool timeout)
{
   if (request.Overflowed()) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   x->step = step;
   // A failed send runs OnReply with failure, which finishes with status 0.
   x->send(request.Data(), request.Length(), x->status, OnReply, x,
           timeout ? (uint64_t)OPEN_TIMEOUT_US : 0);
}

bool
FileXferCheckHeader(FileXfer *x, bool success, const char *answer, size_t length,
                    uint32_t *status)
{
   FileXferReply r(answer, length);
   uint32_t id = 0;
   if (!success || answer == nullptr || length <= 7 || !r.U32(&id) ||
       id != FILEXFER_REQUEST_ID || !r.U32(status)) {
      Log_Message("FileXfer: no usable reply (%zu bytes).\n", answer != nullptr ? length : 0);
      FileXferFinish(x, FILEXFER_OK);
      return false;
   }
   return true;
}

bool
FileXferReplyHandle(FileXfer *x, uint32_t status, FileXferReply &r, size_t length,
                    uint32_t *handle)
{
   if (status != 0) {
      FileXferFinish(x, (int)status);
      return false;
   }
   if (length < FileXfer_MinReply(FXOP_OPEN) || !r.U32(handle)) {
      FileXferFinish(x, FILEXFER_E_PROTOCOL);
      return false;
   }
   return true;
}

bool
FileXferTakeOpenFile(FileXfer *x, uint32_t status, FileXferReply &r, size_t length)
{
   uint32_t handle;
   if (!FileXferReplyHandle(x, status, r, length, &handle)) {
      return false;
   }
   x->guestHandle = (int32_t)handle;
   x->offset = 0;
   return true;
}

bool
FileXferFallBack(uint32_t status, uint32_t *op)
{
   uint32_t older = FileXfer_OlderOp(*op);
   if (status != FILEXFER_E_PROTOCOL || older == 0) {
      return false;
   }
   *op = older;
   return true;
}

void
FileXferSendOpen(FileXfer *x, bool write)
{
   bool sequential = x->options & FILEXFER_SEQUENTIAL;
   FileXferRequest q(&x->packet, FXOP_OPEN);
   q.U32(write ? (sequential ? 5 : 1) : (sequential ? 4 : 0));
   q.U32(write ? 4 : 0);  // writing, the guest refuses an existing file
   q.U8(6);
   q.Name(x->current->guestName);
   FileXferSend(x, q, FXSTEP_OPEN, true);
}

void
FileXferSendClose(FileXfer *x, FileXferStep step)
{
   FileXferRequest q(&x->packet, FXOP_CLOSE);
   q.U32((uint32_t)x->guestHandle);
   x->guestHandle = -1;
   FileXferSend(x, q, step, false);
}

void
FileXferSendGetAttrs(FileXfer *x, const std::string &guestName, FileXferStep step)
{
   FileXferRequest q(&x->packet, x->opGetAttr);
   if (x->opGetAttr == FXOP_GET_ATTR_V2) {
      q.U64(0);
      q.U32(0);
   }
   q.Name(guestName);
   FileXferSend(x, q, step, true);
}

int
FileXferParseAttrs(FileXfer *x, FileXferReply &r, size_t length, FileXferAttrs *a,
                   std::string *linkTarget)
{
   bool v2 = x->opGetAttr == FXOP_GET_ATTR_V2;
   std::string target;
   if (length < FileXfer_MinReply(x->opGetAttr) ||
       !(v2 ? r.AttrsV2(a) && r.Name(&target) : r.AttrsV1(a)) || !(a->mask & FXATTR_VALID) ||
       a->kind > FXKIND_LINK) {
      return FILEXFER_E_PROTOCOL;
   }
   if (linkTarget != nullptr) {
      *linkTarget = std::move(target);
   }
   return FILEXFER_OK;
}

void
FileXferFinish(FileXfer *x, int status)
{
   if (x->direction == 1 && (x->options & (FILEXFER_ROLLBACK_ALL | FILEXFER_ROLLBACK_CURRENT))) {
      x->deleteOutput = true;
   }
   if (x->guestHandle >= 0) {
      x->delayedStatus = status;
      FileXferSendClose(x, FXSTEP_FINISH_CLOSE);
      return;
   }
   FinishNow(x, status);
}

void
FileXferFailText(FileXfer *x, int status, const char *text, const std::string &path)
{
   x->errorText = text;
   x->errorFile = path;
   FileXferFinish(x, status);
}

void
FileXferFailHost(FileXfer *x, int error, const std::string &path)
{
   FileXferFailText(x, FileXfer_StatusOfErrno(error), strerror(error), path);
}

FileXferEntry *
FileXferAddEntry(FileXfer *x, std::string hostPath, std::string guestName, int kind)
{
   auto *e = new FileXferEntry;
   e->hostPath = std::move(hostPath);
   e->guestName = std::move(guestName);
   e->kind = kind;
   x->queue.push_back(e);
   return e;
}

void
FileXferProgressStart(FileXfer *x)
{
   if (x->options & FILEXFER_QUIET) {
      return;
   }
   x->progressShown = true;
   if (!Config_GetBool(true, FILEXFER_COMPACT_PROGRESS_SETTING)) {
      Msg_Progress(-1, true, "@&!*@*@(qor.fileXfer.start)Copying files");
   }
}

bool
FileXferProgress(FileXfer *x, const char *text, int kind)
{
   if (x->options & FILEXFER_QUIET) {
      return true;
   }
   uint64_t done = x->copied;
   int percent = x->total == 0 ? 100 : (int)(done >= x->total ? 100 : done * 100 / x->total);
   int64_t now = NowUs();
   if (text == nullptr && now - x->lastUpdateUs <= (int64_t)PROGRESS_PERIOD_US &&
       percent == x->lastPercent && kind == x->lastKind) {
      return true;
   }
   x->lastUpdateUs = now;
   x->lastPercent = percent;
   x->lastKind = kind;
   x->progressShown = true;
   if (Config_GetBool(true, FILEXFER_COMPACT_PROGRESS_SETTING)) {
      if (Msg_CallProgressHandler(percent) != 0) {
         Log_Warning("FileXfer: the copy was cancelled.\n");
         return false;
      }
      return true;
   }
   int answer = text != nullptr
                   ? Msg_Progress(percent, true, "@&!*@*@(qor.fileXfer.progress)Copying %s", text)
                   : Msg_Progress(percent, true, nullptr);
   return answer == 0;
}

bool
FileXferHostAttrs(const std::string &path, FileXferAttrs *a)
{
   struct stat st;
   *a = FileXferAttrs{};
   if (lstat(path.c_str(), &st) != 0) {
      return false;
   }
   a->kind = S_ISDIR(st.st_mode) ? FXKIND_DIR : S_ISLNK(st.st_mode) ? FXKIND_LINK : FXKIND_FILE;
   a->size = (uint64_t)st.st_size;
   // No creation time here: the access time stands in for it.
   a->times[0] = TicksOf(st.st_atim);
   a->times[1] = TicksOf(st.st_atim);
   a->times[2] = TicksOf(st.st_mtim);
   a->times[3] = TicksOf(st.st_ctim);
   a->owner = (uint8_t)((st.st_mode >> 6) & 7);
   a->group = (uint8_t)((st.st_mode >> 3) & 7);
   a->other = (uint8_t)(st.st_mode & 7);
   a->special = 0;
   a->mask = FXATTR_VALID | FXATTR_CREATE_TIME | FXATTR_ACCESS_TIME | FXATTR_WRITE_TIME |
             FXATTR_CHANGE_TIME | FXATTR_OWNER | FXATTR_GROUP | FXATTR_OTHER;
   return true;
}

void
FileXferApplyAttrs(const std::string &path, const FileXferAttrs &a)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return;
   }
   if (S_ISLNK(st.st_mode)) {
      Log_Message("FileXfer: attributes of the link %s left alone.\n", path.c_str());
      return;
   }
   struct timespec times[2] = {TimespecOf((a.mask & FXATTR_ACCESS_TIME) ? a.times[1] : 0),
                               TimespecOf((a.mask & FXATTR_WRITE_TIME) ? a.times[2] : 0)};
   if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Log_Message("FileXfer: times of %s not set: %s.\n", path.c_str(), strerror(errno));
   }
   // Special bits (setuid, setgid, sticky) never come from the guest.
   mode_t mode = st.st_mode & 0777;
   if (a.mask & FXATTR_OWNER) {
      mode = (mode & ~(mode_t)0700) | (mode_t)(a.owner & 7) << 6;
   }
   if (a.mask & FXATTR_GROUP) {
      mode = (mode & ~(mode_t)0070) | (mode_t)(a.group & 7) << 3;
   }
   if (a.mask & FXATTR_OTHER) {
      mode = (mode & ~(mode_t)0007) | (mode_t)(a.other & 7);
   }
   if (S_ISDIR(st.st_mode)) {
      mode |= 0200;  // the owner keeps writing into directories it copied
   }
   if (chmod(path.c_str(), mode) != 0) {
      Log_Message("FileXfer: permissions of %s not set: %s.\n", path.c_str(), strerror(errno));
   }
}

void
FileXferProcessNext(FileXfer *x)
{
   x->processing = true;
   FileXferEntry *e = nullptr;
   for (;;) {
      if (x->current != nullptr) {
         if (x->current->created) {
            x->created.push_back(x->current);
         } else {
            delete x->current;
         }
         x->current = nullptr;
      }
      if (x->queue.empty()) {
         break;
      }
      e = x->queue.front();
      x->queue.pop_front();
      x->current = e;
      if (!x->skipPrefix.empty()) {
         if (e->hostPath.compare(0, x->skipPrefix.size(), x->skipPrefix) == 0) {
            e = nullptr;
            continue;
         }
         x->skipPrefix.clear();
      }
      break;
   }
   if (e == nullptr) {
      if (!(x->options & FILEXFER_QUIET)) {
         FileXferProgress(x, nullptr, 1);
         EndProgress(x);
      }
      x->doneCalled = true;
      if (x->done(true, FILEXFER_OK, x->data, x->data2)) {
         x->options &= ~(uint32_t)FILEXFER_ROLLBACK_ALL;
         x->deleteOutput = false;
         FinishNow(x, FILEXFER_OK);
      } else {
         FileXferFinish(x, FILEXFER_OK);
      }
      return;
   }
   if (!FileXferProgress(x, e->hostPath.c_str(), 0)) {
      FileXferFinish(x, FILEXFER_E_FAILED);
      return;
   }
   if (e->kind == FXKIND_LINK) {
      // Links are never followed or made, in either direction.
      if (x->options & FILEXFER_SKIP_LINKS) {
         FileXferProcessNext(x);
         return;
      }
      FileXferFailText(x, FILEXFER_E_NOT_SUPPORTED, "symbolic links cannot be copied",
                       e->hostPath);
      return;
   }
   if (x->direction == 0) {
      FileXferToGuestEntry(x, e);
   } else {
      FileXferFromGuestEntry(x, e);
   }
}
