/*
 * architectureDoc_test.cpp --
 *
 *    docs/architecture.md against the tree it describes: every module
 *    directory is named in it in backquotes (each immediate subdirectory
 *    of lib/ and apps/ that holds code, the subdirectories of one that
 *    only groups others, such as apps/lib, and every folder of apps/qor
 *    and apps/qor/devices that holds code); every function it cites as
 *    `Name()` is defined at the start of a line of a source file under
 *    lib/, apps/ or tests/; every path it cites in backquotes exists; and
 *    the README points to it; and each folder of the VM process that the
 *    folder-by-folder section describes calls ("Calls `a`, `b`.") exactly
 *    the folders its line in docs/dependencies.txt names; and the order the
 *    VM process's folders are read in from the top ("stand in this order,
 *    each calling those after it: ...") names each of its folders once,
 *    with no line of the list calling a folder before itself. The checks
 *    first run on small fixture trees and texts, which show that they
 *    find what they are for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dependencyRules.h"
#include "moduleDirs.h"
#include "testsupport/tempRoot.h"

namespace {

namespace fs = std::filesystem;

const char kDoc[] = "docs/architecture.md";

using moduleDirs::IsSource;
using moduleDirs::ModuleDirs;

/* The directories of dirs the text names neither as `dir` nor as `dir/`. */
std::vector<std::string>
Unnamed(const std::string &text, const std::set<std::string> &dirs)
{
   std::vector<std::string> missing;
   for (const std::string &d : dirs) {
      if (text.find("`" + d + "`") == std::string::npos &&
          text.find("`" + d + "/`") == std::string::npos) {
         missing.push_back(d);
      }
   }
   return missing;
}

/* The texts between pairs of backquotes, in order. */
std::vector<std::string>
Quoted(const std::string &text)
{
   std::vector<std::string> spans;
   for (size_t at = text.find('`'); at != std::string::npos;) {
      size_t end = text.find('`', at + 1);
      if (end == std::string::npos) {
         break;
      }
      spans.push_back(text.substr(at + 1, end - at - 1));
      at = text.find('`', end + 1);
   }
   return spans;
}

bool
IsIdentChar(char c, bool qualified)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '_' || (qualified && c == ':');
}

/* The functions the text cites as `Name()` or `Class::Name()`. */
std::set<std::string>
CitedFunctions(const std::string &text)
{
   std::set<std::string> names;
   for (const std::string &s : Quoted(text)) {
      if (s.size() < 3 || s.compare(s.size() - 2, 2, "()") != 0 || !IsIdentChar(s[0], false) ||
          (s[0] >= '0' && s[0] <= '9')) {
         continue;
      }
      std::string name = s.substr(0, s.size() - 2);
      if (std::all_of(name.begin(), name.end(), [](char c) { return IsIdentChar(c, true); })) {
         names.insert(name);
      }
   }
   return names;
}

/* The paths the text cites in backquotes below the tree's top directories. */
std::set<std::string>
CitedPaths(const std::string &text)
{
   std::set<std::string> paths;
   for (std::string s : Quoted(text)) {
      bool under = false;
      for (const char *top : {"lib/", "apps/", "tests/", "docs/"}) {
         under = under || s.rfind(top, 0) == 0;
      }
      if (!under || s.find_first_of(" *") != std::string::npos) {
         continue;
      }
      while (!s.empty() && s.back() == '/') {
         s.pop_back();
      }
      paths.insert(s);
   }
   return paths;
}

/*
 * Adds the names defined in text: every line that begins with an
 * identifier character and has a '(' gives the (qualified) identifier
 * just before its first '(', and the last part of a qualified one. The
 * code base starts every function definition's name line this way
 * ("int\nFoo_Bar(void)"); calls and comments are indented.
 */
void
AddDefinitions(const std::string &text, std::set<std::string> *names)
{
   std::istringstream lines(text);
   for (std::string line; std::getline(lines, line);) {
      if (line.empty() || !IsIdentChar(line[0], false)) {
         continue;
      }
      size_t paren = line.find('(');
      if (paren == std::string::npos || line.find('=') < paren) {
         continue;
      }
      size_t start = paren;
      while (start > 0 && IsIdentChar(line[start - 1], true)) {
         start--;
      }
      std::string name = line.substr(start, paren - start);
      if (name.empty()) {
         continue;
      }
      names->insert(name);
      size_t colons = name.rfind("::");
      if (colons != std::string::npos) {
         names->insert(name.substr(colons + 2));
      }
   }
}

/* The names defined in every source file below root/lib, root/apps and root/tests. */
std::set<std::string>
DefinedNames(const fs::path &root)
{
   std::set<std::string> names;
   for (const char *top : {"lib", "apps", "tests"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root / top, ec), end; !ec && it != end;
           it.increment(ec)) {
         if (it->is_regular_file() && IsSource(it->path())) {
            AddDefinitions(TestSupport_ReadFile(it->path().string()), &names);
         }
      }
   }
   return names;
}

std::vector<std::string>
Undefined(const std::set<std::string> &cited, const std::set<std::string> &defined)
{
   std::vector<std::string> missing;
   for (const std::string &name : cited) {
      if (defined.count(name) == 0) {
         missing.push_back(name);
      }
   }
   return missing;
}

class ArchitectureDocFixture : public ::testing::Test {
protected:
   /* Writes a file of the fixture tree, its directories made on the way. */
   void Put(const std::string &relative, const std::string &contents = "")
   {
      fs::path path = fs::path(root_.path()) / "tree" / relative;
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(TestSupport_WriteFile(path.string(), contents)) << path;
   }
   fs::path Tree() const { return fs::path(root_.path()) / "tree"; }

   TempRoot root_;
};

TEST_F(ArchitectureDocFixture, ModuleDirectoriesAreThoseThatHoldCode)
{
   Put("lib/a/a.cpp");
   Put("lib/a/testHelpers/h.cpp");       // below a module: not one of its own
   Put("lib/notes/README.txt");          // no code, no code below
   Put("apps/grp/x/x.h");                // a grouping directory's child
   Put("apps/grp/empty/data.py");
   Put("apps/prog/main.cpp");
   Put("apps/prog/sub/s.cpp");           // a program's folder: only apps/qor's count
   Put("apps/qor/q.cpp");
   Put("apps/qor/sub/s.cpp");
   Put("apps/qor/testdata/gen.py");
   Put("apps/qor/devices/d.cpp");
   Put("apps/qor/devices/dev1/e.cpp");
   Put("apps/qor/devices/dev1/deeper/f.cpp");
   std::set<std::string> expected = {"apps/grp/x",       "apps/prog",
                                     "apps/qor",         "apps/qor/devices",
                                     "apps/qor/devices/dev1", "apps/qor/sub",
                                     "lib/a"};
   EXPECT_EQ(ModuleDirs(Tree()), expected);
}

TEST(ArchitectureDocCheck, UnnamedDirectoriesAreFound)
{
   const std::set<std::string> dirs = {"lib/a", "apps/qor/devices", "apps/qor/devices/dev1"};
   struct Case {
      const char *text;
      std::vector<std::string> missing;
   } cases[] = {
      {"`lib/a` `apps/qor/devices` `apps/qor/devices/dev1`", {}},
      {"`lib/a/`: a; `apps/qor/devices/`, `apps/qor/devices/dev1/`", {}},
      {"lib/a unquoted, `apps/qor/devices` `apps/qor/devices/dev1`", {"lib/a"}},
      {"`lib/a` `apps/qor/devices` and `apps/qor/devices/dev1.cpp`", {"apps/qor/devices/dev1"}},
      {"`lib/a/a.cpp` `apps/qor/devices/dev1`", {"apps/qor/devices", "lib/a"}},
   };
   for (const Case &c : cases) {
      std::vector<std::string> missing = Unnamed(c.text, dirs);
      std::sort(missing.begin(), missing.end());
      EXPECT_EQ(missing, c.missing) << c.text;
   }
}

TEST(ArchitectureDocCheck, CitedFunctionsAreFoundOnlyWhereDefined)
{
   std::set<std::string> defined;
   AddDefinitions("int\n"
                  "Foo_Bar(void)\n"
                  "{\n"
                  "   Baz_Call(1);\n"
                  "}\n"
                  " * Comment_Name() in a comment\n"
                  "void Decl_Only(int);\n"
                  "static const char *kText = Init_Value(\"x\");\n"
                  "Klass::Method(int x)\n",
                  &defined);
   struct Case {
      const char *citation;
      bool found;
   } cases[] = {
      {"Foo_Bar", true},       {"Decl_Only", true},    {"Klass::Method", true},
      {"Method", true},        {"Baz_Call", false},    {"Comment_Name", false},
      {"Init_Value", false},   {"Foo_Ba", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(defined.count(c.citation) == 1, c.found) << c.citation;
   }
   EXPECT_EQ(CitedFunctions("`A_B()` and `C::D()`, not `E_F(x)`, `G_H`, `1x()` or `a b()`"),
             (std::set<std::string>{"A_B", "C::D"}));
   EXPECT_EQ(CitedPaths("`lib/a` `apps/b/` `tests/c.cpp` `docs/d.md` `lib/x*.cpp` `other/e` "
                        "`PELQAR_ROOT/lib` `lib/f g`"),
             (std::set<std::string>{"apps/b", "docs/d.md", "lib/a", "tests/c.cpp"}));
}

/*
 * The items of the VM process's folders in the folder-by-folder section:
 * "- `apps/qor/<folder>`: ..." with its continuation lines, by folder.
 */
std::map<std::string, std::string>
FolderItems(const std::string &doc)
{
   std::map<std::string, std::string> items;
   std::istringstream in(doc);
   bool inSection = false;
   std::string *current = nullptr;
   for (std::string line; std::getline(in, line);) {
      if (line.rfind("#", 0) == 0) {
         inSection = line == "### The VM process, folder by folder";
         current = nullptr;
         continue;
      }
      if (!inSection) {
         continue;
      }
      if (line.rfind("- `apps/qor", 0) == 0) {
         size_t end = line.find('`', 3);
         current = end == std::string::npos ? nullptr : &items[line.substr(3, end - 3)];
         if (current != nullptr) {
            *current = line.substr(end + 1);
         }
      } else if (current != nullptr && line.rfind("  ", 0) == 0) {
         *current += "\n" + line;
      } else {
         current = nullptr;
      }
   }
   return items;
}

/*
 * The folders an item says its folder calls, from its sentence "Calls
 * `a`, `b` ..." (up to the '.' or ';' that ends it outside backquotes): a
 * name is a folder of apps/qor unless it starts with "apps/"; "only the
 * base library" names none, "the device families" every folder of
 * apps/qor/devices among modules. False when the item has no such
 * sentence or says "every folder" (the start-up, which calls them all).
 */
bool
SaidCalls(const std::string &item, const std::set<std::string> &modules,
          std::set<std::string> *out)
{
   /* The word may end a line: the sentence goes on on the next. */
   size_t at = item.find("Calls");
   while (at != std::string::npos && at + 5 < item.size() && item[at + 5] != ' ' &&
          item[at + 5] != '\n') {
      at = item.find("Calls", at + 5);
   }
   if (at == std::string::npos || at + 5 == item.size()) {
      return false;
   }
   std::string sentence;
   bool quoted = false;
   for (size_t i = at; i < item.size(); i++) {
      char c = item[i];
      if (c == '`') {
         quoted = !quoted;
      } else if (!quoted && (c == ';' || (c == '.' && (i + 1 == item.size() ||
                                                      item[i + 1] == ' ' || item[i + 1] == '\n')))) {
         break;
      }
      sentence += c == '\n' ? ' ' : c;
   }
   if (sentence.find("every folder") != std::string::npos) {
      return false;
   }
   out->clear();
   for (const std::string &name : Quoted(sentence)) {
      out->insert(name.rfind("apps/", 0) == 0 ? name : "apps/qor/" + name);
   }
   if (sentence.find("the device families") != std::string::npos) {
      for (const std::string &m : modules) {
         if (m.rfind("apps/qor/devices/", 0) == 0) {
            out->insert(m);
         }
      }
   }
   return true;
}

/*
 * Each described folder's said calls against its line: the folders of
 * apps/ the line names, less the top folder (every folder may call it);
 * one line a difference, "<folder>: says <x>" or "<folder>: omits <x>".
 */
std::string
CallsAgainstList(const std::string &doc, const dependencyRules::Rules &rules,
                 const std::set<std::string> &modules)
{
   std::string text;
   for (const auto &[folder, item] : FolderItems(doc)) {
      std::set<std::string> said;
      if (!SaidCalls(item, modules, &said)) {
         continue;
      }
      std::set<std::string> listed;
      auto line = rules.allowed.find(folder);
      if (line != rules.allowed.end()) {
         for (const std::string &to : line->second) {
            if (to.rfind("apps/", 0) == 0 && to != "apps/qor" && to != folder) {
               listed.insert(to);
            }
         }
      }
      for (const std::string &s : said) {
         if (listed.count(s) == 0) {
            text += folder + ": says " + s + "\n";
         }
      }
      for (const std::string &l : listed) {
         if (said.count(l) == 0) {
            text += folder + ": omits " + l + "\n";
         }
      }
   }
   return text;
}

TEST(ArchitectureDocCheck, AFoldersSaidCallsAreHeldToItsLine)
{
   const std::set<std::string> modules = {"apps/qor/a", "apps/qor/b", "apps/qor/devices",
                                          "apps/qor/devices/x", "apps/qor/devices/y"};
   struct Case {
      const char *item;
      bool said;
      std::set<std::string> calls;
   } cases[] = {
      {": the thing. Calls `a`, `devices/x` and\n  `apps/lib/m`. Then `b.cpp`.", true,
       {"apps/qor/a", "apps/qor/devices/x", "apps/lib/m"}},
      {": it (`x.cpp`). Calls only the base library.", true, {}},
      {": a long line that ends with the word. Calls\n  `a`, `b`.", true,
       {"apps/qor/a", "apps/qor/b"}},
      {": it. Calls `a`; the layer `b` hands it a table.", true, {"apps/qor/a"}},
      {": it. Calls the device families, `devices`.", true,
       {"apps/qor/devices", "apps/qor/devices/x", "apps/qor/devices/y"}},
      {": the start. Calls every folder it starts.", false, {}},
      {": no sentence here.", false, {}},
   };
   for (const Case &c : cases) {
      std::set<std::string> calls;
      EXPECT_EQ(SaidCalls(c.item, modules, &calls), c.said) << c.item;
      EXPECT_EQ(calls, c.calls) << c.item;
   }
   std::string error;
   dependencyRules::Rules rules = dependencyRules::ParseRules(
      "apps/qor/a: apps/qor apps/qor/b lib/misc\napps/qor/b: apps/qor/devices\n", &error);
   ASSERT_EQ(error, "");
   std::string doc = "## Other\n- `apps/qor/b`: not here. Calls `a`.\n"
                     "### The VM process, folder by folder\n\n"
                     "- `apps/qor/a`: A. Calls `b`, `devices`.\n"
                     "- `apps/qor/b`: B, over\n  two lines. Calls only the base library.\n\n"
                     "## Road 1\n- `apps/qor/a`: Calls `a`.\n";
   EXPECT_EQ(CallsAgainstList(doc, rules, modules),
             "apps/qor/a: says apps/qor/devices\napps/qor/b: omits apps/qor/devices\n");
}

/*
 * The folders of the order sentence ("... stand in this order, each
 * calling those after it: `a`, `b`, ..., the top folder, ..."), up to the
 * '.' that ends it outside backquotes: a name is a folder of apps/qor, "the
 * top folder" is apps/qor. Empty when the doc has no such sentence.
 */
std::vector<std::string>
FolderOrder(const std::string &doc)
{
   std::vector<std::string> order;
   size_t at = doc.find("stand in this order");
   if (at == std::string::npos || (at = doc.find(':', at)) == std::string::npos) {
      return order;
   }
   const std::string top = "the top folder";
   for (size_t i = at + 1; i < doc.size(); i++) {
      if (doc[i] == '`') {
         size_t end = doc.find('`', i + 1);
         if (end == std::string::npos) {
            break;
         }
         order.push_back("apps/qor/" + doc.substr(i + 1, end - i - 1));
         i = end;
      } else if (doc.compare(i, top.size(), top) == 0) {
         order.push_back("apps/qor");
         i += top.size() - 1;
      } else if (doc[i] == '.') {
         break;
      }
   }
   return order;
}

/*
 * The order against the VM process's folders among modules that have a
 * line (test helpers have none) and their lines: one line a finding, "missing <folder>", "twice <folder>", "not a
 * folder <name>", or "<folder> calls <folder> before it".
 */
std::string
OrderAgainstList(const std::vector<std::string> &order, const dependencyRules::Rules &rules,
                 const std::set<std::string> &modules)
{
   std::string text;
   std::map<std::string, size_t> place;
   for (size_t i = 0; i < order.size(); i++) {
      if (modules.count(order[i]) == 0) {
         text += "not a folder " + order[i] + "\n";
      } else if (!place.emplace(order[i], i).second) {
         text += "twice " + order[i] + "\n";
      }
   }
   for (const std::string &m : modules) {
      if ((m == "apps/qor" || m.rfind("apps/qor/", 0) == 0) && rules.allowed.count(m) != 0 &&
          place.count(m) == 0) {
         text += "missing " + m + "\n";
      }
   }
   for (const auto &[folder, at] : place) {
      auto line = rules.allowed.find(folder);
      if (line == rules.allowed.end()) {
         continue;
      }
      for (const std::string &to : line->second) {
         auto other = place.find(to);
         if (other != place.end() && other->second <= at && to != folder) {
            text += folder + " calls " + to + " before it\n";
         }
      }
   }
   return text;
}

TEST(ArchitectureDocCheck, TheFolderOrderIsHeldToTheFoldersAndTheirLines)
{
   const std::set<std::string> modules = {"apps/qor",           "apps/qor/a",
                                          "apps/qor/b",         "apps/qor/devices/x",
                                          "apps/qor/testHelpers", "lib/misc"};
   std::string error;
   dependencyRules::Rules rules = dependencyRules::ParseRules(
      "apps/qor: apps/qor/b lib/misc\napps/qor/a: apps/qor apps/qor/devices/x\n"
      "apps/qor/devices/x: apps/qor apps/qor/b\napps/qor/b: lib/misc\n", &error);
   ASSERT_EQ(error, "");
   struct Case {
      const char *doc;
      std::vector<std::string> order;
      const char *findings;
   } cases[] = {
      {"They stand in this order, each calling those after it: `a`,\n`devices/x`, the top "
       "folder, `b`. Then `c`.",
       {"apps/qor/a", "apps/qor/devices/x", "apps/qor", "apps/qor/b"}, ""},
      {"stand in this order: `devices/x`, `a`, the top folder, `b`.",
       {"apps/qor/devices/x", "apps/qor/a", "apps/qor", "apps/qor/b"},
       "apps/qor/a calls apps/qor/devices/x before it\n"},
      {"stand in this order: `a`, the top folder, `b`.", {"apps/qor/a", "apps/qor", "apps/qor/b"},
       "missing apps/qor/devices/x\n"},
      {"stand in this order: `a`, `devices/x`, `a`, the top folder, `b`, `gone`.",
       {"apps/qor/a", "apps/qor/devices/x", "apps/qor/a", "apps/qor", "apps/qor/b",
        "apps/qor/gone"},
       "twice apps/qor/a\nnot a folder apps/qor/gone\n"},
      {"No order here.", {}, "missing apps/qor\nmissing apps/qor/a\nmissing apps/qor/b\n"
                             "missing apps/qor/devices/x\n"},
   };
   for (const Case &c : cases) {
      std::vector<std::string> order = FolderOrder(c.doc);
      EXPECT_EQ(order, c.order) << c.doc;
      EXPECT_EQ(OrderAgainstList(order, rules, modules), c.findings) << c.doc;
   }
}

class ArchitectureDoc : public ::testing::Test {
protected:
   void SetUp() override
   {
      doc_ = TestSupport_ReadFile(std::string(PQ_SOURCE_DIR) + "/" + kDoc);
      ASSERT_FALSE(doc_.empty()) << kDoc << " is missing or empty";
   }

   TempRoot root_;
   std::string doc_;
};

TEST_F(ArchitectureDoc, NamesEveryModuleDirectoryOfTheTree)
{
   std::set<std::string> dirs = ModuleDirs(PQ_SOURCE_DIR);
   ASSERT_GT(dirs.size(), 60u) << "the tree's module directories were not found";
   EXPECT_EQ(Unnamed(doc_, dirs), std::vector<std::string>{})
      << "module directories " << kDoc << " does not name";
}

TEST_F(ArchitectureDoc, EveryCitedFunctionIsDefinedInTheTree)
{
   std::set<std::string> cited = CitedFunctions(doc_);
   ASSERT_GT(cited.size(), 80u) << "the roads cite too few functions";
   EXPECT_EQ(Undefined(cited, DefinedNames(PQ_SOURCE_DIR)), std::vector<std::string>{})
      << "functions " << kDoc << " cites that no source file defines";
}

TEST_F(ArchitectureDoc, EveryCitedPathExists)
{
   std::vector<std::string> missing;
   for (const std::string &p : CitedPaths(doc_)) {
      if (!fs::exists(fs::path(PQ_SOURCE_DIR) / p)) {
         missing.push_back(p);
      }
   }
   EXPECT_EQ(missing, std::vector<std::string>{}) << "paths " << kDoc << " cites that do not exist";
}

TEST_F(ArchitectureDoc, EachFoldersCallsAreThoseItsLineNames)
{
   std::string error;
   dependencyRules::Rules rules = dependencyRules::ParseRules(
      TestSupport_ReadFile(std::string(PQ_SOURCE_DIR) + "/" + dependencyRules::kRules), &error);
   ASSERT_EQ(error, "");
   ASSERT_GT(FolderItems(doc_).size(), 25u) << "the folder-by-folder section was not found";
   EXPECT_EQ(CallsAgainstList(doc_, rules, ModuleDirs(PQ_SOURCE_DIR)), "")
      << "the folders' \"Calls\" sentences in " << kDoc << " and their lines in "
      << dependencyRules::kRules;
}

TEST_F(ArchitectureDoc, TheFolderOrderNamesEachFolderOnceAndNoLineCallsUpIt)
{
   std::string error;
   dependencyRules::Rules rules = dependencyRules::ParseRules(
      TestSupport_ReadFile(std::string(PQ_SOURCE_DIR) + "/" + dependencyRules::kRules), &error);
   ASSERT_EQ(error, "");
   std::vector<std::string> order = FolderOrder(doc_);
   ASSERT_GT(order.size(), 25u) << "the folders' order was not found";
   EXPECT_EQ(OrderAgainstList(order, rules, ModuleDirs(PQ_SOURCE_DIR)), "")
      << "the folders' order in " << kDoc << " against " << dependencyRules::kRules;
}

TEST_F(ArchitectureDoc, TheReadmePointsToIt)
{
   std::string readme = TestSupport_ReadFile(std::string(PQ_SOURCE_DIR) + "/README.md");
   EXPECT_NE(readme.find(std::string("`") + kDoc + "`"), std::string::npos);
}

}  // namespace
