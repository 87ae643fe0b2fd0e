/*
 * companion_test.cpp --
 *
 *    The configuration companion and its member copies against small
 *    fixture files, compared byte for byte.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qor/companion.h"
#include "qor/companionConsts.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// GoogleTest builds a new fixture object for each test, so each test gets its own root_ and shares
// no files with the others.
class CompanionTest : public ::testing::Test {
protected:
   // Replaces the whole file if the name already exists, and returns the full path so that a test
   // can hand it on.
   std::string Put(const std::string &name, const std::string &text)
   {
      std::string path = root_.path(name);
      // Binary mode keeps "\n" and "\r\n" exactly as given, which the byte comparisons rely on.
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // path is returned.
      std::ofstream(path, std::ios::binary) << text;
      return path;
   }
   std::string Read(const std::string &name) { return TestSupport_ReadFile(root_.path(name)); }
   std::string Dir() { return root_.path(""); }

   /* The machine: its identity, its paths and an entry members lose. */
   void Machine()
   {
      // The entries end in a bare "\n" here, while the expected member copy ends each line in
      // "\r\n".
      Put("vm.qor", ".encoding = \"UTF-8\"\n"
                    "team.uuid = \"42\"\n"
                    "team.version = \"1\"\n"
                    "team.name = \"team.name\"\n"
                    "displayName = \"Machine\"\n"
                    "memsize = \"512\"\n"
                    "nvram = \"vm.nvram\"\n"
                    "scsi0:0.fileName = \"disks/vm-disk.pqdk\"\n"
                    "ide0:0.fileName = \"/images/other.pqdk\"\n"
                    "sharedFolder0.hostPath = \"/home/share\"\n");
   }

   TempRoot root_;
};

TEST_F(CompanionTest, EveryMemberGetsTheMachinesConfigurationWithItsOwnEntries)
{
   Machine();
   Put("vm.qorteam", "team.main = \"" + root_.path("vm.qor") + "\"\n" +
                        "team.member1 = \"" + root_.path("m1.qor") + "\"\n");
   // The uuid equals the machine's "42"; the table in the next test has a member with "43" that is
   // refused. No nvram entry is given, so the expected "m1.nvram" has to come from the machine's
   // "vm.nvram", with the base name vm turned into m1.
   Put("m1.qor", "team.uuid = \"42\"\n"
                 "displayName = \"Member one\"\n"
                 "ethernet0.generatedAddressOffset = \"7\"\n"
                 "scsi0:0.fileName = \"\"\n"
                 "ide0:0.fileName = \"/images/own.pqdk\"\n");
   Put("vm.qorsd", ".encoding = \"UTF-8\"\r\nsnapshot.numSnapshots = \"0\"\r\n");
   // An assertion, since the comparisons below mean nothing unless the copy succeeded.
   ASSERT_EQ(0, Companion_CopyToMembers(Dir().c_str(), "vm.qor"));
   /*
    * The machine's entries with the member's kept ones; an empty path is
    * rewritten from the machine's, one naming another file stays; the
    * shared folder is gone.
    */
   EXPECT_EQ(".encoding = \"UTF-8\"\r\n"
             "team.uuid = \"42\"\r\n"
             "team.version = \"1\"\r\n"
             "team.name = \"team.name\"\r\n"
             "displayName = \"Member one\"\r\n"
             "memsize = \"512\"\r\n"
             "nvram = \"m1.nvram\"\r\n"
             "scsi0:0.fileName = \"disks/m1-disk.pqdk\"\r\n"
             "ide0:0.fileName = \"/images/own.pqdk\"\r\n"
             "ethernet0.generatedAddressOffset = \"7\"\r\n",
             Read("m1.qor"));
   // The test never writes m1.qorsd, so the copy itself has to create it.
   EXPECT_EQ(Read("vm.qorsd"), Read("m1.qorsd"));
}

TEST_F(CompanionTest, CopiesThatCannotBeMadeAnswerMinusOneAndLeaveTheMemberAlone)
{
   // Each row is a companion text and a member text that must make the copy fail.
   struct Case {
      const char *what;
      std::string companion;
      std::string member;   /* m1.qor before; it must stay so */
   };
   const Case cases[] = {
      {"four empty member slots", "team.main = \"" + root_.path("vm.qor") + "\"\n", ""},
      {"a member of another extension", "team.member0 = \"" + root_.path("m1.txt") + "\"\n", ""},
      {"a member of another identity", "team.member3 = \"" + root_.path("m1.qor") + "\"\n",
       "team.uuid = \"43\"\ndisplayName = \"Stranger\"\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Machine and companion are written anew on each pass, so no row depends on what an earlier
      // one left behind.
      Machine();
      Put("vm.qorteam", c.companion);
      Put("m1.qor", c.member);
      EXPECT_EQ(-1, Companion_CopyToMembers(Dir().c_str(), "vm.qor"));
      EXPECT_EQ(c.member, Read("m1.qor"));
   }
   Machine();
   EXPECT_EQ(-1, Companion_CopyToMembers(Dir().c_str(), "vm.cfg"));
}

TEST_F(CompanionTest, SlotsAndPromotingAMemberToMain)
{
   std::string a = root_.path("a.qor"), b = root_.path("b.qor");
   const std::string head = ".encoding = \"UTF-8\"\r\n";
   // Both companions start with the same text, so a change to only one of them shows up.
   Put("a.qorteam", head + "team.main = \"" + a + "\"\r\nteam.member2 = \"" + b + "\"\r\n");
   Put("b.qorteam", head + "team.main = \"" + a + "\"\r\nteam.member2 = \"" + b + "\"\r\n");
   // The main entry answers 1, team.member2 answers 4, and a path with no companion file answers
   // 0.
   EXPECT_EQ(1, Companion_HasSlot(a.c_str()));
   EXPECT_EQ(4, Companion_HasSlot(b.c_str()));
   EXPECT_EQ(0, Companion_HasSlot(root_.path("c.qor").c_str()));
   // a is already the main entry, so there is nothing to promote.
   EXPECT_FALSE(Companion_Promote(a.c_str()));
   ASSERT_TRUE(Companion_Promote(b.c_str()));
   // The two entries trade places: b moves to team.main and a takes over b's old slot,
   // team.member2.
   EXPECT_EQ(head + "team.main = \"" + b + "\"\r\nteam.member2 = \"" + a + "\"\r\n",
             Read("b.qorteam"));
   /* The main entry's companion was not touched. */
   EXPECT_EQ(head + "team.main = \"" + a + "\"\r\nteam.member2 = \"" + b + "\"\r\n",
             Read("a.qorteam"));
   // These match the first test: nvram is rewritten and displayName stays the member's own, while
   // memsize comes over from the machine unchanged.
   EXPECT_FALSE(Companion_IsHandledKey("nvram"));
   EXPECT_FALSE(Companion_IsHandledKey("displayName"));
   EXPECT_FALSE(Companion_IsHandledKey("uuid.action"));
   EXPECT_TRUE(Companion_IsHandledKey("memsize"));
}

}  // namespace
