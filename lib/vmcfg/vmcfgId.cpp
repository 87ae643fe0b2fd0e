/*
 * vmcfgId.cpp --
 *
 *    VM and host identifiers: SHA-1 over the canonical configuration path
 *    and the host identifier, cut to two 32-bit words.
 */
#include "vmcfg/vmcfgId.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/win32util_misc.h"
#include "platform/platVolume.h"
#include "unicode/unicode.h"

enum { SHA1_DIGEST_SIZE = 20 };

void
VmCfg_HashId(const char *first, const char *second, char id[VMCFG_ID_SIZE])
{
   uint8_t digest[SHA1_DIGEST_SIZE] = {0};
   const CryptoHash *sha1 = nullptr;
   CryptoHashState *state = nullptr;
   if (CryptoHash_FromString("SHA-1", &sha1) == 0) {
      state = CryptoHash_Create(sha1);
   }
   if (state == nullptr) {
      Log_Message("VmCfg: no SHA-1 for an identifier\n");
   } else {
      for (const char *text : {first, second}) {
         if (text != nullptr) {
            CryptoHash_Update(state, text, strlen(text));
         }
      }
      CryptoHash_Final(state, digest, sizeof digest);
   }
   uint32_t words[2];
   memcpy(words, digest, sizeof words);
   memset(id, 0, VMCFG_ID_SIZE);
   snprintf(id, VMCFG_ID_SIZE, "%08x%08x", words[0], words[1]);
}

char *
VmCfg_MakeId(const char *first, const char *second)
{
   char id[VMCFG_ID_SIZE];
   VmCfg_HashId(first, second, id);
   return strdup(id);
}

static bool
IsUncPrefixChar(char c)
{
   return c == '\\' || c == '/';
}

/* Whether the path lies on a network drive. */
static bool
IsOnNetworkDrive(const char *path)
{
   char *root = PlatVolume_GetPathName(path);
   bool remote = root != nullptr && PlatVolume_GetDriveType(root) == PLAT_DRIVE_REMOTE;
   free(root);
   return remote;
}

/* The canonical form of a configuration path (new string), or NULL when it cannot be made. */
static char *
CanonicalCfgPath(const char *path)
{
   char *full = nullptr;
   if ((IsUncPrefixChar(path[0]) && IsUncPrefixChar(path[1])) || IsOnNetworkDrive(path)) {
      full = strdup(path);
   } else {
      full = W32Util_RobustGetLongPath(path);
   }
   if (full == nullptr) {
      return nullptr;
   }
   char *folded = Unicode_FoldCase(full);
   free(full);
   return folded;
}

char *
VmCfg_MakeVmId(const char *cfgPath, const char *hostId)
{
   if (cfgPath == nullptr) {
      return nullptr;
   }
   char *canonical = CanonicalCfgPath(cfgPath);
   if (canonical == nullptr) {
      Log_Message("VmCfg: cannot make \"%s\" canonical; its identifier uses it as it is\n",
                  cfgPath);
   }
   char *id = VmCfg_MakeId(canonical != nullptr ? canonical : cfgPath, hostId);
   free(canonical);
   return id;
}

VmdbError
VmCfg_MakeVmPath(const char *cfgPath, const char *hostId, char *path)
{
   if (cfgPath == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   char *id = VmCfg_MakeVmId(cfgPath, hostId);
   if (id == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   snprintf(path, VMDB_PATH_SIZE, "/vm/#%s/", id);
   free(id);
   return VMDB_S_OK;
}

VmdbError
VmCfg_MakeHostPath(const char *hostId, char *path)
{
   char id[VMCFG_ID_SIZE];
   VmCfg_HashId(hostId, nullptr, id);
   snprintf(path, VMDB_PATH_SIZE, "/host2/#%s/", id);
   return VMDB_S_OK;
}
