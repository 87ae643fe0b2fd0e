/*
 * vmcfgFile.cpp --
 *
 *    Load and save of configuration files through VMDB trees. A load
 *    reads the file into a dictionary, unlocks it, checks a VM file's
 *    versions and runs the translation of its kind into the tree; a save
 *    loads the existing file (so that keys no step knows keep their
 *    lines), runs the translation from the tree and writes the file only
 *    when a step changed the dictionary. Before every write the devices
 *    whose presence key is FALSE lose their other keys.
 *
 *    The files of the other kinds (preferences, configurations, hints)
 *    are shared by the programs of a user or a host: a missing or broken
 *    one loads as all defaults, and it is written under its file lock.
 *    Kinds that are never loaded or saved stop the process as the
 *    programming errors they are.
 */
#include "vmcfg/vmcfgFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "dict/dictionaryUtil.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/panic.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "file/fileLock.h"
#include "vmcfg/vmcfgDictOps.h"
#include "vmcfg/vmcfgHints.h"
#include "vmcfg/vmcfgInt.h"
#include "vmcfg/vmcfgPrefs.h"
#include "vmcfg/vmcfgTranslate.h"
#include "config/configHwVersion.h"

// Serves both as the limit above which a VM file is refused, unless the file itself allows newer
// versions, and as the version given to older files whose snapshot version is 2 or more.
enum { VMCFG_NEWEST_CONFIG_VERSION = 8 };

/* How long a save of a shared configuration file waits for the file's lock. */
enum { VMCFG_FILE_LOCK_WAIT_MS = 2500 };

/* The presence key of a device ends with this suffix ("ide0:0.present"). */
static const char kPresentSuffix[] = ".present";
// Counts the dot and the seven letters but not the terminating null. It has to change together
// with the suffix text, because CollectAbsentDevice does its pointer arithmetic with it.
enum { PRESENT_SUFFIX_LEN = 8 };

namespace {

// Owns one dictionary for the length of a load or save, so the many early returns need no cleanup
// of their own. Creation can fail, so users test d before the first call. Copying is deleted
// because two holders would destroy the same dictionary.
struct DictHolder {
   Dictionary *d = Dictionary_Create();
   DictHolder() = default;
   DictHolder(const DictHolder &) = delete;
   DictHolder &operator=(const DictHolder &) = delete;
   ~DictHolder()
   {
      if (d != nullptr) {
         Dictionary_Destroy(d);
      }
   }
};

/* Hands a copy of the pending user messages to *message and clears them; -7 when the copy fails. */
VmdbError
TakeMessages(char **message)
{
   VmdbError err = VMDB_S_OK;
   if (message != nullptr) {
      // No pending text gives an empty string rather than null, so a null *message after this call
      // means that the copy failed. The copy is the caller's to free, and an earlier value of
      // *message is overwritten without being freed.
      const char *text = Msg_GetMessages();
      *message = strdup(text != nullptr ? text : "");
      if (*message == nullptr) {
         err = VMDB_E_NO_MEMORY;
      }
   }
   // Runs also when the caller passed no message pointer or the copy failed, so that old text does
   // not show up as the reason of a later operation.
   Msg_Reset(false);
   return err;
}

// The kind is logged first because the panic text carries just the source position.
void
StopUnsupported(VmCfgFileKind kind)
{
   Log_Message("VmCfg: configuration file kind %u is not loaded or saved\n", kind);
   Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}


/*
 * The file a load or save works on: the one given, else the kind's
 * default file; 1 when the kind has none, -6 for kind 0 without a file.
 */
VmdbError
ResolveFile(VmCfgFileKind kind, const char *file, std::string *path)
{
   if (file == nullptr) {
      // A VM's configuration has no default place, so a missing name is the caller's error here,
      // while for the other kinds it selects the default file.
      if (kind == VMCFG_FILE_VM) {
         return VMDB_E_INVALID_ARG;
      }
      char *defaultPath = VmdbVmCfgUtil_DefaultConfigPath(kind);
      if (defaultPath == nullptr) {
         // Positive, so callers that test for err < 0 do not take it as a failure. LoadConfig and
         // SaveConfig compare with VMDB_S_OK instead and stop here too, since path is still empty.
         return 1;
      }
      *path = defaultPath;
      free(defaultPath);
   } else {
      *path = file;
   }
   return VMDB_S_OK;
}

/* The versions of a VM configuration and its translation into the tree. */
VmdbError
VmCfg_CheckVersionsAndTranslate(VmdbCtx *ctx, const VmCfgDictOps *ops, const char *file,
                                const char *treePath, const char *rawTreePath,
                                uint32_t *configVersion, uint32_t *hwVersion, char **message)
{
   Dictionary *d = ops->dictionary;
   // Asked before the reads below, whose default of 1 would make a file without a version look
   // like a version 1 file.
   if (ops->isUnset(d, "config.version")) {
      Msg_Append("@&!*@*@(msg.vmcfg.noConfigVersion)The configuration file \"%s\" does not "
                 "say which configuration version it has.\n", file);
      TakeMessages(message);
      return VMDB_E_CORRUPT_FILE;
   }
   // The cast turns a negative number into a very large one: -1 becomes 4294967295 and is handled
   // below as too new.
   uint32_t cfg = (uint32_t)ops->getLong(d, 1, "config.version");
   // A snapshot version of 2 or more lifts an older configuration to the newest version:
   // config.version 6 with snapshot.version 2 is translated as 8. An absent snapshot.version reads
   // as 1 and changes nothing.
   if (cfg < VMCFG_NEWEST_CONFIG_VERSION && ops->getLong(d, 1, "snapshot.version") >= 2) {
      cfg = VMCFG_NEWEST_CONFIG_VERSION;
   }
   // The key that permits a newer version is read from the same file, so the permission belongs to
   // that one configuration. It defaults to false, and the version then goes on to the translation
   // as it stands.
   if (cfg > VMCFG_NEWEST_CONFIG_VERSION &&
       !ops->getBool(d, false, VMCFG_ALLOW_NEWER_CONFIG_KEY)) {
      Msg_Append("@&!*@*@(msg.vmcfg.configTooNew)The configuration file \"%s\" was made by a "
                 "newer version of this product (configuration version %u).\n", file, cfg);
      TakeMessages(message);
      return VMDB_E_CORRUPT_FILE;
   }
   uint32_t hw = (uint32_t)ops->getLong(d, 1, "virtualHW.version");
   // An absent hardware version and an explicit 1 both arrive here as 1, and both are replaced by
   // the version that belongs to the configuration version. That uses cfg after the snapshot
   // adjustment above, so the order of the two steps matters.
   if (hw == 1) {
      std::string text = std::to_string(cfg);
      hw = (uint32_t)VmCfgHwCheck_HwVersionForConfigVersion(text.c_str());
   }
   *configVersion = cfg;
   *hwVersion = hw;

   // The versions are handed out before this point, so a caller receives them even when the
   // translation then fails; the refusals above leave them untouched.
   VmdbError err = Vmdb_SetCurrentPath(ctx, treePath);
   if (err >= 0) {
      err = VmdbVmCfgUtil_TranslateToTree(ctx, file, ops, cfg, hw);
   }
   // The raw entries go to a second tree, after the translated one succeeded. Without a raw path
   // the step is skipped and the result of the translation stands.
   if (err >= 0 && rawTreePath != nullptr) {
      err = Vmdb_SetCurrentPath(ctx, rawTreePath);
      if (err >= 0) {
         err = VmCfg_DictToRawEntries(ops, ctx);
      }
   }
   return err;
}

// Iteration callback that gathers the key prefixes of absent devices into the vector behind data.
// It changes nothing in the dictionary, which is being walked at that moment.
void
CollectAbsentDevice(const char *key, const char *value, int, void *data)
{
   size_t len = strlen(key);
   // The length test comes first, since a shorter key would put the comparison before the start of
   // the string.
   if (len < PRESENT_SUFFIX_LEN ||
       strcasecmp(key + len - PRESENT_SUFFIX_LEN, kPresentSuffix) != 0) {
      return;
   }
   bool invalid = false;
   bool present = Dictionary_ParseBool(value, &invalid);
   // Text that does not parse as a boolean leaves the device alone: its keys are dropped just for
   // a clear FALSE.
   if (!invalid && !present) {
      // Cuts off the word but keeps the dot: ide0:0.present has 14 characters, 14 - 7 leaves
      // ide0:0. as the prefix. Without the dot, the prefix ide1:1 would also match keys of
      // ide1:10.
      static_cast<std::vector<std::string> *>(data)->emplace_back(
         key, len - (PRESENT_SUFFIX_LEN - 1));
   }
}

}  // namespace

/*
 * Drops every key of a device whose presence key is FALSE, keeping the
 * presence key itself as FALSE.
 */
static void
VmCfg_PruneAbsentDevices(const VmCfgDictOps *ops)
{
   // Works in two passes, first collecting and then removing, so that entries do not disappear
   // under the running iteration. Read defaults are left out, so a presence key that was merely
   // asked for does not count as a device.
   std::vector<std::string> prefixes;
   ops->iterate(ops->dictionary, CollectAbsentDevice, &prefixes, false);
   for (const std::string &prefix : prefixes) {
      // The prefix also covers the presence key, so FALSE has to be set after the removal; the
      // other way round it would be lost.
      ops->unsetPrefix(ops->dictionary, prefix.c_str());
      ops->setBool(ops->dictionary, false, (prefix + "present").c_str());
   }
}

char *
VmdbVmCfgUtil_DefaultConfigPath(VmCfgFileKind kind)
{
   // Preferences and hints share one file, as do the two host configuration kinds. A save
   // therefore has to load the existing file first, or it would drop the entries of the other
   // kind. The caller frees the returned path.
   switch (kind) {
   case VMCFG_FILE_USER_PREFS:
   case VMCFG_FILE_USER_HINTS:
      return W32Util_GetAppDataPathWith("preferences.ini");
   case VMCFG_FILE_USER_CONFIG:
      return W32Util_GetAppDataPathWith("config.ini");
   case VMCFG_FILE_HOST_CONFIG:
   case VMCFG_FILE_HOST_CONFIG2:
      return W32Util_GetProductAppDataDir("config.ini");
   case VMCFG_FILE_HOST_SETTINGS:
      return W32Util_GetProductAppDataDir("settings.ini");
   default:
      return nullptr;
   }
}

/*
 * The translation of a load by kind, with the dictionary loaded and
 * unlocked. A user configuration is translated, then the user's
 * preferences are loaded over it into the same tree.
 */
static VmdbError
VmCfgTranslateLoad(VmdbCtx *ctx, VmCfgFileKind kind, const VmCfgDictOps *ops, const char *file,
                   KeyLocatorState *keyA, KeySafeUserRing *keyB, const char *treePath,
                   const char *rawTreePath, uint32_t *cfg, uint32_t *hw, char **message)
{
   // The VM kind sets the tree path itself, after its version checks, so a refused file does not
   // move the context or touch the tree.
   if (kind == VMCFG_FILE_VM) {
      return VmCfg_CheckVersionsAndTranslate(ctx, ops, file, treePath, rawTreePath, cfg, hw,
                                             message);
   }
   VmdbError err = Vmdb_SetCurrentPath(ctx, treePath);
   if (err < 0) {
      return err;
   }
   switch (kind) {
   case VMCFG_FILE_HOST_CONFIG:
      return VmCfg_HostConfigToTree(ctx, ops);
   case VMCFG_FILE_USER_HINTS:
      return VmCfg_HintsToTree(ctx, ops);
   default:
      err = VmCfg_UserPrefsToTree(ctx, ops);
      if (err >= 0 && kind == VMCFG_FILE_USER_CONFIG) {
         // Both loads write to the same tree path, so a preference read second replaces the value
         // the configuration file gave. The recursion is one level deep, because the preferences
         // kind does not come back to this branch. File and version pointers are null: the default
         // file is used and no versions are reported.
         err = VmdbVmCfgUtil_LoadConfig(ctx, VMCFG_FILE_USER_PREFS, nullptr, keyA, keyB,
                                        treePath, nullptr, nullptr, nullptr, message);
      }
      return err;
   }
}

VmdbError
VmdbVmCfgUtil_LoadConfig(VmdbCtx *ctx, VmCfgFileKind kind, const char *file,
                         KeyLocatorState *keyA, KeySafeUserRing *keyB, const char *treePath,
                         const char *rawTreePath, uint32_t *configVersion, uint32_t *hwVersion,
                         char **message)
{
   VmCfgSavedPath saved(ctx);
   // Starts with no pending messages, so that text found after a failed load below belongs to this
   // load.
   Msg_Reset(false);
   if (kind > VMCFG_FILE_USER_HINTS) {
      StopUnsupported(kind);
   }
   std::string path;
   VmdbError resolved = ResolveFile(kind, file, &path);
   if (resolved != VMDB_S_OK) {
      return resolved;
   }

   DictHolder dict;
   if (dict.d == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   // For the shared kinds a failure is not an error: the steps then run over a dictionary without
   // the file's values, and their defaults fill the tree.
   if (!Dictionary_Load(dict.d, path.c_str(), 0)) {
      if (kind != VMCFG_FILE_VM) {
         /* A shared file that is missing or unreadable loads as all defaults. */
         Msg_Reset(false);
      } else {
         VmdbError err = VMDB_E_CORRUPT_FILE;
         if (Msg_HasPending()) {
            // Running out of memory while copying the text outranks the corrupt-file error,
            // because the caller would otherwise look for a message that does not exist.
            VmdbError copied = TakeMessages(message);
            err = copied < 0 ? copied : err;
         }
         Log_Message("VmCfg: cannot load the configuration file \"%s\"\n", path.c_str());
         return err;
      }
   }
   // Comes before the translation, which reads through the ops table and needs an encrypted
   // dictionary opened. Failure is reported as a missing key for all kinds, the shared ones
   // included.
   if (!Dictionary_Unlock(dict.d, keyA, keyB, 0)) {
      return VMDB_E_NO_KEY;
   }
   VmCfgDictOps ops;
   VmdbVmCfgUtil_InitDictOps(&ops, dict.d);
   uint32_t cfg = 0, hw = 0;
   VmdbError err = VmCfgTranslateLoad(ctx, kind, &ops, path.c_str(), keyA, keyB, treePath,
                                      rawTreePath, &cfg, &hw, message);
   // Zero means that no version was determined, as for the kinds other than a VM file or a refused
   // VM file. The caller's variable then keeps its old value.
   if (configVersion != nullptr && cfg != 0) {
      *configVersion = cfg;
   }
   if (hwVersion != nullptr && hw != 0) {
      *hwVersion = hw;
   }
   return err;
}

/*
 * Enters the value of the newest request of the state node at treePath:
 * 1 when there is none (nothing to save).
 */
static VmdbError
VmCfgEnterNewestRequest(VmdbCtx *ctx, const char *treePath)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx, treePath);
   if (err >= 0) {
      err = Vmdb_IsUnset(ctx, "new");
   }
   // Stops both on an error, below zero, and on 1, when no request is waiting; SaveConfig then
   // sees changed still at 0 and writes nothing.
   if (err != 0) {
      return err;
   }
   // The path is relative to treePath, entered above.
   return Vmdb_SetCurrentPath(ctx, "new/val");
}

/*
 * The translation of a save by kind, from the tree into the loaded
 * dictionary; raises *changed when it wrote an entry.
 */
static VmdbError
VmCfgTranslateSave(VmdbCtx *ctx, VmCfgFileKind kind, const VmCfgDictOps *ops,
                   const char *treePath, const char *rawTreePath, uint32_t configVersion,
                   uint32_t hwVersion, bool useInputValue, uint8_t *changed)
{
   VmdbError err;
   switch (kind) {
   case VMCFG_FILE_VM:
      // Versions 0 and 1 stand for unknown here and leave the file's own entry as it is. Stamping
      // a version does not raise *changed, so it reaches the file together with some other change.
      if (configVersion > 1) {
         ops->setLong(ops->dictionary, (int32_t)configVersion, "config.version");
      }
      if (hwVersion > 1) {
         ops->setLong(ops->dictionary, (int32_t)hwVersion, "virtualHW.version");
      }
      // One source or the other: with a raw path the raw entries are copied back and treePath is
      // not looked at, so it may be null.
      if (rawTreePath != nullptr) {
         err = Vmdb_SetCurrentPath(ctx, rawTreePath);
         return err < 0 ? err : VmCfg_RawEntriesToDict(ctx, ops, changed);
      }
      err = Vmdb_SetCurrentPath(ctx, treePath);
      return err < 0 ? err
                     : VmdbVmCfgUtil_Translate(ctx, ops, configVersion, hwVersion, changed);
   case VMCFG_FILE_HOST_CONFIG:
      // The input form uses val relative to wherever the caller left the context, so the caller
      // must stand on the right node before saving.
      err = Vmdb_SetCurrentPath(ctx, useInputValue ? "val" : treePath);
      return err < 0 ? err : VmCfg_HostConfigToDict(ctx, ops, changed);
   case VMCFG_FILE_USER_HINTS: {
      err = VmCfgEnterNewestRequest(ctx, treePath);
      if (err != 0) {
         return err;
      }
      bool reset = false;
      // The context stands at new/val after the step above, so this path reaches new/param/reset,
      // the parameter beside the request's value.
      err = Vmdb_GetBool(ctx, "../param/reset", &reset);
      if (err >= 0) {
         err = VmCfg_HintsToDict(ctx, ops, changed);
      }
      // The reset comes after the request's own hints are in the dictionary, so it has the last
      // word. VmCfg_ResetHints has no changed argument, which is why the flag is raised by hand;
      // without it a request that merely resets would not be written.
      if (err >= 0 && reset) {
         VmCfg_ResetHints(ops);
         *changed = 1;
      }
      return err;
   }
   default:
      err = VmCfgEnterNewestRequest(ctx, treePath);
      return err != 0 ? err : VmCfg_UserPrefsToDict(ctx, ops, changed);
   }
}

/*
 * Writes the dictionary to path, under the file's lock for every kind
 * but a VM's configuration; false with user messages pending (the lock's
 * or the dictionary's reasons) when it could not.
 */
static bool
VmCfgWriteFile(Dictionary *d, VmCfgFileKind kind, const char *path)
{
   // Stays null for a VM configuration, which takes no lock here; the unlock below depends on
   // that.
   void *token = nullptr;
   if (kind != VMCFG_FILE_VM) {
      int lockErr = 0;
      token = FileLock_Lock(path, false, VMCFG_FILE_LOCK_WAIT_MS, &lockErr);
      if (token == nullptr) {
         Msg_Append("@&!*@*@(msg.vmcfg.lockFailed)Cannot lock the configuration file \"%s\": "
                    "%s.\n",
                    path, lockErr == 0 ? "Lock timed out" : strerror(lockErr));
         Log_Message("VmCfg: cannot lock the configuration file \"%s\"\n", path);
         return false;
      }
   }
   bool written = Dictionary_Write(d, path);
   if (!written) {
      Log_Message("VmCfg: cannot write the configuration file \"%s\"\n", path);
   }
   // Done after a failed write as well, so the lock is not left behind. A failed unlock is logged
   // but does not change the answer, because the data is already written or not.
   if (token != nullptr && FileLock_Unlock(path, token) != 0) {
      Log_Message("VmCfg: cannot unlock the configuration file \"%s\"\n", path);
   }
   return written;
}

VmdbError
VmdbVmCfgUtil_SaveConfig(VmdbCtx *ctx, VmCfgFileKind kind, const char *file, bool mustLoad,
                         KeyLocatorState *keyA, KeySafeUserRing *keyB, const char *treePath,
                         const char *rawTreePath, uint32_t configVersion, uint32_t hwVersion,
                         char **message, bool useInputValue)
{
   VmCfgSavedPath saved(ctx);
   // A user configuration can be loaded but not saved, so this check is stricter than the one in
   // LoadConfig.
   if (kind == VMCFG_FILE_USER_CONFIG || kind > VMCFG_FILE_USER_HINTS) {
      StopUnsupported(kind);
   }
   std::string path;
   VmdbError resolved = ResolveFile(kind, file, &path);
   if (resolved != VMDB_S_OK) {
      return resolved;
   }
   // Refuses a read-only file before any work is done. A file that does not exist yet passes,
   // since the save may create it.
   if (FileIO_CheckAccess(path.c_str(), FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS &&
       FileIO_CheckAccess(path.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      return VMDB_E_ACCESS_DENIED;
   }

   DictHolder dict;
   if (dict.d == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   if (!Dictionary_Load(dict.d, path.c_str(), 0)) {
      const char *pending = Msg_GetMessages();
      Log_Message("VmCfg: cannot load the configuration file \"%s\": %s\n", path.c_str(),
                  pending != nullptr ? pending : "");
      Msg_Reset(false);
      // With mustLoad a file that cannot be read ends the save; otherwise the save goes on as if
      // the file were new.
      if (mustLoad) {
         return VMDB_E_FILE_NOT_FOUND;
      }
      // Drops whatever a failed load may have left, so that the new file holds nothing but what
      // the translation writes.
      Dictionary_Clear(dict.d);
   }
   if (!Dictionary_Unlock(dict.d, keyA, keyB, 0)) {
      return VMDB_E_NO_KEY;
   }
   VmCfgDictOps ops;
   VmdbVmCfgUtil_InitDictOps(&ops, dict.d);

   uint8_t changed = 0;
   VmdbError err = VmCfgTranslateSave(ctx, kind, &ops, treePath, rawTreePath, configVersion,
                                      hwVersion, useInputValue, &changed);
   // Both an error and an untouched dictionary end here without writing. A positive status passes
   // through, so the caller can still see that there was no request.
   if (err < 0 || !changed) {
      return err;
   }

   // Runs just before a write that is due anyway: leftover keys of absent devices are not by
   // themselves a reason to rewrite the file.
   VmCfg_PruneAbsentDevices(&ops);
   if (!VmCfgWriteFile(dict.d, kind, path.c_str())) {
      // VMDB_E_MESSAGE tells the caller that the reason is in the message text; VMDB_E_FAIL is for
      // a failed write that left no text behind.
      if (Msg_HasPending()) {
         VmdbError copied = TakeMessages(message);
         return copied < 0 ? copied : VMDB_E_MESSAGE;
      }
      return VMDB_E_FAIL;
   }
   return err;
}

VmdbError
VmdbVmCfgUtil_LoadConfigKind(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                             KeySafeUserRing *keyB, VmCfgFileKind kind, char **message)
{
   return VmdbVmCfgUtil_LoadConfig(ctx, kind, nullptr, keyA, keyB, treePath, nullptr, nullptr,
                                   nullptr, message);
}

VmdbError
VmdbVmCfgUtil_LoadConfigFile(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                             KeySafeUserRing *keyB, VmCfgFileKind kind, const char *file,
                             char **message)
{
   return VmdbVmCfgUtil_LoadConfig(ctx, kind, file, keyA, keyB, treePath, nullptr, nullptr,
                                   nullptr, message);
}

// Both version pointers must be valid, unlike in LoadConfig: the zeros stored first tell the
// caller that no version was determined.
VmdbError
VmdbVmCfgUtil_LoadVmConfig(VmdbCtx *ctx, const char *file, KeyLocatorState *keyA,
                           KeySafeUserRing *keyB, const char *treePath, const char *rawTreePath,
                           uint32_t *configVersion, uint32_t *hwVersion, char **message)
{
   *configVersion = 0;
   *hwVersion = 0;
   return VmdbVmCfgUtil_LoadConfig(ctx, VMCFG_FILE_VM, file, keyA, keyB, treePath, rawTreePath,
                                   configVersion, hwVersion, message);
}

VmdbError
VmdbVmCfgUtil_LoadVmState(VmdbCtx *ctx, const char *vmBase, const char *file,
                          KeyLocatorState *keyA, KeySafeUserRing *keyB, char **message)
{
   VmCfgSavedPath saved(ctx);
   char tree[VMDB_PATH_SIZE];
   char raw[VMDB_PATH_SIZE];
   // Absolute paths are built up front because the load moves the context's current path between
   // the two trees.
   VmdbError err = Vmdb_MakeAbsPath(vmBase, "qor/cfgState/val/", tree);
   if (err >= 0) {
      err = Vmdb_MakeAbsPath(vmBase, "qor/rawCfgState/val/", raw);
   }
   if (err < 0) {
      return err;
   }
   uint32_t cfg = 0, hw = 0;
   err = VmdbVmCfgUtil_LoadVmConfig(ctx, file, keyA, keyB, tree, raw, &cfg, &hw, message);
   if (err >= 0) {
      // The load has moved the current path, so the base is entered again for the relative paths
      // below. The versions are published after a successful load; a failed one leaves the earlier
      // values in the tree.
      err = Vmdb_SetCurrentPath(ctx, vmBase);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "qor/cfgVersion", (int32_t)cfg);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "qor/hwVersion", (int32_t)hw);
   }
   return err;
}

VmdbError
VmdbVmCfgUtil_LoadHostSettings(VmdbCtx *ctx, const char *base, KeyLocatorState *keyA,
                               KeySafeUserRing *keyB)
{
   char tree[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_MakeAbsPath(base, "settingsState/val/", tree);
   if (err < 0) {
      return err;
   }
   return VmdbVmCfgUtil_LoadConfig(ctx, VMCFG_FILE_HOST_CONFIG, nullptr, keyA, keyB, tree,
                                   nullptr, nullptr, nullptr, nullptr);
}

VmdbError
VmdbVmCfgUtil_SaveConfigKind(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                             KeySafeUserRing *keyB, VmCfgFileKind kind, char **message)
{
   return VmdbVmCfgUtil_SaveConfig(ctx, kind, nullptr, false, keyA, keyB, treePath, nullptr, 0,
                                   0, message, false);
}

VmdbError
VmdbVmCfgUtil_SaveConfigFile(VmdbCtx *ctx, const char *treePath, KeyLocatorState *keyA,
                             KeySafeUserRing *keyB, VmCfgFileKind kind, const char *file,
                             char **message)
{
   return VmdbVmCfgUtil_SaveConfig(ctx, kind, file, false, keyA, keyB, treePath, nullptr, 0, 0,
                                   message, false);
}

VmdbError
VmdbVmCfgUtil_SaveConfigInput(VmdbCtx *ctx, const char *path, KeyLocatorState *keyA,
                              KeySafeUserRing *keyB, VmCfgFileKind kind, char **message)
{
   return VmdbVmCfgUtil_SaveConfig(ctx, kind, nullptr, false, keyA, keyB, nullptr, path, 0, 0,
                                   message, true);
}

VmdbError
VmdbVmCfgUtil_SaveHostConfig(VmdbCtx *ctx, const char *base, KeyLocatorState *keyA,
                             KeySafeUserRing *keyB, char **message)
{
   char state[VMDB_PATH_SIZE];
   char request[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_MakeAbsPath(base, "settingsState/", state);
   if (err >= 0) {
      err = Vmdb_MakeAbsPath(state, "new/val/", request);
   }
   if (err < 0) {
      return err;
   }
   {
      // The guard lives in this block alone, so it is gone before SaveConfig sets up its own.
      VmCfgSavedPath saved(ctx);
      err = Vmdb_SetCurrentPath(ctx, state);
      if (err >= 0) {
         err = Vmdb_IsUnset(ctx, "new");
      }
   }
   // IsUnset answers 1 when no request is waiting, and that value is returned as it is; 0 means
   // that a request exists and the save goes on.
   if (err != 0) {
      return err;
   }
   return VmdbVmCfgUtil_SaveConfig(ctx, VMCFG_FILE_HOST_CONFIG, nullptr, false, keyA, keyB,
                                   request, nullptr, 0, 0, message, false);
}

VmdbError
VmdbVmCfgUtil_SaveVmConfig(VmdbCtx *ctx, const char *file, bool mustLoad, KeyLocatorState *keyA,
                           KeySafeUserRing *keyB, const char *treePath, const char *rawTreePath,
                           uint32_t configVersion, uint32_t hwVersion, char **message)
{
   return VmdbVmCfgUtil_SaveConfig(ctx, VMCFG_FILE_VM, file, mustLoad, keyA, keyB, treePath,
                                   rawTreePath, configVersion, hwVersion, message, false);
}

VmdbError
VmdbVmCfgUtil_SaveVmState(VmdbCtx *ctx, const char *vmBase, const char *file, bool mustLoad,
                          KeyLocatorState *keyA, KeySafeUserRing *keyB, const char *changedPath,
                          char **message)
{
   VmCfgSavedPath saved(ctx);
   VmdbError err = Vmdb_SetCurrentPath(ctx, vmBase);
   if (err < 0) {
      return err;
   }
   // An absent version falls back to 1, which the save treats as unknown, so the file keeps the
   // version it has.
   int32_t cfg = 1, hw = 1;
   if (Vmdb_GetInt(ctx, "qor/cfgVersion", &cfg) < 0) {
      cfg = 1;
   }
   if (Vmdb_GetInt(ctx, "qor/hwVersion", &hw) < 0) {
      hw = 1;
   }
   size_t baseLen = strlen(vmBase);
   // Takes the part of changedPath below the base: /vm/#1/qor/cfgState/new/val under /vm/#1/
   // leaves qor/cfgState/new/val. The base must end with a slash, or the rest would begin with one
   // and match nothing. A null or foreign path gives an empty rest.
   const char *below = changedPath != nullptr && strncmp(changedPath, vmBase, baseLen) == 0
                          ? changedPath + baseLen
                          : "";
   char source[VMDB_PATH_SIZE];
   // The 16 characters cover the whole literal, so paths below that node match too. Anything else,
   // including an empty rest, is saved from the raw request tree.
   if (strncmp(below, "qor/cfgState/new", 16) == 0) {
      err = Vmdb_MakeAbsPath(vmBase, "qor/cfgState/new/val/", source);
      if (err >= 0) {
         err = VmdbVmCfgUtil_SaveVmConfig(ctx, file, mustLoad, keyA, keyB, source, nullptr,
                                          (uint32_t)cfg, (uint32_t)hw, message);
      }
   } else {
      err = Vmdb_MakeAbsPath(vmBase, "qor/rawCfgState/new/val/", source);
      if (err >= 0) {
         // Passing null for the tree path is allowed because a raw path makes the VM branch of the
         // translation ignore it.
         err = VmdbVmCfgUtil_SaveVmConfig(ctx, file, mustLoad, keyA, keyB, nullptr, source,
                                          (uint32_t)cfg, (uint32_t)hw, message);
      }
   }
   return err;
}
