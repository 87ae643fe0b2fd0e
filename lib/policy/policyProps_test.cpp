/*
 * policyProps_test.cpp --
 *
 *    Tests of the policy table over the tree: every row against the
 *    declared schema, typed reads and writes (a string without value, 64-bit
 *    values, a NULL output in the middle, a failed write), the pending
 *    set-up work, the creation of a state from its server properties and
 *    the one-property accessors.
 */
#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"
#include "policy/jexaScInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "productState/productState.h"

namespace {

class PolicyPropsTest : public PolicyTest {};

TEST_F(PolicyPropsTest, EveryRowNamesADeclaredNodeOfItsType)
{
   /* Host quarantine has no nodes in the schema; the policy layer never uses these rows. */
   const int undeclared[] = {96, 97, 99};
   for (int id = 0; id < POLICY_PROP_COUNT; id++) {
      const PolicyPropertyInfo *info = Policy_GetPropertyInfo(id);
      if (info == nullptr) {
         continue;
      }
      SCOPED_TRACE(id);
      ASSERT_GE(info->type, POLICY_TYPE_STRING);
      ASSERT_LE(info->type, POLICY_TYPE_BOOL);
      if (strncmp(info->path, "../", 3) == 0) {
         continue;
      }
      std::string path = std::string(kBase) + info->path;
      if (path.back() != '/') {
         path += '/';
      }
      VmdbSchemaNode node = {};
      VmdbError rc = Vmdb_GetSchemaNode(db_, path.c_str(), &node);
      if (std::find(std::begin(undeclared), std::end(undeclared), id) != std::end(undeclared)) {
         EXPECT_LT(rc, 0) << info->path;
         continue;
      }
      ASSERT_GE(rc, 0) << info->path;
      uint32_t type = node.type;
      Vmdb_FreeSchemaNode(db_, &node);
      switch (info->type) {
      case POLICY_TYPE_STRING:
         EXPECT_TRUE(type == VMDB_TYPE_STRING || type == VMDB_TYPE_ENUM ||
                     type == VMDB_TYPE_CHOICE)
            << info->path << " " << type;
         break;
      case POLICY_TYPE_INT32:
      case POLICY_TYPE_INT64:
         EXPECT_EQ(type, (uint32_t)VMDB_TYPE_INTEGER) << info->path;
         break;
      case POLICY_TYPE_BOOL:
         EXPECT_EQ(type, (uint32_t)VMDB_TYPE_BOOLEAN) << info->path;
         break;
      }
   }
   for (int gap : {3, 4, 5, 6, 7, 124, 125}) {
      EXPECT_EQ(Policy_GetPropertyInfo(gap), nullptr) << gap;
   }
   EXPECT_EQ(Policy_GetPropertyInfo(160), nullptr);
   EXPECT_EQ(Policy_GetPropertyInfo(-1), nullptr);
}

TEST_F(PolicyPropsTest, PropertiesReadAndWriteTheTreeByTheirTypes)
{
   const int64_t big = ((int64_t)1 << 40) + 7;
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_MVMTID, "master-1", 14, 8443, 20, big,
                                  POLICY_PROP_REVOKED, 1, POLICY_PROP_END),
             0);
   EXPECT_EQ(Get("header/support/mvmtid"), "master-1");
   EXPECT_EQ(Get("header/policyServer/port"), "8443");
   EXPECT_EQ(Get("policySet/expiration/validFrom"), std::to_string(big));
   EXPECT_EQ(Get("metadata/revoked"), "1");

   Set("policySet/expiration/validTill", "-1");
   char *id = nullptr;
   char stale[] = "stale";
   char *none = stale;
   int32_t port = 0;
   int64_t from = 0, till = 0;
   bool revoked = false;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_MVMTID, &id, POLICY_PROP_PACKAGE_ID, &none,
                                  14, &port, 20, &from, 21, &till, POLICY_PROP_REVOKED, &revoked,
                                  POLICY_PROP_END),
             0);
   EXPECT_STREQ(id, "master-1");
   EXPECT_EQ(none, nullptr);   /* no value: NULL, not "" */
   EXPECT_EQ(port, 8443);
   EXPECT_EQ(from, big);
   EXPECT_EQ(till, -1);
   EXPECT_TRUE(revoked);
   free(id);

   /* An empty list does nothing. */
   EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_END), 0);
   EXPECT_EQ(Policy_SetProperties(policy_, POLICY_PROP_END), 0);
}

TEST_F(PolicyPropsTest, ANullOutputOrAnIdOutsideTheTableStopsTheList)
{
   Set("metadata/instanceid", "inst-9");
   Set("policySet/updateFrequency", "42");
   struct {
      const char *what;
      int secondId;
      bool nullOutput;
   } cases[] = {
      {"null output", 17, true},
      {"gap in the table", 5, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      char *instance = nullptr;
      int32_t frequency = -5;
      EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_INSTANCE_ID, &instance, c.secondId,
                                     c.nullOutput ? nullptr : &frequency, 17, &frequency,
                                     POLICY_PROP_END),
                15);
      EXPECT_STREQ(instance, "inst-9");   /* filled before the stop */
      EXPECT_EQ(frequency, -5);          /* never reached */
      free(instance);
   }
}

TEST_F(PolicyPropsTest, AFailedWriteAnswersOneAndKeepsTheEarlierWrites)
{
   /* 88 is a one-of node; 103 lies outside this tree's schema. */
   EXPECT_EQ(Policy_SetProperties(policy_, POLICY_PROP_INSTANCE_ID, "a", POLICY_PROP_SIG_CHECKING,
                                  "bogus", POLICY_PROP_PACKAGE_ID, "b", POLICY_PROP_END),
             1);
   EXPECT_EQ(Get("metadata/instanceid"), "a");
   EXPECT_EQ(Get("metadata/packageid"), "");
   EXPECT_EQ(Policy_SetProperties(policy_, 103, 1, POLICY_PROP_END), 1);
   EXPECT_EQ(Policy_SetProperties(policy_, 124, 1, POLICY_PROP_END), 15);
   EXPECT_EQ(Policy_SetProperties(nullptr, POLICY_PROP_END), 15);
}

TEST_F(PolicyPropsTest, PendingSetupWorkComesFromTheTree)
{
   struct {
      const char *what;
      std::vector<std::pair<const char *, const char *>> values;
      PolicyMVMAction expected;
   } cases[] = {
      {"schema defaults",
       {},
       {true, true, false, false, true, false, true, false, false}},
      {"all done",
       {{"metadata/needsRuntimeCryptoSetup", "0"},
        {"metadata/needsActivation", "0"},
        {"metadata/needsMACSetup", "0"}},
       {false, false, false, false, false, false, false, false, false}},
      {"revert snapshot still to take",
       {{"metadata/needsRuntimeCryptoSetup", "0"},
        {"metadata/needsActivation", "0"},
        {"pkgSettings/revertToInstall", "1"},
        {"metadata/revertToInstalledSnapshotUID", "-1"},
        {"metadata/needsPolicyUpdate", "1"},
        {"metadata/needsUpgrade", "1"}},
       {false, false, false, true, true, true, true, true, false}},
      {"revert snapshot taken",
       {{"metadata/needsRuntimeCryptoSetup", "0"},
        {"metadata/needsActivation", "0"},
        {"pkgSettings/revertToInstall", "1"},
        {"metadata/revertToInstalledSnapshotUID", "4"}},
       {false, false, false, false, false, false, true, false, false}},
      {"replaced by another instance",
       {{"metadata/needsRuntimeCryptoSetup", "0"},
        {"metadata/needsActivation", "0"},
        {"metadata/replaced", "1"}},
       {false, false, false, false, false, false, true, false, true}},
      {"replaced before the activation",
       {{"metadata/needsRuntimeCryptoSetup", "0"}, {"metadata/replaced", "1"}},
       {false, true, false, false, true, false, true, false, false}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_GE(Vmdb_Unset(ctx_, "/policy/val/metadata"), 0);
      ASSERT_GE(Vmdb_Unset(ctx_, "/policy/val/pkgSettings"), 0);
      for (const auto &v : c.values) {
         Set(v.first, v.second);
      }
      PolicyMVMAction *a = Policy_GetMVMAction(policy_);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->needsRuntimeCryptoSetup, c.expected.needsRuntimeCryptoSetup);
      EXPECT_EQ(a->needsActivation, c.expected.needsActivation);
      EXPECT_EQ(a->needsImageCustomization, c.expected.needsImageCustomization);
      EXPECT_EQ(a->needsRevertSnapshot, c.expected.needsRevertSnapshot);
      EXPECT_EQ(a->setupNeeded, c.expected.setupNeeded);
      EXPECT_EQ(a->needsPolicyUpdate, c.expected.needsPolicyUpdate);
      EXPECT_EQ(a->needsMACSetup, c.expected.needsMACSetup);
      EXPECT_EQ(a->needsUpgrade, c.expected.needsUpgrade);
      EXPECT_EQ(a->needsReactivation, c.expected.needsReactivation);
      free(a);
   }
   LogCapture log;
   EXPECT_EQ(Policy_GetMVMAction(nullptr), nullptr);
   EXPECT_TRUE(log.Has("Policy_GetMVMAction: error getting properties: 15."));
}

TEST_F(PolicyPropsTest, AServerStateWithoutAUsableClientLibraryIsRefused)
{
   if (gJexaScXmlRpc.call2 != nullptr) {
      GTEST_SKIP() << "the client library is already loaded in this process";
   }
   /* The library directory holds a client that lacks an entry point. */
   ASSERT_EQ(system(("mkdir -p '" + root_.path("lib") + "'").c_str()), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("lib/libxmlrpc_client.so.3"),
                                     TestSupport_ReadFile(PQ_JEXA_STUB)));
   JexaScSession *stored = nullptr;
   ASSERT_EQ(JexaSc_SessionNew(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "http://m:1/",
                               &stored),
             0);
   char *packed = JexaSc_SessionSerialize(stored);
   JexaSc_FreeSession(stored);
   Set("header/policyServer/useServer", "1");
   Set("metadata/session", packed);
   free(packed);
   PolicyState *state = reinterpret_cast<PolicyState *>(1);
   LogCapture log;
   testing::internal::CaptureStdout();
   EXPECT_EQ(Policy_CreateState(ctx_, kBase, root_.path("lib").c_str(), &state), 19);
   testing::internal::GetCapturedStdout();
   EXPECT_EQ(state, nullptr);
   EXPECT_TRUE(log.Has("Policy_CreateState could not initialize jexasc lib."));
}

TEST_F(PolicyPropsTest, AStateIsCreatedFromItsServerProperties)
{
   JexaScSession *stored = nullptr;
   ASSERT_EQ(JexaSc_SessionNew(nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                               "https://mgmt.example:443/jexa/xmlrpc", &stored),
             0);
   stored->sessionId = strdup("sid-7");
   char *packed = JexaSc_SessionSerialize(stored);
   ASSERT_NE(packed, nullptr);
   JexaSc_FreeSession(stored);
   struct {
      const char *what;
      const char *useServer;
      const char *session;
      bool rebuilt;
      bool emptied;
   } cases[] = {
      {"standalone", "0", packed, false, false},
      {"server without a session", "1", "", false, false},
      {"server with a session text that does not parse", "1", "server = \"x\"\n", false, true},
      {"server with a packed session", "1", packed, true, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Set("header/policyServer/useServer", c.useServer);
      Set("metadata/session", c.session);
      PolicyState *state = reinterpret_cast<PolicyState *>(1);
      LogCapture log;
      ASSERT_EQ(Policy_CreateState(ctx_, kBase, root_.path("lib").c_str(), &state), 0);
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->usesServer, c.useServer[0] == '1');
      EXPECT_STREQ(Policy_GetBasePath(state), kBase);
      if (c.rebuilt) {
         ASSERT_NE(state->session, nullptr);
         EXPECT_STREQ(state->session->sessionId, "sid-7");
         EXPECT_STREQ(state->session->url, "https://mgmt.example:443/jexa/xmlrpc");
         EXPECT_FALSE(state->session->connected);
      } else {
         EXPECT_EQ(state->session, nullptr);
      }
      EXPECT_EQ(log.Has("Policy_CreateState: session in unexpected format."), c.emptied);
      EXPECT_EQ(Get("metadata/session"), c.emptied ? "" : c.session);
      EXPECT_EQ(Policy_DestroyState(state), 0);
   }
   free(packed);
   PolicyState *state = nullptr;
   EXPECT_EQ(Policy_CreateState(nullptr, kBase, nullptr, &state), 15);
   EXPECT_EQ(Policy_DestroyState(nullptr), 0);
}

bool
FilterPresent(void)
{
   return true;
}

TEST_F(PolicyPropsTest, TheOnePropertyAccessorsReadTheirProperties)
{
   EXPECT_FALSE(Policy_IsTarpoJexa(nullptr));
   EXPECT_FALSE(Policy_IsTarpoJexa(policy_));
   Set("header/support/tarpoJexa", "1");
   EXPECT_TRUE(Policy_IsTarpoJexa(policy_));

   EXPECT_TRUE(Policy_CheckNotRevoked(policy_));
   Set("metadata/revoked", "1");
   EXPECT_FALSE(Policy_CheckNotRevoked(policy_));
   EXPECT_FALSE(Policy_CheckNotRevoked(nullptr));

   bool finalized = true;
   EXPECT_EQ(Policy_CheckFinalization(nullptr, &finalized), 15);
   EXPECT_EQ(Policy_CheckFinalization(policy_, nullptr), 15);
   ASSERT_EQ(Policy_CheckFinalization(policy_, &finalized), 0);
   EXPECT_FALSE(finalized);
   Set("metadata/policiesFinalized", "1");
   ASSERT_EQ(Policy_CheckFinalization(policy_, &finalized), 0);
   EXPECT_TRUE(finalized);

   char *eula = nullptr;
   EXPECT_EQ(Policy_CheckCustomEULA(policy_, nullptr), 15);
   ASSERT_EQ(Policy_CheckCustomEULA(policy_, &eula), 0);
   EXPECT_EQ(eula, nullptr);
   Set("pkgSettings/customEULA/path", "eula.txt");
   ASSERT_EQ(Policy_CheckCustomEULA(policy_, &eula), 0);
   EXPECT_STREQ(eula, "eula.txt");
   free(eula);

   EXPECT_TRUE(Policy_CheckKeyboardFilter(policy_));   /* not asked for */
   Set("policySet/runtimePreferences/useKeyboardFilter", "1");
   EXPECT_FALSE(Policy_CheckKeyboardFilter(policy_));
   Policy_SetKbdFilterFn(FilterPresent);
   EXPECT_TRUE(Policy_CheckKeyboardFilter(policy_));
   Policy_SetKbdFilterFn(nullptr);

   char *name = Policy_GetProductMsgName();
   char *admin = Policy_GetAdminMsgName();
   EXPECT_STREQ(name, "Jexa");
   EXPECT_STREQ(admin, "Jexa");
   free(name);
   free(admin);
   ProductState_Set(ProductState_GetProduct(), nullptr, nullptr, 1, 32);
   name = Policy_GetProductMsgName();
   admin = Policy_GetAdminMsgName();
   EXPECT_STREQ(name, "local desktop");
   EXPECT_STREQ(admin, "Lorn");
   free(name);
   free(admin);
   ProductState_Reset();
}

}  // namespace
