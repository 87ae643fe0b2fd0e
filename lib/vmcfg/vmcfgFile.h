/*
 * vmcfgFile.h --
 *
 *    Configuration files in and out of VMDB trees: the file kinds with
 *    their default files, the version rules of a virtual machine's
 *    configuration file, load and save, and the entry points the host
 *    services call.
 *
 *    Every function saves the context's current path on entry and
 *    restores it on every exit. Key material A and B are handed to the
 *    dictionary's unlock unchanged (both NULL for a plain file). An out
 *    message, when asked for, receives a new string (free() it) with the
 *    pending user messages on -58 and -44.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct KeyLocatorState;
struct KeySafeUserRing;

typedef uint32_t VmCfgFileKind;
enum : VmCfgFileKind {
   VMCFG_FILE_VM = 0,             /* one VM's configuration file; always named by the caller */
   VMCFG_FILE_USER_PREFS = 1,     /* "preferences.ini" of the user */
   VMCFG_FILE_HOST_CONFIG = 2,    /* "config.ini" of the host */
   VMCFG_FILE_USER_CONFIG = 3,    /* "config.ini" of the user */
   VMCFG_FILE_USER_HINTS = 4,     /* "preferences.ini" of the user, its hints */
   VMCFG_FILE_HOST_SETTINGS = 5,  /* "settings.ini" of the host */
   VMCFG_FILE_HOST_CONFIG2 = 6,   /* "config.ini" of the host, second name */
};

/*
 * The boolean key of a VM configuration that admits a configuration
 * version above the newest this code knows (8).
 */
#define VMCFG_ALLOW_NEWER_CONFIG_KEY "config.allowNewerVersion"

/* The default file of a kind (new string); NULL for kind 0 and unknown kinds. */
char *VmdbVmCfgUtil_DefaultConfigPath(VmCfgFileKind kind);

/*
 * Loads into treePath, the value tree. A missing or unreadable file of a
 * kind other than 0 loads as all defaults; a user configuration (kind 3)
 * is followed by a load of the user's preferences into the same tree.
 */
VmdbError VmdbVmCfgUtil_LoadConfig(VmdbCtx *ctx, VmCfgFileKind kind, const char *file,
                                   KeyLocatorState *keyA, KeySafeUserRing *keyB,
                                   const char *treePath, const char *rawTreePath,
                                   uint32_t *configVersion, uint32_t *hwVersion, char **message);

/*
 * Saves from the tree into the file, writing it only when the
 * translation changed the dictionary. For the preferences and the hints
 * (kinds 1 and 4) treePath is the state node: its newest request's value
 * is saved, and without a request the result is 1. For the host's
 * configuration (kind 2) useInputValue takes "val" below the current
 * path instead of treePath. Every kind but 0 is written under the file's
 * lock, waited for up to 2500 ms; a lock not taken fails the save with
 * -44 and a message naming the file.
 */
VmdbError VmdbVmCfgUtil_SaveConfig(VmdbCtx *ctx, VmCfgFileKind kind, const char *file,
                                   bool mustLoad, KeyLocatorState *keyA, KeySafeUserRing *keyB,
                                   const char *treePath, const char *rawTreePath,
                                   uint32_t configVersion, uint32_t hwVersion, char **message,
                                   bool useInputValue);

VmdbError VmdbVmCfgUtil_LoadConfigKind(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                                       KeySafeUserRing *keyB, VmCfgFileKind kind,
                                       char **message);
VmdbError VmdbVmCfgUtil_LoadConfigFile(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                                       KeySafeUserRing *keyB, VmCfgFileKind kind,
                                       const char *file, char **message);
VmdbError VmdbVmCfgUtil_LoadVmConfig(VmdbCtx *ctx, const char *file, KeyLocatorState *keyA,
                                     KeySafeUserRing *keyB, const char *treePath,
                                     const char *rawTreePath, uint32_t *configVersion,
                                     uint32_t *hwVersion, char **message);
/* Kind 0 load into the VM's "qor/cfgState/val" and raw tree; publishes both versions. */
VmdbError VmdbVmCfgUtil_LoadVmState(VmdbCtx *ctx, const char *vmBase, const char *file,
                                    KeyLocatorState *keyA, KeySafeUserRing *keyB,
                                    char **message);
/* Kind 2 load of the host's default file into base's "settingsState/val"; a missing file loads as defaults. */
VmdbError VmdbVmCfgUtil_LoadHostSettings(VmdbCtx *ctx, const char *base, KeyLocatorState *keyA,
                                         KeySafeUserRing *keyB);
VmdbError VmdbVmCfgUtil_SaveConfigKind(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                                       KeySafeUserRing *keyB, VmCfgFileKind kind,
                                       char **message);
VmdbError VmdbVmCfgUtil_SaveConfigFile(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                                       KeySafeUserRing *keyB, VmCfgFileKind kind,
                                       const char *file, char **message);
/*
 * Save of the kind's default file from "val" below the current path (a
 * command's input); path is handed on as the raw tree path, which the
 * host configuration does not use.
 */
VmdbError VmdbVmCfgUtil_SaveConfigInput(VmdbCtx *ctx, const char *path, KeyLocatorState *keyA,
                                        KeySafeUserRing *keyB, VmCfgFileKind kind,
                                        char **message);
/* Kind 2 save of the host's default file from the newest request of base's "settingsState"; 1 without one. */
VmdbError VmdbVmCfgUtil_SaveHostConfig(VmdbCtx *ctx, const char *base, KeyLocatorState *keyA,
                                       KeySafeUserRing *keyB, char **message);
/* Kind 0 save; with a raw tree path the raw entries are written and the tree path is ignored. */
VmdbError VmdbVmCfgUtil_SaveVmConfig(VmdbCtx *ctx, const char *file, bool mustLoad,
                                     KeyLocatorState *keyA, KeySafeUserRing *keyB,
                                     const char *treePath, const char *rawTreePath,
                                     uint32_t configVersion, uint32_t hwVersion,
                                     char **message);
/*
 * Kind 0 save of a VM whose configuration state changed: from the newest
 * request of "qor/cfgState" when changedPath (below vmBase) is in it,
 * else from the newest request of "qor/rawCfgState".
 */
VmdbError VmdbVmCfgUtil_SaveVmState(VmdbCtx *ctx, const char *vmBase, const char *file,
                                    bool mustLoad, KeyLocatorState *keyA, KeySafeUserRing *keyB,
                                    const char *changedPath, char **message);
