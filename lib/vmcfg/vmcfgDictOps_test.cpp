/*
 * vmcfgDictOps_test.cpp --
 *
 *    The dictionary operations table: keys used verbatim, the extra-key
 *    filter, choices, read defaults and iteration; the version and
 *    suffix helpers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dict/dictionaryUtil.h"
#include "vmcfg/vmcfgDictOps.h"

namespace {

// Gives each test a new dictionary with a freshly filled table over it, so entries and read
// defaults do not carry over between tests. The table does not own the dictionary, which is why
// TearDown destroys it.
class VmCfgDictOpsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dict_ = Dictionary_Create();
      ASSERT_NE(dict_, nullptr);
      VmdbVmCfgUtil_InitDictOps(&ops_, dict_);
   }
   void TearDown() override { Dictionary_Destroy(dict_); }

   // Copies the answer into a std::string and frees the original, so tests can compare without
   // handling ownership. A null answer becomes the text <null>.
   std::string Get(const char *key)
   {
      char *s = ops_.getString(dict_, nullptr, key);
      std::string out = s != nullptr ? s : "<null>";
      free(s);
      return out;
   }

   Dictionary *dict_ = nullptr;
   VmCfgDictOps ops_;
};

TEST_F(VmCfgDictOpsTest, KeyWithPercentIsUsedVerbatim)
{
   ops_.setString(dict_, "v1", "a%sb%d");
   ops_.setLong(dict_, 7, "n%x");
   EXPECT_EQ(Get("a%sb%d"), "v1");
   EXPECT_EQ(ops_.getLong(dict_, 0, "n%x"), 7);
   // The key is unset in another letter case than it was set in, so this also checks that lookups
   // ignore case.
   ops_.unset(dict_, "A%SB%D");
   EXPECT_TRUE(ops_.isUnset(dict_, "a%sb%d"));
}

TEST_F(VmCfgDictOpsTest, ExtraStringOnlyForThePrefix)
{
   const struct {
      const char *key;
      bool stored;
   } cases[] = {
      {"userExtra.a", true},
      {"USEREXTRA.b", true},
      {"userExtra.", true},
      {"userExtra", false},   /* shorter than the prefix */
      {"userExtrb.c", false},
      {"xuserExtra.d", false},
      {"displayName", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.key);
      // The result is 0 whether or not the entry was stored, so the next check asks the dictionary
      // itself.
      EXPECT_EQ(ops_.setExtraString(dict_, "val", c.key), 0);
      EXPECT_EQ(!ops_.isUnset(dict_, c.key), c.stored);
   }
   /* An untyped set keeps the type the entry already has. */
   ops_.setLong(dict_, 3, "userExtra.n");
   // The text 12 replaces the number 3 and still reads back as a long.
   ops_.setExtraString(dict_, "12", "userExtra.n");
   EXPECT_EQ(ops_.getLong(dict_, 0, "userExtra.n"), 12);
}

TEST_F(VmCfgDictOpsTest, ChoiceAnswersTheListsSpelling)
{
   const char *const allowed[] = {"poweron", "softPowerOn", nullptr};
   const struct {
      const char *value;   /* nullptr: key absent */
      const char *defaultValue;
      const char *expected;
   } cases[] = {
      {"SOFTPOWERON", "poweron", "softPowerOn"},
      {"poweron", nullptr, "poweron"},
      {"", "poweron", "poweron"},
      {nullptr, "poweron", "poweron"},
      {"bogus", "poweron", "poweron"},
      {"bogus", nullptr, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.value != nullptr ? c.value : "<absent>");
      // Clears what the previous row left, so that the row with a null value really finds the key
      // absent.
      ops_.unset(dict_, "autostart");
      if (c.value != nullptr) {
         ops_.setExtraString(dict_, c.value, "autostart");   /* ignored: not an extra key */
         // Goes to the dictionary directly because the extra-string slot drops this key.
         Dictionary_SetF(dict_, c.value, "%s", "autostart");
      }
      char *got = ops_.getChoice(dict_, c.defaultValue, allowed, "autostart");
      if (c.expected == nullptr) {
         EXPECT_EQ(got, nullptr);
      } else {
         // A fatal check, so that a null answer ends the test before the string comparison.
         ASSERT_NE(got, nullptr);
         EXPECT_STREQ(got, c.expected);
      }
      free(got);
   }
}

void
Collect(const char *key, const char *value, int index, void *data)
{
   // Each visit becomes one string, index first, so a single vector comparison covers order, key
   // and value; the entry x with value a gives 0:x=a.
   auto *out = static_cast<std::vector<std::string> *>(data);
   out->push_back(std::to_string(index) + ":" + key + "=" + (value != nullptr ? value : ""));
}

TEST_F(VmCfgDictOpsTest, ReadDefaultsAreUnsetAndNotIterated)
{
   ops_.setString(dict_, "a", "x");
   EXPECT_EQ(Get("absent"), "<null>");
   char *d = ops_.getString(dict_, "dflt", "withDefault");
   EXPECT_STREQ(d, "dflt");
   free(d);
   EXPECT_FALSE(ops_.getBool(dict_, false, "flag"));
   EXPECT_TRUE(ops_.isUnset(dict_, "withDefault"));
   EXPECT_TRUE(ops_.isUnset(dict_, "flag"));
   EXPECT_FALSE(ops_.isUnset(dict_, "x"));

   std::vector<std::string> seen;
   // Of the keys touched above, x alone was set; the others were just read, so the count is 1.
   EXPECT_EQ(ops_.iterate(dict_, Collect, &seen, false), 1);
   EXPECT_EQ(seen, (std::vector<std::string>{"0:x=a"}));
   seen.clear();
   // At least x, withDefault and flag are visited now. The bound is open because the read of
   // absent, which had no default, is not pinned down here.
   EXPECT_GE(ops_.iterate(dict_, Collect, &seen, true), 3);
}

TEST_F(VmCfgDictOpsTest, UnsetPrefixIgnoresCase)
{
   // Two keys share the device prefix in different letter case, and the third differs in the
   // controller number, so it has to survive.
   ops_.setString(dict_, "1", "ide0:0.present");
   ops_.setString(dict_, "2", "IDE0:0.fileName");
   ops_.setString(dict_, "3", "ide1:0.present");
   ops_.unsetPrefix(dict_, "ide0:0.");
   EXPECT_TRUE(ops_.isUnset(dict_, "ide0:0.present"));
   EXPECT_TRUE(ops_.isUnset(dict_, "ide0:0.fileName"));
   EXPECT_EQ(Get("ide1:0.present"), "3");
}

TEST(VmCfgHelpersTest, ConfigVersion8)
{
   EXPECT_FALSE(VmCfg_IsConfigVersion8(7));
   EXPECT_TRUE(VmCfg_IsConfigVersion8(8));
   // The largest unsigned value guards against a comparison done with signed numbers, where it
   // would be -1.
   EXPECT_TRUE(VmCfg_IsConfigVersion8(0xFFFFFFFFu));
}

TEST(VmCfgHelpersTest, SuffixIgnoresCaseOnCharacterBoundaries)
{
   const struct {
      const char *text;
      const char *suffix;
      bool ends;
   } cases[] = {
      {"disk.PQDK", ".pqdk", true},
      {"a.pqdk", "A.PQDK", true},
      {"pqdk", "x.pqdk", false},
      {"caf\xC3\x89", "\xC3\xA9", true},   /* É folds to é */
      {"caf\xC3\xA9", "\xA9", false},      /* starts inside a character */
      {"abc", "", true},
      {"abc", "abd", false},
   };
   for (const auto &c : cases) {
      // Names the failing row by both strings, since several rows share a text or a suffix.
      SCOPED_TRACE(std::string(c.text) + " / " + c.suffix);
      EXPECT_EQ(VmCfg_StrEndsWithIgnoreCase(c.text, c.suffix), c.ends);
   }
}

}  // namespace
