/*
 * policyHost_test.cpp --
 *
 *    Tests of the creator and host policy checks: creator identifiers
 *    that differ as text but name the same creator, the host policy file
 *    absent, clear or encrypted, and a machine's demand for a host
 *    policy set.
 */
#include "policy/policyTestUtil.h"

#include <cstdlib>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "testsupport/logCapture.h"

namespace {

class PolicyHostTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      WriteProtected(policyFile_, {{"header.support.mvmtid", "master-1"}});
      hostDir_ = root_.path("ProgramData/Pelqar/Pelqar Jexa");
      hostFile_ = hostDir_ + "/host.pqpl";
   }

   /* A dictionary file of the entries, encrypted under a new obfuscation key beside it (or clear). */
   static void WriteProtected(const std::string &path,
                              std::initializer_list<std::pair<const char *, const char *>> entries,
                              bool encrypt = true)
   {
      Dictionary *dict = Dictionary_Create();
      for (const auto &entry : entries) {
         Dictionary_SetStringF(dict, entry.second, "%s", entry.first);
      }
      KeySafeUserRing *ring = nullptr;
      if (encrypt) {
         ring = PolicyTest_MakeKeyRing(path);
         ASSERT_NE(ring, nullptr);
         ASSERT_TRUE(Dictionary_Rekey(dict, ring));
      }
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Destroy(dict);
      KeySafeUserRing_Destroy(ring);
   }

   void WriteHost(std::initializer_list<std::pair<const char *, const char *>> entries,
                  bool encrypt = true)
   {
      ASSERT_EQ(system(("mkdir -p '" + hostDir_ + "'").c_str()), 0);
      WriteProtected(hostFile_, entries, encrypt);
   }

   std::string CreatorID(const char *creator)
   {
      char *id = nullptr;
      EXPECT_EQ(Policy_ComputeCreatorID(policyFile_.c_str(), creator, &id), 0);
      std::string text = id != nullptr ? id : "";
      free(id);
      return text;
   }

   std::string hostDir_, hostFile_;
};

TEST_F(PolicyHostTest, IdentifiersOfOneMasterAndCreatorCompareEqualThoughTheirTextsDiffer)
{
   std::string first = CreatorID("Example Corp");
   std::string second = CreatorID("Example Corp");
   ASSERT_FALSE(first.empty());
   EXPECT_NE(first, second);
   const char *path = policyFile_.c_str();
   EXPECT_TRUE(Policy_CompareObfuscatedStrings(first.c_str(), second.c_str(), path));
   EXPECT_TRUE(Policy_CompareObfuscatedStrings(first.c_str(), CreatorID("EXAMPLE corp").c_str(), path));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(first.c_str(), CreatorID("Other").c_str(), path));
   EXPECT_EQ(CreatorID(""), "");
   EXPECT_TRUE(Policy_CompareObfuscatedStrings("", "", path));
   LogCapture log;
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(first.c_str(), "", path));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(first.c_str(), "not*base64", path));
   EXPECT_TRUE(log.Has("Policy_CompareObfuscatedStrings: Could not base 64 decode."));

   /* Another machine's key does not read this one's identifiers. */
   std::string otherFile = root_.path("other/vm.pqpl");
   ASSERT_EQ(system(("mkdir -p '" + root_.path("other") + "'").c_str()), 0);
   WriteProtected(otherFile, {{"header.support.mvmtid", "master-1"}});
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(first.c_str(), second.c_str(), otherFile.c_str()));
   EXPECT_TRUE(log.Has("Policy_CompareObfuscatedStrings: Could not decrypt data."));

   /* A policy file without master identifier. */
   WriteProtected(otherFile, {{"header.support.other", "x"}});
   char *id = nullptr;
   EXPECT_EQ(Policy_ComputeCreatorID(otherFile.c_str(), "c", &id), POLICY_BAD_VALUE);
   EXPECT_EQ(id, nullptr);
   EXPECT_EQ(Policy_ComputeCreatorID(root_.path("none/vm.pqpl").c_str(), "c", &id), POLICY_BAD_KEYS);
   EXPECT_EQ(Policy_ComputeCreatorID(nullptr, "c", &id), POLICY_INVALID_ARGS);
}

TEST_F(PolicyHostTest, OnlyAnEncryptedHostFileWithARequiredCreatorRestrictsMachines)
{
   std::string good = CreatorID("Example Corp");
   std::string other = CreatorID("Other Corp");
   enum { NO_FILE, CLEAR, ENCRYPTED_NO_CREATOR, ENCRYPTED };
   struct Case {
      int host;
      const char *machineId;     /* NULL: property 146 unset */
      bool allowed;
   } cases[] = {
      {NO_FILE, nullptr, true},
      {CLEAR, nullptr, true},
      {ENCRYPTED_NO_CREATOR, nullptr, true},
      {ENCRYPTED, nullptr, false},
      {ENCRYPTED, good.c_str(), true},
      {ENCRYPTED, other.c_str(), false},
   };
   for (const Case &c : cases) {
      unlink(hostFile_.c_str());
      if (c.host == CLEAR) {
         WriteHost({{"policySet.requiredCreatorID", "Example Corp"}}, false);
      } else if (c.host == ENCRYPTED_NO_CREATOR) {
         WriteHost({{"policySet.hostPoliciesID", "set-1"}});
      } else if (c.host == ENCRYPTED) {
         WriteHost({{"policySet.requiredCreatorID", "Example Corp"}});
      }
      ASSERT_EQ(Policy_SetProperties(policy_, 146, c.machineId != nullptr ? c.machineId : "",
                                     POLICY_PROP_END),
                0);
      bool allowed = !c.allowed;
      EXPECT_EQ(Policy_CheckCreatorID(policy_, &allowed), 0) << c.host;
      EXPECT_EQ(allowed, c.allowed) << "host " << c.host << " id " << (c.machineId ? "set" : "none");
   }
   EXPECT_EQ(Policy_CheckCreatorID(nullptr, nullptr), POLICY_INVALID_ARGS);
}

TEST_F(PolicyHostTest, AHostPolicySetDemandIsMetByTheInstalledSetAndNeverStopsAPreview)
{
   enum { NO_FILE, MATCHING, OTHER };
   struct Case {
      bool preview;
      const char *demand;
      int host;
      bool satisfied;
   } cases[] = {
      {false, "", NO_FILE, true},       {false, "Set-A", NO_FILE, false},
      {true, "Set-A", NO_FILE, true},   {false, "Set-A", MATCHING, true},
      {false, "Set-A", OTHER, false},   {true, "Set-A", OTHER, true},
   };
   for (const Case &c : cases) {
      unlink(hostFile_.c_str());
      if (c.host != NO_FILE) {
         WriteHost({{"policySet.hostPoliciesID", c.host == MATCHING ? "set-a" : "set-b"}});
      }
      ASSERT_EQ(Policy_SetProperties(policy_, 90, (int)c.preview, 150, c.demand, POLICY_PROP_END), 0);
      bool satisfied = !c.satisfied;
      EXPECT_EQ(Policy_CheckHostPolicyRequirement(policy_, &satisfied), 0);
      EXPECT_EQ(satisfied, c.satisfied) << c.preview << " " << c.demand << " " << c.host;
   }
   /* A host file that does not open with its key. */
   ASSERT_TRUE(TestSupport_WriteFile(hostFile_, "encryption.keySafe = \"x\"\nencryption.data = \"y\"\n"));
   ASSERT_EQ(Policy_SetProperties(policy_, 90, 0, POLICY_PROP_END), 0);
   LogCapture log;
   bool satisfied = true;
   EXPECT_NE(Policy_CheckHostPolicyRequirement(policy_, &satisfied), 0);
   EXPECT_FALSE(satisfied);
   EXPECT_TRUE(log.Has("Policy_CheckHostPolicyRequirement: error loading host policy file."));
}

}  // namespace
