/*
 * kioskPlayerPipe_test.cpp --
 *
 *    The kiosk player's model with its machines' VM processes in
 *    processes of their own (tests/kioskPlayer/qorStandIn.cpp): the
 *    player's database subscribes to each stand-in's pipe and has the
 *    stand-in's machine tree mounted at the machine's managed path before
 *    the player adds it, standing for the host services' connection to a
 *    running VM process (the host services publish the machine's offline
 *    state into the mounted tree). Then power-on,
 *    the power reports, full-screen switching between two machines and
 *    power-off run over the pipes; a stand-in ends once its connection
 *    is closed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "childProcess.h"
#include "fullscreen-player/desktop.h"
#include "fullscreen-player/testHelpers/playerFixture.h"
#include "platform/platPipe.h"
#include "platform/platThread.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The host services' launch is not wanted: the stand-ins run already. */
void
NoLaunch(VIRIContext *, const char *, const char *, bool, const char *, bool, bool)
{
}

struct StandIn {
   std::unique_ptr<ChildProcess> child;
   char record[VMDB_PATH_SIZE] = "";
   std::string cfg;
   std::string vmPath;
};

class KioskPlayerPipeTest : public PlayerFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      Preference_DisablePolling();
      Preference_Init();
      char *error = nullptr;
      ASSERT_EQ(VIRI_Alloc(db, poll, NoLaunch, 0, &viri, &error), 0);
      free(error);
      SetUpPrefs("");
   }
   void TearDown() override
   {
      Desktop_Exit();
      for (StandIn &s : standIns) {
         if (s.record[0] != '\0') {
            VmdbCnx_Disconnect(db, s.record);
         }
      }
      PlayerFixture::TearDown();
      Preference_Exit();
   }

   bool PumpUntil(const std::function<bool()> &cond)
   {
      return ViriHostFixture::PumpUntil(cond);
   }

   /* Mounts the stand-in's remote subtree at local through the connection record. */
   std::string Mount(const StandIn &s, const std::string &local, const std::string &remote)
   {
      std::string base = std::string(s.record) + "type/sub/mountState/";
      char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_BeginTransaction(vmw), 0);
      EXPECT_EQ(Vmdb_NewArrayIndex(vmw, (base + "req/#").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(vmw, index, req), 0);
      std::string entry = std::string(req) + "val/path/#1/";
      EXPECT_EQ(Vmdb_Set(vmw, (entry + "local/").c_str(), local.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(vmw, (entry + "remote/").c_str(), remote.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(vmw, (base + "new/").c_str(), req), 0);
      EXPECT_EQ(Vmdb_EndTransaction(vmw, true), 0);
      std::string status = std::string(req) + "status/";
      if (!PumpUntil([&] {
             return Vmdb_Exists(vmw, (base + "new/").c_str()) != VMDB_S_OK &&
                    Get(status) != "<none>" && Get(status) != "";
          })) {
         return "";
      }
      return Get(status);
   }

   /* Starts a stand-in for the machine name, connects to it and mounts its tree. */
   void StartStandIn(const std::string &name, const std::string &script = "")
   {
      StandIn s;
      s.cfg = Machine(name);
      char vmPath[VMDB_PATH_SIZE];
      ASSERT_EQ(VIRI_GetVMKey(viri, s.cfg.c_str(), vmPath), 0);
      s.vmPath = vmPath;
      std::string pipeName = "kiosk" + std::to_string(getpid()) + name;
      std::vector<std::string> argv = {QOR_STAND_IN, pipeName};
      if (!script.empty()) {
         argv.push_back(script);
      }
      s.child = std::make_unique<ChildProcess>(argv);
      ASSERT_TRUE(s.child->Started());
      ASSERT_FALSE(s.child->WaitForLine("READY").empty());
      PlatPipe *raw = PlatPipe_Open(("\\\\.\\pipe\\qor" + pipeName).c_str(),
                                    PLATPIPE_SECURITY_IDENTIFICATION);
      ASSERT_NE(raw, nullptr);
      VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
      ASSERT_NE(pipe, nullptr);
      pipe->ops->addRef(pipe);
      VmdbError err = VmdbCnx_ConnectRoot(db, VMDB_CNX_SUBSCRIBER, pipe, poll, s.record);
      pipe->ops->release(pipe);
      ASSERT_EQ(err, 0);
      ASSERT_EQ(Mount(s, s.vmPath, "/vm/#1/"), "done");
      standIns.push_back(std::move(s));
   }

   /*
    * Adds the stand-in's machine to the player. Its VM process runs and
    * its tree is mounted already, so the host services hold the machine
    * online, as after their own launch and mount: else they would take up
    * the player's power requests in the mounted tree themselves, racing
    * the VM process (an offline machine's power-off is answered "Invalid
    * argument" and its request removed).
    */
   OKVmlistEntry *Add(const StandIn &s, bool fullScreen = false)
   {
      OKVmlistEntry *e = OKVmlist_Add(s.cfg.c_str(), nullptr, nullptr, fullScreen, nullptr);
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(viri->managedVMs, s.vmPath.c_str());
      EXPECT_NE(node, nullptr);
      if (node != nullptr) {
         EXPECT_EQ(VIRISetVMState(reinterpret_cast<VIRIManagedVM *>(node->value), VIRI_VM_ONLINE),
                   0);
      }
      return e;
   }

   /* Closes the connection to the stand-in; its exit status. */
   int Close(StandIn &s)
   {
      VmdbCnx_Disconnect(db, s.record);
      s.record[0] = '\0';
      EXPECT_TRUE(PumpUntil([&] { return s.child->Saw("CLOSED"); }));
      return s.child->Stop();
   }

   std::vector<StandIn> standIns;
};

TEST_F(KioskPlayerPipeTest, PowerAndSwitchingOverThePipes)
{
   StartStandIn("a");
   StartStandIn("b");
   StandIn &a = standIns[0];
   StandIn &b = standIns[1];
   LogCapture log;

   OKVmlistEntry *ea = Add(a);
   ASSERT_NE(ea, nullptr) << log.Text();
   EXPECT_EQ(ea->managedPath, a.vmPath);
   ASSERT_TRUE(PumpUntil([&] { return ea->poweredOn; })) << log.Text();
   EXPECT_FALSE(a.child->WaitForLine("STATE qor/execState poweredOn").empty());
   OKVmlistEntry *eb = Add(b);
   ASSERT_NE(eb, nullptr);
   ASSERT_TRUE(PumpUntil([&] { return eb->poweredOn; })) << log.Text();
   EXPECT_EQ(OKVmlist_GetRunningCount(), 2);

   /* The request elements go once the VM process has taken them up. */
   ASSERT_TRUE(PumpUntil([&] {
      int32_t n = -1;
      Vmdb_CountArrayEntries(reader, (a.vmPath + "qor/execState/req/#").c_str(), &n);
      return n == 0;
   })) << log.Text();
   EXPECT_GT(ea->qorPid, 0);
   EXPECT_NE(ea->qorPid, eb->qorPid);

   /* Into a, then over to b. */
   ASSERT_TRUE(OKVmlist_SwitchTo(ea));
   ASSERT_TRUE(PumpUntil([&] { return OKVmlist_GetActive() == ea; })) << log.Text();
   ASSERT_TRUE(OKVmlist_SwitchTo(eb));
   ASSERT_TRUE(PumpUntil([&] { return OKVmlist_GetActive() == eb; })) << log.Text();
   EXPECT_EQ(Get(a.vmPath + "mks/windowState/val"), "windowed");
   EXPECT_EQ(Get(b.vmPath + "mks/windowState/val"), "fullScreen");

   /* Every machine hears of the keys. */
   EXPECT_EQ(Get(a.vmPath + "mks/uiHookedKeys/keylist"), "0x70,0x0;0x7b,0x6;0x0,0x0;0x0,0x0");

   /* b powers off while full screen: no machine after it, so the host is shown; then a. */
   ASSERT_TRUE(OKVmlist_Remove(eb));
   ASSERT_TRUE(PumpUntil([&] { return OKVmlist_Count() == 1; })) << log.Text();
   EXPECT_FALSE(b.child->WaitForLine("STATE qor/execState poweredOff").empty());
   EXPECT_EQ(OKVmlist_GetActive(), nullptr);
   ASSERT_TRUE(OKVmlist_Remove(ea));
   ASSERT_TRUE(PumpUntil([&] { return OKVmlist_Count() == 0; })) << log.Text();
   EXPECT_EQ(OKVmlist_GetRunningCount(), 0);
   EXPECT_TRUE(InOrder(log.Text(), {
      "Requesting " + a.cfg + " to become poweredOn", "VM " + a.cfg + " has just powered on",
      "Requesting " + b.cfg + " to become poweredOn", "VM " + b.cfg + " has just powered on",
      "Requesting " + a.cfg + " to become fullScreen",
      "  (info) Wait for pendingFullScreenAcquire satisfied",
      "Requesting " + a.cfg + " to become windowed",
      "  (info) Wait for pendingFullScreenRelease satisfied",
      "Requesting " + b.cfg + " to become fullScreen",
      "Requesting " + b.cfg + " to become poweredOff", "VM " + b.cfg + " has just powered off",
      "Active VM died; attempting sudden switch", "Forcing sudden switch to 0x0 (host)",
      "VM " + a.cfg + " has just powered off", "  (info) AdjustRunningVMCount: 0 VMs remain",
   }));
   EXPECT_EQ(Close(a), 0);
   EXPECT_EQ(Close(b), 0);
}

TEST_F(KioskPlayerPipeTest, TheKioskDesktopIsHandedToTheVMProcess)
{
   ASSERT_TRUE(Desktop_Init(true, PlatThread_GetCurrentId()));
   StartStandIn("a");
   StandIn &a = standIns[0];
   LogCapture log;
   OKVmlistEntry *e = Add(a);
   ASSERT_NE(e, nullptr) << log.Text();
   ASSERT_TRUE(PumpUntil([&] { return e->poweredOn; })) << log.Text();
   /* The VM process reads the handle from its tree and finds the kiosk desktop under it. */
   std::string line = a.child->WaitForLine("DESKTOP ");
   char kiosk[50];
   snprintf(kiosk, sizeof kiosk, "PelqarKioskDesktop-0x%x", (unsigned)getpid());
   EXPECT_EQ(line, "DESKTOP " + std::to_string(e->kioskDesktopInVM) + " " + kiosk) << log.Text();
   EXPECT_NE(e->kioskDesktopInVM, Desktop_GetKioskDesktop());   /* a value of the VM process */
   EXPECT_EQ(log.Text().find("DHTP:"), std::string::npos) << log.Text();
   EXPECT_EQ(Close(a), 0);
}

TEST_F(KioskPlayerPipeTest, AnMksThatStaysWindowedLeavesTheHostShown)
{
   StartStandIn("a", "windowed");
   StandIn &a = standIns[0];
   LogCapture log;
   OKVmlistEntry *e = Add(a, true);
   ASSERT_NE(e, nullptr) << log.Text();
   ASSERT_TRUE(PumpUntil([&] { return log.Has("Pending VM switched back to windowed."); }))
      << log.Text();
   EXPECT_EQ(OKVmlist_GetActive(), nullptr);
   EXPECT_EQ(OKVmlist_GetPendingAcquire(), nullptr);
   EXPECT_EQ(Close(a), 0);
}

}  // namespace
