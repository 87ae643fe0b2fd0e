/*
 * vmdbSchemaGen_test.cpp --
 *
 *    The schema generator on description files of the test's own: what
 *    it refuses (each refusal naming the file and line) and the header
 *    and sources it writes for a sound file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "testsupport/tempRoot.h"

namespace {

struct Result {
   int status;
   std::string output;
};

/* Runs the generator on one file holding text, in a fresh directory. */
Result
Generate(const TempRoot &root, const std::string &text)
{
   std::string file = root.path("t.decl");
   std::ofstream(file, std::ios::binary) << text;
   std::string command = std::string("'") + VMDBSCHEMA_GEN + "' --root '" + root.path() +
                         "' --out-dir '" + root.path() + "' --header decls.h '" + file + "' 2>&1";
   Result r = {-1, ""};
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return r;
   }
   char buf[1024];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      r.output.append(buf, n);
   }
   int status = pclose(p);
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return r;
}

} // namespace

TEST(VmdbSchemaGenTest, MalformedDescriptionsAreRefusedWithTheirLine)
{
   struct {
      const char *text;
      const char *message;
   } cases[] = {
      {"a none\n", "t.decl:1: a statement outside any @function or @root"},
      {"@function F\n\ta none\n", "t.decl:2: indent with spaces, not tabs"},
      {"@function F\na none\n    b none\n  c none\n", "t.decl:4: the indentation matches no outer level"},
      {"@function F\n@flags 7\n  b none\n", "t.decl:3: indented deeper, but not below a node"},
      {"@function F\n  a none\nb none\n", "t.decl:3: indented less than the function's first line"},
      {"@function F\na float\n", "t.decl:2: unknown kind float"},
      {"@function F\na string = x\n", "t.decl:2: a default is written = \"TEXT\""},
      {"@function F\na string \"x\n", "t.decl:2: unterminated text"},
      {"@function F\na one-of = \"x\"\n", "t.decl:2: a one-of node lists 1 to 255 values"},
      {"@function F\na reference\n", "t.decl:2: a reference names its target"},
      {"@function F\na link \"../x\" flags -1\n", "t.decl:2: flags must be a decimal number"},
      {"@function F\n@override 7\na none\n", "t.decl:2: an @override without its @restore"},
      {"@function F\n@restore\n", "t.decl:2: @restore without an @override at this level"},
      {"@function F\n@path \"req/#\"\na none\n", "t.decl:2: the @path moves of this level"},
      {"@function F\n@path \"/abs\"\n", "t.decl:2: @path takes a relative path in quotes"},
      {"@function F\n@jump x\n", "t.decl:2: unknown statement @jump"},
      {"@function F\n@nodeflags a 6\n", "t.decl:2: @nodeflags takes a relative path in quotes"},
      {"@function F\n@nodeflags \"/a\" 6\n", "t.decl:2: @nodeflags takes a relative path"},
      {"@function F\n@nodeflags \"a\"\n", "t.decl:2: @nodeflags takes a relative path"},
      {"@function F\n@nodeflags \"a\" x\n", "t.decl:2: flags must be a decimal number"},
      {"@function F\n@secret a\n", "t.decl:2: @secret takes a relative path in quotes"},
      {"@function F\n@secret \"/a\"\n", "t.decl:2: @secret takes a relative path in quotes"},
      {"@function F\n@secret \"a\" 6\n", "t.decl:2: @secret takes a relative path in quotes"},
      {"@function F\n@function F\n", "t.decl:2: F is defined before at t.decl:1"},
      {"@root R\n@function G\n@call R\n", "t.decl:3: R is a root caller and cannot be called"},
      {"@function 9F\n", "t.decl:1: a function name is a C identifier"},
      {"@function F\n@source \"x\"\n", "t.decl:2: @source \"NAME\" comes before the first function"},
   };
   for (const auto &c : cases) {
      TempRoot root;
      Result r = Generate(root, c.text);
      EXPECT_EQ(r.status, 1) << c.text;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.text << "\n" << r.output;
   }
}

TEST(VmdbSchemaGenTest, ASoundDescriptionGivesItsTableAndPrototypes)
{
   TempRoot root;
   Result r = Generate(root,
                       "// a comment\n"
                       "@function F\n"
                       "a none   // after a node\n"
                       "  b one-of \"x y\" \"q\\\"z\" = \"q\\\"z\"\n"
                       "  @call Elsewhere\n"
                       "@nodeflags \"a/b\" 6\n"
                       "@secret \"a/b\"\n"
                       "\n"
                       "@function Empty\n");
   ASSERT_EQ(r.status, 0) << r.output;
   std::string header = TestSupport_ReadFile(root.path("decls.h"));
   EXPECT_NE(header.find("VmdbError F(VmdbSchemaDecl *d);"), std::string::npos) << header;
   EXPECT_NE(header.find("VmdbError Empty(VmdbSchemaDecl *d);"), std::string::npos);
   EXPECT_NE(header.find("VmdbError Elsewhere(VmdbSchemaDecl *d);"), std::string::npos);
   std::string source = TestSupport_ReadFile(root.path("t.decl.cpp"));
   EXPECT_NE(source.find("const char kSource[] = \"t\";"), std::string::npos) << source;
   EXPECT_NE(source.find("{\"x y\", \"q\\\"z\", nullptr}"), std::string::npos) << source;
   EXPECT_NE(source.find("{VMDB_STEP_ENTER, 0, 3, "), std::string::npos);
   EXPECT_NE(source.find("{VMDB_STEP_CALL, 0, 5, nullptr, 0, nullptr, nullptr, 0u, Elsewhere}"),
             std::string::npos);
   EXPECT_NE(source.find("{VMDB_STEP_LEAVE, 0, 3, "), std::string::npos);
   EXPECT_NE(source.find("{VMDB_STEP_NODEFLAGS, 0, 6, \"a/b\", 0, nullptr, nullptr, 6u, nullptr}"),
             std::string::npos);
   EXPECT_NE(source.find("{VMDB_STEP_SECRET, 0, 7, \"a/b\", 0, nullptr, nullptr, 0u, nullptr}"),
             std::string::npos)
      << source;
   EXPECT_NE(source.find("VmdbError Empty(VmdbSchemaDecl *d)\n{\n   return d->status;"),
             std::string::npos);
}
