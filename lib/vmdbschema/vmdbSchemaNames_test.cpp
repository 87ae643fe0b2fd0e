/*
 * vmdbSchemaNames_test.cpp --
 *
 *    The names table docs/schema-names.md against the description files:
 *    every chosen name, value and default of the table is what its
 *    function declares at the row's place, one mark has one text in the
 *    whole table, the words two trees share are spelled alike in both, and
 *    declaring each function twice changes nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

struct NameRow {
   int line = 0;
   std::string function;
   std::string section;  /* the heading above the row: marks are numbered per section */
   std::string mark;     /* "name 475", "value 488", "default D0" */
   std::string text;
   std::string path;     /* below the function's node */
};

std::string
Trim(const std::string &s)
{
   size_t b = s.find_first_not_of(' ');
   size_t e = s.find_last_not_of(' ');
   return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* The table rows of the names file (those whose first cell names a function). */
std::vector<NameRow>
ReadNames()
{
   std::istringstream in(TestSupport_ReadFile(std::string(VMDBSCHEMA_TESTDATA) +
                                              "/../../../docs/schema-names.md"));
   std::vector<NameRow> rows;
   std::string line;
   std::string section;
   int n = 0;
   while (std::getline(in, line)) {
      n++;
      if (line.rfind("## ", 0) == 0) {
         section = line;
      }
      if (line.rfind("| VmdbSchema_", 0) != 0) {
         continue;
      }
      std::vector<std::string> cells;
      std::istringstream parts(line.substr(1));
      std::string cell;
      while (std::getline(parts, cell, '|')) {
         cells.push_back(Trim(cell));
      }
      EXPECT_EQ(cells.size(), 4u) << "schema-names.md:" << n;
      if (cells.size() == 4) {
         rows.push_back({n, cells[0], section, cells[1], cells[2], cells[3]});
      }
   }
   return rows;
}

/* The dump of fn declared (count times) at "/t/" with flags 1. */
std::string
DumpOf(const std::string &fn, int count = 1)
{
   std::vector<VmdbSchemaDumpCall> calls(count, {"/t/", 1, fn.c_str()});
   char *dump = nullptr;
   LogCapture quiet;
   VmdbError err = VmdbSchema_DumpDeclared(calls.data(), calls.size(), "/t/", false, &dump);
   EXPECT_GE(err, 0) << fn;
   std::string text = dump != nullptr ? dump : "";
   free(dump);
   return text;
}

/* The dump line of the node at path below "/t/", or "". */
std::string
LineOf(const std::string &dump, const std::string &path)
{
   std::string head = "/t/" + path + "/ ";
   std::istringstream in(dump);
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind(head, 0) == 0) {
         return line;
      }
   }
   return "";
}

} // namespace

TEST(VmdbSchemaNamesTest, EveryChosenTextIsDeclaredWhereTheTableSays)
{
   std::vector<NameRow> rows = ReadNames();
   ASSERT_FALSE(rows.empty());
   std::map<std::string, std::string> dumps;
   std::map<std::string, std::string> textOfMark;
   for (const NameRow &r : rows) {
      SCOPED_TRACE("schema-names.md:" + std::to_string(r.line));
      if (dumps.count(r.function) == 0) {
         ASSERT_NE(VmdbSchema_FindDeclaration(r.function.c_str()), nullptr) << r.function;
         dumps[r.function] = DumpOf(r.function);
      }
      std::string line = LineOf(dumps[r.function], r.path);
      ASSERT_FALSE(line.empty()) << r.path << " is not declared by " << r.function;

      /* A mark has one text wherever its section uses it. */
      auto [at, fresh] = textOfMark.emplace(r.section + "|" + r.mark, r.text);
      EXPECT_EQ(at->second, r.text) << r.mark << " has two texts";

      std::string quoted = "\"" + r.text + "\"";
      if (r.mark.rfind("name ", 0) == 0) {
         std::string last = r.path.substr(r.path.rfind('/') + 1);
         EXPECT_EQ(last, r.text) << r.path;
      } else if (r.mark.rfind("value ", 0) == 0) {
         size_t values = line.find(" values ");
         ASSERT_NE(values, std::string::npos) << line;
         EXPECT_NE(line.find(" " + quoted, values), std::string::npos) << line;
      } else if (r.mark.rfind("default ", 0) == 0) {
         std::istringstream words(line);
         std::string path, type, flags, def;
         words >> path >> type >> flags >> def;
         EXPECT_EQ(def, quoted) << line;
      } else {
         ADD_FAILURE() << "unknown mark " << r.mark;
      }
   }
}

TEST(VmdbSchemaNamesTest, DeclaringTwiceChangesNothing)
{
   std::map<std::string, bool> seen;
   for (const NameRow &r : ReadNames()) {
      if (seen.emplace(r.function, true).second) {
         std::string once = DumpOf(r.function);
         EXPECT_FALSE(once.empty()) << r.function;
         EXPECT_EQ(DumpOf(r.function, 2), once) << r.function;
      }
   }
}

/*
 * The console subtree of a machine and the user preferences' console
 * group use the same words for the same settings, and the preferences'
 * hot-key choices two of the console's hot-key modes.
 */
TEST(VmdbSchemaNamesTest, WordsSharedByTwoTreesAreSpelledAlike)
{
   const char kConsole[] = "## Console subtree";
   const char kPrefs[] = "## User preferences";
   const struct {
      const char *consoleMark;
      const char *prefsMark;
   } shared[] = {
      {"name 320", "name 6"},   {"name 325", "name 7"},   {"value 326", "value 4"},
      {"value 327", "value 5"}, {"value 328", "value 6"}, {"value 323", "value 28"},
      {"value 324", "value 29"},
   };
   std::map<std::string, std::string> console, prefs;
   for (const NameRow &r : ReadNames()) {
      if (r.section.rfind(kConsole, 0) == 0) {
         console[r.mark] = r.text;
      } else if (r.section.rfind(kPrefs, 0) == 0) {
         prefs[r.mark] = r.text;
      }
   }
   for (const auto &s : shared) {
      ASSERT_EQ(console.count(s.consoleMark), 1u) << s.consoleMark;
      ASSERT_EQ(prefs.count(s.prefsMark), 1u) << s.prefsMark;
      EXPECT_EQ(console[s.consoleMark], prefs[s.prefsMark]) << s.consoleMark << " " << s.prefsMark;
   }
}
