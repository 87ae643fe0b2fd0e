/*
 * ruleList.h --
 *
 *    A list of refusal rules: each rule is a glob pattern (fnmatch) that
 *    refuses the values it matches. Checking a value posts a message for
 *    every rule that refuses it, naming the value, the context and the
 *    rule. Lists belong to one thread.
 */
#pragma once

#include <cstddef>

struct RuleList;

enum { RULE_CASE_FOLD = 0x1 };   /* an option of RuleList_Insert: match without case */

RuleList *RuleList_Create(void);
void RuleList_Destroy(RuleList *list);
/* Appends the rule text; false without a list or a text. */
bool RuleList_Add(RuleList *list, const char *text);
/* Puts the rule text first, with options (RULE_*); false without a list or a text. */
bool RuleList_Insert(RuleList *list, const char *text, int options);
/*
 * true when no rule refuses value. Every refusing rule posts a warning;
 * the last one's text also goes into message (when given, cut to size).
 */
bool RuleList_Check(const RuleList *list, const char *value, const char *context, char *message,
                    size_t size);
/* Removes every rule that matches value; the number removed. */
int RuleList_RemoveMatching(RuleList *list, const char *value);
