/*
 * cmd_test.cpp --
 *
 *    The interpreter over test tables in process, and the program as a
 *    real process over a table of command lines.
 */
#include "configcli64/configcliTestUtil.h"

#include <cstring>

namespace {

/* What the test handlers saw. */
struct Seen {
   std::string node;   /* "(null)" for none */
   std::string args;   /* "(null)" for none */
   int calls = 0;
};
Seen seen;
int32_t answer = 1;

int32_t
RecordHandler(const CmdNode *node, char *args)
{
   seen.node = node != nullptr ? node->name : "(null)";
   seen.args = args != nullptr ? args : "(null)";
   seen.calls++;
   return answer;
}

const CmdNode nodeChild1 = {"child1", nullptr, nullptr};
const CmdNode nodeCousin = {"cousin", nullptr, nullptr};
const CmdNode *const childTable[] = {&nodeChild1, &nodeCousin, nullptr};
const CmdNode nodeInner = {"inner", RecordHandler, nullptr};
const CmdNode *const innerTable[] = {&nodeInner, nullptr};

const CmdNode nodeAlpha = {"alpha", RecordHandler, nullptr};
const CmdNode nodeApex = {"apex", RecordHandler, nullptr};
const CmdNode nodeSet = {"set", RecordHandler, nullptr};
const CmdNode nodeSetup = {"setup", RecordHandler, nullptr};
const CmdNode nodeOuter = {"outer", nullptr, innerTable};
const CmdNode nodeParent = {"parent", RecordHandler, childTable};
const CmdNode nodeLeaf = {"leaf", RecordHandler, nullptr};
const CmdNode nodeBroken = {"broken", nullptr, nullptr};
const CmdNode *const testTable[] = {&nodeAlpha, &nodeApex,   &nodeSet,   &nodeSetup, &nodeOuter,
                                    &nodeParent, &nodeLeaf, &nodeBroken, nullptr};
const CmdNode *const emptyTable[] = {nullptr};

struct LineCase {
   const char *line;
   int32_t result;       /* the interpreter's answer */
   const char *node;     /* the node the handler saw, NULL: no call */
   const char *args;
   const char *error;    /* a text the error output holds, NULL: none */
};

const LineCase lineCases[] = {
   /* Two names sharing their first letter. */
   {"a", 0, nullptr, nullptr, "\"a\""},
   {"al", 1, "(null)", "(null)", nullptr},
   {"ALxyz more", 1, "(null)", "more", nullptr},
   {"alphabet", 0, nullptr, nullptr, "\"alphabet\""},
   {"ape  \t x y ", 1, "(null)", "x y ", nullptr},
   /* A name that is a prefix of another: the exact word ties. */
   {"set", 0, nullptr, nullptr, "\"set\""},
   {"setu", 1, "(null)", "(null)", nullptr},
   /* A node with only a sub-table at the end of the line. */
   {"outer", 0, nullptr, nullptr, "\"\""},
   {"outer inner", 1, "(null)", "(null)", nullptr},
   {"outer inner  text", 1, "(null)", "text", nullptr},
   /* A node with a handler and a sub-table consumes one word. */
   {"parent ch rest of it", 1, "child1", "rest of it", nullptr},
   {"parent c", 0, nullptr, nullptr, "\"c\""},
   {"parent", 0, nullptr, nullptr, "\"\""},
   /* A leaf: null or the trimmed text. */
   {"leaf", 1, "(null)", "(null)", nullptr},
   {"  leaf \t", 1, "(null)", "(null)", nullptr},
   {"leaf \t word", 1, "(null)", "word", nullptr},
   /* Reserved words: nothing runs, nothing printed. */
   {"q", 0, nullptr, nullptr, nullptr},
   {"VOID leaf", 0, nullptr, nullptr, nullptr},
   /* A node with neither handler nor table. */
   {"broken", 0, nullptr, nullptr, "broken"},
   {"", 0, nullptr, nullptr, "\"\""},
};

}  // namespace

TEST(ConfigcliInterpreter, MatchesWordsAgainstTables)
{
   for (const LineCase &c : lineCases) {
      SCOPED_TRACE(c.line);
      seen = Seen();
      answer = 1;
      std::string copy = c.line;
      Captured r = Capture([&] { return Cmd_Execute(copy.data(), nullptr, testTable); });
      EXPECT_EQ(r.result, c.result);
      if (c.node != nullptr) {
         EXPECT_EQ(seen.calls, 1);
         EXPECT_EQ(seen.node, c.node);
         EXPECT_EQ(seen.args, c.args);
         EXPECT_EQ(r.out, CLI_WORD_SUCCESS "\n");
      } else {
         EXPECT_EQ(seen.calls, 0);
         EXPECT_EQ(r.out, "");
      }
      if (c.error != nullptr) {
         EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      } else {
         EXPECT_EQ(r.err, "");
      }
   }
}

TEST(ConfigcliInterpreter, CallingFormsAndResultLine)
{
   seen = Seen();
   answer = 4;
   std::string line = "cousin  the rest";
   Captured r = Capture([&] { return Cmd_Execute(line.data(), RecordHandler, childTable); });
   EXPECT_EQ(r.result, 4);
   EXPECT_EQ(seen.node, "cousin");
   EXPECT_EQ(seen.args, "the rest");
   EXPECT_EQ(r.out, CLI_WORD_SUCCESS "\n");

   answer = 0;
   line = "kept whole ";
   r = Capture([&] { return Cmd_Execute(line.data(), RecordHandler, nullptr); });
   EXPECT_EQ(r.result, 0);
   EXPECT_EQ(seen.node, "(null)");
   EXPECT_EQ(seen.args, "kept whole ");
   EXPECT_EQ(r.out, CLI_WORD_FAILURE "\n");

   line = "anything";
   r = Capture([&] { return Cmd_Execute(line.data(), RecordHandler, emptyTable); });
   EXPECT_EQ(r.result, 0);
   EXPECT_NE(r.err.find("\"anything\""), std::string::npos);

   /* Cmd_ExecuteLine leaves the caller's text alone. */
   const char text[] = "quit now";
   EXPECT_EQ(Cmd_ExecuteLine(text), 0);
   EXPECT_STREQ(text, "quit now");
   EXPECT_EQ(Capture([] { return Cmd_ExecuteLine(nullptr); }).result, 0);
}

TEST(ConfigcliInterpreter, MatchLengthAndSplitWords)
{
   EXPECT_EQ(Cmd_MatchLength("AdD", "address"), 3u);
   EXPECT_EQ(Cmd_MatchLength("adx", "address"), 2u);
   EXPECT_EQ(Cmd_MatchLength("addresses", "address"), 0u);
   EXPECT_EQ(Cmd_MatchLength("", "address"), 0u);

   char line[] = " one\ttwo  three ";
   char *a, *b, *c, *d, *e;
   char *rest = Cmd_SplitWords(line, &a, &b, (char **)nullptr);
   EXPECT_STREQ(a, "one");
   EXPECT_STREQ(b, "two");
   EXPECT_STREQ(rest, "three ");
   rest = Cmd_SplitWords(rest, &c, &d, &e, (char **)nullptr);
   EXPECT_STREQ(c, "three");
   EXPECT_STREQ(d, "");
   EXPECT_STREQ(e, "");
   EXPECT_EQ(rest, nullptr);
   EXPECT_EQ(Cmd_SplitWords(nullptr, &a, (char **)nullptr), nullptr);
   EXPECT_STREQ(a, "");
}

/* ---- The program ---- */

namespace {

struct ProgramCase {
   const char *args;     /* shell syntax */
   const char *out;      /* standard output exactly, or NULL: not checked */
   const char *err;      /* a text standard error holds, "" for empty, NULL: not checked */
   int code;
};

#define USAGE CLI_USAGE_LINE1 "\n" CLI_USAGE_LINE2 "\n"

const ProgramCase programCases[] = {
   {"", USAGE, "", 0},
   {"'   '", USAGE, "", 0},
   {"' \t '", USAGE, "", 0},
   {"-", USAGE, "", 0},
   {"x", USAGE, "", 0},
   {"-x dir set /a", USAGE, "", 0},
   {"-- frobnicate", "", "\"frobnicate\"", 0},
   {"-- dir s", "", "\"s\"", 0},
   {"-- dir", "", "\"\"", 0},
   {"-- quit", "", "", 0},
   {"--", "", "\"\"", 0},
   {"--more dir show", nullptr, "", 1},
   {"-- dir show", nullptr, "", 1},
};

}  // namespace

TEST(ConfigcliProgram, CommandLineForms)
{
   TempRoot root;
   ASSERT_EQ(RunTool(root, "-c /opt/product").code, 0);
   for (const ProgramCase &c : programCases) {
      SCOPED_TRACE(c.args);
      ToolRun run = RunTool(root, c.args);
      EXPECT_EQ(run.code, c.code);
      if (c.out != nullptr) {
         EXPECT_EQ(run.out, c.out);
      }
      if (c.err != nullptr && *c.err == '\0') {
         EXPECT_EQ(run.err, "");
      } else if (c.err != nullptr) {
         EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      }
   }
   ToolRun run = RunTool(root, "-- dir show", CLI_LOG_ENV "=16");
   EXPECT_NE(run.err.find("/opt/product\\"), std::string::npos) << run.err;
   EXPECT_EQ(run.out, CLI_WORD_SUCCESS "\n");
}

TEST(ConfigcliProgram, ValueFormStoresTheDirectory)
{
   TempRoot root;
   const struct {
      const char *args;
      const char *stored;
   } cases[] = {
      {"-C /srv/abc", "/srv/abc"},
      {"-cxyz '/srv/with blank'", "\"/srv/with blank\""},
      {"-c", nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.args);
      ToolRun run = RunTool(root, c.args);
      EXPECT_EQ(run.code, 0);
      auto value = ReadValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR);
      if (c.stored != nullptr) {
         EXPECT_EQ(value.first, REG_SZ);
         EXPECT_EQ(value.second, WideBytes(c.stored));
         EXPECT_EQ(value.second.size(), (strlen(c.stored) + 1) * 2);
      }
   }
}

TEST(ConfigcliProgram, ValueFormExitsZeroWhenTheStoreFails)
{
   TempRoot root;
   /* A tool key that nobody may write to: its list grants reading only. */
   void *everyone = nullptr;
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_WORLD_AUTHORITY, 1, 0, 0, 0, 0,
                                                   0, 0, 0, 0, &everyone));
   alignas(8) uint8_t aclBytes[64];
   PlatAcl *acl = (PlatAcl *)aclBytes;
   ASSERT_TRUE(PlatAccess_InitializeAcl(acl, sizeof aclBytes, PLAT_ACL_REVISION));
   ASSERT_TRUE(PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, KEY_READ, everyone));
   PlatSecurityDescriptor sd;
   PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION);
   PlatAccess_SetSecurityDescriptorDacl(&sd, true, acl, false);
   HKEY key;
   ASSERT_EQ(PlatReg_CreateKeyWithSecurity(HKEY_LOCAL_MACHINE, CLI_TOOL_KEY, nullptr, 0,
                                           KEY_READ, &sd, &key, nullptr), 0);
   PlatReg_CloseKey(key);
   PlatAccess_FreeSid(everyone);

   ToolRun run = RunTool(root, "-c /srv/refused");
   EXPECT_EQ(run.code, 0);
   EXPECT_NE(run.err.find("cannot create key"), std::string::npos) << run.err;
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR).first, REG_NONE);
}
