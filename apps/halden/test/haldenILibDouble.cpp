/*
 * haldenILibDouble.cpp --
 *
 *    A double of the debugger control library for the add-in's tests,
 *    built as "tovi.dll": the fourteen ILib_ entry points the add-in
 *    resolves, each recording its call, and a few of its own exports that
 *    script it: whether ILib_Open and ILib_SetActive accept, the log path
 *    ILib_Open sends to its window, the result of each entry point, the
 *    error of a refused prepare, the answer of the version check, and
 *    signals, process reports and messages to that window on demand.
 *    Every call is recorded as one line with its arguments ("ILib_Open",
 *    "ILib_SetHostSearchPath dir", "ILib_StartDebugging path 0"). Built a
 *    second time without ILib_SetContinueDirection and ILib_IgnoreProcess
 *    (ILIB_DOUBLE_PARTIAL), as a library that lacks them.
 *
 *    A library of its own carries its own copy of the platform, whose
 *    window model is not the test program's; the test hands the double
 *    its program's send and post calls (ILibDouble_SetWindowCalls), so the
 *    double's messages reach the add-in's window.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <cstdint>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

typedef uintptr_t PlatHwnd;
typedef intptr_t (*WindowCall)(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

namespace {

struct State {
   WindowCall send = nullptr;
   WindowCall post = nullptr;
   std::mutex lock;
   std::string calls;
   int openResult = 1;
   int activeResult = 1;
   std::string logPath = "C:\\tovi\\tovi-1.log";
   PlatHwnd window = 0;
   std::map<std::string, int32_t> results;
   uint32_t prepareError = 0;
   std::string hostCopy;   /* empty: the program's own path; "-": none found */
   int32_t unverified = 0;
};

State &
S()
{
   static State *state = new State();
   return *state;
}

void
Note(const std::string &line)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().calls += line + "\n";
}

}  // namespace

DOUBLE_EXPORT int32_t
ILib_Open(PlatHwnd window)
{
   Note("ILib_Open");
   int result;
   std::string path;
   WindowCall send;
   {
      std::lock_guard<std::mutex> guard(S().lock);
      S().window = window;
      result = S().openResult;
      path = S().logPath;
      send = S().send;
   }
   /* The log path is sent, so the window has stored it when the open returns. */
   if (send != nullptr) {
      send(window, 0x800C, reinterpret_cast<uintptr_t>(path.c_str()), 0);
   }
   return result;
}

DOUBLE_EXPORT int32_t
ILib_Close(void)
{
   Note("ILib_Close");
   return 1;
}

DOUBLE_EXPORT int32_t
ILib_SetActive(int32_t active)
{
   Note("ILib_SetActive " + std::to_string(active));
   std::lock_guard<std::mutex> guard(S().lock);
   return S().activeResult;
}

DOUBLE_EXPORT const char *
ILib_SetHostSearchPath(const char *directory)
{
   Note(std::string("ILib_SetHostSearchPath ") + (directory != nullptr ? directory : "(null)"));
   return "";
}

/* The scripted result of an entry point (1 unless set). */
int32_t
Result(const char *name)
{
   std::lock_guard<std::mutex> guard(S().lock);
   auto it = S().results.find(name);
   return it != S().results.end() ? it->second : 1;
}

std::string
Text(const char *text)
{
   return text != nullptr ? text : "(null)";
}

#ifndef ILIB_DOUBLE_PARTIAL
/* The partial build lacks the direction and the ignore, as an older library does. */
DOUBLE_EXPORT int32_t
ILib_SetContinueDirection(int32_t forward)
{
   Note("ILib_SetContinueDirection " + std::to_string(forward));
   return Result("ILib_SetContinueDirection");
}

DOUBLE_EXPORT int32_t
ILib_IgnoreProcess(void)
{
   Note("ILib_IgnoreProcess");
   return Result("ILib_IgnoreProcess");
}
#endif

DOUBLE_EXPORT int32_t
ILib_Connect(const char *host, int32_t port, int32_t reserved, const char *passcode)
{
   Note("ILib_Connect " + Text(host) + " " + std::to_string(port) + " " + std::to_string(reserved) +
        " " + Text(passcode));
   return Result("ILib_Connect");
}

DOUBLE_EXPORT int32_t
ILib_PrepareToDebug(uint32_t host, uint32_t vm, uint32_t snapshot, const char *configPath,
                    const char *recording, const char *attachSnapshot, PlatHwnd window,
                    const char *hostSearchPath, uint32_t *error)
{
   PlatHwnd opened;
   {
      std::lock_guard<std::mutex> guard(S().lock);
      opened = S().window;
      if (error != nullptr) {
         error[0] = S().prepareError;
         error[1] = 0;
      }
   }
   Note("ILib_PrepareToDebug " + std::to_string(host) + " " + std::to_string(vm) + " " +
        std::to_string(snapshot) + " " + Text(configPath) + " " + Text(recording) + " " +
        Text(attachSnapshot) + " " + (window == opened ? "relay" : "other") + " " +
        Text(hostSearchPath));
   return Result("ILib_PrepareToDebug");
}

DOUBLE_EXPORT int32_t
ILib_StartDebugging(const char *programPath, uint32_t processId)
{
   Note("ILib_StartDebugging " + Text(programPath) + " " + std::to_string(processId));
   return Result("ILib_StartDebugging");
}

DOUBLE_EXPORT int32_t
ILib_SnapshotTake(const char *name, const char *description)
{
   Note("ILib_SnapshotTake " + Text(name) + "|" + Text(description));
   return Result("ILib_SnapshotTake");
}

/* The library's attach record and version answer, as the add-in sees them. */
struct AttachRecord {
   void *event;
   char *programPath;
   char *programName;
};
struct VersionResult {
   char *programPath;
   char *hostPath;
   int32_t unverified;
};

DOUBLE_EXPORT int32_t
ILib_ExeVersionCheck(AttachRecord *record, VersionResult *result)
{
   Note("ILib_ExeVersionCheck");
   std::lock_guard<std::mutex> guard(S().lock);
   result->programPath = record->programPath;
   result->hostPath = S().hostCopy == "-" ? nullptr
                      : S().hostCopy.empty() ? strdup(record->programPath)
                                             : strdup(S().hostCopy.c_str());
   result->unverified = S().unverified;
   free(record->event);
   free(record->programName);
   free(record);
   return 1;
}

#define RECORDED(name, params)            \
   DOUBLE_EXPORT int32_t name params      \
   {                                      \
      Note(#name);                        \
      return Result(#name);               \
   }
RECORDED(ILib_Disconnect, (void))
RECORDED(ILib_AttachToProcess, (const char *, uint32_t))
RECORDED(ILib_CancelReplay, (void))
RECORDED(ILib_GetProcInfo, (int32_t, uint32_t *, char *, uint32_t))

/* ---- The double's own exports ---- */

DOUBLE_EXPORT void
ILibDouble_SetWindowCalls(WindowCall send, WindowCall post)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().send = send;
   S().post = post;
}

DOUBLE_EXPORT void
ILibDouble_Script(int32_t openResult, int32_t activeResult)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().openResult = openResult;
   S().activeResult = activeResult;
}

/* The calls since the last take, one a line (malloc'd). */
DOUBLE_EXPORT char *
ILibDouble_TakeCalls(void)
{
   std::lock_guard<std::mutex> guard(S().lock);
   char *out = strdup(S().calls.c_str());
   S().calls.clear();
   return out;
}

/* Posts signal code with its argument to the window ILib_Open was given. */
DOUBLE_EXPORT bool
ILibDouble_PostSignal(uint32_t code, void *argument)
{
   PlatHwnd window;
   WindowCall post;
   {
      std::lock_guard<std::mutex> guard(S().lock);
      window = S().window;
      post = S().post;
   }
   return post != nullptr && post(window, 0x800B, code, reinterpret_cast<intptr_t>(argument)) != 0;
}

/* The result an entry point gives from now on (the partial build's lookups fail instead). */
DOUBLE_EXPORT void
ILibDouble_SetResult(const char *name, int32_t result)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().results[name] = result;
}

/* The error a refused prepare leaves, and the version check's host copy and flag. */
DOUBLE_EXPORT void
ILibDouble_SetAnswers(uint32_t prepareError, const char *hostCopy, int32_t unverified)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().prepareError = prepareError;
   S().hostCopy = hostCopy != nullptr ? hostCopy : "";
   S().unverified = unverified;
}

/* Posts a message to the opened window; send set: sends it and waits, as WM_APP+19 is. */
DOUBLE_EXPORT bool
ILibDouble_Message(uint32_t message, uintptr_t wParam, intptr_t lParam, bool send)
{
   PlatHwnd window;
   WindowCall call;
   {
      std::lock_guard<std::mutex> guard(S().lock);
      window = S().window;
      call = send ? S().send : S().post;
   }
   if (call == nullptr) {
      return false;
   }
   intptr_t result = call(window, message, wParam, lParam);
   return send || result != 0;
}

/* Reports a new instance of the program (WM_APP+10 with a fresh attach record). */
DOUBLE_EXPORT bool
ILibDouble_PostProcessStarted(const char *programPath)
{
   AttachRecord *record = static_cast<AttachRecord *>(malloc(sizeof(AttachRecord)));
   record->event = calloc(1, 96);
   record->programPath = strdup(programPath);
   const char *cut = strrchr(programPath, '\\');
   record->programName = strdup(cut != nullptr ? cut + 1 : programPath);
   if (!ILibDouble_Message(0x800A, 0, reinterpret_cast<intptr_t>(record), false)) {
      free(record->event);
      free(record->programPath);
      free(record->programName);
      free(record);
      return false;
   }
   return true;
}
