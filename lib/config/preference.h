/*
 * preference.h --
 *
 *    Preferences: one process-wide view of the user's and the host's
 *    settings, built from five dictionary files and one in-memory layer,
 *    read through typed getters with defaults. In lookup order (the first
 *    layer that defines a name answers):
 *
 *       1 GLOBAL_SETTINGS    "settings.ini" in the product's machine-wide
 *                            application-data directory (overrides all)
 *       2 (in memory)        empty at start
 *       3 USER_PREFERENCES   "preferences.ini" in the user's application-data
 *                            directory of the product; reloaded when it changes
 *       4 USER_DEFAULTS      "config.ini" in the user's directory
 *       5 HOST_DEFAULTS      "config.ini" in the machine-wide directory
 *       6 SITE_DEFAULTS      the same file, loaded into its own layer
 *
 *    Once the VM process installs its configuration layers
 *    (config/config.h), its layers 0, 4 and 5 answer every getter instead.
 *
 *    Until Preference_Init every getter answers its default. A name that
 *    no layer defines gets its first default recorded in the user layer,
 *    and that default answers from then on.
 *
 *    Threads: getters may be called from any thread. Initialisation, exit
 *    and the reload checks run on the thread that runs the poll loop
 *    (pollDefault/poll.h), which must be set up before Preference_Init
 *    unless Preference_DisablePolling was called; Preference_Exit must
 *    come before the poll loop's exit.
 */
#pragma once

#include <cstdint>

struct KeySafeUserRing;

/*
 * Loads the layers and registers the reload check; keySource (may be
 * NULL) unlocks encrypted preference files. Always true.
 */
bool Preference_InitEx(KeySafeUserRing *keySource);
bool Preference_Init(void);

/* Removes the reload check, closes the change notification, frees every layer. */
void Preference_Exit(void);

/* Before Preference_Init: never register a reload check. */
void Preference_DisablePolling(void);

bool Preference_GetBoolValue(const char *name, bool defaultValue);
int32_t Preference_GetIntValue(const char *name, int32_t defaultValue);
/* 1 TRUE, 0 FALSE, -1 default. */
int32_t Preference_GetTriState(const char *name, int32_t defaultValue);
int64_t Preference_GetInt64(const char *name, int64_t defaultValue);
/*
 * New strings, freed by the caller; a NULL value gives NULL.
 * Preference_GetStringValue stops the process when memory runs out,
 * Preference_GetStringDup returns NULL.
 */
char *Preference_GetStringValue(const char *name, const char *defaultValue);
char *Preference_GetStringDup(const char *name, const char *defaultValue);

/* The same with the name formatted from (format, arguments...) into 1024 bytes. */
bool Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...);
int32_t Preference_GetIntFmt(int32_t defaultValue, const char *fmt, ...);
int32_t Preference_GetTriStateFmt(int32_t defaultValue, const char *fmt, ...);
char *Preference_GetStringDupFmt(const char *defaultValue, const char *fmt, ...);

/*
 * The value of name as a dictionary type (dict/dictionary.h: DICT_STRING,
 * DICT_BOOL, DICT_LONG, DICT_TRISTATE, DICT_INT64), defaultValue pointing
 * at a value of that kind. The result points at a copy that belongs to
 * the calling thread and stays valid until its next Preference_Lookup.
 */
const void *Preference_Lookup(const char *name, const void *defaultValue, int type);

/* Logs the four file layers with their entries. */
void Preference_Log(void);

/* Logs where the five files are looked for. */
void Preference_LogPaths(void);
