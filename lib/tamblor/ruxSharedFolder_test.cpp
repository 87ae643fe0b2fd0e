// Tests of shared-folder entries in a VMDB tree declared by the machine's
// own schema: counting, reading and finding present entries, and the
// configuration requests that add and remove one (tree dumps against
// golden texts).
#include "tamblor/ruxSharedFolder.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/logCapture.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

// Both paths end in "/" because the tests append the next path element directly, such as
// "qor/cfgState/new" or "#2/".
const char kVm[] = "/vm/#1/";
const char kList[] = "/vm/#1/qor/cfgState/val/sharedFolder/";

// Carries the state through the walk's void pointer: prefix is cut from each node's path, and text
// collects the finished lines.
struct DumpState {
   std::string prefix;
   std::string text;
};

/* Every value of its own below path, one "relative path = value" line each, in key order. */
std::string
Dump(VmdbCtx *ctx, const std::string &path)
{
   DumpState state{path, ""};
   // The lambda captures nothing, so it converts to the plain function pointer the walk takes;
   // that is why the state travels as the data argument.
   Vmdb_WalkTree(
      ctx, path.c_str(),
      [](VmdbCtx *c, const char *node, void *data) -> int {
         DumpState *s = (DumpState *)data;
         char *value = nullptr;
         // Nodes that are unset are skipped, so a schema default appears in a dump only once
         // something has written it out.
         if (Vmdb_IsUnset(c, node) == 0 && Vmdb_GetAlloc(c, nullptr, node, &value) >= 0 &&
             value != nullptr) {
            std::string rel = node;
            // With prefix ".../sharedFolder/", the node ".../sharedFolder/#1/present" is listed as
            // "#1/present". The path handed to Dump must therefore end in "/" or "#<index>/" for
            // the rest to start at an element name.
            if (rel.compare(0, s->prefix.size(), s->prefix) == 0) {
               rel = rel.substr(s->prefix.size());
            }
            if (!rel.empty() && rel.back() == '/') {
               rel.pop_back();
            }
            s->text += rel + " = " + value + "\n";
         }
         // Reached for skipped nodes too, where value is still null and free does nothing.
         free(value);
         return 0;
      },
      &state, VMDB_WALK_PREORDER);
   return state.text;
}

// Gives each test a fresh database with the machine's schema declared and one context on it. The
// schema has to be declared before entries are written, since the tests rely on its defaults, such
// as "present" reading true when unset.
class RuxSharedFolderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(VmdbSchema_DeclareQorDb(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
   }
   void TearDown() override
   {
      // The context goes before the database it was allocated from.
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   /* An entry of the live list: index, present text ("" leaves it unset), path, name, writable. */
   void Entry(int index, const char *present, const char *host, const char *name, bool writable)
   {
      // The index is written in decimal while list elements are named in hex; the two agree for 0
      // to 9, and the tests use 0 to 2.
      std::string e = std::string(kList) + "#" + std::to_string(index) + "/";
      if (present[0] != '\0') {
         ASSERT_EQ(Vmdb_Set(ctx_, (e + "present").c_str(), present), 0);
      }
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "hostPath").c_str(), host), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "guestName").c_str(), name), 0);
      ASSERT_EQ(Vmdb_SetBool(ctx_, (e + "writeAccess").c_str(), writable), 0);
   }
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(RuxSharedFolderTest, OnlyPresentEntriesAreCountedReadAndFound)
{
   // Three elements, of which #1 is explicitly not present, so the expected count is 2 and the
   // second present entry is element #2.
   Entry(0, "1", "/srv/a", "Alpha", false);
   Entry(1, "0", "/srv/hidden", "Hidden", true);
   Entry(2, "", "/srv/b", "Beta", true);   /* "present" defaults to true */
   int32_t count = -1;
   ASSERT_EQ(RuxSharedFolder_Count(ctx_, kList, &count), RUX_OK);
   EXPECT_EQ(count, 2);

   // The index counts present entries, not list elements: index 1 skips the hidden #1 and gives
   // "Beta" from #2, and index 2 is already past the end.
   struct Case {
      int32_t index;
      RuxError want;
      const char *host;
      const char *name;
      uint32_t flags;
   } cases[] = {
      {0, RUX_OK, "/srv/a", "Alpha", 0},
      {1, RUX_OK, "/srv/b", "Beta", RUX_SHAREDFOLDER_WRITE_ACCESS},
      {2, RUX_E_NOT_FOUND, "", "", 0},
      {-1, RUX_E_INVALID_ARG, "", "", 0},
   };
   for (const Case &c : cases) {
      // The buffers and flags start with values that no case expects, so a call that returned
      // RUX_OK without filling them would be noticed.
      char host[RUX_SHAREDFOLDER_TEXT_SIZE] = "x";
      char name[RUX_SHAREDFOLDER_TEXT_SIZE] = "x";
      uint32_t flags = 99;
      EXPECT_EQ(RuxSharedFolder_GetNth(ctx_, kList, c.index, host, name, &flags), c.want)
         << c.index;
      if (c.want == RUX_OK) {
         EXPECT_STREQ(host, c.host);
         EXPECT_STREQ(name, c.name);
         EXPECT_EQ(flags, c.flags);
      }
   }
   char entry[VMDB_PATH_SIZE] = "";
   // The search ignores case and gives the element's own path, "#2/", not its rank among the
   // present entries.
   EXPECT_TRUE(RuxSharedFolder_FindByName(ctx_, kList, "bETA", entry));
   EXPECT_EQ(std::string(entry), std::string(kList) + "#2/");
   EXPECT_FALSE(RuxSharedFolder_FindByName(ctx_, kList, "hidden", entry));
   EXPECT_FALSE(RuxSharedFolder_FindByName(ctx_, kList, "Gamma", entry));
}

TEST_F(RuxSharedFolderTest, AddWritesTheEntryNamesTheRequestAndCommits)
{
   VmdbCtx *req = nullptr;
   char request[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(RuxSharedFolder_BeginRequest(ctx_, kVm, &req, request), RUX_OK);
   std::string prefix = std::string(kVm) + "qor/cfgState/req/#";
   ASSERT_EQ(std::string(request).compare(0, prefix.size(), prefix), 0) << request;
   char entry[VMDB_PATH_SIZE] = "";
   // With useGivenEntry false the empty entry buffer is output alone; the machine has no folders
   // yet, so the copy's next index is 0.
   ASSERT_EQ(RuxSharedFolder_Add(req, request, entry, "/srv/new", "New", false, true), RUX_OK);
   EXPECT_EQ(std::string(entry), std::string(request) + "val/sharedFolder/#0/");
   EXPECT_TRUE(Vmdb_NotInTransaction(req));
   /* Committed: another context sees the request and its announcement. */
   EXPECT_EQ(Dump(ctx_, request),
             "val/sharedFolder/#0/enabled = 1\n"
             "val/sharedFolder/#0/expiration = never\n"
             "val/sharedFolder/#0/guestName = New\n"
             "val/sharedFolder/#0/hostPath = /srv/new\n"
             "val/sharedFolder/#0/present = 1\n"
             "val/sharedFolder/#0/readAccess = 1\n"
             "val/sharedFolder/#0/writeAccess = 1\n");
   char announced[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(Vmdb_Get(ctx_, (std::string(kVm) + "qor/cfgState/new").c_str(), announced,
                      sizeof announced),
             0);
   // The "new" node must hold the request's path exactly as BeginRequest returned it.
   EXPECT_EQ(std::string(announced), request);
   EXPECT_EQ(RuxSharedFolder_Add(req, request, nullptr, "/x", "x", false, false),
             RUX_E_INVALID_ARG);
   Vmdb_FreeCtx(req);
}

TEST_F(RuxSharedFolderTest, AChangeRewritesItsIndexInTheRequestsCopy)
{
   Entry(0, "1", "/srv/a", "A", false);
   Entry(1, "1", "/srv/b", "B", true);
   // Taken before the request so that the later comparison shows the machine's own list is not
   // touched by the change.
   const std::string live = Dump(ctx_, kList);
   VmdbCtx *req = nullptr;
   char request[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(RuxSharedFolder_BeginRequest(ctx_, kVm, &req, request), RUX_OK);
   char entry[VMDB_PATH_SIZE] = "";
   // The path found lies in the live list, not in the request. Add takes just its index, 1, and
   // rewrites entry to the same index under the request's copy.
   ASSERT_TRUE(RuxSharedFolder_FindByName(req, kList, "B", entry));
   ASSERT_EQ(RuxSharedFolder_Add(req, request, entry, "/srv/new", "B", true, false), RUX_OK);
   const std::string copy = std::string(request) + "val/sharedFolder/";
   EXPECT_EQ(std::string(entry), copy + "#1/");
   EXPECT_EQ(Dump(ctx_, kList), live);
   EXPECT_EQ(Dump(ctx_, copy + "#1/"),
             "enabled = 1\n"
             "expiration = never\n"
             "guestName = B\n"
             "hostPath = /srv/new\n"
             "present = 1\n"
             "readAccess = 1\n"
             "writeAccess = 0\n");
   /* The request's copy still reads the untouched folder through. */
   int32_t count = 0;
   // Element #0 was not written in the copy, yet it counts, because the copy reads through to the
   // live entry.
   ASSERT_EQ(RuxSharedFolder_Count(ctx_, copy.c_str(), &count), RUX_OK);
   EXPECT_EQ(count, 2);
   // The path ends at the list and has no "#<hex>" part, so there is no index to take from it.
   char bad[] = "/vm/#1/qor/cfgState/val/sharedFolder/";
   EXPECT_EQ(RuxSharedFolder_Add(req, request, bad, "/x", "x", true, false), RUX_E_INVALID_ARG);
   Vmdb_FreeCtx(req);
}

TEST_F(RuxSharedFolderTest, RemovingTheMiddleOfThreeKeepsTheOthersInOrder)
{
   Entry(0, "1", "/srv/a", "A", false);
   Entry(1, "1", "/srv/b", "B", true);
   Entry(2, "1", "/srv/c", "C", false);
   const std::string live = Dump(ctx_, kList);
   VmdbCtx *req = nullptr;
   char request[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(RuxSharedFolder_BeginRequest(ctx_, kVm, &req, request), RUX_OK);
   char entry[VMDB_PATH_SIZE] = "";
   // The lower-case "b" finds "B", which is element #1, the middle of the three.
   ASSERT_TRUE(RuxSharedFolder_FindByName(req, kList, "b", entry));
   ASSERT_EQ(RuxSharedFolder_Remove(req, request, entry), RUX_OK);
   EXPECT_TRUE(Vmdb_NotInTransaction(req));
   /* The machine's own list is the VM process's to change: the request holds the removal. */
   EXPECT_EQ(Dump(ctx_, kList), live);
   const std::string copy = std::string(request) + "val/sharedFolder/";
   // No "#0/" lines appear: the entry before the removed one is not written and keeps reading
   // through. "C" moves from #2 to #1, and #2 is then marked not present.
   EXPECT_EQ(Dump(ctx_, copy),
             /* moved down from #2, its defaults now written out */
             "#1/enabled = 0\n"
             "#1/followSymlinks = 0\n"
             "#1/guestName = C\n"
             "#1/hostDefaultCase = 0\n"
             "#1/hostPath = /srv/c\n"
             "#1/present = 1\n"
             "#1/readAccess = 1\n"
             "#1/writeAccess = 0\n"
             /* the vacant last place */
             "#2/present = 0\n");
   /* Its texts are the request's own, empty, instead of the machine's "C" read through. */
   for (const char *leaf : {"#2/hostPath", "#2/guestName"}) {
      // Starts as "x" so that an empty result has to come from the read itself.
      char text[RUX_SHAREDFOLDER_TEXT_SIZE] = "x";
      EXPECT_EQ(Vmdb_Get(ctx_, (copy + leaf).c_str(), text, sizeof text), 0) << leaf;
      EXPECT_STREQ(text, "") << leaf;
   }
   /* Read as the VM process reads the request: A and C, in order. */
   int32_t count = 0;
   ASSERT_EQ(RuxSharedFolder_Count(ctx_, copy.c_str(), &count), RUX_OK);
   EXPECT_EQ(count, 2);
   char host[RUX_SHAREDFOLDER_TEXT_SIZE];
   char name[RUX_SHAREDFOLDER_TEXT_SIZE];
   uint32_t flags = 0;
   // Index 0 reads the untouched #0 through the copy, and index 1 reads the moved "C" from #1.
   for (int32_t i = 0; i < 2; i++) {
      ASSERT_EQ(RuxSharedFolder_GetNth(ctx_, copy.c_str(), i, host, name, &flags), RUX_OK);
      EXPECT_STREQ(name, i == 0 ? "A" : "C");
   }
   char announced[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(Vmdb_Get(ctx_, (std::string(kVm) + "qor/cfgState/new").c_str(), announced,
                      sizeof announced),
             0);
   EXPECT_EQ(std::string(announced), request);
   /* Paths that name no entry. */
   for (const char *bad : {"/vm/#1/qor/cfgState/val/sharedFolder/", "#", "/a/#zz"}) {
      // The three paths have no "#" at the end, a "#" with no digits, and a "#" followed by text
      // that is not hex.
      EXPECT_EQ(RuxSharedFolder_Remove(req, request, bad), RUX_E_INVALID_ARG) << bad;
   }
   Vmdb_FreeCtx(req);
}

TEST_F(RuxSharedFolderTest, WatchNeedsACallbackParameter)
{
   // With neither callback data nor a callback function there is nothing to register, and the call
   // is refused.
   EXPECT_EQ(RuxSharedFolder_Watch(ctx_, nullptr, nullptr, nullptr), RUX_E_INVALID_ARG);
}

}  // namespace
