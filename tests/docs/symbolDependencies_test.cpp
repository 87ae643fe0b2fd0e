/*
 * symbolDependencies_test.cpp --
 *
 *    The dependency rule (docs/dependencies.txt) at the level of symbols.
 *    The include check (dependencies_test.cpp) cannot see a call that goes
 *    through a declaration of the caller's own: a header of a lower module
 *    that declares a function a higher module defines. The objects show
 *    it, since the caller's undefined symbol is the other's definition. So
 *    every undefined symbol of a module's production objects that another
 *    module's production objects define must be defined in a module the
 *    first one's own line names (as the include check holds its includes),
 *    or in itself; a group counts as one module, so its members call each
 *    other freely and a line naming one member names the group. A module
 *    two lines away is not reached through the one between.
 *
 *    The objects are those the build lists for its production targets
 *    (PQ_OBJECT_LIST, written by cmake/PqObjectList.cmake), so an object a
 *    moved source left behind in the build tree is never read. An object
 *    belongs to the module of its source, by the include check's rule, and
 *    is production code when its source is; a source the build generated
 *    belongs to the module whose binary directory holds it, wherever the
 *    build directory is (inside the source tree, as scripts/test builds,
 *    or outside it). Their symbols come from one nm
 *    run over all of them. Only strong definitions count (nm's T, D, B and
 *    R): an inline function's or a template's copy (W, V, u, i) is as much
 *    the caller's own as anyone's.
 *
 *    The check first runs on nm output of a planted tree and on the two
 *    objects of a small fixture (symbolFixture/, built with the test),
 *    which show that it finds what it is for.
 */
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dependencyRules.h"
#include "objectSymbols.h"
#include "testsupport/tempRoot.h"

namespace {

namespace fs = std::filesystem;

using namespace dependencyRules;
using namespace objectSymbols;

/* The external symbols of one object: what it needs, what it defines strongly. */
struct ObjectSymbols {
   std::vector<std::string> undefined;
   std::vector<std::string> strong;
};

/* One reference the list does not allow. */
struct Finding {
   std::string object;
   std::string symbol;   /* demangled */
   std::string from;
   std::string to;

   bool operator<(const Finding &o) const
   {
      return std::tie(object, symbol, to) < std::tie(o.object, o.symbol, o.to);
   }
};

}  // namespace

namespace objectSymbols {

std::vector<std::string>
Split(const std::string &line, char sep)
{
   std::vector<std::string> fields;
   std::istringstream in(line);
   for (std::string f; std::getline(in, f, sep);) {
      fields.push_back(f);
   }
   return fields;
}

/*
 * The source an object was compiled from. The build names an object after
 * its source's path relative to the target's source directory (or, for a
 * generated source, its binary directory), "../" written "__/", with the
 * object suffix added, under <binary dir>/CMakeFiles/<target>.dir/.
 */
std::string
SourceOf(const std::string &target, const fs::path &sourceDir, const fs::path &binaryDir,
         const std::string &object)
{
   std::string prefix = (binaryDir / "CMakeFiles" / (target + ".dir")).string() + "/";
   if (object.compare(0, prefix.size(), prefix) != 0 || object.size() < prefix.size() + 3 ||
       object.compare(object.size() - 2, 2, ".o") != 0) {
      return "";
   }
   std::string rel = object.substr(prefix.size(), object.size() - prefix.size() - 2);
   for (size_t at = 0; (at = rel.find("__/", at)) != std::string::npos; at += 3) {
      if (at == 0 || rel[at - 1] == '/') {
         rel.replace(at, 3, "../");
      }
   }
   for (const fs::path &dir : {sourceDir, binaryDir}) {
      fs::path p = (dir / rel).lexically_normal();
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) {
         return p.string();
      }
   }
   return "";
}

std::vector<Object>
ReadObjectList(const fs::path &list, std::string *error)
{
   std::vector<Object> objects;
   std::ifstream in(list);
   if (!in) {
      *error += "cannot read " + list.string() + "\n";
      return objects;
   }
   for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f = Split(line, '\t');
      if (f.size() < 3) {
         *error += "a line of " + list.string() + " without its directories: " + line + "\n";
         continue;
      }
      for (size_t i = 3; i < f.size(); i++) {
         std::string source = SourceOf(f[0], f[1], f[2], f[i]);
         if (source.empty()) {
            *error += "no source for " + f[i] + " of " + f[0] + "\n";
            continue;
         }
         objects.push_back({f[i], source, f[0]});
      }
   }
   return objects;
}

void
ForEachNmSymbol(const std::string &text,
                const std::function<void(const std::string &, const std::string &, char)> &fn)
{
   /* "<file>: <symbol> <type> [<value> <size>]" */
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      size_t colon = line.find(": ");
      if (colon == std::string::npos) {
         continue;
      }
      std::istringstream rest(line.substr(colon + 2));
      std::string name;
      std::string type;
      if (!(rest >> name >> type) || type.size() != 1) {
         continue;
      }
      fn(line.substr(0, colon), name, type[0]);
   }
}

std::string
RunNm(const std::vector<std::string> &files, const std::string &options, std::string *error)
{
   TempRoot tmp;
   std::string args = tmp.path("files");
   std::string missing;
   {
      std::ofstream out(args);
      for (const std::string &f : files) {
         std::error_code ec;
         if (!fs::is_regular_file(f, ec)) {
            missing += "not built: " + f + "\n";
         }
         out << f << "\n";
      }
   }
   if (!missing.empty()) {
      *error += missing;
      return "";
   }
   std::string command = std::string("'") + PQ_NM + "' " + options + " @'" + args + "'";
   FILE *nm = popen(command.c_str(), "r");
   if (nm == nullptr) {
      *error += "cannot run " + command + "\n";
      return "";
   }
   std::string text;
   char buf[1 << 16];
   for (size_t n; (n = fread(buf, 1, sizeof buf, nm)) > 0;) {
      text.append(buf, n);
   }
   if (pclose(nm) != 0) {
      *error += command + " failed\n";
   }
   return text;
}

std::string
Demangle(const std::string &name)
{
   int status = 0;
   char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
   if (plain == nullptr) {
      return name;
   }
   std::string out(plain);
   free(plain);
   return out;
}

}  // namespace objectSymbols

namespace {

bool
IsStrong(char type)
{
   return type == 'T' || type == 'D' || type == 'B' || type == 'R';
}

/* Parses "nm -A -P -g" output. */
std::map<std::string, ObjectSymbols>
ParseNm(const std::string &text)
{
   std::map<std::string, ObjectSymbols> symbols;
   ForEachNmSymbol(text, [&](const std::string &file, const std::string &name, char type) {
      ObjectSymbols &o = symbols[file];
      if (type == 'U') {
         o.undefined.push_back(name);
      } else if (IsStrong(type)) {
         o.strong.push_back(name);
      }
   });
   return symbols;
}

/* The external symbols of the objects, from one nm run; what fails goes to *error. */
std::map<std::string, ObjectSymbols>
ReadSymbols(const std::vector<Object> &objects, std::string *error)
{
   std::vector<std::string> files;
   for (const Object &o : objects) {
      files.push_back(o.path);
   }
   std::string text = RunNm(files, "-A -P -g", error);
   return error->empty() ? ParseNm(text) : std::map<std::string, ObjectSymbols>{};
}

/*
 * Which modules each module's own line lets it call: itself and the
 * modules its line names, each group counted as one module (the line of
 * any member is the group's, and naming a member names the group).
 */
class DirectRule {
public:
   explicit DirectRule(const Rules &rules) : rules_(rules)
   {
      for (const auto &[from, tos] : rules.allowed) {
         for (const std::string &to : tos) {
            named_[Node(from)].insert(Node(to));
         }
      }
   }

   bool Allows(const std::string &from, const std::string &to) const
   {
      if (Node(from) == Node(to)) {
         return true;
      }
      auto at = named_.find(Node(from));
      return at != named_.end() && at->second.count(Node(to)) != 0;
   }

private:
   std::string Node(const std::string &m) const
   {
      auto g = rules_.groupOf.find(m);
      return g == rules_.groupOf.end() ? m : "group " + g->second;
   }

   const Rules &rules_;
   std::map<std::string, std::set<std::string>> named_;
};

/*
 * The path of a source relative to the tree whose modules it belongs to:
 * a source the build generated (one under binaryRoot, which may lie inside
 * root) is taken relative to binaryRoot, any other relative to root.
 */
std::string
ModulePath(const fs::path &root, const fs::path &binaryRoot, const std::string &source)
{
   for (const fs::path &base : {binaryRoot, root}) {
      fs::path rel = fs::path(source).lexically_relative(base);
      if (!rel.empty() && *rel.begin() != "..") {
         return rel.string();
      }
   }
   return "";
}

/*
 * Every reference of a production object to a symbol only modules its
 * module's line does not name define strongly. Modules are those of the
 * tree at root; a source under binaryRoot is taken relative to it (a
 * generated source belongs to the module whose binary directory holds it).
 */
std::vector<Finding>
Check(const fs::path &root, const fs::path &binaryRoot, const std::vector<Object> &objects,
      const std::map<std::string, ObjectSymbols> &symbols, const Rules &rules)
{
   std::set<std::string> modules = ModuleDirs(root);
   std::map<std::string, std::string> moduleOf;   /* production object -> module */
   for (const Object &o : objects) {
      std::string rel = ModulePath(root, binaryRoot, o.source);
      std::string module = ModuleOf(modules, rel);
      if (!module.empty() && IsProduction(rel, Slurp(o.source))) {
         moduleOf[o.path] = module;
      }
   }
   std::map<std::string, std::set<std::string>> definers;
   for (const auto &[object, module] : moduleOf) {
      auto s = symbols.find(object);
      if (s != symbols.end()) {
         for (const std::string &name : s->second.strong) {
            definers[name].insert(module);
         }
      }
   }
   DirectRule rule(rules);
   std::set<Finding> found;
   for (const auto &[object, module] : moduleOf) {
      auto s = symbols.find(object);
      if (s == symbols.end()) {
         continue;
      }
      for (const std::string &name : s->second.undefined) {
         auto d = definers.find(name);
         if (d == definers.end() || d->second.count(module) != 0) {
            continue;
         }
         bool allowed = false;
         for (const std::string &to : d->second) {
            allowed = allowed || rule.Allows(module, to);
         }
         if (!allowed) {
            found.insert({object, Demangle(name), module, *d->second.begin()});
         }
      }
   }
   return {found.begin(), found.end()};
}

std::string
Describe(const std::vector<Finding> &findings, const fs::path &binaryRoot)
{
   std::string text;
   for (const Finding &f : findings) {
      text += fs::path(f.object).lexically_relative(binaryRoot).string() + ": " + f.symbol +
              ": " + f.from + " -> " + f.to + "\n";
   }
   return text;
}

/* The findings as "<object's file name>: <symbol>: <from> -> <to>" lines. */
std::string
Brief(const std::vector<Finding> &findings)
{
   std::string text;
   for (const Finding &f : findings) {
      text += fs::path(f.object).filename().string() + ": " + f.symbol + ": " + f.from +
              " -> " + f.to + "\n";
   }
   return text;
}

Rules
Parse(const std::string &text)
{
   std::string error;
   Rules rules = ParseRules(text, &error);
   EXPECT_EQ(error, "") << text;
   return rules;
}

void
Write(const fs::path &p, const std::string &text)
{
   fs::create_directories(p.parent_path());
   std::ofstream(p, std::ios::binary) << text;
}

/*
 * nm output of a planted tree: a lower module's object needs a symbol a
 * higher one defines. Only a strong definition makes it a call upward;
 * tests and test helpers may reach anywhere.
 */
TEST(SymbolRule, OnlyAStrongDefinitionOutOfReachIsAFinding)
{
   TempRoot tmp;
   fs::path root = tmp.path("tree");
   Write(root / "lib/low/low.cpp", "int Low(void);\n");
   Write(root / "lib/high/high.cpp", "int High(void);\n");
   Write(root / "lib/high/testHelpers/peer.cpp", "int Peer(void);\n");
   Write(root / "lib/high/high_test.cpp", "int HighTest(void);\n");
   std::vector<Object> objects = {
      {"o/low.o", (root / "lib/low/low.cpp").string()},
      {"o/high.o", (root / "lib/high/high.cpp").string()},
      {"o/peer.o", (root / "lib/high/testHelpers/peer.cpp").string()},
      {"o/high_test.o", (root / "lib/high/high_test.cpp").string()},
   };
   Rules rules = Parse("lib/low:\nlib/high: lib/low\n");
   static const struct {
      const char *type;
      bool found;
   } cases[] = {
      {"T", true}, {"D", true}, {"B", true}, {"R", true},
      {"W", false}, {"V", false}, {"u", false}, {"i", false}, {"t", false},
   };
   for (const auto &c : cases) {
      std::string nm = std::string("o/low.o: _Z4Highv U\no/low.o: _Z3Lowv T 0 4\n") +
                       "o/high.o: _Z4Highv " + c.type + " 0 4\no/high.o: _Z3Lowv U\n";
      std::vector<Finding> found = Check(root, root, objects, ParseNm(nm), rules);
      EXPECT_EQ(Brief(found), c.found ? "low.o: High(): lib/low -> lib/high\n" : "") << c.type;
   }
   /* What only a test or a test helper defines is no module's. */
   std::string nm = "o/low.o: _Z4Peerv U\no/low.o: _Z8HighTestv U\n"
                    "o/peer.o: _Z4Peerv T 0 4\no/high_test.o: _Z8HighTestv T 0 4\n"
                    "o/peer.o: _Z3Lowv U\n";
   EXPECT_EQ(Brief(Check(root, root, objects, ParseNm(nm), rules)), "");
}

/*
 * A source the build generated belongs to the module whose binary
 * directory holds it, whether the build directory lies inside the source
 * tree (as scripts/test's does) or outside it: its calls are held to that
 * module's line like those of the module's own sources.
 */
TEST(SymbolRule, AGeneratedSourceIsHeldToItsBinaryDirectorysModule)
{
   TempRoot tmp;
   fs::path root = tmp.path("tree");
   Write(root / "lib/low/low.cpp", "int Low(void);\n");
   Write(root / "lib/high/high.cpp", "int High(void);\n");
   for (const fs::path &bin : {root / "build/test-release", fs::path(tmp.path("elsewhere"))}) {
      Write(bin / "lib/low/gen/lowTable.cpp", "int LowTable(void);\n");
      std::vector<Object> objects = {
         {"o/low.o", (root / "lib/low/low.cpp").string()},
         {"o/high.o", (root / "lib/high/high.cpp").string()},
         {"o/lowTable.o", (bin / "lib/low/gen/lowTable.cpp").string()},
      };
      std::string nm = "o/lowTable.o: _Z4Highv U\no/lowTable.o: _Z3Lowv U\n"
                       "o/low.o: _Z3Lowv T 0 4\no/high.o: _Z4Highv T 0 4\n";
      static const struct {
         const char *rules;
         const char *found;
      } cases[] = {
         {"lib/low:\nlib/high: lib/low\n", "lowTable.o: High(): lib/low -> lib/high\n"},
         {"lib/low: lib/high\nlib/high:\n", ""},
      };
      for (const auto &c : cases) {
         EXPECT_EQ(Brief(Check(root, bin, objects, ParseNm(nm), Parse(c.rules))), c.found)
            << bin << "\n" << c.rules;
      }
   }
}

/*
 * The fixture's objects, compiled with the build's flags: lib/low calls a
 * function and reads a variable lib/high defines, through declarations of
 * its own, and lib/high calls lib/low. Its inline function and template
 * leave no finding in any build type.
 */
TEST(SymbolRule, TheCheckFindsAHiddenCallInTheFixturesObjects)
{
   std::string error;
   std::vector<Object> objects = ReadObjectList(PQ_FIXTURE_OBJECT_LIST, &error);
   ASSERT_EQ(error, "");
   ASSERT_EQ(objects.size(), 2u);
   std::map<std::string, ObjectSymbols> symbols = ReadSymbols(objects, &error);
   ASSERT_EQ(error, "");
   fs::path root = fs::path(PQ_SOURCE_DIR) / "tests/docs/symbolFixture";
   static const struct {
      const char *rules;
      const char *found;
   } cases[] = {
      {"lib/low:\nlib/high: lib/low\n",
       "low.cpp.o: High_Answer(int): lib/low -> lib/high\n"
       "low.cpp.o: highCalls: lib/low -> lib/high\n"},
      /* Named on the caller's own line, or in one group with it: allowed. */
      {"lib/low: lib/high\nlib/high: lib/low\n", ""},
      {"group g: lib/low lib/high\nlib/low:\nlib/high: lib/low\n", ""},
      {"group g: lib/high lib/other\nlib/low: lib/other\nlib/high: lib/low\n", ""},
      /* Two lines away is out of reach: the line between does not lend its edges. */
      {"lib/low: lib/mid\nlib/mid: lib/high\nlib/high: lib/low\n",
       "low.cpp.o: High_Answer(int): lib/low -> lib/high\n"
       "low.cpp.o: highCalls: lib/low -> lib/high\n"},
      /* The downward call is found as well once the list forbids it. */
      {"lib/low: lib/high\nlib/high:\n", "high.cpp.o: Low_Base(): lib/high -> lib/low\n"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Brief(Check(root, PQ_BINARY_DIR, objects, symbols, Parse(c.rules))), c.found)
         << c.rules;
   }
}

/* An object list names an object's source by the build's rule, and says what it cannot read. */
TEST(SymbolRule, TheObjectListNamesEachObjectsSource)
{
   TempRoot tmp;
   fs::path src = tmp.path("src");
   fs::path bin = tmp.path("bin");
   Write(src / "mod/a.cpp", "");
   Write(src / "other/b.cpp", "");
   Write(bin / "mod/gen.cpp", "");
   std::string dir = (bin / "mod/CMakeFiles/t.dir").string();
   Write(tmp.path("list"), "t\t" + (src / "mod").string() + "\t" + (bin / "mod").string() +
                                "\t" + dir + "/a.cpp.o\t" + dir + "/__/other/b.cpp.o\t" + dir +
                                "/gen.cpp.o\t" + dir + "/gone.cpp.o\n" + "t\n");
   std::string error;
   std::vector<Object> objects = ReadObjectList(tmp.path("list"), &error);
   ASSERT_EQ(objects.size(), 3u);
   EXPECT_EQ(objects[0].source, (src / "mod/a.cpp").string());
   EXPECT_EQ(objects[1].source, (src / "other/b.cpp").string());
   EXPECT_EQ(objects[2].source, (bin / "mod/gen.cpp").string());
   EXPECT_EQ(error, "no source for " + dir + "/gone.cpp.o of t\n" + "a line of " +
                       tmp.path("list") + " without its directories: t\n");
}

TEST(SymbolRule, TheTreesObjectsCallOnlyWhatTheListAllows)
{
   std::string error;
   Rules rules = ParseRules(Slurp(fs::path(PQ_SOURCE_DIR) / kRules), &error);
   ASSERT_EQ(error, "") << kRules;
   std::vector<Object> objects = ReadObjectList(PQ_OBJECT_LIST, &error);
   ASSERT_EQ(error, "");
   ASSERT_FALSE(objects.empty());
   std::map<std::string, ObjectSymbols> symbols = ReadSymbols(objects, &error);
   ASSERT_EQ(error, "");
   std::vector<Finding> found = Check(PQ_SOURCE_DIR, PQ_BINARY_DIR, objects, symbols, rules);
   EXPECT_TRUE(found.empty()) << Describe(found, PQ_BINARY_DIR)
                              << "(a call upward goes through a table the upper module "
                                 "registers; a lower module's header declaring it only hides it)";
}

}  // namespace
