/*
 * policyLegacyUpgrade.cpp --
 *
 *    Converting a machine of the first managed-VM release from undo points
 *    to the multiple-snapshot layout (PolicyLegacyUpgradeToMSNAP):
 *
 *       legacy layout
 *          --(undo state) snapshot configuration written, first snapshot
 *            taken--> snapshot taken (a failure removes what was written
 *            and ends with 17: the machine keeps its legacy layout and the
 *            upgrade runs again at the next set-up)
 *          --redo logs renamed, configuration written--> disks renamed
 *          --device types, modes and disk files set--> disks converted
 *          --non-volatile memory, working directory, version 8--> upgraded
 *
 *    Every mode of the machine's disks is checked before anything changes:
 *    a mode this release does not know stops the upgrade with 16.
 */
#include "policy/policyInt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "user/msg.h"

namespace {

// Edits one in-memory dictionary of the machine and writes it back to the same path after each
// stage. PolicyLegacyUpgradeToMSNAP drives the work; TakeFirstSnapshot runs only when there is
// undo state and hands back the snapshot's configuration, whose disk names the conversion uses
// afterwards. Two lists govern clean-up: Made deletes what the snapshot step wrote if that step
// fails, while removeLater is worked off only after the last write. Redo logs must be renamed
// before disks are converted, since the conversion looks for them under their new names.
const char kFunction[] = "PolicyLegacyUpgradeToMSNAP";
// Serves both as the threshold that ends the upgrade early and as the value stamped at the end, so
// a finished machine is recognised at the next call.
const int kSnapshotConfigVersion = 8;

// Owns its dictionary from construction to the end of the scope, which lets the many early returns
// go without clean-up. A copy of the holder would destroy the same dictionary twice.
struct DictHolder {
   Dictionary *dict = Dictionary_Create();
   ~DictHolder() { Dictionary_Destroy(dict); }
};

struct UndoHolder {
   UndopointInfo *info = nullptr;
   ~UndoHolder() { Undopoint_Free(info); }
};

// An empty path counts as absent, so callers can pass an entry that was not set. stat follows
// symbolic links, so a link without a target is absent too.
bool
Exists(const std::string &path)
{
   struct stat st;
   return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Takes ownership of the allocated text and frees it; the caller must not use the pointer again.
// Null becomes "", so a missing value and an empty one look the same afterwards.
std::string
Take(char *text)
{
   std::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

// The name goes through "%s" so that a percent sign in it is not read as a format. With a null
// default, a missing entry comes back as "".
std::string
GetString(Dictionary *dict, const char *def, const std::string &name)
{
   return Take(Dictionary_GetStringFmt(dict, def, "%s", name.c_str()));
}

/* The configuration path without ".qor", ".cfg", ".pqtx" or ".qora". */
std::string
BaseName(const std::string &configPath)
{
   for (const char *ext : {".qor", ".cfg", ".pqtx", ".qora"}) {
      size_t n = strlen(ext);
      // The strict comparison keeps a path that is nothing but an extension from becoming empty.
      // Case is ignored: "/vm/a.QOR" gives "/vm/a".
      if (configPath.size() > n &&
          strcasecmp(configPath.c_str() + configPath.size() - n, ext) == 0) {
         return configPath.substr(0, configPath.size() - n);
      }
   }
   return configPath;
}

// A path without a slash gives ".", and "/a.qor" gives "", from which InDir still builds a correct
// "/name".
std::string
DirName(const std::string &path)
{
   size_t slash = path.find_last_of('/');
   return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string
FileName(const std::string &path)
{
   size_t slash = path.find_last_of('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A name of the configuration, relative to the machine's directory unless absolute. */
std::string
InDir(const std::string &dir, const std::string &name)
{
   return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

/* The present disks of a configuration, in the order the upgrade visits them. */
std::vector<std::string>
PresentDisks(Dictionary *dict)
{
   // IDE units are asked about directly, but a SCSI controller must itself be present before its
   // units count. With "scsi1.present" false, a present "scsi1:0" is left out.
   std::vector<std::string> disks;
   char name[32];
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         snprintf(name, sizeof name, "ide%d:%d", c, u);
         if (Policy_IsLegacyDisk(dict, name)) {
            disks.push_back(name);
         }
      }
   }
   for (int c = 0; c < 4; c++) {
      if (!Dictionary_GetBoolF(dict, false, "scsi%d.present", c)) {
         continue;
      }
      for (int u = 0; u < 16; u++) {
         snprintf(name, sizeof name, "scsi%d:%d", c, u);
         if (Policy_IsLegacyDisk(dict, name)) {
            disks.push_back(name);
         }
      }
   }
   return disks;
}

// Accepts old and new spellings alike, ignoring case. Only "non-persistent" and "undoable" are
// rewritten later; the other three stay as they are.
bool
KnownMode(const std::string &mode)
{
   for (const char *known : {"independent-persistent", "persistent", "independent-nonpersistent",
                             "non-persistent", "undoable"}) {
      if (strcasecmp(mode.c_str(), known) == 0) {
         return true;
      }
   }
   return false;
}

// A disk without a mode entry counts as "persistent", so it passes the mode check and needs no
// conversion.
std::string
DiskMode(Dictionary *dict, const std::string &disk)
{
   return GetString(dict, "persistent", disk + ".mode");
}

/* The non-volatile memory and working-directory entries of the new layout. */
void
SetLayoutEntries(Dictionary *dict, const std::string &newNvram, const std::string &redoDir)
{
   Dictionary_SetStringF(dict, FileName(newNvram).c_str(), "nvram");
   // The machine's own directory needs no entry. For another one, such as "/redo", the search path
   // becomes "/redo;.", which keeps the machine's directory searchable as well.
   if (redoDir != ".") {
      Dictionary_SetStringF(dict, redoDir.c_str(), "workingDir");
      Dictionary_SetStringF(dict, (redoDir + ";.").c_str(), "fileSearchPath");
   }
}

/*
 * "x.dezi.REDO_a1" is "x-REDO_a1.dezi": a name whose last extension begins
 * with ".REDO_" and whose name before it ends in ".dezi"; "" otherwise.
 */
std::string
RenamedRedoLog(const std::string &name)
{
   size_t slash = name.find_last_of("/\\");
   size_t dot = name.rfind('.');
   // A last dot that lies before the last slash belongs to a directory name and is no extension. A
   // name already converted, such as "x-REDO_a1.dezi", ends in ".dezi" and gives "" here, so it is
   // not renamed a second time.
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
       strncasecmp(name.c_str() + dot, ".REDO_", 6) != 0) {
      return "";
   }
   std::string stem = name.substr(0, dot);
   const size_t n = strlen(".dezi");
   if (stem.size() < n || strcasecmp(stem.c_str() + stem.size() - n, ".dezi") != 0) {
      return "";
   }
   return stem.substr(0, stem.size() - n) + "-" + name.substr(dot + 1) + ".dezi";
}

bool
WriteConfig(Dictionary *dict, const std::string &path)
{
   if (!Dictionary_Write(dict, path.c_str())) {
      Log_Message("%s: Could not write config file.\n", kFunction);
      Msg_Reset(false);
      return false;
   }
   return true;
}

/* Files this step made, removed when the upgrade cannot go on. */
struct Made {
   std::vector<std::string> files;
   // Runs on every way out of the step, so each return before Keep removes the listed files. The
   // result of unlink is ignored, because a path may be listed before its file exists.
   ~Made()
   {
      for (const std::string &f : files) {
         unlink(f.c_str());
      }
   }
   void Add(const std::string &path) { files.push_back(path); }
   void Keep() { files.clear(); }
};

/*
 * Takes the first snapshot from the undo point's saved configuration.
 * On success *snapshot holds the reloaded snapshot configuration and its
 * database is the machine's; *removeLater lists what the upgrade drops at
 * the end. On failure everything this step wrote is removed again.
 */
int
TakeFirstSnapshot(const std::string &configPath, Dictionary *config, KeyLocatorState *ring,
                  UndopointInfo *undo, const std::string &newNvram, const std::string &redoDir,
                  Dictionary *snapshot, uint32_t *uid,
                  std::vector<std::string> *removeLater)
{
   char *snapState = nullptr, *saved = nullptr, *nvramSaved = nullptr, *screenshot = nullptr;
   Undopoint_GetCheckpointFiles(undo, &snapState, &saved, &nvramSaved, &screenshot);
   std::string snapStatePath = Take(snapState), savedPath = Take(saved);
   std::string nvramSavedPath = Take(nvramSaved), screenshotPath = Take(screenshot);
   Made made;
   // The undo point may name no saved configuration, or one that is gone. The current
   // configuration is then copied to the ".sav" path and stands in for it; only such a copy is
   // listed for removal on failure.
   if (savedPath.empty()) {
      savedPath = configPath + ".sav";
   }
   if (!Exists(savedPath)) {
      savedPath = configPath + ".sav";
      if (!File_Copy(configPath.c_str(), savedPath.c_str(), false)) {
         Log_Message("%s: Could not copy the configuration to %s.\n", kFunction, savedPath.c_str());
         Msg_Reset(false);
         return POLICY_FILE_ERROR;
      }
      made.Add(savedPath);
   }
   // For "/vm/a.qor" saved as "/vm/a.qor.sav" these are "/vm/a.qor.sav.qor" and
   // "/vm/a.qor.sav.pqsd".
   std::string snapConfig = savedPath + ".qor";
   std::string snapDatabase = BaseName(snapConfig) + ".pqsd";
   // This check must come before the two paths are added to the list, or a failure here would
   // delete files that this step did not write.
   if (Exists(snapConfig) || Exists(snapDatabase)) {
      Log_Message("%s: %s is in the way.\n", kFunction, snapConfig.c_str());
      return POLICY_FILE_ERROR;
   }
   DictHolder copy;
   if (!Dictionary_LoadAndUnlock(copy.dict, savedPath.c_str(), ring, nullptr, 0)) {
      Log_Message("%s: Could not load config file.\n", kFunction);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   Dictionary_SetStringF(copy.dict, std::to_string(kSnapshotConfigVersion).c_str(), "config.version");
   // The choice is read from the machine's current configuration, not from the saved one, and a
   // missing entry means yes. The main function reads the same entry before it marks base disks.
   if (Dictionary_GetBoolF(config, true, "upgrade.upgradeBaseHW")) {
      Dictionary_SetLongF(copy.dict, 7, "virtualHW.version");
   }
   SetLayoutEntries(copy.dict, newNvram, redoDir);
   for (const std::string &disk : PresentDisks(copy.dict)) {
      Dictionary_SetStringF(copy.dict, "disk", "%s.deviceType", disk.c_str());
      // Undoable disks become persistent and lose their redo entry, so the snapshot is taken of
      // the disk files the saved configuration names and not of the changes made since.
      if (strcasecmp(DiskMode(copy.dict, disk).c_str(), "undoable") == 0) {
         Dictionary_SetStringF(copy.dict, "persistent", "%s.mode", disk.c_str());
      }
      Dictionary_Unset(copy.dict, (disk + ".redo").c_str());
   }
   // Listed before the write, so that a partly written file is removed as well.
   made.Add(snapConfig);
   made.Add(snapDatabase);
   if (!Dictionary_Write(copy.dict, snapConfig.c_str())) {
      Log_Message("%s: Could not write config file.\n", kFunction);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   if (!nvramSavedPath.empty() && Exists(nvramSavedPath)) {
      // Listed only if this step creates it, so a failure does not delete a file that was there
      // before.
      if (!Exists(newNvram)) {
         made.Add(newNvram);
      }
      if (!File_Copy(nvramSavedPath.c_str(), newNvram.c_str(), true)) {
         Log_Message("%s: Could not copy %s.\n", kFunction, nvramSavedPath.c_str());
         Msg_Reset(false);
         return POLICY_FILE_ERROR;
      }
   }

   char *product = Policy_GetProductMsgName();
   char *name = Msg_GetStringCopy("@&!*@*@(msg.snapshot.upgrade.name)Snapshot 1");
   char *description = Msg_FormatAlloc("@&!*@*@(msg.snapshot.upgrade.description)A snapshot taken "
                                       "under an earlier release of %s.",
                                       product != nullptr ? product : "");
   free(product);
   SnapshotError err = Snapshot_Create(snapConfig.c_str(), ring, nullptr, name, description, 0,
                                       false, uid);
   free(name);
   free(description);
   if (SnapshotErrorKind(err) != 0) {
      /* Nothing of the machine has changed yet: it stays in its legacy layout. */
      Log_Message("Couldn't take first snapshot: %s.\n", Snapshot_ErrorText(err));
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   // Snapshot_Create works on the file, not on a dictionary held here, so the configuration has to
   // be read again to learn the disk names it has now.
   Dictionary_Clear(snapshot);
   if (!Dictionary_LoadAndUnlock(snapshot, snapConfig.c_str(), ring, nullptr, 0)) {
      Log_Message("%s: Could not load config file.\n", kFunction);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   // The database was made under the temporary name and now takes the machine's:
   // "/vm/a.qor.sav.pqsd" becomes "/vm/a.pqsd".
   std::string database = BaseName(configPath) + ".pqsd";
   if (rename(snapDatabase.c_str(), database.c_str()) != 0) {
      Log_Message("%s: Could not move %s.\n", kFunction, snapDatabase.c_str());
      return POLICY_FILE_ERROR;
   }
   // From here on nothing may be undone by the destructor. The temporary and old files move to the
   // other list instead, and the new non-volatile memory file, being part of the new layout, is in
   // neither.
   made.Keep();
   for (const std::string &f : {snapConfig, savedPath, snapStatePath, nvramSavedPath, screenshotPath}) {
      if (!f.empty()) {
         removeLater->push_back(f);
      }
   }
   return POLICY_OK;
}

/* Gives the base disk the hardware version of the new layout. */
void
MarkBaseDisk(const std::string &path, KeySafeUserRing *keys)
{
   DiskLibHandle *disk = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), 0, keys, &disk);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_SetMetadata(disk, "virtualHWVersion", "7");
      DiskLib_Close(disk);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("%s: Could not mark %s: %s.\n", kFunction, path.c_str(), DiskLib_ErrorText(err));
   }
}

}  // namespace

int
PolicyLegacyUpgradeToMSNAP(const char *configPathText, KeyLocatorState *ring, int32_t *firstUid)
{
   if (configPathText == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   // Set before any other work, so the caller sees -1 on failure, on a machine already upgraded
   // and when no snapshot was taken.
   if (firstUid != nullptr) {
      *firstUid = -1;
   }
   const std::string configPath = configPathText;
   DictHolder config;
   if (!Dictionary_Load(config.dict, configPathText, 0)) {
      Log_Message("%s: Could not load config file.\n", kFunction);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   if (!Dictionary_Unlock(config.dict, ring, nullptr, 0)) {
      Log_Message("%s: Could not unlock config file.\n", kFunction);
      Msg_Reset(false);
      return POLICY_BAD_KEYS;
   }
   // A missing version counts as 1 and is upgraded.
   if (Dictionary_GetLongF(config.dict, 1, "config.version") >= kSnapshotConfigVersion) {
      Log_Message("%s: Already in MSNAP config version.\n", kFunction);
      return POLICY_OK;
   }
   std::vector<std::string> disks = PresentDisks(config.dict);
   // All modes are checked in a loop of their own, so that a bad mode on the last disk cannot stop
   // the work after the first disks were changed.
   for (const std::string &disk : disks) {
      std::string mode = DiskMode(config.dict, disk);
      if (!KnownMode(mode)) {
         Log_Message("%s: Unknown mode '%s' of %s.\n", kFunction, mode.c_str(), disk.c_str());
         return POLICY_BAD_VALUE;
      }
   }

   Snapshot_Init(false);
   UndoHolder undo;
   undo.info = Undopoint_Init(configPathText, ring);
   if (undo.info == nullptr) {
      return POLICY_FILE_ERROR;
   }
   std::vector<std::string> removeLater;
   const std::string dir = DirName(configPath);
   const std::string base = BaseName(configPath);
   const std::string oldNvram = InDir(dir, GetString(config.dict, "nvram", "nvram"));
   const std::string newNvram = base + ".nvram";
   // Owned by this function once filled in: each return from here until the disks are converted
   // has to destroy it.
   KeySafeUserRing *diskKeys = nullptr;
   UndopointGetDataFileKey(undo.info, nullptr, &diskKeys);
   if (Exists(base + ".pqss")) {
      removeLater.push_back(base + ".pqss");
   }
   const std::string redoDir = Take(Undopoint_GetRedoLogDir(undo.info));

   DictHolder snapshot;
   uint32_t uid = 0;
   bool tookSnapshot = false;
   if (Undopoint_HasUndoState(undo.info)) {
      int result = TakeFirstSnapshot(configPath, config.dict, ring, undo.info, newNvram, redoDir,
                                     snapshot.dict, &uid, &removeLater);
      if (result != POLICY_OK) {
         KeySafeUserRing_Destroy(diskKeys);
         return result;
      }
      tookSnapshot = true;
   }

   /* Redo logs take the names of the new layout. */
   for (const std::string &disk : disks) {
      std::string entry = GetString(config.dict, nullptr, disk + ".redo");
      std::string renamed = RenamedRedoLog(entry);
      if (renamed.empty()) {
         continue;
      }
      if (rename(InDir(dir, entry).c_str(), InDir(dir, renamed).c_str()) != 0) {
         Log_Message("%s: Could not rename %s.\n", kFunction, entry.c_str());
      }
      Dictionary_SetStringF(config.dict, renamed.c_str(), "%s.redo", disk.c_str());
   }
   // Written straight after the renames, so the file on disk names the redo logs as they are now
   // called. The version is still the old one.
   if (!WriteConfig(config.dict, configPath)) {
      KeySafeUserRing_Destroy(diskKeys);
      return POLICY_FILE_ERROR;
   }

   bool upgradeHW = Dictionary_GetBoolF(config.dict, true, "upgrade.upgradeBaseHW");
   for (const std::string &disk : disks) {
      std::string type = GetString(config.dict, nullptr, disk + ".deviceType");
      // A missing type reads as "" and becomes "disk", as do "plainDisk", "ata-hardDisk" and
      // "scsi-hardDisk"; a raw disk keeps its type.
      if (strcasecmp(type.c_str(), "disk") != 0 && strcasecmp(type.c_str(), "rawdisk") != 0) {
         Dictionary_SetStringF(config.dict, "disk", "%s.deviceType", disk.c_str());
      }
      std::string mode = DiskMode(config.dict, disk);
      if (strcasecmp(mode.c_str(), "non-persistent") == 0) {
         Dictionary_SetStringF(config.dict, "independent-nonpersistent", "%s.mode", disk.c_str());
      } else if (strcasecmp(mode.c_str(), "undoable") == 0) {
         // Both names must be read before the entries change: the redo entry is unset just below,
         // and the base disk's file name is replaced once the redo log takes its place.
         std::string redo = GetString(config.dict, nullptr, disk + ".redo");
         std::string snapDisk =
            tookSnapshot ? GetString(snapshot.dict, nullptr, disk + ".fileName") : "";
         Dictionary_Unset(config.dict, (disk + ".redo").c_str());
         Dictionary_SetStringF(config.dict, "persistent", "%s.mode", disk.c_str());
         // An existing redo log holds the state since the undo point, so it becomes the disk and
         // the file named by the snapshot's configuration is dropped. Without a redo log that file
         // becomes the disk, and without a snapshot either, the file name stays.
         if (!redo.empty() && Exists(InDir(dir, redo))) {
            if (upgradeHW) {
               MarkBaseDisk(InDir(dir, GetString(config.dict, "", disk + ".fileName")), diskKeys);
            }
            if (!snapDisk.empty()) {
               DiskLib_Unlink(InDir(dir, snapDisk).c_str(), diskKeys);
            }
            Dictionary_SetStringF(config.dict, redo.c_str(), "%s.fileName", disk.c_str());
         } else if (!snapDisk.empty()) {
            Dictionary_SetStringF(config.dict, snapDisk.c_str(), "%s.fileName", disk.c_str());
         }
      }
   }
   KeySafeUserRing_Destroy(diskKeys);
   if (!WriteConfig(config.dict, configPath)) {
      return POLICY_FILE_ERROR;
   }

   // The current memory is copied after the snapshot step, which may have put the saved memory
   // under the same name for its own use. The old file is listed for removal only if the copy
   // worked.
   if (Exists(oldNvram) && oldNvram != newNvram) {
      if (File_Copy(oldNvram.c_str(), newNvram.c_str(), true)) {
         removeLater.push_back(oldNvram);
      } else {
         Log_Message("%s: Could not copy %s.\n", kFunction, oldNvram.c_str());
         Msg_Reset(false);
      }
   }
   SetLayoutEntries(config.dict, newNvram, redoDir);
   // Tested first so that a machine without the entry does not gain an explicit false.
   if (Dictionary_HasEntry(config.dict, "undopoint.protected")) {
      Dictionary_SetBoolF(config.dict, Dictionary_GetBoolF(config.dict, false, "undopoint.protected"),
                          "snapshot.protected");
   }
   std::string action = GetString(config.dict, "", "undopoint.action");
   // "default" is treated like a missing entry and is not carried over.
   if (!action.empty() && strcasecmp(action.c_str(), "default") != 0) {
      Dictionary_SetStringF(config.dict, action.c_str(), "snapshot.action");
   }
   /* The version marks the upgrade as done: the next set-up leaves the machine alone. */
   Dictionary_SetStringF(config.dict, std::to_string(kSnapshotConfigVersion).c_str(),
                         "config.version");
   if (!WriteConfig(config.dict, configPath)) {
      return POLICY_FILE_ERROR;
   }
   if (firstUid != nullptr && tookSnapshot) {
      *firstUid = (int32_t)uid;
   }
   // Old files go only after the final configuration is written; if that write fails, the function
   // has returned and they are all still there.
   for (const std::string &f : removeLater) {
      unlink(f.c_str());
   }
   return POLICY_OK;
}
