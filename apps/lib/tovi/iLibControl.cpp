/*
 * iLibControl.cpp --
 *
 *    The control API (iLib.h): the debug session, the core's callbacks,
 *    the messages to the add-in's window, the long operations a cancel
 *    waits for, and the search for host copies of the guest's images.
 *
 *    The session's life:
 *
 *      CLOSED --ILib_Open--> OPENED
 *          the core initialised with the callbacks, the handle table and
 *          the object modules ready, the interposition inactive.
 *      OPENED --ILib_PrepareToDebug--> PREPARED
 *          the session exists, the replay is prepared, the interposition
 *          active; a second prepare fails while one exists or runs.
 *      PREPARED --ILib_StartDebugging / ILib_AttachToProcess--> CHOSEN
 *          the program is named; the environment's debugger creates it
 *          (its CreateProcess call is answered by the library).
 *      CHOSEN --the debugger's CreateProcess--> DEBUGGING
 *      any --ILib_CancelReplay--> CANCELLED
 *          the cancel thread waits for the long operations, then frees the
 *          session, the objects, the handles and the state cache; the
 *          cancelled flag stays until the next prepare.
 *      any --ILib_Close--> CLOSED
 *
 *    Long operations: every served call and most exports count themselves
 *    in (ILibSyncBegin) and out (ILibSyncEnd) under the synchronisation
 *    lock; while the cancel flag is set none can begin, and the cancel
 *    waits until the count is 0.
 */

#include "lib/tovi/iLib.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/tovi/iLibInt.h"
#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviPEImage.h"
#include "lib/tovi/toviStateTracker.h"
#include "lib/tovi/toviWin.h"
#include "log/log.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "thread/vthread.h"
#include "unicode/unicode.h"

namespace {

// The first four go into the low error word of ILib_PrepareToDebug; the last two are the Win32
// codes ILib_GetProcInfo returns.
constexpr uint32_t kErrorCancelled = 3017;
constexpr uint32_t kErrorPrepareRunning = 3030;
constexpr uint32_t kErrorDuplicateCheckpoint = 13017;
constexpr uint32_t kErrorNoCheckpoint = 13003;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kGenFailure = 31;

// Takes the address of the pointer so that it can clear the caller's field: a second call on the
// same field finds NULL and does nothing. The text must be malloc memory ending in a zero, because
// strlen decides how much is overwritten before the free.
void
FreeText(char **text)
{
   if (*text != nullptr) {
      memset(*text, 0, strlen(*text));
      free(*text);
      *text = nullptr;
   }
}

// NULL stays NULL, and any other result belongs to the caller and ends in free or FreeText.
char *
Copy(const char *text)
{
   return text != nullptr ? strdup(text) : nullptr;
}

void
LogActive(int active)
{
   ILIB_LOGAS("ILib_SetActive", ILIB_LOG_INFO, "Ilib Active state %d", active);
}

/* ---- The core's callbacks ---- */

bool
ConvertRaw(const TOVIRawEvent *raw, DEBUG_EVENT *native)
{
   // On every false return native is left untouched, so the callers zero it first.
   if (raw == nullptr || raw->text == nullptr) {
      return false;
   }
   // The text need not end in a zero inside its stated length: strnlen stops at whichever comes
   // first, so length 10 over "abc" plus a zero byte gives 3.
   uint32_t length = raw->length > 0 ? (uint32_t)strnlen(raw->text, raw->length) : 0;
   RDebugCommEvent *event = nullptr;
   if (TOVIWinConvertRawEvent(raw->text, length, &event) != TOVI_SUCCESS) {
      return false;
   }
   // The parsed event is only a step between the text and the native structure, and is freed once
   // the native one is filled.
   RDebugComm_VM64ToNativeEvent(event, native);
   RDebugComm_FreeEvent(event);
   return true;
}

// Turns the core's report of the process into a WM_APP+10 message. It records the process and main
// thread ids in the session, then posts a heap record holding copies, so the receiver can use it
// after this callback has returned and the session has changed.
void
ILibProcessReadyCB(int error, TOVIRawEvent *raw, void *)
{
   if (error != 0) {
      ILIB_LOG(ILIB_LOG_INFO, "Got callback: err: %d", error);
      return;
   }
   // From here each path must reach ILibSyncEnd, or a cancel would wait for this operation without
   // end.
   if (!ILibSyncBegin()) {
      ILIB_LOG(ILIB_LOG_ERROR, "Failing ILibProcessReadyCB because a cancel is going on.");
      return;
   }
   DEBUG_EVENT native;
   memset(&native, 0, sizeof native);
   ILibState &s = ILibGet();
   if (ConvertRaw(raw, &native)) {
      // The lock is held until the record is posted, so the session cannot be replaced between
      // reading its paths and sending them. ILibSignalPlugin takes the same lock again on this
      // thread, which works because it is recursive.
      UserRecMutex_Lock(&s.sessionLock);
      ILibDebugSession *session = s.session;
      if (session != nullptr && session->callbackWindow != 0) {
         session->processId = native.dwProcessId;
         session->mainThreadId = native.dwThreadId;
         ILibAttachRecord *record = (ILibAttachRecord *)calloc(1, sizeof *record);
         if (record != nullptr) {
            // If this allocation fails the record is still sent, with a NULL event;
            // ILib_ExeVersionCheck then uses image base 0.
            record->event = (DEBUG_EVENT *)malloc(sizeof native);
            if (record->event != nullptr) {
               *record->event = native;
            }
            record->programPath = Copy(session->programPath);
            record->programName = Copy(session->programName);
            // A successful post hands the record to the window's side. Only after a failed post is
            // it still ours, and then its parts are freed one by one.
            if (!ILibSignalPlugin(0, ILIB_WM_ATTACH, (intptr_t)record)) {
               free(record->event);
               free(record->programPath);
               free(record->programName);
               free(record);
            }
         }
      }
      UserRecMutex_Unlock(&s.sessionLock);
   }
   ILibSyncEnd();
}

// A window message carries two values and the status has three, so it goes out as a pair: a and b
// first, c in a second message. For (1, 2, 3) the window gets wParam 1, lParam 2, then wParam 3,
// lParam 0.
void
ILibStatusCB(int a, int b, int c)
{
   ILibSignalPlugin((uintptr_t)a, ILIB_WM_STATUS, b);
   ILibSignalPlugin((uintptr_t)c, ILIB_WM_STATUS_MORE, 0);
}

// Like the other session-ending callbacks, this tears nothing down itself. It posts a signal, and
// the teardown happens when ILib_CancelReplay is called.
void
ILib_LostQorConnection(void)
{
   ILIB_LOG(ILIB_LOG_ERROR, "Lost connection to the qor.");
   ILibRequestSessionTermination(ILIB_SIGNAL_LOST_CONNECTION, ILIB_WM_SIGNAL);
}

void
ILib_GuestGoingLive(void)
{
   // Whether a process object exists tells the two cases apart: with one, the replay ran out while
   // the program was being debugged; without one, it ran out before the program appeared.
   if (ILibGet().current != nullptr) {
      ILIB_LOG(ILIB_LOG_ERROR, "Going live before the end of the process.");
      ILibRequestSessionTermination(ILIB_SIGNAL_LIVE_BEFORE_END, ILIB_WM_SIGNAL);
   } else {
      ILIB_LOG(ILIB_LOG_ERROR, "Going live before the beginning of the process.");
      ILibRequestSessionTermination(ILIB_SIGNAL_LIVE_BEFORE_BEGINNING, ILIB_WM_SIGNAL);
   }
}

void
ILib_DriverIncompatible(void)
{
   ILIB_LOG(ILIB_LOG_ERROR, "Problem with the dervask driver.");
   ILibRequestSessionTermination(ILIB_SIGNAL_DRIVER_INCOMPATIBLE, ILIB_WM_SIGNAL);
}

// Between this callback and ILibConnectIssuedCB, iLibConnectingThread holds the id of the thread
// that is connecting; 0 means none is. Both callbacks must therefore come in pairs.
void
ILibConnectBeginCB(void)
{
   iLibConnectingThread = PlatThread_GetCurrentId();
}

void
ILibConnectIssuedCB(void)
{
   iLibConnectingThread = 0;
}

bool
ILibLikelyToBreakCB(TOVIRawEvent *raw)
{
   DEBUG_EVENT native;
   memset(&native, 0, sizeof native);
   if (!ConvertRaw(raw, &native)) {
      // An event that cannot be read is reported as likely to break, so the core is not told that
      // it may pass over it.
      return true;
   }
   return ILibLikelyToBreak(&native);
}

// Passes an event found ahead of time to TOVIWinRecordEvent. The name and its unicode flag are
// required outputs of that call, but nothing here needs them.
void
ILibEventDiscoveredCB(TOVIRawEvent *raw)
{
   RDebugCommEvent *event = nullptr;
   uint32_t length = raw != nullptr && raw->text != nullptr
                        ? (uint32_t)strnlen(raw->text, raw->length)
                        : 0;
   // Length 0 covers a NULL event, a NULL text and an empty text alike, and the test order keeps
   // the converter from being called with any of them.
   if (length == 0 || TOVIWinConvertRawEvent(raw->text, length, &event) != TOVI_SUCCESS) {
      Log_Warning("Unable to convert the raw discovery event.");
      return;
   }
   uint64_t name = 0;
   uint8_t unicode = 0;
   TOVIWinRecordEvent(event, true, &name, &unicode);
   RDebugComm_FreeEvent(event);
}

/* ---- Host images ---- */

bool
FileExists(const std::string &path)
{
   // Existence is tested by opening for reading, so a file that is present but cannot be opened
   // counts as missing. Sharing read, write and delete lets the open succeed beside other programs
   // that use the file and allow reading.
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ,
                                    PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE |
                                       PLAT_FILE_SHARE_DELETE,
                                    PLAT_OPEN_EXISTING, 0);
   if (file == nullptr) {
      return false;
   }
   PlatFile_Close(file);
   return true;
}

/*
 * Whether the host file's CodeView record equals the guest image's at the
 * same address: 1 equal, 0 different, -1 when they cannot be compared.
 */
int
CompareDebugRecords(TOVIPEImage *image)
{
   uint32_t dir = 0, size = 0, record = 0, recordSize = 0;
   // Records above 64 bytes count as not comparable, since both copies go into fixed 64-byte
   // buffers. Raising the limit means enlarging host and guest together.
   if (!TOVIPEImage_GetDebugDirectory(image, &dir, &size) ||
       !TOVIPEImage_FindCodeView(image, dir, size, true, &record, &recordSize) ||
       recordSize == 0 || recordSize > 64) {
      return -1;
   }
   uint8_t host[64], guest[64];
   uint32_t got = 0;
   // The image was opened at the guest's load address, so the same record address serves for both
   // reads: once in the host file, once in guest memory. A short guest read gives -1, not
   // "different".
   if (!TOVIPEImage_Read(image, host, record, recordSize, false) ||
       TOVIWinReadMemory(1, record, recordSize, guest, &got) != TOVI_SUCCESS ||
       got != recordSize) {
      return -1;
   }
   return memcmp(host, guest, recordSize) == 0 ? 1 : 0;
}

/* Searches the ";"-separated directories for fileName; the path found or empty. */
std::string
SearchDirectories(const std::string &list, const char *fileName, uint32_t imageBase,
                  bool *unverified)
{
   // The bound is inclusive so that the last entry is handled like the others. For "a;b" (size 3)
   // the entries start at 0 and 2, then start becomes 4 and the loop ends; an empty list gives one
   // empty entry, which is skipped.
   size_t start = 0;
   while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) {
         end = list.size();
      }
      std::string dir = list.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) {
         continue;
      }
      std::string path = dir;
      // The separator is added only when missing: "D:\sym" and "D:\sym\" both give
      // "D:\sym\demo.dll" for demo.dll.
      if (path.back() != '/' && path.back() != '\\') {
         path += '\\';
      }
      path += fileName;
      if (!FileExists(path)) {
         continue;
      }
      // A file that has the right name but does not open as an image is passed over, and the
      // search goes on with the next directory.
      TOVIPEImage *image = TOVIPEImage_OpenUtf8(path.c_str(), imageBase);
      if (image == nullptr) {
         continue;
      }
      int same = CompareDebugRecords(image);
      TOVIPEImage_Close(image);
      // Only a proven difference (0) rejects the file. A match (1) is accepted as verified, and a
      // failed comparison (-1) is accepted with unverified set. The first acceptable directory
      // wins, even if a later one holds a verified match.
      if (same != 0) {
         *unverified = same < 0;
         return path;
      }
   }
   return "";
}

/* Waits for the answer to a host-directory question; empty when none (or a cancel). */
std::string
AskForDirectory(const char *fileName)
{
   ILibState &s = ILibGet();
   // The old answer and its flag are cleared before the question is posted. Done afterwards, this
   // could wipe out a quick reply, and the loop below would go on waiting for it.
   UserRecMutex_Lock(&s.sessionLock);
   FreeText(&s.pendingAnswer);
   s.answerArrived = false;
   UserRecMutex_Unlock(&s.sessionLock);
   // With no window to ask, no answer can come, so the wait is never entered. The message carries
   // the caller's own pointer, which must stay valid while this function waits.
   if (!ILibSignalPlugin(ILIB_SIGNAL_HOST_IMAGE_QUESTION, ILIB_WM_SIGNAL, (intptr_t)fileName)) {
      return "";
   }
   // Polls without holding the session lock, because ILib_SetHostSearchPath needs that lock to
   // store the answer.
   for (;;) {
      if (s.answerArrived.load()) {
         break;
      }
      // The cancel flag is checked on each round because a cancel waits for the running long
      // operations. If this wait is part of one, ignoring the flag would leave both waiting for
      // each other.
      UserRecMutex_Lock(&s.syncLock);
      bool cancel = s.cancel;
      UserRecMutex_Unlock(&s.syncLock);
      if (cancel) {
         return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
   }
   UserRecMutex_Lock(&s.sessionLock);
   std::string answer = s.pendingAnswer != nullptr ? s.pendingAnswer : "";
   FreeText(&s.pendingAnswer);
   UserRecMutex_Unlock(&s.sessionLock);
   return answer;
}

/* The host path of fileName as loaded at imageBase, or empty. */
std::string
ILibFindHostImage(const char *fileName, uint32_t imageBase, bool noPrompt, bool *unverified)
{
   ILibState &s = ILibGet();
   *unverified = false;
   // The strings are copied under the lock and the search runs without it, so file access and
   // questions to the user do not block other users of the session.
   UserRecMutex_Lock(&s.sessionLock);
   std::string searchPath, programDir;
   if (s.session != nullptr) {
      searchPath = s.session->hostSearchPath != nullptr ? s.session->hostSearchPath : "";
      const char *program = s.session->programPath;
      // The program's directory is the part before the last backslash: "C:\app\demo.exe" gives
      // "C:\app". A path without a backslash adds no directory.
      const char *slash = program != nullptr ? strrchr(program, '\\') : nullptr;
      if (slash != nullptr) {
         programDir.assign(program, slash - program);
      }
   }
   UserRecMutex_Unlock(&s.sessionLock);
   std::string list = searchPath;
   if (!programDir.empty()) {
      // The order decides which copy wins. With search path "D:\sym" and program directory
      // "C:\app", a call without prompting searches "C:\app;D:\sym", the module locator
      // "D:\sym;C:\app". An empty search path only leaves an empty entry, which the search skips.
      list = noPrompt ? programDir + ";" + searchPath : searchPath + ";" + programDir;
   }
   std::string found = SearchDirectories(list, fileName, imageBase, unverified);
   // Asks again until a directory holds the file. An empty answer ends it, which stands for a
   // refusal, a cancel or a missing window alike.
   while (found.empty() && !noPrompt) {
      std::string answer = AskForDirectory(fileName);
      if (answer.empty()) {
         break;
      }
      UserRecMutex_Lock(&s.sessionLock);
      // The session is looked up again because the lock was free during the question and a cancel
      // may have removed it.
      if (s.session != nullptr) {
         // The answer is kept for later modules, so one reply can serve many files. With an empty
         // path, the answer "D:\sym" is stored as ";D:\sym".
         std::string joined = (s.session->hostSearchPath != nullptr ? s.session->hostSearchPath
                                                                     : std::string()) +
                              ";" + answer;
         FreeText(&s.session->hostSearchPath);
         s.session->hostSearchPath = strdup(joined.c_str());
      }
      UserRecMutex_Unlock(&s.sessionLock);
      // Only the new answer is searched, since the earlier directories have already failed. It may
      // itself be a list separated by ";".
      found = SearchDirectories(answer, fileName, imageBase, unverified);
   }
   return found;
}

/* Writes text into the locator's buffer of 261 UTF-16 units, cut to fit. */
void
WriteName(uint8_t *buffer, const std::string &text)
{
   char16_t *out = (char16_t *)buffer;
   size_t units = PlatPath_Utf8ToUtf16(text.c_str(), text.size(), out, TOVI_WIN_NAME_CHARS);
   // The terminator goes after the text, or into the last unit when the text fills the buffer, so
   // the result always ends inside it.
   out[units < TOVI_WIN_NAME_CHARS ? units : TOVI_WIN_NAME_CHARS - 1] = 0;
}

/* The module locator: every module's name becomes its host path, or a note that it is absent. */
bool
ILibModuleLocator(uint8_t *name, bool *unicode, const char *exportedName, uint32_t base)
{
   std::string module;
   if (*unicode) {
      // One unit more than the name buffer, set to zero below, so that a name without a terminator
      // still ends.
      char16_t wide[TOVI_WIN_NAME_CHARS + 1];
      memcpy(wide, name, TOVI_WIN_NAME_BYTES);
      wide[TOVI_WIN_NAME_CHARS] = 0;
      char *utf8 = Unicode_AllocWithUTF16(wide);
      module = utf8 != nullptr ? utf8 : "";
      free(utf8);
   } else {
      // An 8-bit name is taken up to its first zero, or at most TOVI_WIN_NAME_CHARS bytes, as it
      // too may lack a terminator.
      module.assign((const char *)name, strnlen((const char *)name, TOVI_WIN_NAME_CHARS));
   }
   bool known = true;
   if (module.empty()) {
      // The name written is chosen in steps: the loaded name, then the name from the export table,
      // then a made-up text such as "Image at 0x00400000". The last one names no file, so known
      // turns off the search.
      if (exportedName != nullptr && exportedName[0] != '\0') {
         module = exportedName;
      } else {
         char text[64];
         snprintf(text, sizeof text, "Image at 0x%08lx", (unsigned long)base);
         module = text;
         known = false;
      }
   }
   *unicode = true;
   std::string found;
   bool unverified = false;
   if (known) {
      // Only the part after the last slash of either kind is searched for:
      // "C:\Windows\System32\ntdll.dll" becomes "ntdll.dll".
      size_t cut = module.find_last_of("\\/");
      std::string file = cut == std::string::npos ? module : module.substr(cut + 1);
      found = ILibFindHostImage(file.c_str(), base, false, &unverified);
   }
   // A host path that would not fit with its terminator is treated as not found, because a path
   // cut short would name another file or none.
   if (!found.empty() && PlatPath_Utf16Length(found.c_str()) < TOVI_WIN_NAME_CHARS) {
      WriteName(name, found);
      ILibModuleFound *record = (ILibModuleFound *)calloc(1, sizeof *record);
      if (record != nullptr) {
         record->moduleName = strdup(module.c_str());
         record->hostPath = strdup(found.c_str());
         record->unverified = unverified ? 1 : 0;
         // As with the attach record, a successful post gives the record and its strings to the
         // receiver; otherwise they are freed here.
         if (!ILibSignalPlugin(ILIB_SIGNAL_MODULE_FOUND, ILIB_WM_SIGNAL, (intptr_t)record)) {
            free(record->moduleName);
            free(record->hostPath);
            free(record);
         }
      }
      return true;
   }
   // The debugger shows this text in place of a path. For an unnamed image at 0x00400000 it reads:
   // < "Image at 0x00400000" not found on host >.
   WriteName(name, "< \"" + module + "\" not found on host >");
   char *copy = strdup(module.c_str());
   if (copy != nullptr && !ILibSignalPlugin(ILIB_SIGNAL_MODULE_NOT_FOUND, ILIB_WM_SIGNAL,
                                            (intptr_t)copy)) {
      free(copy);
   }
   return true;
}

/* ---- The cancel ---- */

void
FreeSession(ILibDebugSession *session)
{
   if (session == nullptr) {
      return;
   }
   FreeText(&session->configPath);
   FreeText(&session->programName);
   FreeText(&session->programPath);
   FreeText(&session->hostSearchPath);
   memset(session, 0, sizeof *session);
   free(session);
}

// The teardown of a session, run on a thread of its own because it first has to wait for the long
// operations. It empties the shared state under the session lock and lifts the cancel flag as its
// last step, so a new ILib_PrepareToDebug is let in only when nothing of the old session is left.
uint32_t
ILibCancelReplayThread(void *)
{
   VThread_ReinitializeThread(-1, "toviCancelThread");
   ILibState &s = ILibGet();
   int result = 1;
   // The wait inside this call must come before the session lock is taken. A long operation that
   // needs that lock could otherwise never finish, and its count would never reach 0.
   if (!ILibSyncCancel()) {
      Log_Warning("ILib_CancelReplay called while another is already in progress");
   } else {
      UserRecMutex_Lock(&s.sessionLock);
      s.cancelled = true;
      if (s.pendingExit != nullptr) {
         ILIB_LOG(ILIB_LOG_INFO, "Cancelling Replay session but debugger thread is still running.");
      }
      // A failure here is only logged. The library's own state is still freed, so the session does
      // not stay half alive.
      result = TOVIWin_Cancel();
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVIWin Cancel operation failed");
      }
      ST_Reset();
      ILibDebugEventReset();
      /* The creator's reference, unless the process's exit was delivered (which put it). */
      if (s.current != nullptr && !s.currentPut) {
         ILibProcess_Put(s.current);
      }
      // The handle table is emptied while the process objects still exist; they are freed only
      // after it.
      ILibHandle_Reset();
      if (s.current != nullptr) {
         ILibProcess_Free(s.current);
         s.current = nullptr;
      }
      // Earlier processes of the session are kept in this list and freed here together with the
      // current one.
      for (ILibProcess *old : s.retired) {
         ILibProcess_Free(old);
      }
      s.retired.clear();
      FreeSession(s.session);
      s.session = nullptr;
      s.highestUserAddress = 0;
      UserRecMutex_Unlock(&s.sessionLock);
      // Comes after the session lock is released and ends the refusals: from here ILibSyncBegin
      // succeeds again.
      ILibSyncReset();
   }
   ILIB_LOG(ILIB_LOG_INFO, "ILibCancelReplayThread => 0x%x", result);
   VThread_DestroyThread(VThread_GetCurrentId());
   return 0;
}

// Joins the cancel thread, if there is one, and closes its handle. Setting the handle to 0 makes a
// further call return at once.
void
WaitForCancelThread(void)
{
   ILibState &s = ILibGet();
   if (s.cancelThread != 0) {
      PlatWait_One(s.cancelThread, 0xFFFFFFFFu);
      PlatHandle_Close(s.cancelThread);
      s.cancelThread = 0;
      /* The thread's teardown ended with the synchronisation lock: its writes are ours now. */
      UserRecMutex_Lock(&s.syncLock);
      UserRecMutex_Unlock(&s.syncLock);
   }
}

/* Program path and name into the session; the core's call. */
ILibBool
StartOrAttach(const char *name, const char *programPath, uint32_t processId, bool attach)
{
   ILibState &s = ILibGet();
   if (!ILibSyncBegin()) {
      ILIB_LOGAS(name, ILIB_LOG_ERROR, "Failing %s because a cancel is going on.", name);
      return 0;
   }
   // Held through the core's call, so the session and its program name stay in place while the
   // core reads them.
   UserRecMutex_Lock(&s.sessionLock);
   int result = TOVI_FAILURE;
   // Without a prepared session or a path, result keeps TOVI_FAILURE and the caller gets 0.
   if (s.session != nullptr && programPath != nullptr) {
      ILibDebugSession *session = s.session;
      // The old texts are freed first, so a program can be named more than once in a session.
      FreeText(&session->programPath);
      FreeText(&session->programName);
      session->programPath = strdup(programPath);
      // The name is what follows the last backslash: "C:\app\demo.exe" gives "demo.exe", and a
      // bare "demo.exe" is used whole.
      const char *slash = strrchr(programPath, '\\');
      session->programName = strdup(slash != nullptr ? slash + 1 : programPath);
      session->processId = processId;
      session->attach = attach ? 1 : 0;
      TOVIWinSetHostExecutablePath(programPath);
      result = attach ? TOVIWinAttachToProcess(processId)
                      : TOVIWinStartDebugging(processId, session->programName);
   }
   UserRecMutex_Unlock(&s.sessionLock);
   ILibSyncEnd();
   return result == TOVI_SUCCESS ? 1 : 0;
}

}  // namespace

/* ---- Shared state and long operations ---- */

std::atomic<uint32_t> iLibConnectingThread{0};

namespace {
// Lets ILibSyncDeinit learn whether the state was ever built without calling ILibGet, which would
// build it.
std::atomic<bool> iLibStateMade{false};
}

// Builds the one shared state on first use. call_once makes sure that no thread gets it before
// both locks are ready, whichever export or callback comes first.
ILibState &
ILibGet(void)
{
   static ILibState state;
   static std::once_flag once;
   std::call_once(once, [] {
      UserSync_Init();
      UserRecMutex_Init(&state.sessionLock, 0);
      UserRecMutex_Init(&state.syncLock, 0);
      iLibStateMade = true;
   });
   return state;
}

// The flag test and the count change happen under one lock, so a cancel either sees this operation
// in the count or has already refused it. Each true result needs exactly one ILibSyncEnd; a false
// one needs none.
bool
ILibSyncBegin(void)
{
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.syncLock);
   bool ok = !s.cancel;
   if (ok) {
      s.longOperations++;
   }
   UserRecMutex_Unlock(&s.syncLock);
   return ok;
}

// To be called only after ILibSyncBegin returned true. An extra call with two operations running
// would bring the count to 0 after only one had ended, and a cancel would free the session under
// the other.
void
ILibSyncEnd(void)
{
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.syncLock);
   s.longOperations--;
   UserRecMutex_Unlock(&s.syncLock);
}

// Returns true only to the caller that set the flag, and that one may do the teardown. A second
// caller also waits for the count but gets false.
bool
ILibSyncCancel(void)
{
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.syncLock);
   bool first = !s.cancel;
   if (!first) {
      ILIB_LOG(ILIB_LOG_INFO, "Two threads requested a cancel at the same time.");
   }
   // Set before the first look at the count: with new operations refused, the count can only fall.
   s.cancel = true;
   UserRecMutex_Unlock(&s.syncLock);
   for (;;) {
      // The lock is taken only for each look, because ILibSyncEnd needs it to lower the count.
      UserRecMutex_Lock(&s.syncLock);
      int32_t running = s.longOperations;
      UserRecMutex_Unlock(&s.syncLock);
      if (running <= 0) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   return first;
}

void
ILibSyncReset(void)
{
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.syncLock);
   if (s.longOperations != 0) {
      ILIB_LOG(ILIB_LOG_INFO, "ILibSyncReset called while some long operations are going on.");
   }
   s.longOperations = 0;
   s.cancel = false;
   UserRecMutex_Unlock(&s.syncLock);
}

// Called on unload, before the library's code goes away. It waits for counted operations if there
// are any, then for the cancel thread, since either would otherwise go on running in code that is
// gone.
void
ILibSyncDeinit(void)
{
   if (!iLibStateMade.load()) {
      return;   /* never opened: nothing runs */
   }
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.syncLock);
   bool busy = s.longOperations != 0 || s.cancel;
   UserRecMutex_Unlock(&s.syncLock);
   if (busy) {
      ILIB_LOG(ILIB_LOG_INFO,
               "ILibSyncDeinit called while some long operations or cancel are going on. This "
               "will almost certainly cause a crash as we unload iLib as its code is still "
               "running.");
      ILIB_LOG(ILIB_LOG_INFO, "Attempting to wait for completeion to save the user from an ugly crash.");
      // Used here for its wait; the flag it sets also keeps new operations from starting during
      // the unload.
      ILibSyncCancel();
   }
   WaitForCancelThread();
}

// Posts a message to the session's window without waiting for it to be handled. False means it was
// not posted, so memory passed in lParam still belongs to the caller.
bool
ILibSignalPlugin(uintptr_t wParam, uint32_t message, intptr_t lParam)
{
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.sessionLock);
   PlatHwnd window = s.session != nullptr ? s.session->callbackWindow : 0;
   // Only the window handle is taken out, so the lock need not be held by this function during the
   // post.
   UserRecMutex_Unlock(&s.sessionLock);
   if (window == 0) {
      Log_Warning("ILibSignalPlugin(%d, %d, %d) failed with NULL debugSession or NULL "
                  "debugSession->callbackWindow.",
                  (int)message, (int)wParam, (int)lParam);
      return false;
   }
   ILIB_LOG(ILIB_LOG_INFO, "Sending signal %d to the plugin.", (int)message);
   return PlatWnd_Post(window, message, wParam, lParam);
}

void
ILibRequestSessionTermination(uint32_t code, uint32_t message)
{
   // Once a cancel has been asked for, losing the connection or the replay is a likely result of
   // it, so the window is not asked to end the session again.
   if (ILibGet().cancelled.load()) {
      ILIB_LOG(ILIB_LOG_INFO, "Not requesting termination from plugin.");
      return;
   }
   ILIB_LOG(ILIB_LOG_INFO, "Requesting termination from plugin.");
   ILibSignalPlugin(code, message, 0);
}

/* ---- Exports ---- */

ILIB_EXPORT ILibBool
ILib_Open(PlatHwnd window)
{
   ILibState &s = ILibGet();
   typedef int (*IsWow64Fn)(void *, int *);
   // Looked up once per process and kept. When the function is missing, the process counts as not
   // running under WOW64.
   static IsWow64Fn isWow64 = [] {
      PlatModule kernel32 = PlatDynLib_GetBuiltinHandle("kernel32");
      return kernel32 != nullptr ? (IsWow64Fn)PlatDynLib_GetProc(kernel32, "IsWow64Process")
                                 : nullptr;
   }();
   int wow64 = 0;
   if (isWow64 != nullptr && !isWow64((void *)(uintptr_t)PLAT_CURRENT_PROCESS, &wow64)) {
      uint32_t error = PlatError_GetLast();
      ILIB_LOG(ILIB_LOG_ERROR, "IsWow64Process Failed: 0x%08X, %u)", error, error);
      wow64 = 0;
   }
   s.wow64 = wow64 != 0;
   ILibProcess_SetWow64(s.wow64);
   // Interposition stays off until ILib_PrepareToDebug, so opening the library does not yet change
   // the debugger's calls.
   ILibSetActive(false);
   LogActive(0);
   TOVICallbacks callbacks{};
   callbacks.attach = ILibProcessReadyCB;
   callbacks.status = ILibStatusCB;
   callbacks.lostQorConnection = ILib_LostQorConnection;
   callbacks.guestGoingLive = ILib_GuestGoingLive;
   callbacks.driverIncompatible = ILib_DriverIncompatible;
   callbacks.connectBegin = ILibConnectBeginCB;
   callbacks.connectIssued = ILibConnectIssuedCB;
   callbacks.likelyToBreak = ILibLikelyToBreakCB;
   callbacks.eventDiscovered = ILibEventDiscoveredCB;
   int result = TOVIWinInit(&callbacks);
   s.openWindow = window;
   const char *logPath = Log_GetFileName();
   if (logPath != nullptr && window != 0) {
      // A send, unlike a post, returns only after the window has handled the message, so the log's
      // own path can be passed without a copy.
      PlatWnd_Send(window, ILIB_WM_LOG_PATH, (uintptr_t)logPath, 0);
   }
   ST_Init();
   ILIB_LOG(ILIB_LOG_INFO, "Initialization Completed(%d)", result);
   return result == TOVI_SUCCESS ? 1 : 0;
}

ILIB_EXPORT ILibBool
ILib_Close(void)
{
   if (ILibIsActive()) {
      ILibSetActive(false);
      LogActive(0);
   }
   // The cancel thread calls into the core, so it has to end before the core is terminated.
   WaitForCancelThread();
   return TOVIWinTerminate() == TOVI_SUCCESS ? 1 : 0;
}

ILIB_EXPORT ILibBool
ILib_SetActive(ILibBool active)
{
   LogActive(active);
   ILibSetActive(active != 0);
   return 1;
}

ILIB_EXPORT ILibBool
ILib_SetContinueDirection(ILibBool forward)
{
   return TOVI_SetExecutionDirection(forward ? TOVI_DIRECTION_FORWARD : TOVI_DIRECTION_REVERSE) ==
                TOVI_SUCCESS
             ? 1
             : 0;
}

// Hands over the reply AskForDirectory is waiting for. NULL becomes an empty reply, which ends the
// questions for that module. A reply that comes when nothing was asked is dropped by the next
// question. The return value is the caller's own pointer, not the kept copy.
ILIB_EXPORT const char *
ILib_SetHostSearchPath(const char *directory)
{
   ILibState &s = ILibGet();
   UserRecMutex_Lock(&s.sessionLock);
   FreeText(&s.pendingAnswer);
   s.pendingAnswer = strdup(directory != nullptr ? directory : "");
   // Set under the lock along with the text. The waiting thread takes the same lock before
   // reading, so it sees the whole answer.
   s.answerArrived = true;
   UserRecMutex_Unlock(&s.sessionLock);
   return directory != nullptr ? directory : "";
}

ILIB_EXPORT ILibBool
ILib_SetExecToRelTime(uint64_t, ILibBool)
{
   return 0;
}

ILIB_EXPORT ILibBool
ILib_Connect(const char *host, int32_t port, int32_t, const char *passcode)
{
   int result = TOVIStub_Connect(host, (uint32_t)port, passcode);
   if (result != 0) {
      ILIB_LOG(ILIB_LOG_ERROR, "TOVIStub_Connect failed with return %d.", result);
      return 0;
   }
   return 1;
}

ILIB_EXPORT ILibBool
ILib_Disconnect(void)
{
   int result = TOVIStub_Disconnect();
   if (result != 0) {
      ILIB_LOG(ILIB_LOG_ERROR, "TOVIStub_Disconnect failed with return %d.", result);
      return 0;
   }
   return 1;
}

ILIB_EXPORT ILibBool
ILib_PrepareToDebug(uint32_t host, uint32_t vm, uint32_t snapshot, const char *configPath,
                    const char *recordingName, const char *attachSnapshot, PlatHwnd window,
                    const char *hostSearchPath, uint32_t *error)
{
   ILibState &s = ILibGet();
   int64_t ruxError = 0;
   if (!ILibSyncBegin()) {
      if (error != nullptr) {
         error[0] = kErrorCancelled;
         error[1] = 0;
      }
      ILIB_LOG(ILIB_LOG_ERROR, "Failing ILib_PrepareToDebug because a cancel is going on.");
      return 0;
   }
   UserRecMutex_Lock(&s.sessionLock);
   // Tested before the session, because during a running prepare the session exists too and the
   // caller would not get the more exact error 3030.
   if (s.prepareRunning) {
      UserRecMutex_Unlock(&s.sessionLock);
      if (error != nullptr) {
         error[0] = kErrorPrepareRunning;
         error[1] = 0;
      }
      ILibSyncEnd();
      return 0;
   }
   // A session stays until the cancel thread frees it, even if its prepare failed, so
   // ILib_CancelReplay has to come before the next attempt.
   if (s.session != nullptr) {
      UserRecMutex_Unlock(&s.sessionLock);
      ILibSyncEnd();
      return 0;
   }
   ILibDebugSession *session = (ILibDebugSession *)calloc(1, sizeof *session);
   if (session == nullptr) {
      UserRecMutex_Unlock(&s.sessionLock);
      ILibSyncEnd();
      return 0;
   }
   session->configPath = Copy(configPath);
   session->callbackWindow = window;
   session->hostSearchPath = strdup(hostSearchPath != nullptr ? hostSearchPath : "");
   s.session = session;
   s.dllLoads = 0;
   ILibDebugEventReset();
   // The only place that clears the flag. After it, termination signals are posted again and
   // ILib_CancelReplay is accepted again.
   s.cancelled = false;
   ILibSetActive(true);
   LogActive(1);
   s.prepareRunning = true;
   // The prepare below can be long, so it runs without the session lock: the core's callbacks and
   // ILib_SetHostSearchPath can take it from other threads. Meanwhile prepareRunning keeps out a
   // second prepare, and the operation count holds off the teardown.
   UserRecMutex_Unlock(&s.sessionLock);

   TOVIWinSetModuleNameCallback(ILibModuleLocator);
   int result = TOVIWin_PrepareToDebug((int)host, vm, snapshot, configPath, recordingName,
                                       attachSnapshot, &ruxError);
   UserRecMutex_Lock(&s.sessionLock);
   s.prepareRunning = false;
   UserRecMutex_Unlock(&s.sessionLock);
   // The two checkpoint results get an error number of their own only if the core gave none; a
   // number it did give is kept.
   if ((result == TOVI_DUPLICATE_CHECKPOINT || result == TOVI_NO_SUCH_CHECKPOINT) &&
       ruxError == 0) {
      ruxError = result == TOVI_DUPLICATE_CHECKPOINT ? kErrorDuplicateCheckpoint
                                                      : kErrorNoCheckpoint;
   }
   if (error != nullptr) {
      // For example, 0x100000006 is handed over as error[0] = 6 and error[1] = 1.
      error[0] = (uint32_t)ruxError;
      error[1] = (uint32_t)((uint64_t)ruxError >> 32);
   }
   if (result == TOVI_SUCCESS) {
      uint64_t highest = 0;
      if (TOVI_GetHighestUserAddress(&highest) != TOVI_SUCCESS) {
         ILIB_LOG(ILIB_LOG_ERROR, "ASSERT: Failed to query HighUserAddress.");
         // If the limit is unknown, the largest value is used instead of 0, which is what the
         // cancel thread stores when no session is left.
         highest = UINT64_MAX;
      }
      s.highestUserAddress = highest;
   }
   ILibSyncEnd();
   return result == TOVI_SUCCESS ? 1 : 0;
}

ILIB_EXPORT ILibBool
ILib_StartDebugging(const char *programPath, uint32_t processId)
{
   return StartOrAttach("ILib_StartDebugging", programPath, processId, false);
}

ILIB_EXPORT ILibBool
ILib_AttachToProcess(const char *programPath, uint32_t processId)
{
   return StartOrAttach("ILib_AttachToProcess", programPath, processId, true);
}

// Starts the cancel and returns without waiting for the teardown. ILib_Close, the unload or a
// later cancel waits for the thread.
ILIB_EXPORT ILibBool
ILib_CancelReplay(void)
{
   ILibState &s = ILibGet();
   // Test and set are one atomic step, so of two callers only one goes on; the other gets 1
   // although it did nothing. The flag also silences termination requests from this moment, before
   // the thread runs.
   if (s.cancelled.exchange(true)) {
      ILIB_LOG(ILIB_LOG_ERROR, "Failed to call ILib_CancelReplay, because it was already called");
      return 1;
   }
   int result = TOVI_Cancel();
   if (result != TOVI_SUCCESS) {
      ILIB_LOG(ILIB_LOG_ERROR, "TOVI Cancel operation failed");
   }
   // There is room for one thread handle, so an earlier cancel thread is waited for and its handle
   // closed before the new one is stored.
   WaitForCancelThread();
   uint32_t id = 0;
   s.cancelThread = PlatThread_Create(ILibCancelReplayThread, nullptr, 0, &id);
   if (s.cancelThread == 0) {
      ILIB_LOG(ILIB_LOG_ERROR, "failed to create thread for ILib_CancelReplay. Err = 0x%x",
               PlatError_GetLast());
      return 0;
   }
   ILIB_LOG(ILIB_LOG_INFO, "Created thread %u for ILib_CancelReplay", id);
   // The teardown runs even if TOVI_Cancel failed; the result then is 0 although the thread was
   // started.
   return result == TOVI_SUCCESS ? 1 : 0;
}

ILIB_EXPORT uint32_t
ILib_GetProcInfo(ILibBool first, uint32_t *processId, char *name, uint32_t nameSize)
{
   ILibState &s = ILibGet();
   if (!ILibSyncBegin()) {
      ILIB_LOG(ILIB_LOG_ERROR, "Failing ILib_GetProcInfo because a cancel is going on.");
      return kGenFailure;
   }
   UserRecMutex_Lock(&s.sessionLock);
   // The walk through the process list is kept by the core, with first choosing its start, so the
   // session lock keeps calls from different threads from running at once.
   int result = TOVI_GetProcInfo(first, processId, name, nameSize);
   UserRecMutex_Unlock(&s.sessionLock);
   ILibSyncEnd();
   if (result == TOVI_SUCCESS) {
      return 0;
   }
   return result == TOVI_END_OF_PROCESS_LIST ? kNoMoreFiles : kGenFailure;
}

ILIB_EXPORT ILibBool
ILib_SnapshotTake(const char *name, const char *description)
{
   ILibState &s = ILibGet();
   if (!ILibSyncBegin()) {
      ILIB_LOG(ILIB_LOG_ERROR, "Failing ILib_SnapshotTake because a cancel is going on.");
      return 0;
   }
   UserRecMutex_Lock(&s.sessionLock);
   int result = TOVI_SnapshotTake(name, description);
   UserRecMutex_Unlock(&s.sessionLock);
   ILibSyncEnd();
   return result == TOVI_SUCCESS ? 1 : 0;
}

ILIB_EXPORT ILibBool
ILib_IgnoreProcess(void)
{
   ILibState &s = ILibGet();
   // Starts as a failure, so a call refused during a cancel takes the common error path below and
   // returns 0.
   int result = 1;
   if (!ILibSyncBegin()) {
      ILIB_LOG(ILIB_LOG_ERROR, "Failing ILib_IgnoreProcess because a cancel is going on.");
   } else {
      UserRecMutex_Lock(&s.sessionLock);
      result = TOVI_IgnoreProcess();
      UserRecMutex_Unlock(&s.sessionLock);
      ILibSyncEnd();
   }
   if (result != 0) {
      ILIB_LOG(ILIB_LOG_ERROR, "TOVI_IgnoreProcess failed with return %d.", result);
      return 0;
   }
   return 1;
}

ILIB_EXPORT ILibBool
ILib_ExeVersionCheck(ILibAttachRecord *record, ILibExeVersionResult *result)
{
   if (result == nullptr) {
      return 0;
   }
   if (!ILibSyncBegin()) {
      ILIB_LOG(ILIB_LOG_ERROR, "Failing ILib_ExeVersionCheck because a cancel is going on.");
      // A refused check returns empty strings, not NULL, so the caller can read and free both
      // fields as usual.
      result->programPath = strdup("");
      result->hostPath = strdup("");
      result->unverified = 1;
      return 0;
   }
   result->programPath = nullptr;
   result->hostPath = nullptr;
   result->unverified = 0;
   // A NULL record is accepted and gives success with both paths NULL.
   if (record != nullptr) {
      uint32_t base = record->event != nullptr
                         ? record->event->u.CreateProcessInfo.lpBaseOfImage
                         : 0;
      bool unverified = false;
      std::string found;
      if (record->programName != nullptr) {
         // Searches without prompting. When this runs on the window's thread, a question would
         // wait for an answer that the same thread has to give.
         found = ILibFindHostImage(record->programName, base, true, &unverified);
      }
      // The path moves from the record to the result without a copy. That is why only the event,
      // the name and the record itself are freed below, and the caller frees the path.
      result->programPath = record->programPath;
      result->hostPath = found.empty() ? nullptr : strdup(found.c_str());
      result->unverified = unverified ? 1 : 0;
      free(record->event);
      free(record->programName);
      free(record);
   }
   ILibSyncEnd();
   return 1;
}
