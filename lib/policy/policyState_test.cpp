/*
 * policyState_test.cpp --
 *
 *    Tests of the policy state: typed properties, the policy file written
 *    encrypted and read back, a clone that lives apart from its source,
 *    saving under another machine's path (refused for an unmanaged one,
 *    which keeps every file as it was; a failed commit mapped by its
 *    kind), the guarded property, the set-up settings in their order with
 *    the three-entry list in VMDB, and the kind names.
 */
#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <dirent.h>

#include <cstdlib>
#include <set>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "snapshot/snapshot.h"

namespace {

std::set<std::string>
List(const std::string &dir)
{
   std::set<std::string> names;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      names.insert(e->d_name);
   }
   if (d != nullptr) {
      closedir(d);
   }
   return names;
}

/* A managed machine in dir: its configuration, its policy file and (when asked) its key file. */
std::string
MakeManagedVM(const std::string &dir, bool withKeyFile)
{
   std::string cfg = dir + "/vm.qor";
   EXPECT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\n"));
   EXPECT_TRUE(TestSupport_WriteFile(dir + "/vm.pqpl", "old = \"1\"\n"));
   if (withKeyFile) {
      KeySafeUserRing *ring = PolicyTest_MakeKeyRing(dir + "/vm.pqpl");
      EXPECT_NE(ring, nullptr);
      KeySafeUserRing_Destroy(ring);
   }
   return cfg;
}

SnapshotError gCommitResult = 0;
uint64_t
FailingCommit(const char *)
{
   return gCommitResult;
}

class PolicyStateTest : public PolicyTest {};

TEST_F(PolicyStateTest, PropertiesKeepTheirTypesAndRefuseUnknownOrUnsetIds)
{
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_GUARD, 1, POLICY_PROP_SETUP_VALUE_A, -7,
                                  POLICY_PROP_SETUP_TIME, (int64_t)1 << 40,
                                  POLICY_PROP_EXIT_BEHAVIOR, "keep", POLICY_PROP_END),
             0);
   bool guard = false;
   int32_t a = 0;
   int64_t t = 0;
   char *text = nullptr;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_GUARD, &guard, POLICY_PROP_SETUP_VALUE_A,
                                  &a, POLICY_PROP_SETUP_TIME, &t, POLICY_PROP_EXIT_BEHAVIOR, &text,
                                  POLICY_PROP_END),
             0);
   EXPECT_TRUE(guard);
   EXPECT_EQ(a, -7);
   EXPECT_EQ(t, (int64_t)1 << 40);
   EXPECT_STREQ(text, "keep");
   free(text);

   int32_t v;
   EXPECT_EQ(Policy_SetProperties(policy_, 5, 1, POLICY_PROP_END), 15);
   EXPECT_EQ(Policy_GetProperties(policy_, 5, &v, POLICY_PROP_END), 15);
   EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SETUP_VALUE_B, &v, POLICY_PROP_END), 15);
   EXPECT_EQ(Policy_GetProperties(nullptr, POLICY_PROP_SETUP_VALUE_B, &v, POLICY_PROP_END), 15);
}

TEST_F(PolicyStateTest, APolicyFileWrittenWithAKeyCacheReadsBackOnlyWithIt)
{
   std::string path = root_.path("other.pqpl");
   KeySafeUserRing *ring = PolicyTest_MakeKeyRing(path);
   ASSERT_NE(ring, nullptr);

   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_DJ_PASSWORD, "s3cret-pw",
                                  POLICY_PROP_CACHE_LIFETIME, (int64_t)3600, POLICY_PROP_END),
             0);
   ASSERT_EQ(Policy_WritePolicyFile(policy_, path.c_str(), ring), 0);
   EXPECT_EQ(TestSupport_ReadFile(path).find("s3cret-pw"), std::string::npos);

   PolicyState *other = nullptr;
   ASSERT_EQ(Policy_CreateStateWithFile(ctx_, kBase, nullptr, nullptr, &other), 0);
   EXPECT_NE(Policy_LoadPolicyFile(other, path.c_str(), nullptr), 0);
   ASSERT_EQ(Policy_LoadPolicyFile(other, path.c_str(), ring), 0);
   char *pw = nullptr;
   int64_t lifetime = 0;
   ASSERT_EQ(Policy_GetProperties(other, POLICY_PROP_DJ_PASSWORD, &pw,
                                  POLICY_PROP_CACHE_LIFETIME, &lifetime, POLICY_PROP_END),
             0);
   EXPECT_STREQ(pw, "s3cret-pw");
   EXPECT_EQ(lifetime, 3600);
   free(pw);
   Policy_DestroyState(other);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(PolicyStateTest, AClonedStateReadsAndWritesApartFromItsSource)
{
   ASSERT_EQ(JexaSc_SessionNew(nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                               "https://mgmt.example:443/", &policy_->session),
             0);
   policy_->session->sessionId = strdup("sid-1");
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_SETUP_VALUE_A, 1, POLICY_PROP_END), 0);

   PolicyState *clone = nullptr;
   ASSERT_EQ(Policy_CloneState(policy_, &clone), 0);
   ASSERT_NE(clone->session, nullptr);
   EXPECT_NE(clone->session, policy_->session);
   EXPECT_STREQ(clone->session->url, "https://mgmt.example:443/");
   EXPECT_STREQ(clone->session->sessionId, "sid-1");
   EXPECT_NE(Policy_GetVmdbCtx(clone), Policy_GetVmdbCtx(policy_));
   EXPECT_STREQ(Policy_GetBasePath(clone), kBase);

   ASSERT_EQ(Policy_SetProperties(clone, POLICY_PROP_SETUP_VALUE_A, 2, POLICY_PROP_END), 0);
   int32_t a = 0;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SETUP_VALUE_A, &a, POLICY_PROP_END), 0);
   EXPECT_EQ(a, 1);
   /* The tree itself is shared: a value written through the clone is read by the source. */
   EXPECT_FALSE(Policy_VmdbSetBool(clone, true, "metadata/revoked"));
   EXPECT_TRUE(Policy_VmdbGetBool(policy_, "metadata/revoked", false));
   Policy_DestroyState(clone);
   EXPECT_FALSE(Policy_VmdbGetBool(policy_, "metadata/noSuchValue", false));
   EXPECT_TRUE(Policy_VmdbSetBool(policy_, true, "metadata/noSuchValue"));

   EXPECT_EQ(Policy_CloneState(nullptr, &clone), 15);
   EXPECT_EQ(Policy_CloneState(policy_, nullptr), 15);
}

/*
 * A state over a context of the database's own process, which its peers'
 * access rules do not judge, writes as that context does; over another
 * context it stays judged. (The VM process's case: its policy state writes
 * the customization progress into a tree that only the rules open.)
 */
TEST_F(PolicyStateTest, AStateKeepsItsContextsStandingBeforeTheAccessRules)
{
   for (uintptr_t bypass : {(uintptr_t)0, (uintptr_t)1}) {
      SCOPED_TRACE(bypass);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx_, VMDB_CTXPARAM_POLICY_BYPASS, bypass), 0);
      PolicyState *state = nullptr;
      ASSERT_EQ(Policy_CreateState(ctx_, kBase, nullptr, &state), 0);
      uintptr_t value = 7;
      EXPECT_GE(Vmdb_GetCtxParam(Policy_GetVmdbCtx(state), VMDB_CTXPARAM_POLICY_BYPASS, &value), 0);
      EXPECT_EQ(value, bypass);
      Policy_DestroyState(state);
   }
}

TEST_F(PolicyStateTest, SavingUnderAnotherMachinesPathNeedsAManagedMachineAndItsKeys)
{
   /* No path: the state's own file. */
   ASSERT_EQ(Policy_SavePolicyFileAt(policy_, nullptr), 0);
   EXPECT_TRUE(PolicyTest_Exists(policyFile_));

   EXPECT_EQ(Policy_SavePolicyFileAt(nullptr, "/x/vm.qor"), 15);

   /* Not managed: nothing is written anywhere. */
   std::string plain = root_.path("plain");
   ASSERT_EQ(mkdir(plain.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(plain + "/vm.qor", "config.version = \"8\"\n"));
   auto before = List(plain);
   EXPECT_EQ(Policy_SavePolicyFileAt(policy_, (plain + "/vm.qor").c_str()), 17);
   EXPECT_EQ(List(plain), before);
   EXPECT_EQ(TestSupport_ReadFile(plain + "/vm.qor"), "config.version = \"8\"\n");

   /* Managed but without its obfuscation key: 9, the policy file as it was. */
   std::string nokey = root_.path("nokey");
   ASSERT_EQ(mkdir(nokey.c_str(), 0700), 0);
   std::string cfg = MakeManagedVM(nokey, false);
   EXPECT_EQ(Policy_SavePolicyFileAt(policy_, cfg.c_str()), 9);
   EXPECT_EQ(TestSupport_ReadFile(nokey + "/vm.pqpl"), "old = \"1\"\n");

   /* Managed: written with the key beside it. */
   std::string managed = root_.path("managed");
   ASSERT_EQ(mkdir(managed.c_str(), 0700), 0);
   cfg = MakeManagedVM(managed, true);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_GUARDED_VALUE, 42, POLICY_PROP_END), 0);
   ASSERT_EQ(Policy_SavePolicyFileAt(policy_, cfg.c_str()), 0);
   KeySafeUserRing *ring = nullptr;
   ASSERT_TRUE(KeySafeUserRing_CreateObfuscation((managed + "/vm.pqpl").c_str(), &ring));
   PolicyState *other = nullptr;
   ASSERT_EQ(Policy_CreateStateWithFile(ctx_, kBase, nullptr, nullptr, &other), 0);
   ASSERT_EQ(Policy_LoadPolicyFile(other, (managed + "/vm.pqpl").c_str(), ring), 0);
   int32_t v = 0;
   EXPECT_EQ(Policy_GetProperties(other, POLICY_PROP_GUARDED_VALUE, &v, POLICY_PROP_END), 0);
   EXPECT_EQ(v, 42);
   Policy_DestroyState(other);
   KeySafeUserRing_Destroy(ring);

   /* A failed commit to a roaming master: by its kind. */
   struct {
      SnapshotError err;
      int result;
   } commits[] = {
      {SnapshotMakeError(SNAPSHOT_FILEIO, 2), 17},
      {SnapshotMakeError(SNAPSHOT_MASTERWRITE), 9},
      {SnapshotMakeError(SNAPSHOT_DISKLIB, 3), 9},
   };
   PolicySetCommitPolicyFilesFn(FailingCommit);
   for (const auto &c : commits) {
      gCommitResult = c.err;
      EXPECT_EQ(Policy_SavePolicyFileAt(policy_, cfg.c_str()), c.result);
   }
   PolicySetCommitPolicyFilesFn(nullptr);
}

TEST_F(PolicyStateTest, TheGuardedPropertyIsStoredOnlyUnderItsGuard)
{
   LogCapture log;
   EXPECT_EQ(Policy_SetGuardedProperty(policy_, 0), 0);
   EXPECT_EQ(Policy_SetGuardedProperty(nullptr, 3), 0);
   EXPECT_FALSE(PolicyTest_Exists(policyFile_));
   EXPECT_EQ(Policy_SetGuardedProperty(policy_, 3), 15);   /* the guard is not set */
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_GUARD, 0, POLICY_PROP_END), 0);
   EXPECT_EQ(Policy_SetGuardedProperty(policy_, 3), 15);
   EXPECT_FALSE(PolicyTest_Exists(policyFile_));
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_GUARD, 1, POLICY_PROP_END), 0);
   EXPECT_EQ(Policy_SetGuardedProperty(policy_, 3), 0);
   int32_t v = 0;
   EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_GUARDED_VALUE, &v, POLICY_PROP_END), 0);
   EXPECT_EQ(v, 3);
   EXPECT_TRUE(PolicyTest_Exists(policyFile_));
   EXPECT_TRUE(log.Has("Policy_SetGuardedProperty"));
}

TEST_F(PolicyStateTest, SetupSettingsAreWrittenInTheirOrderWithTheListInVmdb)
{
   PolicySetupSettings s = {};
   s.valueA = 11;
   s.valueB = 22;
   s.tripleFlag = true;
   s.tripleSecond = 500;
   s.tripleThird = 600;
   for (int i = 0; i < 5; i++) {
      s.values[i] = 100 + i;
   }
   s.flag1 = true;
   s.flag3 = true;
   s.updateCacheExpiration = true;

   /* The cache expiration cannot be updated (no lifetime): the first step only. */
   EXPECT_NE(Policy_WriteSetupSettings(policy_, nullptr, &s), 0);
   int32_t v = 0;
   int64_t t = 0;
   EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SETUP_VALUE_A, &v, POLICY_PROP_END), 0);
   EXPECT_EQ(v, 11);
   EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SETUP_TIME, &t, POLICY_PROP_END), 15);

   /* The list cannot be written (a base path outside the schema): up to the set-up time. */
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_CACHE_LIFETIME, (int64_t)-1,
                                  POLICY_PROP_END),
             0);
   PolicyState *outside = nullptr;
   ASSERT_EQ(Policy_CloneState(policy_, &outside), 0);
   outside->basePath = "/policy/";
   EXPECT_EQ(Policy_WriteSetupSettings(outside, nullptr, &s), 1);
   EXPECT_EQ(Policy_GetProperties(outside, POLICY_PROP_SETUP_TIME, &t, POLICY_PROP_END), 0);
   EXPECT_GT(t, 1700000000);
   EXPECT_EQ(Policy_GetProperties(outside, POLICY_PROP_SETUP_FIRST, &v, POLICY_PROP_END), 15);
   Policy_DestroyState(outside);

   /* Whole: every property, the twelve list values, and the policy file. */
   ASSERT_EQ(Policy_WriteSetupSettings(policy_, nullptr, &s), 0);
   int64_t expires = 0;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_CACHE_EXPIRE_TIME, &expires,
                                  POLICY_PROP_END),
             0);
   EXPECT_EQ(expires, -1);
   int32_t reset = 1;
   bool f1 = false, f2 = true, f3 = false;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SETUP_RESET, &reset, POLICY_PROP_SETUP_FIRST, &v,
                                  POLICY_PROP_SETUP_FLAG1, &f1, POLICY_PROP_SETUP_FLAG2, &f2,
                                  POLICY_PROP_SETUP_FLAG3, &f3, POLICY_PROP_END),
             0);
   EXPECT_EQ(reset, 0);
   EXPECT_EQ(v, 100);
   EXPECT_TRUE(f1);
   EXPECT_FALSE(f2);
   EXPECT_TRUE(f3);
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SETUP_LAST, &v, POLICY_PROP_END), 0);
   EXPECT_EQ(v, 104);
   const struct {
      const char *enabled;
      const char *value;
   } list[3] = {{"1", "-1"}, {"1", "500"}, {"0", "600"}};
   for (int i = 0; i < 3; i++) {
      std::string e = "metadata/setupList/#" + std::to_string(i) + "/";
      EXPECT_EQ(Get(e + "enabled"), list[i].enabled) << i;
      EXPECT_EQ(Get(e + "value"), list[i].value) << i;
      EXPECT_EQ(Get(e + "used"), "0") << i;
      EXPECT_EQ(Get(e + "limit"), "0") << i;
   }
   EXPECT_TRUE(PolicyTest_Exists(policyFile_));

   /* Written again with another first flag: the list is replaced, not added to. */
   s.tripleFlag = false;
   ASSERT_EQ(Policy_VmdbWriteTriple(policy_, false, 7, 8), 0);
   EXPECT_EQ(Get("metadata/setupList/#0/enabled"), "0");
   EXPECT_EQ(Get("metadata/setupList/#2/value"), "8");
   int32_t count = 0;
   ASSERT_GE(Vmdb_CountArrayEntries(ctx_, "/policy/val/metadata/setupList/#", &count), 0);
   EXPECT_EQ(count, 3);
}

TEST_F(PolicyStateTest, KindNamesCompareWithoutCase)
{
   const struct {
      const char *text;
      int kind;
      bool logged;
   } cases[] = {
      {nullptr, 0, false}, {"ondex", 0, false}, {"REIMAGE", 1, false},
      {"Crypto", 2, false}, {"pocket", 0, true},
   };
   for (const auto &c : cases) {
      LogCapture log;
      EXPECT_EQ(Policy_ParseKind(c.text), c.kind) << (c.text ? c.text : "(null)");
      EXPECT_EQ(log.Has("Policy_ParseKind"), c.logged);
   }
}

TEST(PolicySession, ASessionCopiesWithItsKeyPassword)
{
   const uint8_t hash[20] = {1, 2, 3};
   JexaScSession *s = nullptr;
   ASSERT_EQ(JexaSc_SessionNew("/c/jexa.crt", hash, 20, "/c/client.pem", "/c/client.key", "pw",
                               "https://host.example:8443/", &s),
             0);
   JexaScSession *copy = JexaSc_SessionClone(s);
   ASSERT_NE(copy, nullptr);
   EXPECT_STREQ(copy->url, "https://host.example:8443/");
   EXPECT_STREQ(copy->clientKeyPassword, "pw");
   EXPECT_EQ(copy->certHashLength, 20);
   EXPECT_EQ(memcmp(copy->certHash, hash, 20), 0);
   JexaSc_FreeSession(copy);
   JexaSc_FreeSession(s);
   EXPECT_EQ(JexaSc_SessionDeserialize("garbage"), nullptr);
   EXPECT_EQ(JexaSc_SessionClone(nullptr), nullptr);
   EXPECT_EQ(Policy_AuthTypeFromString("TOKEN"), POLICY_AUTH_TOKEN);
   EXPECT_EQ(Policy_AuthTypeFromString("smartcard"), -1);
}

}  // namespace
