/*
 * vmdbEndpoints.cpp --
 *
 *    The dictionary operations over the configuration layers (see
 *    vmdbEndpoints.h). Keys are passed to the layers verbatim, never as
 *    a format.
 */
#include "qor/vmdbReq/vmdbEndpoints.h"

#include "config/config.h"
#include "log/log.h"
#include "qor/guestrpc/guestVar.h"

#include <cstring>
#include <strings.h>

namespace {

char *
CfgGetString(Dictionary *, const char *defaultValue, const char *key)
{
   return Config_GetString(defaultValue, "%s", key);
}

void
CfgSetString(Dictionary *, const char *value, const char *key)
{
   Config_SetString(value, "%s", key);
}

/* A default entry: written only where no layer holds a value of its own. */
void
CfgSetStringDefault(Dictionary *, const char *value, const char *key)
{
   if (Config_IsDefault("%s", key)) {
      Config_SetString(value, "%s", key);
   }
}

char *
CfgGetChoice(Dictionary *, const char *defaultValue, const char *const *allowed, const char *key)
{
   return Config_GetEnum(defaultValue, allowed, "%s", key);
}

int32_t
CfgGetLong(Dictionary *, int32_t defaultValue, const char *key)
{
   return Config_GetLong(defaultValue, "%s", key);
}

void
CfgSetLong(Dictionary *, int32_t value, const char *key)
{
   Config_SetLong(value, "%s", key);
}

int64_t
CfgGetInt64(Dictionary *, int64_t defaultValue, const char *key)
{
   return Config_GetInt64(defaultValue, "%s", key);
}

void
CfgSetInt64(Dictionary *, int64_t value, const char *key)
{
   Config_SetInt64(value, "%s", key);
}

bool
CfgGetBool(Dictionary *, bool defaultValue, const char *key)
{
   return Config_GetBool(defaultValue, "%s", key);
}

void
CfgSetBool(Dictionary *, bool value, const char *key)
{
   Config_SetBool(value, "%s", key);
}

void
CfgSetBoolDefault(Dictionary *, bool value, const char *key)
{
   if (Config_IsDefault("%s", key)) {
      Config_SetBool(value, "%s", key);
   }
}

/*
 * A raw entry: a guest variable is set for the guest (in layer 1 of the
 * configuration, and so out of its file); an entry under the extra prefix
 * is copied into the configuration; others are left alone.
 */
int
CfgSetExtraString(Dictionary *, const char *value, const char *key)
{
   if (strncmp(key, GUESTVAR_PREFIX, sizeof GUESTVAR_PREFIX - 1) == 0) {
      int status = GuestVar_Set(key, value != nullptr ? value : "");
      if (status != GUESTVAR_OK) {
         Log_Message("VMDBREQ: the guest variable \"%s\" is not set (%d).\n", key, status);
      }
   } else if (strncasecmp(key, VMCFG_EXTRA_KEY_PREFIX, VMCFG_EXTRA_KEY_PREFIX_LEN) == 0) {
      Config_SetUntyped(value != nullptr ? value : "", "%s", key);
   }
   return 0;
}

bool
CfgIsUnset(Dictionary *, const char *key)
{
   return Config_IsDefault("%s", key);
}

void
CfgUnset(Dictionary *, const char *key)
{
   Config_Unset("%s", key);
}

void
CfgUnsetPrefix(Dictionary *, const char *prefix)
{
   Config_UnsetPrefix("%s", prefix);
}

int
CfgIterate(Dictionary *, VmCfgDictIterateFn fn, void *data, bool includeDefaults)
{
   return Config_IterateEffective(fn, data, includeDefaults);
}

}  // namespace

void
VmdbReq_InitCfgOps(VmCfgDictOps *ops)
{
   memset(ops, 0, sizeof *ops);
   ops->getString = CfgGetString;
   ops->getStringDefault = CfgGetString;
   ops->setString = CfgSetString;
   ops->setStringDefault = CfgSetStringDefault;
   ops->getChoice = CfgGetChoice;
   ops->getLong = CfgGetLong;
   ops->setLong = CfgSetLong;
   ops->getInt64 = CfgGetInt64;
   ops->setInt64 = CfgSetInt64;
   ops->getBool = CfgGetBool;
   ops->getBoolDefault = CfgGetBool;
   ops->setBool = CfgSetBool;
   ops->setBoolDefault = CfgSetBoolDefault;
   ops->setExtraString = CfgSetExtraString;
   ops->isUnset = CfgIsUnset;
   ops->unset = CfgUnset;
   ops->unsetPrefix = CfgUnsetPrefix;
   ops->iterate = CfgIterate;
}

VmdbError
Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, bool flag, bool *changed)
{
   return Vmdb_SetIfChanged(ctx, path, flag ? "1" : "0", changed);
}
