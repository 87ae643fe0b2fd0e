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
#include "misc/panic.h"
#include "productState/productState.h"
#include "user/msg.h"
#include "vmcfg/vmcfgPolicyData.h"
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
   if (id >= 0 && id < POLICY_PROP_COUNT) {
      const PolicyPropertyInfo *info = Policy_GetPropertyInfo(id);
      return info != nullptr ? info->type : 0;
   }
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

void
PolicyWipeFree(char *text)
{
   if (text != nullptr) {
      PolicyWipeBuffer(text, strlen(text));
      free(text);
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

namespace {

/* A zeroed state over a clone of ctx whose current path is basePath (ending in '/'). */
int
PolicyNewState(VmdbCtx *ctx, const char *basePath, PolicyState **out)
{
   const char *function = "Policy_CreateState";
   PolicyState *state = new PolicyState();
   state->basePath = basePath;
   if (state->basePath.empty() || state->basePath.back() != '/') {
      state->basePath += '/';
   }
   VmdbError rc = Vmdb_CloneCtx(ctx, 0, &state->ctx);
   if (rc < 0) {
      Log_Message("%s: error cloning VMDB context: %d.\n", function, (int)rc);
      Policy_DestroyState(state);
      return POLICY_FAILED;
   }
   /*
    * The clone acts for the caller: a context that the access rules of the
    * database's peers do not judge (the VM process's own) stays so, or the
    * state's writes (customization progress, resolved names) are refused.
    */
   uintptr_t bypass = 0;
   if (Vmdb_GetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, &bypass) >= 0 && bypass != 0) {
      rc = Vmdb_SetCtxParam(state->ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
      if (rc < 0) {
         Log_Message("%s: error setting the VMDB context's access: %d.\n", function, (int)rc);
         Policy_DestroyState(state);
         return POLICY_FAILED;
      }
   }
   rc = Vmdb_SetCurrentPath(state->ctx, state->basePath.c_str());
   if (rc < 0) {
      Log_Message("%s: error setting initial VMDB path: %d.\n", function, (int)rc);
      Policy_DestroyState(state);
      return POLICY_FAILED;
   }
   *out = state;
   return POLICY_OK;
}

}  // namespace

int
Policy_CreateState(VmdbCtx *ctx, const char *basePath, const char *libDir, PolicyState **out)
{
   const char *function = "Policy_CreateState";
   if (ctx == nullptr || basePath == nullptr || out == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   PolicyState *state = nullptr;
   int result = PolicyNewState(ctx, basePath, &state);
   if (result != POLICY_OK) {
      return result;
   }
   char *session = nullptr;
   result = Policy_GetProperties(state, POLICY_PROP_USE_SERVER, &state->usesServer,
                                 POLICY_PROP_SESSION, &session, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting server properties: %d.\n", function, result);
      Policy_DestroyState(state);
      return result;
   }
   if (state->usesServer && session != nullptr && *session != '\0') {
      if (!JexaSc_Init(libDir)) {
         Log_Message("%s could not initialize jexasc lib.\n", function);
         PolicyWipeBuffer(session, strlen(session));
         free(session);
         Policy_DestroyState(state);
         return POLICY_SERVER_ERROR;
      }
      state->session = JexaSc_SessionDeserialize(session);
      if (state->session == nullptr) {
         Log_Message("%s: session in unexpected format.\n", function);
         Policy_SetProperties(state, POLICY_PROP_SESSION, "", POLICY_PROP_END);
      }
   }
   if (session != nullptr) {
      PolicyWipeBuffer(session, strlen(session));
      free(session);
   }
   *out = state;
   return POLICY_OK;
}

int
Policy_CreateStateWithFile(VmdbCtx *ctx, const char *basePath, const char *policyPath,
                           KeySafeUserRing *keyCache, PolicyState **out)
{
   if (ctx == nullptr || basePath == nullptr || out == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   PolicyState *state = nullptr;
   int result = PolicyNewState(ctx, basePath, &state);
   if (result != POLICY_OK) {
      return result;
   }
   state->policyPath = policyPath != nullptr ? policyPath : "";
   state->keyCache = keyCache;
   *out = state;
   return POLICY_OK;
}

int
Policy_DestroyState(PolicyState *state)
{
   if (state == nullptr) {
      return POLICY_OK;
   }
   for (auto &kv : state->properties) {
      PolicyWipe(&kv.second.text);
   }
   if (state->ctx != nullptr) {
      Vmdb_FreeCtx(state->ctx);
   }
   if (state->database != nullptr) {
      Vmdb_ReleaseDb(state->database);
   }
   PolicyFreeServerData(state->serverData);
   JexaSc_FreeSession(state->session);
   delete state;
   return POLICY_OK;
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

namespace {

bool
IsLocal(int id)
{
   return id >= POLICY_PROP_LOCAL && id < POLICY_PROP_LOCAL_END;
}

/*
 * Local ids whose value lives in a node of the state's own subtree rather
 * than beside the state (paths relative to the base path).
 */
const char *
LocalTreePath(int id)
{
   switch (id) {
   case POLICY_PROP_IMC_REQUIRED:
      return "metadata/imgCustData/requiredFlag";
   case POLICY_PROP_IMC_SNAPSHOT_UID:
      return "metadata/imgCustData/snapshotUID";
   default:
      return nullptr;
   }
}

/* A tree-backed local value (a boolean or 32-bit node); false when it cannot be read. */
bool
GetLocalNode(PolicyState *state, const char *path, int type, void *out)
{
   if (type == POLICY_TYPE_BOOL) {
      return Vmdb_GetBool(state->ctx, path, static_cast<bool *>(out)) >= 0;
   }
   return Vmdb_GetInt(state->ctx, path, static_cast<int32_t *>(out)) >= 0;
}

/* A local value into out (its type's variable); false when it was never set. */
bool
GetLocal(PolicyState *state, int id, int type, void *out)
{
   if (const char *path = LocalTreePath(id)) {
      return GetLocalNode(state, path, type, out);
   }
   auto it = state->properties.find(id);
   if (it == state->properties.end()) {
      return false;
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
   return true;
}

/*
 * One table property read into out (out2: a binary value's length). A
 * failed read leaves the cleared value.
 */
void
GetTable(PolicyState *state, const PolicyPropertyInfo *info, void *out, void *out2)
{
   switch (info->type) {
   case POLICY_TYPE_STRING: {
      char **text = static_cast<char **>(out);
      *text = nullptr;
      if (Vmdb_GetAlloc(state->ctx, nullptr, info->path, text) < 0) {
         free(*text);
         *text = nullptr;
      }
      break;
   }
   case POLICY_TYPE_INT32: {
      int32_t *value = static_cast<int32_t *>(out);
      *value = 0;
      if (Vmdb_GetInt(state->ctx, info->path, value) < 0) {
         *value = 0;
      }
      break;
   }
   case POLICY_TYPE_INT64: {
      int64_t *value = static_cast<int64_t *>(out);
      *value = 0;
      if (Vmdb_GetInt64(state->ctx, info->path, value) < 0) {
         *value = 0;
      }
      break;
   }
   case POLICY_TYPE_BOOL: {
      bool *value = static_cast<bool *>(out);
      *value = false;
      if (Vmdb_GetBool(state->ctx, info->path, value) < 0) {
         *value = false;
      }
      break;
   }
   case POLICY_TYPE_BINARY: {
      void **buffer = static_cast<void **>(out);
      int32_t *length = static_cast<int32_t *>(out2);
      *buffer = nullptr;
      *length = 0;
      size_t size = 0;
      if (Vmdb_GetBinary(state->ctx, info->path, nullptr, &size) != VMDB_E_BUFFER_TOO_SMALL ||
          size == 0) {
         break;
      }
      void *bytes = malloc(size);
      if (bytes == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      if (Vmdb_GetBinary(state->ctx, info->path, bytes, &size) < 0) {
         PolicyWipeBuffer(bytes, size);
         free(bytes);
         break;
      }
      *buffer = bytes;
      *length = (int32_t)size;
      break;
   }
   default:
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
}

}  // namespace

int
Policy_GetProperties(PolicyState *state, ...)
{
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   va_list ap;
   va_start(ap, state);
   int result = POLICY_OK;
   for (;;) {
      int id = va_arg(ap, int);
      if (IsLocal(id)) {
         int type = PolicyPropertyType(id);
         void *out = va_arg(ap, void *);
         if (type == 0 || out == nullptr || !GetLocal(state, id, type, out)) {
            result = POLICY_INVALID_ARGS;
            break;
         }
         continue;
      }
      if (id >= POLICY_PROP_END) {
         break;
      }
      const PolicyPropertyInfo *info = Policy_GetPropertyInfo(id);
      void *out = va_arg(ap, void *);
      void *out2 = info != nullptr && info->type == POLICY_TYPE_BINARY ? va_arg(ap, void *)
                                                                       : out;
      if (info == nullptr || out == nullptr || out2 == nullptr) {
         result = POLICY_INVALID_ARGS;
         break;
      }
      GetTable(state, info, out, out2);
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
   for (;;) {
      int id = va_arg(ap, int);
      if (IsLocal(id)) {
         int type = PolicyPropertyType(id);
         if (type == 0) {
            result = POLICY_INVALID_ARGS;
            break;
         }
         if (const char *path = LocalTreePath(id)) {
            int value = va_arg(ap, int);
            VmdbError rc = type == POLICY_TYPE_BOOL ? Vmdb_SetBool(state->ctx, path, value != 0)
                                                    : Vmdb_SetInt(state->ctx, path, value);
            if (rc < 0) {
               result = POLICY_FAILED;
               break;
            }
            continue;
         }
         PolicyValue &v = state->properties[id];
         v.type = type;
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
         continue;
      }
      if (id >= POLICY_PROP_END) {
         break;
      }
      const PolicyPropertyInfo *info = Policy_GetPropertyInfo(id);
      if (info == nullptr) {
         result = POLICY_INVALID_ARGS;
         break;
      }
      VmdbError rc;
      switch (info->type) {
      case POLICY_TYPE_STRING: {
         const char *text = va_arg(ap, const char *);
         rc = Vmdb_Set(state->ctx, info->path, text != nullptr ? text : "");
         break;
      }
      case POLICY_TYPE_INT32:
         rc = Vmdb_SetInt(state->ctx, info->path, va_arg(ap, int));
         break;
      case POLICY_TYPE_INT64:
         rc = Vmdb_SetInt64(state->ctx, info->path, va_arg(ap, int64_t));
         break;
      case POLICY_TYPE_BOOL:
         rc = Vmdb_SetBool(state->ctx, info->path, va_arg(ap, int) != 0);
         break;
      case POLICY_TYPE_BINARY: {
         const void *bytes = va_arg(ap, const void *);
         int length = va_arg(ap, int);
         rc = Vmdb_SetBinary(state->ctx, info->path, bytes, length > 0 ? (size_t)length : 0);
         break;
      }
      default:
         Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
      }
      if (rc < 0) {
         result = POLICY_FAILED;
         break;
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
   if (text == nullptr) {
      value->clear();   /* a node without a value */
      return true;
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
   for (int id = POLICY_PROP_LOCAL; id < POLICY_PROP_LOCAL_END; id++) {
      int type = PolicyPropertyType(id);
      std::string name = PropertyName(id);
      if (type == 0 || Dictionary_IsEntryDefault(dict, name.c_str())) {
         continue;
      }
      PolicyValue &v = state->properties[id];
      v.type = type;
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
   if (!state->policyPath.empty()) {
      return Policy_WritePolicyFile(state, state->policyPath.c_str(), state->keyCache);
   }
   return PolicySaveManagedPolicyFile(state);
}

int64_t
Policy_GetTime(void)
{
   return Policy_GetCurrentTimeSec();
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

/*
 * The one-property accessors that the host services call before a managed
 * machine may run.
 */

PolicyMVMAction *
Policy_GetMVMAction(PolicyState *state)
{
   bool runtimeCrypto = false, activation = false, update = false, mac = false;
   bool upgrade = false, revertToInstall = false, replaced = false;
   int32_t revertUid = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_NEEDS_RUNTIME_CRYPTO, &runtimeCrypto,
                                     POLICY_PROP_NEEDS_ACTIVATION, &activation,
                                     POLICY_PROP_NEEDS_POLICY_UPDATE, &update,
                                     POLICY_PROP_NEEDS_MAC_SETUP, &mac,
                                     POLICY_PROP_NEEDS_UPGRADE, &upgrade,
                                     POLICY_PROP_REVERT_TO_INSTALL, &revertToInstall,
                                     POLICY_PROP_REVERT_SNAPSHOT_UID, &revertUid,
                                     POLICY_PROP_REPLACED, &replaced, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting properties: %d.\n", "Policy_GetMVMAction", result);
      return nullptr;
   }
   bool imc = false;
   if (PolicyImcIsRequired(state, &imc) != POLICY_OK) {
      imc = false;
   }
   PolicyMVMAction *action = static_cast<PolicyMVMAction *>(calloc(1, sizeof *action));
   if (action == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   action->needsRuntimeCryptoSetup = runtimeCrypto;
   action->needsActivation = activation;
   action->needsImageCustomization = imc;
   action->needsRevertSnapshot = revertToInstall && revertUid == -1;
   action->setupNeeded = runtimeCrypto || activation || imc || action->needsRevertSnapshot;
   action->needsPolicyUpdate = update;
   action->needsMACSetup = mac;
   action->needsUpgrade = upgrade;
   action->needsReactivation = replaced && !activation;
   return action;
}

bool
Policy_IsTarpoJexa(PolicyState *state)
{
   if (state == nullptr) {
      return false;
   }
   bool tarpo = false;
   int result = Policy_GetProperties(state, POLICY_PROP_TARPO, &tarpo, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("Policy_IsTarpoJexa: could not read property to determine if this is an "
                  "Tarpo Jexa: %d\n", result);
      return false;
   }
   return tarpo;
}

bool
Policy_CheckNotRevoked(PolicyState *state)
{
   bool revoked = true;
   if (Policy_GetProperties(state, POLICY_PROP_REVOKED, &revoked, POLICY_PROP_END) != POLICY_OK) {
      return false;
   }
   return !revoked;
}

int
Policy_CheckFinalization(PolicyState *state, bool *finalized)
{
   if (state == nullptr || finalized == nullptr) {
      Log_Message("Policy_CheckFinalization: invalid arguments to function.\n");
      return POLICY_INVALID_ARGS;
   }
   *finalized = false;
   int result = Policy_GetProperties(state, POLICY_PROP_FINALIZED, finalized, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("Policy_CheckFinalization: failed to get finalization property: %d.\n", result);
   }
   return result;
}

int
Policy_CheckCustomEULA(PolicyState *state, char **path)
{
   if (state == nullptr || path == nullptr) {
      Log_Message("Policy_CheckCustomEULA: invalid arguments to function.\n");
      return POLICY_INVALID_ARGS;
   }
   *path = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_CUSTOM_EULA, path, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("Policy_CheckCustomEULA: error getting custom eula property: %d.\n", result);
   }
   return result;
}

namespace {

PolicyKbdFilterFn gKbdFilterFn = nullptr;

}  // namespace

void
Policy_SetKbdFilterFn(PolicyKbdFilterFn fn)
{
   gKbdFilterFn = fn;
}

bool
Policy_CheckKeyboardFilter(PolicyState *state)
{
   bool wanted = false;
   if (state == nullptr ||
       Vmdb_GetBool(state->ctx, "policySet/runtimePreferences/useKeyboardFilter", &wanted) < 0) {
      wanted = false;
   }
   return !wanted || (gKbdFilterFn != nullptr && gKbdFilterFn());
}

void
PolicySetMessage(char **message, char *text)
{
   if (message != nullptr && *message == nullptr) {
      *message = text;
   } else {
      free(text);
   }
}

char *
Policy_GetProductMsgName(void)
{
   return Msg_GetStringCopy(ProductState_IsCapable(32)
                               ? "@&!*@*@(msg.policy.msgNameLornDesktop)local desktop"
                               : "@&!*@*@(msg.policy.msgNameJexa)Jexa");
}

char *
Policy_GetAdminMsgName(void)
{
   return Msg_GetStringCopy(ProductState_IsCapable(32) ? "@&!*@*@(msg.policy.msgAdminNameLornDesktop)Lorn"
                                                       : "@&!*@*@(msg.policy.msgNameJexa)Jexa");
}
