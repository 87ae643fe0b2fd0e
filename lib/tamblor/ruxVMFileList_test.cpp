// Tests of a machine's file lists on a temporary machine directory: NVRAM
// and snapshot database, log files with kept old copies, suspend files,
// and the files of a snapshot taken by the snapshot library.
#include "tamblor/ruxVMFileList.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshotTestDisks.h"

namespace {

class RuxVMFileListTest : public SnapshotVMTest {
protected:
   /* The list as written (reverse order of adding), freed. */
   static std::vector<std::string> Take(SnapshotStringList *list)
   {
      std::vector<std::string> out;
      for (SnapshotStringList *l = list; l != nullptr; l = l->next) {
         out.push_back(l->str);
      }
      SnapshotStringList_Free(list);
      return out;
   }
   void Touch(const std::string &name) { ASSERT_TRUE(TestSupport_WriteFile(P(name), "x")); }
};

TEST_F(RuxVMFileListTest, MissingArgumentsGiveKind1)
{
   SnapshotStringList *list = nullptr;
   int count = 0;
   EXPECT_EQ(RuxVM_ListLogFiles(nullptr, nullptr, nullptr, &list, &count), 1u);
   EXPECT_EQ(RuxVM_ListNvramAndDbFiles(Cfg().c_str(), nullptr, nullptr, nullptr, &count), 1u);
   EXPECT_EQ(RuxSnapshot_ListFilesInConfig(nullptr, 1, &list, &count), 1u);
}

TEST_F(RuxVMFileListTest, NvramAndDatabaseWhenTheyExist)
{
   SnapshotStringList *list = nullptr;
   int count = -1;
   ASSERT_EQ(RuxVM_ListNvramAndDbFiles(Cfg().c_str(), nullptr, nullptr, &list, &count), 0u);
   EXPECT_EQ(count, 0);
   Touch("vm.nvram");
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.pqsd"), ".encoding = \"UTF-8\"\n"));
   ASSERT_EQ(RuxVM_ListNvramAndDbFiles(Cfg().c_str(), nullptr, nullptr, &list, &count), 0u);
   EXPECT_EQ(count, 2);
   EXPECT_EQ(Take(list), (std::vector<std::string>{P("vm.pqsd"), P("vm.nvram")}));
}

TEST_F(RuxVMFileListTest, LogFilesWithTheKeptOldCopies)
{
   for (const char *name : {"pelqar.log", "pelqar-0.log", "pelqar-2.log", "pelqar-3.log"}) {
      Touch(name);
   }
   const struct {
      const char *keepOld;   /* NULL: the default 3 */
      std::vector<std::string> expected;
   } cases[] = {
      {"0", {"pelqar.log"}},
      {"3", {"pelqar-2.log", "pelqar-0.log", "pelqar.log"}},
      {nullptr, {"pelqar-2.log", "pelqar-0.log", "pelqar.log"}},
   };
   for (const auto &c : cases) {
      WriteCfg(c.keepOld != nullptr ? std::string("log.keepold = \"") + c.keepOld + "\"\n" : "");
      SnapshotStringList *list = nullptr;
      int count = 0;
      ASSERT_EQ(RuxVM_ListLogFiles(Cfg().c_str(), nullptr, nullptr, &list, &count), 0u);
      std::vector<std::string> expected;
      for (const std::string &n : c.expected) {
         expected.push_back(P(n));
      }
      EXPECT_EQ(count, (int)expected.size());
      EXPECT_EQ(Take(list), expected) << (c.keepOld ? c.keepOld : "default");
   }
   /* A full log path is used as it is. */
   Touch("other.txt");
   WriteCfg("log.fileName = \"" + P("other.txt") + "\"\nlog.keepold = \"0\"\n");
   SnapshotStringList *list = nullptr;
   int count = 0;
   ASSERT_EQ(RuxVM_ListLogFiles(Cfg().c_str(), nullptr, nullptr, &list, &count), 0u);
   EXPECT_EQ(Take(list), std::vector<std::string>{P("other.txt")});
}

TEST_F(RuxVMFileListTest, SuspendFilesNeedTheMemoryImage)
{
   SnapshotStringList *list = nullptr;
   int count = -1;
   ASSERT_EQ(RuxVM_ListSuspendFiles(Cfg().c_str(), nullptr, nullptr, &list, &count), 0u);
   EXPECT_EQ(count, 0);
   WriteCfg("checkpoint.vmState = \"vm.pqss\"\n");
   Touch("vm.pqss");
   SnapshotError err = RuxVM_ListSuspendFiles(Cfg().c_str(), nullptr, nullptr, &list, &count);
   EXPECT_EQ(SnapshotErrorKind(err), SNAPSHOT_NOTFOUND);
   EXPECT_EQ(list, nullptr);
   Touch("vm.pqem");
   ASSERT_EQ(RuxVM_ListSuspendFiles(Cfg().c_str(), nullptr, nullptr, &list, &count), 0u);
   EXPECT_EQ(count, 2);
   EXPECT_EQ(Take(list), (std::vector<std::string>{P("vm.pqem"), P("vm.pqss")}));
}

TEST_F(RuxVMFileListTest, TheFilesOfASnapshotTakenByTheLibrary)
{
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s1", "d", 0, false, &uid), 0u);
   SnapshotStringList *list = nullptr;
   int count = 0;
   ASSERT_EQ(RuxSnapshot_ListFiles(Cfg().c_str(), nullptr, nullptr, uid, &list, &count), 0u);
   std::vector<std::string> files = Take(list);
   ASSERT_EQ((int)files.size(), count);
   ASSERT_EQ(count, 2);   /* powered off: no memory image; one disk */
   EXPECT_EQ(files[1], P("vm-Snapshot1.pqsn"));
   EXPECT_NE(files[0].find("disk.pqdk"), std::string::npos) << files[0];
   SnapshotError err = RuxSnapshot_ListFiles(Cfg().c_str(), nullptr, nullptr, 99, &list, &count);
   EXPECT_EQ(SnapshotErrorKind(err), SNAPSHOT_NOTFOUND);
}

}  // namespace
