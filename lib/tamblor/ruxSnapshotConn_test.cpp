/*
 * ruxSnapshotConn_test.cpp --
 *
 *    Snapshot jobs and rolling tiers of a running machine over its real
 *    message connection, against the VM process stand-in: the set-info
 *    request and the texts of its reply, an MRU push the VM process does
 *    not know taken by the library, and a rolling-tier add with its reply
 *    whole or short.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocalOps.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxSnapshotJobs.h"
#include "tamblor/testHelpers/ruxFakeVmFixture.h"

namespace {

using namespace ruxFakeVm;

class RuxSnapshotConnTest : public RuxFakeVmFixture {
protected:
   void SetUp() override
   {
      RuxFakeVmFixture::SetUp();
      SnapshotTest_WriteFlatDisk(root_->path("."), "disk", 1, 0xFFFFFFFF, nullptr,
                                 "ddb.adapterType = \"lsilogic\"\n", kSnapshotTestSectors);
      MakeVM("config.version = \"8\"\nnvram = \"vm.nvram\"\nscsi0.present = \"TRUE\"\n"
             "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.pqdk\"\n");
      cfg_ = root_->path("vm.qor");
      ASSERT_EQ(Snapshot_Create(cfg_.c_str(), nullptr, nullptr, "s1", "", 0, false, &uid1_), 0u);
   }
   void TearDown() override
   {
      for (RuxHandle h : handles_) {
         Rux_ReleaseHandle(h);
      }
      RuxFakeVmFixture::TearDown();
   }
   /* Connects with the chain script plus the replies given; true once the chain ended. */
   bool Run(const std::string &moreReplies)
   {
      Connect(ChainScript("", moreReplies));
      return WaitLine("REQ 62") && PumpUntil([&] {
                return info_->live->connectRecord == nullptr &&
                       (Power() & RUX_POWERSTATE_TOOLS_RUNNING) != 0;
             });
   }
   RuxError Finish(RuxHandle job)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxError err = RuxJob_GetError(job);
      Rux_ReleaseHandle(job);
      return err;
   }
   /* The last request line the stand-in reported. */
   std::string LastRequest()
   {
      std::vector<std::string> r = Requests();
      return r.empty() ? "" : r.back();
   }

   std::string cfg_;
   uint32_t uid1_ = 0;
   std::vector<RuxHandle> handles_;
};

TEST_F(RuxSnapshotConnTest, SetInfoGoesToTheVMProcessAndItsRepliedTextsAreTaken)
{
   /* The VM process renamed the snapshot; its reply carries the files' texts. */
   ASSERT_EQ(Snapshot_SetInfo(cfg_.c_str(), nullptr, nullptr, uid1_, "by the VM", "", 0, -1,
                              nullptr),
             0u);
   std::string configText = TestSupport_ReadFile(cfg_);
   std::string dbText = TestSupport_ReadFile(root_->path("vm.pqsd"));
   ASSERT_FALSE(dbText.empty());
   RuxPropList list{nullptr};
   RuxPropList_SetBlob(&list, RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT,
                       (int32_t)configText.size(), (const uint8_t *)configText.data());
   RuxPropList_SetBlob(&list, RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT, (int32_t)dbText.size(),
                       (const uint8_t *)dbText.data());
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(RuxPropList_Serialize(&list, &bytes, &length), RUX_OK);
   std::vector<uint8_t> serialized(bytes, bytes + length);
   free(bytes);
   RuxPropList_Free(&list);
   ASSERT_TRUE(Run(",\"155\": {\"data\": \"" + CountedData(serialized) + "\"}"));

   RuxHandle s1 = 0;
   ASSERT_EQ(RuxVM_GetSnapshotByUID(vm_, uid1_, &s1), RUX_OK);
   handles_.push_back(s1);
   ASSERT_EQ(Finish(RuxSnapshot_SetInfo(s1, "asked", nullptr, false, 0, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_OK);
   /* opcode, request flags, common flags, counter, 79 + "asked" */
   EXPECT_EQ(LastRequest(), "155 0 1 -1 85 OK");
   ASSERT_NE(info_->configText, nullptr);
   EXPECT_EQ(std::string(info_->configText), configText);
   ASSERT_NE(info_->snapshotDbText, nullptr);
   EXPECT_EQ(std::string(info_->snapshotDbText), dbText);
   char *name = nullptr;
   ASSERT_EQ(Rux_GetProperties(s1, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(name, "by the VM");
   free(name);
}

TEST_F(RuxSnapshotConnTest, AnMRUPushTheVMProcessDoesNotKnowIsMadeByTheLibrary)
{
   /* The stand-in answers 3001 to every opcode it has no reply for. */
   ASSERT_TRUE(Run(""));
   ASSERT_EQ(Finish(RuxVM_PushSnapshotMRU(vm_, uid1_, 4, nullptr, nullptr)), RUX_OK);
   EXPECT_EQ(LastRequest().rfind("156 ", 0), 0u) << LastRequest();
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(cfg_.c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_GT(tree->mruCount, 0);
   EXPECT_EQ(tree->mru[0], uid1_);
   Snapshot_FreeTree(tree);
}

/* A rolling-tier add of the running machine and how its reply ends it. */
struct TierCase {
   const char *name;
   std::string data;
   RuxError error;
   uint32_t uid;
};

bool gTierDone;
RuxError gTierError;
uint32_t gTierUid;

void
TierDone(RuxError error, RuxOp *op, RuxHandle)
{
   RuxRollingTierArgs *a = (RuxRollingTierArgs *)op->args;
   gTierError = error;
   gTierUid = a != nullptr && a->hasResult ? a->uid : 0;
   gTierDone = true;
}

class RuxSnapshotConnTierTest : public RuxSnapshotConnTest,
                                public ::testing::WithParamInterface<TierCase> {};

TEST_P(RuxSnapshotConnTierTest, ARollingTierAddOfARunningMachineEndsByItsReply)
{
   const TierCase &c = GetParam();
   ASSERT_TRUE(Run(",\"166\": {\"data\": \"" + c.data + "\"}"));
   gTierDone = false;
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   RuxOp *op = RuxOp_Alloc(900, RuxLocal_AddRollingTier, TierDone, hostRecord_, r, 0);
   ASSERT_NE(op, nullptr);
   RuxRollingTierArgs *a = RuxLocal_RollingTierArgs(op);
   a->interval = 30;
   a->maximum = 4;
   RuxOp_Submit(op);
   ASSERT_TRUE(PumpUntil([&] { return gTierDone; }));
   EXPECT_EQ(gTierError, c.error);
   EXPECT_EQ(gTierUid, c.uid);
   EXPECT_EQ(LastRequest(), "166 0 1 -1 71 OK");
}

INSTANTIATE_TEST_SUITE_P(
   Replies, RuxSnapshotConnTierTest,
   ::testing::Values(TierCase{"UidAndASpareWord", "2a00000000000000", RUX_OK, 42},
                     TierCase{"Only55Bytes", "2a000000", RUX_E_INVALID_MESSAGE_BODY, 0}),
   [](const ::testing::TestParamInfo<TierCase> &info) { return std::string(info.param.name); });

}  // namespace
