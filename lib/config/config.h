/*
 * config.h --
 *
 *    The typed configuration of a process: getters and setters whose
 *    names are printf formats (formatted into 1024 bytes, cut at 1023),
 *    the default first for getters and the value first for setters.
 *
 *    Every program reads them from its preferences (config/preference.h)
 *    until it installs the layers (Config_InstallLayers), as the VM
 *    process does at its start. From then on these functions work on
 *    eight dictionaries, searched from 0 upwards (the first that holds a
 *    name answers; writes go to the current layer):
 *
 *       0 LOCKED         "settings.ini" of the machine: nobody may change these
 *       1 OVERRIDES      command-line name=value settings of this run
 *       2 STAGING        a batch of changes being prepared
 *       3 VM             the virtual machine's ".qor" file (Config_Load)
 *       4 USER_DEFAULTS  "config.ini" of the user
 *       5 HOST_DEFAULTS  "config.ini" of the machine
 *       6 SITE_DEFAULTS  the same file, loaded into its own layer
 *       7 BUILTIN        defaults the process computes
 *
 *    and the preferences' own reads (Preference_*) are answered from
 *    layers 0, 4 and 5: never from the ".qor" file or the command line.
 *
 *    A name that no layer holds is created in the current layer as a
 *    default entry holding the caller's default; it is never written to
 *    a file and Config_IsDefault still reports it as default.
 *
 *    The module also owns the ".qor" file (loaded, version-checked, kept
 *    open and written back in place), the keys its settings name
 *    ("dataFileKey", "ancestorDataFileKeys"), the process key ring, and
 *    the log of the file's changes in the virtual machine's event stream
 *    (through the ConfigProcessOps the process hands over).
 *
 *    Threads: none inside; the layers are used from the main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct Dictionary;
struct KeyLocatorState;
struct KeySafeUserRing;
struct CryptoKey;

typedef enum ConfigLayer {
   CONFIG_LAYER_LOCKED = 0,
   CONFIG_LAYER_OVERRIDES = 1,
   CONFIG_LAYER_STAGING = 2,
   CONFIG_LAYER_VM = 3,
   CONFIG_LAYER_USER_DEFAULTS = 4,
   CONFIG_LAYER_HOST_DEFAULTS = 5,
   CONFIG_LAYER_SITE_DEFAULTS = 6,
   CONFIG_LAYER_BUILTIN = 7,
   CONFIG_NUM_LAYERS = 8,
   CONFIG_LAYER_NONE = 8,
} ConfigLayer;

/* The event-stream handler: a text to log into the stream, or NULL to read an entry. */
typedef void (*ConfigStreamHandlerFn)(char *text);

/* The stream entry's header; its length field holds the text's length plus one. */
enum {
   CONFIG_STREAM_HEADER_SIZE = 36,
   CONFIG_STREAM_LENGTH_OFFSET = 32,
   CONFIG_STREAM_MODE_WRITING = 0x2,   /* bit 1 of the mode word */
};

/*
 * What the module needs of the process that runs it. Every member may
 * be NULL; without the table the file is never roaming, there is no
 * change log and no key ring to import.
 *
 * Filled by the program that runs the module and set by Config_InstallLayers:
 * the VM process's Main (apps/qor/startup/qorMain.cpp); the remote console
 * installs none.
 */
struct ConfigProcessOps {
   /* A roaming virtual machine whose session mode is not 4: the file is not held open. */
   bool (*keepFileClosed)(void);
   /* The stream's mode word (bit 1: writing; bit 2: the name-filter form). */
   uint32_t (*streamMode)(void);
   /* A named event of the stream with its handler; NULL on failure. */
   void *(*createEvent)(const char *name, ConfigStreamHandlerFn handler);
   /* The channel number of a name. */
   int (*channelOf)(const char *name);
   /* Posts a text to the event; the handler later receives it (and frees it). */
   void (*postEvent)(void *event, char *text);
   /* Appends one entry to the stream. */
   void (*appendEntry)(int channel, const void *bytes, size_t size);
   /* The next entry of at least minSize bytes (borrowed until releaseEntry); false: none. */
   bool (*takeEntry)(int channel, size_t minSize, const uint8_t **bytes, size_t *size);
   void (*releaseEntry)(int channel);
   void (*reportMismatch)(int channel, size_t size, size_t expected);
   /* The serialised key ring the process was started with (borrowed); false: none. */
   bool (*startKeyRing)(const char **text, size_t *length);
};

/*
 * The VM process's start: the layers answer every Config_* call and the
 * preference reads from now on; ops (copied; may be NULL) are the
 * process's operations, and the change log is set up when they offer a
 * stream. Config_Exit undoes it.
 */
void Config_InstallLayers(const ConfigProcessOps *ops);
bool Config_LayersInstalled(void);

/* ---- Getters ---- */

char *Config_GetString(const char *defaultValue, const char *fmt, ...);
char *Config_GetPlainString(const char *defaultValue, const char *fmt, ...);
char *Config_GetStringOrNull(const char *defaultValue, const char *fmt, ...);
bool Config_GetBool(bool defaultValue, const char *fmt, ...);
/* Config_GetBool with the name formatted into a 1024-byte buffer (longer names are cut). */
bool Config_GetBoolFmt(bool defaultValue, const char *fmt, ...);
bool Config_GetPlainBool(bool defaultValue, const char *fmt, ...);
int32_t Config_GetLong(int32_t defaultValue, const char *fmt, ...);
int64_t Config_GetInt64(int64_t defaultValue, const char *fmt, ...);
double Config_GetDouble(double defaultValue, const char *fmt, ...);
/* 1 TRUE, 0 FALSE, -1 "default", "dontcare" or "auto". */
int32_t Config_GetTriple(int32_t defaultValue, const char *fmt, ...);
/* A copy of the choice (spelled as listed) the value equals without case, else of the default. */
char *Config_GetEnum(const char *defaultValue, const char *const *choices, const char *fmt, ...);

/* ---- Setters (into the current layer; refused for a locked name) ---- */

void Config_SetUntyped(const char *text, const char *fmt, ...);
void Config_SetString(const char *value, const char *fmt, ...);
void Config_SetPlainString(const char *value, const char *fmt, ...);
void Config_SetBool(bool value, const char *fmt, ...);
void Config_SetPlainBool(bool value, const char *fmt, ...);
void Config_SetLong(int32_t value, const char *fmt, ...);
void Config_SetPlainLong(int32_t value, const char *fmt, ...);
void Config_SetInt64(int64_t value, const char *fmt, ...);

/* ---- Other queries and changes ---- */

/* True when no layer holds the name other than as a default entry. */
bool Config_IsDefault(const char *fmt, ...);
/* Remove the name / every name that begins with the text, without case, from all layers. */
void Config_Unset(const char *fmt, ...);
void Config_UnsetPrefix(const char *fmt, ...);
/* The value text of the first layer that holds the name (borrowed from the entry), or NULL. */
const char *Config_GetAsText(const char *name);
/*
 * The value text of the name in one layer (0-7), or in the first layer
 * that holds it (CONFIG_LAYER_NONE): true with *value borrowed from the
 * entry, false with NULL when unset there.
 */
bool Config_LookupValue(int layer, const char *name, const char **value);
/* Selects the layer writes go to; returns the previous one. */
int Config_SetCurrentLayer(int layer);
/* Changes the effective value of a setting of the virtual machine (file or override). */
void Config_SetEffective(const char *name, const char *value);
typedef void (*ConfigIterateFn)(const char *name, const char *value, int index, void *data);
/* Iterates the merge of layers 3 and 1 (an override beats the file) / the current layer. */
int Config_IterateEffective(ConfigIterateFn fn, void *data, bool withDefaults);
int Config_IterateCurrentLayer(ConfigIterateFn fn, void *data, bool withDefaults);
/*
 * The step after a layer of defaults was read (the current layer): its
 * default entries stay defaults, never explicit values; their number.
 */
int Config_CommitDefaults(void);
/*
 * Calls fn for every entry of the configuration file as it is on disk
 * (read into a dictionary of its own, unlocked with the process key ring);
 * flags are passed on as Dictionary_Iterate's includeDefaults. The number
 * of entries, 0 without a file or when it cannot be read.
 */
int Config_IterateFile(ConfigIterateFn fn, void *data, int flags);
/*
 * Stores the value text in the current layer unless the file's layer
 * already holds that same text; a name under CONFIG_GUESTVAR_PREFIX (the
 * guest variables of the VM process) is always stored.
 */
#define CONFIG_GUESTVAR_PREFIX "guestvars."
void Config_CopyFromFile(const char *name, const char *value);
/* One name=value text into layer 1 (see config.cpp). */
void Config_ParseSetting(const char *text, bool replace);

void Config_BeginStaging(void);
void Config_CommitStaging(void);
void Config_AbortStaging(void);

/* Reads of layers 0, 4 and 5 that never create entries. */
bool Config_GetPrefBool(bool defaultValue, const char *name);
int32_t Config_GetPrefLong(int32_t defaultValue, const char *name);
/* A new copy of the value or of the default (the library-directory callback's form). */
char *Config_GetPrefStringCopy(const char *defaultValue, const char *name);

/* Writes every layer to the log. */
void Config_LogLayers(void);

/* ---- The configuration file ---- */

bool Config_Load(const char *path);
bool Config_SetFile(const char *path);
bool Config_Write(void);
/* Config_Write; on failure the pending messages are logged and cleared. */
bool Config_Save(void);
char *Config_GetFileNameCopy(void);
char *Config_GetDirCopy(void);
char *Config_GetBaseNameCopy(void);
bool Config_IsFileWritable(void);
/* "config.version" (default "1") compared with the dotted version text. */
int Config_CompareVersion(const char *version);
void Config_SetConfigVersion(const char *defaultText);
void Config_ApplyHWVersion(int32_t defaultVersion);

Dictionary *Config_GetMainDict(void);
CryptoKey *Config_GetCryptoKey(void);
KeySafeUserRing *Config_GetKeyCache(void);
KeySafeUserRing *Config_GetAllKeysCache(void);
KeyLocatorState *Config_GetKeyRing(void);
bool Config_CreateKeyRing(void);
bool Config_ImportKeyRing(void);
void Config_DestroyKeyRing(void);

/* Frees every layer, forgets the file and the change log; the next use starts afresh. */
void Config_Exit(void);

/* ---- The change log's device operations (registered by the device registry) ---- */

void Config_ChangeLogPowerOn(void);
void Config_ChangeLogRemove(void);
/* Activates the log exactly when the checkpoint's state value is 6. */
void Config_ChangeLogCheckpoint(int state);
