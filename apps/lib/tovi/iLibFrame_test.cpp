/*
 * iLibFrame_test.cpp --
 *
 *    The interposition frame: the trap of the platform's table of
 *    debugging functions, the pass-through rule (the library's "tovi"
 *    threads, re-entrant calls, the active flag), untrapping, the
 *    library's log lines, and "tovi.dll" trapping at load and untrapping
 *    at unload in a process of its own.
 */

#include "lib/tovi/iLibFrame.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platDebug.h"
#include "platform/platDebugApi.h"
#include "platform/platEvent.h"
#include "testsupport/scopedEnv.h"
#include "thread/vthread.h"

namespace {

std::vector<std::string> *captured = nullptr;

void
Capture(const char *text, void *)
{
   if (captured != nullptr) {
      captured->push_back(text);
   }
}

/* Counting stand-ins of two real functions; the second calls the first through the table. */
std::atomic<int> openThreadCalls{0};
std::atomic<int> createProcessCalls{0};

PlatHandle
CountingOpenThread(uint32_t, PlatBool, uint32_t threadId)
{
   openThreadCalls++;
   return 0x4000 + threadId;
}

PlatBool
CountingCreateProcessA(const char *, char *, const void *, const void *, PlatBool, uint32_t,
                       const void *, const char *, const PlatStartupInfo *,
                       PlatProcessInformation *)
{
   createProcessCalls++;
   /* Re-entrant: system code calling another trapped function. */
   (void)PlatDebugApi_OpenThread(0, 0, 7);
   return 77;
}

size_t
CalledLines(const std::vector<std::string> &lines, const char *function)
{
   size_t n = 0;
   std::string needle = std::string("Called: ") + function + " ";
   for (const std::string &l : lines) {
      n += l.find(needle) != std::string::npos ? 1 : 0;
   }
   return n;
}

class FrameTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(ILibFrame_InitGuard());
      ILibTrapTable_Init();
      PlatDebugApi_ResetAll();
      PlatDebugApiSlot *t = PlatDebugApi_ProcessTable();
      t[PLAT_DEBUG_API_OpenThread].pointer.store((void *)&CountingOpenThread);
      t[PLAT_DEBUG_API_CreateProcessA].pointer.store((void *)&CountingCreateProcessA);
      openThreadCalls = 0;
      createProcessCalls = 0;
      captured = &lines_;
      PlatDebug_SetSink(Capture, nullptr);
      oldLevel_ = ILibGetLogLevel();
      ASSERT_TRUE(TrapAPI_Trap(iLibTrapTable));
   }
   void TearDown() override
   {
      TrapAPI_Untrap(iLibTrapTable);
      ILibSetActive(false);
      ILibSetLogLevel(oldLevel_);
      PlatDebug_SetSink(nullptr, nullptr);
      captured = nullptr;
      PlatDebugApi_ResetAll();
   }
   /* Runs fn on a new thread registered under name. */
   template <typename Fn>
   static void OnThreadNamed(const char *name, Fn fn)
   {
      std::thread t([&] {
         VThreadID id = VThread_ReinitializeThread(-1, name);
         fn();
         if (id >= 0) {
            VThread_DestroyThread(id);
         }
      });
      t.join();
   }
   std::vector<std::string> lines_;
   uint32_t oldLevel_ = ILIB_LOG_INFO;
};

TEST_F(FrameTest, EverySlotReachesItsReplacement)
{
   PlatDebugApiSlot *t = PlatDebugApi_ProcessTable();
   size_t trapped = 0;
   for (TrapAPIModule *m = iLibTrapTable; m->name != nullptr; m++) {
      for (TrapAPIEntry *e = m->entries; e->name != nullptr; e++) {
         PlatDebugApiSlot *slot = PlatDebugApi_FindSlot(m->name, e->name);
         ASSERT_NE(slot, nullptr) << e->name;
         EXPECT_EQ(e->address, slot) << e->name;
         EXPECT_EQ(slot->pointer.load(), e->replacement) << e->name;
         EXPECT_NE(e->replacement, slot->platform) << e->name;
         EXPECT_NE(TrapAPI_GetOriginal(iLibTrapTable, e->name, m->name), nullptr) << e->name;
         trapped++;
      }
   }
   EXPECT_EQ(trapped, (size_t)PLAT_DEBUG_API_COUNT);
   EXPECT_EQ(TrapAPI_GetOriginal(iLibTrapTable, "closehandle", "kernel32.dll"),
             t[PLAT_DEBUG_API_CloseHandle].platform);
   EXPECT_EQ(TrapAPI_GetOriginal(iLibTrapTable, "CloseHandle", "USER32.DLL"), nullptr);
   EXPECT_EQ(TrapAPI_GetOriginal(iLibTrapTable, "NoSuchFunction", nullptr), nullptr);
   /* The library's own calls of the platform are not trapped; the table's still work. */
   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   ASSERT_NE(event, 0u);
   EXPECT_EQ(PlatDebugApi_CloseHandle(event), 1);
   EXPECT_EQ(PlatDebugApi_CloseHandle(event), 0);
   EXPECT_EQ(PlatError_GetLast(), 6u);
}

TEST_F(FrameTest, ToviThreadsAndReentrantCallsPassThrough)
{
   ILibSetActive(true);
   ILibSetLogLevel(ILIB_LOG_CALLS);
   /*
    * The loading thread's name "TOVI" is intercepted: the call is logged,
    * then served by the library, which knows no thread 5 (NULL, 6).
    */
   OnThreadNamed("TOVI", [] {
      EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, 5), 0u);
      EXPECT_EQ(PlatError_GetLast(), 6u);
   });
   EXPECT_EQ(CalledLines(lines_, "OpenThread"), 1u);
   EXPECT_EQ(openThreadCalls, 0);
   /* The library's own threads go straight through. */
   OnThreadNamed("toviMainThread", [] { EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, 6), 0x4006u); });
   EXPECT_EQ(CalledLines(lines_, "OpenThread"), 1u);
   EXPECT_EQ(openThreadCalls, 1);
   /* A real function calling another trapped one: the inner call passes through. */
   lines_.clear();
   OnThreadNamed("TOVI", [] {
      EXPECT_EQ(PlatDebugApi_CreateProcessA(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                            nullptr, nullptr, nullptr),
                77);
   });
   EXPECT_EQ(CalledLines(lines_, "CreateProcessA"), 1u);
   EXPECT_EQ(CalledLines(lines_, "OpenThread"), 0u);
   EXPECT_EQ(openThreadCalls, 2);
   /* After the call the guard is clear again: the next call is intercepted. */
   OnThreadNamed("TOVI", [] {
      PlatDebugApi_OpenThread(0, 0, 1);
      PlatDebugApi_OpenThread(0, 0, 2);
   });
   EXPECT_EQ(CalledLines(lines_, "OpenThread"), 2u);
}

TEST_F(FrameTest, InactiveCallsReachTheRealFunctionWithItsResult)
{
   ILibSetLogLevel(ILIB_LOG_CALLS);
   EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, 9), 0x4009u);
   EXPECT_EQ(PlatDebugApi_CreateProcessA(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                         nullptr, nullptr, nullptr),
             77);
   EXPECT_EQ(openThreadCalls, 2);
   EXPECT_EQ(createProcessCalls, 1);
   /* The platform's own answers come back unchanged. */
   uint32_t done = 99;
   uint8_t buf[4];
   EXPECT_EQ(PlatDebugApi_ReadProcessMemory(0x10, 0x1000, buf, 4, &done), 0);
   EXPECT_EQ(PlatError_GetLast(), 50u);
   EXPECT_EQ(done, 0u);
   EXPECT_EQ(PlatDebugApi_NtQueryInformationProcess(0x10, 0, nullptr, 0, nullptr),
             PLAT_STATUS_NOT_IMPLEMENTED);
   EXPECT_EQ(PlatDebugApi_CreateToolhelp32Snapshot(0, 1), 0xFFFFFFFFu);
   EXPECT_TRUE(lines_.empty());
}

TEST_F(FrameTest, UntrappedSlotsHoldTheOriginals)
{
   TrapAPI_Untrap(iLibTrapTable);
   PlatDebugApiSlot *t = PlatDebugApi_ProcessTable();
   EXPECT_EQ(t[PLAT_DEBUG_API_OpenThread].pointer.load(), (void *)&CountingOpenThread);
   for (uint32_t i = 0; i < PLAT_DEBUG_API_COUNT; i++) {
      if (i != PLAT_DEBUG_API_OpenThread && i != PLAT_DEBUG_API_CreateProcessA) {
         EXPECT_EQ(t[i].pointer.load(), t[i].platform) << t[i].function;
      }
   }
   /* A replacement still in flight reaches the real function through its trampoline. */
   EXPECT_NE(TrapAPI_GetOriginal(iLibTrapTable, "OpenThread", nullptr), nullptr);
   EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, 3), 0x4003u);
   /* A slot someone else re-pointed meanwhile is left as it is. */
   ASSERT_TRUE(TrapAPI_Trap(iLibTrapTable));
   t[PLAT_DEBUG_API_CloseHandle].pointer.store(t[PLAT_DEBUG_API_CloseHandle].platform);
   TrapAPI_Untrap(iLibTrapTable);
   EXPECT_EQ(t[PLAT_DEBUG_API_CloseHandle].pointer.load(), t[PLAT_DEBUG_API_CloseHandle].platform);
}

PlatHandle
OtherOpenThread(uint32_t, PlatBool, uint32_t threadId)
{
   return 0x5000 + threadId;
}

TEST_F(FrameTest, ATableTrappedAgainCallsTheFunctionsItTrappedLast)
{
   EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, 1), 0x4001u);
   TrapAPI_Untrap(iLibTrapTable);
   PlatDebugApi_ProcessTable()[PLAT_DEBUG_API_OpenThread].pointer.store((void *)&OtherOpenThread);
   ASSERT_TRUE(TrapAPI_Trap(iLibTrapTable));
   EXPECT_EQ(PlatDebugApi_OpenThread(0, 0, 2), 0x5002u);
   EXPECT_EQ(openThreadCalls, 1);
}

TEST(ILibLogTest, LinesAsGoldenText)
{
   std::vector<std::string> lines;
   captured = &lines;
   PlatDebug_SetSink(Capture, nullptr);
   uint32_t old = ILibGetLogLevel();
   ILibSetLogLevel(ILIB_LOG_INFO);
   std::string id;
   std::thread t([&] {
      char buf[8];
      snprintf(buf, sizeof buf, "%4u", (unsigned)VThread_GetCurrentId());
      id = buf;
      ILibLog("f.cpp", 42, "ILib_WaitForDebugEvent", 2, "plain %d", 5);
      ILibLog("f.cpp", 7, "ILibSignalPluginWithALongName", 1, "error\n");
      ILibLog("f.cpp", 12345, "x", 3, "dropped");
      ILibSetActive(true);
      ILibLog("f.cpp", 1, "ILib_OpenThread", 1, "active");
      ILibSetActive(false);
      ILibLog("f.cpp", 2, "y", 2, "%s", std::string(5000, 'm').c_str());
   });
   t.join();
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0], "ILib_WaitForDebugEvent      42 [" + id + "]  plain 5\n");
   EXPECT_EQ(lines[1], "ILibSignalPluginWithALong    7 [" + id + "] !error\n");
   EXPECT_EQ(lines[2], "ILib_OpenThread" + std::string(14, ' ') + "1 [" + id + "]*!active\n");
   /* Cut at 4096 bytes: no room for the newline. */
   EXPECT_EQ(lines[3].size(), 4095u);
   EXPECT_EQ(lines[3].substr(0, 42), "y" + std::string(28, ' ') + "2 [" + id + "]  mmm");
   EXPECT_EQ(lines[3].back(), 'm');
   ILibSetLogLevel(old);
   PlatDebug_SetSink(nullptr, nullptr);
   captured = nullptr;
}

TEST(ILibLogTest, DebugLevelFromTheEnvironment)
{
   struct Case {
      const char *value;
      uint32_t level;
   } cases[] = {{"0", 0}, {"1", 1}, {"3", 3}, {"9", 3}, {"-1", 3}, {"1234", 2}, {"", 2},
                {"abc", 0}};
   for (const Case &c : cases) {
      ILibSetLogLevel(ILIB_LOG_INFO);
      ScopedEnv env("PELQAR_ILIB_DEBUG_LEVEL", c.value);
      ILibReadLogLevel();
      EXPECT_EQ(ILibGetLogLevel(), c.level) << c.value;
   }
   /* Level 0 silences every message, level 1 included. */
   std::vector<std::string> lines;
   captured = &lines;
   PlatDebug_SetSink(Capture, nullptr);
   ILibSetLogLevel(0);
   ILibLog("f.cpp", 1, "z", 1, "silent");
   EXPECT_TRUE(lines.empty());
   ILibSetLogLevel(ILIB_LOG_INFO);
   PlatDebug_SetSink(nullptr, nullptr);
   captured = nullptr;
}

/*
 * "tovi.dll" traps the program's table when loaded and untraps it when
 * unloaded; in a process of its own, since other tests leave it loaded.
 */
void
LoadAndUnload()
{
   PlatDebugApi_ResetAll();
   PlatDebugApiSlot *t = PlatDebugApi_ProcessTable();
   /*
    * Loaded and used on a thread that then ends: the thread-local objects
    * of the library that thread made keep the library mapped until then.
    */
   void *lib = nullptr;
   int failure = 0;
   std::thread user([&] {
      lib = dlopen(TOVI_DLL, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
         failure = 10;
         return;
      }
      for (uint32_t i = 0; i < PLAT_DEBUG_API_COUNT; i++) {
         Dl_info info{};
         if (dladdr(t[i].pointer.load(), &info) == 0 ||
             std::string(info.dli_fname).find("tovi.dll") == std::string::npos) {
            failure = 11;
            return;
         }
      }
      PlatHandle event = PlatEvent_Create(true, false, nullptr);
      if (PlatDebugApi_CloseHandle(event) != 1 || PlatDebugApi_CloseHandle(event) != 0) {
         failure = 12;
      }
   });
   user.join();
   if (failure != 0) {
      _exit(failure);
   }
   dlclose(lib);
   if (dlopen(TOVI_DLL, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      _exit(13);
   }
   for (uint32_t i = 0; i < PLAT_DEBUG_API_COUNT; i++) {
      if (t[i].pointer.load() != t[i].platform) {
         _exit(14);
      }
   }
   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   if (PlatDebugApi_CloseHandle(event) != 1) {
      _exit(15);
   }
   _exit(0);
}

TEST(ToviDllTrapTest, LoadTrapsAndUnloadUntraps)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(LoadAndUnload(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
