// Tests of the local provider's machine operations: the rolling tiers of
// a powered-off machine through the snapshot library, of a powered-on one
// through requests to its VM process (sizes, bodies, short replies), the
// refusal of a connected machine that is off, and the connection
// parameters of a local machine.
#include "tamblor/ruxLocalOps.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/testHelpers/ruxMachineFixture.h"

namespace {

std::vector<std::string> gRequests;
std::vector<uint8_t> gReply;

RuxError
FakeSend(RuxOp *op)
{
   uint32_t length = 0;
   memcpy(&length, op->request + 6, sizeof length);
   gRequests.emplace_back((const char *)op->request, length);
   RuxSnapshotOp_SetReply(op, gReply.data(), (uint32_t)gReply.size());
   RuxOp_Finish(RUX_OK, op);
   return RUX_OK;
}

/* A reply of header and body: the words given, then the bytes. */
std::vector<uint8_t>
Reply(const std::vector<uint32_t> &words, const std::string &bytes = "")
{
   std::vector<uint8_t> reply(51 + 4 * words.size() + bytes.size(), 0);
   RuxCommonHeader h = {};
   h.magic = RUX_MSG_MAGIC;
   h.messageVersion = RUX_MSG_VERSION;
   h.headerLength = 51;
   h.bodyLength = (uint32_t)(reply.size() - 51);
   h.totalMessageLength = (uint32_t)reply.size();
   memcpy(reply.data(), &h, sizeof h);
   if (!words.empty()) {
      memcpy(reply.data() + 51, words.data(), 4 * words.size());
   }
   if (!bytes.empty()) {
      memcpy(reply.data() + 51 + 4 * words.size(), bytes.data(), bytes.size());
   }
   return reply;
}

/* What a finished rolling-tier operation left. */
struct Outcome {
   bool done = false;
   RuxError error = 0;
   RuxRollingTierArgs args{};
   std::string list;
};

Outcome *gOutcome = nullptr;

void
Record(RuxError error, RuxOp *op, RuxHandle)
{
   Outcome *o = gOutcome;
   RuxRollingTierArgs *a = (RuxRollingTierArgs *)op->args;
   o->error = error;
   if (a != nullptr) {
      o->args = *a;
      o->args.tiers = nullptr;
      o->args.listBytes = nullptr;
      o->list.assign((const char *)a->listBytes, a->listLength);
      o->args.tierCount = a->tierCount;
   }
   o->done = true;
}

class RuxLocalOpsTest : public RuxMachineFixture {
protected:
   void SetUp() override
   {
      RuxMachineFixture::SetUp();
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(r, nullptr);
      info_->configPath = strdup(cfg_.c_str());
      r->configPath = strdup(cfg_.c_str());
      vm_ = r;
      gRequests.clear();
      RuxSnapshot_SetRequestSender(FakeSend);
   }
   void TearDown() override
   {
      RuxSnapshot_SetRequestSender(nullptr);
      info_->live->socketConnection = nullptr;
      Rux_ReleaseHandle(vm_->handle);
      RuxHandle_DestroyPending();
      RuxMachineFixture::TearDown();
   }
   /* Runs one operation with the provider's start function of the slot. */
   Outcome Run(void (*start)(RuxOp *), const RuxRollingTierArgs &args)
   {
      Outcome o;
      RuxOp *op = RuxOp_Alloc(900, start, Record, hostRecord_, vm_, 0);
      EXPECT_NE(op, nullptr);
      *RuxLocal_RollingTierArgs(op) = args;
      gOutcome = &o;
      RuxOp_Submit(op);
      EXPECT_TRUE(PumpUntil([&] { return o.done; }));
      gOutcome = nullptr;
      return o;
   }
   RuxVMInfo *info_ = nullptr;
   RuxHandleRecord *vm_ = nullptr;
};

TEST_F(RuxLocalOpsTest, APoweredOffMachinesTiersAreWrittenByTheLibrary)
{
   const RuxProviderOps *p = vm_->ops->provider;
   ASSERT_NE(p, nullptr);
   ASSERT_EQ(p->addRollingTier, RuxLocal_AddRollingTier);
   RuxRollingTierArgs add{};
   add.interval = 60;
   add.maximum = 5;
   add.clientFlags = 3;
   add.options = RUX_ROLLINGTIER_RECORDING;
   Outcome o = Run(p->addRollingTier, add);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_TRUE(o.args.hasResult);
   EXPECT_GT(o.args.uid, 0u);
   EXPECT_TRUE(gRequests.empty());
   std::string text = TestSupport_ReadFile(cfg_) + TestSupport_ReadFile(root_->path("vm.pqsd"));
   EXPECT_NE(text.find("rollingTier0.interval"), std::string::npos) << text;

   Outcome listed = Run(p->listRollingTier, RuxRollingTierArgs{});
   ASSERT_EQ(listed.error, RUX_OK);
   EXPECT_EQ(listed.args.tierCount, 1);
   EXPECT_TRUE(listed.args.localList);

   RuxRollingTierArgs remove{};
   remove.uid = o.args.uid;
   ASSERT_EQ(Run(p->removeRollingTier, remove).error, RUX_OK);
   EXPECT_EQ(Run(p->listRollingTier, RuxRollingTierArgs{}).args.tierCount, 0);
}

TEST_F(RuxLocalOpsTest, APoweredOnMachineIsAskedThroughItsVMProcess)
{
   static int connection;
   info_->live->socketConnection = &connection;
   info_->live->powerState = RUX_POWERSTATE_POWERED_ON;
   RuxRollingTierArgs add{};
   add.interval = 30;
   add.maximum = 4;
   add.clientFlags = 9;
   add.options = RUX_ROLLINGTIER_LIVE | RUX_ROLLINGTIER_REPLAYING;
   gReply = Reply({41, 0});
   Outcome o = Run(RuxLocal_AddRollingTier, add);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_TRUE(o.args.hasResult);
   EXPECT_EQ(o.args.uid, 41u);
   ASSERT_EQ(gRequests.size(), 1u);
   ASSERT_EQ(gRequests[0].size(), 71u);
   uint32_t opcode, body[5];
   memcpy(&opcode, gRequests[0].data() + 23, 4);
   memcpy(body, gRequests[0].data() + 51, sizeof body);
   EXPECT_EQ(opcode, 166u);
   EXPECT_EQ(std::vector<uint32_t>(body, body + 5), (std::vector<uint32_t>{6, 30, 4, 9, 0}));

   /* A reply shorter than 59 bytes leaves the results and gives 10001. */
   gReply = Reply({41});
   o = Run(RuxLocal_AddRollingTier, add);
   EXPECT_EQ(o.error, RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_FALSE(o.args.hasResult);

   /* Removal and list requests; the list's bytes are passed on unread. */
   RuxRollingTierArgs remove{};
   remove.uid = 41;
   remove.options = 1;
   gReply = Reply({});
   ASSERT_EQ(Run(RuxLocal_RemoveRollingTier, remove).error, RUX_OK);
   ASSERT_EQ(gRequests.back().size(), 63u);
   memcpy(body, gRequests.back().data() + 51, 12);
   EXPECT_EQ(std::vector<uint32_t>(body, body + 3), (std::vector<uint32_t>{1, 41, 0}));
   gReply = Reply({5}, "tiers");
   Outcome listed = Run(RuxLocal_ListRollingTier, RuxRollingTierArgs{});
   ASSERT_EQ(listed.error, RUX_OK);
   EXPECT_EQ(gRequests.back().size(), 59u);
   EXPECT_EQ(listed.list, "tiers");
   EXPECT_FALSE(listed.args.localList);
   gReply = Reply({6}, "tiers");
   EXPECT_EQ(Run(RuxLocal_ListRollingTier, RuxRollingTierArgs{}).error,
             RUX_E_INVALID_MESSAGE_BODY);

   /* Off but still connected: refused with 1 and nothing sent. */
   info_->live->powerState = RUX_POWERSTATE_POWERED_OFF;
   size_t sent = gRequests.size();
   EXPECT_EQ(Run(RuxLocal_AddRollingTier, add).error, RUX_E_FAIL);
   EXPECT_EQ(gRequests.size(), sent);
}

TEST(RuxLocalConnectTest, ALocalMachinesConnectionParametersAreEmpty)
{
   char *hostName = (char *)"x", *user = (char *)"x", *password = (char *)"x";
   char path[] = "kept";
   char *pathOut = path;
   int32_t port = 7;
   bool secure = true;
   ASSERT_EQ(RuxLocal_GetConnectParams(nullptr, "/m/vm.qor", &hostName, &port, &user, &password,
                                       &pathOut, &secure),
             RUX_OK);
   EXPECT_EQ(hostName, nullptr);
   EXPECT_EQ(user, nullptr);
   EXPECT_EQ(password, nullptr);
   EXPECT_EQ(port, 0);
   EXPECT_FALSE(secure);
   EXPECT_EQ(pathOut, path);
}

}  // namespace
