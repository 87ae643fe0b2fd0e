/*
 * unreachedCode_test.cpp --
 *
 *    Done means reachable: every function of the system's own code (the
 *    production sources of apps/ and lib/) is kept by the link of one of
 *    its programs or shared libraries, or docs/unreached.txt names it (or
 *    its whole file) with the reason no entry point reaches it.
 *
 *    The production links drop what their entry points do not reach
 *    (cmake/PqObjectList.cmake: a section a function, --gc-sections), so a
 *    function is reached when a program's or a library's symbol table still
 *    holds one of its symbols. A shared library without an export list,
 *    or a program that exports its symbols, keeps every function of
 *    default visibility, so it proves nothing about them: the check links
 *    its objects and static libraries once more, with only its entry point
 *    and the exports another of the binaries needs as roots, and reads what
 *    that link keeps. The binaries come from PQ_BINARY_LIST; a helper's or
 *    a double's ("other") is no entry point and its own objects are not
 *    the system's code.
 *
 *    A function is named as the list names it: its source file relative
 *    to the tree and its demangled name without its parameters; a
 *    lambda's or a compiler's copy (".cold", ".constprop") counts as its
 *    function's. The check runs first on a small fixture (unreachedFixture/,
 *    linked as the production binaries are), which shows that it finds
 *    what it is for.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dependencyRules.h"
#include "objectSymbols.h"
#include "testsupport/tempRoot.h"

namespace {

namespace fs = std::filesystem;

using namespace dependencyRules;
using namespace objectSymbols;

const char kList[] = "docs/unreached.txt";

/*
 * Whether the build carries a sanitizer. Its registration of every global
 * of an object keeps each table of function pointers there, and with it
 * what the table names, so such a build can show a listed function as
 * kept although no entry point reaches it: only the other builds hold a
 * listed function that a binary keeps for a finding.
 */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

/*
 * Whether the objects show every function their sources define: without
 * optimisation nothing is inlined away, so a listed function no object
 * defines is gone (or renamed).
 */
#ifdef __OPTIMIZE__
constexpr bool kEveryFunctionShows = false;
#else
constexpr bool kEveryFunctionShows = true;
#endif

/* The reason a missing line is printed with: the commonest one. */
const char kDefaultReason[] = "nothing in the system calls it";

/*
 * A program or shared library of the build: "entry", "exports" or
 * "other", and for "exports" the static libraries it links.
 */
struct Binary {
   std::string target;
   std::string kind;
   std::string file;
   std::vector<std::string> archives = {};
};

/* A function as the list names it: its source (relative to the tree) and name. */
using Function = std::pair<std::string, std::string>;

/* A line of the list; an empty function names the whole file. */
struct Entry {
   std::string file;
   std::string function;
   std::string reason;
};

/* What the check finds. */
struct Findings {
   std::string missing;   /* unreached and not listed, as list lines */
   std::string reached;   /* listed, but a binary keeps it */
   std::string unknown;   /* listed, but the tree has no such function or file */
   std::map<std::string, size_t> perReason;   /* unreached functions a reason covers */
   size_t unreached = 0;
};

/* Reads the binary list: "<target> TAB <kind> TAB <file> [TAB <static library>]..." a line. */
std::vector<Binary>
ReadBinaryList(const fs::path &list, std::string *error)
{
   std::vector<Binary> binaries;
   std::ifstream in(list);
   if (!in) {
      *error += "cannot read " + list.string() + "\n";
   }
   for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) {
         f.push_back(field);
      }
      if (f.size() < 3 || (f[1] != "entry" && f[1] != "exports" && f[1] != "other")) {
         *error += "a line of " + list.string() + " not read: " + line + "\n";
         continue;
      }
      Binary b{f[0], f[1], f[2]};
      for (size_t i = 3; i < f.size(); i++) {
         if (!f[i].empty()) {
            b.archives.push_back(f[i]);
         }
      }
      binaries.push_back(b);
   }
   return binaries;
}

void
EraseAll(std::string *text, const std::string &from, char to)
{
   for (size_t at; (at = text->find(from)) != std::string::npos;) {
      size_t end = to == '\0' ? at + from.size() : text->find(to, at);
      text->erase(at, end == std::string::npos ? std::string::npos : end - at + (to != '\0'));
   }
}

/*
 * The name of the function that encloses a local entity whose symbol
 * ("_ZZ<encoding>E<entity>") the demangler does not read (a generic
 * lambda's): the encoding's <length><identifier> parts.
 */
std::string
EnclosingName(const std::string &symbol)
{
   std::string out;
   size_t at = 3;
   bool nested = at < symbol.size() && symbol[at] == 'N';
   at += nested ? 1 : 0;
   while (at < symbol.size() && (symbol[at] == 'L' || symbol[at] == 'K')) {
      at++;
   }
   while (at < symbol.size() && isdigit(static_cast<unsigned char>(symbol[at]))) {
      size_t length = 0;
      while (at < symbol.size() && isdigit(static_cast<unsigned char>(symbol[at]))) {
         length = length * 10 + (symbol[at++] - '0');
      }
      std::string part = symbol.substr(at, length);
      at += length;
      out += (out.empty() ? "" : "::") + (part == "_GLOBAL__N_1" ? "" : part);
      if (!nested) {
         break;
      }
   }
   while (out.rfind("::", 0) == 0) {
      out.erase(0, 2);
   }
   return out.empty() ? symbol : out;
}

/*
 * The list's name of a function's symbol: demangled, without its return
 * type, parameters, template arguments, ABI tags or the anonymous
 * namespace; a lambda's named after what encloses it and a compiler's copy
 * after its original. "" for a copy of the standard library's code.
 */
std::string
ListName(const std::string &symbol)
{
   std::string name = Demangle(symbol);
   if (name == symbol && symbol.rfind("_ZZ", 0) == 0) {
      return EnclosingName(symbol);
   }
   if (name == symbol) {
      size_t dot = name.find('.', 1);
      if (dot != std::string::npos) {
         name.erase(dot);
      }
      return name;
   }
   EraseAll(&name, "(anonymous namespace)::", '\0');
   EraseAll(&name, "[abi:", ']');
   std::string out;
   int depth = 0;
   for (size_t i = 0; i < name.size(); i++) {
      if (depth == 0 && name.compare(i, 8, "operator") == 0) {
         size_t end = name.find('(', i + 8 + (name.compare(i + 8, 2, "()") == 0 ? 2 : 0));
         out += name.substr(i, end - i);
         break;
      }
      char c = name[i];
      if (c == '<') {
         depth++;
      } else if (c == '>') {
         depth--;
      } else if (depth == 0 && c == '(') {
         break;
      } else if (depth == 0 && c == ' ') {
         out.clear();   /* what came before was the return type */
      } else if (depth == 0) {
         out += c;
      }
   }
   static const std::string lambda = "::{lambda";
   size_t tail = out.size() - std::min(out.size(), lambda.size());
   if (tail > 0 && out.compare(tail, lambda.size(), lambda) == 0) {
      out.erase(tail);
   }
   if (out.rfind("std::", 0) == 0 || out.rfind("__gnu_cxx::", 0) == 0) {
      return "";
   }
   return out;
}

/* Symbols the compiler makes for a file's static objects: they run whenever it is linked. */
bool
IsCompilers(const std::string &symbol)
{
   return symbol.rfind("_GLOBAL__", 0) == 0 || symbol.rfind("__tcf_", 0) == 0;
}

/*
 * The functions the system's objects define (nm -A -P over them), with
 * their symbols: each function symbol (T, t) of an object whose source is
 * production code under root's apps/ or lib/, compiled for no target the
 * binary list calls "other".
 */
std::map<Function, std::set<std::string>>
DefinedFunctions(const fs::path &root, const std::vector<Object> &objects,
                 const std::vector<Binary> &binaries, const std::string &nm)
{
   std::set<std::string> others;
   for (const Binary &b : binaries) {
      if (b.kind == "other") {
         others.insert(b.target);
      }
   }
   std::map<std::string, std::string> sourceOf;   /* object -> source relative to root */
   for (const Object &o : objects) {
      fs::path rel = fs::path(o.source).lexically_relative(root);
      std::string top = rel.empty() ? "" : rel.begin()->string();
      if ((top == "apps" || top == "lib") && others.count(o.target) == 0 &&
          IsProduction(rel.string(), Slurp(o.source))) {
         sourceOf[o.path] = rel.string();
      }
   }
   std::map<Function, std::set<std::string>> functions;
   ForEachNmSymbol(nm, [&](const std::string &file, const std::string &name, char type) {
      auto s = sourceOf.find(file);
      if (s == sourceOf.end() || (type != 'T' && type != 't') || IsCompilers(name)) {
         return;
      }
      std::string function = ListName(name);
      if (!function.empty()) {
         functions[{s->second, function}].insert(name);
      }
   });
   return functions;
}

/* Runs a command; its output goes to *output, a failure to *error. */
void
Run(const std::string &command, std::string *output, std::string *error)
{
   FILE *p = popen((command + " 2>&1").c_str(), "r");
   if (p == nullptr) {
      *error += "cannot run " + command + "\n";
      return;
   }
   char buf[1 << 16];
   for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
      output->append(buf, n);
   }
   if (pclose(p) != 0) {
      *error += command + " failed:\n" + output->substr(0, 4000) + "\n";
   }
}

/*
 * Links an "exports" binary again in dir, as a position-independent
 * program that leaves what it does not find undefined (the libraries it
 * would load are no roots, and a library's objects link as a program's
 * do), with only its entry point and roots as roots. What the link keeps
 * goes to *kept, what it needs from elsewhere to *needs.
 */
void
Relink(const Binary &b, const std::vector<Object> &objects, const std::set<std::string> &roots,
       const fs::path &dir, std::set<std::string> *kept, std::set<std::string> *needs,
       std::string *error)
{
   std::string base = (dir / b.target).string();
   std::ofstream list(base + ".roots");
   list << "{\n  main;\n";
   for (const std::string &name : roots) {
      list << "  " << name << ";\n";
   }
   list << "};\n";
   list.close();
   std::ofstream inputs(base + ".inputs");
   for (const Object &o : objects) {
      if (o.target == b.target) {
         inputs << "'" << o.path << "'\n";
      }
   }
   inputs << "-Wl,--start-group\n";
   for (const std::string &a : b.archives) {
      inputs << "'" << a << "'\n";
   }
   inputs << "-Wl,--end-group\n";
   inputs.close();
   std::string output;
   Run(std::string("'") + PQ_CXX + "' -pie -o '" + base + ".out' -Wl,--gc-sections " +
          "-Wl,--unresolved-symbols=ignore-all '-Wl,--dynamic-list=" + base + ".roots' @'" +
          base + ".inputs'",
       &output, error);
   if (!error->empty()) {
      return;
   }
   kept->clear();
   needs->clear();
   ForEachNmSymbol(RunNm({base + ".out"}, "-A -P", error),
                   [&](const std::string &, const std::string &name, char type) {
                      if (type == 'U') {
                         needs->insert(name);
                      } else if (type != 'w' && type != 'v') {
                         kept->insert(name);
                      }
                   });
}

/*
 * The symbols the binaries keep: every defined symbol of an "entry"
 * binary's symbol table, and for an "exports" binary what it keeps when
 * linked again (Relink) with those of its exports as roots that an
 * "entry" binary, or another "exports" binary so linked, needs; the links
 * are made again until their roots stay the same. The links are made in
 * dir.
 */
std::set<std::string>
KeptSymbols(const std::vector<Binary> &binaries, const std::vector<Object> &objects,
            const fs::path &dir, std::string *error)
{
   std::vector<std::string> files;
   std::map<std::string, std::string> kindOf;
   for (const Binary &b : binaries) {
      if (b.kind != "other") {
         files.push_back(b.file);
      }
      kindOf[b.file] = b.kind;
   }
   std::string statics = RunNm(files, "-A -P", error);
   std::string dynamics = RunNm(files, "-A -P -D", error);
   if (!error->empty()) {
      return {};
   }
   std::set<std::string> kept;
   ForEachNmSymbol(statics, [&](const std::string &file, const std::string &name, char type) {
      if (kindOf[file] == "entry" && type != 'U' && type != 'w' && type != 'v') {
         kept.insert(name);
      }
   });
   std::set<std::string> entryNeeds;
   std::map<std::string, std::set<std::string>> exports;   /* binary -> its exports */
   ForEachNmSymbol(dynamics, [&](const std::string &file, const std::string &name, char type) {
      if (type == 'U' || type == 'w' || type == 'v') {
         if (kindOf[file] == "entry") {
            entryNeeds.insert(name);
         }
      } else {
         exports[file].insert(name);
      }
   });
   std::map<std::string, std::set<std::string>> rootsOf, keptBy, needsOf;
   for (bool again = true; again;) {
      again = false;
      for (const Binary &b : binaries) {
         if (b.kind != "exports") {
            continue;
         }
         std::set<std::string> roots;
         for (const std::string &name : exports[b.file]) {
            bool needed = entryNeeds.count(name) != 0;
            for (const auto &[other, needs] : needsOf) {
               needed = needed || (other != b.file && needs.count(name) != 0);
            }
            if (needed) {
               roots.insert(name);
            }
         }
         if (keptBy.count(b.file) != 0 && roots == rootsOf[b.file]) {
            continue;
         }
         rootsOf[b.file] = roots;
         Relink(b, objects, roots, dir, &keptBy[b.file], &needsOf[b.file], error);
         if (!error->empty()) {
            return {};
         }
         again = true;
      }
   }
   for (const auto &[file, symbols] : keptBy) {
      kept.insert(symbols.begin(), symbols.end());
   }
   return kept;
}

/*
 * Parses the list: "<file>: <reason>" for a whole file, "<file>: <function>:
 * <reason>" for one function, '#' comments and blank lines.
 */
std::vector<Entry>
ParseList(const std::string &text, std::string *error)
{
   std::vector<Entry> entries;
   std::istringstream in(text);
   int number = 0;
   for (std::string line; std::getline(in, line);) {
      number++;
      if (line.empty() || line[0] == '#') {
         continue;
      }
      Entry e;
      size_t first = line.find(": ");
      size_t second = first == std::string::npos ? first : line.find(": ", first + 2);
      e.file = line.substr(0, first);
      if (second != std::string::npos) {
         e.function = line.substr(first + 2, second - first - 2);
         e.reason = line.substr(second + 2);
      } else if (first != std::string::npos) {
         e.reason = line.substr(first + 2);
      }
      if (e.file.empty() || e.reason.empty() || e.file.find(' ') != std::string::npos) {
         *error += "line " + std::to_string(number) +
                   " is not \"<file>: [<function>: ]<reason>\": " + line + "\n";
         continue;
      }
      entries.push_back(e);
   }
   return entries;
}

/*
 * Holds the functions against the list. A function that is unreached and
 * not listed is printed as its line (its file's line when nothing of the
 * file is reached); a listed one that a binary keeps, a listed file the
 * tree at root does not have and, when the objects show every function
 * their sources define (complete), a listed function none defines, are
 * findings too.
 */
Findings
Compare(const fs::path &root, const std::map<Function, std::set<std::string>> &functions,
        const std::set<std::string> &kept, const std::vector<Entry> &entries, bool complete)
{
   std::map<std::string, std::string> fileReason;
   std::map<Function, std::string> functionReason;
   for (const Entry &e : entries) {
      if (e.function.empty()) {
         fileReason[e.file] = e.reason;
      } else {
         functionReason[{e.file, e.function}] = e.reason;
      }
   }
   std::map<Function, bool> reached;
   std::map<std::string, size_t> unreachedIn;   /* file -> its unreached functions */
   std::map<std::string, size_t> functionsIn;
   for (const auto &[function, symbols] : functions) {
      bool r = false;
      for (const std::string &s : symbols) {
         r = r || kept.count(s) != 0;
      }
      reached[function] = r;
      functionsIn[function.first]++;
      unreachedIn[function.first] += r ? 0 : 1;
   }
   Findings f;
   std::set<std::string> printedFiles;
   for (const auto &[function, r] : reached) {
      const std::string &file = function.first;
      auto byFunction = functionReason.find(function);
      auto byFile = fileReason.find(file);
      if (r) {
         if (byFunction != functionReason.end()) {
            f.reached += file + ": " + function.second + "\n";
         } else if (byFile != fileReason.end() && printedFiles.insert(file).second) {
            f.reached += file + "\n";
         }
         continue;
      }
      f.unreached++;
      if (byFunction != functionReason.end()) {
         f.perReason[byFunction->second]++;
      } else if (byFile != fileReason.end()) {
         f.perReason[byFile->second]++;
      } else if (unreachedIn[file] == functionsIn[file]) {
         if (printedFiles.insert(file).second) {
            f.missing += file + ": " + kDefaultReason + "\n";
         }
      } else {
         f.missing += file + ": " + function.second + ": " + kDefaultReason + "\n";
      }
   }
   for (const Entry &e : entries) {
      std::error_code ec;
      if (!fs::is_regular_file(root / e.file, ec)) {
         f.unknown += e.file + (e.function.empty() ? "" : ": " + e.function) + "\n";
      } else if (complete && !e.function.empty() && functions.count({e.file, e.function}) == 0) {
         f.unknown += e.file + ": " + e.function + "\n";
      }
   }
   return f;
}

/*
 * The fixture: a program and a shared library without an export list,
 * compiled and linked as the production ones. The program calls one of
 * the library's functions and one of its own; the other two, and the
 * helpers only they call, are reached by nothing, though the library
 * keeps its uncalled export.
 */
TEST(UnreachedCode, TheCheckFindsWhatTheFixturesLinksLeaveOut)
{
   std::string error;
   std::vector<Binary> binaries = ReadBinaryList(PQ_FIXTURE_BINARY_LIST, &error);
   std::vector<Object> objects = ReadObjectList(PQ_FIXTURE_LINKED_OBJECT_LIST, &error);
   ASSERT_EQ(error, "");
   ASSERT_EQ(binaries.size(), 2u);
   std::vector<std::string> files;
   for (const Object &o : objects) {
      files.push_back(o.path);
   }
   std::string nm = RunNm(files, "-A -P", &error);
   ASSERT_EQ(error, "");
   fs::path root = fs::path(PQ_SOURCE_DIR) / "tests/docs/unreachedFixture";
   std::map<Function, std::set<std::string>> functions =
      DefinedFunctions(root, objects, binaries, nm);
   TempRoot tmp;
   std::set<std::string> kept = KeptSymbols(binaries, objects, tmp.path(), &error);
   ASSERT_EQ(error, "");
   static const struct {
      const char *list;
      const char *missing;
      const char *reached;
   } cases[] = {
      {"",
       "apps/tool/tool.cpp: ToolHelper: nothing in the system calls it\n"
       "apps/tool/tool.cpp: Tool_Unused: nothing in the system calls it\n"
       "lib/shared/shared.cpp: SharedHelper: nothing in the system calls it\n"
       "lib/shared/shared.cpp: Shared_Uncalled: nothing in the system calls it\n",
       ""},
      /* Listed: nothing is missing; listing what a binary keeps is a finding. */
      {"apps/tool/tool.cpp: ToolHelper: a seam for tests\n"
       "apps/tool/tool.cpp: Tool_Unused: a seam for tests\n"
       "lib/shared/shared.cpp: SharedHelper: nothing in the system calls it\n"
       "lib/shared/shared.cpp: Shared_Uncalled: nothing in the system calls it\n",
       "", ""},
      {"apps/tool/tool.cpp: Tool_Unused: a seam for tests\n"
       "apps/tool/tool.cpp: Tool_Used: a seam for tests\n"
       "lib/shared/shared.cpp: the tests load it\n",
       "apps/tool/tool.cpp: ToolHelper: nothing in the system calls it\n",
       "apps/tool/tool.cpp: Tool_Used\nlib/shared/shared.cpp\n"},
   };
   for (const auto &c : cases) {
      std::vector<Entry> entries = ParseList(c.list, &error);
      ASSERT_EQ(error, "");
      Findings f = Compare(root, functions, kept, entries, true);
      EXPECT_EQ(f.missing, c.missing) << c.list;
      EXPECT_EQ(f.reached, c.reached) << c.list;
      EXPECT_EQ(f.unknown, "") << c.list;
   }
}

/* A file whose functions are all unreached is one line; a line naming nothing is found. */
TEST(UnreachedCode, TheListNamesFilesAndFunctionsTheTreeHas)
{
   TempRoot tmp;
   fs::path root = tmp.path("tree");
   fs::create_directories(root / "lib/a");
   ASSERT_TRUE(TestSupport_WriteFile(root / "lib/a/a.cpp", ""));
   ASSERT_TRUE(TestSupport_WriteFile(root / "lib/a/b.cpp", ""));
   std::map<Function, std::set<std::string>> functions = {
      {{"lib/a/a.cpp", "A_One"}, {"A_One"}},
      {{"lib/a/a.cpp", "Two"}, {"_ZL3Twov", "_ZL3Twov.cold"}},
      {{"lib/a/b.cpp", "B_Used"}, {"B_Used"}},
      {{"lib/a/b.cpp", "B_Unused"}, {"B_Unused"}},
   };
   std::string error;
   std::vector<Entry> entries = ParseList(
      "# comment\n\nlib/a/b.cpp: B_Unused: the monitor installs it\n"
      "lib/a/gone.cpp: nothing in the system calls it\n"
      "lib/a/b.cpp: B_Renamed: nothing in the system calls it\n"
      "lib/a/b.cpp: B_Used: a seam for tests\n",
      &error);
   ASSERT_EQ(error, "");
   Findings f = Compare(root, functions, {"B_Used", "_ZL3Twov.cold"}, entries, true);
   EXPECT_EQ(f.missing, "lib/a/a.cpp: A_One: nothing in the system calls it\n");
   EXPECT_EQ(f.reached, "lib/a/b.cpp: B_Used\n");
   EXPECT_EQ(f.unknown, "lib/a/gone.cpp\nlib/a/b.cpp: B_Renamed\n");
   EXPECT_EQ(f.perReason, (std::map<std::string, size_t>{{"the monitor installs it", 1}}));
   /* Where the optimiser may have inlined a function away, only a file that is gone is found. */
   f = Compare(root, functions, {"B_Used", "_ZL3Twov.cold"}, entries, false);
   EXPECT_EQ(f.unknown, "lib/a/gone.cpp\n");
   f = Compare(root, functions, {"B_Used"}, {}, true);
   EXPECT_EQ(f.missing, "lib/a/a.cpp: nothing in the system calls it\n"
                        "lib/a/b.cpp: B_Unused: nothing in the system calls it\n");

   for (const char *bad : {"lib/a/a.cpp\n", "lib/a/a.cpp: \n", "lib a.cpp: why\n"}) {
      std::string e;
      ParseList(bad, &e);
      EXPECT_NE(e, "") << bad;
   }
   static const struct {
      const char *symbol;
      const char *name;
   } names[] = {
      {"Rux_Open", "Rux_Open"},
      {"Rux_Open.cold", "Rux_Open"},
      {"_ZL9OpenLocalPKc", "OpenLocal"},
      {"_ZL9OpenLocalPKc.constprop.0", "OpenLocal"},
      {"_ZN12_GLOBAL__N_14OpenEv", "Open"},
      {"_ZN5Table4FindEi", "Table::Find"},
      {"_ZZ4MainvENKUlvE_clEv", "Main"},
      {"_ZN5Table4NameB5cxx11Ev", "Table::Name"},
      {"_ZL4EachIiEiT_", "Each"},
      {"_ZN5TableclEi", "Table::operator()"},
      {"_ZN5TableltERKS_", "Table::operator<"},
      {"_ZNSt6vectorIiSaIiEE9_M_insertEi", ""},
      {"_ZZ4MainvENKUlPKcDpT_E_clIJPvEEEDaS1_S3_", "Main"},
      {"_ZZN12_GLOBAL__N_15Table4FindEvENKUlDpT_E_clIJiEEEDaS2_", "Table::Find"},
   };
   for (const auto &n : names) {
      EXPECT_EQ(ListName(n.symbol), n.name) << n.symbol;
   }
}

/*
 * Every function of the system's code is reached or listed with its
 * reason. What is missing is printed as the list's lines.
 */
TEST(UnreachedCode, EveryFunctionIsReachedOrListed)
{
   std::string error;
   std::vector<Binary> binaries = ReadBinaryList(PQ_BINARY_LIST, &error);
   std::vector<Object> objects = ReadObjectList(PQ_OBJECT_LIST, &error);
   std::vector<Entry> entries = ParseList(Slurp(fs::path(PQ_SOURCE_DIR) / kList), &error);
   ASSERT_EQ(error, "");
   ASSERT_FALSE(binaries.empty());
   std::vector<std::string> files;
   for (const Object &o : objects) {
      files.push_back(o.path);
   }
   std::string nm = RunNm(files, "-A -P", &error);
   ASSERT_EQ(error, "");
   std::map<Function, std::set<std::string>> functions =
      DefinedFunctions(PQ_SOURCE_DIR, objects, binaries, nm);
   TempRoot tmp;
   std::set<std::string> kept = KeptSymbols(binaries, objects, tmp.path(), &error);
   ASSERT_EQ(error, "");
   Findings f = Compare(PQ_SOURCE_DIR, functions, kept, entries, kEveryFunctionShows);
   std::cout << f.unreached << " of " << functions.size()
             << " functions are reached by no entry point; the list's reasons:\n";
   for (const auto &[reason, n] : f.perReason) {
      std::cout << "  " << n << " " << reason << "\n";
   }
   EXPECT_TRUE(f.missing.empty())
      << "no program or shared library reaches these; call them where the running system "
         "needs them, or add these lines to "
      << kList << " with their true reasons:\n"
      << f.missing;
   if (!kSanitized) {
      EXPECT_TRUE(f.reached.empty())
         << "a program or shared library reaches these; remove their lines from " << kList
         << ":\n"
         << f.reached;
   }
   EXPECT_TRUE(f.unknown.empty()) << kList << " names what the tree does not have:\n" << f.unknown;
}

}  // namespace
