/*
 * configRules.h --
 *
 *    Configuration rules: a rules file names, for configuration paths and
 *    setting names (glob patterns), the values a setting may take. A rule
 *    set is loaded from the file, filtered down to the rules of one
 *    configuration, and asked whether a setting's value passes. The line
 *    format is in docs/configRules.md.
 */
#pragma once

struct ConfigRuleSet;

/* Kind flags of a refusal. */
enum { CONFIG_RULE_BAD_VALUE = 0, CONFIG_RULE_NOT_ALLOWED = 1 };

/* Load results. */
enum { CONFIG_RULES_UNREADABLE = -1, CONFIG_RULES_NONE = 0, CONFIG_RULES_LOADED = 1 };

/* Why a rule refused a value: its error text (owned by the set) and kind flag. */
struct ConfigRuleError {
   const char *text;
   int kind;
};

ConfigRuleSet *ConfigRuleSet_Alloc(void);
/*
 * Loads path into the set: 1 with its rules; 0 when the file is missing
 * or holds no rule (no rules); -1 when it cannot be read or a line is not
 * a rule (nothing is kept). strict: an unknown check word is an error
 * too; otherwise such a line is skipped (logged).
 */
int ConfigRuleSet_Load(ConfigRuleSet *set, const char *path, bool strict);
/* Keeps only the rules whose path pattern matches configPath. */
void ConfigRuleSet_Filter(ConfigRuleSet *set, const char *configPath);
int ConfigRuleSet_Count(const ConfigRuleSet *set);
/*
 * Whether every rule that applies to name (and, unfiltered, to
 * configPath; NULL matches every path) accepts value; the first refusal
 * fills *error.
 */
bool ConfigRuleSet_Check(const ConfigRuleSet *set, const char *configPath, const char *name,
                         const char *value, ConfigRuleError *error);
void ConfigRuleSet_Free(ConfigRuleSet *set);
