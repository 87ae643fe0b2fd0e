/*
 * vmdbSchemaDump_test.cpp --
 *
 *    The declared subtrees against their fixtures: every .dump file of testdata/
 *    file names the calls that declare it ("@call MOUNT FLAGS NAME", in
 *    order), optionally the subtree to print ("@dump PATH", the first
 *    call's mount otherwise) and "@builtin" to keep the nodes of a fresh
 *    database; the lines after them are the expected dump. Each fixture
 *    is checked in-process and through the dump program, whose output
 *    LC_ALL=C sort -c must find in order. A new fixture dropped into
 *    testdata/ becomes a test.
 *
 *    A tree that mounts other subtrees lists only its own rows: "@mount
 *    PATH FLAGS NAME" says that the rows strictly below PATH are what NAME
 *    declares alone at PATH with FLAGS in force (that subtree has its own
 *    fixture), and "@copy PATH FLAGS SOURCE" that the rows strictly below
 *    PATH are those below SOURCE, moved, with FLAGS and marked as a link.
 *    Copies are taken in order, after the mounts, from the rows known so
 *    far.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdbschema/testHelpers/secretNodes.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

/* A subtree whose rows a fixture leaves to another declaration ("@mount", "@copy"). */
struct Subtree {
   std::string path;
   uint32_t flags = 0;
   std::string from;     /* the function's name, or the copy's source path */
};

struct Fixture {
   std::string file;
   std::vector<std::string> mounts;
   std::vector<uint32_t> flags;
   std::vector<std::string> names;
   std::string dumpPath;
   bool builtIn = false;
   std::vector<Subtree> mounted;
   std::vector<Subtree> copies;
   std::string ownRows;   /* the fixture's own lines */
   std::string expected;  /* those with the mounted and copied rows, in byte order */
};

std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      lines.push_back(line);
   }
   return lines;
}

/* The rows of lines strictly below path. */
std::vector<std::string>
RowsBelow(const std::vector<std::string> &lines, const std::string &path)
{
   std::vector<std::string> rows;
   for (const std::string &line : lines) {
      if (line.compare(0, path.size(), path) == 0 && line.size() > path.size() &&
          line[path.size()] != ' ') {
         rows.push_back(line);
      }
   }
   return rows;
}

/*
 * The fixture's own rows joined with those of its mounts and copies, in
 * byte order. A mount that cannot be declared adds a line that no dump
 * has, so the comparison fails and shows it.
 */
std::string
ExpandFixture(const Fixture &f)
{
   std::vector<std::string> rows = Lines(f.ownRows);
   for (const Subtree &m : f.mounted) {
      VmdbSchemaDumpCall call = {m.path.c_str(), m.flags, m.from.c_str()};
      char *dump = nullptr;
      LogCapture quiet;
      if (VmdbSchema_DumpDeclared(&call, 1, m.path.c_str(), false, &dump) < 0) {
         rows.push_back("<cannot declare " + m.from + " at " + m.path + ">");
         continue;
      }
      for (const std::string &line : Lines(dump)) {
         rows.push_back(line);
      }
      free(dump);
   }
   for (const Subtree &c : f.copies) {
      for (const std::string &line : RowsBelow(rows, c.from)) {
         std::istringstream words(line.substr(c.from.size()));
         std::string path, type, flags, rest;
         words >> path >> type >> flags;
         std::getline(words, rest);
         if (rest.size() < 5 || rest.compare(rest.size() - 5, 5, " link") != 0) {
            rest += " link";
         }
         rows.push_back(c.path + path + " " + type + " " + std::to_string(c.flags) + rest);
      }
   }
   std::sort(rows.begin(), rows.end());
   rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
   std::string text;
   for (const std::string &row : rows) {
      text += row + "\n";
   }
   return text;
}

Fixture
ReadFixture(const std::string &file)
{
   Fixture f;
   f.file = file;
   std::istringstream in(TestSupport_ReadFile(std::string(VMDBSCHEMA_TESTDATA) + "/" + file));
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "@call") {
         std::string mount, name;
         uint32_t flags = 0;
         words >> mount >> flags >> name;
         f.mounts.push_back(mount);
         f.flags.push_back(flags);
         f.names.push_back(name);
      } else if (word == "@dump") {
         words >> f.dumpPath;
      } else if (word == "@builtin") {
         f.builtIn = true;
      } else if (word == "@mount" || word == "@copy") {
         Subtree t;
         words >> t.path >> t.flags >> t.from;
         (word == "@mount" ? f.mounted : f.copies).push_back(t);
      } else {
         f.ownRows += line + "\n";
      }
   }
   if (f.dumpPath.empty()) {
      f.dumpPath = f.mounts.empty() ? "/" : f.mounts[0];
   }
   f.expected = f.mounted.empty() && f.copies.empty() ? f.ownRows : ExpandFixture(f);
   return f;
}

std::vector<std::string>
FixtureFiles()
{
   std::vector<std::string> files;
   for (const auto &entry : std::filesystem::directory_iterator(VMDBSCHEMA_TESTDATA)) {
      if (entry.path().extension() == ".dump") {
         files.push_back(entry.path().filename().string());
      }
   }
   std::sort(files.begin(), files.end());
   return files;
}

/* The shell word of text. */
std::string
ShellWord(const std::string &text)
{
   std::string out = "'";
   for (char c : text) {
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return out + "'";
}

/* Runs command through the shell: its exit status, and its output in *out. */
int
RunShell(const std::string &command, std::string *out)
{
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return -1;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out->append(buf, n);
   }
   int status = pclose(p);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VmdbSchemaFixtureTest : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(VmdbSchemaFixtureTest, DumpMatchesTheFixture)
{
   TestLog_Path();
   Fixture f = ReadFixture(GetParam());
   ASSERT_FALSE(f.ownRows.empty()) << f.file;
   std::vector<std::string> own = Lines(f.ownRows);
   EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << f.file << " is not in byte order";

   std::vector<VmdbSchemaDumpCall> calls;
   for (size_t i = 0; i < f.names.size(); i++) {
      calls.push_back(VmdbSchemaDumpCall{f.mounts[i].c_str(), f.flags[i], f.names[i].c_str()});
   }
   LogCapture log;
   char *dump = nullptr;
   ASSERT_GE(VmdbSchema_DumpDeclared(calls.data(), calls.size(), f.dumpPath.c_str(), f.builtIn,
                                     &dump),
             0)
      << log.Text();
   std::string text = dump;
   free(dump);
   EXPECT_EQ(text, f.expected) << f.file;
   EXPECT_EQ(log.Text(), "");   /* a sound run logs nothing */

   /* The dump program prints the same, in byte order. */
   std::string command = ShellWord(VMDBSCHEMA_DUMP) + " --dump " + ShellWord(f.dumpPath);
   if (f.builtIn) {
      command += " --builtin";
   }
   for (size_t i = 0; i < f.names.size(); i++) {
      command += " --at " + ShellWord(f.mounts[i]) + " --flags " + std::to_string(f.flags[i]) +
                 " " + ShellWord(f.names[i]);
   }
   TempRoot root;
   std::string out = root.path("dump");
   std::string printed;
   ASSERT_EQ(RunShell(command + " > " + ShellWord(out), &printed), 0) << command;
   EXPECT_EQ(TestSupport_ReadFile(out), f.expected);
   EXPECT_EQ(RunShell("LC_ALL=C sort -c " + ShellWord(out) + " 2>&1", &printed), 0) << printed;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VmdbSchemaFixtureTest, ::testing::ValuesIn(FixtureFiles()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                            std::string name = info.param.substr(0, info.param.find('.'));
                            return name;
                         });

/*
 * The policy subtrees declare alike at every place they are mounted: each
 * mount's dump is the fixture's rows below its own mount, moved to that
 * mount and carrying that mount's flags on every row (no policy function
 * sets flags of its own).
 */
TEST(VmdbSchemaPolicyMountTest, EveryMountDeclaresTheSameSubtree)
{
   TestLog_Path();
   struct Mount {
      const char *path;
      uint32_t flags;
   };
   struct {
      const char *fixture;
      const char *below;    /* the fixture's own mount of the subtree */
      const char *name;
      size_t rows;
      std::vector<Mount> mounts;
   } subtrees[] = {
      /* The rows of the tables: header 1 + (6 server + 7 support);
       * pkgSettings 1 + (12 + 24 customization settings); metadata
       * 1 + (63 + 25 auth methods + 32 customization data); policySet
       * 1 + (105 + 5 more of the server + 25 auth methods + 15 zones + 4 * 10
       * scripts + 2 * (5 + 2 * 12) zone sets + 6 devices + 4 USB devices);
       * the two signature lists 1 + 5 each. */
      {"policyStateVal.dump", "/vm/#/mvmt/policy/policyState/val/",
       "VmdbSchema_DeclarePolicyStateVal",
       14 + 37 + (1 + 63 + 25 + 32) + (1 + 105 + 5 + 25 + 15 + 40 + 58 + 10) + 6 + 6,
       {{"/vm/#/mvmt/policy/policyState/val/", 1},
        {"/vm/#/mvmt/policy/packagingWorkArea/", 1},
        {"/instance/#/policy/policyState/val/", 1},
        {"/vm/#/mvm/policyState/val/", 7},
        {"/appdata/Pelqar/viri/vm/#/mvm/policyState/val/", 7},
        {"/vm/#/cmd/##/op/convertToMVMT/in/policy/policyState/val/", 7},
        {"/vm/#/cmd/##/op/convertToMVMT/in/policy/packagingWorkArea/", 7},
        {"/vm/#/cmd/##/op/enableJexa/in/policy/policyState/val/", 7},
        {"/vm/#/cmd/##/op/enableJexa/in/policy/packagingWorkArea/", 7},
        {"/vm/#/cmd/##/op/savePolicySet/in/policyState/val/", 7},
        {"/vm/#/cmd/##/op/savePkgSettings/in/policyState/val/", 7},
        {"/host2/#/util/JEXA/cmd/##/op/getInstancePolicies/out/policy/policyState/val/", 7}}},
      /* policyState and val 2 + the value's 443; serverPolicyState 1 + (2 +
       * 10 settings + 3 entry); hostPolicyState 1 + (22 + 13 header + 6
       * server + 15 zones + 29 zone set). */
      {"policyRootList.dump", "/instance/#/policy/", "VmdbSchema_DeclarePolicyNode",
       2 + 443 + 16 + (1 + 22 + 13 + 6 + 15 + 29),
       {{"/vm/#/mvmt/policy/", 1},
        {"/vm/#/cmd/##/op/convertToMVMT/in/policy/", 7},
        {"/vm/#/cmd/##/op/enableJexa/in/policy/", 7},
        {"/host2/#/util/JEXA/cmd/##/op/getInstancePolicies/out/policy/", 7},
        {"/instance/#/policy/", 1}}},
   };
   for (const auto &s : subtrees) {
      Fixture f = ReadFixture(s.fixture);
      std::string below = s.below;
      for (const Mount &m : s.mounts) {
         SCOPED_TRACE(std::string(s.name) + " at " + m.path);
         std::istringstream rows(f.expected);
         std::string row, expected;
         size_t count = 0;
         while (std::getline(rows, row)) {
            if (row.compare(0, below.size(), below) != 0 || row[below.size()] == ' ') {
               continue;
            }
            std::istringstream words(row.substr(below.size()));
            std::string path, type, flags;
            words >> path >> type >> flags;
            std::string rest;
            std::getline(words, rest);
            /* A secret keeps the mount's flags without the read bit. */
            uint32_t want = SecretNodeOf(path) != nullptr ? m.flags & ~1u : m.flags;
            expected += m.path + path + " " + type + " " + std::to_string(want) + rest + "\n";
            count++;
         }
         EXPECT_EQ(count, s.rows);
         VmdbSchemaDumpCall call = {m.path, m.flags, s.name};
         LogCapture log;
         char *dump = nullptr;
         ASSERT_GE(VmdbSchema_DumpDeclared(&call, 1, m.path, false, &dump), 0) << log.Text();
         EXPECT_EQ(std::string(dump), expected);
         free(dump);
      }
   }
}

TEST(VmdbSchemaDumpTest, UnknownNamesAndBadPathsAreRefused)
{
   TestLog_Path();
   char *dump = reinterpret_cast<char *>(1);
   VmdbSchemaDumpCall unknown = {"/x/", 1, "VmdbSchema_DeclareNothingOfThatName"};
   EXPECT_EQ(VmdbSchema_DumpDeclared(&unknown, 1, "/x/", false, &dump), VMDB_E_INVALID_ARG);
   EXPECT_EQ(dump, nullptr);
   for (const char *bad : {"", "x/", "/x", "/x//", "/../", "/./"}) {
      VmdbSchemaDumpCall call = {bad, 1, "VmdbSchema_DeclareLedTree"};
      EXPECT_EQ(VmdbSchema_DumpDeclared(&call, 1, "/", false, &dump), VMDB_E_INVALID_ARG) << bad;
   }
   /* A root caller runs alone at "/". */
   VmdbSchemaDumpCall rootElsewhere = {"/x/", 1, "VmdbDbDeclSchema"};
   EXPECT_EQ(VmdbSchema_DumpDeclared(&rootElsewhere, 1, "/", false, &dump), VMDB_E_INVALID_ARG);
}
