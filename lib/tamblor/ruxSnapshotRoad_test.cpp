// The snapshot tree of a running machine, end to end: the client connected
// in process to the host services, the machine powered on through them in
// the real VM process, a snapshot taken while it runs; the tree the host
// services publish under the machine's path shows the snapshot.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxApi.h"
#include "ruxConfig/ruxConfig.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxClientConsts.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxVM.h"
#include "testsupport/scopedEnv.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"

namespace {

const char kConfig[] = "config.version = \"8\"\n"
                       "virtualHW.version = \"7\"\n"
                       "displayName = \"Tree\"\n"
                       "memsize = \"64\"\n";

class RuxSnapshotRoadTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      struct group *g = getgrgid(getgid());
      ASSERT_NE(g, nullptr);
      group_ = std::make_unique<ScopedEnv>("PELQAR_USER_GROUP", g->gr_name);
   }
   void TearDown() override
   {
      pid_t pid = QorPid();
      if (vm_ != 0) {
         Rux_ReleaseHandle(vm_);
      }
      if (host_ != 0) {
         RuxHost_Disconnect(host_);
      }
      RuxClient_Exit();
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
      Stop();
      if (pid > 0) {
         kill(pid, SIGKILL);
      }
      group_.reset();
      ViriHostFixture::TearDown();
   }

   /* The id of the machine's VM process (the real program), or 0. */
   pid_t QorPid()
   {
      std::string text = vmPath_.empty() ? "" : Get(vmPath_ + "qor/pid");
      long pid = text.empty() || text == "<none>" ? 0 : strtol(text.c_str(), nullptr, 10);
      return pid > 1 ? static_cast<pid_t>(pid) : 0;
   }

   /* Pumps until the job ends; its error (RUX_E_TIMEOUT when it did not end). */
   RuxError Finish(RuxHandle job, RuxHandle *result = nullptr)
   {
      if (job == 0) {
         return RUX_E_FAIL;
      }
      RuxError error = RUX_E_TIMEOUT;
      if (PumpUntil([&] { return RuxJob_IsComplete(job); })) {
         error = RuxJob_GetError(job);
         if (result != nullptr && error == RUX_OK) {
            EXPECT_EQ(Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_HANDLE, result,
                                        RUX_PROPERTY_NONE),
                      RUX_OK);
         }
      }
      Rux_ReleaseHandle(job);
      return error;
   }

   /* The display names of the snapshots the host services publish for the machine. */
   std::vector<std::string> PublishedNames()
   {
      std::vector<std::string> names;
      std::string at = vmPath_ + "snapshot/tree/#";
      char next[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(reader, at.c_str(), next) == VMDB_S_OK &&
             Vmdb_GetAbsPath(reader, next, abs) >= 0) {
         at = abs;
         std::string element = at.back() == '/' ? at : at + "/";
         names.push_back(Get(element + "displayName"));
      }
      return names;
   }

   RuxHandle host_ = 0;
   RuxHandle vm_ = 0;
   std::string vmPath_;
   std::unique_ptr<ScopedEnv> group_;
};

TEST_F(RuxSnapshotRoadTest, ASnapshotTakenWhileRunningIsInThePublishedTree)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(), QOR_PROGRAM), 0);
   std::string cfg = root_->path("tree.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, kConfig));

   RuxHandle job = RuxHost_ConnectInProcess(
      RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0, nullptr, nullptr,
      RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0, poll, db, "snapshot road", viri, nullptr,
      nullptr);
   ASSERT_EQ(Finish(job, &host_), RUX_OK);
   ASSERT_NE(host_, 0u);
   ASSERT_EQ(Finish(RuxVM_Open(host_, cfg.c_str(), nullptr, nullptr), &vm_), RUX_OK);
   ASSERT_NE(vm_, 0u);
   RuxHandleRecord *record = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(record, nullptr);

   ASSERT_EQ(Finish(RuxVM_PowerOn(vm_, 0, RUX_INVALID_HANDLE, nullptr, nullptr)), RUX_OK);
   ASSERT_NE(record->vmdbPath, nullptr);
   vmPath_ = record->vmdbPath;
   if (vmPath_.back() != '/') {
      vmPath_ += '/';
   }
   ASSERT_NE(QorPid(), 0);
   EXPECT_EQ(Get(vmPath_ + "qor/execState/val"), "poweredOn");
   EXPECT_EQ(PublishedNames(), std::vector<std::string>{});

   ASSERT_EQ(Finish(RuxVM_CreateSnapshot(vm_, "while running", "taken on", 0,
                                         RUX_INVALID_HANDLE, nullptr, nullptr)),
             RUX_OK);
   /* The host services republish the tree when the command ends. */
   ASSERT_TRUE(PumpUntil([&] { return !PublishedNames().empty(); }));
   EXPECT_EQ(PublishedNames(), std::vector<std::string>{"while running"});
   std::string current = Get(vmPath_ + "snapshot/current");
   EXPECT_EQ(Get((current.back() == '/' ? current : current + "/") + "description"), "taken on");

   EXPECT_EQ(Finish(RuxVM_PowerOff(vm_, 0, nullptr, nullptr)), RUX_OK);
}

TEST_F(RuxSnapshotRoadTest, AMachineThatRanLeavesNoHandleLiveOnceReleased)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(), QOR_PROGRAM), 0);
   std::string cfg = root_->path("ran.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, kConfig));
   ASSERT_EQ(Finish(RuxHost_ConnectInProcess(
                       RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0, nullptr,
                       nullptr, RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0, poll, db, "leak road",
                       viri, nullptr, nullptr),
                    &host_),
             RUX_OK);
   uint32_t before = RuxHandleTable_LiveCount();
   ASSERT_EQ(Finish(RuxVM_Open(host_, cfg.c_str(), nullptr, nullptr), &vm_), RUX_OK);
   RuxHandleRecord *record = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(record, nullptr);
   ASSERT_EQ(Finish(RuxVM_PowerOn(vm_, 0, RUX_INVALID_HANDLE, nullptr, nullptr)), RUX_OK);
   ASSERT_NE(record->vmdbPath, nullptr);
   vmPath_ = record->vmdbPath;
   if (vmPath_.back() != '/') {
      vmPath_ += '/';
   }
   ASSERT_NE(QorPid(), 0);
   ASSERT_EQ(Finish(RuxVM_PowerOff(vm_, 0, nullptr, nullptr)), RUX_OK);
   /* Devices and backings were read while it ran: handles under the machine's. */
   EXPECT_GT(RuxHandleTable_LiveCount(), before + 1);

   /* Released and disconnected at once, before the host services take its tree down. */
   Rux_ReleaseHandle(vm_);
   vm_ = 0;
   RuxHost_Disconnect(host_);
   host_ = 0;
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
}

}  // namespace
