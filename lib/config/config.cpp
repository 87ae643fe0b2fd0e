/*
 * config.cpp --
 *
 *    The eight configuration layers (config.h): initialisation, the
 *    lookup behind every getter, the store behind every setter, staging
 *    batches, the merged view of the virtual machine's settings, the
 *    preference-style reads and the log of the layers.
 *
 *    Until Config_InstallLayers the getters answer from the preferences;
 *    setters and the file operations always work on the layers (they set
 *    the module up on first use).
 *
 *    Staging states: (no batch, savedLayer 8) --Config_BeginStaging-->
 *    (batch: current 2, savedLayer = the layer before) --Config_Commit-
 *    Staging / Config_AbortStaging--> (no batch, current = savedLayer).
 */
#include "config/config.h"
#include "config/configInt.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "config/preference.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "string/str.h"
#include "user/msg.h"
#include "user/util.h"
#include "user/w32util.h"

namespace {

enum {
   CONFIG_NAME_SIZE = 1024,
   CONFIG_LOAD_HOST_LEVEL = 18,   /* entries of host files are level 2 */
   CONFIG_PARSED_LEVEL = 2,       /* command-line settings given without replacement */
};

/* Names under this prefix are computed by the platform code: callers' defaults may differ. */
const char kBuiltinUncheckedPrefix[] = "monitor";          /* seven characters */
/* Names under this prefix that no layer holds stay overrides when set effective. */
const char kEffectiveOverridePrefix[] = "overrides.";      /* ten characters */

/* The layers the preference-style reads search, in order. */
const int kPrefLayers[] = {CONFIG_LAYER_LOCKED, CONFIG_LAYER_USER_DEFAULTS,
                           CONFIG_LAYER_HOST_DEFAULTS};

ConfigState configState = [] {
   ConfigState st{};
   st.currentLayer = CONFIG_LAYER_VM;
   st.savedLayer = CONFIG_LAYER_NONE;
   return st;
}();
bool configInstalled;

/*
 * Guards the layers' dictionaries: a lookup inserts its default into the
 * dictionary it reads, and the VM process reads settings from several
 * threads. Recursive, since setters and getters nest; no message is posted
 * while it is held.
 */
std::recursive_mutex configMutex;
using ConfigGuard = std::lock_guard<std::recursive_mutex>;

/* The name a setter or getter formats: text is buf, or a text of the caller's. */
struct ConfigName {
   const char *text;
   char buf[CONFIG_NAME_SIZE];
};

/*
 * Formats the name. A format without directives, or "%s" alone, gives
 * its text unchanged when it fits: that text is the name, with no copy.
 */
void
ConfigFormatName(ConfigName *n, const char *fmt, va_list args)
{
   if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
      va_list copy;
      va_copy(copy, args);
      const char *arg = va_arg(copy, const char *);
      va_end(copy);
      if (arg != nullptr && strnlen(arg, CONFIG_NAME_SIZE) < CONFIG_NAME_SIZE) {
         n->text = arg;
         return;
      }
   } else {
      size_t length = strnlen(fmt, CONFIG_NAME_SIZE);
      if (length < CONFIG_NAME_SIZE && memchr(fmt, '%', length) == nullptr) {
         n->text = fmt;
         return;
      }
   }
   Str_FormatTruncV(n->buf, sizeof n->buf, fmt, args);
   n->text = n->buf;
}

#define CONFIG_FORMAT_NAME(n, fmt)                          \
   ConfigName n;                                            \
   do {                                                     \
      va_list args_;                                        \
      va_start(args_, fmt);                                 \
      ConfigFormatName(&(n), (fmt), args_);                 \
      va_end(args_);                                        \
   } while (0)

/* Loads one of the host files (layers 0, 4, 5, 6); the dictionary is kept even when it fails. */
void
ConfigLoadHostFile(int layer, char *path)
{
   ConfigState *st = &configState;
   Dictionary_Destroy(st->layers[layer]);
   st->layers[layer] = Dictionary_Create();
   free(st->layerPaths[layer]);
   st->layerPaths[layer] = path;
   if (path == nullptr) {
      return;
   }
   char *expanded = Util_ExpandString(path);
   const char *file = expanded != nullptr ? expanded : path;
   if (!Dictionary_Load(st->layers[layer], file, CONFIG_LOAD_HOST_LEVEL) ||
       !Dictionary_Unlock(st->layers[layer], st->keyRing, nullptr, CONFIG_LOAD_HOST_LEVEL)) {
      Msg_Reset(true);
      Log_Message("CONFIG: could not load \"%s\"; its settings are not used.\n", file);
   }
   free(expanded);
}

/* The layer that holds the name (default entries count), or -1. */
int
ConfigFindLayerKey(const DictionaryKey *key)
{
   return Dictionary_FindFirstKey(configState.layers, CONFIG_NUM_LAYERS, key);
}

int
ConfigFindLayer(const char *name)
{
   DictionaryKey key;
   Dictionary_MakeKey(&key, name);
   return ConfigFindLayerKey(&key);
}

/* Compares the caller's default with a computed value and logs where they differ. */
void
ConfigCheckBuiltin(const char *name, const void *defaultValue, const void *value, int type)
{
   if (strncasecmp(name, kBuiltinUncheckedPrefix, sizeof kBuiltinUncheckedPrefix - 1) == 0) {
      return;
   }
   switch (type & DICT_TYPE_MASK) {
   case DICT_STRING: {
      const char *a = *static_cast<char *const *>(defaultValue);
      const char *b = *static_cast<char *const *>(value);
      if (a != nullptr && b != nullptr && strcmp(a, b) != 0) {
         Log_Warning("%s:%d: CONFIG: %s: default \"%s\" differs from computed \"%s\"\n",
                     __FILE__, __LINE__, name, a, b);
      }
      break;
   }
   case DICT_LONG: {
      int32_t a = *static_cast<const int32_t *>(defaultValue);
      int32_t b = *static_cast<const int32_t *>(value);
      if (a != b) {
         Log_Warning("%s:%d: CONFIG: %s: default %d differs from computed %d\n", __FILE__,
                     __LINE__, name, a, b);
      }
      break;
   }
   case DICT_BOOL: {
      bool a = *static_cast<const bool *>(defaultValue);
      bool b = *static_cast<const bool *>(value);
      if (a != b) {
         Log_Warning("%s:%d: CONFIG: %s: default %d differs from computed %d\n", __FILE__,
                     __LINE__, name, a, b);
      }
      break;
   }
   default:
      break;
   }
}

/*
 * The lookup behind every getter on the layers: a pointer to the value
 * for the type. The caller holds configMutex.
 */
void *
ConfigLookupLocked(const void *defaultValue, int type, const char *name)
{
   ConfigInit();
   ConfigState *st = &configState;
   /* The name is hashed once for all the layers it is looked for in. */
   DictionaryKey key;
   Dictionary_MakeKey(&key, name);
   /* The layers in front of the built-in one answer with the entry their search found. */
   int layer;
   void *found = Dictionary_GetFirstEntryValueKey(st->layers, CONFIG_LAYER_BUILTIN, defaultValue,
                                                  type, &key, &layer);
   if (layer >= 0) {
      return found;
   }
   static_assert(CONFIG_LAYER_BUILTIN == CONFIG_NUM_LAYERS - 1, "the built-in layer is the last");
   layer = st->layers[CONFIG_LAYER_BUILTIN] != nullptr &&
                 Dictionary_HasEntryKey(st->layers[CONFIG_LAYER_BUILTIN], &key)
              ? CONFIG_LAYER_BUILTIN
              : -1;
   if (layer == CONFIG_LAYER_BUILTIN &&
       !Dictionary_IsEntryDefaultKey(st->layers[layer], &key)) {
      /*
       * No default of the caller's: a malformed computed value is reported
       * and kept. A default entry there (the device defaults' list) answers
       * with the default recorded first, as in every other layer.
       */
      DictionaryValue none{};
      void *value = Dictionary_GetEntryValueKey(st->layers[layer], &none, type, &key);
      ConfigCheckBuiltin(name, defaultValue, value, type);
      return value;
   }
   if (layer == CONFIG_LAYER_BUILTIN) {
      return Dictionary_GetEntryValueKey(st->layers[layer], defaultValue, type, &key);
   }
   return Dictionary_GetEntryValueKey(ConfigEnsureLayer(st->currentLayer), defaultValue, type,
                                      &key);
}

/* ConfigLookupLocked under the lock. */
void *
ConfigLookup(const void *defaultValue, int type, const char *name)
{
   ConfigGuard guard(configMutex);
   return ConfigLookupLocked(defaultValue, type, name);
}

/* The store behind every setter. */
void
ConfigStore(const void *value, int type, const char *name)
{
   if (strcasecmp(name, "libdir") == 0) {
      Log_Warning("CONFIG: setting \"%s\" (it is still stored)\n", name);
   }
   std::unique_lock<std::recursive_mutex> guard(configMutex);
   ConfigEnsureLayer(CONFIG_LAYER_VM);
   ConfigInit();
   ConfigState *st = &configState;
   if (st->layers[CONFIG_LAYER_LOCKED] != nullptr &&
       Dictionary_HasEntry(st->layers[CONFIG_LAYER_LOCKED], name)) {
      guard.unlock();
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.config.locked)The setting \"%s\" is locked by the "
                  "administrator and cannot be changed.\n",
                  name);
      return;
   }
   Dictionary_SetEntry(ConfigEnsureLayer(st->currentLayer), value, type, name);
   if (st->currentLayer == CONFIG_LAYER_VM) {
      ConfigChangeLogStored(name);
   }
}

/* name=value into a dictionary, as Config_ParseSetting describes. */
void
ConfigParseIntoDict(Dictionary *dict, const char *text, bool replace)
{
   const char *eq = strchr(text, '=');
   std::string name = eq != nullptr ? std::string(text, eq - text) : std::string(text);
   const char *value = eq != nullptr ? eq + 1 : "";
   if (Dictionary_HasEntry(dict, name.c_str())) {
      if (!replace) {
         Msg_PostFmt(MSG_ERROR,
                     "@&!*@*@(msg.config.duplicate)The setting \"%s\" is given more than "
                     "once; the first value is used.\n",
                     name.c_str());
         return;
      }
      /* An untyped value is converted to the entry's type when it has one. */
      Dictionary_SetEntry(dict, &value, DICT_ANY, name.c_str());
      return;
   }
   if (replace) {
      Dictionary_SetEntry(dict, &value, DICT_ANY, name.c_str());
   } else {
      Dictionary_SetEntryAtLevel(dict, &value, DICT_ANY, name.c_str(), CONFIG_PARSED_LEVEL,
                                 false);
   }
}

/* Collects "name=value" texts of a dictionary's non-default entries. */
void
ConfigCollectText(const char *name, const char *value, int, void *data)
{
   auto *texts = static_cast<std::vector<std::pair<std::string, std::string>> *>(data);
   texts->emplace_back(name, value != nullptr ? value : "");
}

std::vector<std::pair<std::string, std::string>>
ConfigEntries(Dictionary *dict)
{
   std::vector<std::pair<std::string, std::string>> texts;
   if (dict != nullptr) {
      Dictionary_Iterate(dict, ConfigCollectText, &texts, false);
   }
   return texts;
}

/* The merged view: layer 3, then layer 1 over it. */
Dictionary *
ConfigBuildMerge(void)
{
   Dictionary *merge = Dictionary_Create();
   if (merge == nullptr) {
      return nullptr;
   }
   for (int layer : {CONFIG_LAYER_VM, CONFIG_LAYER_OVERRIDES}) {
      for (auto &[name, value] : ConfigEntries(configState.layers[layer])) {
         ConfigParseIntoDict(merge, (name + "=" + value).c_str(), true);
      }
   }
   return merge;
}

/* The pre-install answer of a getter: the preferences. */
const void *
ConfigPreferenceValue(const char *name, const void *defaultValue, int type)
{
   return Preference_Lookup(name, defaultValue, type & DICT_TYPE_MASK);
}

template <typename T>
T
ConfigGetAny(T defaultValue, int type, const char *name)
{
   ConfigGuard guard(configMutex);
   if (!configInstalled) {
      return *static_cast<const T *>(ConfigPreferenceValue(name, &defaultValue, type));
   }
   return *static_cast<T *>(ConfigLookupLocked(&defaultValue, type, name));
}

/* A copy of a looked-up text; NULL stays NULL. */
char *
ConfigGetStringCopy(const char *defaultValue, int type, const char *name)
{
   ConfigGuard guard(configMutex);
   return MEM_STRDUP_OR_DIE(ConfigGetAny<const char *>(defaultValue, type, name));
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * State
 *----------------------------------------------------------------------
 */

ConfigState *
ConfigGetState(void)
{
   return &configState;
}

Dictionary *
ConfigEnsureLayer(int layer)
{
   if (configState.layers[layer] == nullptr) {
      configState.layers[layer] = Dictionary_Create();
   }
   return configState.layers[layer];
}

void
ConfigInit(void)
{
   ConfigState *st = &configState;
   if (st->initialized) {
      return;
   }
   st->initialized = true;
   ConfigEnsureLayer(CONFIG_LAYER_BUILTIN);
   Dictionary_Destroy(st->layers[CONFIG_LAYER_VM]);
   st->layers[CONFIG_LAYER_VM] = Dictionary_Create();
   FileIO_InitDescriptor(&st->fd);

   /* A managed virtual machine never takes host or user defaults, nor overrides. */
   bool managed = PolicyPath_IsManagedVM(nullptr);
   if (managed) {
      for (int layer : {CONFIG_LAYER_USER_DEFAULTS, CONFIG_LAYER_HOST_DEFAULTS,
                        CONFIG_LAYER_SITE_DEFAULTS, CONFIG_LAYER_LOCKED,
                        CONFIG_LAYER_OVERRIDES}) {
         ConfigLoadHostFile(layer, nullptr);
      }
      return;
   }
   if (st->layers[CONFIG_LAYER_HOST_DEFAULTS] == nullptr) {
      ConfigLoadHostFile(CONFIG_LAYER_HOST_DEFAULTS, W32Util_GetProductAppDataDir("config.ini"));
   }
   if (st->layers[CONFIG_LAYER_SITE_DEFAULTS] == nullptr) {
      ConfigLoadHostFile(CONFIG_LAYER_SITE_DEFAULTS, W32Util_GetProductAppDataDir("config.ini"));
   }
   ConfigLoadHostFile(CONFIG_LAYER_LOCKED, W32Util_GetProductAppDataDir("settings.ini"));
   ConfigLoadHostFile(CONFIG_LAYER_USER_DEFAULTS, W32Util_GetAppDataPathWith("config.ini"));
   ConfigEnsureLayer(CONFIG_LAYER_OVERRIDES);
}

void
Config_InstallLayers(const ConfigProcessOps *ops)
{
   ConfigState *st = &configState;
   st->haveOps = ops != nullptr;
   st->ops = ops != nullptr ? *ops : ConfigProcessOps{};
   configInstalled = true;
   ConfigInit();
   ConfigChangeLogInit();
}

bool
Config_LayersInstalled(void)
{
   return configInstalled;
}

void
Config_Exit(void)
{
   ConfigState *st = &configState;
   ConfigChangeLogExit();
   ConfigFileExit();
   st->initialized = false;
   for (int i = 0; i < CONFIG_NUM_LAYERS; i++) {
      Dictionary_Destroy(st->layers[i]);
      st->layers[i] = nullptr;
      free(st->layerPaths[i]);
      st->layerPaths[i] = nullptr;
   }
   st->currentLayer = CONFIG_LAYER_VM;
   st->savedLayer = CONFIG_LAYER_NONE;
   st->haveOps = false;
   st->ops = ConfigProcessOps{};
   configInstalled = false;
   Msg_Reset(false);
}

/*
 *----------------------------------------------------------------------
 * Getters
 *----------------------------------------------------------------------
 */

char *
Config_GetString(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetStringCopy(defaultValue, DICT_STRING, n.text);
}

char *
Config_GetPlainString(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetStringCopy(defaultValue, DICT_STRING | DICT_FLAG_PLAIN, n.text);
}

char *
Config_GetStringOrNull(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   char *copy;
   {
      ConfigGuard guard(configMutex);
      const char *value = ConfigGetAny<const char *>(defaultValue, DICT_STRING, n.text);
      if (value == nullptr) {
         return nullptr;
      }
      copy = strdup(value);
   }
   if (copy == nullptr) {
      Msg_Append("@&!*@*@(msg.config.noMemory)Not enough memory to read the setting "
                 "\"%s\".\n",
                 n.text);
   }
   return copy;
}

bool
Config_GetBool(bool defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetAny<bool>(defaultValue, DICT_BOOL, n.text);
}

bool
Config_GetBoolFmt(bool defaultValue, const char *fmt, ...)
{
   char name[1024];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(name, sizeof name, fmt, args);
   va_end(args);
   return ConfigGetAny<bool>(defaultValue, DICT_BOOL, name);
}

bool
Config_GetPlainBool(bool defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetAny<bool>(defaultValue, DICT_BOOL | DICT_FLAG_PLAIN, n.text);
}

int32_t
Config_GetLong(int32_t defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetAny<int32_t>(defaultValue, DICT_LONG, n.text);
}

int64_t
Config_GetInt64(int64_t defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetAny<int64_t>(defaultValue, DICT_INT64, n.text);
}

double
Config_GetDouble(double defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetAny<double>(defaultValue, DICT_DOUBLE, n.text);
}

int32_t
Config_GetTriple(int32_t defaultValue, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   return ConfigGetAny<int32_t>(defaultValue, DICT_TRISTATE, n.text);
}

char *
Config_GetEnum(const char *defaultValue, const char *const *choices, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   if (!configInstalled) {
      char *value = Preference_GetStringValue(n.text, nullptr);
      for (int i = 0; value != nullptr && choices[i] != nullptr; i++) {
         if (strcasecmp(value, choices[i]) == 0) {
            free(value);
            return MEM_STRDUP_OR_DIE(choices[i]);
         }
      }
      free(value);
      return MEM_STRDUP_OR_DIE(defaultValue);
   }
   ConfigGuard guard(configMutex);
   ConfigInit();
   int layer = ConfigFindLayer(n.text);
   Dictionary *dict = ConfigEnsureLayer(layer >= 0 ? layer : configState.currentLayer);
   return Dictionary_GetEnumF(dict, defaultValue, choices, "%s", n.text);
}

/*
 *----------------------------------------------------------------------
 * Setters
 *----------------------------------------------------------------------
 */

void
Config_SetUntyped(const char *text, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&text, DICT_ANY, n.text);
}

void
Config_SetString(const char *value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_STRING, n.text);
}

void
Config_SetPlainString(const char *value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_STRING | DICT_FLAG_PLAIN, n.text);
}

void
Config_SetBool(bool value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_BOOL, n.text);
}

void
Config_SetPlainBool(bool value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_BOOL | DICT_FLAG_PLAIN, n.text);
}

void
Config_SetLong(int32_t value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_LONG, n.text);
}

void
Config_SetPlainLong(int32_t value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_LONG | DICT_FLAG_PLAIN, n.text);
}

void
Config_SetInt64(int64_t value, const char *fmt, ...)
{
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigStore(&value, DICT_INT64, n.text);
}

/*
 *----------------------------------------------------------------------
 * Other queries and changes
 *----------------------------------------------------------------------
 */

bool
Config_IsDefault(const char *fmt, ...)
{
   ConfigGuard guard(configMutex);
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigInit();
   DictionaryKey key;
   Dictionary_MakeKey(&key, n.text);
   for (Dictionary *d : configState.layers) {
      if (d != nullptr && !Dictionary_IsEntryDefaultKey(d, &key)) {
         return false;
      }
   }
   return true;
}

void
Config_Unset(const char *fmt, ...)
{
   ConfigGuard guard(configMutex);
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigInit();
   for (Dictionary *d : configState.layers) {
      if (d != nullptr) {
         Dictionary_Unset(d, n.text);
      }
   }
}

void
Config_UnsetPrefix(const char *fmt, ...)
{
   ConfigGuard guard(configMutex);
   CONFIG_FORMAT_NAME(n, fmt);
   ConfigInit();
   for (Dictionary *d : configState.layers) {
      if (d != nullptr) {
         Dictionary_UnsetPrefix(d, n.text);
      }
   }
}

const char *
Config_GetAsText(const char *name)
{
   ConfigInit();
   int layer = ConfigFindLayer(name);
   return layer < 0 ? nullptr : Dictionary_GetAsString(configState.layers[layer], name);
}

bool
Config_LookupValue(int layer, const char *name, const char **value)
{
   ConfigGuard guard(configMutex);
   ConfigInit();
   *value = nullptr;
   if (layer == CONFIG_LAYER_NONE) {
      layer = ConfigFindLayer(name);
   } else if (layer < 0 || layer >= CONFIG_NUM_LAYERS) {
      return false;
   }
   Dictionary *d = layer < 0 ? nullptr : configState.layers[layer];
   if (d == nullptr || !Dictionary_HasEntry(d, name)) {
      return false;
   }
   *value = Dictionary_GetAsString(d, name);
   return *value != nullptr;
}

void
Config_CopyFromFile(const char *name, const char *value)
{
   ConfigGuard guard(configMutex);
   ConfigInit();
   if (strncmp(name, CONFIG_GUESTVAR_PREFIX, sizeof CONFIG_GUESTVAR_PREFIX - 1) != 0) {
      const char *inFile = nullptr;
      if (Config_LookupValue(CONFIG_LAYER_VM, name, &inFile) && strcmp(inFile, value) == 0) {
         return;
      }
   }
   ConfigStore(&value, DICT_ANY, name);
}

int
Config_SetCurrentLayer(int layer)
{
   int previous = configState.currentLayer;
   if (layer < 0 || layer >= CONFIG_NUM_LAYERS) {
      Panic("%s: bad layer %d\n", "Config_SetCurrentLayer", layer);
   }
   configState.currentLayer = layer;
   return previous;
}

void
Config_ParseSetting(const char *text, bool replace)
{
   ConfigParseInto(CONFIG_LAYER_OVERRIDES, text, replace);
}

void
ConfigParseInto(int layer, const char *text, bool replace)
{
   ConfigGuard guard(configMutex);
   ConfigParseIntoDict(ConfigEnsureLayer(layer), text, replace);
}

void
Config_SetEffective(const char *name, const char *value)
{
   ConfigGuard guard(configMutex);
   ConfigInit();
   ConfigState *st = &configState;
   Dictionary *merge = ConfigBuildMerge();
   if (merge == nullptr) {
      Log_Warning("CONFIG: no memory to change \"%s\".\n", name);
      return;
   }
   std::string setting = std::string(name) + "=" + value;
   if (Dictionary_HasEntry(merge, name)) {
      const char *current = Dictionary_GetAsString(merge, name);
      if (current == nullptr || strcasecmp(current, value) != 0) {
         Dictionary *vm = ConfigEnsureLayer(CONFIG_LAYER_VM);
         if (Dictionary_HasEntry(vm, name)) {
            Dictionary_SetEntry(vm, &value, DICT_ANY, name);
         }
         Dictionary *overrides = st->layers[CONFIG_LAYER_OVERRIDES];
         if (overrides != nullptr && Dictionary_HasEntry(overrides, name)) {
            ConfigParseInto(CONFIG_LAYER_OVERRIDES, setting.c_str(), true);
         }
      }
   } else if (strncasecmp(name, kEffectiveOverridePrefix, sizeof kEffectiveOverridePrefix - 1) ==
              0) {
      ConfigParseInto(CONFIG_LAYER_OVERRIDES, setting.c_str(), true);
   } else {
      Dictionary_SetEntry(ConfigEnsureLayer(CONFIG_LAYER_VM), &value, DICT_ANY, name);
   }
   Dictionary_Destroy(merge);
}

int
Config_IterateEffective(ConfigIterateFn fn, void *data, bool withDefaults)
{
   ConfigInit();
   Dictionary *merge = ConfigBuildMerge();
   if (merge == nullptr) {
      Log_Warning("CONFIG: no memory for the merged settings.\n");
      return 0;
   }
   int count = Dictionary_Iterate(merge, fn, data, withDefaults);
   Dictionary_Destroy(merge);
   return count;
}

int
Config_IterateCurrentLayer(ConfigIterateFn fn, void *data, bool withDefaults)
{
   ConfigInit();
   return Dictionary_Iterate(ConfigEnsureLayer(configState.currentLayer), fn, data,
                             withDefaults);
}

int
Config_CommitDefaults(void)
{
   /*
    * Default entries are created at the default level by the getters and
    * keep it: nothing here turns one into an explicit value.
    */
   ConfigIterateFn none = [](const char *, const char *, int, void *) {};
   int all = Config_IterateCurrentLayer(none, nullptr, true);
   int explicitOnes = Config_IterateCurrentLayer(none, nullptr, false);
   return all - explicitOnes;
}

/*
 *----------------------------------------------------------------------
 * Staging
 *----------------------------------------------------------------------
 */

void
Config_BeginStaging(void)
{
   ConfigInit();
   ConfigEnsureLayer(CONFIG_LAYER_STAGING);
   configState.savedLayer = configState.currentLayer;
   configState.currentLayer = CONFIG_LAYER_STAGING;
}

void
Config_CommitStaging(void)
{
   ConfigState *st = &configState;
   if (st->savedLayer == CONFIG_LAYER_NONE) {
      Log_Warning("CONFIG: no staging batch to commit.\n");
      return;
   }
   int target = st->savedLayer;
   for (auto &[name, value] : ConfigEntries(st->layers[CONFIG_LAYER_STAGING])) {
      ConfigParseInto(target, (name + "=" + value).c_str(), true);
      if (target == CONFIG_LAYER_VM) {
         ConfigChangeLogStored(name.c_str());
      }
   }
   Dictionary_Clear(ConfigEnsureLayer(CONFIG_LAYER_STAGING));
   st->currentLayer = target;
   st->savedLayer = CONFIG_LAYER_NONE;
}

void
Config_AbortStaging(void)
{
   ConfigState *st = &configState;
   Dictionary_Clear(ConfigEnsureLayer(CONFIG_LAYER_STAGING));
   if (st->savedLayer != CONFIG_LAYER_NONE) {
      st->currentLayer = st->savedLayer;
   }
   st->savedLayer = CONFIG_LAYER_NONE;
}

/*
 *----------------------------------------------------------------------
 * Preference-style reads
 *----------------------------------------------------------------------
 */

const void *
ConfigPrefLookup(const char *name, const void *defaultValue, int type)
{
   ConfigInit();
   for (int layer : kPrefLayers) {
      Dictionary *d = configState.layers[layer];
      if (d != nullptr && Dictionary_HasEntry(d, name)) {
         return Dictionary_GetEntryValue(d, defaultValue, type, name);
      }
   }
   return defaultValue;
}

bool
Config_GetPrefBool(bool defaultValue, const char *name)
{
   return *static_cast<const bool *>(ConfigPrefLookup(name, &defaultValue, DICT_BOOL));
}

int32_t
Config_GetPrefLong(int32_t defaultValue, const char *name)
{
   return *static_cast<const int32_t *>(ConfigPrefLookup(name, &defaultValue, DICT_LONG));
}

char *
Config_GetPrefStringCopy(const char *defaultValue, const char *name)
{
   return MEM_STRDUP_OR_DIE(
      *static_cast<char *const *>(ConfigPrefLookup(name, &defaultValue, DICT_STRING)));
}

/*
 *----------------------------------------------------------------------
 * Logging
 *----------------------------------------------------------------------
 */

void
Config_LogLayers(void)
{
   static const struct {
      int layer;
      const char *label;
   } order[] = {
      {CONFIG_LAYER_OVERRIDES, "OVERRIDES"},         {CONFIG_LAYER_VM, "CONFIGURATION"},
      {CONFIG_LAYER_USER_DEFAULTS, "USER DEFAULTS"}, {CONFIG_LAYER_HOST_DEFAULTS, "HOST DEFAULTS"},
      {CONFIG_LAYER_SITE_DEFAULTS, "SITE DEFAULTS"}, {CONFIG_LAYER_LOCKED, "GLOBAL SETTINGS"},
   };
   ConfigInit();
   for (const auto &o : order) {
      const char *path = configState.layerPaths[o.layer];
      if (path != nullptr) {
         Log_Message("DICT --- %s %s \n", o.label, path);
      } else {
         Log_Message("DICT --- %s\n", o.label);
      }
      if (configState.layers[o.layer] != nullptr) {
         Dictionary_Log(configState.layers[o.layer]);
      }
   }
}

/* The layers' lookup for the file operations, whatever source the getters use. */
void *
ConfigLayerLookup(const void *defaultValue, int type, const char *name)
{
   return ConfigLookup(defaultValue, type, name);
}
