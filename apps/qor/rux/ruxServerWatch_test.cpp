/*
 * ruxServerWatch_test.cpp --
 *
 *    The server's own VMDB watches, driven by a second context writing
 *    the machine's tree the way the guest tools and the VMDB link do: the
 *    agents' states reach the clients as the tools-state event and answer
 *    the waits on the session agent, the plenar flag and the attached
 *    user interfaces reach them as property events; once the watches are
 *    removed nothing more is sent. Also the server's checkpoint device,
 *    registered once, answering 1 in every phase.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "qor/deviceRegistry/device.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/testHelpers/ruxMachineFiles.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxPropList.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

class RuxWatchTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      ASSERT_TRUE(LoadMachineFiles(root_));
      ServerUp(true);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", root_.path("vm.qor").c_str()));
      ASSERT_TRUE(RuxServer_AddVmdbWatches());
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &peer_));
      ASSERT_EQ(0, Vmdb_SetCurrentPath(peer_, VmVmdb_GetVmRoot()));
      conn_ = std::make_unique<PairConnection>(true);
   }
   void TearDown() override
   {
      conn_.reset();
      RuxServer_OnAgentStates(0, 0);
      RuxServer_Shutdown();
      Vmdb_FreeCtx(peer_);
      VmVmdb_Shutdown();
      ServerUp(false);
      Config_Exit();
   }
   static uint32_t EventType(const std::vector<uint8_t> &m)
   {
      return m.size() >= 55 && (m[22] & RUX_MSGFLAG_EVENT) != 0 ? RuxServerMsg_GetU32(m.data(), 51)
                                                                : 0;
   }
   /* The boolean property id of a property event {1, 0, M, list}; -1 when it has none. */
   static int Flag(const std::vector<uint8_t> &m, int32_t id)
   {
      if (EventType(m) != (uint32_t)RUX_EVENTTYPE_PROPERTY_CHANGED || m.size() < 63 ||
          RuxServerMsg_GetU32(m.data(), 59) != m.size() - 63) {
         return -1;
      }
      RuxPropList list;
      RuxPropList_Init(&list);
      bool value = false;
      bool ok = RuxPropList_Deserialize(&list, m.data() + 63, m.size() - 63, false) == RUX_OK &&
                RuxPropList_GetBool(&list, id, 0, &value) == RUX_OK;
      RuxPropList_Free(&list);
      return ok ? (int)value : -1;
   }
   /* Every message the connection receives until it is quiet. */
   std::vector<std::vector<uint8_t>> ReadAll()
   {
      std::vector<std::vector<uint8_t>> all;
      for (std::vector<uint8_t> m = conn_->Read(); !m.empty(); m = conn_->Read()) {
         all.push_back(m);
         if (conn_->Quiet()) {
            break;
         }
      }
      return all;
   }

   TempRoot root_;
   RunningVm vm_;
   VmdbCtx *peer_ = nullptr;
   std::unique_ptr<PairConnection> conn_;
};

TEST_F(RuxWatchTest, TheAgentsStatesComeFromTheTree)
{
   Deliver(conn_->conn, Request(132, 5, Words({0, 0, 0})));   /* waits for the session agent */
   ASSERT_EQ(0, Vmdb_SetInt(peer_, RUX_PATH_SYSTEM_AGENT, 1));
   std::vector<uint8_t> event = conn_->Read();
   EXPECT_EQ(EventType(event), (uint32_t)RUX_EVENTTYPE_TOOLS_STATE_CHANGED);
   EXPECT_TRUE(RuxServer_IsAgentRunning(false));
   EXPECT_FALSE(RuxServer_IsAgentRunning(true));
   EXPECT_TRUE(conn_->Quiet());

   ASSERT_EQ(0, Vmdb_SetInt(peer_, RUX_PATH_SESSION_AGENT, 2));
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 5u);
   EXPECT_EQ(reply.size(), 56u);
   EXPECT_TRUE(RuxServer_IsAgentRunning(true));

   ASSERT_EQ(0, Vmdb_SetInt(peer_, RUX_PATH_SYSTEM_AGENT, 0));
   EXPECT_EQ(EventType(conn_->Read()), (uint32_t)RUX_EVENTTYPE_TOOLS_STATE_CHANGED);
   EXPECT_FALSE(RuxServer_IsAgentRunning(false));
   EXPECT_TRUE(RuxServer_IsAgentTimeoutArmed(false));
}

TEST_F(RuxWatchTest, PlenarAndHeadlessChangesAreSentAsProperties)
{
   ASSERT_EQ(0, Vmdb_SetBool(peer_, RUX_PATH_PLENAR_ACTIVE, true));
   EXPECT_EQ(Flag(conn_->Read(), RUX_PROPERTY_VM_PLENAR_IS_ACTIVE), 1);
   ASSERT_EQ(0, Vmdb_SetBool(peer_, RUX_PATH_PLENAR_ACTIVE, false));
   EXPECT_EQ(Flag(conn_->Read(), RUX_PROPERTY_VM_PLENAR_IS_ACTIVE), 0);

   /* A user interface attaches, then goes: the last event of each says so. */
   int before = VmVmdb_CountEntries(nullptr);
   ASSERT_EQ(0, Vmdb_SetInt(peer_, RUX_PATH_ATTACHED_UIS "#ui1/lastError", 0));
   ASSERT_EQ(VmVmdb_CountEntries(nullptr), before + 1);
   std::vector<std::vector<uint8_t>> events = ReadAll();
   ASSERT_FALSE(events.empty());
   EXPECT_EQ(Flag(events.back(), RUX_PROPERTY_VM_IS_HEADLESS), 0);
   ASSERT_GE(Vmdb_Unset(peer_, RUX_PATH_ATTACHED_UIS "#ui1/"), 0);
   events = ReadAll();
   ASSERT_FALSE(events.empty());
   EXPECT_EQ(Flag(events.back(), RUX_PROPERTY_VM_IS_HEADLESS), before == 0 ? 1 : 0);

   /* Unwatched: the tree changes without a word to the clients. */
   RuxServer_RemoveVmdbWatches();
   ASSERT_EQ(0, Vmdb_SetBool(peer_, RUX_PATH_PLENAR_ACTIVE, true));
   ASSERT_EQ(0, Vmdb_SetInt(peer_, RUX_PATH_SYSTEM_AGENT, 1));
   EXPECT_TRUE(conn_->Quiet());
   EXPECT_FALSE(RuxServer_IsAgentRunning(false));
}

int
PhaseOf(DeviceNameEntry *entry, int phase)
{
   CheckpointCtx ctx{};
   ctx.phase = phase;
   return entry->funcs.phase(&ctx, entry->data);
}

TEST_F(RuxWatchTest, TheServersDeviceAnswersEveryPhase)
{
   ASSERT_TRUE(RuxServer_RegisterCheckpointDevice());
   ASSERT_TRUE(RuxServer_RegisterCheckpointDevice());   /* once only */
   DeviceNameEntry *entry = DeviceName_Find(RUX_DEVICE_NAME);
   ASSERT_NE(entry, nullptr);
   ASSERT_NE(entry->funcs.phase, nullptr);
   EXPECT_EQ(entry->funcs.checkpoint, nullptr);   /* nothing of its own in the file */
   for (int phase : {CHECKPOINT_PHASE_PREPARE, CHECKPOINT_PHASE_RESUMING,
                     CHECKPOINT_PHASE_FINISHING}) {
      EXPECT_EQ(PhaseOf(entry, phase), CHECKPOINT_DONE) << phase;
   }
   /* The core's power-off unlinks it; the server registers it again at the next power-on. */
   Device_Unlink(Device_FindByName(RUX_DEVICE_NAME));
   EXPECT_EQ(DeviceName_Find(RUX_DEVICE_NAME), nullptr);
   ASSERT_TRUE(RuxServer_RegisterCheckpointDevice());
   EXPECT_NE(DeviceName_Find(RUX_DEVICE_NAME), nullptr);
}

}  // namespace
