/*
 * ruxPowerReq_test.cpp --
 *
 *    Power requests (opcodes 1-3) through the real dispatcher over socket
 *    pairs, against the recording double of the core's power operations,
 *    a small VMDB tree holding the power-type and suspend settings, and a
 *    fixture machine whose snapshot database names one snapshot: what each
 *    request asks of the core, its answer (at once, by the guest script's
 *    completion, or by the state report), and malformed bodies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "qor/powerReq.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/testHelpers/powerOpsDouble.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

const char kRoot[] = "/vm/";

class RuxPowerReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.qor"), "config.version = \"8\"\n"));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.pqsd"),
                                        "snapshot.lastUID = \"7\"\nsnapshot.numSnapshots = \"1\"\n"
                                        "snapshot.current = \"7\"\nsnapshot0.uid = \"7\"\n"
                                        "snapshot0.filename = \"vm-Snapshot7.pqsn\"\n"
                                        "snapshot0.displayName = \"base\"\n"));
      ASSERT_TRUE(Config_Load(root_.path("vm.qor").c_str()));
      ServerUp(true);
      RuxServer_ResetPowerState();
      RuxServer_SetCycleMode(false);
      gPowerOps = PowerOpsDoubleState();
      old_ = Main_SetPowerOps(&kPowerOpsDouble);

      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      VmdbSchemaNode dir = {};
      dir.flags = 7;
      VmdbSchemaNode text = dir;
      text.type = VMDB_TYPE_STRING;
      VmdbSchemaNode flag = dir;
      flag.type = VMDB_TYPE_BOOLEAN;
      flag.defaultValue = "0";
      for (const char *d : {"/vm/", "/vm/qor/", "/vm/qor/cfgState/", "/vm/qor/cfgState/val/",
                            "/vm/qor/cfgState/val/powerType/", "/vm/qor/snapshot/"}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, d, &dir), 0) << d;
      }
      for (const char *t : {RUX_POWERTYPE_PATH_POWER_OFF, RUX_POWERTYPE_PATH_RESET,
                            RUX_POWERTYPE_PATH_SUSPEND}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, (std::string(kRoot) + t + "/").c_str(), &text), 0);
      }
      for (const char *b : {RUX_POWER_PATH_SUSPEND_DISABLED, RUX_POWER_PATH_REVERT_FLAG}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, (std::string(kRoot) + b + "/").c_str(), &flag), 0);
      }
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &writer_), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(writer_, kRoot), 0);
      ASSERT_EQ(Vmdb_SetBool(writer_, RUX_POWER_PATH_SUSPEND_DISABLED, false), 0);
      RuxServer_SetVmdbCtx(ctx_, kRoot);
   }
   void TearDown() override
   {
      RuxServer_SetVmdbCtx(nullptr, nullptr);
      Vmdb_FreeCtx(writer_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
      Main_SetPowerOps(old_);
      RuxServer_SetCycleMode(false);
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
      Config_Exit();
   }

   /* The options word and, for opcode 1, a property list naming a snapshot. */
   static std::vector<uint8_t> Body(uint32_t options, int32_t revertUid = -1)
   {
      std::vector<uint8_t> body = Words({options});
      if (revertUid >= 0) {
         RuxPropList list;
         RuxPropList_Init(&list);
         EXPECT_EQ(RuxPropList_SetInt(&list, RUX_PROP_POWEROFF_REVERT_UID, revertUid), RUX_OK);
         uint32_t length = 0;
         uint8_t *bytes = nullptr;
         EXPECT_EQ(RuxPropList_Serialize(&list, false, &length, &bytes), RUX_OK);
         body.insert(body.end(), bytes, bytes + length);
         free(bytes);
         RuxPropList_Free(&list);
      }
      return body;
   }

   TempRoot root_;
   RunningVm vm_;
   const MainPowerOps *old_ = nullptr;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   VmdbCtx *writer_ = nullptr;
};

struct PowerCase {
   const char *what;
   uint32_t opcode;
   std::vector<uint8_t> body;
   bool guestAccepts;
   const char *powerType;      /* written for every operation, or NULL */
   bool suspendDisabled;
   bool coreAccepts;
   uint32_t error;             /* ~0u: pending (no answer yet) */
   std::vector<std::string> calls;
   uint32_t optionsAfter;      /* the options word of the pending request */
   bool mark;
   bool cycleMode;
};

TEST_F(RuxPowerReqTest, EachRequestAsksTheCoreOrTheGuestAndIsAnsweredOnlyOnFailure)
{
   const uint32_t pending = ~0u;
   const PowerCase cases[] = {
      {"off, scripts required, guest refuses", 1, Body(1 | 4), false, nullptr, false, true,
       RUX_E_POWEROP_SCRIPTS_NOT_AVAILABLE, {"guest1"}, 0, false, false},
      {"off, hard", 1, Body(0), true, nullptr, false, true, pending, {"stop"}, 0, false, false},
      {"off, soft accepted", 1, Body(1), true, nullptr, false, true, pending, {"guest1"}, 1, true,
       false},
      {"off, soft refused, hard", 1, Body(1), false, nullptr, false, true, pending,
       {"guest1", "stop"}, 1, false, false},
      {"off, power type HARD keeps the soft try", 1, Body(1 | 32), true, "HARD", false, true,
       pending, {"guest1"}, 1 | 32 | 2, true, false},
      {"off, power type soft adds bit 1", 1, Body(32), true, "Soft", false, true, pending,
       {"guest1"}, 32 | 1, true, false},
      {"off, other power type adds nothing", 1, Body(32), true, "later", false, true, pending,
       {"stop"}, 32, false, false},
      {"off, unknown snapshot", 1, Body(0, 99), true, nullptr, false, true,
       RUX_E_SNAPSHOT_NOTFOUND, {}, 0, false, false},
      {"off, malformed property list", 1, [] {
          std::vector<uint8_t> b = Words({0, RUX_PROP_POWEROFF_REVERT_UID, 1, 100});
          b.push_back(7);   /* a value of 100 bytes announced, one there */
          return b;
       }(), true, nullptr, false, true, RUX_E_INVALID_SERIALIZED_DATA, {}, 0, false, false},
      {"reset, hard", 2, Body(0), true, nullptr, false, true, pending, {"reset"}, 0, false, true},
      {"reset, soft accepted", 2, Body(1), true, nullptr, false, true, pending, {"guest2"}, 1,
       true, false},
      {"reset, scripts required, refused", 2, Body(1 | 4), false, nullptr, false, true,
       RUX_E_POWEROP_SCRIPTS_NOT_AVAILABLE, {"guest2"}, 0, false, false},
      {"suspend disabled wins over bit 1", 3, Body(1), true, nullptr, true, true,
       RUX_E_SUSPEND_DISABLED, {}, 0, false, false},
      {"suspend, hard", 3, Body(0), true, nullptr, false, true, pending, {"suspend"}, 0, false,
       false},
      {"suspend, core refuses", 3, Body(0), true, nullptr, false, false, RUX_E_SUSPEND_ERROR,
       {"suspend"}, 0, false, false},
      {"suspend, soft accepted", 3, Body(1), true, nullptr, false, true, pending, {"guest5"}, 1,
       true, false},
      {"exactly the options word", 2, Words({0}), true, nullptr, false, true, pending, {"reset"},
       0, false, true},
      {"54 bytes", 1, {0, 0, 0}, true, nullptr, false, true, RUX_E_INVALID_MESSAGE_BODY, {}, 0,
       false, false},
      {"empty body", 3, {}, true, nullptr, false, true, RUX_E_INVALID_MESSAGE_BODY, {}, 0, false,
       false},
   };
   uint32_t cookie = 0;
   for (const PowerCase &c : cases) {
      SCOPED_TRACE(c.what);
      PairConnection pc(true);
      ASSERT_NE(pc.conn, nullptr);
      gPowerOps = PowerOpsDoubleState();
      gPowerOps.guestAccepts = c.guestAccepts;
      gPowerOps.powerOpAccepted = c.coreAccepts;
      RuxServer_SetCycleMode(false);
      for (const char *t : {RUX_POWERTYPE_PATH_POWER_OFF, RUX_POWERTYPE_PATH_RESET,
                            RUX_POWERTYPE_PATH_SUSPEND}) {
         ASSERT_EQ(Vmdb_Set(writer_, t, c.powerType != nullptr ? c.powerType : ""), 0);
      }
      ASSERT_EQ(Vmdb_SetBool(writer_, RUX_POWER_PATH_SUSPEND_DISABLED, c.suspendDisabled), 0);
      Deliver(pc.conn, Request(c.opcode, ++cookie, c.body));
      EXPECT_EQ(gPowerOps.calls, c.calls);
      EXPECT_EQ(vm_.vm.runState, MAIN_RUN_RUNNING);
      if (c.error != pending) {
         std::vector<uint8_t> reply = pc.Read();
         EXPECT_EQ(Cookie(reply), cookie);
         EXPECT_EQ(Error(reply), c.error);
         EXPECT_EQ(RuxServer_FirstPending(c.opcode), nullptr);
         continue;
      }
      EXPECT_TRUE(pc.Quiet());
      RuxServerRequest *r = RuxServer_FirstPending(c.opcode);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(RuxServerMsg_GetU32(r->message, 51), c.optionsAfter);
      EXPECT_EQ(r->state.powerOpMark != 0, c.mark);
      RuxServer_CancelRequests(nullptr, 1);
   }
   (void)cookie;
}

TEST_F(RuxPowerReqTest, PowerOffWithAKnownSnapshotAsksForTheRevert)
{
   PairConnection pc(true);
   Deliver(pc.conn, Request(1, 5, Body(0, 7)));
   ASSERT_TRUE(pc.Quiet()) << Error(pc.Read());
   EXPECT_EQ(vm_.vm.runState, MAIN_RUN_REVERT);
   EXPECT_EQ(Main_GetRevertSnapshotId(), 7);
   EXPECT_TRUE(gPowerOps.calls.empty());
   RuxServer_CancelRequests(nullptr, 1);
}

TEST_F(RuxPowerReqTest, HardRequestsAreAnsweredOnceByTheStateReport)
{
   PairConnection pc(true);
   Deliver(pc.conn, Request(1, 11, Body(0)));
   Deliver(pc.conn, Request(3, 12, Body(0)));
   EXPECT_TRUE(pc.Quiet());
   RuxServer_CompleteByOpcode(1, false, 0, 0);
   std::vector<uint8_t> reply = pc.Read();
   EXPECT_EQ(Cookie(reply), 11u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 31), 0u);
   RuxServer_CompleteByOpcode(1, false, 0, 0);
   EXPECT_TRUE(pc.Quiet());
   EXPECT_NE(RuxServer_FirstPending(3), nullptr);
   RuxServer_CompleteByOpcode(3, false, 0, 0);
   EXPECT_EQ(Cookie(pc.Read()), 12u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxPowerReqTest, TheGuestScriptsEndAnswersTheMarkedRequest)
{
   for (bool success : {true, false}) {
      SCOPED_TRACE(success);
      PairConnection pc(true);
      Deliver(pc.conn, Request(2, 20, Body(1)));
      EXPECT_TRUE(pc.Quiet());
      RuxServerRequest *r = RuxServer_FirstPending(2);
      ASSERT_NE(r, nullptr);
      uint32_t id = r->id;
      RuxServer_OnPowerScriptDone(success, id);
      std::vector<uint8_t> reply = pc.Read();
      EXPECT_EQ(Cookie(reply), 20u);
      EXPECT_EQ(Error(reply), success ? 0u : (uint32_t)RUX_E_FAIL);
      EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 31), 1u);
      EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"guest2"}));
      gPowerOps.calls.clear();
      RuxServer_OnPowerScriptDone(success, id);   /* gone: nothing more */
      EXPECT_TRUE(pc.Quiet());
   }
   EXPECT_FALSE(RuxServer_WasPowerScriptRun());   /* a reset does not set it */
}

TEST_F(RuxPowerReqTest, ARequestWhoseConnectionClosedIsNeverAnswered)
{
   uint32_t id = 0;
   {
      PairConnection pc(true);
      Deliver(pc.conn, Request(1, 30, Body(1)));
      RuxServerRequest *r = RuxServer_FirstPending(1);
      ASSERT_NE(r, nullptr);
      id = r->id;
      RuxServer_CancelRequests(pc.conn, 1);
   }
   EXPECT_TRUE(RuxServer_WasPowerScriptRun());
   RuxServer_OnPowerScriptDone(true, id);
   RuxServer_OnPowerScriptDone(true, 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxPowerReqTest, WithoutVmdbTheSettingsFailWithTheVmdbError)
{
   RuxServer_SetVmdbCtx(nullptr, nullptr);
   PairConnection pc(true);
   Deliver(pc.conn, Request(3, 40, Body(0)));
   EXPECT_EQ(Error(pc.Read()), (uint32_t)RUX_E_VMDB);
   Deliver(pc.conn, Request(2, 41, Body(32)));
   EXPECT_EQ(Error(pc.Read()), (uint32_t)RUX_E_VMDB);
   EXPECT_TRUE(gPowerOps.calls.empty());
}

TEST_F(RuxPowerReqTest, AShortBodyWithACredentialBehindIsRefused)
{
   PairConnection pc(true);
   /* Total 57 bytes: enough for the options word, but the body holds only two. */
   Deliver(pc.conn, Request(1, 50, {1, 0}, 1, 0, 1, {'a', 'b', 'c', 0}));
   EXPECT_EQ(Error(pc.Read()), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_TRUE(gPowerOps.calls.empty());
}

}  // namespace

namespace {

TEST_F(RuxPowerReqTest, APowerOffThatIsPartOfARevertClearsTheRevertFlag)
{
   for (uint32_t options : {0u, (uint32_t)RUX_VMPOWEROP_PART_OF_REVERT}) {
      SCOPED_TRACE(options);
      ASSERT_EQ(Vmdb_SetBool(writer_, RUX_POWER_PATH_REVERT_FLAG, true), 0);
      PairConnection pc(true);
      Deliver(pc.conn, Request(1, 60, Body(options)));
      bool flag = false;
      ASSERT_EQ(Vmdb_GetBool(writer_, RUX_POWER_PATH_REVERT_FLAG, &flag), 0);
      EXPECT_EQ(flag, options == 0);
      RuxServer_CancelRequests(nullptr, 1);
   }
   EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"stop", "stop"}));
}

}  // namespace
