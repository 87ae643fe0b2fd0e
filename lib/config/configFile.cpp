/*
 * configFile.cpp --
 *
 *    The virtual machine's ".qor" file in layer 3 of the configuration:
 *    loading (plain or encrypted, through the process key ring), the
 *    version checks, the keys its settings name, and the write back in
 *    place through the descriptor that stays open between writes.
 *
 *    A rewrite in place that fails part way would leave a torn file, so
 *    Config_Write reads the file's bytes first and puts them back when the
 *    rewrite fails: the file then holds its old text whole.
 *
 *    File states: none (no path) --Config_SetFile(path)--> set, closed
 *    --Config_Write--> set, open --failed write, roaming, "forbid write"
 *    --> set, closed; any --Config_SetFile(NULL)/Config_Exit--> none.
 */
#include "config/config.h"
#include "config/configInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "err/err.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platFile.h"
#include "productState/productState.h"
#include "user/msg.h"
#include "user/utilKiosk.h"
#include "config/configHwVersion.h"

namespace {

enum {
   CONFIG_LOAD_VM_LEVEL = 16,      /* entries of the ".qor" are level 0 */
   CONFIG_FILE_MODE = 0644,
   CONFIG_MAX_HW_VERSION = 7,
};

const char kNewestConfigVersion[] = "8";
const char kMaker[] = "Pelqar";

/* Seconds between 1601-01-01 and 1970-01-01. */
constexpr int64_t kFileTimeEpochDelta = 11644473600LL;

template <typename T>
T
ConfigFileGet(T defaultValue, int type, const char *name)
{
   return *static_cast<T *>(ConfigLayerLookup(&defaultValue, type, name));
}

/* A string setting of the layers, or NULL (a new copy). */
char *
ConfigFileGetString(const char *name)
{
   return MEM_STRDUP_OR_DIE(ConfigFileGet<const char *>(nullptr, DICT_STRING, name));
}

/* Overwrites a secret text with zeros and frees it. */
void
ConfigWipeFree(char *text)
{
   if (text != nullptr) {
      memset(text, 0, strlen(text));
      free(text);
   }
}

void
ConfigForgetKeys(ConfigState *st)
{
   CryptoKey_Release(st->dataKey);
   st->dataKey = nullptr;
   for (KeySafeUserRing **cache : {&st->dataKeyCache, &st->ancestorCache, &st->allKeysCache}) {
      KeySafeUserRing_Destroy(*cache);
      *cache = nullptr;
   }
}

/* Loads the keys named by "dataFileKey" and "ancestorDataFileKeys"; nothing is kept on failure. */
void
ConfigLoadKeys(ConfigState *st)
{
   char *keyText = ConfigFileGetString("dataFileKey");
   CryptoKey *key = nullptr;
   KeySafeUserRing *keyCache = nullptr;
   bool ok = true;
   if (keyText != nullptr) {
      ok = CryptoKey_Import(keyText, strlen(keyText), nullptr, &key) == 0 &&
           KeySafeUserRing_Create(&keyCache) == 0 && KeySafeUserRing_AddKey(keyCache, key) == 0;
      if (!ok) {
         Log_Message("CONFIG: the data file key of \"%s\" could not be read.\n", st->fullPath);
         KeySafeUserRing_Destroy(keyCache);
         CryptoKey_Release(key);
         key = nullptr;
         keyCache = nullptr;
      }
   }
   ConfigWipeFree(keyText);
   if (!ok) {
      return;
   }

   char *ancestorText = ConfigFileGetString("ancestorDataFileKeys");
   KeySafeUserRing *ancestors = nullptr;
   KeySafeUserRing *all = nullptr;
   if (ancestorText != nullptr) {
      ok = KeySafeUserRing_Import(ancestorText, strlen(ancestorText), &ancestors) == 0;
      if (ok) {
         ok = keyCache != nullptr
                 ? KeySafeUserRing_Clone(keyCache, &all) == 0 &&
                      KeySafeUserRing_AddRing(all, ancestors) == 0
                 : KeySafeUserRing_Clone(ancestors, &all) == 0;
      }
   } else if (keyCache != nullptr) {
      ok = KeySafeUserRing_Clone(keyCache, &all) == 0;
   }
   ConfigWipeFree(ancestorText);
   if (!ok) {
      Log_Message("CONFIG: the ancestor keys of \"%s\" could not be read.\n", st->fullPath);
      for (KeySafeUserRing *r : {keyCache, ancestors, all}) {
         KeySafeUserRing_Destroy(r);
      }
      CryptoKey_Release(key);
      return;
   }
   st->dataKey = key;
   st->dataKeyCache = keyCache;
   st->ancestorCache = ancestors;
   st->allKeysCache = all;
}

bool
ConfigFileIsOpen(const ConfigState *st)
{
   return st->fd.win32 != nullptr;
}

void
ConfigCloseFile(ConfigState *st)
{
   if (ConfigFileIsOpen(st)) {
      FileIO_CloseDescriptor(&st->fd);
   }
}

/* The whole file behind the open descriptor; false when it cannot be read. */
bool
ConfigReadOpenFile(ConfigState *st, std::string *bytes)
{
   return FileIO_ReadWhole(&st->fd, bytes);
}

/* Puts the bytes read before a failed rewrite back in place. */
void
ConfigRestoreOpenFile(ConfigState *st, const std::string &bytes)
{
   bool ok = FileIO_RestoreWhole(&st->fd, bytes);
   Log_Warning("CONFIG: the rewrite of \"%s\" failed; %s.\n", st->fullPath,
               ok ? "its previous contents were restored" : "restoring it failed too");
}

/* Opens (or creates) the file for the write; *created tells which. */
bool
ConfigOpenForWrite(ConfigState *st, bool *created)
{
   *created = false;
   if (ConfigFileIsOpen(st)) {
      return true;
   }
   FileIOResult r = FileIO_Open(&st->fd, st->fullPath,
                                FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
   if (r == FILEIO_FILE_NOT_FOUND) {
      r = FileIO_Create(&st->fd, st->fullPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                        FILEIO_OPEN_CREATE, CONFIG_FILE_MODE);
      if (r != FILEIO_SUCCESS) {
         Msg_Append("@&!*@*@(msg.dictionary.create)Cannot create configuration file \"%s\": "
                    "%s.\n",
                    st->fullPath, FileIO_MsgError(r));
         return false;
      }
      *created = true;
      return true;
   }
   if (r != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                 st->fullPath, FileIO_MsgError(r));
      return false;
   }
   return true;
}

/* The last-write time of the open file, in seconds since 1970. */
void
ConfigRecordWriteTime(ConfigState *st)
{
   PlatFileInfo info;
   if (!PlatFile_GetInfo(st->fd.win32, &info)) {
      Log_Warning("CONFIG: cannot read the time of \"%s\": %s\n", st->fullPath,
                  Err_LastErrorText());
      return;
   }
   st->modTime = static_cast<int64_t>(info.lastWriteTime / 10000000ULL) - kFileTimeEpochDelta;
}

/* The key-ring lookup: the managed-VM policy's key for the role locator. */
bool
ConfigKeyRingLookup(KeyLocatorState *, void *, const KeyLocatorIndirect *locator,
                    uint8_t **answer, size_t *answerLength)
{
   if (locator->type != KEYLOCATOR_TYPE_ROLE) {
      return false;
   }
   char *policyPath = nullptr;
   KeySafeUserRing *ring = nullptr;
   CryptoKey *key = nullptr;
   KeyLocator *keyLocator = nullptr;
   char *text = nullptr;
   bool ok = PolicyPath_Get(1, &policyPath) &&
             KeySafeUserRing_CreateObfuscation(policyPath, &ring) &&
             KeySafeUserRing_GetKey(ring, 0, &key) == 0 &&
             KeyLocator_FromKey(key, &keyLocator) == 0 &&
             KeyLocator_Export(keyLocator, &text) == 0;
   if (ok) {
      *answer = reinterpret_cast<uint8_t *>(text);
      *answerLength = strlen(text);
   } else {
      Msg_Reset(true);
      Log_Warning("CONFIG: no key for the managed virtual machine's locator.\n");
   }
   KeyLocator_Destroy(keyLocator);
   CryptoKey_Release(key);
   KeySafeUserRing_Destroy(ring);
   free(policyPath);
   return ok;
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * Loading and setting the file
 *----------------------------------------------------------------------
 */

bool
Config_Load(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   Config_SetFile(nullptr);
   ConfigState *st = ConfigGetState();
   Dictionary *vm = ConfigEnsureLayer(CONFIG_LAYER_VM);
   ConfigInit();
   vm = ConfigEnsureLayer(CONFIG_LAYER_VM);
   if (!Dictionary_LoadAndUnlock(vm, path, st->keyRing, nullptr, CONFIG_LOAD_VM_LEVEL)) {
      Dictionary_Clear(vm);
      return false;
   }
   if (Config_IsDefault("config.version")) {
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.config.noVersion)The file \"%s\" is not a configuration file "
                  "of %s.\n",
                  path, ProductState_GetName());
      Dictionary_Clear(vm);
      return false;
   }
   if (!Config_IsDefault(CONFIG_VERSION_OVERRIDE)) {
      Config_SetConfigVersion(kNewestConfigVersion);
      Config_ApplyHWVersion(CONFIG_MAX_HW_VERSION);
   }
   uint32_t hwVersion =
      static_cast<uint32_t>(ConfigFileGet<int32_t>(1, DICT_LONG, "virtualHW.version"));
   if (Config_CompareVersion(kNewestConfigVersion) > 0 || hwVersion > CONFIG_MAX_HW_VERSION) {
      const char *product = ProductState_GetName();
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.config.tooNew)The configuration file \"%s\" was created by a "
                  "newer product of %s than this %s. Use a version of %s that supports it.\n",
                  path, kMaker, product, product);
      Dictionary_Clear(vm);
      return false;
   }
   int64_t modTime = File_GetModTime(path);
   if (modTime != -1) {
      st->modTime = modTime;
   }
   if (!Config_SetFile(path)) {
      Dictionary_Clear(vm);
      st->modTime = 0;
      return false;
   }
   free(st->layerPaths[CONFIG_LAYER_VM]);
   st->layerPaths[CONFIG_LAYER_VM] = MEM_STRDUP_OR_DIE(path);
   return true;
}

bool
Config_SetFile(const char *path)
{
   ConfigState *st = ConfigGetState();
   char *full = nullptr;
   if (path != nullptr) {
      full = File_FullPath(path);
      if (full == nullptr) {
         return false;
      }
      if (st->samePath != nullptr && strcmp(full, st->samePath) == 0) {
         free(full);
         return true;
      }
   }
   if (st->fullPath != nullptr) {
      for (char **p : {&st->fullPath, &st->samePath, &st->givenPath, &st->dir, &st->baseName}) {
         free(*p);
         *p = nullptr;
      }
      ConfigForgetKeys(st);
      ConfigCloseFile(st);
   } else {
      FileIO_InitDescriptor(&st->fd);
   }
   if (path == nullptr) {
      return true;
   }
   st->fullPath = full;
   st->samePath = MEM_STRDUP_OR_DIE(full);
   st->givenPath = MEM_STRDUP_OR_DIE(strchr(path, '\\') != nullptr ? full : path);
   File_SplitDirBase(full, &st->dir, &st->baseName);
   ConfigLoadKeys(st);
   return true;
}

void
ConfigFileExit(void)
{
   Config_SetFile(nullptr);
   ConfigGetState()->modTime = 0;
}

/*
 *----------------------------------------------------------------------
 * Writing the file
 *----------------------------------------------------------------------
 */

bool
Config_Write(void)
{
   ConfigState *st = ConfigGetState();
   ConfigInit();
   if (ConfigFileGet<bool>(false, DICT_BOOL, CONFIG_NO_WRITE)) {
      ConfigCloseFile(st);
      Log_Warning("CONFIG: \"%s\" is set: the configuration file is not written.\n",
                  CONFIG_NO_WRITE);
      return true;
   }
   if (st->fullPath == nullptr) {
      Log_Warning("CONFIG: no configuration file to write.\n");
      return false;
   }
   Dictionary *vm = ConfigEnsureLayer(CONFIG_LAYER_VM);
   for (int attempt = 0;; attempt++) {
      bool created;
      if (!ConfigOpenForWrite(st, &created)) {
         return false;
      }
      if (!created && !Dictionary_IsModified(vm)) {
         break;
      }
      /*
       * A modified dictionary stays modified after a write, so the text is
       * compared with the file's: a file that holds it already is neither
       * written nor synced again.
       */
      std::string before;
      bool haveBefore = ConfigReadOpenFile(st, &before);
      bool unchanged = false;
      if (haveBefore ? Dictionary_WriteToOpenFileIfChanged(vm, &st->fd, before.data(),
                                                           before.size(), &unchanged)
                     : Dictionary_WriteToOpenFile(vm, &st->fd)) {
         ConfigRecordWriteTime(st);
         break;
      }
      if (haveBefore) {
         ConfigRestoreOpenFile(st, before);
      }
      ConfigCloseFile(st);
      if (attempt > 0) {
         return false;
      }
   }
   if (st->haveOps && st->ops.keepFileClosed != nullptr && st->ops.keepFileClosed()) {
      ConfigCloseFile(st);
   }
   return true;
}

int
Config_IterateFile(ConfigIterateFn fn, void *data, int flags)
{
   ConfigState *st = ConfigGetState();
   if (st->fullPath == nullptr) {
      return 0;
   }
   Dictionary *file = Dictionary_Create();
   if (file == nullptr) {
      return 0;
   }
   int count = 0;
   if (Dictionary_LoadAndUnlock(file, st->fullPath, st->keyRing, nullptr, CONFIG_LOAD_VM_LEVEL)) {
      count = Dictionary_Iterate(file, fn, data, flags != 0);
   } else {
      Msg_Reset(true);
      Log_Message("CONFIG: could not read \"%s\" again.\n", st->fullPath);
   }
   Dictionary_Destroy(file);
   return count;
}

bool
Config_Save(void)
{
   if (Config_Write()) {
      return true;
   }
   Msg_Reset(true);
   return false;
}

char *
Config_GetFileNameCopy(void)
{
   return MEM_STRDUP_OR_DIE(ConfigGetState()->fullPath);
}

char *
Config_GetDirCopy(void)
{
   return MEM_STRDUP_OR_DIE(ConfigGetState()->dir);
}

char *
Config_GetBaseNameCopy(void)
{
   return MEM_STRDUP_OR_DIE(ConfigGetState()->baseName);
}

bool
Config_IsFileWritable(void)
{
   ConfigState *st = ConfigGetState();
   if (st->fullPath == nullptr) {
      return false;
   }
   if (ConfigFileIsOpen(st)) {
      return true;
   }
   return File_IsAccessAllowed(st->fullPath, FILE_GENERIC_WRITE_ACCESS, nullptr);
}

/*
 *----------------------------------------------------------------------
 * Versions
 *----------------------------------------------------------------------
 */

int
Config_CompareVersion(const char *version)
{
   const char *current = ConfigFileGet<const char *>("1", DICT_STRING, "config.version");
   return Util_CompareDottedVersion(current != nullptr ? current : "1", version);
}

void
Config_SetConfigVersion(const char *defaultText)
{
   char *override = ConfigFileGetString(CONFIG_VERSION_OVERRIDE);
   const char *value = override != nullptr ? override : defaultText;
   Dictionary_SetEntry(ConfigEnsureLayer(CONFIG_LAYER_VM), &value, DICT_STRING,
                       "config.version");
   Log_Message("CONFIG: config.version = \"%s\"\n", value);
   free(override);
}

void
Config_ApplyHWVersion(int32_t defaultVersion)
{
   char *override = ConfigFileGetString(CONFIG_VERSION_OVERRIDE);
   int32_t version =
      override != nullptr ? VmCfgHwCheck_HwVersionForConfigVersion(override) : defaultVersion;
   Dictionary_SetEntry(ConfigEnsureLayer(CONFIG_LAYER_VM), &version, DICT_LONG,
                       "virtualHW.version");
   Log_Message("CONFIG: virtualHW.version = %d\n", version);
   free(override);
}

/*
 *----------------------------------------------------------------------
 * Keys and the key ring
 *----------------------------------------------------------------------
 */

Dictionary *
Config_GetMainDict(void)
{
   return ConfigEnsureLayer(CONFIG_LAYER_VM);
}

CryptoKey *
Config_GetCryptoKey(void)
{
   return ConfigGetState()->dataKey;
}

KeySafeUserRing *
Config_GetKeyCache(void)
{
   return ConfigGetState()->dataKeyCache;
}

KeySafeUserRing *
Config_GetAllKeysCache(void)
{
   return ConfigGetState()->allKeysCache;
}

KeyLocatorState *
Config_GetKeyRing(void)
{
   return ConfigGetState()->keyRing;
}

bool
Config_CreateKeyRing(void)
{
   ConfigState *st = ConfigGetState();
   if (st->keyRing != nullptr) {
      return true;
   }
   if (!KeyLocator_AllocState(ConfigKeyRingLookup, nullptr, &st->keyRing)) {
      st->keyRing = nullptr;
      return false;
   }
   KeyLocator_EnableCache(st->keyRing);
   return true;
}

bool
Config_ImportKeyRing(void)
{
   ConfigState *st = ConfigGetState();
   const char *text = nullptr;
   size_t length = 0;
   if (!st->haveOps || st->ops.startKeyRing == nullptr || !st->ops.startKeyRing(&text, &length)) {
      return true;
   }
   if (st->keyRing == nullptr && !Config_CreateKeyRing()) {
      return false;
   }
   return KeyLocator_ImportCache(st->keyRing, text, length) == 0;
}

void
Config_DestroyKeyRing(void)
{
   ConfigState *st = ConfigGetState();
   KeyLocator_FreeState(st->keyRing);
   st->keyRing = nullptr;
}
