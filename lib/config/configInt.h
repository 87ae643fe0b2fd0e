/*
 * configInt.h --
 *
 *    The layered configuration's state, shared by the files of the
 *    configuration module (config.cpp: layers, lookups and stores;
 *    configFile.cpp: the ".qor" file, its keys and the key ring;
 *    configChangeLog.cpp: the change log in the event stream;
 *    preference.cpp: the switch of the preference reads) and its tests.
 */
#pragma once

#include <cstdint>

#include "config/config.h"
#include "dict/dictionary.h"
#include "file/fileIO.h"

/* Names the module gives meaning to. */
#define CONFIG_VERSION_OVERRIDE "config.productVersion"  /* a product-version text */
#define CONFIG_NO_WRITE "config.noWrite"                 /* never write the ".qor" */

struct ConfigState {
   bool initialized;
   Dictionary *layers[CONFIG_NUM_LAYERS];
   char *layerPaths[CONFIG_NUM_LAYERS];
   int currentLayer;
   int savedLayer;           /* CONFIG_LAYER_NONE outside a staging batch */

   FileIODescriptor fd;      /* the open ".qor", or closed */
   char *fullPath;
   char *dir;
   char *baseName;
   char *givenPath;
   char *samePath;           /* recognises the same file */
   int64_t modTime;          /* seconds since 1970; 0 when unknown */

   CryptoKey *dataKey;
   KeySafeUserRing *dataKeyCache;
   KeySafeUserRing *ancestorCache;
   KeySafeUserRing *allKeysCache;
   KeyLocatorState *keyRing;

   bool haveOps;
   ConfigProcessOps ops;

   /* The change log. */
   bool logActive;
   void *logEvent;
   int logChannel;
};

/* The state; the layers are created on first use (ConfigInit). */
ConfigState *ConfigGetState(void);
void ConfigInit(void);
/* Creates a layer's empty dictionary when it has none; returns it. */
Dictionary *ConfigEnsureLayer(int layer);
/* The lookup of the getters on the layers (a pointer to the value for the type). */
void *ConfigLayerLookup(const void *defaultValue, int type, const char *name);
/* name=value into a layer (the parse of Config_ParseSetting). */
void ConfigParseInto(int layer, const char *text, bool replace);

/* The preference-style lookup that answers Preference_* once the layers are installed. */
const void *ConfigPrefLookup(const char *name, const void *defaultValue, int type);

/* The change log: a name stored into layer 3, and its set-up / tear-down. */
void ConfigChangeLogStored(const char *name);
void ConfigChangeLogInit(void);
void ConfigChangeLogExit(void);
/* The stream handler (exposed for the tests' stream double). */
void ConfigChangeLogHandler(char *text);
/* Whether the name may enter the stream under the mode word. */
bool ConfigChangeLogFilter(const char *name, uint32_t mode);

/* The file part of Config_Exit. */
void ConfigFileExit(void);
