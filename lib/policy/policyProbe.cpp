/*
 * policyProbe.cpp --
 *
 *    The policy probes of power-on and the management-server helpers of
 *    the VM process (policyProbe.h).
 */
#include "policy/policyProbe.h"

#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "platform/platShellFolder.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

/* The thread of the last asynchronous run (-1 none), released before the next starts. */
VThreadID gAsyncThread = -1;

struct AsyncStart {
   PolicyState *policy;
   void (*fn)(PolicyState *policy);
};

void
RunAsync(void *arg)
{
   AsyncStart *start = static_cast<AsyncStart *>(arg);
   start->fn(start->policy);
   delete start;
}

bool
ReadInt(PolicyState *policy, const std::string &path, int32_t *value)
{
   return path.size() <= 254 && Vmdb_GetInt(policy->ctx, path.c_str(), value) >= 0;
}

}  // namespace

bool
Policy_HostPolicyFlag(void)
{
   char *common = nullptr;
   if (PlatShellFolder_GetPath(CSIDL_COMMON_APPDATA, &common) != 0 || common == nullptr) {
      free(common);
      return true;
   }
   std::string path = std::string(common) + "/" + POLICY_HOST_POLICY_FILE;
   free(common);
   for (char &c : path) {
      if (c == '\\') {
         c = '/';
      }
   }
   KeySafeUserRing *keys = nullptr;
   Dictionary *dict = Dictionary_Create();
   bool flag = true;
   std::string name = "policy.property." + std::to_string(POLICY_PROP_HOST_FLAG);
   if (KeySafeUserRing_CreateObfuscation(path.c_str(), &keys) &&
       Dictionary_LoadAndUnlock(dict, path.c_str(), nullptr, keys, 0) &&
       !Dictionary_IsEntryDefault(dict, name.c_str())) {
      flag = Dictionary_GetBoolF(dict, true, "%s", name.c_str());
   } else {
      Log_Message("Policy_HostPolicyFlag: the host policy file %s cannot be read.\n",
                  path.c_str());
      Msg_Reset(false);
   }
   Dictionary_Destroy(dict);
   KeySafeUserRing_Destroy(keys);
   return flag;
}

int
Policy_IsUsbDeviceAllowed(PolicyState *policy, int32_t vendorId, int32_t productId,
                          int32_t families, bool *allowed)
{
   bool fallback = true;
   PolicyGetBool(policy, POLICY_PROP_USB_DEFAULT_ALLOWED, &fallback);
   char pattern[255];
   char element[255];
   if (!PolicyFormatPath(policy, pattern, "policySet/usbDevices/#")) {
      return POLICY_INVALID_ARGS;
   }
   std::string at = pattern;
   VmdbError rc;
   while ((rc = Vmdb_GetNextSibling(policy->ctx, at.c_str(), element)) == 0) {
      at = PolicyElementPath(policy, element);
      int32_t vendor, product, family;
      bool allow;
      if (!ReadInt(policy, at + "/vendorID", &vendor) ||
          !ReadInt(policy, at + "/productID", &product) ||
          !ReadInt(policy, at + "/family", &family) ||
          Vmdb_GetBool(policy->ctx, (at + "/allow").c_str(), &allow) < 0) {
         return POLICY_INVALID_ARGS;
      }
      if (family == -1) {
         fallback = allow;
      } else if (vendor == vendorId && product == productId) {
         *allowed = allow;
         return POLICY_OK;
      } else if ((family & families) != 0) {
         *allowed = allow;
         return POLICY_OK;
      }
   }
   if (rc < 0) {
      return POLICY_INVALID_ARGS;
   }
   *allowed = fallback;
   return POLICY_OK;
}

int
Policy_IsDeviceAllowed(PolicyState *policy, const char *device, bool *allowed)
{
   char pattern[255];
   char element[255];
   if (policy == nullptr || device == nullptr ||
       !PolicyFormatPath(policy, pattern, "policySet/devices/#")) {
      return POLICY_INVALID_ARGS;
   }
   std::string at = pattern;
   VmdbError rc;
   while ((rc = Vmdb_GetNextSibling(policy->ctx, at.c_str(), element)) == 0) {
      at = PolicyElementPath(policy, element);
      bool matches = false;
      for (const char *field : {"/key", "/name"}) {
         char *value = nullptr;
         if (Vmdb_GetAlloc(policy->ctx, nullptr, (at + field).c_str(), &value) < 0) {
            return POLICY_INVALID_ARGS;
         }
         matches = matches || (value != nullptr && value[0] != '\0' &&
                               strcasecmp(value, device) == 0);
         free(value);
      }
      if (matches) {
         bool allow = true;
         if (Vmdb_GetBool(policy->ctx, (at + "/allow").c_str(), &allow) < 0) {
            return POLICY_INVALID_ARGS;
         }
         *allowed = allow;
         return POLICY_OK;
      }
   }
   if (rc < 0) {
      return POLICY_INVALID_ARGS;
   }
   *allowed = true;
   return POLICY_OK;
}

int
Policy_GetRecheckInterval(PolicyState *policy, int32_t *minutes)
{
   char path[255];
   int32_t value = 0;
   if (policy == nullptr || !PolicyFormatPath(policy, path, "policySet/updateFrequency") ||
       Vmdb_GetInt(policy->ctx, path, &value) < 0) {
      return POLICY_INVALID_ARGS;
   }
   *minutes = value > 0 ? value : 0;
   return POLICY_OK;
}

int
Policy_GetDeviceValue(PolicyState *policy, const char *device, bool *lastConnected)
{
   char path[255];
   if (device == nullptr ||
       !PolicyFormatPath(policy, path, "metadata/devices/#%s/lastConnected", device) ||
       Vmdb_GetBool(policy->ctx, path, lastConnected) < 0) {
      return POLICY_INVALID_ARGS;
   }
   return POLICY_OK;
}

int
Policy_SetDeviceValues(PolicyState *policy, const char *device, bool lastConnected,
                       bool lastAccess)
{
   char path[255];
   if (device == nullptr ||
       !PolicyFormatPath(policy, path, "metadata/devices/#%s/lastConnected", device) ||
       Vmdb_SetBool(policy->ctx, path, lastConnected) < 0 ||
       !PolicyFormatPath(policy, path, "metadata/devices/#%s/lastAccess", device) ||
       Vmdb_SetBool(policy->ctx, path, lastAccess) < 0) {
      return POLICY_INVALID_ARGS;
   }
   return POLICY_OK;
}

int
Policy_GetRemainingLifetime(PolicyState *policy, int64_t *seconds)
{
   int64_t expire, warningDays, cacheLifetime;
   bool vdi = false;
   bool serverManaged = false;
   bool exempt = false;
   if (!PolicyGetInt64(policy, POLICY_PROP_EXPIRE_TIME, &expire) ||
       !PolicyGetInt64(policy, POLICY_PROP_EXPIRE_WARNING_DAYS, &warningDays) ||
       !PolicyGetInt64(policy, POLICY_PROP_CACHE_LIFETIME, &cacheLifetime)) {
      Log_Message("Policy_GetRemainingLifetime: cannot read the expiry properties.\n");
      return POLICY_INVALID_ARGS;
   }
   PolicyGetBool(policy, POLICY_PROP_MANAGED_VDI, &vdi);
   PolicyGetBool(policy, POLICY_PROP_SERVER_MANAGED, &serverManaged);
   PolicyGetBool(policy, POLICY_PROP_DEADLINE_EXEMPT, &exempt);
   int64_t now = Policy_GetTime();
   std::vector<int64_t> limits;
   if (expire != -1) {
      limits.push_back(expire - warningDays * 86400 - now);
   }
   if (cacheLifetime != -1) {
      limits.push_back(cacheLifetime);
   }
   if (vdi || (serverManaged && !exempt)) {
      int64_t deadline, warningMinutes;
      if (!PolicyGetInt64(policy, POLICY_PROP_SERVER_DEADLINE, &deadline) ||
          !PolicyGetInt64(policy, POLICY_PROP_SERVER_WARNING_MINUTES, &warningMinutes)) {
         Log_Message("Policy_GetRemainingLifetime: cannot read the server deadline.\n");
         return POLICY_INVALID_ARGS;
      }
      if (deadline != -1) {
         limits.push_back(deadline - warningMinutes * 60 - now);
      }
   }
   int64_t least = -1;
   for (int64_t limit : limits) {
      int64_t left = limit < 0 ? 0 : limit;
      if (least == -1 || left < least) {
         least = left;
      }
   }
   *seconds = least;
   return POLICY_OK;
}

int
Policy_GetExitBehavior(PolicyState *policy, int *mode)
{
   static const char *const names[4] = {"user", "commit", "keep", "discard"};
   *mode = 0;
   std::string text;
   if (!PolicyGetString(policy, POLICY_PROP_EXIT_BEHAVIOR, &text)) {
      Log_Message("Policy_GetExitBehavior: cannot read the exit behaviour.\n");
      return POLICY_INVALID_ARGS;
   }
   for (int i = 0; i < 4; i++) {
      if (text == names[i]) {
         *mode = i;
         return POLICY_OK;
      }
   }
   Log_Message("Policy_GetExitBehavior: exit behaviour \"%s\" taken as \"user\".\n",
               text.c_str());
   return POLICY_OK;
}

bool
Policy_IsAuthChangingToToken(PolicyState *policy)
{
   std::string current;
   std::string next;
   if (!PolicyGetString(policy, POLICY_PROP_AUTH_CURRENT, &current) ||
       !PolicyGetString(policy, POLICY_PROP_AUTH_NEW, &next)) {
      return false;
   }
   /* The token names read as password authentication: the change is told by the names. */
   auto isToken = [](const std::string &name) {
      return strcasecmp(name.c_str(), "token") == 0 || strcasecmp(name.c_str(), "tokenList") == 0;
   };
   return isToken(next) && !isToken(current);
}

int
PolicyServer_RefreshState(PolicyState *policy)
{
   if (!Policy_HasServer(policy)) {
      return POLICY_OK;
   }
   char *message = nullptr;
   int rc = PolicyServerGetAllPolicies(policy, &message);
   free(message);
   if (rc != POLICY_OK) {
      Log_Message("PolicyServer_RefreshState: the server could not be reached: %d.\n", rc);
      return POLICY_FAILED;
   }
   return POLICY_OK;
}

int
PolicyServer_SendHostInfo(PolicyState *policy)
{
   std::string address;
   std::string instance;
   if (!PolicyGetString(policy, POLICY_PROP_SERVER_ADDRESS, &address) || address.empty() ||
       !Policy_HasServer(policy)) {
      return POLICY_NO_SERVER;
   }
   PolicyGetString(policy, POLICY_PROP_INSTANCE_ID, &instance);
   return PolicyServerSetHostInfo(policy, instance.c_str());
}

int
PolicyServer_MergeCredentials(PolicyState *policy)
{
   bool required = true;
   if (!Policy_HasServer(policy) || PolicyImcIsRequired(policy, &required) != POLICY_OK ||
       required) {
      return POLICY_OK;
   }
   static const struct {
      int id;
      const char *path;
   } fields[3] = {
      {POLICY_PROP_DJ_DOMAIN, "metadata/imgCustData/domainJoinData/DJCredential/domainName"},
      {POLICY_PROP_DJ_USER, "metadata/imgCustData/domainJoinData/DJCredential/username"},
      {POLICY_PROP_DJ_PASSWORD, "metadata/imgCustData/domainJoinData/DJCredential/password"},
   };
   std::string values[3];
   for (int i = 0; i < 3; i++) {
      char path[255];
      char *current = nullptr;
      if (!PolicyFormatPath(policy, path, "%s", fields[i].path) ||
          Vmdb_GetAlloc(policy->ctx, nullptr, path, &current) < 0) {
         return POLICY_FAILED;
      }
      values[i] = current != nullptr ? current : "";
      if (current != nullptr) {
         PolicyWipeBuffer(current, strlen(current));
         free(current);
      }
      if (values[i].empty() && PolicyGetString(policy, fields[i].id, &values[i]) &&
          !values[i].empty() && Vmdb_Set(policy->ctx, path, values[i].c_str()) < 0) {
         PolicyWipe(&values[2]);
         return POLICY_FAILED;
      }
   }
   ImgCustReport report = {{values[0].c_str(), values[1].c_str(), "", ""}, 0};
   int rc = ImgCust_ReportFailure(policy, &report);
   PolicyWipe(&values[2]);
   return rc;
}

int
ImgCust_ReportFailure(PolicyState *policy, const ImgCustReport *report)
{
   if (report == nullptr || report->kind < 0 || report->kind > 2) {
      return POLICY_INVALID_ARGS;
   }
   if (!Policy_HasServer(policy)) {
      return POLICY_OK;
   }
   std::string instance;
   PolicyGetString(policy, POLICY_PROP_INSTANCE_ID, &instance);
   return PolicyServerSetHostInfo(policy, instance.c_str());
}

int
PolicyServer_RunAsync(PolicyState *policy, void (*fn)(PolicyState *policy))
{
   if (gAsyncThread >= 0) {
      VThread_DestroyThread(gAsyncThread);   /* waits for its end */
      gAsyncThread = -1;
   }
   AsyncStart *start = new AsyncStart{policy, fn};
   gAsyncThread = VThread_CreateThread(RunAsync, start, -1, "policyServer");
   if (gAsyncThread < 0) {
      delete start;
      Msg_Reset(true);
      return POLICY_FAILED;
   }
   return POLICY_OK;
}
