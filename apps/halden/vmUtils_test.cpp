/*
 * vmUtils_test.cpp --
 *
 *    The virtual-machine and guest helpers against the implementation
 *    double's scripted guest: ending the monitor and a process by name,
 *    the machine's name, UUID and shared-folders root, the nearest
 *    snapshot that is not replayable, each scenario ending with no handle
 *    or text of the double outstanding.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "halden/haldenTestSupport.h"
#include "halden/snapshotUtils.h"
#include "halden/vmUtils.h"
#include "ideHost/ideHost.h"
#include "tamblor/ruxVM.h"

namespace {

class VmUtilsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      setText_ = rux.Get<RuxImplDoubleSetVMTextFn>("RuxImplDouble_SetVMText");
      setProcesses_ = rux.Get<RuxImplDoubleSetGuestProcessesFn>("RuxImplDouble_SetGuestProcesses");
      takeKilled_ = rux.Get<RuxImplDoubleTakeKilledFn>("RuxImplDouble_TakeKilled");
      setChain_ = rux.Get<RuxImplDoubleSetSnapshotChainFn>("RuxImplDouble_SetSnapshotChain");
      setTree_ = rux.Get<RuxImplDoubleSetSnapshotTreeFn>("RuxImplDouble_SetSnapshotTree");
      outstanding_ = rux.Get<RuxImplDoubleOutstandingFn>("RuxImplDouble_Outstanding");
      ASSERT_TRUE(setText_ && setProcesses_ && takeKilled_ && setChain_ && setTree_ && outstanding_);
      RuxHandle job = RuxVM_Open(rux.host, "/vms/a.qor", nullptr, nullptr);
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, RUX_PROPERTY_NONE), RUX_OK);
      Rux_ReleaseHandle(job);
      free(takeKilled_());
      baseline_ = outstanding_();
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);
   }
   void TearDown() override
   {
      EXPECT_EQ(outstanding_(), baseline_);
      Rux_ReleaseHandle(vm_);
      HaldenTest::TearDown();
   }
   std::string Killed()
   {
      char *text = takeKilled_();
      std::string out = text;
      free(text);
      return out;
   }

   RuxImplDoubleSetVMTextFn setText_ = nullptr;
   RuxImplDoubleSetGuestProcessesFn setProcesses_ = nullptr;
   RuxImplDoubleTakeKilledFn takeKilled_ = nullptr;
   RuxImplDoubleSetSnapshotChainFn setChain_ = nullptr;
   RuxImplDoubleSetSnapshotTreeFn setTree_ = nullptr;
   RuxImplDoubleOutstandingFn outstanding_ = nullptr;
   RuxHandle vm_ = RUX_INVALID_HANDLE;
   int baseline_ = 0;
   PlatComPtr<IdeHostPane> pane_;
};

TEST_F(VmUtilsTest, StopMonitor)
{
   setProcesses_("msvsmon.exe:4242");
   int32_t pid = -1;
   size_t mark = LogText().size();
   EXPECT_EQ(StopMonitor(vm_, &pid), 1);
   EXPECT_EQ(Killed(), "");
   EXPECT_EQ(LogText().size(), mark);
   EXPECT_EQ(pane_->Writes(), 0);

   pid = 4242;
   EXPECT_EQ(StopMonitor(vm_, &pid), 0);
   EXPECT_EQ(pid, -1);
   EXPECT_EQ(Killed(), "4242;");
   EXPECT_EQ(LogTexts(LogText().substr(mark)).size(), 1u);
   EXPECT_EQ(pane_->Writes(), 1);
   EXPECT_NE(HaldenUtf8(pane_->Text()).find("4242"), std::string::npos);

   /* The guest refuses: the id is forgotten all the same. */
   pid = 17;
   EXPECT_EQ(StopMonitor(vm_, &pid), 0);
   EXPECT_EQ(pid, -1);
   EXPECT_NE(HaldenUtf8(pane_->Text()).find(RUX_IMPL_DOUBLE_ERROR_TEXT), std::string::npos);
}

TEST_F(VmUtilsTest, KillGuestProcessByName)
{
   setProcesses_("explorer.exe:10;App.EXE:20;app.exe:30");
   EXPECT_EQ(KillGuestProcessByName(vm_, u"app.exe"), S_OK);
   EXPECT_EQ(Killed(), "20;");
   EXPECT_EQ(KillGuestProcessByName(vm_, u"none.exe"), S_OK);
   EXPECT_EQ(Killed(), "");
}

TEST_F(VmUtilsTest, MachineTexts)
{
   setText_(RUX_PROPERTY_VM_NAME, "Build Machine");
   setText_(RUX_PROPERTY_VM_UUID_LOCATION, "56 4d aa");
   EXPECT_EQ(GetVMName(vm_), u"Build Machine");
   EXPECT_EQ(GetVMUuid(vm_), u"56 4d aa");

   /* A name that cannot be read: two log lines, no pane line. */
   setText_(RUX_PROPERTY_VM_NAME, nullptr);
   size_t mark = LogText().size();
   EXPECT_EQ(GetVMName(vm_), u"");
   std::vector<std::string> lines = LogTexts(LogText().substr(mark));
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "ERROR: " + HaldenUtf8(LoadResourceString(254)) + ": " + RUX_IMPL_DOUBLE_ERROR_TEXT);
   EXPECT_EQ(lines[1].rfind("vmUtils(", 0), 0u);
   EXPECT_EQ(pane_->Writes(), 0);

   for (const char *uuid : {static_cast<const char *>(nullptr), ""}) {
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, uuid);
      EXPECT_EQ(GetVMUuid(vm_), u"");
   }

   setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, "\\\\vmhost\\Shares");
   EXPECT_EQ(GetSharedFoldersRoot(vm_), u"\\\\vmhost\\Shares");
   for (const char *path : {static_cast<const char *>(nullptr), ""}) {
      setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, path);
      EXPECT_EQ(GetSharedFoldersRoot(vm_), DEFAULT_SHARED_FOLDERS_ROOT);
   }
   EXPECT_EQ(GetSharedFoldersRoot(RUX_INVALID_HANDLE), DEFAULT_SHARED_FOLDERS_ROOT);
   AttachVMUI(vm_);
   EXPECT_EQ(pane_->Writes(), 0);
}

TEST_F(VmUtilsTest, NonReplayableSnapshot)
{
   const struct {
      const char *chain;   /* replayable flags, current first */
      bool found;
   } cases[] = {
      {"0", true},
      {"1,1,0", true},
      {"1,1,1", false},
      {"", false},
   };
   for (const auto &c : cases) {
      setChain_(c.chain);
      RuxHandle snapshot = GetNonReplayableSnapshot(vm_);
      EXPECT_EQ(snapshot != RUX_INVALID_HANDLE, c.found) << c.chain;
      if (snapshot != RUX_INVALID_HANDLE) {
         int replayable = 1;
         EXPECT_EQ(Rux_GetProperties(snapshot, RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_REPLAYABLE,
                                     &replayable, RUX_PROPERTY_NONE),
                   RUX_OK);
         EXPECT_EQ(replayable, 0);
         Rux_ReleaseHandle(snapshot);
      }
   }
   EXPECT_EQ(GetNonReplayableSnapshot(RUX_INVALID_HANDLE), RUX_INVALID_HANDLE);
}

/* The names a walk listed, with their replay states and, for recordings, elapsed times. */
std::string
Listed(const SnapshotList &list)
{
   std::string out;
   for (size_t i = 0; i < list.Size(); i++) {
      out += HaldenUtf8(list[i].displayName) + "/" + std::to_string(list[i].replayState);
      if (list[i].elapsedTime != 0) {
         out += "/" + std::to_string(list[i].elapsedTime);
      }
      out += " ";
   }
   return out;
}

TEST_F(VmUtilsTest, SnapshotTrees)
{
   /* Roots "Base" (ordinary) and "Rec" (a recording); below them recordings and ordinary ones. */
   const char *tree =
      "0\tBase\tthe base\t0\t0\t0\n"
      "1\tRec A\t\t1\t1\t1500\n"
      "1\tMid\t\t1\t0\t0\n"
      "2\tRec B\t\t1\t2\t700\n"
      "1\t!notfound\t\t0\t0\t0\n"
      "1\t\tnameless\t1\t0\t0\n"
      "2\tUnder nameless\t\t0\t0\t0\n"
      "0\tRec\t\t1\t1\t42\n";
   const std::string failingCache = std::string("!cache\n") + tree;
   const struct {
      const char *spec;
      bool replayableOnly;
      bool recordingsOnly;
      bool result;
      const char *listed;
      bool reported;
   } cases[] = {
      {"", false, false, true, "", false},
      {tree, false, false, true, "Base/1 Mid/0 Under nameless/1 ", false},
      {tree, true, false, true, "Mid/0 ", false},
      {tree, false, true, true, "Rec A/0/1500 Rec/0/42 ", false},
      {failingCache.c_str(), false, true, true, "Rec A/0/1500 Rec/0/42 ", true},
   };
   for (const auto &c : cases) {
      std::string spec = c.spec;
      SCOPED_TRACE(std::to_string(c.replayableOnly) + std::to_string(c.recordingsOnly) + spec.substr(0, 6));
      setTree_(spec.c_str());
      size_t mark = LogText().size();
      {
         SnapshotList list;
         EXPECT_EQ(EnumerateSnapshots(vm_, c.replayableOnly, c.recordingsOnly, &list), c.result);
         EXPECT_EQ(Listed(list), c.listed);
         if (list.Size() > 0) {
            EXPECT_NE(list[0].handle, RUX_INVALID_HANDLE);
         }
      }
      EXPECT_EQ(LogText().find("ERROR: ", mark) != std::string::npos, c.reported);
      EXPECT_EQ(outstanding_(), baseline_);
   }
   setTree_("");
}

}  // namespace
