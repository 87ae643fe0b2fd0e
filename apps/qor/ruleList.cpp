/*
 * ruleList.cpp --
 *
 *    Refusal rules over fnmatch (see ruleList.h).
 */
#include "qor/ruleList.h"

#include <fnmatch.h>

#include <cstdio>
#include <string>
#include <vector>

#include "user/msg.h"

struct Rule {
   std::string pattern;
   int flags;   /* fnmatch flags */
};

struct RuleList {
   std::vector<Rule> rules;
};

namespace {

bool
Matches(const Rule &r, const char *value)
{
   return fnmatch(r.pattern.c_str(), value, r.flags) == 0;
}

}  // namespace

RuleList *
RuleList_Create(void)
{
   return new RuleList;
}

void
RuleList_Destroy(RuleList *list)
{
   delete list;
}

bool
RuleList_Add(RuleList *list, const char *text)
{
   if (list == nullptr || text == nullptr) {
      return false;
   }
   list->rules.push_back({text, 0});
   return true;
}

bool
RuleList_Insert(RuleList *list, const char *text, int options)
{
   if (list == nullptr || text == nullptr) {
      return false;
   }
   list->rules.insert(list->rules.begin(),
                      {text, (options & RULE_CASE_FOLD) != 0 ? FNM_CASEFOLD : 0});
   return true;
}

bool
RuleList_Check(const RuleList *list, const char *value, const char *context, char *message,
               size_t size)
{
   bool allowed = true;
   if (list == nullptr || value == nullptr) {
      return allowed;
   }
   for (const Rule &r : list->rules) {
      if (!Matches(r, value)) {
         continue;
      }
      allowed = false;
      Msg_PostFmt(MSG_WARNING,
                  "@&!*@*@(msg.ruleList.refused)\"%s\" (%s) is refused by the rule \"%s\".\n",
                  value, context != nullptr ? context : "", r.pattern.c_str());
      if (message != nullptr && size > 0) {
         snprintf(message, size, "\"%s\" (%s) is refused by the rule \"%s\".", value,
                  context != nullptr ? context : "", r.pattern.c_str());
      }
   }
   return allowed;
}

int
RuleList_RemoveMatching(RuleList *list, const char *value)
{
   if (list == nullptr || value == nullptr) {
      return 0;
   }
   size_t before = list->rules.size();
   std::erase_if(list->rules, [value](const Rule &r) { return Matches(r, value); });
   return (int)(before - list->rules.size());
}
