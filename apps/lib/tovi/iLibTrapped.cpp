/*
 * iLibTrapped.cpp --
 *
 *    The 36 replacements of the trapped debugging functions, ILib_ plus
 *    the function's name, each with the function's own prototype, and the
 *    trap table that names them. Every replacement has the frame's shape:
 *
 *      1. a guarded thread or one named "tovi..." goes straight to the
 *         real function;
 *      2. otherwise the guard is set, so that whatever the library calls
 *         meanwhile passes through;
 *      3. while active, a function without a handle argument logs
 *         "Called: <name> " (level 3); then the function's serving half
 *         (ILibServe_<name>, iLibDebugEvent.cpp and iLibReplace.cpp)
 *         answers a call that concerns the debuggee, and the guard is
 *         cleared; every other call goes on to
 *      4. the real function, with the guard still set, then the guard is
 *         cleared.
 *
 *    The real function is the entry's trampoline, the entry looked up once
 *    by name and cached; when it cannot be found the replacement logs "ERROR:
 *    cannot locate <name>" and returns 0.
 */

#include <atomic>
#include <mutex>
#include <cstring>

#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibInt.h"
#include "platform/platDebugApi.h"

namespace {

/* The functions without a handle argument log their call as soon as the library is active. */
bool
HasNoHandleArgument(const char *function)
{
   static const char *const kNames[] = {
      "CreateProcessA", "CreateProcessW", "ProcessIdToSessionId", "OpenProcess", "OpenThread",
      "DebugActiveProcess", "DebugActiveProcessStop", "WaitForDebugEvent", "ContinueDebugEvent",
      "CreateToolhelp32Snapshot", "NtQuerySystemInformation",
   };
   for (const char *name : kNames) {
      if (strcmp(name, function) == 0) {
         return true;
      }
   }
   return false;
}

/*
 * The entry is looked up once by name and cached; its trampoline is read at
 * every call, so that a table trapped again over other functions is followed.
 */
void *
Original(std::atomic<TrapAPIEntry *> *cache, const char *function)
{
   TrapAPIEntry *entry = cache->load(std::memory_order_acquire);
   if (entry == nullptr) {
      entry = TrapAPI_FindEntry(iLibTrapTable, function, nullptr);
      cache->store(entry, std::memory_order_release);
   }
   void *real = entry == nullptr
                   ? nullptr
                   : std::atomic_ref<void *>(entry->trampoline).load(std::memory_order_acquire);
   if (real == nullptr) {
      ILibLog(__FILE__, __LINE__, function, ILIB_LOG_ERROR, "ERROR: cannot locate %s", function);
   }
   return real;
}

}  // namespace

#define ILIB_REPLACEMENT(function, module, result, params, args)                                  \
   extern "C" result ILib_##function params                                                       \
   {                                                                                             \
      static std::atomic<TrapAPIEntry *> cache{nullptr};                                         \
      auto real = (PlatDebugApi_##function##Fn)Original(&cache, #function);                      \
      if (real == nullptr) {                                                                     \
         return 0;                                                                               \
      }                                                                                          \
      if (ILibFramePassThrough()) {                                                              \
         return real args;                                                                       \
      }                                                                                          \
      ILibFrameEnter();                                                                          \
      if (ILibIsActive() && HasNoHandleArgument(#function)) {                                    \
         ILibLog(__FILE__, __LINE__, "ILib_" #function, ILIB_LOG_CALLS, "Called: %s ",           \
                 #function);                                                                     \
      }                                                                                          \
      std::optional<result> served = ILibServe_##function args;                                  \
      if (served) {                                                                              \
         ILibFrameLeave();                                                                       \
         return *served;                                                                         \
      }                                                                                          \
      result answer = real args;                                                                 \
      ILibFrameLeave();                                                                          \
      return answer;                                                                             \
   }
PLAT_DEBUG_API_ROWS(ILIB_REPLACEMENT)
#undef ILIB_REPLACEMENT

namespace {

#define ILIB_ENTRY(function, module, result, params, args) {#function, (void *)&ILib_##function},
struct EntryName {
   const char *name;
   void *replacement;
};
const EntryName kEntries[] = {PLAT_DEBUG_API_ROWS(ILIB_ENTRY)};
#undef ILIB_ENTRY

/* Entries per module, in table order; each list ends with a NULL name. */
TrapAPIEntry kernel32[29];
TrapAPIEntry ntdll[6];
TrapAPIEntry advapi32[3];
TrapAPIEntry user32[2];

void
Fill(TrapAPIEntry *list, size_t first, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      list[i].name = kEntries[first + i].name;
      list[i].replacement = kEntries[first + i].replacement;
   }
}

}  // namespace

void
ILibTrapTable_Init(void)
{
   /* Not a static initialiser: the library's constructor may run before those of this file. */
   static std::once_flag once;
   std::call_once(once, [] {
      Fill(kernel32, 0, 28);
      Fill(ntdll, 28, 5);
      Fill(advapi32, 33, 2);
      Fill(user32, 35, 1);
   });
}

TrapAPIModule iLibTrapTable[] = {
   {"KERNEL32.DLL", kernel32},
   {"NTDLL.DLL", ntdll},
   {"ADVAPI32.DLL", advapi32},
   {"USER32.DLL", user32},
   {nullptr, nullptr},
};

static_assert(PLAT_DEBUG_API_COUNT == 36);
