/*
 * viriKeys.cpp --
 *
 *    The keys of encrypted machines as the host services see them: the
 *    look-up callback of every key ring of the host services, the
 *    obfuscation key of managed machines, the data-file and parent keys
 *    a machine's configuration state names, the disk-operation parameters
 *    that make its new disks encrypted like it, the export of a machine's key
 *    ring into "<VM path>keyLocatorCache" and its import, and a
 *    configuration text loaded into VMDB.
 *
 *    Every text read from VMDB that holds key material is wiped before it
 *    is freed.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/preference.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "disklib/diskLibMigrate.h"
#include "file/filePathUtil.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/*
 * The obfuscation key is the text "<prefix><separator><locator>": the
 * scheme of the key-locator texts by default, so that the text names the
 * key file's key as a locator of its own.
 */
const char kObfuscationPrefixPref[] = "viri.obfuscationKey.prefix";
const char kObfuscationSeparatorPref[] = "viri.obfuscationKey.separator";
const char kObfuscationPrefixDefault[] = "pelqar:key";
const char kObfuscationSeparatorDefault[] = "/";

void
WipeFree(char *text)
{
   if (text != nullptr) {
      memset(text, 0, strlen(text));
      free(text);
   }
}

/* The key text at path below vmPath (wiped by the caller), or NULL when it has none. */
char *
ReadSecret(VmdbCtx *ctx, const char *vmPath, const char *path)
{
   char *value = nullptr;
   std::string full = std::string(vmPath) + path;
   if (Vmdb_GetAlloc(ctx, nullptr, full.c_str(), &value) < 0 || value == nullptr ||
       value[0] == '\0') {
      WipeFree(value);
      return nullptr;
   }
   return value;
}

}  // namespace

bool
VIRIKeyLocatorGetObfuscationKey(VIRIManagedVM *vm, char **keyText)
{
   *keyText = nullptr;
   if (vm == nullptr || vm->cfgPath == nullptr) {
      return false;
   }
   /* The key file lies beside the machine's policy file. */
   char *policy = File_ReplaceExtension(vm->cfgPath, ".pqpl", 0);
   CryptoKey *key = nullptr;
   KeyLocator *locator = nullptr;
   char *text = nullptr;
   bool ok = policy != nullptr && ObfuscationKeyFile_Load(policy, &key) &&
             KeyLocator_FromKey(key, &locator) == KEYLOCATOR_SUCCESS &&
             KeyLocator_Export(locator, &text) == KEYLOCATOR_SUCCESS;
   if (ok) {
      const char *body = strchr(text, '/');
      char *prefix = Preference_GetStringDup(kObfuscationPrefixPref, kObfuscationPrefixDefault);
      char *separator =
         Preference_GetStringDup(kObfuscationSeparatorPref, kObfuscationSeparatorDefault);
      std::string joined = std::string(prefix != nullptr ? prefix : "") +
                           (separator != nullptr ? separator : "") +
                           (body != nullptr ? body + 1 : text);
      *keyText = strdup(joined.c_str());
      memset(&joined[0], 0, joined.size());
      free(prefix);
      free(separator);
      ok = *keyText != nullptr;
   }
   WipeFree(text);
   KeyLocator_Destroy(locator);
   if (key != nullptr) {
      CryptoKey_Release(key);
   }
   free(policy);
   return ok;
}

bool
VIRIKeyLocatorCallback(KeyLocatorState *, void *data, const KeyLocatorIndirect *locator,
                       uint8_t **answer, size_t *answerLength)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   *answer = nullptr;
   *answerLength = 0;
   if (vm != nullptr) {
      free(vm->missingKey);
      vm->missingKey = nullptr;
   }
   switch (locator->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      Log_Message("VIRIKeyLocatorCallback: Old password keyLocator encountered.\n");
      return false;
   case KEYLOCATOR_TYPE_LDAP:
      Log_Message("VIRIKeyLocatorCallback: Old LDAP keyLocator encountered.\n");
      return false;
   case KEYLOCATOR_TYPE_SCRIPT:
      Log_Message("VIRIKeyLocatorCallback: Old script keyLocator encountered.\n");
      return false;
   case KEYLOCATOR_TYPE_ROLE:
      if (locator->role == KEYLOCATOR_ROLE_OBFUSCATION) {
         char *key = nullptr;
         if (VIRIKeyLocatorGetObfuscationKey(vm, &key)) {
            *answer = reinterpret_cast<uint8_t *>(key);
            *answerLength = strlen(key);
            return true;
         }
         Log_Message("VIRIKeyLocatorCallback: Failed to get obfuscation key: %s\n",
                     KeyLocatorError_ToString(KEYLOCATOR_ERROR_UNKNOWN));
         if (vm != nullptr) {
            vm->missingKey = strdup("role");
         }
      } else if (locator->role == KEYLOCATOR_ROLE_SERVER) {
         Log_Message("VIRIKeyLocatorCallback: Sorvane \"server\" keyLocator encountered.\n");
      } else {
         Log_Message("VIRIKeyLocatorCallback: Unsupported role %d seen\n", locator->role);
      }
      return false;
   default:
      Log_Message("VIRIKeyLocatorCallback: Unsupported key type %d seen\n", locator->type);
      return false;
   }
}

VmdbError
VIRIGetDataFileKey(VmdbCtx *ctx, const char *vmPath, KeyLocator **locatorOut,
                   KeySafeUserRing **cacheOut)
{
   if (locatorOut == nullptr && cacheOut == nullptr) {
      return VMDB_E_FAIL;
   }
   if (locatorOut != nullptr) {
      *locatorOut = nullptr;
   }
   if (cacheOut != nullptr) {
      *cacheOut = nullptr;
   }
   char *text = ReadSecret(ctx, vmPath, "qor/cfgState/val/dataFileKey");
   if (text == nullptr) {
      return VMDB_S_OK;
   }
   KeyLocator *locator = nullptr;
   KeySafeUserRing *cache = nullptr;
   CryptoKey *key = nullptr;
   VmdbError err = KeyLocator_Import(text, &locator) == KEYLOCATOR_SUCCESS ? VMDB_S_OK
                                                                           : VMDB_E_FAIL;
   WipeFree(text);
   if (err >= 0 && cacheOut != nullptr) {
      if (KeyLocator_GetKey(locator, &key) != KEYLOCATOR_SUCCESS ||
          KeySafeUserRing_Create(&cache) != 0 ||
          KeySafeUserRing_AddLocator(cache, locator, key) != 0) {
         err = VMDB_E_FAIL;
      }
   }
   if (key != nullptr) {
      CryptoKey_Release(key);
   }
   if (err < 0) {
      KeyLocator_Destroy(locator);
      if (cache != nullptr) {
         KeySafeUserRing_Destroy(cache);
      }
      return err;
   }
   if (locatorOut != nullptr) {
      *locatorOut = locator;
   } else {
      KeyLocator_Destroy(locator);
   }
   if (cacheOut != nullptr) {
      *cacheOut = cache;
   }
   return VMDB_S_OK;
}

VmdbError
VIRIGetParentDataFileKeys(VmdbCtx *ctx, const char *vmPath, KeySafeUserRing **parentsOut,
                          KeySafeUserRing **allOut)
{
   *parentsOut = nullptr;
   *allOut = nullptr;
   KeySafeUserRing *dataKeys = nullptr;
   VmdbError err = VIRIGetDataFileKey(ctx, vmPath, nullptr, &dataKeys);
   if (err < 0) {
      return err;
   }
   char *text = ReadSecret(ctx, vmPath, "qor/cfgState/val/parentDataFileKeys");
   if (text == nullptr) {
      *allOut = dataKeys;
      return VMDB_S_OK;
   }
   KeySafeUserRing *parents = nullptr;
   KeySafeUserRing *all = nullptr;
   if (KeySafeUserRing_Import(text, strlen(text), &parents) != 0) {
      err = VMDB_E_FAIL;
   } else if (dataKeys != nullptr) {
      err = KeySafeUserRing_AddRing(dataKeys, parents) == 0 ? VMDB_S_OK : VMDB_E_FAIL;
      all = dataKeys;
      dataKeys = nullptr;
   } else {
      err = KeySafeUserRing_Clone(parents, &all) == 0 ? VMDB_S_OK : VMDB_E_FAIL;
   }
   WipeFree(text);
   if (dataKeys != nullptr) {
      KeySafeUserRing_Destroy(dataKeys);
   }
   if (err < 0) {
      if (parents != nullptr) {
         KeySafeUserRing_Destroy(parents);
      }
      if (all != nullptr) {
         KeySafeUserRing_Destroy(all);
      }
      return err;
   }
   *parentsOut = parents;
   *allOut = all;
   return VMDB_S_OK;
}

VmdbError
VIRIGetDiskCryptoParams(VmdbCtx *ctx, const char *vmPath, bool *encrypted, bool *hasDataKey,
                        DiskLibOpParams **opParams, KeyLocator **locator, KeySafeUserRing **cache)
{
   *encrypted = false;
   *hasDataKey = false;
   *opParams = nullptr;
   *locator = nullptr;
   *cache = nullptr;
   char *word = nullptr;
   std::string statePath = std::string(vmPath) + "qor/cfgState/val/cryptoState";
   if (Vmdb_GetAlloc(ctx, nullptr, statePath.c_str(), &word) < 0 || word == nullptr) {
      free(word);
      return VMDB_S_OK;
   }
   bool encryptedKind = VMEncryptor_IsEncryptedState(VMEncryptor_ParseCryptoState(word));
   free(word);
   VmdbError err = VIRIGetDataFileKey(ctx, vmPath, locator, cache);
   if (err < 0) {
      return err;
   }
   *encrypted = encryptedKind;
   *hasDataKey = *locator != nullptr;
   if (*encrypted || *hasDataKey) {
      *opParams = DiskLib_AllocOpParams(true);
      if (*opParams == nullptr) {
         /* Nothing half-made reaches the caller. */
         KeyLocator_Destroy(*locator);
         *locator = nullptr;
         if (*cache != nullptr) {
            KeySafeUserRing_Destroy(*cache);
            *cache = nullptr;
         }
         *encrypted = *hasDataKey = false;
         return VMDB_E_NO_MEMORY;
      }
      DiskLib_OpParamsSetKeys(*opParams, *cache);
   }
   return VMDB_S_OK;
}

VmdbError
VIRISaveKeyLocatorCache(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   KeyLocatorState *ring = vm->owner->keyRing;
   char *text = nullptr;
   size_t length = 0;
   if (ring == nullptr) {
      return Vmdb_Set(ctx, (std::string(vm->path) + "keyLocatorCache").c_str(), "");
   }
   if (KeyLocator_ExportCache(ring, &text, &length) != KEYLOCATOR_SUCCESS) {
      return VMDB_E_FAIL;
   }
   VmdbError err = Vmdb_Set(ctx, (std::string(vm->path) + "keyLocatorCache").c_str(),
                            text != nullptr ? text : "");
   if (text != nullptr) {
      memset(text, 0, length);
      free(text);
   }
   return err;
}

VmdbError
VIRILoadKeyLocatorCache(VmdbCtx *ctx, const char *path, KeyLocatorState **out)
{
   *out = nullptr;
   KeyLocatorState *ring = nullptr;
   if (!KeyLocator_AllocState(VIRIKeyLocatorCallback, nullptr, &ring)) {
      return VMDB_E_NO_MEMORY;
   }
   KeyLocator_EnableCache(ring);
   char *text = ReadSecret(ctx, path, "keyLocatorCache");
   VmdbError err = VMDB_S_OK;
   if (text != nullptr) {
      err = KeyLocator_ImportCache(ring, text, strlen(text) + 1) == KEYLOCATOR_SUCCESS
               ? VMDB_S_OK
               : VMDB_E_FAIL;
      WipeFree(text);
   }
   if (err < 0) {
      KeyLocator_FreeState(ring);
      return err;
   }
   *out = ring;
   return VMDB_S_OK;
}

VmdbError
VIRILoadDictText(VmdbCtx *ctx, const char *path, const char *text)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return VMDB_E_FAIL;
   }
   VmdbError err = Dictionary_LoadFromBuffer(dict, text, 0, false)
                      ? VmCfg_DictToTree(ctx, dict, path, false)
                      : VMDB_E_FAIL;
   Dictionary_Destroy(dict);
   return err;
}

char *
VIRIChangeExtension(const char *extension, const char *path)
{
   std::string ext = extension[0] == '.' ? extension : std::string(".") + extension;
   return File_ReplaceExtension(path, ext.c_str(), 0);
}
