/*
 * replayLibDouble.cpp --
 *
 *    The replay library's double (replayLibDouble.h). Its state is behind
 *    one lock: the dialog calls it on the UI thread and on its worker.
 */
#include "replayLibDouble/replayLibDouble.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Settings made by the ReplayLibDouble_ functions and read by the ILib_ ones, plus what the ILib_
// calls leave behind for a test to inspect. The initial values match those ReplayLibDouble_Reset
// restores, so a change to one belongs in both.
struct State {
   std::mutex lock;
   std::condition_variable changed;
   int32_t connect = 1;
   int32_t prepare = 1;
   uint32_t prepareError = 0;
   bool hold = false;
   // True only while a held ILib_PrepareToDebug is blocked; ReplayLibDouble_PrepareWaiting reports
   // it.
   bool waiting = false;
   bool cancelled = false;
   int32_t attach = 1;
   std::vector<std::pair<std::string, uint32_t>> processes;
   // Index of the entry ILib_GetProcInfo hands out next.
   size_t next = 0;
   std::string calls;
};

State &
S()
{
   static State *state = new State;   /* lives to the end of the process */
   return *state;
}

// Takes the lock itself, and std::mutex is not recursive, so callers must record before they lock.
void
Record(const std::string &line)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().calls += line + "\n";
}

// Building a std::string from a null pointer is undefined, so null arguments are logged as
// "(null)".
std::string
Text(const char *s)
{
   return s != nullptr ? s : "(null)";
}

}  // namespace

REPLAY_LIB_DOUBLE_EXPORT void
ReplayLibDouble_Reset(void)
{
   State &s = S();
   std::lock_guard<std::mutex> guard(s.lock);
   s.connect = 1;
   s.prepare = 1;
   s.prepareError = 0;
   s.hold = false;
   s.waiting = false;
   s.cancelled = false;
   s.attach = 1;
   s.processes.clear();
   s.next = 0;
   s.calls.clear();
   // A prepare blocked on the old hold wakes here, and then returns the values just reset: result
   // 1, error 0.
   s.changed.notify_all();
}

REPLAY_LIB_DOUBLE_EXPORT void
ReplayLibDouble_SetConnect(int32_t result)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().connect = result;
}

REPLAY_LIB_DOUBLE_EXPORT void
ReplayLibDouble_SetPrepare(int32_t result, uint32_t error)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().prepare = result;
   S().prepareError = error;
}

REPLAY_LIB_DOUBLE_EXPORT void
ReplayLibDouble_HoldPrepare(int32_t hold)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().hold = hold != 0;
   S().changed.notify_all();
}

REPLAY_LIB_DOUBLE_EXPORT int32_t
ReplayLibDouble_PrepareWaiting(void)
{
   std::lock_guard<std::mutex> guard(S().lock);
   return S().waiting ? 1 : 0;
}

// Parses "name:id" items separated by semicolons. An item without a colon is dropped, and a null
// or empty list leaves no processes. The cursor stays where it was until a prepare finishes or
// ILib_GetProcInfo is asked for the first entry.
REPLAY_LIB_DOUBLE_EXPORT void
ReplayLibDouble_SetProcesses(const char *list)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().processes.clear();
   std::string text = list != nullptr ? list : "";
   size_t at = 0;
   while (at < text.size()) {
      size_t end = text.find(';', at);
      std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The last colon splits the item, so a name may hold colons itself: "C:\a.exe:12" gives
      // "C:\a.exe" and 12.
      size_t colon = item.rfind(':');
      if (colon != std::string::npos) {
         S().processes.emplace_back(item.substr(0, colon),
                                    static_cast<uint32_t>(strtoul(item.c_str() + colon + 1, nullptr, 10)));
      }
      at = end == std::string::npos ? text.size() : end + 1;
   }
}

REPLAY_LIB_DOUBLE_EXPORT void
ReplayLibDouble_SetAttach(int32_t result)
{
   std::lock_guard<std::mutex> guard(S().lock);
   S().attach = result;
}

REPLAY_LIB_DOUBLE_EXPORT char *
ReplayLibDouble_TakeCalls(void)
{
   // Copying and clearing under one lock means a call recorded meanwhile lands in this result or
   // the next, never in neither. The copy comes from strdup, so the caller has to free it.
   std::lock_guard<std::mutex> guard(S().lock);
   char *out = strdup(S().calls.c_str());
   S().calls.clear();
   return out;
}

/* ---- The seven entry points ---------------------------------------- */

REPLAY_LIB_DOUBLE_EXPORT int32_t
ILib_SetActive(int32_t active)
{
   Record("SetActive " + std::to_string(active));
   return 1;
}

REPLAY_LIB_DOUBLE_EXPORT int32_t
ILib_Connect(const char *host, int32_t port, int32_t, const char *passcode)
{
   Record("Connect " + Text(host) + " " + std::to_string(port) + " " + Text(passcode));
   std::lock_guard<std::mutex> guard(S().lock);
   S().cancelled = false;
   return S().connect;
}

REPLAY_LIB_DOUBLE_EXPORT int32_t
ILib_Disconnect(void)
{
   Record("Disconnect");
   return 1;
}

REPLAY_LIB_DOUBLE_EXPORT int32_t
ILib_PrepareToDebug(uint32_t host, uint32_t vm, uint32_t snapshot, const char *configPath,
                    const char *recordingName, const char *attachSnapshot, uintptr_t window,
                    const char *hostSearchPath, uint32_t *error)
{
   // Handles are logged as 1 or 0 for set or unset, so the line does not vary with their actual
   // values.
   Record("Prepare " + std::to_string(host) + " " + std::to_string(vm != 0) + " " +
          std::to_string(snapshot != 0) + " " + Text(configPath) + " " + Text(recordingName) +
          " " + Text(attachSnapshot) + " " + std::to_string(window != 0) + " " +
          Text(hostSearchPath));
   State &s = S();
   std::unique_lock<std::mutex> guard(s.lock);
   // A cancel from before this point is forgotten. The lock is released only inside the wait, so a
   // cancel counts only while a hold keeps this call blocked. Once waiting reads 1, a cancel can
   // no longer be wiped here.
   s.cancelled = false;
   s.waiting = s.hold;
   s.changed.notify_all();
   /* Bounded: a test that forgets its hold never hangs the program. */
   s.changed.wait_for(guard, std::chrono::seconds(60), [&] { return !s.hold || s.cancelled; });
   s.waiting = false;
   s.next = 0;
   // Cancellation overrides the configured outcome. If the wait times out instead, the configured
   // result and error are returned as if the hold had been lifted.
   uint32_t code = s.cancelled ? 3017 : s.prepareError;
   int32_t result = s.cancelled ? 0 : s.prepare;
   // The caller's array needs room for two elements.
   if (error != nullptr) {
      error[0] = code;
      error[1] = 0;
   }
   return result;
}

// Walks the list one entry per call. With two processes, a nonzero first yields entry 0, the next
// call with zero yields entry 1, and the one after returns 18.
REPLAY_LIB_DOUBLE_EXPORT uint32_t
ILib_GetProcInfo(int32_t first, uint32_t *processId, char *name, uint32_t nameSize)
{
   Record("GetProcInfo " + std::to_string(first));
   State &s = S();
   std::lock_guard<std::mutex> guard(s.lock);
   if (first != 0) {
      s.next = 0;
   }
   if (s.next >= s.processes.size()) {
      return 18;
   }
   // The cursor moves before the arguments are checked, so a call answered with 31 still uses up
   // its entry.
   const auto &p = s.processes[s.next++];
   if (processId == nullptr || name == nullptr || nameSize == 0) {
      return 31;
   }
   *processId = p.second;
   // Truncates to fit and still terminates: "b.exe" with nameSize 4 becomes "b.e".
   snprintf(name, nameSize, "%s", p.first.c_str());
   return 0;
}

REPLAY_LIB_DOUBLE_EXPORT int32_t
ILib_AttachToProcess(const char *programPath, uint32_t processId)
{
   Record("Attach " + Text(programPath) + " " + std::to_string(processId));
   std::lock_guard<std::mutex> guard(S().lock);
   return S().attach;
}

REPLAY_LIB_DOUBLE_EXPORT int32_t
ILib_CancelReplay(void)
{
   Record("Cancel");
   std::lock_guard<std::mutex> guard(S().lock);
   // The flag is set under the lock before notifying, so the blocked prepare sees it when it
   // rechecks its condition.
   S().cancelled = true;
   S().changed.notify_all();
   return 1;
}
