/*
 * tableFillers_test.cpp --
 *
 *    Every operation table a production header of lib/ or apps/ declares
 *    (a struct whose name ends in "Ops") says, in the comment just above
 *    its declaration, who fills it and where that is set: the comment
 *    holds "Filled", "fills", "set by", "installed by" or "registered by".
 *    Forward declarations and a template line may stand between the
 *    comment and the struct. The check first runs on small header texts,
 *    which show that it finds a table without such a note.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dependencyRules.h"

namespace {

namespace fs = std::filesystem;

bool
IsCommentLine(const std::string &line)
{
   static const std::regex comment(R"(^\s*(/\*|\*|//).*|.*\*/\s*$)");
   return std::regex_match(line, comment);
}

/*
 * The tables text declares whose comment names no filler, each as
 * "<line>: <name>" (lines counted from 1).
 */
std::vector<std::string>
TablesWithoutFiller(const std::string &text)
{
   static const std::regex table(R"(^\s*(?:typedef\s+)?struct\s+(\w+Ops)\s*(?:final\s*)?\{?\s*$)");
   static const std::regex between(R"(^\s*(?:(?:struct|class)\s+\w+\s*;|template\s*<.*>)\s*$)");
   static const std::regex note(R"([Ff]illed\b|\bfills\b|[Ss]et by|[Ii]nstalled by|[Rr]egistered by)");
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   std::vector<std::string> found;
   for (size_t i = 0; i < lines.size(); i++) {
      std::smatch m;
      if (!std::regex_match(lines[i], m, table)) {
         continue;
      }
      size_t j = i;
      while (j > 0 && std::regex_match(lines[j - 1], between)) {
         j--;
      }
      std::string comment;
      while (j > 0 && IsCommentLine(lines[j - 1])) {
         comment = lines[j - 1] + "\n" + comment;
         j--;
      }
      if (!std::regex_search(comment, note)) {
         found.push_back(std::to_string(i + 1) + ": " + m[1].str());
      }
   }
   return found;
}

TEST(TableFillerCheck, FindsATableWhoseCommentNamesNoFiller)
{
   struct Case {
      const char *text;
      std::vector<std::string> expected;
   };
   const Case cases[] = {
      {"/* What the device calls. */\nstruct DevOps {\n};\n", {"2: DevOps"}},
      {"struct DevOps {\n};\n", {"1: DevOps"}},
      {"/*\n * Filled by the device (dev.cpp).\n */\n\nstruct DevOps {\n};\n", {"5: DevOps"}},
      {"/*\n * What the device calls.\n *\n * Filled by the device (dev.cpp) and set by\n"
       " * Dev_Init.\n */\nstruct DevOps {\n};\n",
       {}},
      {"/* The back end fills it (back.cpp). */\nstruct Disk;\nstruct DevOps\n{\n};\n", {}},
      {"// Installed by Dev_Init.\ntemplate <typename T>\nstruct DevOps {\n};\n", {}},
      {"/* Set by Dev_Init. */\nstruct DevOps;\nstruct DevOpsTable {\n};\n", {}},
      {"/* Filled by dev.cpp. */\nstruct AOps {\n};\n/* What b calls. */\nstruct BOps {\n};\n",
       {"5: BOps"}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TablesWithoutFiller(c.text), c.expected) << c.text;
   }
}

TEST(TableFillers, EveryProductionTableNamesItsFiller)
{
   const fs::path root = PQ_SOURCE_DIR;
   std::vector<std::string> missing;
   size_t headers = 0;
   for (const char *top : {"lib", "apps"}) {
      for (const auto &e : fs::recursive_directory_iterator(root / top)) {
         if (!e.is_regular_file() || e.path().extension() != ".h") {
            continue;
         }
         std::ifstream in(e.path(), std::ios::binary);
         std::stringstream text;
         text << in.rdbuf();
         const std::string rel = fs::relative(e.path(), root).generic_string();
         if (!dependencyRules::IsProduction(rel, text.str())) {
            continue;
         }
         headers++;
         for (const std::string &at : TablesWithoutFiller(text.str())) {
            missing.push_back(rel + ":" + at);
         }
      }
   }
   ASSERT_GT(headers, 0u) << root;
   std::string list;
   for (const std::string &m : missing) {
      list += "\n   " + m;
   }
   EXPECT_TRUE(missing.empty()) << "tables whose comment names no filler:" << list;
}

}  // namespace
