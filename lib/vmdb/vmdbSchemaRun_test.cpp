/*
 * vmdbSchemaRun_test.cpp --
 *
 *    Tests of the step tables that generated declaring functions are:
 *    the statuses of each kind of step and the log line naming the
 *    description file and line, the root caller's final depth check, the
 *    depth kept within the flags array, flags overrides and whole-function
 *    settings, links (types and defaults of the source, a missing source,
 *    an identical re-copy, a copy refused part way), flags set on a
 *    declared subtree, moves of the base path, and the source file of
 *    each function of a run. Also the child
 *    selector's refusal of "." and "..".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

// Runs hand-built step tables against a database and compares the status, the log and the nodes
// that result. Small builder functions fill one step each, RunAsRoot brackets a table with
// VmdbSchemaDecl_Begin and VmdbSchemaDecl_End, and Shape turns a declared node into a short text
// to compare. The declaration state d outlives a run, so tests can read its flags, depth and base
// path afterwards. Some tests skip RunAsRoot and set the base path or depth of d by hand, to start
// from a state that a table would not give them.
const char *const kColours[] = {"red", "green", nullptr};

// The default travels in the same field as a reference's target or a link's source. An integer
// needs one, or its step ends with VMDB_E_TYPE_MISMATCH; a string does without.
VmdbSchemaStep
Node(int line, const char *name, uint32_t type, const char *def = nullptr)
{
   return VmdbSchemaStep{VMDB_STEP_NODE, 0, line, name, type, nullptr, def, 0, nullptr};
}

// The type stays 0, the number a directory has too; it is the value list that makes this a one-of
// node, which the link test reads back as type 4. The list carries no count, so it must end with a
// null pointer as kColours does.
VmdbSchemaStep
OneOf(int line, const char *name, const char *const *values, const char *def)
{
   return VmdbSchemaStep{VMDB_STEP_NODE, 0, line, name, 0, values, def, 0, nullptr};
}

// For steps that name no node: text holds the move of a path step, flags the value of a flags or
// override step. The operation is a plain number, so a table can also hold one that means nothing,
// such as 200.
VmdbSchemaStep
Op(uint8_t op, int line = 0, const char *text = nullptr, uint32_t flags = 0)
{
   return VmdbSchemaStep{op, 0, line, nullptr, 0, nullptr, text, flags, nullptr};
}

// A null target goes into the step as it is; the status table uses that to get VMDB_E_INVALID_ARG.
VmdbSchemaStep
Ref(int line, const char *name, const char *target)
{
   return VmdbSchemaStep{VMDB_STEP_REF, 0, line, name, 0, nullptr, target, 0, nullptr};
}

// The second field of the step tells flags that were asked for from the 0 that merely fills the
// field. Only with setFlags do the copied nodes take the given flags.
VmdbSchemaStep
Link(int line, const char *name, const char *source, bool setFlags = false, uint32_t flags = 0)
{
   return VmdbSchemaStep{VMDB_STEP_LINK, (uint8_t)setFlags, line, name, 0, nullptr, source, flags,
                         nullptr};
}

// Needs no line or name of its own: the called function runs its own table, which brings its
// source name and line numbers.
VmdbSchemaStep
Call(VmdbSchemaDeclFn fn)
{
   return VmdbSchemaStep{VMDB_STEP_CALL, 0, 0, nullptr, 0, nullptr, nullptr, 0, fn};
}

class VmdbSchemaRunTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   }
   void TearDown() override { EXPECT_EQ(Vmdb_ReleaseDb(db), 0); }

   /* Runs steps as a root caller would ("test/run" names the steps, "test/root" the check). */
   VmdbError RunAsRoot(const std::vector<VmdbSchemaStep> &steps, VmdbError *afterSteps = nullptr)
   {
      // Begin starts d afresh, status included, so a test can call RunAsRoot again after a failed
      // run. VMDB_PERM_READ becomes the flags of depth 0, the 1 that Shape shows for nodes that no
      // other setting reached.
      VmdbSchemaDecl_Begin(&d, db, "test/root", VMDB_PERM_READ);
      VmdbError err = VmdbSchemaDecl_Run(&d, "test/run", steps.data(), steps.size());
      // Taken before VmdbSchemaDecl_End, which may answer something else: a failed step inside a
      // level gives VMDB_E_NOT_FOUND here and VMDB_E_FAIL from the depth check.
      if (afterSteps != nullptr) {
         *afterSteps = err;
      }
      return VmdbSchemaDecl_End(&d, "test/root", 99);
   }

   /* The declared node of path: "type flags default" or "undeclared". */
   std::string Shape(const char *path)
   {
      VmdbLogCapture quiet;
      VmdbSchemaNode node;
      // Any negative status reads as "undeclared", whatever the reason.
      if (Vmdb_GetSchemaNode(db, path, &node) < 0) {
         return "undeclared";
      }
      // A missing default becomes "-", so a plain string node with flags 1 reads "1 1 -".
      std::string shape = std::to_string(node.type) + " " + std::to_string(node.flags) + " " +
                          (node.defaultValue != nullptr ? node.defaultValue : "-");
      for (uint32_t i = 0; i < node.oneOfCount; i++) {
         // The allowed values follow the default. A list of red and green with the default green
         // and flags 7 reads "4 7 green red green", where the first green is the default.
         shape += std::string(" ") + node.oneOf[i];
      }
      if (node.linkSource != nullptr) {
         shape += " link";
      }
      // The text has its own copies by now; the node's strings must not be read after this call.
      Vmdb_FreeSchemaNode(db, &node);
      return shape;
   }

   // Tests that need a second database swap it in here, because RunAsRoot and Shape work on this
   // member. They must swap back before they end, as TearDown releases whatever it finds here.
   VmdbDb *db = nullptr;
   VmdbSchemaDecl d;
};

/* Steps of another description file, called from a test's table. */
VmdbError
OtherFileFunction(VmdbSchemaDecl *d)
{
   // The flags step has no override and restore around it, so its 7 stays in the caller's level
   // after the return. The integer then fails for want of a default.
   static const VmdbSchemaStep steps[] = {
      {VMDB_STEP_FLAGS, 0, 0, nullptr, 0, nullptr, nullptr, 7, nullptr},
      {VMDB_STEP_NODE, 0, 31, "inner", VMDB_TYPE_INTEGER, nullptr, nullptr, 0, nullptr},
   };
   return VmdbSchemaDecl_Run(d, "test/other", steps, 2);
}

// Differs from OtherFileFunction only in the type of "inner": a string needs no default, so the
// step goes through.
VmdbError
OtherFileFunctionThatSucceeds(VmdbSchemaDecl *d)
{
   static const VmdbSchemaStep steps[] = {
      {VMDB_STEP_FLAGS, 0, 0, nullptr, 0, nullptr, nullptr, 7, nullptr},
      {VMDB_STEP_NODE, 0, 31, "inner", VMDB_TYPE_STRING, nullptr, nullptr, 0, nullptr},
   };
   // Works on the caller's d, so the base path, depth and status come in with the call. After an
   // earlier failure the flags are still set, but "inner" is not declared.
   return VmdbSchemaDecl_Run(d, "test/other", steps, 2);
}

} // namespace

TEST_F(VmdbSchemaRunTest, EachStepGivesItsStatusAndTheFirstFailureIsLoggedWithItsLine)
{
   std::string tooLong(240, 'n');
   struct Case {
      const char *what;
      std::vector<VmdbSchemaStep> steps;
      VmdbError afterSteps;   /* the status the steps leave */
      VmdbError result;       /* after the root caller's check */
      const char *logged;     /* the line logged, or "" for none */
   } cases[] = {
      {"declared", {Node(1, "a", VMDB_TYPE_STRING)}, 0, 0, ""},
      {"declared again alike",
       {Node(1, "a", VMDB_TYPE_STRING), Node(2, "a", VMDB_TYPE_STRING)}, 1, 1, ""},
      {"no parent", {Node(3, "a/b", VMDB_TYPE_STRING), Node(4, "c", VMDB_TYPE_STRING)},
       VMDB_E_NOT_FOUND, VMDB_E_NOT_FOUND,
       "test/run:3: Schema declaration error: -2, Schema path not found\n"},
      {"reference without target", {Ref(5, "r", nullptr)}, VMDB_E_INVALID_ARG,
       VMDB_E_INVALID_ARG, "test/run:5: Schema declaration error: -6, Invalid argument\n"},
      {"integer without default", {Node(6, "n", VMDB_TYPE_INTEGER)}, VMDB_E_TYPE_MISMATCH,
       VMDB_E_TYPE_MISMATCH, "test/run:6: Schema declaration error: -11, Type mismatch\n"},
      {"one-of default not listed", {OneOf(7, "c", kColours, "Red")}, VMDB_E_TYPE_MISMATCH,
       VMDB_E_TYPE_MISMATCH, "test/run:7: Schema declaration error: -11, Type mismatch\n"},
      {"declared again otherwise",
       {Node(8, "a", VMDB_TYPE_STRING), Node(9, "a", VMDB_TYPE_STRING, "x")},
       VMDB_E_SCHEMA_MISMATCH, VMDB_E_SCHEMA_MISMATCH,
       "test/run:9: Schema declaration error: -13, Schema mismatch\n"},
      {"name too long", {Node(10, tooLong.c_str(), VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 10),
                         Node(11, tooLong.c_str(), VMDB_TYPE_DIRECTORY)},
       VMDB_E_BAD_PATH, VMDB_E_FAIL,
       "test/run:11: Schema declaration error: -16, Invalid path\n"
       "test/root:99: Schema declaration error: -1, VMDB failure\n"},
      /* A failure inside a level leaves the depth off 0, and the root caller's check says -1. */
      {"failure below the root", {Node(12, "a", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 12),
                                  Node(13, "b/c", VMDB_TYPE_STRING), Op(VMDB_STEP_LEAVE, 12)},
       VMDB_E_NOT_FOUND, VMDB_E_FAIL,
       "test/run:13: Schema declaration error: -2, Schema path not found\n"
       "test/root:99: Schema declaration error: -1, VMDB failure\n"},
      /* Leaving "/" fails, and so does the extra leave. */
      {"leave at the root", {Op(VMDB_STEP_LEAVE, 14)}, VMDB_E_FAIL, VMDB_E_FAIL,
       "test/run:14: Schema declaration error: -16, Invalid path\n"
       "test/run:14: Schema declaration error: -1, VMDB failure\n"},
      {"enter without a node", {Op(VMDB_STEP_ENTER, 15)}, VMDB_E_BAD_PATH, VMDB_E_FAIL,
       "test/run:15: Schema declaration error: -16, Invalid path\n"
       "test/root:99: Schema declaration error: -1, VMDB failure\n"},
      {"unknown step", {Op(200, 16)}, VMDB_E_INVALID_ARG, VMDB_E_INVALID_ARG,
       "test/run:16: Schema declaration error: -6, Invalid argument\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      VmdbDb *fresh;
      ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
      // RunAsRoot now works on an empty database, so no row sees the declarations of another;
      // fresh holds the fixture's database meanwhile. The ASSERT stands before the swap and the
      // EXPECTs below do not return, so the swap back is reached.
      std::swap(db, fresh);
      VmdbLogCapture log;
      VmdbError afterSteps;
      EXPECT_EQ(RunAsRoot(c.steps, &afterSteps), c.result);
      EXPECT_EQ(afterSteps, c.afterSteps);
      std::string text = log.Text();
      /* The frame's own lines, without the database's lines about the same refusal. */
      std::string frame;
      for (size_t at = 0; at < text.size();) {
         size_t end = text.find('\n', at);
         std::string line = text.substr(at, end - at + 1);
         if (line.find("Schema declaration error") != std::string::npos) {
            // Drops whatever the logger puts before the source name, so the expected texts hold
            // only source, line and message.
            frame += line.substr(line.find("test/"));
         }
         at = end + 1;
      }
      // Compares the whole text, so a surplus line or another order fails as well as a missing
      // line.
      EXPECT_EQ(frame, c.logged);
      std::swap(db, fresh);
      Vmdb_ReleaseDb(fresh);
   }
}

TEST_F(VmdbSchemaRunTest, NothingRunsAfterAFailureButTheFlagsSettingsAndCalls)
{
   VmdbLogCapture log;
   std::vector<VmdbSchemaStep> steps = {
      Node(1, "x/y", VMDB_TYPE_STRING),   /* -2 */
      Node(2, "later", VMDB_TYPE_STRING),
      Op(VMDB_STEP_FLAGS, 3, nullptr, 5),
      Call(OtherFileFunctionThatSucceeds),
   };
   EXPECT_EQ(RunAsRoot(steps), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Shape("/later/"), "undeclared");
   EXPECT_EQ(Shape("/inner/"), "undeclared");
   // The table itself asks for 5 just before the call, so a 7 can only come from the called
   // function.
   EXPECT_EQ(d.flags[0], 7u);   /* the called function's unguarded setting ran */
   std::string text = log.Text();
   // The first and the last occurrence being at the same place means there is no second failure
   // line.
   EXPECT_EQ(text.find("Schema declaration error"), text.rfind("Schema declaration error")) << text;
}

TEST_F(VmdbSchemaRunTest, TheDepthStaysASlotOfTheFlags)
{
   VmdbLogCapture log;
   /* A leave at depth 0 below a base path other than "/" fails without going below 0. */
   VmdbSchemaDecl_Begin(&d, db, "test/root", VMDB_PERM_READ);
   // At "/" the leave would fail on the path first, as in the row "leave at the root". Below "/a/"
   // the path can still go up, which leaves the depth as the only reason to refuse.
   strcpy(d.basePath, "/a/");
   VmdbSchemaDecl_Leave(&d, 3);
   EXPECT_EQ(d.status, VMDB_E_FAIL);
   EXPECT_EQ(d.depth, 0);
   // Writes the slot of the current depth even though the status is a failure. With a depth of -1
   // it would write in front of the array.
   VmdbSchemaDecl_ChildFlags(&d, 7);
   EXPECT_EQ(d.flags[0], 7u);
   EXPECT_TRUE(log.Has("test/root:3: Schema declaration error: -1, VMDB failure\n"));

   /* Entering past the last slot is refused. */
   VmdbSchemaDecl_Begin(&d, db, "test/root", VMDB_PERM_READ);
   // An enter without a declared node gives VMDB_E_BAD_PATH too, so the node has to exist for the
   // depth to be what is tested.
   VmdbSchemaDecl_Node(&d, 4, "a", VMDB_TYPE_DIRECTORY, nullptr);
   // The slots run from 0 to VMDB_SCHEMA_MAX_DEPTH - 1, so one more enter would point behind the
   // last.
   d.depth = VMDB_SCHEMA_MAX_DEPTH - 1;
   VmdbSchemaDecl_Enter(&d, 5);
   EXPECT_EQ(d.status, VMDB_E_BAD_PATH);
   EXPECT_EQ(d.depth, VMDB_SCHEMA_MAX_DEPTH - 1);
   // The depth is not 0, so the check answers VMDB_E_FAIL in place of the VMDB_E_BAD_PATH left in
   // d.
   EXPECT_EQ(VmdbSchemaDecl_End(&d, "test/root", 6), VMDB_E_FAIL);
}

TEST_F(VmdbSchemaRunTest, AnOverrideRestoresTheKeptFlagsAndAWholeFunctionSettingReachesTheCaller)
{
   // The level below /top/ starts with 1. The override keeps that 1 and sets 7, which "open" gets
   // and passes down to "inside"; the restore brings 1 back for "after". The called function sets
   // 7 in the level of "mount", so "sibling" and the nodes below "group" get 7, while "last" comes
   // after the leave and has 1 again.
   std::vector<VmdbSchemaStep> steps = {
      Node(1, "top", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 1),
         Op(VMDB_STEP_OVERRIDE, 2, nullptr, 7),
         Node(3, "open", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 3),
            Node(4, "inside", VMDB_TYPE_STRING),
            Op(VMDB_STEP_FLAGS, 5, nullptr, 3),   /* kept by no restore: it is one level down */
         Op(VMDB_STEP_LEAVE, 3),
         Op(VMDB_STEP_RESTORE, 6),
         Node(7, "after", VMDB_TYPE_STRING),
         Node(8, "mount", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 8),
            Call(OtherFileFunctionThatSucceeds),
            Node(9, "sibling", VMDB_TYPE_STRING),
            Node(10, "group", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 10),
               Node(11, "leaf", VMDB_TYPE_STRING),
            Op(VMDB_STEP_LEAVE, 10),
         Op(VMDB_STEP_LEAVE, 8),
         Node(12, "last", VMDB_TYPE_STRING),
      Op(VMDB_STEP_LEAVE, 1),
   };
   ASSERT_EQ(RunAsRoot(steps), 0);
   struct {
      const char *path;
      const char *shape;
   } expected[] = {
      {"/top/", "0 1 -"},
      {"/top/open/", "0 7 -"},
      {"/top/open/inside/", "1 7 -"},
      {"/top/after/", "1 1 -"},
      {"/top/mount/inner/", "1 7 -"},
      {"/top/mount/sibling/", "1 7 -"},     /* the called function's 7 leaks to the caller */
      {"/top/mount/group/leaf/", "1 7 -"},
      {"/top/last/", "1 1 -"},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(Shape(e.path), e.shape) << e.path;
   }
   EXPECT_EQ(d.depth, 0);
   EXPECT_STREQ(d.basePath, "/");
}

TEST_F(VmdbSchemaRunTest, LinksCopyTheSourcesDeclarationsAndStopAtTheFirstRefusal)
{
   VmdbLogCapture log;
   // A link's source is resolved from the link node itself, not from the base path: with the base
   // path /s/req/, the node is /s/req/val/ and "../../val" leads to /s/val/. From the base path
   // the same text would lead to /val/.
   std::vector<VmdbSchemaStep> steps = {
      Node(1, "s", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 1),
         Node(2, "val", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 2),
            OneOf(3, "colour", kColours, "green"),
            Node(4, "n", VMDB_TYPE_INTEGER, "5"),
         Op(VMDB_STEP_LEAVE, 2),
         Node(5, "req", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 5),
            Link(6, "val", "../../val", true, 7),
            Link(7, "plain", "../../val"),
            Link(8, "none", "../../missing", true, 7),   /* copies nothing, answers 0 */
         Op(VMDB_STEP_LEAVE, 5),
      Op(VMDB_STEP_LEAVE, 1),
   };
   ASSERT_EQ(RunAsRoot(steps), 0);
   EXPECT_EQ(log.Text(), "");
   EXPECT_EQ(Shape("/s/req/val/colour/"), "4 7 green red green link");
   EXPECT_EQ(Shape("/s/req/val/n/"), "2 7 5 link");
   EXPECT_EQ(Shape("/s/req/plain/colour/"), "4 1 green red green link");
   // The source must come out unchanged, with its own flags and no link mark.
   EXPECT_EQ(Shape("/s/val/n/"), "2 1 5");
   EXPECT_EQ(Shape("/s/req/none/"), "undeclared");

   /* The same copy again is no failure (each node answers 1, the copy 0). */
   VmdbSchemaDecl_Begin(&d, db, "test/root", VMDB_PERM_READ);
   // Puts the run where the link was first made without entering the levels again, so the depth
   // stays 0.
   strcpy(d.basePath, "/s/req/");
   VmdbSchemaStep again[] = {Link(9, "val", "../../val", true, 7)};
   EXPECT_EQ(VmdbSchemaDecl_Run(&d, "test/run", again, 1), VMDB_S_OK);
   EXPECT_EQ(Shape("/s/req/val/n/"), "2 7 5 link");

   /* A copy whose node exists otherwise stops there with that status. */
   VmdbTestDeclare(db, "/s/other/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/other/val/", VMDB_TYPE_DIRECTORY);
   // A string here, but a one-of in the source: the difference the copy must refuse. Since
   // "colour" sorts before "n", a copy that went on would show by declaring "n".
   VmdbTestDeclare(db, "/s/other/val/colour/", VMDB_TYPE_STRING);
   VmdbSchemaDecl_Begin(&d, db, "test/root", VMDB_PERM_READ);
   strcpy(d.basePath, "/s/other/");
   VmdbSchemaStep refused[] = {Link(10, "val", "../../val", true, 7)};
   EXPECT_EQ(VmdbSchemaDecl_Run(&d, "test/run", refused, 1), VMDB_E_SCHEMA_MISMATCH);
   EXPECT_EQ(Shape("/s/other/val/n/"), "undeclared");   /* after the refused node in path order */
   EXPECT_TRUE(log.Has("test/run:10: Schema declaration error: -13, Schema mismatch\n"));
}

TEST_F(VmdbSchemaRunTest, NodeFlagsGoOnADeclaredSubtreeAndAnUndeclaredOneFailsTheRun)
{
   // The node is given by its path from the base path, so below /s/ this means /s/req/val/.
   VmdbSchemaStep nodeFlags = {VMDB_STEP_NODEFLAGS, 0, 6, "req/val", 0, nullptr, nullptr, 6, nullptr};
   std::vector<VmdbSchemaStep> steps = {
      Node(1, "s", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 1),
         Node(2, "val", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 2),
            Node(3, "key", VMDB_TYPE_STRING),
         Op(VMDB_STEP_LEAVE, 2),
         Node(4, "req", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 4),
            Link(5, "val", "../../val", true, 7),
         Op(VMDB_STEP_LEAVE, 4),
         nodeFlags,
         Node(7, "after", VMDB_TYPE_STRING),
      Op(VMDB_STEP_LEAVE, 1),
   };
   ASSERT_EQ(RunAsRoot(steps), 0);
   // The step replaces the flags and does not add to them: the link gave 7, and 7 combined with 6
   // would still be 7.
   EXPECT_EQ(Shape("/s/req/val/"), "0 6 - link");
   EXPECT_EQ(Shape("/s/req/val/key/"), "1 6 - link");
   EXPECT_EQ(Shape("/s/val/key/"), "1 1 -");   /* the source keeps its own */
   EXPECT_EQ(Shape("/s/after/"), "1 1 -");     /* the level's flags are untouched */

   VmdbLogCapture log;
   // The first table holds its own copy of the step, so this changes only the table built next.
   // That one runs from the root, where the name means /req/missing/.
   nodeFlags.name = "req/missing";
   std::vector<VmdbSchemaStep> missing = {nodeFlags, Node(8, "never", VMDB_TYPE_STRING)};
   EXPECT_EQ(RunAsRoot(missing), VMDB_E_NOT_FOUND);
   EXPECT_TRUE(log.Has("test/run:6: Schema declaration error: -2, Schema path not found\n"))
      << log.Text();
   EXPECT_EQ(Shape("/never/"), "undeclared");
}

TEST_F(VmdbSchemaRunTest, APathMoveDeclaresElsewhereWithoutChangingTheDepth)
{
   // The move takes the base path from /s/ to /s/req/#/, and "../.." takes it back to /s/. Both
   // happen at depth 1, so "x" gets that level's flags. The way back has to match the way out,
   // because the last leave goes up just one part.
   std::vector<VmdbSchemaStep> steps = {
      Node(1, "s", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 1),
         Node(2, "req", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 2),
            Node(3, "#", VMDB_TYPE_DIRECTORY),
         Op(VMDB_STEP_LEAVE, 2),
         Op(VMDB_STEP_PATH, 4, "req/#"),
            Node(5, "x", VMDB_TYPE_STRING),
         Op(VMDB_STEP_PATH, 6, "../.."),
         Node(7, "y", VMDB_TYPE_STRING),
      Op(VMDB_STEP_LEAVE, 1),
   };
   ASSERT_EQ(RunAsRoot(steps), 0);
   EXPECT_EQ(Shape("/s/req/#/x/"), "1 1 -");
   EXPECT_EQ(Shape("/s/y/"), "1 1 -");

   VmdbLogCapture log;
   std::vector<VmdbSchemaStep> above = {Op(VMDB_STEP_PATH, 8, "..")};
   // A failed move leaves the depth at 0, so the root caller's check passes on VMDB_E_BAD_PATH
   // instead of answering VMDB_E_FAIL.
   EXPECT_EQ(RunAsRoot(above), VMDB_E_BAD_PATH);
   EXPECT_TRUE(log.Has("test/run:8: Schema declaration error: -16, Invalid path\n"));
}

TEST_F(VmdbSchemaRunTest, EachFunctionLogsItsOwnSourceFile)
{
   VmdbLogCapture log;
   std::vector<VmdbSchemaStep> steps = {
      Node(1, "a", VMDB_TYPE_DIRECTORY), Op(VMDB_STEP_ENTER, 1),
         Call(OtherFileFunction),   /* "inner": an integer without default */
      Op(VMDB_STEP_LEAVE, 1),
   };
   // The type mismatch happens one level down and leaves the depth off 0, hence the general
   // failure here and two lines in the log.
   EXPECT_EQ(RunAsRoot(steps), VMDB_E_FAIL);
   EXPECT_TRUE(log.Has("test/other:31: Schema declaration error: -11, Type mismatch\n"))
      << log.Text();
   EXPECT_TRUE(log.Has("test/root:99: Schema declaration error: -1, VMDB failure\n"));
   EXPECT_STREQ(d.sourceFile, "test/root");

   /* After a call the caller's steps name the caller's file again. */
   std::vector<VmdbSchemaStep> after = {
      Call(OtherFileFunctionThatSucceeds),
      Node(2, "inner", VMDB_TYPE_INTEGER, "1"),
   };
   VmdbDb *fresh;
   ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
   std::swap(db, fresh);
   EXPECT_EQ(RunAsRoot(after), VMDB_E_SCHEMA_MISMATCH);
   EXPECT_TRUE(log.Has("test/run:2: Schema declaration error: -13, Schema mismatch\n"));
   std::swap(db, fresh);
   Vmdb_ReleaseDb(fresh);
}

TEST_F(VmdbSchemaRunTest, AChildSelectorNamesADeclaredChildOnly)
{
   VmdbTestDeclare(db, "/sel/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/sel/a/", VMDB_TYPE_DIRECTORY);
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   // Several refused values would lead to declared nodes if they were just joined to the path:
   // "/sel/../" is the root, "/sel/./" and "/sel/../sel/" are the selector itself, and "a/" leads
   // to the child. The value has to be compared as a name. The empty value is accepted.
   struct {
      const char *value;
      VmdbError status;
   } cases[] = {
      {"a", 0}, {"", 0}, {"b", VMDB_E_TYPE_MISMATCH}, {"..", VMDB_E_TYPE_MISMATCH},
      {".", VMDB_E_TYPE_MISMATCH}, {"a/", VMDB_E_TYPE_MISMATCH}, {"../sel", VMDB_E_TYPE_MISMATCH},
   };
   VmdbLogCapture quiet;
   for (const auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(ctx, "/sel/", c.value), c.status) << '"' << c.value << '"';
   }
   // The context took a reference to the database, so it has to go before TearDown releases the
   // database.
   Vmdb_FreeCtx(ctx);
}
