/*
 * ruxNicLimitReq_test.cpp --
 *
 *    Adapter traffic limits (opcodes 28 and 31) through the real
 *    dispatcher, over a device list in the machine's VMDB tree and a
 *    recording double of the network back end's setters: selection by
 *    number and by connection name (the walk resumes above the last
 *    number found), setter failures, malformed items, and the reset that
 *    follows opcode 31.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "qor/ethernet/ethernet.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

std::vector<std::string> gCalls;
std::set<std::string> gFailing;   /* "tx:3": the setter fails for the adapter */

bool
Record(const char *what, int32_t adapter, std::string args)
{
   gCalls.push_back(std::string(what) + "(" + std::to_string(adapter) + args + ")");
   return gFailing.count(std::string(what) + ":" + std::to_string(adapter)) == 0;
}

const EthernetTrafficOps kTrafficDouble = {
   [](int32_t k, int32_t v) { return Record("tx", k, "," + std::to_string(v)); },
   [](int32_t k, int32_t v) { return Record("rx", k, "," + std::to_string(v)); },
   [](int32_t k, int32_t a, int32_t b) {
      return Record("loss", k, "," + std::to_string(a) + "," + std::to_string(b));
   },
   [](int32_t k, int32_t a, int32_t b) {
      return Record("latency", k, "," + std::to_string(a) + "," + std::to_string(b));
   },
};

struct Device {
   const char *cls;
   int32_t number;
   const char *connection;
   const char *name;
   bool present;
};

/* A limit item: selector, number, name, limits 10 and 20, pair (30, 40). */
std::vector<uint8_t>
Item(uint8_t selector, uint32_t number, const std::string &name, size_t size = 93)
{
   std::vector<uint8_t> item(93, 0);
   item[0] = selector;
   RuxServerMsg_PutU32(item.data(), 1, number);
   memcpy(item.data() + 5, name.data(), std::min<size_t>(name.size(), 68));
   RuxServerMsg_PutU32(item.data(), 73, 10);
   RuxServerMsg_PutU32(item.data(), 77, 20);
   RuxServerMsg_PutU32(item.data(), 81, 99);
   RuxServerMsg_PutU32(item.data(), 85, 30);
   RuxServerMsg_PutU32(item.data(), 89, 40);
   item.resize(size);
   return item;
}

/* An item of opcode 31: type, length (default: 8 + data), data. */
std::vector<uint8_t>
Entry(uint32_t type, const std::vector<uint8_t> &data, int64_t length = -1)
{
   std::vector<uint8_t> e = Words({type, (uint32_t)(length < 0 ? 8 + data.size() : length)});
   e.insert(e.end(), data.begin(), data.end());
   return e;
}

std::vector<uint8_t>
Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
   std::vector<uint8_t> out;
   for (const auto &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

std::vector<std::string>
Applied(int32_t k)
{
   std::string n = std::to_string(k);
   return {"tx(" + n + ",10)", "rx(" + n + ",20)", "loss(" + n + ",30,40)"};
}

std::vector<std::string>
Reset(int32_t k)
{
   std::string n = std::to_string(k);
   return {"tx(" + n + ",-1)", "rx(" + n + ",-1)", "loss(" + n + ",0,0)",
           "latency(" + n + ",0,0)"};
}

std::vector<std::string>
Join(std::initializer_list<std::vector<std::string>> parts)
{
   std::vector<std::string> out;
   for (const auto &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

class RuxNicLimitReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(MachineUp(root_.path("vm.qor"), &ctx_));
      /* In list order: two adapters named "lab" with numbers 3 and 1. */
      const Device devices[] = {
         {"nic", 3, "pvn", "lab", true},   {"nic", 1, "pvn", "lab", true},
         {"nic", 2, "pvn", "other", true}, {"nic", 5, "pvn", "lab", false},
         {"nic", 7, "nat", "", true},      {"serial", 8, nullptr, nullptr, true},
      };
      int i = 1;
      for (const Device &d : devices) {
         std::string e = "qor/cfgState/val/dev/#" + std::to_string(i++) + "/";
         ASSERT_GE(Vmdb_Set(ctx_, (e + "class").c_str(), d.cls), 0);
         ASSERT_GE(Vmdb_SetBool(ctx_, (e + "present").c_str(), d.present), 0);
         if (d.connection != nullptr) {
            ASSERT_GE(Vmdb_SetInt(ctx_, (e + "class/nic/ix").c_str(), d.number), 0);
            ASSERT_GE(Vmdb_Set(ctx_, (e + "class/nic/hostif").c_str(), d.connection), 0) << e;
            if (std::string(d.connection) == "pvn") {
               ASSERT_GE(Vmdb_Set(ctx_, (e + "class/nic/hostif/pvn/pvnID").c_str(), d.name), 0);
            }
         }
      }
      RuxServer_SetVmdbCtx(ctx_, nullptr);
      Ethernet_SetTrafficOps(&kTrafficDouble);
      gCalls.clear();
      gFailing.clear();
   }
   void TearDown() override
   {
      Ethernet_SetTrafficOps(nullptr);
      MachineDown(ctx_);
   }

   TempRoot root_;
   RunningVm vm_;
   VmdbCtx *ctx_ = nullptr;
};

struct LimitCase {
   const char *what;
   uint32_t opcode;
   std::vector<uint8_t> body;
   std::set<std::string> failing;
   uint32_t error;
   std::vector<std::string> calls;
};

TEST_F(RuxNicLimitReqTest, ItemsReachTheSelectedAdaptersSetters)
{
   std::vector<uint8_t> unended = Item(0, 0, std::string(68, 'x'));
   const std::vector<LimitCase> cases = {
      {"by name: 3, not 1 listed after it", 28, Item(0, 0, "lab"), {}, 0, Applied(3)},
      {"by a name no adapter has", 28, Item(0, 0, "nobody"), {}, 0, {}},
      {"by number", 28, Item(1, 2, ""), {}, 0, Applied(2)},
      {"first setter fails", 28, Item(1, 2, ""), {"tx:2"}, RUX_E_FAIL, {"tx(2,10)"}},
      {"second setter fails by name", 28, Item(0, 0, "lab"), {"rx:3"}, RUX_E_FAIL,
       {"tx(3,10)", "rx(3,20)"}},
      {"name without its NUL", 28, unended, {}, RUX_E_INVALID_MESSAGE_BODY, {}},
      {"92 bytes", 28, Item(1, 2, "", 92), {}, RUX_E_INVALID_MESSAGE_BODY, {}},
      {"no body", 28, {}, {}, RUX_E_INVALID_MESSAGE_BODY, {}},
      {"items, a skipped type, then the reset", 31,
       Cat({Entry(1, Item(1, 2, "")), Entry(2, {1, 2, 3}), Entry(1, Item(0, 0, "other"))}), {}, 0,
       Join({Applied(2), Applied(2), Reset(3), Reset(1), Reset(2)})},
      {"a failing item ends the walk", 31,
       Cat({Entry(1, Item(1, 2, "")), Entry(1, Item(1, 3, ""))}), {"tx:2"}, RUX_E_FAIL,
       {"tx(2,10)"}},
      {"length 0 stops before later items", 31,
       Cat({Entry(1, Item(1, 2, "")), Entry(1, {}, 0), Entry(1, Item(1, 3, ""))}), {},
       RUX_E_INVALID_ARG, Applied(2)},
      {"length 4", 31, Cat({Entry(1, {}, 4), Entry(1, Item(1, 3, ""))}), {}, RUX_E_INVALID_ARG,
       {}},
      {"length past the body", 31, Entry(1, Item(1, 3, ""), 200), {}, RUX_E_INVALID_ARG, {}},
      {"a short limit item", 31, Entry(1, Item(1, 3, "", 40)), {}, RUX_E_INVALID_MESSAGE_BODY,
       {}},
      {"half an item header", 31, Words({1}), {}, RUX_E_INVALID_MESSAGE_BODY, {}},
      {"no items: only the reset", 31, {}, {}, 0, Join({Reset(3), Reset(1), Reset(2)})},
   };
   PairConnection c(true);
   for (const LimitCase &k : cases) {
      SCOPED_TRACE(k.what);
      gCalls.clear();
      gFailing = k.failing;
      Deliver(c.conn, Request(k.opcode, 9, k.body));
      std::vector<uint8_t> reply = c.Read();
      EXPECT_EQ(Error(reply), k.error);
      EXPECT_EQ(gCalls, k.calls);
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxNicLimitReqTest, AMachineWithSeveralExecutionUnitsAppliesNothing)
{
   vm_.vm.execUnits = 2;
   PairConnection c(true);
   Deliver(c.conn, Request(31, 9, Entry(1, Item(1, 2, ""))));
   EXPECT_EQ(Error(c.Read()), 0u);
   EXPECT_TRUE(gCalls.empty());
}

TEST_F(RuxNicLimitReqTest, AnUnreadableDeviceListIsAVmdbError)
{
   RuxServer_SetVmdbCtx(nullptr, nullptr);
   PairConnection c(true);
   Deliver(c.conn, Request(28, 9, Item(0, 0, "lab")));
   EXPECT_EQ(Error(c.Read()), (uint32_t)RUX_E_VMDB);
   EXPECT_TRUE(gCalls.empty());
}

}  // namespace
