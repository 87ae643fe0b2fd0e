/*
 * policyState.cpp --
 *
 *    The policy state: its VMDB context and base path, the typed
 *    properties kept by id (set and read as printf-like lists ended by
 *    POLICY_PROP_END), the policy file they are written to (a dictionary
 *    file, encrypted with the key cache it is given), the customization
 *    flags and the policy library's clock.
 */
#include "policy/policyInt.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "vmdb/vmdb.h"

namespace {

/* The dictionary name of a property in the policy file. */
std::string
PropertyName(int id)
{
   return "policy.property." + std::to_string(id);
}

}  // namespace

int
PolicyPropertyType(int id)
{
   switch (id) {
   case POLICY_PROP_GUARD:
   case POLICY_PROP_IMC_REQUIRED:
   case POLICY_PROP_QUARANTINE_ENABLED:
   case POLICY_PROP_MANAGED_VDI:
   case POLICY_PROP_SERVER_MANAGED:
   case POLICY_PROP_DEADLINE_EXEMPT:
   case POLICY_PROP_DJ_CREDENTIALS_REQUIRED:
   case POLICY_PROP_HOST_FLAG:
   case POLICY_PROP_USB_DEFAULT_ALLOWED:
   case POLICY_PROP_SETUP_FLAG1:
   case POLICY_PROP_SETUP_FLAG2:
   case POLICY_PROP_SETUP_FLAG3:
      return POLICY_TYPE_BOOL;
   case POLICY_PROP_SETUP_VALUE_A:
   case POLICY_PROP_SETUP_VALUE_B:
   case POLICY_PROP_SETUP_RESET:
   case POLICY_PROP_IMC_SNAPSHOT_UID:
   case POLICY_PROP_QUARANTINE_TIMEOUT:
   case POLICY_PROP_EXPIRE_WARNING_DAYS:
   case POLICY_PROP_SERVER_WARNING_MINUTES:
   case POLICY_PROP_GUARDED_VALUE:
      return POLICY_TYPE_INT32;
   case POLICY_PROP_SETUP_TIME:
   case POLICY_PROP_EXPIRE_TIME:
   case POLICY_PROP_CACHE_LIFETIME:
   case POLICY_PROP_SERVER_DEADLINE:
   case POLICY_PROP_CACHE_EXPIRE_TIME:
      return POLICY_TYPE_INT64;
   case POLICY_PROP_QUARANTINE_LOG_LEVEL:
   case POLICY_PROP_QUARANTINE_ZONE:
   case POLICY_PROP_QUARANTINE_DEFAULT_ZONE:
   case POLICY_PROP_QUARANTINE_ERROR_ZONE:
   case POLICY_PROP_QUARANTINE_CURRENT:
   case POLICY_PROP_QUARANTINE_REPORTED:
   case POLICY_PROP_EXIT_BEHAVIOR:
   case POLICY_PROP_SERVER_ADDRESS:
   case POLICY_PROP_DJ_DOMAIN:
   case POLICY_PROP_DJ_USER:
   case POLICY_PROP_DJ_PASSWORD:
   case POLICY_PROP_ADMIN_PASSWORD:
   case POLICY_PROP_AUTH_CURRENT:
   case POLICY_PROP_AUTH_NEW:
   case POLICY_PROP_LOGON_USER:
   case POLICY_PROP_MAC_ADDRESS:
   case POLICY_PROP_RDJ_VPN_CLIENT_CMD:
      return POLICY_TYPE_STRING;
   default:
      if (id >= POLICY_PROP_SETUP_FIRST && id <= POLICY_PROP_SETUP_LAST) {
         return POLICY_TYPE_INT32;
      }
      return 0;
   }
}

void
PolicyWipe(std::string *text)
{
   PolicyWipeBuffer(text->data(), text->size());
   text->clear();
}

void
PolicyWipeBuffer(void *buffer, size_t length)
{
   volatile unsigned char *p = static_cast<volatile unsigned char *>(buffer);
   for (size_t i = 0; i < length; i++) {
      p[i] = 0;
   }
}

bool
PolicyFormatPath(const PolicyState *state, char out[255], const char *fmt, ...)
{
   char rest[1024];
   va_list ap;
   va_start(ap, fmt);
   int n = vsnprintf(rest, sizeof rest, fmt, ap);
   va_end(ap);
   if (n < 0 || (size_t)n >= sizeof rest || state->basePath.size() + (size_t)n > 254) {
      out[0] = '\0';
      return false;
   }
   std::string path = state->basePath + rest;
   memcpy(out, path.c_str(), path.size() + 1);
   return true;
}

int
Policy_CreateState(VmdbCtx *ctx, const char *basePath, const char *policyPath,
                   KeySafeUserRing *keyCache, PolicyState **out)
{
   if (ctx == nullptr || basePath == nullptr || out == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   PolicyState *state = new PolicyState();
   state->basePath = basePath;
   if (state->basePath.empty() || state->basePath.back() != '/') {
      state->basePath += '/';
   }
   state->policyPath = policyPath != nullptr ? policyPath : "";
   state->keyCache = keyCache;
   if (Vmdb_CloneCtx(ctx, 0, &state->ctx) < 0 ||
       Vmdb_SetCurrentPath(state->ctx, state->basePath.c_str()) < 0) {
      Log_Message("Policy_CreateState: cannot open the policy tree at %s.\n", basePath);
      Policy_DestroyState(state);
      return POLICY_FAILED;
   }
   *out = state;
   return POLICY_OK;
}

void
Policy_DestroyState(PolicyState *state)
{
   if (state == nullptr) {
      return;
   }
   for (auto &kv : state->properties) {
      PolicyWipe(&kv.second.text);
   }
   if (state->ctx != nullptr) {
      Vmdb_FreeCtx(state->ctx);
   }
   JexaSc_SessionFree(state->session);
   delete state;
}

VmdbCtx *
Policy_GetVmdbCtx(PolicyState *state)
{
   return state->ctx;
}

const char *
Policy_GetBasePath(const PolicyState *state)
{
   return state->basePath.c_str();
}

int
Policy_GetProperties(PolicyState *state, ...)
{
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   va_list ap;
   va_start(ap, state);
   int result = POLICY_OK;
   for (int id = va_arg(ap, int); id != POLICY_PROP_END; id = va_arg(ap, int)) {
      int type = PolicyPropertyType(id);
      void *out = va_arg(ap, void *);
      auto it = state->properties.find(id);
      if (type == 0 || out == nullptr || it == state->properties.end()) {
         result = POLICY_INVALID_ARGS;
         break;
      }
      const PolicyValue &v = it->second;
      switch (type) {
      case POLICY_TYPE_BOOL:
         *static_cast<bool *>(out) = v.number != 0;
         break;
      case POLICY_TYPE_INT32:
         *static_cast<int32_t *>(out) = (int32_t)v.number;
         break;
      case POLICY_TYPE_INT64:
         *static_cast<int64_t *>(out) = v.number;
         break;
      default:
         *static_cast<char **>(out) = strdup(v.text.c_str());
         break;
      }
   }
   va_end(ap);
   return result;
}

int
Policy_SetProperties(PolicyState *state, ...)
{
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   va_list ap;
   va_start(ap, state);
   int result = POLICY_OK;
   for (int id = va_arg(ap, int); id != POLICY_PROP_END; id = va_arg(ap, int)) {
      int type = PolicyPropertyType(id);
      if (type == 0) {
         result = POLICY_INVALID_ARGS;
         break;
      }
      PolicyValue &v = state->properties[id];
      v.type = (PolicyValueType)type;
      switch (type) {
      case POLICY_TYPE_BOOL:
         v.number = va_arg(ap, int) != 0;
         break;
      case POLICY_TYPE_INT32:
         v.number = va_arg(ap, int);
         break;
      case POLICY_TYPE_INT64:
         v.number = va_arg(ap, int64_t);
         break;
      default: {
         const char *text = va_arg(ap, const char *);
         PolicyWipe(&v.text);
         v.text = text != nullptr ? text : "";
         break;
      }
      }
   }
   va_end(ap);
   return result;
}

bool
PolicyGetBool(PolicyState *state, int id, bool *value)
{
   return PolicyPropertyType(id) == POLICY_TYPE_BOOL &&
          Policy_GetProperties(state, id, value, POLICY_PROP_END) == POLICY_OK;
}

bool
PolicyGetInt64(PolicyState *state, int id, int64_t *value)
{
   int type = PolicyPropertyType(id);
   if (type == POLICY_TYPE_INT32) {
      int32_t v;
      if (Policy_GetProperties(state, id, &v, POLICY_PROP_END) != POLICY_OK) {
         return false;
      }
      *value = v;
      return true;
   }
   return type == POLICY_TYPE_INT64 &&
          Policy_GetProperties(state, id, value, POLICY_PROP_END) == POLICY_OK;
}

bool
PolicyGetString(PolicyState *state, int id, std::string *value)
{
   char *text = nullptr;
   if (PolicyPropertyType(id) != POLICY_TYPE_STRING ||
       Policy_GetProperties(state, id, &text, POLICY_PROP_END) != POLICY_OK) {
      return false;
   }
   *value = text;
   PolicyWipeBuffer(text, strlen(text));
   free(text);
   return true;
}

int
Policy_WritePolicyFile(PolicyState *state, const char *path, KeySafeUserRing *keyCache)
{
   if (state == nullptr || path == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   Dictionary *dict = Dictionary_Create();
   for (const auto &kv : state->properties) {
      std::string name = PropertyName(kv.first);
      const PolicyValue &v = kv.second;
      switch (v.type) {
      case POLICY_TYPE_BOOL:
         Dictionary_SetBoolF(dict, v.number != 0, "%s", name.c_str());
         break;
      case POLICY_TYPE_INT32:
         Dictionary_SetLongF(dict, (int32_t)v.number, "%s", name.c_str());
         break;
      case POLICY_TYPE_INT64:
         Dictionary_SetInt64F(dict, v.number, "%s", name.c_str());
         break;
      case POLICY_TYPE_STRING:
         Dictionary_SetStringF(dict, v.text.c_str(), "%s", name.c_str());
         break;
      }
   }
   int result = POLICY_OK;
   if (keyCache != nullptr && !Dictionary_Rekey(dict, keyCache)) {
      Log_Message("Policy_WritePolicyFile: cannot encrypt the policy file.\n");
      result = POLICY_BAD_KEYS;
   } else if (!Dictionary_Write(dict, path)) {
      Log_Message("Policy_WritePolicyFile: cannot write %s.\n", path);
      result = POLICY_FAILED;
   }
   Dictionary_Destroy(dict);
   return result;
}

int
Policy_LoadPolicyFile(PolicyState *state, const char *path, KeySafeUserRing *keyCache)
{
   if (state == nullptr || path == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(dict, path, nullptr, keyCache, 0)) {
      Dictionary_Destroy(dict);
      return POLICY_FAILED;
   }
   for (int id = 0; id < POLICY_PROP_END; id++) {
      int type = PolicyPropertyType(id);
      std::string name = PropertyName(id);
      if (type == 0 || Dictionary_IsEntryDefault(dict, name.c_str())) {
         continue;
      }
      PolicyValue &v = state->properties[id];
      v.type = (PolicyValueType)type;
      switch (type) {
      case POLICY_TYPE_BOOL:
         v.number = Dictionary_GetBoolF(dict, false, "%s", name.c_str());
         break;
      case POLICY_TYPE_INT32:
         v.number = Dictionary_GetLongF(dict, 0, "%s", name.c_str());
         break;
      case POLICY_TYPE_INT64:
         v.number = Dictionary_GetInt64F(dict, 0, "%s", name.c_str());
         break;
      default: {
         char *text = Dictionary_GetStringFmt(dict, "", "%s", name.c_str());
         v.text = text != nullptr ? text : "";
         if (text != nullptr) {
            PolicyWipeBuffer(text, strlen(text));
            free(text);
         }
         break;
      }
      }
   }
   Dictionary_Destroy(dict);
   return POLICY_OK;
}

int
Policy_SavePolicyFile(PolicyState *state)
{
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   if (state->policyPath.empty()) {
      Log_Message("Policy_SavePolicyFile: the state has no policy file.\n");
      return POLICY_FAILED;
   }
   return Policy_WritePolicyFile(state, state->policyPath.c_str(), state->keyCache);
}

int64_t
Policy_GetTime(void)
{
   return Hostinfo_GetTimeOfDayUs() / 1000000;
}

int
Policy_UpdateCacheExpiration(PolicyState *state)
{
   int64_t lifetime;
   if (!PolicyGetInt64(state, POLICY_PROP_CACHE_LIFETIME, &lifetime)) {
      return POLICY_INVALID_ARGS;
   }
   int64_t expires = lifetime < 0 ? -1 : Policy_GetTime() + lifetime;
   return Policy_SetProperties(state, POLICY_PROP_CACHE_EXPIRE_TIME, expires, POLICY_PROP_END);
}

int
PolicyImcIsRequired(PolicyState *state, bool *required)
{
   return PolicyGetBool(state, POLICY_PROP_IMC_REQUIRED, required) ? POLICY_OK
                                                                   : POLICY_INVALID_ARGS;
}

int
PolicyImcSetRequired(PolicyState *state, bool required)
{
   return Policy_SetProperties(state, POLICY_PROP_IMC_REQUIRED, (int)required, POLICY_PROP_END);
}

int
PolicyImcGetSnapshotUID(PolicyState *state, const char *, KeySafeUserRing *, int32_t *uid)
{
   return Policy_GetProperties(state, POLICY_PROP_IMC_SNAPSHOT_UID, uid, POLICY_PROP_END);
}

int
PolicyImcSetSnapshotUID(PolicyState *state, int32_t uid)
{
   return Policy_SetProperties(state, POLICY_PROP_IMC_SNAPSHOT_UID, (int)uid, POLICY_PROP_END);
}

std::string
PolicyElementPath(const PolicyState *state, const char *element)
{
   std::string path = element[0] == '/' ? element : state->basePath + element;
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
   return path;
}
