/*
 * vmdbReqRegister_test.cpp --
 *
 *    The request handler table on the VM process's real database: every
 *    row registered in table order and removed again, a configuration
 *    request that waited for the registration, and the small handlers
 *    against a recording double of what they ask of the process.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInstall.h"
#include "qor/vmdbReq/vmdbCmd.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqGuestOps.h"
#include "qor/vmdbReq/vmdbReqReconfig.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "qor/state/suspend.h"

#include "snapshot/snapshot.h"
#include "vmdb/vmdbCallback.h"

#include <string>
#include <vector>

namespace {

// Every entry of kDouble appends one line here and the tests compare the whole vector, so a
// missing, extra or misplaced call fails. It must be cleared before each group of handlers whose
// calls are compared.
std::vector<std::string> gCalls;
// One text per rolling tier record, built while the call runs, so nothing keeps the caller's
// record pointer after it returns.
std::vector<std::string> gTiers;

// The initialisers are positional and must follow the member order of VmdbReqCoreOps. optionA,
// optionB and streamPrefetch have the same signature, so swapping them would still compile; only
// the recorded prefix tells them apart. The lambdas capture nothing, which lets them convert to
// plain function pointers and is why the records are globals.
const VmdbReqCoreOps kDouble = {
   [] { gCalls.push_back("grab"); },
   [](bool on) { gCalls.push_back(std::string("optionA ") + (on ? "1" : "0")); },
   [](bool on) { gCalls.push_back(std::string("optionB ") + (on ? "1" : "0")); },
   [](int32_t value) { gCalls.push_back("level " + std::to_string(value)); },
   [] { gCalls.push_back("notify"); },
   [](int32_t index) { gCalls.push_back("eject " + std::to_string(index)); },
   [](bool on) { gCalls.push_back(std::string("prefetch ") + (on ? "1" : "0")); },
   [] { gCalls.push_back("shareList"); },
   [](const char *name) { gCalls.push_back(std::string("resend ") + name); },
   [](const char *name, const char *value) {
      // Both name and value must be non-null, as they are appended to a std::string.
      gCalls.push_back(std::string("set ") + name + " " + value);
   },
   [](int count, const SnapshotRollingTier *records) {
      gCalls.push_back("tiers " + std::to_string(count));
      // With a count of 0 the records pointer is not touched, so it may be null then.
      for (int i = 0; i < count; i++) {
         const SnapshotRollingTier &t = records[i];
         // A flag adds its word only when set, and a null text reads as an empty one. Uid 3,
         // interval 60, maximum 5, client flags 2, live, "daily" and "d" give "3 60 5 2 live
         // daily/d".
         gTiers.push_back(std::to_string(t.uid) + " " + std::to_string(t.interval) + " " +
                          std::to_string(t.maximum) + " " + std::to_string(t.clientFlags) +
                          (t.recording ? " rec" : "") + (t.live ? " live" : "") + " " +
                          (t.displayName != nullptr ? t.displayName : "") + "/" +
                          (t.description != nullptr ? t.description : ""));
      }
   },
};

// Puts the recording double in place of the process's own calls for the length of each test. The
// table is process-wide state, so every test has to hand the previous one back.
class VmdbReqRegisterTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsFixture::SetUp();
      gCalls.clear();
      gTiers.clear();
      old_ = VmdbReq_SetCoreOps(&kDouble);
   }
   void TearDown() override
   {
      // The previous table returns before the base fixture is torn down, so a handler that runs
      // during that teardown no longer reaches the double.
      VmdbReq_SetCoreOps(old_);
      ToolsFixture::TearDown();
   }
   static void Serve()
   {
      // Handling one change can queue work for a later turn, so a single turn may not be enough.
      // The fixed count also ends the loop when nobody handles the request.
      for (int i = 0; i < 20; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
   }
   /* A new element of a command list (absolute, ending in '/'): its op, then its nodes. */
   std::string Command(const char *array, const char *op,
                       const std::vector<std::pair<std::string, std::string>> &nodes = {})
   {
      /* Named as a peer's element is: its answer stays to be read. */
      static int next;
      // The caller's array ends in "##" and the name follows directly: "qor/policy/cmd/##" gives
      // an element such as "##t1/". The static counter runs on across tests, so no two commands of
      // one process share an element.
      std::string e = std::string(VmVmdb_GetVmRoot()) + array + "t" + std::to_string(++next) + "/";
      // The op is written before its inputs; the transaction keeps them together as one change.
      // The checks are EXPECT because the ASSERT macros cannot be used in a function that returns
      // a value.
      EXPECT_EQ(0, Vmdb_BeginTransaction(client_));
      EXPECT_EQ(0, Vmdb_Set(client_, (e + "op").c_str(), op));
      for (const auto &n : nodes) {
         EXPECT_EQ(0, Vmdb_Set(client_, (e + n.first).c_str(), n.second.c_str()));
      }
      EXPECT_EQ(0, Vmdb_EndTransaction(client_, true));
      return e;
   }
   /* The change the main context's handler fn gets for path := value. */
   static void Fire(VmVmdbPathFn fn, const std::string &path, const char *value)
   {
      FireSet(fn, path, value);
   }

   const VmdbReqCoreOps *old_ = nullptr;
};

TEST_F(VmdbReqRegisterTest, EveryRowIsRegisteredInTableOrderAndRemovedAgain)
{
   // The paths are spelled out here and not taken from the VMDBREQ_PATH macros, so a changed macro
   // shows up as a mismatch.
   const struct {
      const char *path;
      uint32_t mask;
      VmVmdbPathFn fn;
   } expected[] = {
      {"qor/guestTools/installState/new", 6, ToolsInstall_OnRequest},
      {"qor/control/usbListRefresh", 6, VmdbReq_OnUsbListRefresh},
      {"qor/usbCmd/##/op", 6, VmdbReq_OnUsbCommand},
      {"qor/rawCfgState/new", 6, VmdbReq_OnRawCfgStateRequest},
      {"qor/cfgState/new", 6, VmdbReq_OnCfgStateRequest},
      {"qor/cfgState/val", 5, VmdbReq_OnCfgStateChanged},
      {"qor/remDev/#/connectState/new", 6, VmdbReq_OnRemDevRequest},
      {"qor/media/cmd/##/op", 6, VmdbReq_OnMediaCommand},
      {"qor/control/grabState", 5, VmdbReq_OnGrabStateChanged},
      {"qor/control/optionA", 6, VmdbReq_OnCoreOptionA},
      {"qor/hotplug/##/op", 6, VmdbReq_OnHotPlugCommand},
      {"qor/control/optionB", 6, VmdbReq_OnCoreOptionB},
      {"qor/control/optionLevel", 6, VmdbReq_OnCoreOptionInt},
      {"qor/snapshot/cmd/##/op", 6, VmdbReq_OnSnapshotCommand},
      {"qor/testOnly/cmd/##/op", 6, VmdbReq_OnDiskCommand},
      {"qor/security/passwordChangeStart/toggle", 2, VmdbReq_OnPasswordChange},
      {"qor/policy/cmd/##/op", 6, VmdbReq_OnPolicyCommand},
      {"qor/plenar/cmd/##/op", 6, VmdbReq_OnDisplayCommand},
      {"qor/ghIntegration/cmd/##/op", 6, VmdbReq_OnGuestCommand},
      {"qor/guestTools/shareList", 5, VmdbReq_OnToolsReportOption},
      {"qor/guestTools/options/syncTime", 6, VmdbReq_OnToolsOptionA},
      {"qor/guestTools/options/clipboardEnabled", 6, VmdbReq_OnToolsOptionB},
      {"qor/guestTools/options/autologonEnabled", 6, VmdbReq_OnToolsBoolOption},
      {"qor/control/streamPrefetch", 6, VmdbReq_OnStorageOption},
      {"qor/control/notify", 5, VmdbReq_OnCoreNotify},
      {"qor/cfgState/val/snapshot/rollingTier", 5, VmdbReq_OnRollingTiersChanged},
      {"qor/control/changeCounter", 0, VmdbReq_OnCounterChange},
   };
   size_t count = 0;
   const VmdbReqRow *table = VmdbReq_GetTable(&count);
   // This has to stop the test on a mismatch, since the loop below indexes both arrays with the
   // same count.
   ASSERT_EQ(count, sizeof expected / sizeof expected[0]);
   for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(i + 1);
      EXPECT_STREQ(table[i].path, expected[i].path);
      EXPECT_EQ(table[i].mask, expected[i].mask);
      EXPECT_EQ(table[i].fn, expected[i].fn);
   }

   /* Registered on a context of its own: each row is there once; removal leaves none. */
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &ctx));
   ASSERT_EQ(0, VmdbReq_RegisterAll(ctx));
   ASSERT_EQ(0, VmdbReq_UnregisterAll(ctx));
   for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(table[i].path);
      // A result of 1 means there was no such callback left to remove; 0, expected further down,
      // means one was removed.
      EXPECT_EQ(Vmdb_RemovePathCallback(ctx, table[i].path,
                                        reinterpret_cast<void *>(table[i].fn)),
                1);
   }
   // The second registration shows that removal leaves the context usable, and gives the loop
   // below rows to take off one by one.
   ASSERT_EQ(0, VmdbReq_RegisterAll(ctx));
   for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(table[i].path);
      // This row is taken off through its own call and not by path and handler, so the removal
      // result is not checked for it.
      if (table[i].fn == VmdbReq_OnCfgStateChanged) {
         VmdbReq_UnwatchCfgState();
         continue;
      }
      EXPECT_EQ(Vmdb_RemovePathCallback(ctx, table[i].path,
                                        reinterpret_cast<void *>(table[i].fn)),
                0);
   }
   // The context leaves the poll loop before it is freed, or the loop would be left with a
   // dangling context.
   Vmdb_PollUnregister(ctx);
   Vmdb_FreeCtx(ctx);
}

TEST_F(VmdbReqRegisterTest, ARequestWaitingAtRegistrationIsHandled)
{
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   char index[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_NewArrayIndex(client_, "qor/cfgState/req/#", index));
   char abs[VMDB_PATH_SIZE];
   // The request node carries the element's path as text. The absolute form does not depend on the
   // current path of the context that later reads it.
   ASSERT_EQ(0, Vmdb_GetAbsPath(client_, index, abs));
   // Makes sure of exactly one trailing slash, so that "val/..." and "status" can be appended
   // directly.
   std::string e = std::string(abs) + (abs[strlen(abs) - 1] == '/' ? "" : "/");
   ASSERT_EQ(0, Vmdb_SetInt(client_, (e + "val/generationNo").c_str(), -1));
   ASSERT_EQ(0, Vmdb_Set(client_, (e + "val/annotation").c_str(), "waiting"));
   // The path is written last, when the element is already filled in, so whoever follows it finds
   // the complete request.
   ASSERT_EQ(0, Vmdb_Set(client_, VMDBREQ_PATH_CFG_NEW, e.c_str()));
   // No request callback is registered during these turns, so the "done" seen later can only come
   // from the registration.
   Serve();
   EXPECT_EQ(Get(e + "status"), "");

   ASSERT_TRUE(VmdbReq_RegisterRequestCallbacks());
   Serve();
   EXPECT_EQ(Get(e + "status"), "done");
   char *annotation = Config_GetString(nullptr, "annotation");
   // EXPECT and not ASSERT, so that a mismatch still reaches the free below; the string belongs to
   // the caller.
   EXPECT_STREQ(annotation, "waiting");
   free(annotation);
   VmdbReq_UnregisterRequestCallbacks();
}

TEST_F(VmdbReqRegisterTest, TheSmallHandlersPassWhatTheyReadOn)
{
   // The handlers are called directly in this test, without registering a row. The root already
   // ends in a slash, as the relative paths are appended to it unchanged.
   const std::string root = VmVmdb_GetVmRoot();
   /* The option nodes: the new value parsed. */
   Fire(VmdbReq_OnCoreOptionA, root + VMDBREQ_PATH_OPTION_A, "1");
   Fire(VmdbReq_OnCoreOptionA, root + VMDBREQ_PATH_OPTION_A, "0");
   // Any non-zero number counts as on: "7" is recorded as "optionB 1".
   Fire(VmdbReq_OnCoreOptionB, root + VMDBREQ_PATH_OPTION_B, "7");
   Fire(VmdbReq_OnCoreOptionInt, root + VMDBREQ_PATH_OPTION_LEVEL, "-4");
   // The calls with a null change list show that these handlers do not take their input from it.
   VmdbReq_OnCoreNotify(nullptr, nullptr);
   VmdbReq_OnGrabStateChanged(nullptr, nullptr);
   VmdbReq_OnToolsReportOption(nullptr, nullptr);
   VmdbReq_OnToolsOptionA(nullptr, nullptr);
   VmdbReq_OnToolsOptionB(nullptr, nullptr);
   // This handler reads the node itself, so the value must be in the tree before the call; it is
   // passed on as the text "1". The prefetch option below works the same way, but passes a bool.
   ASSERT_EQ(0, Vmdb_SetBool(client_, VMDBREQ_PATH_TOOLS_BOOL, true));
   VmdbReq_OnToolsBoolOption(nullptr, nullptr);
   ASSERT_EQ(0, Vmdb_SetBool(client_, VMDBREQ_PATH_STREAM_PREFETCH, true));
   VmdbReq_OnStorageOption(nullptr, nullptr);
   EXPECT_EQ(gCalls, std::vector<std::string>({
                        "optionA 1",
                        "optionA 0",
                        "optionB 1",
                        "level -4",
                        "notify",
                        "grab",
                        "shareList",
                        "resend " TOOLS_OPTION_SYNC_TIME,
                        "resend " TOOLS_OPTION_COPY_PASTE,
                        "set " TOOLS_OPTION_AUTOLOGON " 1",
                        "prefetch 1",
                     }));

   /* Eject of index 0: passed on and answered; another operation name is left alone. */
   gCalls.clear();
   // The inputs of an operation lie below the op node, under the operation's name and "in".
   std::string e = Command("qor/media/cmd/##", VMDBREQ_OP_EJECT, {{"op/eject/in/index", "0"}});
   Fire(VmdbReq_OnMediaCommand, e + "op", VMDBREQ_OP_EJECT);
   Fire(VmdbReq_OnMediaCommand, e + "op", "other");
   EXPECT_EQ(gCalls, std::vector<std::string>({"eject 0"}));

   /* The counter: -1 becomes 1 (never 0), its own write is not counted again. */
   const struct {
      int32_t before;
      const char *after;
   } counters[] = {{-1, "1"}, {0, "1"}, {41, "42"}};
   for (const auto &c : counters) {
      // Each starting value differs from what the round before left in the node (1 both times), so
      // every set is a real change. From 41 the first call gives 42 and the second leaves 42.
      ASSERT_EQ(0, Vmdb_SetInt(client_, VMDBREQ_PATH_COUNTER, c.before));
      VmdbReq_OnCounterChange(nullptr, nullptr);
      EXPECT_EQ(Get(VMDBREQ_PATH_COUNTER), c.after) << c.before;
      VmdbReq_OnCounterChange(nullptr, nullptr);
      EXPECT_EQ(Get(VMDBREQ_PATH_COUNTER), c.after) << c.before;
   }

   /* The rolling tier list: every element's record handed over at once. */
   gCalls.clear();
   const char *tiers[][2] = {{"3", "daily"}, {"9", "hourly"}};
   ASSERT_EQ(0, Vmdb_BeginTransaction(client_));
   for (int i = 0; i < 2; i++) {
      std::string t = std::string(VMDBREQ_PATH_ROLLING_TIERS) + "/#" + std::to_string(i + 1) + "/";
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "uid").c_str(), tiers[i][0]));
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "interval").c_str(), "60"));
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "maximum").c_str(), "5"));
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "clientFlags").c_str(), "2"));
      // Only the first tier is live and only the second is recording, so a mix-up of the two flags
      // would show in the texts.
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "live").c_str(), i == 0 ? "1" : "0"));
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "recording").c_str(), i == 1 ? "1" : "0"));
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "displayName").c_str(), tiers[i][1]));
      ASSERT_EQ(0, Vmdb_Set(client_, (t + "description").c_str(), "d"));
   }
   ASSERT_EQ(0, Vmdb_SetInt(client_, VMDBREQ_PATH_ROLLING_COUNT, 2));
   ASSERT_EQ(0, Vmdb_EndTransaction(client_, true));
   VmdbReq_OnRollingTiersChanged(nullptr, nullptr);
   EXPECT_EQ(gCalls, std::vector<std::string>({"tiers 2"}));
   EXPECT_EQ(gTiers, std::vector<std::string>({"3 60 5 2 live daily/d", "9 60 5 2 rec hourly/d"}));

   /* The connection records: those with a negative last error go. */
   VmdbCtx *db = nullptr;
   // The connection records lie outside the machine root, hence a context at "/".
   ASSERT_EQ(0, VmVmdb_AllocCtxAtPath(nullptr, nullptr, "/", &db));
   int before = VmVmdb_CountEntries(nullptr);
   ASSERT_EQ(0, Vmdb_SetInt(db, "/db/connection/#t1/lastError", -14));
   ASSERT_EQ(0, Vmdb_SetInt(db, "/db/connection/#t2/lastError", 0));
   VmdbReq_OnConnectionChange(nullptr, nullptr);
   // Vmdb_Exists answers 1 for a missing node and 0 for a present one: #t1 with -14 is gone, #t2
   // with 0 has stayed.
   EXPECT_EQ(Vmdb_Exists(db, "/db/connection/#t1/"), 1);
   EXPECT_EQ(Vmdb_Exists(db, "/db/connection/#t2/"), 0);
   // Two records were added and one was removed, which leaves one more than before.
   EXPECT_EQ(VmVmdb_CountEntries(nullptr), before + 1);
   Vmdb_FreeCtx(db);
}

TEST_F(VmdbReqRegisterTest, APolicyCommandWithoutAPolicyStateAnswersAnError)
{
   const struct {
      const char *array;
      const char *op;
      VmVmdbPathFn fn;
   } cases[] = {
      {"qor/policy/cmd/##", "recordSnapshotUID", VmdbReq_OnPolicyCommand},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.array);
      // The element gets no inputs, so it has neither type nor uid. PolicyCommand turns a refusal
      // by PolicyEnforce_RecordSnapshot into -1, the code expected here.
      std::string e = Command(c.array, c.op);
      Fire(c.fn, e + "op", c.op);
      // The handler steps from the op node up to its parent to answer, so the status lies beside
      // "op" in the element.
      EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   }
}

TEST_F(VmdbReqRegisterTest, TheCheckpointFlagAndTheRestoreValueAreNodesOfTheSchema)
{
   // Both values are written and read back, so a setter that ignored its argument would fail one
   // of the two checks.
   Checkpoint_SetVmdbBusy(true);
   EXPECT_EQ(Get(SUSPEND_VMDB_BUSY), "1");
   Checkpoint_SetVmdbBusy(false);
   EXPECT_EQ(Get(SUSPEND_VMDB_BUSY), "0");
   // A value is stored first so that the clearing call has something to remove.
   ASSERT_EQ(0, Vmdb_Set(client_, SUSPEND_VMDB_RESTORE, "/vm/machine.pqss"));
   Checkpoint_ClearVmdbRestore();
   EXPECT_EQ(Get(SUSPEND_VMDB_RESTORE), "");
}

}  // namespace
