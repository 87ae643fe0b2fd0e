/*
 * dependencies_test.cpp --
 *
 *    The dependency rule (docs/dependencies.txt) against the tree: every
 *    `#include "..."` of production code under lib/ and apps/ that
 *    reaches another module is an edge the list allows for the including
 *    module; no file includes another module's internal header (`*Int.h`);
 *    the list names no edge the tree no longer has, so it stays as tight
 *    as the code; the library modules' listed edges form no cycle
 *    outside the groups the list declares (the base library), and the
 *    VM process's folders (apps/qor and below) form none at all: they
 *    call each other in layers.
 *
 *    A module is a directory the architecture map names: lib/<dir>
 *    (lib/<group>/<dir> where lib/<group> only groups others), the same
 *    under apps/, and every folder of apps/qor and apps/qor/devices. A
 *    file belongs to the longest module directory above it. Production
 *    code is every .cpp, .c and .h file except tests (*_test.cpp, files
 *    that include GoogleTest) and what lies under testHelpers/ or
 *    testdata/. An include is resolved as the build resolves it: against
 *    lib/ and apps/, then the including file's directory, then the files
 *    the build generates for production targets (the build's list of
 *    them): a generated header or source belongs to the module whose
 *    binary directory holds it, wherever the build directory is, and its
 *    own includes are held to that module's line. One that resolves to
 *    no file of either (a system header) is no edge.
 *
 *    The checks first run on a small fixture tree, which shows that they
 *    find what they are for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dependencyRules.h"
#include "testsupport/tempRoot.h"

namespace {

namespace fs = std::filesystem;

using namespace dependencyRules;

/* One include the list does not allow. */
struct Violation {
   std::string file;
   int line;
   std::string from;
   std::string to;
   std::string why;
};

/* The quoted includes of a text with their line numbers. */
std::vector<std::pair<int, std::string>>
Includes(const std::string &text)
{
   std::vector<std::pair<int, std::string>> out;
   std::istringstream in(text);
   std::string line;
   int number = 0;
   while (std::getline(in, line)) {
      number++;
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line[at] != '#') {
         continue;
      }
      at = line.find_first_not_of(" \t", at + 1);
      if (at == std::string::npos || line.compare(at, 7, "include") != 0) {
         continue;
      }
      size_t open = line.find('"', at + 7);
      size_t close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close != std::string::npos) {
         out.emplace_back(number, line.substr(open + 1, close - open - 1));
      }
   }
   return out;
}

/* A file the build generated: where it is, and its path below the binary directory. */
struct Generated {
   fs::path path;
   std::string rel;
};

/*
 * Reads the build's list of generated files (one absolute path a line);
 * each must lie under binaryRoot and exist. What fails goes to *error.
 */
std::vector<Generated>
ReadGenerated(const fs::path &list, const fs::path &binaryRoot, std::string *error)
{
   std::vector<Generated> files;
   std::ifstream in(list);
   if (!in) {
      *error += "cannot read " + list.string() + "\n";
      return files;
   }
   for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
         continue;
      }
      fs::path rel = fs::path(line).lexically_relative(binaryRoot);
      std::error_code ec;
      if (rel.empty() || *rel.begin() == "..") {
         *error += "not in the build tree: " + line + "\n";
      } else if (!fs::is_regular_file(line, ec)) {
         *error += "not generated: " + line + "\n";
      } else {
         files.push_back({line, rel.string()});
      }
   }
   return files;
}

/* The generated file an include names (its path ends in name), or nullptr. */
const Generated *
FindGenerated(const std::vector<Generated> &generated, const std::string &name)
{
   for (const Generated &g : generated) {
      std::string path = g.path.string();
      if (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
          path[path.size() - name.size() - 1] == '/') {
         return &g;
      }
   }
   return nullptr;
}

/* Where the build finds an include of a file in dir: a path relative to root, or "". */
std::string
Resolve(const fs::path &root, const std::string &dir, const std::string &name)
{
   for (const std::string &base : {std::string("lib"), std::string("apps"), dir}) {
      std::error_code ec;
      fs::path p = root / base / name;
      if (fs::is_regular_file(p, ec)) {
         return fs::relative(fs::weakly_canonical(p), fs::weakly_canonical(root)).string();
      }
   }
   return "";
}

bool
IsInternalHeader(const std::string &path)
{
   std::string base = fs::path(path).filename().string();
   return base.size() > 5 && base.compare(base.size() - 5, 5, "Int.h") == 0;
}

/*
 * The includes of one production file of module from (named shown in the
 * findings, found in dir) that the rules do not allow, into *found; each
 * edge goes into *edges (when given).
 */
void
CheckFile(const fs::path &root, const std::set<std::string> &modules, const Rules &rules,
          const std::vector<Generated> &generated, const std::string &shown,
          const std::string &dir, const std::string &from, const std::string &text,
          std::vector<Violation> *found, std::set<std::pair<std::string, std::string>> *edges)
{
   for (const auto &[line, name] : Includes(text)) {
      std::string target = Resolve(root, dir, name);
      std::string to = target.empty() ? "" : ModuleOf(modules, target);
      if (target.empty()) {
         const Generated *g = FindGenerated(generated, name);
         if (g != nullptr) {
            target = g->rel;
            to = ModuleOf(modules, target);
         }
      }
      if (to.empty() || to == from) {
         continue;
      }
      if (edges != nullptr) {
         edges->emplace(from, to);
      }
      auto allowed = rules.allowed.find(from);
      if (allowed == rules.allowed.end() || allowed->second.count(to) == 0) {
         found->push_back({shown, line, from, to, "an edge the list does not allow"});
      } else if (IsInternalHeader(target)) {
         found->push_back({shown, line, from, to, "another module's internal header"});
      }
   }
}

/*
 * Every include of the tree's production code, and of the production
 * files the build generated, that the rules do not allow; each edge the
 * code has goes into *edges (when given).
 */
std::vector<Violation>
Check(const fs::path &root, const Rules &rules,
      std::set<std::pair<std::string, std::string>> *edges,
      const std::vector<Generated> &generated = {})
{
   std::vector<Violation> found;
   std::set<std::string> modules = ModuleDirs(root);
   for (const char *top : {"lib", "apps"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root / top, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
         if (!it->is_regular_file() || !IsSource(it->path())) {
            continue;
         }
         std::string rel = fs::relative(it->path(), root).string();
         std::string text = Slurp(it->path());
         std::string from = ModuleOf(modules, rel);
         if (from.empty() || !IsProduction(rel, text)) {
            continue;
         }
         CheckFile(root, modules, rules, generated, rel, fs::path(rel).parent_path().string(),
                   from, text, &found, edges);
      }
   }
   for (const Generated &g : generated) {
      std::string text = Slurp(g.path);
      std::string from = ModuleOf(modules, g.rel);
      if (!from.empty() && IsProduction(g.rel, text)) {
         CheckFile(root, modules, rules, generated, g.path.string(),
                   g.path.parent_path().string(), from, text, &found, edges);
      }
   }
   std::sort(found.begin(), found.end(), [](const Violation &a, const Violation &b) {
      return a.file != b.file ? a.file < b.file : a.line < b.line;
   });
   return found;
}

std::string
Describe(const std::vector<Violation> &violations)
{
   std::string text;
   for (const Violation &v : violations) {
      text += v.file + ":" + std::to_string(v.line) + ": " + v.from + " -> " + v.to + ": " +
              v.why + "\n";
   }
   return text;
}

/*
 * A cycle among the listed edges of the modules that start with prefix,
 * each group counted as one node: the modules along it, or empty.
 */
std::vector<std::string>
FindCycle(const Rules &rules, const std::string &prefix)
{
   auto node = [&](const std::string &m) {
      auto g = rules.groupOf.find(m);
      return g == rules.groupOf.end() ? m : "group " + g->second;
   };
   std::map<std::string, std::set<std::string>> graph;
   for (const auto &[from, tos] : rules.allowed) {
      if (from.compare(0, prefix.size(), prefix) != 0) {
         continue;
      }
      for (const std::string &to : tos) {
         if (to.compare(0, prefix.size(), prefix) == 0 && node(from) != node(to)) {
            graph[node(from)].insert(node(to));
         }
      }
   }
   std::map<std::string, int> state;   /* 1 on the path, 2 done */
   std::vector<std::string> path;
   std::vector<std::string> cycle;
   std::function<bool(const std::string &)> visit = [&](const std::string &n) {
      state[n] = 1;
      path.push_back(n);
      for (const std::string &m : graph[n]) {
         if (state[m] == 1) {
            auto at = std::find(path.begin(), path.end(), m);
            cycle.assign(at, path.end());
            cycle.push_back(m);
            return true;
         }
         if (state[m] == 0 && visit(m)) {
            return true;
         }
      }
      path.pop_back();
      state[n] = 2;
      return false;
   };
   for (const auto &[n, unused] : graph) {
      if (state[n] == 0 && visit(n)) {
         break;
      }
   }
   return cycle;
}

void
Write(const fs::path &p, const std::string &text)
{
   fs::create_directories(p.parent_path());
   std::ofstream(p, std::ios::binary) << text;
}

/* The checks on a fixture tree: an upward include and an internal header are found. */
TEST(DependencyRule, TheCheckFindsAnUnlistedEdgeAndAnInternalHeader)
{
   TempRoot tmp;
   fs::path root = tmp.path("tree");
   Write(root / "lib/low/low.h", "#pragma once\n");
   Write(root / "lib/low/lowInt.h", "#pragma once\n");
   Write(root / "lib/low/low.cpp",
         "#include \"low/low.h\"\n#include \"low/lowInt.h\"\n\n#include \"high/high.h\"\n");
   Write(root / "lib/high/high.h", "#pragma once\n#include \"low/low.h\"\n");
   Write(root / "lib/high/high.cpp", "#include \"high/high.h\"\n#include \"low/lowInt.h\"\n");
   /* Tests and test helpers may reach anywhere. */
   Write(root / "lib/high/high_test.cpp", "#include \"low/lowInt.h\"\n");
   Write(root / "lib/low/testHelpers/peer.cpp", "#include \"high/high.h\"\n");
   Write(root / "lib/low/lowFixture.h", "#include <gtest/gtest.h>\n#include \"high/high.h\"\n");

   std::string error;
   Rules rules = ParseRules("lib/low:\nlib/high: lib/low\n", &error);
   ASSERT_EQ(error, "");
   std::set<std::pair<std::string, std::string>> edges;
   std::vector<Violation> found = Check(root, rules, &edges);
   EXPECT_EQ(Describe(found),
             "lib/high/high.cpp:2: lib/high -> lib/low: another module's internal header\n"
             "lib/low/low.cpp:4: lib/low -> lib/high: an edge the list does not allow\n");
   EXPECT_EQ(edges.size(), 2u);

   /* Listing the upward edge clears it, but then the two modules form a cycle. */
   rules = ParseRules("lib/low: lib/high\nlib/high: lib/low\n", &error);
   EXPECT_EQ(Check(root, rules, nullptr).size(), 1u);
   EXPECT_EQ(FindCycle(rules, "lib/").size(), 3u);
   /* Unless they are one group. */
   rules = ParseRules("group base: lib/low lib/high\nlib/low: lib/high\nlib/high:\n  lib/low\n",
                      &error);
   ASSERT_EQ(error, "");
   EXPECT_TRUE(FindCycle(rules, "lib/").empty());
}

/*
 * A generated header or source belongs to the module whose binary
 * directory holds it, whether the build directory lies inside the source
 * tree (scripts/test's layout) or outside it: an include of the header
 * from another module, and the generated source's own includes, are edges
 * like any other.
 */
TEST(DependencyRule, GeneratedFilesAreHeldToTheirBinaryDirectorysModule)
{
   TempRoot tmp;
   fs::path root = tmp.path("tree");
   Write(root / "lib/low/low.h", "#pragma once\n");
   Write(root / "lib/low/low.cpp", "#include \"low/low.h\"\n#include \"high/highDecls.h\"\n");
   Write(root / "lib/high/high.h", "#pragma once\n#include \"high/highDecls.h\"\n");
   std::string error;
   Rules rules = ParseRules("lib/low:\nlib/high: lib/low\n", &error);
   ASSERT_EQ(error, "");
   for (const fs::path &bin : {root / "build/test-release", fs::path(tmp.path("elsewhere"))}) {
      fs::path decls = bin / "lib/high/gen/high/highDecls.h";
      fs::path table = bin / "lib/low/gen/lowTable.cpp";
      Write(decls, "#pragma once\n#include \"low/low.h\"\n");
      Write(table, "#include \"high/high.h\"\n");
      Write(tmp.path("generated"), decls.string() + "\n" + table.string() + "\n");
      std::vector<Generated> generated = ReadGenerated(tmp.path("generated"), bin, &error);
      ASSERT_EQ(error, "");
      std::set<std::pair<std::string, std::string>> edges;
      EXPECT_EQ(Describe(Check(root, rules, &edges, generated)),
                table.string() + ":1: lib/low -> lib/high: an edge the list does not allow\n" +
                   "lib/low/low.cpp:2: lib/low -> lib/high: an edge the list does not allow\n")
         << bin;
      EXPECT_EQ(edges, (std::set<std::pair<std::string, std::string>>{{"lib/high", "lib/low"},
                                                                       {"lib/low", "lib/high"}}));
   }
   /* A list naming a file outside the build tree, or one not made, is refused. */
   Write(tmp.path("generated"), root.string() + "/lib/low/low.cpp\n" + tmp.path("bin") +
                                   "/lib/low/gone.h\n");
   EXPECT_EQ(ReadGenerated(tmp.path("generated"), tmp.path("bin"), &error).size(), 0u);
   EXPECT_EQ(error, "not in the build tree: " + root.string() + "/lib/low/low.cpp\n" +
                       "not generated: " + tmp.path("bin") + "/lib/low/gone.h\n");
}

TEST(DependencyRule, TheListParsesAndRefusesWhatItCannotRead)
{
   static const struct {
      const char *text;
      const char *error;
   } cases[] = {
      {"# only a comment\n\nlib/a: lib/b # and one after\n  lib/c\n", ""},
      {"  lib/c\n", "line 1: a continuation without a module"},
      {"lib/a lib/b\n", "line 1: no ':' after the module"},
      {"lib/a lib/b: lib/c\n", "line 1: one module before ':'"},
   };
   for (const auto &c : cases) {
      std::string error;
      Rules rules = ParseRules(c.text, &error);
      EXPECT_EQ(error, c.error) << c.text;
      if (error.empty()) {
         EXPECT_EQ(rules.allowed["lib/a"], (std::set<std::string>{"lib/b", "lib/c"}));
      }
   }
}

class TreeDependencies : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string error;
      rules_ = ParseRules(Slurp(fs::path(PQ_SOURCE_DIR) / kRules), &error);
      ASSERT_EQ(error, "") << kRules;
      ASSERT_FALSE(rules_.allowed.empty()) << kRules;
      generated_ = ReadGenerated(PQ_GENERATED_LIST, PQ_BINARY_DIR, &error);
      ASSERT_EQ(error, "");
      ASSERT_FALSE(generated_.empty()) << PQ_GENERATED_LIST;
   }
   Rules rules_;
   std::vector<Generated> generated_;
};

TEST_F(TreeDependencies, EveryIncludeIsAListedEdgeAndNoneReachesAnInternalHeader)
{
   std::vector<Violation> found = Check(PQ_SOURCE_DIR, rules_, nullptr, generated_);
   EXPECT_TRUE(found.empty()) << Describe(found)
                              << "(allow an edge in " << kRules
                              << " only where the layers allow it)";
}

TEST_F(TreeDependencies, TheListNamesOnlyModulesAndEdgesTheTreeHas)
{
   std::set<std::pair<std::string, std::string>> edges;
   (void)Check(PQ_SOURCE_DIR, rules_, &edges, generated_);
   std::set<std::string> modules = ModuleDirs(PQ_SOURCE_DIR);
   std::string stale;
   for (const auto &[from, tos] : rules_.allowed) {
      if (modules.count(from) == 0) {
         stale += "no module " + from + "\n";
      }
      for (const std::string &to : tos) {
         if (edges.count({from, to}) == 0) {
            stale += from + " -> " + to + "\n";
         }
      }
   }
   EXPECT_EQ(stale, "") << "remove these from " << kRules;
}

/* The modules along a cycle of the list's edges under prefix, a line each. */
std::string
CycleText(const Rules &rules, const std::string &prefix)
{
   std::string text;
   for (const std::string &m : FindCycle(rules, prefix)) {
      text += m + "\n";
   }
   return text;
}

TEST_F(TreeDependencies, TheLibrariesFormNoCycleOutsideTheBaseLibrary)
{
   EXPECT_EQ(CycleText(rules_, "lib/"), "");
}

TEST_F(TreeDependencies, TheVmProcessFoldersFormNoCycle)
{
   EXPECT_EQ(CycleText(rules_, "apps/qor"), "")
      << "the VM process's folders call each other in layers";
}

}  // namespace
