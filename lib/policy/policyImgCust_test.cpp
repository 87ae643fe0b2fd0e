/*
 * policyImgCust_test.cpp --
 *
 *    The image-customization data of a managed machine: the resolvers
 *    (random texts, the host's name and user, adapter addresses, dynamic
 *    values), the host's time zone under several TZ settings checked
 *    against Python's time.timezone, the dynamic values and file list in
 *    the policy tree, the server's values, and the customization snapshot
 *    (taken once by the real snapshot library, reverted to later).
 */
#include "policy/policyMvmTestUtil.h"
#include "policy/policyInt.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config.h"
#include "misc/hostinfo.h"
#include "snapshot/snapshot.h"
#include "testsupport/scopedEnv.h"

namespace {


// The base fixture supplies the machine (policy_, config_, ring_, dir_). The two helpers bypass
// the public lookup calls: one runs an entry of the resolver table, the other reads an array
// element straight from the policy tree, so a test can check what was really stored.
class PolicyImgCustTest : public PolicyMvmTest {
protected:
   /* A resolver of the table by name: its status and value. */
   int Resolve(const char *name, const char *argument, std::string *value)
   {
      for (const PolicyImcResolver &r : PolicyImcResolverTable) {
         if (strcmp(r.name, name) == 0) {
            char *out = nullptr;
            size_t length = 0;
            // A resolver hands back an allocated buffer with its length, and this helper frees it.
            // A resolver that leaves the buffer null gives an empty string, so value never keeps
            // the result of an earlier call.
            int status = r.resolve(policy_, argument, &out, &length);
            *value = out != nullptr ? std::string(out, length) : "";
            free(out);
            return status;
         }
      }
      // A misspelt name fails the test here. The -1 differs from each status the tests expect, and
      // value is left as it was.
      ADD_FAILURE() << "no resolver " << name;
      return -1;
   }

   // Reads one child of the i-th element, counted from 0. "(none)" means that the array has too
   // few elements, "(unset)" that the element is there but the child could not be read, so a
   // failed comparison shows which of the two happened.
   std::string Element(const char *array, int i, const char *child)
   {
      char pattern[255];
      char element[255];
      EXPECT_TRUE(PolicyFormatPath(policy_, pattern, "metadata/imgCustData/%s/#", array));
      VmdbCtx *ctx = Policy_GetVmdbCtx(policy_);
      // The pattern ending in "#" finds the first element, and each further step starts from the
      // element found before. With i = 1 the loop below runs once and stops at the second element.
      if (Vmdb_GetNextSibling(ctx, pattern, element) != 0) {
         return "(none)";
      }
      std::string abs = PolicyElementPath(policy_, element);
      for (int n = 0; n < i; n++) {
         if (Vmdb_GetNextSibling(ctx, abs.c_str(), element) != 0) {
            return "(none)";
         }
         abs = PolicyElementPath(policy_, element);
      }
      char value[256];
      return Vmdb_Get(ctx, (abs + "/" + child).c_str(), value, sizeof value) >= 0 ? value
                                                                                 : "(unset)";
   }
};

TEST_F(PolicyImgCustTest, ResolversGiveHostValuesRandomTextsAndStoredValues)
{
   std::string value;
   // The length and the alphabet count only where the status is 0. A length of "0" and a missing
   // length must both be refused with 3.
   const struct {
      const char *name;
      const char *argument;
      int status;
      size_t length;       /* of the value on success */
      const char *alphabet;
   } random[] = {
      {"random_digit", "0", 3, 0, nullptr},
      {"random_digit", nullptr, 3, 0, nullptr},
      {"random_digit", "6", 0, 6, "0123456789"},
      {"random_alpha", "12", 0, 12, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"random_alpha_digit", "40", 0, 40, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
   };
   for (const auto &r : random) {
      SCOPED_TRACE(std::string(r.name) + (r.argument ? r.argument : "-"));
      EXPECT_EQ(Resolve(r.name, r.argument, &value), r.status);
      if (r.status == 0) {
         EXPECT_EQ(value.size(), r.length);
         // npos means that no character lies outside the alphabet. The test checks length and
         // character set, not how random the text is.
         EXPECT_EQ(value.find_first_not_of(r.alphabet), std::string::npos) << value;
      }
   }

   std::string label = PolicyMvmTest_Command("hostname");
   // The resolver is expected to give the short name: "pc7.corp.example" is cut to "pc7". Without
   // a dot, find() returns npos and the whole name stays.
   label = label.substr(0, label.find('.'));
   ASSERT_FALSE(label.empty());
   // The argument is a maximum length. For a host called "workstation", "4" gives "work", while
   // "20" gives the whole name, because substr() stops at the end of the text.
   EXPECT_EQ(Resolve("host_name", "4", &value), 0);
   EXPECT_EQ(value, label.substr(0, 4));
   EXPECT_EQ(Resolve("host_name", "20", &value), 0);
   EXPECT_EQ(value, label.substr(0, 20));
   EXPECT_EQ(Resolve("host_name", nullptr, &value), 0);
   EXPECT_EQ(value, label);

   std::string user = PolicyMvmTest_Command("id -un");
   EXPECT_EQ(Resolve("logon_user", nullptr, &value), 0);
   // The comparison covers just the length of the user's name and ignores case, so "admin" matches
   // as well as "Administrator". For such names a ten-character value is expected in place of the
   // name.
   if (strncasecmp("administrator", user.c_str(), user.size()) == 0) {
      EXPECT_EQ(value.size(), 10u);
   } else {
      EXPECT_EQ(value, user);
   }

   /* The machine's configuration is the process's. */
   ASSERT_TRUE(TestSupport_WriteFile(config_, "config.version = \"8\"\n"
                                              "ethernet0.generatedAddress = \"00:50:56:aa:bb:01\"\n"
                                              "ethernet9.generatedAddress = \"00:50:56:aa:bb:09\"\n"));
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(Config_Load(config_.c_str()));
   // No argument means adapter 0. Adapters 3 and 10 have no address in the file written above, and
   // both must give status 1.
   EXPECT_EQ(Resolve("mac_address", nullptr, &value), 0);
   EXPECT_EQ(value, "00:50:56:aa:bb:01");
   EXPECT_EQ(Resolve("mac_address", "9", &value), 0);
   EXPECT_EQ(value, "00:50:56:aa:bb:09");
   EXPECT_EQ(Resolve("mac_address", "10", &value), 1);
   EXPECT_EQ(Resolve("mac_address", "3", &value), 1);
   Config_Exit();

   // A missing name gives 3 and an unknown one 7. The value stored as "Site" is then found as
   // "site", so the lookup ignores case.
   EXPECT_EQ(Resolve("dynValue", nullptr, &value), 3);
   EXPECT_EQ(Resolve("dynValue", "site", &value), 7);
   ASSERT_TRUE(PolicyImcSetDynamicValue(policy_, "Site", "Oslo", "none"));
   EXPECT_EQ(Resolve("dynValue", "site", &value), 0);
   EXPECT_EQ(value, "Oslo");

   // An unset password is not an error: the status is 0 and the text is empty, so the status alone
   // does not tell whether one was set.
   EXPECT_EQ(Resolve("admin_password", nullptr, &value), 0);
   EXPECT_EQ(value, "");
   ASSERT_TRUE(PolicyImcSetValue(policy_, "admin_password", "s3cret", 0));
   EXPECT_EQ(Resolve("admin_password", nullptr, &value), 0);
   EXPECT_EQ(value, "s3cret");
   ASSERT_TRUE(PolicyImcSetValue(policy_, "dj_username_of_corp", "joiner", 0));
   EXPECT_EQ(Resolve("dj_username", nullptr, &value), 0);
   EXPECT_EQ(value, "joiner");
   EXPECT_FALSE(PolicyImcSetValue(policy_, "other", "x", 2));
}

TEST_F(PolicyImgCustTest, TheHostTimeZoneFollowsTheStandardOffset)
{
   // time.timezone counts seconds west of UTC, so zones to the east are negative: Kolkata at +5:30
   // gives -(5 * 3600 + 30 * 60) = -19800. Kiritimati at +14 hours has no match and must give
   // status 5 with an empty value.
   const struct {
      const char *tz;
      long seconds;        /* Python's time.timezone */
      int status;
      const char *index;
      const char *name;
   } zones[] = {
      {"Asia/Kolkata", -19800, 0, "185", "West Asia Standard Time"},
      {"America/Los_Angeles", 28800, 0, "4", "Pacific Standard Time"},
      {"Pacific/Fiji", -43200, 0, "285", "Fiji Islands Standard Time"},
      {"Pacific/Kiritimati", -50400, 5, "", ""},
      {"UTC", 0, 0, "90", "GMT Standard Time"},
   };
   for (const auto &z : zones) {
      SCOPED_TRACE(z.tz);
      // TZ is set for the Python process alone. This proves that the host's zone data holds the
      // expected offset before the resolvers are judged by it.
      std::string python =
         PolicyMvmTest_Command(std::string("TZ=") + z.tz + " python3 -c 'import time; print(time.timezone)'");
      ASSERT_EQ(python, std::to_string(z.seconds));
      {
         // The inner block ends before tzset() is called, so the C library rereads TZ after
         // ScopedEnv is gone and does not carry this zone into the next round.
         ScopedEnv tz("TZ", z.tz);
         std::string value;
         EXPECT_EQ(Resolve("host_timezone", nullptr, &value), z.status);
         EXPECT_EQ(value, z.index);
         EXPECT_EQ(Resolve("vista_timezone", nullptr, &value), z.status);
         EXPECT_EQ(value, z.name);
      }
      tzset();
   }
}

TEST_F(PolicyImgCustTest, DynamicValuesAndTheFileListLiveInThePolicyTree)
{
   ASSERT_TRUE(PolicyImcSetDynamicValue(policy_, "domain", "corp.example", "obfuscated"));
   // The second call spells the name differently and goes through the general setter, yet it must
   // change the existing element: the value is replaced, the type stays, and no second element
   // appears.
   ASSERT_TRUE(PolicyImcSetValue(policy_, "Domain", "other.example", 0));
   EXPECT_EQ(Element("dynamicValues", 0, "value"), "other.example");
   EXPECT_EQ(Element("dynamicValues", 0, "type"), "obfuscated");
   EXPECT_EQ(Element("dynamicValues", 1, "name"), "(none)");
   char *found = nullptr;
   ASSERT_TRUE(PolicyImcFindDynamicValue(policy_, "DOMAIN", &found));
   EXPECT_STREQ(found, "other.example");
   free(found);
   EXPECT_FALSE(PolicyImcFindDynamicValue(policy_, "nothing", &found));

   // The general setter passes this name on to the file list, where "|" separates the files.
   // Setting an empty list afterwards must remove both elements.
   ASSERT_TRUE(PolicyImcSetValue(policy_, "imgCustFiles/#/", "a.cmd|b.reg", 0));
   EXPECT_EQ(Element("imgCustFiles", 0, "fileName"), "a.cmd");
   EXPECT_EQ(Element("imgCustFiles", 1, "fileName"), "b.reg");
   EXPECT_EQ(Element("imgCustFiles", 2, "fileName"), "(none)");
   ASSERT_TRUE(PolicyImcSetFileList(policy_, ""));
   EXPECT_EQ(Element("imgCustFiles", 0, "fileName"), "(none)");

   bool use = false;
   EXPECT_EQ(PolicyImcGetUseHostTimeZone(policy_, &use), 0);
   EXPECT_TRUE(use);
}

TEST_F(PolicyImgCustTest, TheCustomizationSnapshotIsTakenOnceAndRevertedToLater)
{
   Standalone("clear", "none");
   char *message = nullptr;
   /* Not required and none taken: nothing. */
   EXPECT_EQ(PolicyImcManageSnapshot(policy_, config_.c_str(), ring_, nullptr, &message), 0);
   int32_t uid = 0;
   ASSERT_EQ(PolicyImcGetSnapshotUID(policy_, config_.c_str(), nullptr, &uid), 0);
   EXPECT_EQ(uid, -1);

   // With the flag set, the same call that did nothing above must take the snapshot and record its
   // uid, which replaces the -1 that stands for none.
   ASSERT_EQ(PolicyImcSetRequired(policy_, true), 0);
   EXPECT_EQ(PolicyImcManageSnapshot(policy_, config_.c_str(), ring_, nullptr, &message), 0)
      << (message ? message : "");
   ASSERT_EQ(PolicyImcGetSnapshotUID(policy_, config_.c_str(), nullptr, &uid), 0);
   EXPECT_GT(uid, 0);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(config_.c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 1);
   EXPECT_STREQ(tree->entries[0].displayName, "Jexa Instance Customization Snapshot");
   Snapshot_FreeTree(tree);

   /* The next set-up reverts the machine; a lost uid is found again by name. */
   std::string atSnapshot = TestSupport_ReadFile(dir_ + "/vm.nvram");
   // The changed file makes the revert visible. The required flag is cleared as well, so finding
   // it true at the end shows that PolicyImcManageSnapshot set it again.
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/vm.nvram", "changed by the guest"));
   ASSERT_EQ(PolicyImcSetRequired(policy_, false), 0);
   ASSERT_EQ(PolicyImcSetSnapshotUID(policy_, -1), 0);
   int32_t again = 0;
   ASSERT_EQ(PolicyImcGetSnapshotUID(policy_, config_.c_str(), nullptr, &again), 0);
   EXPECT_EQ(again, uid);
   ASSERT_EQ(PolicyImcSetSnapshotUID(policy_, uid), 0);
   EXPECT_EQ(PolicyImcManageSnapshot(policy_, config_.c_str(), ring_, nullptr, &message), 0)
      << (message ? message : "");
   bool required = false;
   ASSERT_EQ(PolicyImcIsRequired(policy_, &required), 0);
   EXPECT_TRUE(required);
   EXPECT_EQ(TestSupport_ReadFile(dir_ + "/vm.nvram"), atSnapshot);
   // Still one entry: the second call went back to the existing snapshot and did not take another.
   ASSERT_EQ(Snapshot_GetTree(config_.c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 1);
   Snapshot_FreeTree(tree);
   free(message);
}

}  // namespace
