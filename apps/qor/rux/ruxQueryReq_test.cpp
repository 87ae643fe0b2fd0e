/*
 * ruxQueryReq_test.cpp --
 *
 *    State queries through the real dispatcher, their property lists read
 *    back by the Python decoder of the serialized form: the state list in
 *    its order (powering on, the machine's tree for the plenar flag), the
 *    performance list without the driver and while another thread adds
 *    to the counters, the host USB list with USB off, the fixed text, the
 *    outside providers' empty answers, the property-list check and the
 *    disk information of a disk that is not open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "productState/productState.h"
#include "qor/driver/driver.h"
#include "qor/counters/hostIoStats.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxQuery.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/testHelpers/ruxMachineFiles.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/state/guestMem.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ssl/sockConn.h"
#include "qorDriver/fakeDriver.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

class RuxQueryReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      ASSERT_TRUE(LoadMachineFiles(root_));
      ServerUp(true);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", root_.path("vm.qor").c_str()));
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx_));
      RuxServer_SetVmdbCtx(ctx_, nullptr);
      HostIo_ResetCounters();
   }
   void TearDown() override
   {
      RuxServer_SetVmdbCtx(nullptr, nullptr);
      Vmdb_FreeCtx(ctx_);
      VmVmdb_Shutdown();
      ServerUp(false);
      Config_Exit();
   }
   std::vector<uint8_t> Ask(PairConnection &c, uint32_t opcode, std::vector<uint8_t> body = {})
   {
      Deliver(c.conn, Request(opcode, 3, std::move(body)));
      return c.Read();
   }
   /* The Python decoder's lines for the list of a reply body {M, list}. */
   std::vector<std::string> DecodeList(const std::vector<uint8_t> &reply)
   {
      EXPECT_GE(reply.size(), 55u);
      if (reply.size() < 55) {
         return {};
      }
      EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51) + 55u, reply.size());
      return DecodeBytes(std::string(reply.begin() + 55, reply.end()));
   }
   /* The Python decoder's lines for a serialized list. */
   std::vector<std::string> DecodeBytes(const std::string &bytes)
   {
      std::string path = root_.path("list.bin");
      EXPECT_TRUE(TestSupport_WriteFile(path, bytes));
      std::istringstream out(TestSupport_RunCommand(std::string("python3 ") + RUX_DECODE_SCRIPT +
                                                    " " + path + " list"));
      std::vector<std::string> lines;
      for (std::string line; std::getline(out, line);) {
         lines.push_back(line);
      }
      return lines;
   }
   static std::vector<int> Ids(const std::vector<std::string> &lines)
   {
      std::vector<int> ids;
      for (const std::string &l : lines) {
         ids.push_back(atoi(l.c_str() + 5));
      }
      return ids;
   }
   static std::string Entry(const std::vector<std::string> &lines, int id)
   {
      std::string prefix = "prop " + std::to_string(id) + " ";
      for (const std::string &l : lines) {
         if (l.rfind(prefix, 0) == 0) {
            return l;
         }
      }
      return "";
   }

   TempRoot root_;
   RunningVm vm_;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(RuxQueryReqTest, TheStateListHoldsItsPropertiesInOrder)
{
   ASSERT_GE(Vmdb_SetBool(ctx_, RUX_PATH_PLENAR_ACTIVE, true), 0);
   PairConnection c(true);
   RuxServer_SetStarting(true);
   std::vector<std::string> lines = DecodeList(Ask(c, 50));
   RuxServer_SetStarting(false);
   const std::vector<int> order = {129,  152,  4400, 4401, 4402, 202,  231,  201,  211,
                                   205,  224,  258,  241,  244,  246,  250,  251,  234,
                                   252,  249,  4511, 4500, 4501, 4502, 4505, 4506, 4507,
                                   4509, 4508, 219,  4228, 4229, 264,  267,  280};
   EXPECT_EQ(Ids(lines), order);
   EXPECT_EQ(Entry(lines, 129), "prop 129 type 1 len 4 4");
   EXPECT_EQ(Entry(lines, 152), "prop 152 type 1 len 4 4");
   /* 4400 carries the product's name and version, 4401 its name alone. */
   auto text = [](int id, const std::string &value) {
      return "prop " + std::to_string(id) + " type 2 len " + std::to_string(value.size() + 1) +
             " '" + value + "'";
   };
   EXPECT_EQ(Entry(lines, 4400),
             text(4400, std::string(ProductState_GetName()) + " " + ProductState_GetVersion()));
   EXPECT_EQ(Entry(lines, 4401), text(4401, ProductState_GetName()));
   EXPECT_EQ(Entry(lines, 4402), "prop 4402 type 1 len 4 1");
   EXPECT_EQ(Entry(lines, 211), "prop 211 type 1 len 4 -1");
   EXPECT_EQ(Entry(lines, 205), "prop 205 type 5 len 8 0");
   EXPECT_EQ(Entry(lines, 202), "prop 202 type 3 len 1 1");
   EXPECT_EQ(Entry(lines, 280), "prop 280 type 3 len 1 1");
   EXPECT_EQ(Entry(lines, 4228).rfind("prop 4228 type 6 len 21 ", 0), 0u);

   /* Running: 129 = 8, through opcodes 129 and 151 as well. */
   for (uint32_t opcode : {129u, 151u}) {
      EXPECT_EQ(Entry(DecodeList(Ask(c, opcode)), 129), "prop 129 type 1 len 4 8") << opcode;
   }
   /* Without the machine's tree the list cannot be built. */
   RuxServer_SetVmdbCtx(nullptr, nullptr);
   std::vector<uint8_t> failed = Ask(c, 50);
   EXPECT_EQ(Error(failed), (uint32_t)RUX_E_VMDB);
   EXPECT_EQ(failed.size(), 51u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxQueryReqTest, TheMemoryHotAddLimitsArePublishedBesideTheMemorySize)
{
   ASSERT_TRUE(VmVmdb_PublishMemSize(1024));
   ASSERT_TRUE(VmVmdb_PublishMemHotAdd(128, 16384));
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetNextSibling(ctx_, RUX_MEMHOTADD_DEVICES, element));
   char path[VMDB_PATH_SIZE + 64];
   int32_t value = 0;
   VmVmdb_ElementPath(path, sizeof path, element, RUX_MEMHOTADD_STEP);
   ASSERT_GE(Vmdb_GetInt(ctx_, path, &value), 0);
   EXPECT_EQ(value, 128);
   VmVmdb_ElementPath(path, sizeof path, element, RUX_MEMHOTADD_MAXIMUM);
   ASSERT_GE(Vmdb_GetInt(ctx_, path, &value), 0);
   EXPECT_EQ(value, 16384);
   VmVmdb_ElementPath(path, sizeof path, element, "class/memory/sizeMb");
   ASSERT_GE(Vmdb_GetInt(ctx_, path, &value), 0);
   EXPECT_EQ(value, 1024);
}

TEST_F(RuxQueryReqTest, TheMemoryHotAddValuesAreReadOncePerRunAndClearedAtPowerOff)
{
   RuxServer_ClearMemoryHotAddInfo();
   GuestMem_SetSizeMB(1024);
   ASSERT_TRUE(VmVmdb_PublishMemSize(1024));
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetNextSibling(ctx_, RUX_MEMHOTADD_DEVICES, element));
   char path[VMDB_PATH_SIZE + 64];
   VmVmdb_ElementPath(path, sizeof path, element, RUX_MEMHOTADD_STEP);
   ASSERT_GE(Vmdb_SetInt(ctx_, path, 128), 0);
   VmVmdb_ElementPath(path, sizeof path, element, RUX_MEMHOTADD_MAXIMUM);
   ASSERT_GE(Vmdb_SetInt(ctx_, path, 8192), 0);

   /* The tools-state body: {M, list}, the tools state then 249, 244, 251, 250. */
   auto toolsList = [this] {
      uint8_t *body = nullptr;
      uint32_t length = 0;
      EXPECT_EQ(RuxServer_BuildToolsStateEvent(nullptr, &body, &length), RUX_OK);
      std::string bytes(reinterpret_cast<const char *>(body), length);
      free(body);
      EXPECT_GE(bytes.size(), 4u);
      EXPECT_EQ(RuxServerMsg_GetU32(reinterpret_cast<const uint8_t *>(bytes.data()), 0) + 4,
                bytes.size());
      return DecodeBytes(bytes.substr(4));
   };
   EXPECT_EQ(toolsList(), (std::vector<std::string>{
                             "prop 152 type 1 len 4 4", "prop 249 type 5 len 8 1024",
                             "prop 244 type 3 len 1 1", "prop 251 type 1 len 4 128",
                             "prop 250 type 5 len 8 8192"}));
   /* The state list reports the same values at its own places. */
   PairConnection c(true);
   std::vector<std::string> state = DecodeList(Ask(c, 50));
   EXPECT_EQ(Entry(state, 244), "prop 244 type 3 len 1 1");
   EXPECT_EQ(Entry(state, 246), "prop 246 type 3 len 1 0");
   EXPECT_EQ(Entry(state, 250), "prop 250 type 5 len 8 8192");
   EXPECT_EQ(Entry(state, 251), "prop 251 type 1 len 4 128");
   EXPECT_EQ(Entry(state, 249), "prop 249 type 5 len 8 1024");

   /* Read once per run: a later size shows only after the power-off cleared the values. */
   GuestMem_SetSizeMB(2048);
   EXPECT_EQ(toolsList().at(1), "prop 249 type 5 len 8 1024");
   RuxServer_PowerOffCleanup();
   EXPECT_EQ(toolsList().at(1), "prop 249 type 5 len 8 2048");

   /* A machine that is not running reports nothing. */
   vm_.vm.runState = MAIN_RUN_POWERED_OFF;
   RuxServer_ClearMemoryHotAddInfo();
   EXPECT_EQ(toolsList(), (std::vector<std::string>{
                             "prop 152 type 1 len 4 4", "prop 249 type 5 len 8 0",
                             "prop 244 type 3 len 1 0", "prop 251 type 1 len 4 0",
                             "prop 250 type 5 len 8 0"}));
   GuestMem_Reset();
}

TEST_F(RuxQueryReqTest, WithoutTheDriverThePerformanceListStartsWithTheDiskCounters)
{
   HostIo_AddDiskCounter(0, 5);
   HostIo_AddDiskCounter(5, 1ull << 40);
   HostIo_AddNetCounter(8, 9);
   PairConnection c(true);
   std::vector<std::string> lines = DecodeList(Ask(c, 128));
   std::vector<int> want;
   for (int id = 6603; id <= 6617; id++) {
      want.push_back(id);
   }
   EXPECT_EQ(Ids(lines), want);
   EXPECT_EQ(Entry(lines, 6603), "prop 6603 type 5 len 8 5");
   EXPECT_EQ(Entry(lines, 6608), "prop 6608 type 5 len 8 1099511627776");
   EXPECT_EQ(Entry(lines, 6617), "prop 6617 type 5 len 8 9");
   vm_.vm.runState = MAIN_RUN_POWER_OFF;
   EXPECT_EQ(Error(Ask(c, 128)), (uint32_t)RUX_E_VM_NOT_RUNNING);
}

TEST_F(RuxQueryReqTest, TheDriversMemoryFiguresOfThisMachineLeadThePerformanceList)
{
   enum : uint32_t { VERSION = 0x81013F48, MEMORY_INFO = 0x81013F80 };
   /* Two machines' entries; this machine is the second. */
   const size_t stats = PLATDRV_STATS_SIZE;
   const size_t entry = PLATDRV_STATS_MACHINE_SIZE;
   const size_t locked = DRIVER_MEMINFO_LOCKED;
   const size_t percent = DRIVER_MEMINFO_PERCENT;
   std::vector<uint8_t> info(stats + 2 * entry, 0);
   auto put = [&](size_t at, uint32_t v) { memcpy(&info[at], &v, 4); };
   put(DRIVER_MEMINFO_SELF, 1);
   put(stats + locked, 999);
   info[stats + percent] = 99;
   put(stats + entry + locked, 300);
   info[stats + entry + percent] = 37;
   FakeDriver driver;
   driver.AnswerWord(VERSION, DRIVER_MAIN_VERSION);
   driver.Answer(MEMORY_INFO, info);
   driver.Fail(MEMORY_INFO, 5);
   ASSERT_TRUE(driver.Start());
   Config_SetBool(true, "host.skipWorkingSetProbe");
   ASSERT_TRUE(Driver_Init());
   GuestMem_SetSizeMB(64);
   HostIo_AddDiskCounter(0, 5);

   PairConnection c(true);
   std::vector<std::string> lines = DecodeList(Ask(c, 128));
   std::vector<int> want = {6600, 6601, 6602};
   for (int id = 6603; id <= 6617; id++) {
      want.push_back(id);
   }
   EXPECT_EQ(Ids(lines), want);
   EXPECT_EQ(Entry(lines, 6600), "prop 6600 type 5 len 8 " + std::to_string(300 * 4096));
   EXPECT_EQ(Entry(lines, 6601),
             "prop 6601 type 5 len 8 " + std::to_string((uint64_t)GuestMem_GetPages() * 4096));
   EXPECT_EQ(Entry(lines, 6602), "prop 6602 type 1 len 4 37");
   EXPECT_EQ(Entry(lines, 6603), "prop 6603 type 5 len 8 5");

   /* The query failing: the list starts with the disk counters. */
   lines = DecodeList(Ask(c, 128));
   EXPECT_EQ(Ids(lines), std::vector<int>(want.begin() + 3, want.end()));
   size_t queries = 0;
   for (const DriverRequest &r : driver.Requests()) {
      queries += r.code == MEMORY_INFO ? 1 : 0;
   }
   EXPECT_EQ(queries, 2u);
   GuestMem_Reset();
}

TEST_F(RuxQueryReqTest, CountersReadWhileAnotherThreadAddsToThem)
{
   std::atomic<bool> stop{false};
   std::thread adder([&] {
      while (!stop.load()) {
         HostIo_AddDiskCounter(3, 512);
         HostIo_AddNetCounter(1, 1500);
      }
   });
   PairConnection c(true);
   uint64_t last = 0;
   for (int i = 0; i < 20; i++) {
      std::vector<uint8_t> reply = Ask(c, 128);
      ASSERT_EQ(Error(reply), 0u);
      /* 6606 is the fourth entry: 55 + 3 * 20 bytes in, its value after 12 bytes. */
      uint64_t bytes = (uint64_t)RuxServerMsg_GetU32(reply.data(), 55 + 60 + 16) << 32 |
                       RuxServerMsg_GetU32(reply.data(), 55 + 60 + 12);
      EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55 + 60), 6606u);
      EXPECT_EQ(bytes % 512, 0u);
      EXPECT_GE(bytes, last);
      last = bytes;
   }
   stop = true;
   adder.join();
}

TEST_F(RuxQueryReqTest, WithUsbOffTheDeviceListHoldsOnlyItsFraming)
{
   PairConnection c(true);
   std::vector<uint8_t> reply = Ask(c, 109);
   ASSERT_EQ(Error(reply), 0u);
   std::string text1 = std::string(RUX_USBLIST_OPEN) + RUX_USBLIST_CLOSE;
   ASSERT_EQ(reply.size(), 51u + 12 + text1.size() + 1 + 1);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55), text1.size() + 1);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 59), 1u);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data() + 63)), text1);
   EXPECT_EQ(reply.back(), 0);
}

TEST_F(RuxQueryReqTest, FixedTextProvidersAndThePropertyCheck)
{
   PairConnection c(true);
   std::vector<uint8_t> fixed = Ask(c, 115);
   std::string text = RUX_FIXED_TEXT;
   ASSERT_EQ(fixed.size(), 51u + 8 + text.size() + 1);
   EXPECT_EQ(RuxServerMsg_GetU32(fixed.data(), 51), 54u);
   EXPECT_EQ(RuxServerMsg_GetU32(fixed.data(), 55), text.size() + 1);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(fixed.data() + 59)), text);

   for (uint32_t opcode : {104u, 105u, 106u}) {
      std::vector<uint8_t> empty = Ask(c, opcode);
      EXPECT_EQ(Error(empty), 0u);
      ASSERT_EQ(empty.size(), 55u) << opcode;
      EXPECT_EQ(RuxServerMsg_GetU32(empty.data(), 51), 0u);
   }
   std::vector<uint8_t> query = Ask(c, 107, Words({1, 2}));
   ASSERT_EQ(query.size(), 51u + 13);
   EXPECT_EQ(RuxServerMsg_GetU32(query.data(), 55), 0u);   /* no text */
   EXPECT_EQ(Error(Ask(c, 108)), 0u);

   RuxPropList list;
   RuxPropList_Init(&list);
   ASSERT_EQ(RuxPropList_SetBool(&list, RUX_PROPERTY_VM_ALLOW_HEADLESS_PROPERTY, true), RUX_OK);
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   ASSERT_EQ(RuxPropList_Serialize(&list, false, &length, &bytes), RUX_OK);
   std::vector<uint8_t> body = Words({length});
   body.insert(body.end(), bytes, bytes + length);
   free(bytes);
   RuxPropList_Free(&list);
   EXPECT_EQ(Error(Ask(c, 51, body)), 0u);
   EXPECT_EQ(Error(Ask(c, 51, Words({40}))), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);

   /* A disk that is not open; a body without its name. */
   std::vector<uint8_t> disk = Words({0, 0});
   for (char ch : std::string("scsi0:0")) {
      disk.push_back((uint8_t)ch);
   }
   disk.push_back(0);
   EXPECT_EQ(Error(Ask(c, 48, disk)), (uint32_t)RUX_E_FAIL);
   EXPECT_EQ(Error(Ask(c, 48, Words({0, 0}))), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);

   vm_.vm.runState = MAIN_RUN_POWER_OFF;
   EXPECT_EQ(Error(Ask(c, 115)), (uint32_t)RUX_E_VM_NOT_RUNNING);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

}  // namespace
