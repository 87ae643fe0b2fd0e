/*
 * dependencyRules.h --
 *
 *    The dependency rule (docs/dependencies.txt) as the checks read it:
 *    the list's parser, the module a path belongs to and whether a file
 *    is production code. Shared by the include check
 *    (dependencies_test.cpp) and the symbol check
 *    (symbolDependencies_test.cpp), so both hold the code to one rule.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "moduleDirs.h"

namespace dependencyRules {

namespace fs = std::filesystem;

const char kRules[] = "docs/dependencies.txt";

/* The dependency list: each module's allowed modules, and the groups. */
struct Rules {
   std::map<std::string, std::set<std::string>> allowed;
   std::map<std::string, std::string> groupOf;   /* module -> group name */
};

inline std::string
Slurp(const fs::path &p)
{
   std::ifstream in(p, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

inline std::vector<std::string>
Words(const std::string &text)
{
   std::istringstream in(text);
   std::vector<std::string> words;
   for (std::string w; in >> w;) {
      words.push_back(w);
   }
   return words;
}

/*
 * Parses the list: "module: dep dep ..." (lines that start with white
 * space continue the last module's list), "group <name>: module ...",
 * and '#' comments. A parse error is reported through *error.
 */
inline Rules
ParseRules(const std::string &text, std::string *error)
{
   Rules rules;
   std::istringstream in(text);
   std::string line;
   std::string current;
   int number = 0;
   while (std::getline(in, line)) {
      number++;
      size_t hash = line.find('#');
      if (hash != std::string::npos) {
         line.erase(hash);
      }
      if (line.find_first_not_of(" \t") == std::string::npos) {
         continue;
      }
      if (line[0] == ' ' || line[0] == '\t') {
         if (current.empty()) {
            *error = "line " + std::to_string(number) + ": a continuation without a module";
            return rules;
         }
         for (const std::string &w : Words(line)) {
            rules.allowed[current].insert(w);
         }
         continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) {
         *error = "line " + std::to_string(number) + ": no ':' after the module";
         return rules;
      }
      std::vector<std::string> head = Words(line.substr(0, colon));
      std::vector<std::string> tail = Words(line.substr(colon + 1));
      if (head.size() == 2 && head[0] == "group") {
         for (const std::string &m : tail) {
            rules.groupOf[m] = head[1];
         }
         current.clear();
         continue;
      }
      if (head.size() != 1) {
         *error = "line " + std::to_string(number) + ": one module before ':'";
         return rules;
      }
      current = head[0];
      auto &set = rules.allowed[current];
      set.insert(tail.begin(), tail.end());
   }
   return rules;
}

/* The module directories of the tree, less the VM process's test folders. */
inline std::set<std::string>
ModuleDirs(const fs::path &root)
{
   std::set<std::string> dirs;
   for (const std::string &d : moduleDirs::ModuleDirs(root)) {
      std::string name = fs::path(d).filename().string();
      if (name != "testHelpers" && name != "testdata") {
         dirs.insert(d);
      }
   }
   return dirs;
}

using moduleDirs::IsSource;

/* The module of a path relative to the root: the longest module directory above it. */
inline std::string
ModuleOf(const std::set<std::string> &modules, const std::string &rel)
{
   std::string best;
   for (const std::string &m : modules) {
      if (rel.size() > m.size() && rel.compare(0, m.size(), m) == 0 && rel[m.size()] == '/' &&
          m.size() > best.size()) {
         best = m;
      }
   }
   return best;
}

inline bool
IsProduction(const std::string &rel, const std::string &text)
{
   if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, "_test.cpp") == 0) {
      return false;
   }
   if (rel.find("/testHelpers/") != std::string::npos ||
       rel.find("/testdata/") != std::string::npos) {
      return false;
   }
   return text.find("#include <gtest/") == std::string::npos &&
          text.find("#include <gmock/") == std::string::npos;
}

}  // namespace dependencyRules
