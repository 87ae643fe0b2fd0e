/*
 * vmdbSchemaSecrets_test.cpp --
 *
 *    The secret nodes of the schema (testHelpers/secretNodes.h) wherever
 *    their subtrees stand: a table of places with the flags each secret
 *    carries there, and a sweep of the virtual machine's and the host
 *    utilities' trees in which no secret is readable by peers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "vmdbschema/testHelpers/secretNodes.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

/* path -> flags of every node the calls declare below dumpPath. */
std::map<std::string, uint32_t>
Flags(const std::vector<VmdbSchemaDumpCall> &calls, const char *dumpPath)
{
   LogCapture log;
   char *dump = nullptr;
   EXPECT_GE(VmdbSchema_DumpDeclared(calls.data(), calls.size(), dumpPath, false, &dump), 0)
      << log.Text();
   std::map<std::string, uint32_t> flags;
   if (dump == nullptr) {
      return flags;
   }
   std::istringstream in(dump);
   free(dump);
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string path, type;
      uint32_t f = 0;
      words >> path >> type >> f;
      flags[path] = f;
   }
   return flags;
}

std::map<std::string, uint32_t>
VmTree()
{
   return Flags({{"/", 1, "VmdbSchema_DeclareVmScratchDb"}}, "/");
}

TEST(VmdbSchemaSecretsTest, EachSecretCarriesTheFlagsOfItsPlaceWithoutTheReadBit)
{
   TestLog_Path();
   std::map<std::string, uint32_t> vm = VmTree();
   const struct {
      const char *path;
      uint32_t flags;
   } places[] = {
      /* The VM process's live configuration: published, the secrets not. */
      {"/vm/#/qor/cfgState/val/dataFileKey/", 0},
      {"/vm/#/qor/cfgState/val/parentDataFileKeys/", 0},
      {"/vm/#/qor/cfgState/val/vnc/key/", 0},
      {"/vm/#/mks/vnc/key/", 0},
      /* A configuration request and the command that makes one: peers hand them in. */
      {"/vm/#/qor/cfgState/req/#/val/dataFileKey/", 6},
      {"/vm/#/qor/cfgState/req/#/val/parentDataFileKeys/", 6},
      {"/vm/#/qor/cfgState/req/#/val/vnc/key/", 6},
      {"/vm/#/cmd/##/op/setCfgState/in/val/dataFileKey/", 6},
      {"/vm/#/cmd/##/op/setCfgState/in/val/parentDataFileKeys/", 6},
      {"/vm/#/cmd/##/op/setCfgState/in/val/vnc/key/", 6},
      /* A managed machine's policies, published where peers may write them. */
      {"/vm/#/mvm/policyState/val/policySet/adminOverride/key/", 6},
      {"/vm/#/mvm/policyState/val/policySet/adminOverride/salt/", 6},
      {"/vm/#/mvm/policyState/val/policySet/authentication/recovery/recoveryKey/", 6},
      {"/vm/#/mvm/policyState/val/metadata/currentAuthentication/recovery/recoveryKey/", 6},
      {"/vm/#/mvm/policyState/val/policySet/kioskMode/password/", 6},
      {"/vm/#/mvm/policyState/val/pkgSettings/imgCustSettings/domainJoinData/domainAdminPassword/", 6},
      {"/vm/#/mvm/policyState/val/pkgSettings/imgCustSettings/gosLoginData/gosPassword/", 6},
      {"/vm/#/mvm/policyState/val/pkgSettings/imgCustSettings/userData/adminPassword/", 6},
      {"/vm/#/mvm/policyState/val/metadata/imgCustData/adminPassword/", 6},
      {"/vm/#/mvm/policyState/val/metadata/imgCustData/domainJoinData/DJCredential/password/", 6},
      /* A template's policies, published read-only: the secrets not at all. */
      {"/vm/#/mvmt/policy/policyState/val/policySet/adminOverride/key/", 0},
      {"/vm/#/mvmt/policy/policyState/val/policySet/kioskMode/password/", 0},
      {"/vm/#/mvmt/mvmtConfig/mvmtConfigState/val/pkgSettings/instanceCust/remoteJoinPassword/", 0},
      {"/vm/#/mvmt/mvmtConfig/mvmtConfigState/req/#/val/pkgSettings/instanceCust/remoteJoinPassword/", 6},
   };
   for (const auto &p : places) {
      SCOPED_TRACE(p.path);
      ASSERT_EQ(vm.count(p.path), 1u);
      EXPECT_EQ(vm[p.path], p.flags);
      EXPECT_NE(SecretNodeOf(p.path), nullptr);
   }
}

TEST(VmdbSchemaSecretsTest, NoSecretIsReadableByPeersAnywhere)
{
   TestLog_Path();
   std::map<std::string, uint32_t> all = VmTree();
   for (const char *name : {"VmdbSchema_DeclareVmUtilCmds", "VmdbSchema_DeclareJexaUtilCmds"}) {
      const char *mount = std::string(name) == "VmdbSchema_DeclareVmUtilCmds"
                             ? "/host2/#/util/vm/"
                             : "/host2/#/util/JEXA/";
      std::map<std::string, uint32_t> more = Flags({{mount, 1, name}}, mount);
      ASSERT_FALSE(more.empty()) << name;
      all.insert(more.begin(), more.end());
   }
   std::map<std::string, size_t> found;
   for (const auto &[path, flags] : all) {
      if (const SecretNode *s = SecretNodeOf(path)) {
         found[s->path]++;
         EXPECT_EQ(flags & 1u, 0u) << path << ": " << s->what;
      }
   }
   /* Every listed secret stands somewhere in these trees. */
   for (const SecretNode &s : kSecretNodes) {
      EXPECT_GT(found[s.path], 0u) << s.path;
   }
}

}  // namespace
