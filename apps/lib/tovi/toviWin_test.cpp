/*
 * toviWin_test.cpp --
 *
 *    The Win32 view and its state cache over a core session on the
 *    scripted debug stub: events recorded once, the DLL name pointer's
 *    stand-ins, ranges that failed once failing at once, contexts of
 *    earlier events when running backwards, and code read from the host
 *    image of a module the recording lacks.
 */

#include "lib/tovi/toviWin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tovi/toviSessionTest.h"
#include "lib/tovi/toviWinInt.h"
#include "testsupport/logCapture.h"

using namespace ToviSession;
using ToviEvents::At;

namespace {

/* The reverse deliveries of the tests: one body, handed out once. */
std::string reverseBody;

int
ReverseSource(char **text, size_t *length, int *direction, int)
{
   if (reverseBody.empty()) {
      return TOVI_TIMEOUT;
   }
   *text = strdup(reverseBody.c_str());
   *length = reverseBody.size();
   *direction = TOVI_DIRECTION_REVERSE;
   reverseBody.clear();
   return TOVI_SUCCESS;
}

int
FreeSource(char *text, size_t)
{
   free(text);
   return TOVI_SUCCESS;
}

class ViewTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      UserSync_Init();
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
   }
   static void TearDownTestSuite() { dbl_.Remove(); }
   void SetUp() override
   {
      dbl_.reset();
      /* The default name callback, whatever an earlier client of the view installed. */
      TOVIWinSetModuleNameCallback(nullptr);
      ScriptBasics(dbl_);
      dbl_.script("g", Registers({0x1111, 0, 0, 0x1000}).c_str());
      for (int tid : {5, 6, 9}) {
         dbl_.script(Monitor("int-tid " + std::to_string(tid)).c_str(), "OK");
      }
      ASSERT_NO_FATAL_FAILURE(StartStopped(dbl_, nullptr));
   }
   void TearDown() override
   {
      TOVIWin_Cancel();
      TOVIWinSetEventSource(nullptr, nullptr);
      TOVIWinSetModuleNameCallback(nullptr);
      dbl_.join();
      TOVI_Terminate();
      dbl_.reset();
   }
   /* The next event, forwards (pushed) or backwards (handed by the source). */
   RDebugCommEvent *Next(int expectDirection, uint64_t *start = nullptr, uint64_t *tls = nullptr)
   {
      RDebugCommEvent *event = nullptr;
      int direction = -1;
      uint64_t s = 0, t = 0, name = 0;
      uint8_t unicode = 0;
      EXPECT_EQ(TOVIWin_GetNextEvent(&event, &direction, 5000, &s, &t, &name, &unicode),
                TOVI_SUCCESS);
      EXPECT_EQ(direction, expectDirection);
      if (start != nullptr) {
         *start = s;
      }
      if (tls != nullptr) {
         *tls = t;
      }
      lastName_ = name;
      events_.push_back(event);
      return event;
   }
   void Forward(const At &at, const ToviEvents::Message &m)
   {
      TOVIWinSetEventSource(nullptr, nullptr);
      PushAt(dbl_, at, m);
   }
   void Backward(const ToviEvents::Message &m)
   {
      TOVIWinSetEventSource(ReverseSource, FreeSource);
      reverseBody = m.Body();
   }
   uint32_t Dword(uint64_t address, int *result)
   {
      uint32_t value = 0xAAAAAAAA, got = 0;
      *result = TOVIWinReadMemory(1, address, 4, &value, &got);
      return value;
   }
   std::string Commands() { return dbl_.Commands(); }
   ~ViewTest() override
   {
      for (RDebugCommEvent *e : events_) {
         RDebugComm_FreeEvent(e);
      }
   }

   static ToviDouble dbl_;
   std::vector<RDebugCommEvent *> events_;
   uint64_t lastName_ = 0;
};

ToviDouble ViewTest::dbl_;

TEST_F(ViewTest, TheSameEventTwiceIsRecordedOnce)
{
   At at{200, 0x401100, 7, 5};
   Forward(at, ToviEvents::CreateThread(at, 0x7FFD0000, 0x401500));
   ASSERT_EQ(Next(1)->debugEventCode, CREATE_THREAD_DEBUG_EVENT);
   EXPECT_EQ(TOVIWinStateCacheCount(), 1u);
   Commands();
   Forward(at, ToviEvents::CreateThread(at, 0x7FFD0000, 0x401500));
   ASSERT_EQ(Next(1)->debugEventCode, CREATE_THREAD_DEBUG_EVENT);
   EXPECT_EQ(TOVIWinStateCacheCount(), 1u);
   /* Met again, its object became current: nothing was gathered anew. */
   EXPECT_EQ(Commands().find("g\n"), std::string::npos);
   uint64_t regs[16];
   FLOATING_SAVE_AREA fp;
   ASSERT_TRUE(TOVIWinGetThreadContext(5, regs, &fp));
   EXPECT_EQ(regs[TOVI_REG_EAX], 0x1111u);
}

TEST_F(ViewTest, DllNamePointerStandIns)
{
   struct Case {
      uint64_t nameAddress;   /* where the event says the name pointer is */
      std::string nameReply;  /* the name's bytes at 0x600000 */
      uint64_t delivered;     /* the event's name address as delivered */
      uint32_t pointer;       /* what the name pointer reads as */
   } cases[] = {
      /* No name address: the stand-in pointer, which reads as itself. */
      {0, "", TOVI_WIN_FAKE_NAME_PTR, (uint32_t)TOVI_WIN_FAKE_NAME_PTR},
      /* A name that begins with two zero bytes: the default callback refuses it. */
      {0x500000, std::string(2 * 261, '0'), 0x500000, 0},
      /* A name: it is held at the name text's stand-in address. */
      {0x500000, Hex("a.dll") + std::string(2 * 256, '0'), 0x500000,
       (uint32_t)TOVI_WIN_NAME_TEXT},
   };
   uint64_t branch = 300;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.pointer);
      dbl_.script("m500000,4", HexLE(0x600000, 4).c_str());
      dbl_.script("m600000,105", c.nameReply.c_str());
      At at{branch++, 0x401200, 7, 5};
      Forward(at, ToviEvents::LoadDll(at, 0x10000000, c.nameAddress, false));
      RDebugCommEvent *e = Next(1);
      ASSERT_EQ(e->debugEventCode, LOAD_DLL_DEBUG_EVENT);
      EXPECT_EQ(e->u.loadDll.imageName, c.delivered);
      Commands();
      int result = -1;
      EXPECT_EQ(Dword(c.delivered, &result), c.pointer);
      EXPECT_EQ(result, TOVI_SUCCESS);
      if (c.pointer == TOVI_WIN_NAME_TEXT) {
         char name[8] = {};
         uint32_t got = 0;
         ASSERT_EQ(TOVIWinReadMemory(1, TOVI_WIN_NAME_TEXT, 6, name, &got), TOVI_SUCCESS);
         EXPECT_STREQ(name, "a.dll");
      }
      /* All answered from the cache. */
      EXPECT_EQ(Commands(), "");
   }
}

TEST_F(ViewTest, ARangeThatFailedFailsAgainAtOnce)
{
   dbl_.script("m700000,10", "E01");
   At at{400, 0x401300, 7, 5};
   Forward(at, ToviEvents::DebugString(at, 0x700000, false, 16));
   ASSERT_EQ(Next(1)->debugEventCode, OUTPUT_DEBUG_STRING_EVENT);
   EXPECT_NE(Commands().find("m700000,10\n"), std::string::npos);
   uint8_t buffer[16];
   memset(buffer, 0xAA, sizeof buffer);
   uint32_t got = 99;
   EXPECT_EQ(TOVIWinReadMemory(1, 0x700000, 16, buffer, &got), TOVI_FAILURE);
   EXPECT_EQ(got, 0u);
   EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), std::vector<uint8_t>(16, 0));
   EXPECT_EQ(Commands(), "");
}

TEST_F(ViewTest, BackwardsOverACreationShowsTheContextOfTheCreation)
{
   At created{500, 0x401400, 7, 5};
   Forward(created, ToviEvents::CreateThread(created, 0x7FFD0000, 0x401500));
   Next(1);
   dbl_.script("g", Registers({0x2222}).c_str());
   At later{600, 0x401480, 7, 5};
   Forward(later, ToviEvents::DebugString(later, 0x700000, false, 0));
   Next(1);
   uint64_t regs[16];
   FLOATING_SAVE_AREA fp;
   ASSERT_TRUE(TOVIWinGetThreadContext(5, regs, &fp));
   EXPECT_EQ(regs[TOVI_REG_EAX], 0x2222u);

   Backward(ToviEvents::CreateThread(created, 0x7FFD0000, 0x401500));
   ASSERT_EQ(Next(0)->debugEventCode, CREATE_THREAD_DEBUG_EVENT);
   Commands();
   ASSERT_TRUE(TOVIWinGetThreadContext(5, regs, &fp));
   EXPECT_EQ(regs[TOVI_REG_EAX], 0x1111u);
   /* The thread is going: its environment block's link reads 0. */
   int result = -1;
   EXPECT_EQ(Dword(0x7FFD0000 + 16, &result), 0u);
   EXPECT_EQ(result, TOVI_SUCCESS);
   EXPECT_EQ(Commands(), "");
}

TEST_F(ViewTest, BackwardsOverAnExitWithoutItsCreationMakesOneUp)
{
   dbl_.script(Monitor("thread-info 9").c_str(), Output("2147299328:401900").c_str());
   At exit{700, 0x401600, 7, 9};
   LogCapture log;
   Forward(exit, ToviEvents::ExitThread(exit, 4));
   Next(1);
   EXPECT_EQ(TOVIWinStateCacheCount(), 1u);
   Backward(ToviEvents::ExitThread(exit, 4));
   uint64_t start = 0, tls = 0;
   ASSERT_EQ(Next(0, &start, &tls)->debugEventCode, EXIT_THREAD_DEBUG_EVENT);
   EXPECT_EQ(start, 0x401900u) << log.Text();
   EXPECT_EQ(tls, 0x7FFD3000u);
   /* The made-up creation stays first in the list for the next time. */
   EXPECT_EQ(TOVIWinStateCacheCount(), 2u);
   uint64_t regs[16];
   FLOATING_SAVE_AREA fp;
   ASSERT_TRUE(TOVIWinGetThreadContext(9, regs, &fp));
   EXPECT_EQ(regs[TOVI_REG_EAX], 0x1111u);
}

TEST_F(ViewTest, BackwardsOverAnUnloadTheModuleComesBack)
{
   dbl_.script("m500000,4", HexLE(0x600000, 4).c_str());
   dbl_.script("m600000,105", (Hex("b.dll") + std::string(2 * 256, '0')).c_str());
   At load{1000, 0x401900, 7, 5};
   Forward(load, ToviEvents::LoadDll(load, 0x11000000, 0x500000, false));
   Next(1);
   At unload{1100, 0x401980, 7, 6};
   Forward(unload, ToviEvents::UnloadDll(unload, 0x11000000));
   Next(1);
   EXPECT_EQ(TOVIWinStateCacheCount(), 2u);
   /* Reported by another thread than the load: matched by process and base. */
   Backward(ToviEvents::UnloadDll(unload, 0x11000000));
   ASSERT_EQ(Next(0)->debugEventCode, UNLOAD_DLL_DEBUG_EVENT);
   EXPECT_EQ(lastName_, 0x500000u);
   int result = -1;
   EXPECT_EQ(Dword(0x500000, &result), (uint32_t)TOVI_WIN_NAME_TEXT);
   /* An unload whose load was never met: a made-up load at that base. */
   At other{1200, 0x4019a0, 7, 5};
   Forward(other, ToviEvents::UnloadDll(other, 0x12000000));
   Next(1);
   Backward(ToviEvents::UnloadDll(other, 0x12000000));
   ASSERT_EQ(Next(0)->debugEventCode, UNLOAD_DLL_DEBUG_EVENT);
   EXPECT_EQ(lastName_, TOVI_WIN_FAKE_NAME_PTR);
   EXPECT_EQ(TOVIWinStateCacheCount(), 4u);
}

TEST_F(ViewTest, AContextThatCouldNotBeCachedReadsAsZeros)
{
   dbl_.script("g", "E00");
   At at{800, 0x401700, 7, 6};
   Forward(at, ToviEvents::CreateThread(at, 0x7FFD4000, 0x401800));
   Next(1);
   uint64_t regs[16];
   memset(regs, 0xAA, sizeof regs);
   FLOATING_SAVE_AREA fp;
   ASSERT_TRUE(TOVIWinGetThreadContext(6, regs, &fp));
   for (uint64_t r : regs) {
      EXPECT_EQ(r, 0u);
   }
   /* No snapshot: no answer. */
   TOVIWinDropSnapshot();
   EXPECT_FALSE(TOVIWinGetThreadContext(6, regs, &fp));
}

TEST_F(ViewTest, CodeOfAModuleTheRecordingLacksComesFromItsHostFile)
{
   std::string dir = dbl_.root->path("drives/c/Windows");
   std::filesystem::create_directories(dir);
   std::string cmd = std::string(PQ_DEBIAN_PYTHON) + " " + PE_FIXTURES_SCRIPT + " " + dir;
   ASSERT_EQ(system(cmd.c_str()), 0);
   std::string expected;
   std::ifstream facts(dir + "/expect.txt");
   for (std::string line; std::getline(facts, line);) {
      std::istringstream words(line);
      std::string kind, file, base, rva, length, hex;
      words >> kind >> file >> base >> rva >> length >> hex;
      if (kind == "relocated" && base == "0x20000000" && rva == "0x1000") {
         expected = hex.substr(0, 2 * 0x100);
      }
   }
   ASSERT_EQ(expected.size(), 2u * 0x100);

   /* A session position for the reads, and the module's name in guest memory. */
   At at{900, 0x401800, 7, 5};
   Forward(at, ToviEvents::DebugString(at, 0x700000, false, 0));
   Next(1);
   TOVIWinDropSnapshot();
   std::string name = Hex("C:\\Windows\\rsds.dll");
   dbl_.script("m510000,105", (name + std::string(2 * 261 - name.size(), '0')).c_str());
   TOVIWinAddModule(0x510000, false, 0x20000000);

   dbl_.script("m20001000,100", "E01");
   std::vector<uint8_t> code(0x100);
   uint32_t got = 0;
   ASSERT_EQ(TOVIWinReadMemory(1, 0x20001000, 0x100, code.data(), &got), TOVI_SUCCESS);
   EXPECT_EQ(got, 0x100u);
   EXPECT_EQ(HexBytes(code), expected);

   /* Data sections are not read from the host file. */
   dbl_.script("m20002000,10", "E01");
   EXPECT_EQ(TOVIWinReadMemory(1, 0x20002000, 0x10, code.data(), &got), TOVI_MEMORY_NOT_PRESENT);
   TOVIWinRemoveModule(0x20000000);
   EXPECT_EQ(TOVIWinReadMemory(1, 0x20001000, 0x100, code.data(), &got), TOVI_MEMORY_NOT_PRESENT);
}

}  // namespace
