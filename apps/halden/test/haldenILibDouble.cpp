/*
 * haldenILibDouble.cpp --
 *
 *    A double of the debugger control library for the add-in's tests,
 *    built as "tovi.dll": the fourteen ILib_ entry points the add-in
 *    resolves, each recording its call, and a few of its own exports that
 *    script it: whether ILib_Open and ILib_SetActive accept, the log path
 *    ILib_Open sends to its window, and signals posted to that window on
 *    demand. Every call is recorded as one line ("ILib_Open",
 *    "ILib_SetHostSearchPath dir").
 *
 *    A library of its own carries its own copy of the platform, whose
 *    window model is not the test program's; the test hands the double
 *    its program's send and post calls (ILibDouble_SetWindowCalls), so the
 *    double's messages reach the add-in's window.
 */
#include <cstdlib>
#include <cstring>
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

DOUBLE_EXPORT int32_t
ILib_SetContinueDirection(int32_t forward)
{
   Note("ILib_SetContinueDirection " + std::to_string(forward));
   return 1;
}

#define RECORDED(name, params)            \
   DOUBLE_EXPORT int32_t name params      \
   {                                      \
      Note(#name);                        \
      return 1;                           \
   }
RECORDED(ILib_Connect, (const char *, int32_t, int32_t, const char *))
RECORDED(ILib_Disconnect, (void))
RECORDED(ILib_PrepareToDebug, (uint32_t, uint32_t, uint32_t, const char *, const char *,
                               const char *, PlatHwnd, const char *, uint32_t *))
RECORDED(ILib_StartDebugging, (const char *, uint32_t))
RECORDED(ILib_AttachToProcess, (const char *, uint32_t))
RECORDED(ILib_CancelReplay, (void))
RECORDED(ILib_GetProcInfo, (int32_t, uint32_t *, char *, uint32_t))
RECORDED(ILib_SnapshotTake, (const char *, const char *))
RECORDED(ILib_IgnoreProcess, (void))
RECORDED(ILib_ExeVersionCheck, (void *, void *))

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
