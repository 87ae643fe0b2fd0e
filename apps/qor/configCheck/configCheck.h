/*
 * configCheck.h --
 *
 *    The VM process's configuration rules (one rule set, filtered for the
 *    machine's configuration path, from "configRules.txt" in the
 *    machine-wide application-data directory; docs/configRules.md), the
 *    check of every entry of the configuration, and the configuration
 *    load with a warning.
 */
#pragma once

#define CONFIGRULES_FILE "configRules.txt"
#define CONFIGRULES_MSG_UNREADABLE \
   "@&!*@*@(config.rulesUnreadable)The configuration rules in \"%s\" cannot be read."
#define CONFIGRULES_MSG_BAD_VALUE \
   "@&!*@*@(config.ruleValue)The value \"%s\" of %s is not allowed: %s"
#define CONFIGRULES_MSG_NOT_ALLOWED \
   "@&!*@*@(config.ruleSetting)The setting %s (\"%s\") is not allowed: %s"

/* Loads the rules once; false (the set kept, not loaded again) when the file cannot be read. */
bool ConfigRules_Load(void);
void ConfigRules_Free(void);
/* Whether every applicable rule accepts value (a refusal appends a message). */
bool ConfigRules_CheckEntry(const char *name, const char *value);
/* The rules loaded when needed, then every entry of the current layer checked. */
bool Config_CheckEntries(void);
/* Config_Load; false with a warning logged. */
bool Config_LoadOrWarn(const char *path);
/* The rules file's path, a new string. */
char *ConfigRules_GetPath(void);
