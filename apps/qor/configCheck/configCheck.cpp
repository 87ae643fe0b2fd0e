/*
 * configCheck.cpp --
 *
 *    Configuration rules of the running machine (see configCheck.h).
 */
#include "qor/configCheck/configCheck.h"

#include "config/config.h"
#include "log/log.h"
#include "snapshot/configRules.h"
#include "user/msg.h"
#include "user/w32util.h"

#include <cstdlib>

namespace {

// Null means not loaded. Any set, even one without rules, keeps ConfigRules_Load from reading the
// file again until ConfigRules_Free.
ConfigRuleSet *ruleSet;
char *rulesConfigPath;

struct CheckWalk {
   bool ok = true;
};

void
CheckOne(const char *name, const char *value, int index, void *data)
{
   (void)index;
   auto *walk = static_cast<CheckWalk *>(data);
   // After the first refusal the remaining entries are passed over, so one walk appends at most
   // one message.
   if (value == nullptr || !walk->ok) {
      return;
   }
   walk->ok = ConfigRules_CheckEntry(name, value);
}

}  // namespace

char *
ConfigRules_GetPath(void)
{
   return W32Util_GetProductAppDataDir(CONFIGRULES_FILE);
}

bool
ConfigRules_Load(void)
{
   if (ruleSet != nullptr) {
      return true;
   }
   ruleSet = ConfigRuleSet_Alloc();
   rulesConfigPath = Config_GetFileNameCopy();
   char *path = ConfigRules_GetPath();
   int r = path != nullptr ? ConfigRuleSet_Load(ruleSet, path, false) : CONFIG_RULES_NONE;
   bool ok = true;
   if (r == CONFIG_RULES_UNREADABLE) {
      ok = false;
   } else if (r == CONFIG_RULES_LOADED) {
      // The file can hold rules for several machines; the filter leaves those whose path pattern
      // fits this configuration.
      ConfigRuleSet_Filter(ruleSet, rulesConfigPath != nullptr ? rulesConfigPath : "");
      Log_Message("RULES: %d rules apply to this machine.\n", ConfigRuleSet_Count(ruleSet));
   } else {
      Log_Message("RULES: no configuration rules (%d).\n", r);
   }
   free(path);
   return ok;
}

// Setting ruleSet back to null is what lets the next ConfigRules_Load read the file again and
// filter for the configuration then loaded.
void
ConfigRules_Free(void)
{
   ConfigRuleSet_Free(ruleSet);
   ruleSet = nullptr;
   free(rulesConfigPath);
   rulesConfigPath = nullptr;
}

bool
ConfigRules_CheckEntry(const char *name, const char *value)
{
   if (ruleSet == nullptr) {
      return true;
   }
   ConfigRuleError error = {};
   if (ConfigRuleSet_Check(ruleSet, nullptr, name, value, &error)) {
      return true;
   }
   if (error.kind == CONFIG_RULE_NOT_ALLOWED) {
      // The two messages take their arguments in opposite order: the setting's name comes first
      // here, the value first below.
      Msg_Append(CONFIGRULES_MSG_NOT_ALLOWED, name, value, error.text);
   } else {
      Msg_Append(CONFIGRULES_MSG_BAD_VALUE, value, name, error.text);
   }
   return false;
}

bool
Config_CheckEntries(void)
{
   // Loading has to come before the walk, since ConfigRules_CheckEntry accepts everything while
   // there is no set.
   if (!ConfigRules_Load()) {
      char *path = ConfigRules_GetPath();
      Msg_PostFmt(MSG_ERROR, CONFIGRULES_MSG_UNREADABLE, path != nullptr ? path : "");
      free(path);
      return false;
   }
   CheckWalk walk;
   (void)Config_IterateCurrentLayer(CheckOne, &walk, false);
   return walk.ok;
}

bool
Config_LoadOrWarn(const char *path)
{
   if (!Config_Load(path)) {
      Log_Warning("CONFIG: \"%s\" could not be loaded.\n", path != nullptr ? path : "");
      return false;
   }
   return true;
}
