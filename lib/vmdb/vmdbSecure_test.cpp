/*
 * vmdbSecure_test.cpp --
 *
 *    Tests of the VMDB security policy: a policy file loaded and installed
 *    the way the host services do it gives the verdicts of its rights
 *    matrix for a table of users, groups, paths and operations; rule
 *    changes in the database change later verdicts; paths outside every
 *    mapping are refused; the pattern test and the order of path
 *    entries; the user registry; and the administrator test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platAccessControl.h"
#include "platform/platSecurity.h"
#include "vmdb/vmdbFakePoll.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSecure.h"
#include "vmdb/vmdbSecureInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

/*
 * Groups (in set order): admins, hosts, operators, vm1, vms, vmusers, and
 * the default group. The relations overwrite the initial matrix (2 on
 * the diagonal, 1 elsewhere).
 */
const char kPolicyFile[] =
   "# access rules of the test host\n"
   "vms = \"/vm/#/\"\n"
   "vm1 = \"/vm/#1/\"        # more specific: sorts before /vm/#/\n"
   "hosts = \"/host/\"\n"
   "operators = alice\n"
   "operators = bob\n"
   "admins = root\n"
   "vmusers = carol\n"
   "\n"
   "grant = \"operators:vms:read\"\n"
   "grant = \"operators:hosts:write\"\n"
   "grant = \"admins:vms:write\"\n"
   "grant = \"admins:vm1:write\"\n"
   "grant = \"admins:hosts:write\"\n"
   "grant = \"vmusers:vm1:write\"\n"
   "grant = \"vmusers:hosts:none\"\n"
   "grant = \"broken:line\"\n"
   "novalue =\n";

/* The rights a user has on a path: 0 none, 1 read, 2 read, set and unset. */
struct Verdict {
   const char *user;   /* NULL: a context without user */
   const char *path;
   int rights;
};

const Verdict kVerdicts[] = {
   /* operators */
   {"alice", "/vm/#1/x/", 1},   /* no relation to vm1: the initial 1 */
   {"alice", "/vm/#2/x/", 1},   /* read */
   {"alice", "/host/cfg/", 2},  /* write */
   {"alice", "/other/", 1},     /* the default group's paths */
   {"bob", "/host/cfg/", 2},
   /* admins */
   {"root", "/vm/#1/x/", 2},
   {"root", "/vm/#2/x/", 2},
   {"root", "/host/cfg/", 2},
   {"root", "/other/", 1},
   /* vmusers */
   {"carol", "/vm/#1/x/", 2},
   {"carol", "/vm/#2/x/", 1},
   {"carol", "/host/cfg/", 0},
   {"carol", "/other/", 1},
   /* the default group: users in no entry, and contexts without user */
   {"dave", "/vm/#1/x/", 1},
   {"dave", "/vm/#2/x/", 1},
   {"dave", "/host/cfg/", 1},
   {"dave", "/other/", 2},      /* the diagonal */
   {nullptr, "/host/cfg/", 1},
   {nullptr, "/other/", 2},
   /* user names match whole: "alice2" is nobody */
   {"alice2", "/host/cfg/", 1},
};

class VmdbSecureTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      VmdbCtxFixture::SetUp();
      for (const char *p : {"/vm/", "/vm/#/", "/vm/#/x/", "/host/", "/host/cfg/", "/other/"}) {
         VmdbTestDeclare(db, p);
      }
      /* Values to read and unset, written before any policy exists. */
      for (const char *p : {"/vm/#1/x/", "/vm/#2/x/", "/host/cfg/", "/other/"}) {
         ASSERT_EQ(Vmdb_Set(ctx, p, "initial"), 0);
      }
   }
   void TearDown() override
   {
      for (VmdbCtx *c : users) {
         Vmdb_FreeCtx(c);
      }
      VmdbCtxFixture::TearDown();   /* the database releases the policy */
   }

   /* What the host services do when their setup names a policy file. */
   void InstallFromFile(const char *text)
   {
      policy = VmdbSecPolicy_Create(db, "/access/");
      ASSERT_NE(policy, nullptr);
      policy->attach(policy);
      ASSERT_EQ(VmdbSecPolicy_AddSubPolicy(policy, "/access/"), 0);
      ASSERT_EQ(VmdbSecPolicy_AddMapping(policy, "/access/", "/", "/"), 0);
      ASSERT_EQ(Vmdb_SetSecPolicy(db, policy), 0);
      ASSERT_EQ(VmdbSecPolicy_PollRegister(policy, &poll.poll), 0);
      FILE *file = fmemopen(const_cast<char *>(text), strlen(text), "r");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
      ASSERT_EQ(VmdbSecPolicy_LoadFile(ctx, file, "/access/"), 0);
      ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
      fclose(file);
      policy->release(policy);
      poll.Turn();   /* the rule change reaches the policy through its poll loop */
   }

   VmdbCtx *User(const char *name)
   {
      VmdbCtx *c = nullptr;
      EXPECT_EQ(Vmdb_AllocCtxForUser(db, name, &c), 0);
      users.push_back(c);
      return c;
   }

   /* The rights a context has on a path, found by reading, setting and unsetting it. */
   int RightsOf(VmdbCtx *c, const char *path)
   {
      VmdbError read = Vmdb_ReadNoCopy(c, path);
      VmdbError set = Vmdb_Set(c, path, "changed");
      VmdbError unset = Vmdb_Unset(c, path);
      EXPECT_TRUE(read == VMDB_S_OK || read == VMDB_E_ACCESS_DENIED) << read;
      EXPECT_TRUE(set == VMDB_S_OK || set == VMDB_E_ACCESS_DENIED) << set;
      EXPECT_EQ(set, unset) << "set and unset need the same rights";
      if (set == VMDB_S_OK) {
         EXPECT_EQ(read, VMDB_S_OK);
         /* Put the value back for the next user. */
         VmdbCtx *bypass = User("restorer");
         Vmdb_SetCtxParam(bypass, VMDB_CTXPARAM_POLICY_BYPASS, 1);
         EXPECT_EQ(Vmdb_Set(bypass, path, "initial"), 0);
      }
      return set == VMDB_S_OK ? 2 : read == VMDB_S_OK ? 1 : 0;
   }

   VmdbSecPolicy *policy = nullptr;
   FakePoll poll;
   std::vector<VmdbCtx *> users;
};

} // namespace

TEST_F(VmdbSecureTest, APolicyFileGivesTheVerdictsOfItsRightsMatrix)
{
   VmdbLogCapture log;
   InstallFromFile(kPolicyFile);
   EXPECT_TRUE(log.Has("VmdbSecPolicy_LoadFile: ignoring the relation \"broken:line\""));
   for (const Verdict &v : kVerdicts) {
      EXPECT_EQ(RightsOf(User(v.user), v.path), v.rights)
         << (v.user != nullptr ? v.user : "<no user>") << " on " << v.path;
   }
   EXPECT_TRUE(log.Has("VmdbSecPolicyCheckAccess: set refused for user alice on /vm/#2/x/ "
                       "(No permission to perform this operation)"));
   EXPECT_TRUE(log.Has("VmdbSecPolicyCheckAccess: unset refused for user carol on /vm/#2/x/"));
   EXPECT_TRUE(log.Has("VmdbSecPolicyCheckAccess: read refused for user carol on /host/cfg/"));

   /* A second look through the same contexts uses their caches and agrees. */
   VmdbCtx *carol = User("carol");
   EXPECT_EQ(RightsOf(carol, "/host/cfg/"), 0);
   EXPECT_EQ(RightsOf(carol, "/host/cfg/"), 0);
   EXPECT_EQ(RightsOf(carol, "/vm/#1/x/"), 2);
}

TEST_F(VmdbSecureTest, TheFileBecomesRulesBelowTheBasePath)
{
   InstallFromFile(kPolicyFile);
   int32_t entries = 0;
   int32_t relations = 0;
   ASSERT_EQ(Vmdb_CountArrayEntries(ctx, "/access/entries/#/", &entries), 0);
   ASSERT_EQ(Vmdb_CountArrayEntries(ctx, "/access/relations/#/", &relations), 0);
   EXPECT_EQ(entries, 7);
   EXPECT_EQ(relations, 3);   /* one element per subject group */
   VmdbSecSubPolicy *sp = VmdbSecRec(policy)->slots.at(0);
   ASSERT_NE(sp, nullptr);
   EXPECT_EQ(sp->groupCount, 7u);
   /* Longer patterns first, a concrete element before its wildcard. */
   ASSERT_EQ(sp->paths.size(), 3u);
   EXPECT_EQ(sp->paths[0].pattern, "/vm/#1/");
   EXPECT_EQ(sp->paths[1].pattern, "/host/");
   EXPECT_EQ(sp->paths[2].pattern, "/vm/#/");
   EXPECT_EQ(sp->users.size(), 4u);
}

TEST_F(VmdbSecureTest, ChangingAMembershipEntryChangesTheNextVerdict)
{
   InstallFromFile(kPolicyFile);
   VmdbCtx *carol = User("carol");
   EXPECT_EQ(RightsOf(carol, "/host/cfg/"), 0);

   /* Find carol's entry and move her to the admins. */
   VmdbCtx *editor = User("editor");
   Vmdb_SetCtxParam(editor, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   char element[VMDB_PATH_SIZE] = "/access/entries/#/";
   char rel[VMDB_PATH_SIZE];
   std::string carolEntry;
   while (Vmdb_GetNextSibling(editor, element, rel) == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_MakeAbsPath("/", rel, abs), 0);
      strcpy(element, abs);
      if (VmdbTestGet(editor, (std::string(abs) + "pattern").c_str()) == "carol") {
         carolEntry = abs;
      }
   }
   ASSERT_FALSE(carolEntry.empty());
   ASSERT_EQ(Vmdb_Set(editor, (carolEntry + "group").c_str(), "admins"), 0);
   EXPECT_EQ(RightsOf(carol, "/host/cfg/"), 0);   /* not rebuilt before the delivery */
   EXPECT_EQ(poll.Turn(), 1);
   EXPECT_EQ(RightsOf(carol, "/host/cfg/"), 2);
   EXPECT_EQ(RightsOf(carol, "/vm/#2/x/"), 2);

   /* Without her entry carol is nobody; the groups stay as the relations name them. */
   uint32_t before = VmdbSecRec(policy)->slots[0]->groupCount;
   ASSERT_EQ(Vmdb_Unset(editor, carolEntry.c_str()), 0);
   EXPECT_EQ(poll.Turn(), 1);
   EXPECT_EQ(VmdbSecRec(policy)->slots[0]->groupCount, before);
   EXPECT_EQ(RightsOf(carol, "/host/cfg/"), 1);
}

TEST_F(VmdbSecureTest, PathsOutsideEveryMappingAreRefused)
{
   policy = VmdbSecPolicy_Create(db, "/access/");
   ASSERT_NE(policy, nullptr);
   policy->attach(policy);
   ASSERT_EQ(VmdbSecPolicy_AddSubPolicy(policy, "/access/"), 0);
   EXPECT_EQ(VmdbSecPolicy_AddMapping(policy, "/nowhere/", "/", "/"), VMDB_E_NOT_FOUND);
   EXPECT_EQ(VmdbSecPolicy_AddMapping(nullptr, "/access/", "/", "/"), VMDB_E_INVALID_ARG);
   EXPECT_EQ(VmdbSecPolicy_AddSubPolicy(nullptr, "/access/"), VMDB_E_INVALID_ARG);
   ASSERT_EQ(VmdbSecPolicy_AddMapping(policy, "/access/", "/vm/", "/vm/"), 0);
   ASSERT_EQ(Vmdb_SetSecPolicy(db, policy), 0);
   policy->release(policy);

   VmdbLogCapture log;
   VmdbCtx *dave = User("dave");
   EXPECT_EQ(Vmdb_ReadNoCopy(dave, "/vm/#1/x/"), 0);
   EXPECT_EQ(Vmdb_ReadNoCopy(dave, "/host/cfg/"), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Vmdb_Set(dave, "/host/cfg/", "x"), VMDB_E_NOT_FOUND);
   EXPECT_TRUE(log.Has("VmdbSecPolicyCheckAccess: read refused for user dave on /host/cfg/ "
                       "(Schema path not found)"));
}

TEST_F(VmdbSecureTest, AMappingRewritesThePrefixBeforeTheEntriesAreSearched)
{
   const char file[] = "guests = \"/vm/#/\"\n"
                       "grant = \"guests:guests:read\"\n";
   InstallFromFile(file);
   /* /host/ is judged as if it were /vm/#9/: the group guests, read only for its own. */
   ASSERT_EQ(VmdbSecPolicy_AddMapping(policy, "/access/", "/host/", "/vm/#9/"), 0);
   VmdbCtx *nobody = User("nobody");
   EXPECT_EQ(RightsOf(nobody, "/host/cfg/"), 1);
   EXPECT_EQ(RightsOf(nobody, "/other/"), 2);
}

TEST(VmdbSecurePatternTest, ElementsMatchTheWildcardAndPrefixesMatchUnlessWhole)
{
   const struct {
      const char *pattern;
      const char *text;
      bool whole;
      bool mismatch;
   } cases[] = {
      {"/vm/#/", "/vm/#1/x/", false, false},   {"/vm/#/", "/vm/#1/", true, false},
      {"/vm/#/", "/vm/#1/x/", true, true},     {"/vm/#1/", "/vm/#10/", false, true},
      {"/vm/#1/", "/vm/#1/x/", false, false},  {"/vm/#/", "/vm/x/", false, true},
      {"/vm/#/x/", "/vm/##2/x/", false, false}, {"alice", "alice", true, false},
      {"alice", "alice2", true, true},         {"alice", "alice2", false, false},
      {"/a/", "/b/", false, true},             {"", "/anything/", false, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(VmdbSecPatternMismatch(c.pattern, c.text, c.whole), c.mismatch)
         << c.pattern << " " << c.text << " whole=" << c.whole;
   }
}

TEST_F(VmdbSecureTest, TheUserRegistry)
{
   policy = VmdbSecPolicy_Create(db, "/access/");
   ASSERT_NE(policy, nullptr);
   policy->attach(policy);
   PlatToken *token = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY | PLAT_TOKEN_DUPLICATE, &token));
   ASSERT_TRUE(VmdbSec_AddUser(policy, 501, "alice", token, false));
   ASSERT_TRUE(VmdbSec_AddUser(policy, 502, "bob", nullptr, true));
   ASSERT_TRUE(VmdbSec_AddUser(policy, 503, "carol", nullptr, false));

   char *name = VmdbSec_UserNameById(policy, "501");
   EXPECT_STREQ(name, "alice");
   free(name);
   EXPECT_EQ(VmdbSec_UserNameById(policy, "777"), nullptr);
   EXPECT_EQ(VmdbSec_UserNameById(policy, "501x"), nullptr);
   PlatToken *copy = VmdbSec_UserTokenById(policy, "501");
   EXPECT_NE(copy, nullptr);
   EXPECT_NE(copy, token);
   PlatAccess_CloseToken(copy);
   EXPECT_EQ(VmdbSec_UserTokenById(policy, "502"), nullptr);

   const char *config = "C:/VMs/One/one.qor";
   EXPECT_EQ(VmdbSec_GetPrivateUser(policy, config), nullptr);
   EXPECT_TRUE(VmdbSec_SetPrivateUser(policy, config, "alice"));
   char *user = VmdbSec_GetPrivateUser(policy, "c:/vms/one/ONE.qor");
   EXPECT_STREQ(user, "alice");
   free(user);
   /* A change of an existing entry is mirrored into the database. */
   EXPECT_TRUE(VmdbSec_SetPrivateUser(policy, config, "bob"));
   EXPECT_EQ(VmdbTestGet(ctx, "/access/privateUser/#1/user"), "bob");
   EXPECT_EQ(VmdbTestGet(ctx, "/access/privateUser/#1/path"), config);

   EXPECT_TRUE(VmdbSec_SetRunAs(policy, config, 501, true, false));
   EXPECT_TRUE(VmdbSec_SetRunAs(policy, config, 502, true, false));
   EXPECT_TRUE(VmdbSec_SetRunAs(policy, config, 503, true, true));   /* barred */
   EXPECT_FALSE(VmdbSec_SetRunAs(policy, "/elsewhere.qor", 501, true, false));
   uint32_t count = 0;
   uint32_t *ids = VmdbSec_RunAsUsers(policy, config, &count);
   ASSERT_EQ(count, 2u);
   EXPECT_EQ(ids[0], 502u);   /* bob goes to the head */
   EXPECT_EQ(ids[1], 501u);
   free(ids);
   EXPECT_EQ(VmdbSec_RunAsUsers(policy, "/elsewhere.qor", &count), nullptr);
   EXPECT_EQ(count, 0u);

   VmdbSec_SetOwner(policy, "Alice");
   EXPECT_TRUE(VmdbSec_IsOwnerOrAdmin(policy, "ALICE", nullptr));
   EXPECT_EQ(VmdbSec_IsOwnerOrAdmin(policy, "bob", token), VmdbSecIsAdministrator(token) == 1);
   EXPECT_FALSE(VmdbSec_IsOwnerOrAdmin(policy, "bob", nullptr));
   PlatAccess_CloseToken(token);
   policy->release(policy);
}

TEST(VmdbSecureAdminTest, TheAdministratorTestFollowsTheTokensGroups)
{
   VmdbTestLogPath();
   PlatToken *token = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY | PLAT_TOKEN_DUPLICATE, &token));
   PlatSid *me = nullptr;
   ASSERT_TRUE(PlatSecurity_GetCurrentUserSid(&me));
   EXPECT_EQ(VmdbSecIsAdministrator(token), PlatSecurity_IsAdministrator(me) ? 1 : 0);
   PlatSecurity_FreeSid(me);
   PlatAccess_CloseToken(token);
   /* A token that cannot be duplicated fails the duplication step. */
   EXPECT_EQ(VmdbSecIsAdministrator(nullptr), -3);
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY, &token));
   EXPECT_EQ(VmdbSecIsAdministrator(token), -3);
   PlatAccess_CloseToken(token);
}
