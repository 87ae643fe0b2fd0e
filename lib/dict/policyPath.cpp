/*
 * policyPath.cpp --
 *
 *    Managed-VM policy file paths (dict/policyPath.h). The policy
 *    directory is the policy path cut after its last separator ('\' or,
 *    on this host, '/'), which it keeps.
 */
#include "dict/policyPath.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "string/str.h"

namespace {

const char POLICY_EXTENSION[] = "pqpl";

struct PolicyPathCache {
   char *configPath = nullptr;
   char *policyPath = nullptr;
   char *policyDir = nullptr;
   char *resourceRoot = nullptr;
   bool managed = false;
} policyCache;

/* The policy file path of a configuration file, or NULL (logged). */
char *
PolicyPathOf(const char *comparable)
{
   char *p = File_MakePathWithExtension(comparable, nullptr, POLICY_EXTENSION);
   if (p == nullptr) {
      Log_Message("%s: no policy path for \"%s\"\n", "PolicyPath", comparable);
   }
   return p;
}

/* Managed-ness of a configuration file; *policyOut gets its policy path when asked. */
bool
PolicyPathCheck(const char *configPath, char **policyOut)
{
   if (policyOut != nullptr) {
      *policyOut = nullptr;
   }
   char *comparable = File_GetComparablePath(configPath);
   if (comparable == nullptr) {
      Log_Message("%s: no comparable path for \"%s\"\n", "PolicyPath_IsManagedVMFile",
                  configPath != nullptr ? configPath : "(null)");
      return false;
   }
   if (!File_PathExists(comparable)) {
      free(comparable);
      return false;
   }
   char *policy = PolicyPathOf(comparable);
   if (policy == nullptr || !File_PathExists(policy)) {
      free(policy);
      free(comparable);
      return false;
   }
   Dictionary *dict = Dictionary_Create();
   bool managed = false;
   if (!Dictionary_Load(dict, comparable, 0)) {
      Log_Message("%s: cannot load \"%s\"\n", "PolicyPath_IsManagedVMFile", comparable);
   } else {
      static const char *const allowed[] = {"TRUE", "FALSE", "UNKNOWN", nullptr};
      char *value = Dictionary_GetEnumF(dict, "UNKNOWN", allowed, "policy.vm.managedVM");
      managed = value == nullptr || strcasecmp(value, "FALSE") != 0;
      free(value);
   }
   Dictionary_Destroy(dict);
   free(comparable);
   if (managed && policyOut != nullptr) {
      *policyOut = policy;
   } else {
      free(policy);
   }
   return managed;
}

char *
PolicyPathDirOf(const char *policyPath)
{
   const char *slash = strrchr(policyPath, '\\');
   const char *fwd = strrchr(policyPath, '/');
   if (fwd != nullptr && (slash == nullptr || fwd > slash)) {
      slash = fwd;
   }
   return slash != nullptr ? MEM_STRNDUP_OR_DIE(policyPath, (size_t)(slash - policyPath + 1))
                           : nullptr;
}

}  // namespace

void
PolicyPath_Reset(void)
{
   free(policyCache.configPath);
   free(policyCache.policyPath);
   free(policyCache.policyDir);
   free(policyCache.resourceRoot);
   policyCache = PolicyPathCache();
}

bool
PolicyPath_IsManagedVMFile(const char *configPath)
{
   return PolicyPathCheck(configPath, nullptr);
}

bool
PolicyPath_Init(const char *configPath)
{
   PolicyPath_Reset();
   policyCache.configPath = File_GetComparablePath(configPath);
   if (policyCache.configPath == nullptr) {
      PolicyPath_Reset();
      return false;
   }
   policyCache.policyPath = PolicyPathOf(policyCache.configPath);
   if (policyCache.policyPath == nullptr) {
      PolicyPath_Reset();
      return false;
   }
   policyCache.managed = PolicyPath_IsManagedVMFile(policyCache.configPath);
   if (!policyCache.managed) {
      return true;
   }
   policyCache.policyDir = PolicyPathDirOf(policyCache.policyPath);
   if (policyCache.policyDir == nullptr) {
      PolicyPath_Reset();
      return false;
   }
   return true;
}

bool
PolicyPath_IsManagedVM(const char *configPath)
{
   return configPath != nullptr ? PolicyPath_IsManagedVMFile(configPath) : policyCache.managed;
}

bool
PolicyPath_Get(int kind, char **path)
{
   *path = nullptr;
   const char *base = policyCache.resourceRoot != nullptr ? policyCache.resourceRoot
                                                          : policyCache.policyDir;
   switch (kind) {
   case POLICYPATH_CONFIG:
      *path = MEM_STRDUP_OR_DIE(policyCache.configPath);
      break;
   case POLICYPATH_POLICY_FILE:
      *path = MEM_STRDUP_OR_DIE(policyCache.policyPath);
      break;
   case POLICYPATH_POLICY_DIR:
      *path = MEM_STRDUP_OR_DIE(policyCache.policyDir);
      break;
   case POLICYPATH_RESOURCE_DIR:
   case POLICYPATH_RESOURCE_ICON_DIR:
      if (base != nullptr && *base != '\0') {
         /* The derived directories use the separator the base ends with. */
         char sep = base[strlen(base) - 1] == '/' ? '/' : '\\';
         *path = kind == POLICYPATH_RESOURCE_DIR
                    ? Str_FormatAllocOrDie(nullptr, "%sresources%c", base, sep)
                    : Str_FormatAllocOrDie(nullptr, "%sresources%cicons%c", base, sep, sep);
      }
      break;
   default:
      break;
   }
   return *path != nullptr;
}

void
PolicyPath_SetResourceRoot(int number)
{
   free(policyCache.resourceRoot);
   policyCache.resourceRoot = Str_FormatAllocOrDie(nullptr, "%d\\", number);
}

bool
PolicyPath_ReadSetting(const char *configPath, const char *name, void *value, int kind)
{
   char *policy = nullptr;
   if (configPath != nullptr) {
      if (!PolicyPathCheck(configPath, &policy)) {
         return false;
      }
   } else {
      if (!policyCache.managed || policyCache.policyPath == nullptr) {
         return false;
      }
      policy = MEM_STRDUP_OR_DIE(policyCache.policyPath);
   }
   KeySafeUserRing *ring;
   if (!KeySafeUserRing_CreateObfuscation(policy, &ring)) {
      Log_Message("%s: no obfuscation key beside \"%s\"\n", "PolicyPath_ReadSetting", policy);
      free(policy);
      return false;
   }
   Dictionary *dict = Dictionary_Create();
   bool ok = Dictionary_LoadAndUnlock(dict, policy, nullptr, ring, 0);
   if (!ok) {
      Log_Message("%s: cannot open the policy file \"%s\"\n", "PolicyPath_ReadSetting", policy);
   } else if (kind == POLICYPATH_SETTING_BOOL) {
      *static_cast<bool *>(value) = Dictionary_GetBoolF(dict, false, "%s", name);
   } else {
      *static_cast<char **>(value) = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
   }
   Dictionary_Destroy(dict);
   KeySafeUserRing_Destroy(ring);
   free(policy);
   return ok;
}
