/*
 * vmdbQuery_test.cpp --
 *
 *    The query language (parse errors with their offsets, evaluation over
 *    a small tree) and the query command server answering commands in the
 *    "info/cmd" area, delivered through a poll object the test turns.
 */
#include "vmdb/vmdbQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platEvent.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbFakePoll.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

/* Turns the fake poll loop until nothing more runs. */
void
RunUntilIdle(FakePoll *poll)
{
   // The cap of 20 turns keeps a callback that schedules itself again and again from hanging the
   // test; normally the loop ends at the first turn that runs nothing.
   for (int i = 0; i < 20 && poll->Turn() > 0; i++) {
   }
}

/* Parse results. */
struct ParseCase {
   // The complete query, search path and filter included.
   const char *text;
   VmdbError status;
   // The expected error code. It can be set with status 0 as well: a search path without "$"
   // parses, yet reports code 6.
   int32_t code;
   // The byte offset of the offending token, counted from 0; it is not compared when code is -1.
   int32_t offset;
};

TEST(VmdbQueryParseTest, StatusesCodesAndOffsets)
{
   // Offsets count from the first byte of the text. In "select from $/a/# where $a = \"open" the
   // filter starts at byte 24 and the opening quote is byte 29, so an unterminated string is
   // reported where it begins. A missing ")" is reported at the end of the text instead: byte 31
   // for "($a = 1", against byte 30 for the surplus ")" after "$a = 1".
   const ParseCase cases[] = {
      {"select from $/vm/dev/# where $name = x", 0, -1, 0},
      {"SELECT FROM $/vm/dev/# WHERE ($a=1)", 0, -1, 0},
      {"select from /vm/dev/# where $a = 1", 0, 6, 12},
      {"select from $/a/# where $a = \"open", -1, 0, 29},
      {"select from $/a/# where ($a = 1", -1, 2, 31},
      {"select from $/a/# where $a = 1)", -1, 2, 30},
      {"from select", -1, 8, 0},
      {"pick from $/a/# where $a = 1", -1, 4, 0},
      {"select from $/a/# $a = 1", -1, 4, 18},
      {"select from $/a/# where $a 1", -1, 4, 27},
      {"select from $/a/# where a = 1", -1, 9, 24},
      {"select from $/a/# where", -1, 9, 23},
      {"select from $/a/# where ()", -1, 9, 25},
      {"select from $/a/# where $a =", -1, 11, 28},
      {"select from $/a/# where and $a = 1", -1, 11, 24},
      {"select from $/a/# where $a = 1 and", -1, 11, 34},
      {"select from $/a/# where $a = 1 not $b = 2", -1, 11, 31},
      {"select from $/a/# where $a = 1 $b = 2", -1, 4, 31},
      {"select from $/a/# where exists b where $c = 1", -1, 6, 31},
      {"select from $/a/# where exists $b $c = 1", -1, 4, 34},
      {"select from $/a/# where from", -1, 8, 24},
      {"select from ( where $a = 1", -1, 6, 12},
   };
   for (const ParseCase &c : cases) {
      VmdbQuery *q = VmdbQuery_Alloc();
      // 99 is neither an error code nor an offset expected here, so an output that the parser
      // fails to write shows up as a mismatch.
      int32_t code = 99, offset = 99;
      EXPECT_EQ(c.status, VmdbQuery_Parse(q, c.text, &code, &offset)) << c.text;
      EXPECT_EQ(c.code, code) << c.text;
      // The test looks at the code rather than the status, so that the offset of the accepted
      // search path without "$" is checked too.
      if (c.code != -1) {
         EXPECT_EQ(c.offset, offset) << c.text;
      }
      VmdbQuery_Free(q);
   }
}

/* A peer's query nests as deep as the parser allows and no deeper, without ending the process. */
TEST(VmdbQueryParseTest, NestingIsBoundedNotLeftToTheStack)
{
   // Puts levels copies of open before one condition and as many copies of close behind it: "(", 2
   // and ")" give "select from $/a/# where (($a = 1))". An empty close suits "not ", which has no
   // closing part.
   auto nested = [](const std::string &open, int levels, const std::string &close) {
      std::string text = "select from $/a/# where ";
      for (int i = 0; i < levels; i++) {
         text += open;
      }
      text += "$a = 1";
      for (int i = 0; i < levels; i++) {
         text += close;
      }
      return text;
   };
   // One condition plus the 254 the loop appends make 255 conditions, held together by 254 "and"s.
   std::string chain = "select from $/a/# where $a = 0";
   for (int i = 1; i < 255; i++) {
      chain += " and $a = " + std::to_string(i);
   }
   // The limit is 255 levels. For parentheses and negations the count is the number of openings,
   // so 256 fails; 256 joined conditions need just 255 "and"s and still parse.
   const struct {
      const char *what;
      std::string text;
      VmdbError status;
   } cases[] = {
      {"255 parentheses", nested("(", 255, ")"), 0},
      {"255 negations", nested("not ", 255, ""), 0},
      {"255 conditions joined", chain, 0},
      {"256 parentheses", nested("(", 256, ")"), -1},
      {"a million parentheses", nested("(", 1000000, ")"), -1},
      {"a million negations", nested("not ", 1000000, ""), -1},
      {"256 conditions joined", chain + " and $a = 255", 0},
   };
   // Grows the chain to 1000 conditions with 999 joins, well beyond the limit, and mixes "or" with
   // "and" because both count as levels.
   std::string thousand = chain;
   for (int i = 255; i < 1000; i++) {
      thousand += " or $a = " + std::to_string(i);
   }
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      VmdbQuery *q = VmdbQuery_Alloc();
      int32_t code = 99, offset = 99;
      EXPECT_EQ(c.status, VmdbQuery_Parse(q, c.text.c_str(), &code, &offset));
      // Nesting that is too deep has no code of its own: it comes back as
      // VMDB_QUERY_ERR_BAD_OPERAND, and success as -1.
      EXPECT_EQ(code, c.status == 0 ? -1 : VMDB_QUERY_ERR_BAD_OPERAND);
      VmdbQuery_Free(q);
   }
   /* Each "and" or "or" after the first item is a level too. */
   VmdbQuery *q = VmdbQuery_Alloc();
   int32_t code = 99, offset = 99;
   EXPECT_EQ(-1, VmdbQuery_Parse(q, thousand.c_str(), &code, &offset));
   EXPECT_EQ(code, VMDB_QUERY_ERR_BAD_OPERAND);
   VmdbQuery_Free(q);
}

// Gives the tests four devices below "/vm/dev/" that differ in name, size and the kind of their
// first part. The expected lists in the tests derive from these rows, so a changed row means
// working those lists out again.
class VmdbQueryTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      // The base fixture goes first, as the declarations and writes below use its db and ctx.
      VmdbCtxFixture::SetUp();
      VmdbTestDeclare(db, "/vm/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/vm/dev/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/vm/dev/#/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/vm/dev/#/name/");
      VmdbTestDeclare(db, "/vm/dev/#/size/", VMDB_TYPE_INTEGER, "0");
      VmdbTestDeclare(db, "/vm/dev/#/part/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/vm/dev/#/part/#/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/vm/dev/#/part/#/kind/");
      // The values are picked for the edges of the language: size 8 sits exactly on a compared
      // bound, and the embedded quotes and the tab can be matched only by way of escapes in a
      // quoted operand.
      struct { const char *el, *name, *size, *kind; } rows[] = {
         {"#1", "disk", "40", "ntfs"},
         {"#2", "cd", "1", nullptr},
         {"#3", "disk", "8", "fat \"x\""},
         {"#4", "net\tcard", "100", "ntfs"},
      };
      for (auto &r : rows) {
         std::string base = std::string("/vm/dev/") + r.el + "/";
         ASSERT_EQ(0, Vmdb_Set(ctx, (base + "name").c_str(), r.name));
         ASSERT_EQ(0, Vmdb_Set(ctx, (base + "size").c_str(), r.size));
         // Device #2 gets no part element at all, so "exists $part/# ..." has nothing to try there
         // and is false, which makes "not exists" true for it.
         if (r.kind != nullptr) {
            ASSERT_EQ(0, Vmdb_Set(ctx, (base + "part/#1/kind").c_str(), r.kind));
         }
      }
   }

   // Puts filter behind a fixed search path, parses it, executes it in ctx and collects the
   // results in the order they are handed out. A parse error always fails the test; an execution
   // error fails it only when the caller passes no status to receive it.
   std::vector<std::string> Run(const char *filter, VmdbError *status = nullptr)
   {
      std::string text = std::string("select from $/vm/dev/# where ") + filter;
      VmdbQuery *q = VmdbQuery_Alloc();
      int32_t code, offset;
      std::vector<std::string> out;
      EXPECT_EQ(0, VmdbQuery_Parse(q, text.c_str(), &code, &offset)) << text;
      VmdbQueryErrorInfo info;
      VmdbError err = VmdbQuery_Execute(q, ctx, &info);
      if (status != nullptr) {
         *status = err;
      } else {
         EXPECT_EQ(0, err) << text;
      }
      char path[VMDB_PATH_SIZE];
      // Any status other than 0 ends the loop, 1 being the regular end of the list; after a failed
      // execution the loop collects whatever results the query holds.
      while (VmdbQueryNextResult(q, path) == 0) {
         out.push_back(path);
      }
      VmdbQuery_Free(q);
      return out;
   }
};

// Turns "#1" into "/vm/dev/#1/", the absolute form with a trailing slash in which results arrive.
// The vectors are compared element by element, so the names must be given in result order.
std::vector<std::string>
Els(std::initializer_list<const char *> names)
{
   std::vector<std::string> v;
   for (const char *n : names) {
      v.push_back(std::string("/vm/dev/") + n + "/");
   }
   return v;
}

TEST_F(VmdbQueryTest, EvaluatesFilters)
{
   // An operator takes all that follows as its right side, so "not $name = disk and $size > 10"
   // negates the whole conjunction: #1 (disk, 40) satisfies it and drops out, while #3 (disk, 8)
   // does not and stays in. Both comparisons are strict: #3 with size 8 is in neither "$size > 8"
   // nor "$size < 8".
   struct { const char *filter; std::vector<std::string> want; } cases[] = {
      {"$name = disk", Els({"#1", "#3"})},
      {"$name != disk", Els({"#2", "#4"})},
      {"$size > 8", Els({"#1", "#4"})},
      {"$size < 8", Els({"#2"})},
      {"$name = \"net\\tcard\"", Els({"#4"})},
      {"$name = disk and $size > 10", Els({"#1"})},
      /* No precedence: A and (B or C). */
      {"$name = cd and $size > 50 or $size < 5", Els({"#2"})},
      {"($name = cd and $size > 50) or $size < 5", Els({"#2"})},
      {"($name = disk or $name = cd) and $size < 10", Els({"#2", "#3"})},
      {"not $name = disk", Els({"#2", "#4"})},
      {"not $name = disk and $size > 10", Els({"#2", "#3", "#4"})},
      {"exists $part/# where $kind = ntfs", Els({"#1", "#4"})},
      {"exists $part/# where $kind = \"fat \\\"x\\\"\"", Els({"#3"})},
      {"not exists $part/# where $kind = ntfs", Els({"#2", "#3"})},
      {"$ = $", Els({"#1", "#2", "#3", "#4"})},
      {"$name = $name", Els({"#1", "#2", "#3", "#4"})},
      {"$name = nothing", {}},
   };
   for (auto &c : cases) {
      EXPECT_EQ(c.want, Run(c.filter)) << c.filter;
   }
   // Paths in a filter are relative to the element being tested, but the caller's context must
   // come back with the current path it had before.
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetCurrentPath(ctx, path));
   EXPECT_STREQ("/", path);
}

TEST_F(VmdbQueryTest, UndeclaredOperandPathFails)
{
   // The filter is well formed, so Run's parse check passes; the missing schema entry is noticed
   // during evaluation. Passing err keeps Run from reporting that failure itself.
   VmdbError err = 0;
   EXPECT_TRUE(Run("$nosuch = 1", &err).empty());
   EXPECT_LT(err, 0);
}

/*
 * The command server.
 */
class VmdbQueryServerTest : public VmdbQueryTest {
protected:
   void SetUp() override
   {
      VmdbQueryTest::SetUp();
      // Register takes the area from the context's current path, hence the move to "/db/" for this
      // one call. The tests expect to start at "/" again.
      ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/db/"));
      ASSERT_EQ(0, VmdbQuery_Register(ctx, &poll.poll, &server));
      ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/"));
   }
   void TearDown() override
   {
      // The server has its own context on the database, so it goes before the base fixture is torn
      // down. A test that has given the server up leaves NULL here, which is ignored.
      VmdbQuery_Unregister(server);
      VmdbQueryTest::TearDown();
   }

   /* Writes a command and lets the server answer; the command element's path. */
   std::string Command(const char *searchPath, const char *filter,
                       std::initializer_list<const char *> tuples)
   {
      char el[VMDB_PATH_SIZE];
      // The "##" element asks for an unused index, so that several commands in one test do not
      // overwrite each other.
      EXPECT_EQ(0, Vmdb_NewArrayIndex(ctx, "/db/info/cmd/##/", el));
      char abs[VMDB_PATH_SIZE];
      EXPECT_EQ(0, Vmdb_MakeAbsPath("/", el, abs));   /* the answer is relative to "/" */
      std::string base = abs;
      // One transaction lets the choice and its inputs take effect together. Since "op" is written
      // first, a commit after each write could show the server a query whose searchPath is still
      // absent.
      EXPECT_EQ(0, Vmdb_BeginTransaction(ctx));
      /* The choice first: selecting it later would drop the inputs below it. */
      EXPECT_EQ(0, Vmdb_Set(ctx, (base + "op").c_str(), "query"));
      std::string in = base + "op/query/in/";
      EXPECT_EQ(0, Vmdb_Set(ctx, (in + "searchPath").c_str(), searchPath));
      if (filter != nullptr) {
         EXPECT_EQ(0, Vmdb_Set(ctx, (in + "filter").c_str(), filter));
      }
      // The names are written in decimal, which agrees with the hexadecimal element names up to
      // #9.
      int i = 1;
      for (const char *t : tuples) {
         std::string p = in + "tuplePath/#" + std::to_string(i++);
         EXPECT_EQ(0, Vmdb_Set(ctx, p.c_str(), t));
      }
      EXPECT_EQ(0, Vmdb_EndTransaction(ctx, true));
      // The answer is produced in poll callbacks, so there is nothing to read below the command
      // until the loop has been turned.
      RunUntilIdle(&poll);
      return base;
   }

   std::string Get(const std::string &path) { return VmdbTestGet(ctx, path.c_str()); }

   // A member of the fixture, so that it outlives the server delivering on it, which TearDown
   // unregisters first.
   FakePoll poll;
   VmdbQueryServer *server = nullptr;
};

TEST_F(VmdbQueryServerTest, SecondServerIsRefused)
{
   VmdbQueryServer *second = nullptr;
   ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/db/"));
   EXPECT_EQ(VMDB_E_EXISTS, VmdbQuery_Register(ctx, &poll.poll, &second));
   EXPECT_EQ(nullptr, second);
   // The refused registration must leave the flag of the running server set; TRUE reads back as
   // "1".
   EXPECT_EQ("1", Get("/db/info/cmdEnabled"));

   /* Once the first is gone, the area is free again. */
   VmdbQuery_Unregister(server);
   // Forgets the freed handle at once: if an assertion below ends the test early, TearDown would
   // otherwise unregister it a second time.
   server = nullptr;
   EXPECT_EQ("0", Get("/db/info/cmdEnabled"));
   ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/db/"));
   EXPECT_EQ(0, VmdbQuery_Register(ctx, &poll.poll, &server));
}

TEST_F(VmdbQueryServerTest, QueryWritesMatchesAndTuples)
{
   // The sizes are 40, 1, 8 and 100, so "$size > 5" leaves out device #2. Both tuple paths are
   // relative to the matching device.
   std::string cmd = Command("/vm/dev/#", "$size > 5", {"name", "part/#1/kind"});
   EXPECT_EQ("done", Get(cmd + "status")) << Get(cmd + "status/error/errCode");
   std::string match = cmd + "op/query/out/match/";
   const char *want[][3] = {
      {"/vm/dev/#1/", "disk", "ntfs"},
      {"/vm/dev/#3/", "disk", "fat \"x\""},
      {"/vm/dev/#4/", "net\tcard", "ntfs"},
   };
   // Matches are numbered by their position in the result, not by the index of the device: match
   // #2 is device #3. The tuple values keep the names of the tuplePath elements, #1 for name and
   // #2 for kind.
   for (int n = 0; n < 3; n++) {
      std::string el = match + "#" + std::to_string(n + 1) + "/";
      EXPECT_EQ(want[n][0], Get(el + "path")) << n;
      EXPECT_EQ(want[n][1], Get(el + "tupleValue/#1")) << n;
      EXPECT_EQ(want[n][2], Get(el + "tupleValue/#2")) << n;
   }
   // Reading three matches would not reveal a fourth, so the array is counted as well.
   int32_t count = -1;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(ctx, (match + "#").c_str(), &count));
   EXPECT_EQ(3, count);
}

TEST_F(VmdbQueryServerTest, NoFilterSelectsEveryElement)
{
   std::string cmd = Command("/vm/dev/#", nullptr, {"name"});
   EXPECT_EQ("done", Get(cmd + "status")) << Get(cmd + "status/error/errCode");
   int32_t count = -1;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(ctx, (cmd + "op/query/out/match/#").c_str(), &count));
   EXPECT_EQ(4, count);
   // With nothing filtered out, match numbers and device numbers coincide, and match #2 is the
   // "cd" device.
   EXPECT_EQ("cd", Get(cmd + "op/query/out/match/#2/tupleValue/#1"));
}

TEST_F(VmdbQueryServerTest, ParseErrorAnswersMinusOneWithoutOutput)
{
   // The string is never closed, so parsing fails before any element is looked at; hence the count
   // of 0 below.
   std::string cmd = Command("/vm/dev/#", "$name = \"open", {"name"});
   EXPECT_EQ("error", Get(cmd + "status"));
   EXPECT_EQ("-1", Get(cmd + "status/error/errCode"));
   int32_t count = -1;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(ctx, (cmd + "op/query/out/match/#").c_str(), &count));
   EXPECT_EQ(0, count);
}

TEST_F(VmdbQueryServerTest, DatabaseFailureIsAnsweredAndServerGoesOn)
{
   // This query parses, but its search path is not in the schema. The code must therefore be a
   // negative database status other than -1, the value kept for parse errors.
   std::string bad = Command("/vm/nosuch/#", nullptr, {"name"});
   EXPECT_EQ("error", Get(bad + "status"));
   EXPECT_NE("-1", Get(bad + "status/error/errCode"));
   EXPECT_LT(std::stoi(Get(bad + "status/error/errCode")), 0);
   // A second command to the same server shows that the failure did not stop it. Its only match is
   // device #2, so match #1 carries that device's size, "1".
   std::string good = Command("/vm/dev/#", "$name = cd", {"size"});
   EXPECT_EQ("done", Get(good + "status"));
   EXPECT_EQ("1", Get(good + "op/query/out/match/#1/tupleValue/#1"));
}

}  // namespace
