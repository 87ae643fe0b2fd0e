/*
 * transfer_test.cpp --
 *
 *    The VM state transfer channel: two real processes (transferPeer over
 *    the VM process's library) in a network namespace this test makes, so
 *    the channel's fixed port is theirs; and the receiving side's message
 *    handling and buffers in this process; the sending side's preparation
 *    with the test driver (qorDriver) in place of the host's.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "qor/driver/driver.h"
#include "qor/vmSnapshot/transfer.h"
#include "qor/guestRam/vmMem.h"
#include "qorDriver/fakeDriver.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

extern char **environ;

namespace {

/* Runs a shell script in a new network namespace (and user namespace when not root). */
int
InNamespace(const std::string &script)
{
   std::vector<std::string> args = {"unshare", "--net"};
   if (geteuid() != 0) {
      args.push_back("--user");
      args.push_back("--map-root-user");
   }
   args.insert(args.end(), {"sh", "-c", script});
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   pid_t pid = -1;
   if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0) {
      return -1;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The value after "key " in a helper's output. */
std::string
Field(const std::string &out, const std::string &key)
{
   size_t at = out.find(key + " ");
   if (at == std::string::npos) {
      return "<none>";
   }
   at += key.size() + 1;
   return out.substr(at, out.find('\n', at) - at);
}

class TransferProcessTest : public ::testing::Test {
protected:
   /* The receiver in the background and the client in front, both in one namespace. */
   int Pair(const std::string &receiver, const std::string &client)
   {
      std::string peer = TRANSFER_PEER;
      std::string script = peer + " " + receiver + " > " + root_.path("r.out") + " 2>&1 & " +
                           peer + " " + client + " > " + root_.path("s.out") + " 2>&1; " +
                           "c=$?; wait $!; r=$?; exit $((c * 16 + r))";
      return InNamespace(script);
   }
   std::string Out(const char *name) { return TestSupport_ReadFile(root_.path(name)); }
   TempRoot root_;
};

TEST_F(TransferProcessTest, ACheckpointAndGuestMemoryArriveWhole)
{
   /* 64 MiB of memory and a checkpoint of a few megabytes that grows the buffer twice. */
   ASSERT_EQ(0, Pair("receive 16384 3500000", "send 16384 3500000"))
      << Out("r.out") << Out("s.out");
   std::string r = Out("r.out"), s = Out("s.out");
   EXPECT_EQ("0 1", Field(r, "wait")) << r;
   EXPECT_EQ("3500000", Field(r, "read"));
   EXPECT_EQ("4718592", Field(r, "capacity"));   /* 2 MiB, 3 MiB, 4.5 MiB */
   EXPECT_EQ("0", Field(r, "apply"));
   EXPECT_EQ(Field(s, "checkpoint"), Field(r, "checkpoint"));
   EXPECT_EQ(Field(s, "memory"), Field(r, "memory"));
   EXPECT_NE("<none>", Field(s, "memory"));
   EXPECT_EQ("0 end 1", Field(s, "send"));
   EXPECT_EQ("0", Field(s, "type12"));
}

TEST_F(TransferProcessTest, HeadersTheReceiverRefusesCloseTheConnection)
{
   struct Case {
      const char *version;
      const char *type;
      const char *wait;   /* the receiver's wait */
   };
   const Case cases[] = {
      {"0x1FFFF", "0", "-9 0"},
      {"0x30000", "0", "-9 0"},
      {"0x2FFFF", "12", "-9 0"},   /* the invalid-type handler */
      {"0x2FFFF", "7", "-9 0"},
      {"0x20000", "1", "0 1"},     /* the end message: the wait ends, then the close */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.version) + " type " + c.type);
      int rc = Pair("receive 4 0", std::string("raw ") + c.version + " " + c.type);
      std::string r = Out("r.out"), s = Out("s.out");
      EXPECT_EQ(0, rc / 16) << s;
      EXPECT_EQ(c.wait, Field(r, "wait")) << r;
      EXPECT_EQ("0", Field(s, "raw"));
      /* One peer only: the listener went with the first. */
      EXPECT_EQ("0", Field(s, "second"));
   }
}

/* The receiving side's handling, without a connection. */
class TransferDispatchTest : public ::testing::Test {
protected:
   void SetUp() override { Transfer_PrepareReceive(); }
   void TearDown() override { Transfer_Close(); }

   bool Send(uint32_t type, uint64_t offset, const std::vector<uint8_t> &payload)
   {
      TransferHeader h = {type, TRANSFER_VERSION, offset, (uint32_t)payload.size(), 0, {}};
      bool reply = true;
      bool goOn = Transfer_Dispatch(&h, payload.data(), &reply);
      EXPECT_FALSE(reply);
      return goOn;
   }

   void PageCount(uint32_t pages)
   {
      std::vector<uint8_t> p(32, 0);
      memcpy(p.data(), &pages, 4);
      ASSERT_TRUE(Send(TRANSFER_MSG_PAGE_COUNT, 0, p));
   }
};

TEST_F(TransferDispatchTest, TheCheckpointBufferGrowsByHalfOrToWhatIsNeeded)
{
   EXPECT_EQ(2097152u, Transfer_CheckpointCapacity());
   std::vector<uint8_t> ten(10, 0xAB);
   ASSERT_TRUE(Send(TRANSFER_MSG_CHECKPOINT, 3000000, ten));
   EXPECT_EQ(3145728u, Transfer_CheckpointCapacity());
   ASSERT_TRUE(Send(TRANSFER_MSG_CHECKPOINT, 5000000, ten));
   EXPECT_EQ(5000010u, Transfer_CheckpointCapacity());
   uint8_t back[10];
   EXPECT_EQ(10, Transfer_ReadCheckpoint(5000000, back, 10));
   EXPECT_EQ(0, memcmp(back, ten.data(), 10));
}

TEST_F(TransferDispatchTest, AReadOutsideTheBufferAnswersMinusFiveAndLogsItsValues)
{
   struct Case {
      int32_t offset, length;
   };
   const Case cases[] = {
      {2097150, 3},               /* just past the end */
      {0x7FFFFF00, 0x200},        /* a sum that a 32-bit addition wraps */
      {0, -1},
      {-16, 8},
   };
   std::vector<uint8_t> buffer(0x200);
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length));
      LogCapture log;
      EXPECT_EQ(-5, Transfer_ReadCheckpoint(c.offset, buffer.data(), c.length));
      std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find(std::to_string(c.length) + " bytes at " +
                                             std::to_string(c.offset)))
         << text;
      EXPECT_NE(std::string::npos, text.find("2097152")) << text;
   }
   EXPECT_EQ(3, Transfer_ReadCheckpoint(2097149, buffer.data(), 3));
}

TEST_F(TransferDispatchTest, MemoryBlocksMustFitThePageBufferAndShortOnesZeroTheirPage)
{
   PageCount(4);
   std::vector<uint8_t> block(4096, 0x77);
   ASSERT_TRUE(Send(TRANSFER_MSG_MEMORY, 4096, block));
   EXPECT_EQ(0x77, Transfer_PageBuffer()[4096]);
   EXPECT_TRUE(Send(TRANSFER_MSG_MEMORY, 4096, std::vector<uint8_t>(100, 0x55)));
   for (int i = 4096; i < 8192; i++) {
      ASSERT_EQ(0, Transfer_PageBuffer()[i]) << i;
   }
   EXPECT_FALSE(Send(TRANSFER_MSG_MEMORY, 4 * 4096, block));      /* at the buffer's size */
   EXPECT_FALSE(Send(TRANSFER_MSG_MEMORY, 3 * 4096, std::vector<uint8_t>(8192, 1)));
   EXPECT_FALSE(Send(12, 0, {}));
   EXPECT_FALSE(Send(200, 0, {}));
   EXPECT_FALSE(Send(9, 0, {}));
   EXPECT_TRUE(Send(TRANSFER_MSG_HELLO, 0, {}));
}

TEST_F(TransferDispatchTest, APageCountOtherThanTheGuestsAnswersMinusTwelve)
{
   ASSERT_TRUE(VmMem_Reserve(8 * 4096));
   PageCount(4);
   EXPECT_EQ(-12, Transfer_ApplyMemory());
   PageCount(8);
   std::vector<uint8_t> block(8 * 4096, 0x3C);
   ASSERT_TRUE(Send(TRANSFER_MSG_MEMORY, 0, block));
   EXPECT_EQ(0, Transfer_ApplyMemory());
   EXPECT_EQ(0x3C, VmMem_GetImage()[8 * 4096 - 1]);
   EXPECT_EQ(0u, Transfer_PageCount());
   VmMem_Release();
}

TEST(TransferHeaderTest, TheHeaderIsSeventyTwoLittleEndianBytes)
{
   TransferHeader h = {5, TRANSFER_VERSION, 0x0102030405060708ull, 0x10000, 0, {1, 2, 3, 4}};
   uint8_t bytes[TRANSFER_HEADER_SIZE];
   Transfer_EncodeHeader(&h, bytes);
   const uint8_t want[48] = {5, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0,
                             1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
   EXPECT_EQ(0, memcmp(bytes, want, sizeof want));
   for (int i = 48; i < TRANSFER_HEADER_SIZE; i++) {
      EXPECT_EQ(0, bytes[i]);
   }
   TransferHeader back = {};
   Transfer_DecodeHeader(bytes, &back);
   EXPECT_EQ(h.offset, back.offset);
   EXPECT_EQ(4u, back.words[3]);
   EXPECT_FALSE(Transfer_VersionAccepted(0x1FFFF));
   EXPECT_TRUE(Transfer_VersionAccepted(0x2FFFF));
   EXPECT_FALSE(Transfer_VersionAccepted(0x30000));
   /* A type of 12 or more is refused before anything is sent. */
   LogCapture log;
   EXPECT_FALSE(Transfer_Call(12, nullptr, 0, 0, nullptr, 0, 0));
   EXPECT_NE(std::string::npos, log.Text().find("type 12 cannot be sent"));
}

/* What the source preparation's owners answer, and the steps it ran. */
int32_t monitorMode;
bool stepResult;
std::vector<std::string> steps;

int32_t TestMonitorMode(void) { return monitorMode; }
uint32_t TestMonitorValue(void) { return 0x5A; }
bool
TestPrepareStep(const char *name)
{
   steps.push_back(name);
   return stepResult;
}

size_t
CountRequests(const FakeDriver &driver, uint32_t code, const std::string &input)
{
   size_t n = 0;
   for (const DriverRequest &r : driver.Requests()) {
      n += r.code == code && r.inputHex == input ? 1 : 0;
   }
   return n;
}

TEST(TransferSourceTest, OnlyMonitorModeTwoAsksTheDriverThenTheCheckpointsStep)
{
   enum : uint32_t { VERSION = 0x81013F48, BYTE_PARAM = 0x81014054, INT_PARAM = 0x81014058 };
   const TransferSourceOps ops = {TestMonitorMode, TestMonitorValue, TestPrepareStep};
   Transfer_SetSourceOps(&ops);
   struct Case {
      const char *what;
      int32_t mode;
      uint32_t answer;   /* the driver's to value 1 */
      bool step;         /* the checkpoint step's result */
      bool result;
      size_t steps;
      bool asks;         /* the driver is asked */
   } cases[] = {
      {"another monitor mode", 1, 1, true, true, 0, false},
      {"the driver agrees and the step is done", 2, 1, true, true, 1, true},
      {"the driver agrees and the step fails", 2, 7, false, false, 1, true},
      {"the driver refuses", 2, 0, true, false, 0, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FakeDriver driver;
      driver.AnswerWord(VERSION, DRIVER_MAIN_VERSION);
      driver.AnswerWord(BYTE_PARAM, 1);
      driver.AnswerWord(INT_PARAM, c.answer);
      ASSERT_TRUE(driver.Start());
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "host.skipWorkingSetProbe");
      ASSERT_TRUE(Driver_Init());
      monitorMode = c.mode;
      stepResult = c.step;
      steps.clear();
      LogCapture log;
      EXPECT_EQ(c.result, Transfer_PrepareSource());
      EXPECT_EQ(c.steps, steps.size());
      if (!steps.empty()) {
         EXPECT_EQ(TRANSFER_PREPARE_STEP, steps[0]);
      }
      /* The monitor value to the driver, then value 1. */
      EXPECT_EQ(c.asks ? 1u : 0u, CountRequests(driver, BYTE_PARAM, "5a000000"));
      EXPECT_EQ(c.asks ? 1u : 0u, CountRequests(driver, INT_PARAM, "01000000"));
      EXPECT_EQ(c.answer == 0, log.Has("the driver does not prepare the source")) << log.Text();
      Config_Exit();
   }
   /* Without the owners' answers: a machine without a monitor layer, nothing to prepare. */
   Transfer_SetSourceOps(nullptr);
   EXPECT_TRUE(Transfer_PrepareSource());
}

}  // namespace
