/*
 * configRules.cpp --
 *
 *    Configuration rule sets (see configRules.h and docs/configRules.md).
 */
#include "snapshot/configRules.h"

#include "log/log.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The check word of a rule decides how Accepts reads the rest of it: Range uses low and high,
// OneOf uses choices, MaxLength uses high alone and Deny uses none of them.
enum class RuleCheck { Deny, Range, OneOf, MaxLength };

struct Rule {
   std::string pathPattern;
   std::string namePattern;
   RuleCheck check;
   long long low = 0, high = 0;
   std::vector<std::string> choices;
   std::string text;            /* the error text */
};

// Takes the whole word or nothing: base 0 lets strtoll read 0x10 as 16 and 010 as 8, while an
// empty word, trailing characters as in 12k, or a number that overflows long long fail and leave
// *out untouched.
bool
ParseInteger(const std::string &word, long long *out)
{
   if (word.empty()) {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   long long v = strtoll(word.c_str(), &end, 0);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *out = v;
   return true;
}

/* One line: 0 blank or comment, 1 a rule, -1 malformed, -2 an unknown check. */
int
ParseRule(const std::string &line, Rule *rule)
{
   size_t first = line.find_first_not_of(" \t\r");
   if (first == std::string::npos || line[first] == '#') {
      return 0;
   }
   std::string body = line;
   // The error text is cut off before the words are split, because it may hold blanks. It runs
   // from the first quote to the last one, so quotes inside it are kept; anything after the last
   // quote is dropped.
   size_t quote = body.find('"');
   if (quote != std::string::npos) {
      size_t close = body.rfind('"');
      if (close == quote) {
         return -1;
      }
      rule->text = body.substr(quote + 1, close - quote - 1);
      body = body.substr(0, quote);
   }
   std::istringstream in(body);
   std::vector<std::string> words;
   std::string w;
   while (in >> w) {
      words.push_back(w);
   }
   if (words.size() < 3) {
      return -1;
   }
   rule->pathPattern = words[0];
   rule->namePattern = words[1];
   const std::string &check = words[2];
   if (check == "deny" && words.size() == 3) {
      rule->check = RuleCheck::Deny;
   } else if (check == "range" && words.size() == 5) {
      rule->check = RuleCheck::Range;
      if (!ParseInteger(words[3], &rule->low) || !ParseInteger(words[4], &rule->high)) {
         return -1;
      }
   } else if (check == "oneof" && words.size() == 4) {
      rule->check = RuleCheck::OneOf;
      std::string list = words[3];
      size_t at = 0;
      for (;;) {
         // Splits at each bar and keeps empty pieces: a||b gives a, an empty choice and b, so an
         // empty value then passes.
         size_t bar = list.find('|', at);
         rule->choices.push_back(list.substr(at, bar == std::string::npos ? bar : bar - at));
         if (bar == std::string::npos) {
            break;
         }
         at = bar + 1;
      }
   } else if (check == "maxlength" && words.size() == 4) {
      rule->check = RuleCheck::MaxLength;
      if (!ParseInteger(words[3], &rule->high) || rule->high < 0) {
         return -1;
      }
   } else if (check == "deny" || check == "range" || check == "oneof" || check == "maxlength") {
      // A known check word with the wrong number of arguments is malformed, which fails the load
      // even when unknown checks are skipped.
      return -1;
   } else {
      return -2;
   }
   if (rule->text.empty()) {
      rule->text = rule->check == RuleCheck::Deny ? "the setting is not allowed here"
                                                  : "the value is not allowed here";
   }
   return 1;
}

// FNM_PATHNAME is not set, so a * also matches across slashes. The callers compare paths with case
// and setting names without.
bool
Matches(const std::string &pattern, const char *text, bool foldCase)
{
   return fnmatch(pattern.c_str(), text, foldCase ? FNM_CASEFOLD : 0) == 0;
}

bool
Accepts(const Rule &r, const char *value)
{
   switch (r.check) {
   case RuleCheck::Deny:
      return false;
   case RuleCheck::Range: {
      // Both bounds are inclusive, and a value that is not an integer is refused.
      long long v = 0;
      return ParseInteger(value, &v) && v >= r.low && v <= r.high;
   }
   case RuleCheck::OneOf:
      for (const std::string &c : r.choices) {
         if (strcasecmp(c.c_str(), value) == 0) {
            return true;
         }
      }
      return false;
   case RuleCheck::MaxLength:
      return (long long)strlen(value) <= r.high;
   }
   return false;
}

}  // namespace

struct ConfigRuleSet {
   std::vector<Rule> rules;
};

ConfigRuleSet *
ConfigRuleSet_Alloc(void)
{
   return new ConfigRuleSet();
}

int
ConfigRuleSet_Load(ConfigRuleSet *set, const char *path, bool strict)
{
   struct stat sb = {};
   // Other stat failures go on to the open below; sb is zeroed, so the directory test is false for
   // them.
   if (stat(path, &sb) != 0 && errno == ENOENT) {
      return CONFIG_RULES_NONE;
   }
   std::ifstream in(path);
   if (!in.is_open() || S_ISDIR(sb.st_mode)) {
      Log_Message("RULES: \"%s\" cannot be read.\n", path);
      return CONFIG_RULES_UNREADABLE;
   }
   // Rules gather in a local list and join the set after the last line, so a failure midway leaves
   // the rules of earlier loads as they were.
   std::vector<Rule> rules;
   std::string line;
   int number = 0;
   while (std::getline(in, line)) {
      number++;
      Rule rule;
      int r = ParseRule(line, &rule);
      if (r == 1) {
         rules.push_back(std::move(rule));
      } else if (r == -2 && !strict) {
         Log_Message("RULES: %s:%d: an unknown check is skipped.\n", path, number);
      } else if (r < 0) {
         Log_Message("RULES: %s:%d: not a rule.\n", path, number);
         return CONFIG_RULES_UNREADABLE;
      }
   }
   if (in.bad()) {
      return CONFIG_RULES_UNREADABLE;
   }
   set->rules.insert(set->rules.end(), rules.begin(), rules.end());
   // The result speaks of this file alone, even if the set already held rules.
   return rules.empty() ? CONFIG_RULES_NONE : CONFIG_RULES_LOADED;
}

void
ConfigRuleSet_Filter(ConfigRuleSet *set, const char *configPath)
{
   std::vector<Rule> kept;
   // Order is kept, because ConfigRuleSet_Check reports the first rule that refuses.
   for (Rule &r : set->rules) {
      if (Matches(r.pathPattern, configPath, false)) {
         kept.push_back(std::move(r));
      }
   }
   set->rules = std::move(kept);
}

int
ConfigRuleSet_Count(const ConfigRuleSet *set)
{
   return (int)set->rules.size();
}

bool
ConfigRuleSet_Check(const ConfigRuleSet *set, const char *configPath, const char *name,
                    const char *value, ConfigRuleError *error)
{
   for (const Rule &r : set->rules) {
      if ((configPath != nullptr && !Matches(r.pathPattern, configPath, false)) ||
          !Matches(r.namePattern, name, true)) {
         continue;
      }
      if (!Accepts(r, value)) {
         if (error != nullptr) {
            // Borrowed from the rule: the pointer holds only until the set is loaded into,
            // filtered or freed.
            error->text = r.text.c_str();
            error->kind = r.check == RuleCheck::Deny ? CONFIG_RULE_NOT_ALLOWED
                                                     : CONFIG_RULE_BAD_VALUE;
         }
         return false;
      }
   }
   // Reached too when no rule applies: a setting without rules passes, and *error is not written.
   return true;
}

void
ConfigRuleSet_Free(ConfigRuleSet *set)
{
   delete set;
}
