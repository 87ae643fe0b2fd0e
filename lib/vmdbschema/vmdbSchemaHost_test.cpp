/*
 * vmdbSchemaHost_test.cpp --
 *
 *    The host services' whole schema run (a fresh database, a second run
 *    over it, the run without policies, a run that fails), and the
 *    subtrees that the host's utility areas take from other description
 *    files, the same there as at their own mounts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "vmdbschema/vmdbSchemaDump.h"
#include "vmdbschema/vmdbSchemaHostServices.h"

namespace {

const char kPolicyState[] = "/appdata/Pelqar/viri/vm/#/mvm/policyState/val/";
/* An offline migration's command waits here while the VM process starts. */
const char kMigrateStash[] = "/appdata/Pelqar/viri/vm/#/qor/migrateState/";

/* The schema below path in db; "<status>" when the dump fails. */
std::string
SchemaBelow(VmdbDb *db, const char *path)
{
   char *dump = nullptr;
   VmdbError err = VmdbSchema_DumpSchema(db, path, &dump);
   std::string text = err < 0 ? "<" + std::to_string(err) + ">" : dump;
   free(dump);
   return text;
}

/* The dump with every path's leading prefix dropped. */
std::string
Relative(const std::string &dump, const std::string &prefix)
{
   std::string out;
   size_t at = 0;
   while (at < dump.size()) {
      size_t end = dump.find('\n', at);
      std::string line = dump.substr(at, end - at);
      EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
      out += line.substr(prefix.size()) + "\n";
      at = end + 1;
   }
   return out;
}

/* What name declares at a mount where its caller has flags in force. */
std::string
DeclaredAt(const char *mount, uint32_t flags, const char *name)
{
   VmdbSchemaDumpCall call = {mount, flags, name};
   char *dump = nullptr;
   LogCapture log;
   EXPECT_GE(VmdbSchema_DumpDeclared(&call, 1, mount, false, &dump), 0) << log.Text();
   std::string text = dump != nullptr ? dump : "";
   free(dump);
   return Relative(text, mount);
}

class VmdbSchemaHostServicesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   }
   void TearDown() override { Vmdb_ReleaseDb(db); }

   VmdbDb *db = nullptr;
};

} // namespace

TEST_F(VmdbSchemaHostServicesTest, WholeRunDeclaresOnceAndAgainChangesNothing)
{
   LogCapture log;
   ASSERT_GE(VmdbSchema_DeclareHostServices(db, 0), 0);
   std::string first = SchemaBelow(db, "/");
   ASSERT_GE(VmdbSchema_DeclareHostServices(db, 0), 0);
   EXPECT_EQ(SchemaBelow(db, "/"), first);
   EXPECT_EQ(log.Text(), "");

   /* The policy trees, and the policy state below "appdata" open to peers. */
   EXPECT_NE(first.find("\n/hotfix/#/hotfixState/"), std::string::npos);
   EXPECT_NE(first.find("\n/instance/#/policy/policyState/val/"), std::string::npos);
   EXPECT_EQ(Relative(SchemaBelow(db, kPolicyState), kPolicyState),
             DeclaredAt(kPolicyState, 7, "VmdbSchema_DeclarePolicyStateVal"));
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, kPolicyState, VMDB_PERM_SET), 0);
   /* The migration commands as the VM process's tree declares them, open the same way. */
   EXPECT_EQ(Relative(SchemaBelow(db, kMigrateStash), kMigrateStash),
             DeclaredAt(kMigrateStash, 7, "VmdbSchema_DeclareMigrateState"));
   EXPECT_NE(SchemaBelow(db, kMigrateStash).find("cmd/##/op/from/"), std::string::npos);

   /* The user, host and VM trees are those their root functions declare
    * alone at "/", one after the other, before the policy trees. */
   const struct {
      const char *below;
      const char *name;
   } roots[] = {
      {"/user/", "VmdbSchema_DeclareUserRoot"},
      {"/host2/", "VmdbSchema_DeclareHostRoot"},
      {"/appdata/Pelqar/VIRI/", "VmdbSchema_DeclareHostRoot"},
      {"/vm/", "VmdbSchema_DeclareVmRoot"},
      {"/access/", "VmdbSchema_DeclareVmRoot"},
   };
   for (const auto &r : roots) {
      SCOPED_TRACE(r.below);
      VmdbSchemaDumpCall call = {"/", 1, r.name};
      char *alone = nullptr;
      ASSERT_GE(VmdbSchema_DumpDeclared(&call, 1, r.below, false, &alone), 0);
      EXPECT_EQ(SchemaBelow(db, r.below), alone);
      free(alone);
   }
}

TEST_F(VmdbSchemaHostServicesTest, WithoutPoliciesTheRunLeavesOutTheirTrees)
{
   VmdbDb *full = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&full), 0);
   LogCapture log;
   ASSERT_GE(VmdbSchema_DeclareHostServices(full, 0), 0);
   ASSERT_GE(VmdbSchema_DeclareHostServices(db, VMDB_HOST_SERVICES_NO_POLICIES), 0);
   EXPECT_EQ(log.Text(), "");
   std::string without = SchemaBelow(db, "/");
   EXPECT_EQ(without.find("/hotfix/"), std::string::npos);
   EXPECT_EQ(without.find("/instance/"), std::string::npos);
   EXPECT_NE(SchemaBelow(full, "/").find("\n/hotfix/#/"), std::string::npos);
   /* The policy state below "appdata" is declared either way. */
   EXPECT_EQ(SchemaBelow(db, kPolicyState), SchemaBelow(full, kPolicyState));
   Vmdb_ReleaseDb(full);
}

TEST_F(VmdbSchemaHostServicesTest, AFailingStepFailsTheRunAndIsLogged)
{
   /* "/hotfix/" already holds a value node: the policy trees cannot go there. */
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   VmdbSchemaDecl_Node(&d, 1, "hotfix", VMDB_TYPE_STRING, nullptr);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

   LogCapture log;
   EXPECT_LT(VmdbSchema_DeclareHostServices(db, 0), 0);
   EXPECT_NE(log.Text().find("Schema declaration error: -13, Schema mismatch"), std::string::npos)
      << log.Text();
   /* Nothing after the failure is declared: the user, host and VM trees
    * before it are, the policy state at the end of the run is not. */
   std::string left = SchemaBelow(db, "/");
   EXPECT_NE(left.find("\n/host2/#/"), std::string::npos);
   EXPECT_NE(left.find("\n/vm/#/"), std::string::npos);
   EXPECT_EQ(left.find("/appdata/Pelqar/viri/"), std::string::npos);
}

TEST(VmdbSchemaHostUtilTest, CalledSubtreesAreTheSameAsAtTheirOwnMounts)
{
   const char kJexa[] = "/host2/#/util/JEXA/";
   const struct {
      const char *below;   /* relative to kJexa */
      const char *name;
   } cases[] = {
      {"cmd/##/op/createHotFix/in/metadata/", "VmdbSchema_DeclareMasterMetadata"},
      {"cmd/##/op/getInstancePolicies/out/policy/", "VmdbSchema_DeclarePolicyNode"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.below);
      std::string mount = std::string(kJexa) + c.below;
      VmdbSchemaDumpCall call = {kJexa, 1, "VmdbSchema_DeclareJexaUtilCmds"};
      char *dump = nullptr;
      ASSERT_GE(VmdbSchema_DumpDeclared(&call, 1, mount.c_str(), false, &dump), 0);
      std::string text = dump;
      free(dump);
      EXPECT_NE(text, "");
      EXPECT_EQ(Relative(text, mount), DeclaredAt(mount.c_str(), 7, c.name));
   }
}
