/*
 * ruxDeviceReq_test.cpp --
 *
 *    Device and hot-plug requests through the real dispatcher over socket
 *    pairs, against a scripted double of the hot-plug controllers: the
 *    status translation, devices by name while the machine is not
 *    running, batches owned by the connection that opened them, and
 *    bodies too short for their fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "qor/hostio/hotPlug.h"
#include "qor/rux/ruxDeviceReq.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

struct PlugDouble {
   std::vector<std::string> calls;
   int status = 0;
};
PlugDouble gPlug;

const HotPlugOps kPlugDouble = {
   [](const char *name, const HotPlugSettings &, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back(std::string("add ") + name);
      done(gPlug.status, data);
   },
   [](const char *name, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back(std::string("remove ") + name);
      done(gPlug.status, data);
   },
   [](int32_t count, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back("cpu " + std::to_string(count));
      done(gPlug.status, data);
   },
   [](int32_t sizeMb, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back("memory " + std::to_string(sizeMb));
      done(gPlug.status, data);
   },
};

class RuxDeviceReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      Poll_InitDefault();
      RuxServer_SetUp(true, 30);
      RuxServer_SetListenerPresent(true);
      RuxServer_SetStarting(false);
      RuxServer_SetNotReady(false);
      RuxServer_ResetBusyCount();
      gPlug = PlugDouble();
      old_ = HotPlug_SetOps(&kPlugDouble);
   }
   void TearDown() override
   {
      if (HotPlug_InBatch()) {
         HotPlug_EndBatch(HOTPLUG_BATCH_RECONFIG, false);
      }
      RuxServer_SetBatchOwner(nullptr);
      HotPlug_SetOps(old_);
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
      Config_Exit();
   }

   static std::vector<uint8_t> Text(std::vector<uint8_t> head, const char *text, bool nul = true)
   {
      head.insert(head.end(), text, text + strlen(text) + (nul ? 1 : 0));
      return head;
   }

   TempRoot root_;
   RunningVm vm_;
   const HotPlugOps *old_ = nullptr;
};

TEST_F(RuxDeviceReqTest, HotPlugStatusesBecomeAutomationErrors)
{
   const struct {
      int status;
      uint32_t error;
   } cases[] = {{0, 0}, {-6, RUX_E_INVALID_ARG}, {-3, RUX_E_NOT_SUPPORTED},
                {-48, RUX_E_CANCELLED}, {-9, RUX_E_FAIL}, {-1, RUX_E_FAIL}};
   PairConnection pc(true);
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.status);
      EXPECT_EQ(RuxServer_FromHotPlugStatus(c.status), c.error);
      gPlug.status = c.status;
      for (uint32_t opcode : {136u, 137u}) {
         Deliver(pc.conn, Request(opcode, ++cookie, Words({4})));
         std::vector<uint8_t> reply = pc.Read();
         EXPECT_EQ(Cookie(reply), cookie);
         EXPECT_EQ(Error(reply), c.error);
      }
   }
   EXPECT_EQ(gPlug.calls.size(), 12u);
   EXPECT_EQ(gPlug.calls[0], "cpu 4");
   EXPECT_EQ(gPlug.calls[1], "memory 4");
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, DevicesByNameAnswerAtOnce)
{
   PairConnection pc(true);
   Deliver(pc.conn, Request(92, 1, Text({0, 0, 0, 0, 1, 0, 0, 0, 0}, "ethernet0")));
   std::vector<uint8_t> reply = pc.Read();
   EXPECT_EQ(Error(reply), 0u);   /* not running: nothing changes */
   EXPECT_EQ(reply.size(), 51u);
   Deliver(pc.conn, Request(93, 2, Text(Words({0, 0}), "nosuch0")));
   reply = pc.Read();
   EXPECT_EQ(Error(reply), 0u);
   ASSERT_EQ(reply.size(), 56u);
   EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 51, reply.end()),
             std::vector<uint8_t>({0, 0, 0, 0, 0}));
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, ABatchBelongsToTheConnectionThatOpenedIt)
{
   PairConnection first(true);
   PairConnection second(true);
   Deliver(second.conn, Request(159, 1, Words({1})));
   EXPECT_EQ(Error(second.Read()), (uint32_t)RUX_E_FAIL);   /* none open */
   Deliver(first.conn, Request(158, 2, Words({1})));
   EXPECT_EQ(Error(first.Read()), (uint32_t)RUX_E_INVALID_ARG);
   EXPECT_FALSE(HotPlug_InBatch());

   Deliver(first.conn, Request(158, 3, Words({0})));
   EXPECT_EQ(Error(first.Read()), 0u);
   EXPECT_TRUE(HotPlug_InBatch());
   Deliver(second.conn, Request(159, 4, Words({1})));
   EXPECT_EQ(Error(second.Read()), (uint32_t)RUX_E_FAIL);
   EXPECT_TRUE(HotPlug_InBatch());
   EXPECT_EQ(RuxServer_GetBatchOwner(), first.conn);

   Deliver(first.conn, Request(159, 5, Words({2})));
   EXPECT_EQ(Error(first.Read()), (uint32_t)RUX_E_INVALID_ARG);
   EXPECT_FALSE(HotPlug_InBatch());
   EXPECT_EQ(RuxServer_GetBatchOwner(), nullptr);

   Deliver(first.conn, Request(158, 6, Words({0})));
   EXPECT_EQ(Error(first.Read()), 0u);
   Deliver(first.conn, Request(159, 7, Words({1})));
   std::vector<uint8_t> reply = first.Read();
   EXPECT_EQ(Cookie(reply), 7u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_FALSE(HotPlug_InBatch());
   EXPECT_TRUE(first.Quiet());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, BodiesTooShortForTheirFieldsAreRefused)
{
   const struct {
      const char *what;
      uint32_t opcode;
      std::vector<uint8_t> body;
      std::vector<uint8_t> cred;
   } cases[] = {
      {"92 without a NUL", 92, Text({0, 0, 0, 0, 1, 0, 0, 0, 0}, "ethernet0", false), {}},
      {"92 without a name", 92, {0, 0, 0, 0, 1}, {}},
      {"93 short", 93, {0, 0, 0}, {'x', 0}},
      {"93 without a NUL", 93, Text(Words({0, 0}), "ide0:0", false), {'y', 0}},
      {"136 empty", 136, {}, {1, 2, 3, 4}},
      {"137 short", 137, {1, 2}, {1, 2, 3, 4}},
      {"158 empty", 158, {}, {}},
   };
   PairConnection pc(true);
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Deliver(pc.conn, Request(c.opcode, ++cookie, c.body, 1, 0, c.cred.empty() ? 0 : 1, c.cred));
      std::vector<uint8_t> reply = pc.Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   }
   EXPECT_TRUE(gPlug.calls.empty());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

}  // namespace
