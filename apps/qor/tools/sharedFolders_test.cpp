/*
 * sharedFolders_test.cpp --
 *
 *    The shared folder table as the machine's configuration state sets it:
 *    a second context of the VM process's database writes the folders'
 *    subtree (peers only read the configuration state), the table is
 *    rebuilt from the change callback through the poll loop, and the
 *    queries answer from it.
 */
#include "qor/tools/sharedFolders.h"

#include "qor/tools/toolsFixture.h"

#include "misc/hostinfo.h"

#include "config/config.h"
#include "testsupport/scopedEnv.h"

namespace {

// The change function receives no user data, so what it saw is kept in globals that SetUp and the
// tests read.
int gChanges;
size_t gLastSize;

void
CountChange(const SharedFolderTable *table)
{
   gChanges++;
   gLastSize = table->size();
}

// The tests fill this by position: name, host path, tags, then enabled, read, write and the two
// flags as the texts "0" or "1".
struct Folder {
   const char *name;
   const char *hostPath;
   const char *tags;
   const char *enabled, *read, *write, *flag0, *flag1;
};

class SharedFoldersTest : public ToolsFixture {
protected:
   void SetUp() override
   {
      // The base fixture goes first because SharedFolders_Init needs the database; TearDown runs
      // the other way round, dropping the table's context before the fixture goes.
      ToolsFixture::SetUp();
      gChanges = 0;
      ASSERT_TRUE(SharedFolders_Init(CountChange));
   }
   void TearDown() override
   {
      SharedFolders_Exit();
      ToolsFixture::TearDown();
   }
   /* Writes the folders in one transaction and waits for the table's rebuild. */
   void Write(std::initializer_list<Folder> folders)
   {
      int before = gChanges;
      // The values are committed together. If the table were rebuilt from an element already
      // enabled but still without its name, the load would fail and drop the context.
      ASSERT_EQ(0, Vmdb_BeginTransaction(client_));
      for (const Folder &f : folders) {
         char index[VMDB_PATH_SIZE];
         ASSERT_EQ(0, Vmdb_NewArrayIndex(client_, SHAREDFOLDERS_PATH "#", index));
         std::string e = index;
         // The value names are appended directly to the element's path, so it must end in a slash.
         if (e.back() != '/') {
            e += "/";
         }
         const std::pair<const char *, const char *> values[] = {
            {SHAREDFOLDERS_NAME, f.name},     {SHAREDFOLDERS_HOST_PATH, f.hostPath},
            {SHAREDFOLDERS_TAGS, f.tags},     {SHAREDFOLDERS_ENABLED, f.enabled},
            {SHAREDFOLDERS_READ, f.read},     {SHAREDFOLDERS_WRITE, f.write},
            {SHAREDFOLDERS_FLAG0, f.flag0},   {SHAREDFOLDERS_FLAG1, f.flag1},
         };
         for (const auto &v : values) {
            ASSERT_EQ(0, Vmdb_Set(client_, (e + v.first).c_str(), v.second)) << e << v.first;
         }
      }
      ASSERT_EQ(0, Vmdb_EndTransaction(client_, true));
      // Waits at most 20 seconds for the change function; the check after the loop tells a timeout
      // from a rebuild.
      uint64_t end = Hostinfo_SystemTimerUs() + 20000000;
      while (gChanges == before && Hostinfo_SystemTimerUs() < end) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
      ASSERT_GT(gChanges, before);
   }
   // Folds the result code into the text, so that one comparison covers both outcomes: a host path
   // on success, "<7>" for an unknown share.
   static std::string HostPath(const char *name)
   {
      bool r = false, w = false;
      const char *host = nullptr;
      int rc = SharedFolders_GetAccess(name, strlen(name), &r, &w, &host);
      return rc == SHAREDFOLDERS_OK ? std::string(host) : "<" + std::to_string(rc) + ">";
   }
};

TEST_F(SharedFoldersTest, TheTableAnswersTheFileServersQuestions)
{
   // Set before the folders are written, because the host path is expanded during the rebuild and
   // not when it is queried.
   ScopedEnv home("PQ_SHARE_TEST_HOME", "/srv/share");
   Write({
      {"Docs", "$PQ_SHARE_TEST_HOME/docs", "desk,home", "1", "1", "1", "1", "0"},
      {"ro", "/ro", "", "1", "1", "0", "0", "1"},
      {"wo", "/wo", "home", "1", "0", "1", "1", "1"},
      {"none", "/none", "x", "1", "0", "0", "0", "0"},
      {"off", "/off", "desk", "0", "1", "1", "0", "0"},
   });
   // Five folders are written, but "off" is not enabled and stays out of the table.
   EXPECT_EQ(4u, gLastSize);
   EXPECT_EQ("/srv/share/docs", HostPath("Docs"));
   EXPECT_EQ("<7>", HostPath("off"));   /* not enabled */
   EXPECT_EQ("<7>", HostPath("missing"));

   struct ModeCase {
      const char *name;
      int rc, mode;
   };
   // The mode starts at -1, which shows that a failed query leaves it untouched. "none" is found
   // but allows neither direction, hence code 1 and not 7.
   for (const ModeCase &c : {ModeCase{"Docs", 0, 2}, ModeCase{"ro", 0, 0}, ModeCase{"wo", 0, 1},
                             ModeCase{"none", 1, -1}, ModeCase{"off", 7, -1}}) {
      SCOPED_TRACE(c.name);
      int mode = -1;
      EXPECT_EQ(c.rc, SharedFolders_GetMode(c.name, strlen(c.name), &mode));
      EXPECT_EQ(c.mode, mode);
   }

   struct OpenCase {
      const char *name;
      uint32_t access;
      int rc;
   };
   // Access 5 has the low bits 1, so it is a plain write and "wo" grants it. Access 3 is refused
   // even for "Docs", which allows both, while an unknown share gives 7 before any access is
   // checked.
   for (const OpenCase &c : {OpenCase{"Docs", 0, 0}, OpenCase{"Docs", 1, 0}, OpenCase{"Docs", 2, 0},
                             OpenCase{"Docs", 3, 8}, OpenCase{"ro", 0, 0}, OpenCase{"ro", 1, 8},
                             OpenCase{"ro", 2, 8}, OpenCase{"wo", 0, 8}, OpenCase{"wo", 5, 0},
                             OpenCase{"gone", 0, 7}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.access));
      size_t length = 0;
      const char *host = nullptr;
      EXPECT_EQ(c.rc, SharedFolders_Open(c.name, strlen(c.name), c.access, &length, &host));
      if (c.rc == 0) {
         EXPECT_EQ(HostPath(c.name), std::string(host, length));
      }
   }

   struct FlagCase {
      const char *path;
      int rc;
      uint32_t flags;
   };
   // The flags follow from the rows above: "Docs" sets only the first (1), "ro" only the second
   // (2) and "wo" both (3). The preset 99 must survive each failed query.
   for (const FlagCase &c : {FlagCase{"/Docs/a/b", 0, 1}, FlagCase{"ro", 0, 2},
                             FlagCase{"\\wo\\x", 0, 3}, FlagCase{"/", 1, 99},
                             FlagCase{"", 1, 99}, FlagCase{"/nope/a", 7, 99}}) {
      SCOPED_TRACE(c.path);
      uint32_t flags = 99;
      EXPECT_EQ(c.rc, SharedFolders_GetFlagsForPath(c.path, strlen(c.path), &flags));
      EXPECT_EQ(c.flags, flags);
   }
   EXPECT_TRUE(SharedFolders_HasFlags(3, 2));
   EXPECT_FALSE(SharedFolders_HasFlags(1, 3));

   struct TagCase {
      const char *tag;
      std::vector<std::string> names;
   };
   // "des" is only the beginning of "desk" and must not match. "off" carries "desk" as well but is
   // not in the table, so "Docs" stands alone there.
   for (const TagCase &c : {TagCase{"home", {"Docs", "wo"}}, TagCase{"desk", {"Docs"}},
                            TagCase{"des", {}}, TagCase{"x", {"none"}}}) {
      SCOPED_TRACE(c.tag);
      SharedFolderList *list = SharedFolders_ListByTag(c.tag);
      std::vector<std::string> got;
      for (int i = 0; list != nullptr && i < list->count; i++) {
         got.push_back(list->names[i]);
      }
      EXPECT_EQ(c.names, got);
      EXPECT_EQ(c.names.empty(), list == nullptr);
      // Also reached with NULL, for the tag that no folder carries.
      SharedFolders_FreeList(list);
   }

   std::vector<std::string> names;
   SharedFoldersIter it = SharedFolders_IterBegin();
   const char *name = nullptr;
   size_t length = 0;
   bool done = false;
   // The call that sets done delivers no name, so it has to end the loop before the body runs.
   while (SharedFolders_IterNext(&it, &name, &length, &done) && !done) {
      names.emplace_back(name, length);
   }
   EXPECT_EQ((std::vector<std::string>{"Docs", "ro", "wo", "none"}), names);
}

TEST_F(SharedFoldersTest, ACaseBlindMatchIsOnlyForGuestsOfGroupL)
{
   Write({{"Docs", "/d", "", "1", "1", "1", "0", "0"}});
   // One transaction of eight values gives one rebuild, and the load within SharedFolders_Init is
   // not counted.
   EXPECT_EQ(1, gChanges);
   Config_SetString("otherlinux", "guestOS");
   EXPECT_EQ(nullptr, SharedFolders_Find("docs", 4));
   EXPECT_NE(nullptr, SharedFolders_Find("Docs", 4));
   // The guest is looked up at each query that finds no exact match, so the new setting takes
   // effect without a rebuild.
   Config_SetString("win95", "guestOS");
   const SharedFolder *f = SharedFolders_Find("docs", 4);
   ASSERT_NE(nullptr, f);
   EXPECT_EQ("Docs", f->name);
   EXPECT_EQ(nullptr, SharedFolders_Find("doc", 3));

   /* Every rebuild runs the change function: a second folder added later. */
   Write({{"more", "/m", "", "1", "1", "1", "0", "0"}});
   // The change function gets the whole table, not just the added folder.
   EXPECT_EQ(2u, gLastSize);
}

TEST_F(SharedFoldersTest, TheLastEncodedSettingsAreKept)
{
   // Settings outlive SharedFolders_Exit, so whatever an earlier test left is cleared here.
   SharedFolders_KeepSettings(nullptr);
   for (const char *value : {"first", "", "second"}) {
      ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_ENCODED_SETTINGS, value));
      uint64_t end = Hostinfo_SystemTimerUs() + 20000000;
      // Writing an empty value is expected to leave the kept settings alone, so "first" stays
      // until "second" is written.
      const char *want = value[0] != '\0' ? value : "first";
      while ((SharedFolders_GetSettings() == nullptr ||
              strcmp(SharedFolders_GetSettings(), want) != 0) &&
             Hostinfo_SystemTimerUs() < end) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
      ASSERT_NE(nullptr, SharedFolders_GetSettings());
      EXPECT_STREQ(want, SharedFolders_GetSettings());
   }
}

// Needs no fixture, since the rule depends on its arguments alone. The cases give write before
// read, in the order of the function's parameters; access 4 has the low bits 0 and so counts as a
// read.
TEST(SharedFoldersModeTest, TheAccessRule)
{
   struct Case {
      uint32_t access;
      bool write, read, allowed;
   };
   for (const Case &c : {Case{0, false, true, true}, Case{0, true, false, false},
                         Case{1, true, false, true}, Case{1, false, true, false},
                         Case{2, true, true, true}, Case{2, true, false, false},
                         Case{3, true, true, false}, Case{4, false, true, true}}) {
      SCOPED_TRACE(c.access);
      EXPECT_EQ(c.allowed, SharedFolders_CheckMode(c.access, c.write, c.read));
   }
}

}  // namespace
