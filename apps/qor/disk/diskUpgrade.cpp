/*
 * diskUpgrade.cpp --
 *
 *    Bringing the disk files and disk settings of an older configuration
 *    up to date before the disks open. The extension upgrade asks once
 *    (the answer is remembered), renames each disk to ".pqdk" with its redo
 *    log and points the redo log at the renamed parent, and marks each slot
 *    before and after so that a cut-off upgrade is seen. The other
 *    conversions rewrite settings in place (legacy modes, SCSI forms),
 *    check the physical-bus rule, or convert older disk kinds through the
 *    disk library after a space check.
 */
#include "qor/disk/diskUpgrade.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "dict/dictionary.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibConvert.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32uPosix.h"
#include "platform/platWinVersion.h"
#include "productState/productState.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskSlots.h"
#include "qor/state/startup.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "undopoint/undopoint.h"
#include "user/msg.h"

namespace {

// Walks the configured disk slots and rewrites their settings, their files or both. Most walks
// hand a callback one slot name and a small record; where the public function discards the walk's
// own result, the callback leaves failures as flags in that record. In the extension upgrade the
// file is renamed first and the setting changed after, so a slot is pointed at a new name only
// once the rename has succeeded. The answer to the upgrade question lives in the configuration,
// where Disk_AskUpgrade and Disk_UpgradeAll both look it up. This pointer is the one piece of
// global state: while it is null, free space is asked of the real volume.
DiskFreeSpaceFn freeSpaceHook = nullptr;

/* Whether path's extension (after its last ".") is ext, without case. */
bool
HasExtension(const char *path, const char *ext)
{
   const char *dot = strrchr(path, '.');
   const char *slash = strrchr(path, '/');
   // A dot before the last slash belongs to a directory, so "a.b/disk" has no extension.
   return dot != nullptr && (slash == nullptr || dot > slash) && strcasecmp(dot + 1, ext) == 0;
}

/* The slot's configured file name (the current key, else the older one); owned or NULL. */
char *
SlotFileName(const char *slot)
{
   // The current key wins over the older one. An empty value counts as unset, and is freed before
   // the next key is tried.
   for (const char *fmt : {DISK_SLOT_FILE_FMT, DISK_SLOT_OLD_FILE_FMT}) {
      char *name = Config_GetString(nullptr, fmt, slot);
      if (name != nullptr && name[0] != '\0') {
         return name;
      }
      free(name);
   }
   return nullptr;
}

/* The name stored for a file: relative to the configuration's directory when it lies there. */
std::string
StoredName(const std::string &full)
{
   char *dir = Config_GetDirCopy();
   std::string d = dir != nullptr ? dir : "";
   free(dir);
   // The slash test stops a mere common prefix from matching. With the directory "/vm/a",
   // "/vm/a/d.x" is stored as "d.x", while "/vm/ab/d.x" keeps its full path. The length test
   // demands at least one character after the slash.
   if (!d.empty() && full.size() > d.size() + 1 && full.compare(0, d.size(), d) == 0 &&
       full[d.size()] == '/') {
      return full.substr(d.size() + 1);
   }
   return full;
}

// Saves at once, so that the marker, and any setting changed just before it, reaches the
// configuration file before the next step begins.
void
SetMarker(const char *slot, bool value)
{
   Config_SetBool(value, DISK_SLOT_UPGRADED_FMT, slot);
   (void)Config_Save();
}

struct UpgradeWalk {
   bool failed;
};

// A slot without a file name counts as done. A failure is both returned and noted in the walk
// record, because Disk_UpgradeAll reads only the record.
bool
UpgradeSlot(const char *slot, void *data)
{
   UpgradeWalk *walk = static_cast<UpgradeWalk *>(data);
   char *name = SlotFileName(slot);
   if (name == nullptr) {
      return true;
   }
   char *full = nullptr;
   bool exists = Disk_FindFile(name, &full);
   std::string path = exists ? full : name;
   free(full);
   free(name);
   bool ok = true;
   // The question comes last in the condition, so a configuration with no existing disk of the old
   // extension never raises it.
   if (exists && HasExtension(path.c_str(), DISK_EXT_OLD) && Disk_AskUpgrade()) {
      // A marker left true by an earlier upgrade would claim this slot finished while its file is
      // still being renamed, so it is cleared and saved first.
      if (Config_GetBool(false, DISK_SLOT_UPGRADED_FMT, slot)) {
         SetMarker(slot, false);
      }
      char *upgraded = Disk_UpgradeFile(path.c_str());
      if (upgraded != nullptr) {
         // The new name is set before the marker, and the save inside SetMarker covers both.
         Config_SetString(StoredName(upgraded).c_str(), DISK_SLOT_FILE_FMT, slot);
         SetMarker(slot, true);
         free(upgraded);
      } else {
         Log_Message("DISK: %s: upgrading \"%s\" failed\n", slot, path.c_str());
         ok = false;
      }
   } else if (!exists && Disk_HasOldFile(path.c_str())) {
      char *twin = Disk_ReplaceExtension(path.c_str(), DISK_EXT_CURRENT);
      Config_SetString(twin, DISK_SLOT_FILE_FMT, slot);
      SetMarker(slot, true);
      free(twin);
   }
   if (!ok) {
      walk->failed = true;
   }
   return ok;
}

/* The redo-log directory of a disk: the setting, else the disk's own directory. */
char *
UpgradeRedoDir(const char *path)
{
   char *setting = Config_GetString(nullptr, "%s", DISK_SETTING_REDO_DIR);
   bool given = setting != nullptr && setting[0] != '\0';
   free(setting);
   // The setting is read only to learn whether one is given; Disk_GetRedoLogDir works out the
   // directory itself.
   if (given) {
      return Disk_GetRedoLogDir();
   }
   // A bare file name carries no directory of its own, so the configuration's directory is taken.
   // The caller frees the result and must expect NULL.
   if (strchr(path, '/') == nullptr) {
      char *dir = Config_GetDirCopy();
      return dir;
   }
   return strdup(DiskLibDirectoryOf(path).c_str());
}

/* Both files locked, renamed, unlocked; false (with a message) when any step failed. */
bool
RenameLocked(const std::string &from, const std::string &to)
{
   int err = 0;
   void *lockFrom = FileLock_Lock(from.c_str(), false, 2500, &err);
   // The target is locked only once the source is held, and the locks are released in the reverse
   // order. The rename runs only with both held.
   void *lockTo = lockFrom != nullptr ? FileLock_Lock(to.c_str(), false, 2500, &err) : nullptr;
   bool ok = lockFrom != nullptr && lockTo != nullptr;
   if (ok && Win32Posix_Rename(from.c_str(), to.c_str()) != 0) {
      Msg_Append(DISK_MSG_RENAME_FAILED, strerror(errno));
      ok = false;
   }
   /* After the rename the locks are unlocked by their tokens under the names they were taken. */
   if (lockTo != nullptr) {
      (void)FileLock_Unlock(to.c_str(), lockTo);
   }
   if (lockFrom != nullptr) {
      (void)FileLock_Unlock(from.c_str(), lockFrom);
   }
   return ok;
}

/* Whether candidate is one of the files of the chain whose top is redo. */
bool
InChainOf(const char *redo, const char *candidate)
{
   DiskLibHandle *h = nullptr;
   // Only the chain's description is needed, so the disks are opened read only and for
   // information.
   if (!DiskLib_IsSuccess(DiskLib_Open(redo,
                                       DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS |
                                          DISKLIB_FLAG_READ_ONLY,
                                       Config_GetKeyCache(), &h))) {
      /* Unknown: keep the file. */
      return true;
   }
   DiskLibInfo *info = nullptr;
   bool found = false;
   if (DiskLib_IsSuccess(DiskLib_GetInfo(h, &info))) {
      // Resolved paths let a relative name or a symbolic link match its file. realpath gives NULL
      // for a file that does not exist, and then only the plain comparison of names is left.
      char *real = realpath(candidate, nullptr);
      for (uint32_t i = 0; i < info->linkCount && !found; i++) {
         char *link = realpath(info->fileNames[i], nullptr);
         found = strcmp(info->fileNames[i], candidate) == 0 ||
                 (real != nullptr && link != nullptr && strcmp(real, link) == 0);
         free(link);
      }
      free(real);
      DiskLib_FreeInfo(info);
   } else {
      // An unreadable description also answers true: the caller deletes the candidate on false, so
      // doubt has to keep the file.
      found = true;
   }
   DiskLib_Close(h);
   return found;
}

// An absolute name is returned unchanged. Without a configuration directory, the current directory
// stands in.
std::string
InConfigDir(const char *name)
{
   if (name[0] == '/') {
      return name;
   }
   char *dir = Config_GetDirCopy();
   std::string full = std::string(dir != nullptr ? dir : ".") + "/" + name;
   free(dir);
   return full;
}

// data is the dictionary whose entries, keyed by the bare slot name, give the slot's file; it may
// be NULL. Slots that Disk_GetConfig cannot describe are left as they are.
bool
ConvertLegacySlot(const char *slot, void *data)
{
   Dictionary *dict = static_cast<Dictionary *>(data);
   char *file = nullptr;
   char *redoSetting = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(slot, &file, &mode, &redoSetting)) {
      return true;
   }
   free(redoSetting);
   char *type = Config_GetString("disk", DISK_SLOT_TYPE_FMT, slot);
   if (type != nullptr && strcasecmp(type, "disk") != 0 && strcasecmp(type, "rawdisk") != 0) {
      Log_Message("DISK: %s: device type \"%s\" becomes \"disk\"\n", slot, type);
      Config_SetString("disk", DISK_SLOT_TYPE_FMT, slot);
   }
   free(type);
   // Only the two legacy modes are rewritten. A slot in any other mode keeps its mode and file
   // settings.
   if (mode == DISK_MODE_NONPERSISTENT) {
      Config_SetString("independent-nonpersistent", DISK_SLOT_MODE_FMT, slot);
   } else if (mode == DISK_MODE_UNDOABLE) {
      char *redo = nullptr;
      (void)Disk_FindRedoLog(slot, &redo);
      char *entry = dict != nullptr ? Dictionary_GetStringFmt(dict, nullptr, "%s", slot) : nullptr;
      // Where a redo log exists it holds the newest data, so it becomes the slot's disk. Otherwise
      // the dictionary's entry, if there is one, becomes the disk.
      if (redo != nullptr && File_PathExists(redo)) {
         if (Config_GetBool(true, DISK_SETTING_LEGACY_HW7) && Disk_WriteVersion(slot, 0, 7)) {
            Log_Message("DISK: %s: version 7 not written into \"%s\"\n", slot, redo);
         }
         if (entry != nullptr && entry[0] != '\0') {
            std::string victim = InConfigDir(entry);
            /* The redo log becomes the slot's disk: its parents stay. */
            if (InChainOf(redo, victim.c_str())) {
               Log_Message("DISK: %s: \"%s\" is a parent of \"%s\"; it is kept\n", slot,
                           victim.c_str(), redo);
            } else {
               DiskLibError err = DiskLib_Unlink(victim.c_str(), Config_GetKeyCache());
               if (!DiskLib_IsSuccess(err)) {
                  Log_Message("DISK: %s: deleting \"%s\" failed: %s\n", slot, victim.c_str(),
                              DiskLib_ErrorText(err));
               }
            }
         }
         Config_SetString(DiskLibBaseNameOf(redo).c_str(), DISK_SLOT_FILE_FMT, slot);
      } else if (entry != nullptr && entry[0] != '\0') {
         Config_SetString(entry, DISK_SLOT_FILE_FMT, slot);
      }
      // The slot is persistent from here on, so the redo setting goes in both cases, whether or
      // not a redo log was found.
      Config_Unset(DISK_SLOT_REDO_FMT, slot);
      Config_SetString("persistent", DISK_SLOT_MODE_FMT, slot);
      free(entry);
      free(redo);
   }
   free(file);
   return true;
}

// The older file setting is dropped without its value being copied, and the hard-disk type is
// renamed to "disk". The result is always true.
bool
ScsiToOldForm(const char *slot, void *)
{
   char *old = Config_GetStringOrNull(nullptr, DISK_SCSI_OLD_FILE_FMT, slot);
   if (old != nullptr) {
      free(old);
      Log_Message("DISK: %s: the older file setting is removed\n", slot);
      Config_Unset(DISK_SCSI_OLD_FILE_FMT, slot);
   }
   char *type = Config_GetString(nullptr, DISK_SLOT_TYPE_FMT, slot);
   if (type != nullptr && strcasecmp(type, DISK_SCSI_HARD_DISK_TYPE) == 0) {
      Log_Message("DISK: %s: device type \"%s\" becomes \"disk\"\n", slot, type);
      Config_SetString("disk", DISK_SLOT_TYPE_FMT, slot);
   }
   free(type);
   return true;
}

// The older setting's value overwrites the current one; the older key itself stays in the
// configuration.
bool
ScsiToNewForm(const char *slot, void *)
{
   char *old = Config_GetStringOrNull(nullptr, DISK_SCSI_OLD_FILE_FMT, slot);
   if (old != nullptr) {
      Log_Message("DISK: %s: file \"%s\" moves to the current setting\n", slot, old);
      Config_SetString(old, DISK_SLOT_FILE_FMT, slot);
      free(old);
   }
   return true;
}

struct BusCheck {
   bool failed;
};

bool
CheckBusSlot(const char *slot, void *data)
{
   int controller = 0;
   // "scsi1:4" gives controller 1. A slot of another bus, such as "ide0:0", does not match and
   // passes without a check.
   if (sscanf(slot, "scsi%d:", &controller) != 1) {
      return true;
   }
   char *sharing = Config_GetString("none", DISK_SCSI_SHARED_BUS_FMT, controller);
   bool physical = sharing != nullptr && strcasecmp(sharing, DISK_BUS_SHARING_PHYSICAL) == 0;
   free(sharing);
   if (!physical) {
      return true;
   }
   char *type = Config_GetString("disk", DISK_SLOT_TYPE_FMT, slot);
   // On a physically shared bus only the two listed device types may stand. A missing type setting
   // reads as "disk" and is judged like a written one.
   bool allowed = type != nullptr && (strcasecmp(type, DISK_PHYSICAL_BUS_TYPE_A) == 0 ||
                                      strcasecmp(type, DISK_PHYSICAL_BUS_TYPE_B) == 0);
   free(type);
   if (!allowed) {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_PHYSICAL_BUS, slot);
      static_cast<BusCheck *>(data)->failed = true;
      return false;
   }
   return true;
}

// False means the free space is not known, and *bytes is then not to be used. That can come only
// from the hook; the volume query always reports true.
bool
FreeSpace(const char *path, uint64_t *bytes)
{
   if (freeSpaceHook != nullptr) {
      return freeSpaceHook(path, bytes);
   }
   *bytes = File_GetFreeSpace(path);
   return true;
}

/* The bytes the conversion of the disk at path needs beyond the volume's free space. */
uint64_t
SpaceNeeded(const char *path)
{
   DiskLibHandle *h = nullptr;
   // A disk that cannot be opened asks for no space, so it does not hold up the conversion at this
   // stage.
   if (!DiskLib_IsSuccess(DiskLib_Open(path, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY,
                                       Config_GetKeyCache(), &h))) {
      return 0;
   }
   DiskLibInfo *info = nullptr;
   uint64_t needed = 0;
   if (DiskLib_IsSuccess(DiskLib_GetInfo(h, &info))) {
      // Only this kind is counted; a disk of any other kind gives 0.
      if (info->kind == DISKLIB_KIND_LEGACY_SPLIT_SPARSE) {
         uint64_t reserve = (uint64_t)Config_GetLong(0, DISK_SETTING_CONVERT_RESERVE);
         uint64_t want = info->allocatedBytes + reserve;
         uint64_t free = 0;
         // With 300 bytes allocated, a reserve of 50 and 200 free, 350 are wanted and 150 are
         // missing. With 350 or more free, nothing is missing.
         if (FreeSpace(DiskLibDirectoryOf(path).c_str(), &free) && free < want) {
            needed = want - free;
         }
      }
      DiskLib_FreeInfo(info);
   }
   DiskLib_Close(h);
   return needed;
}

// The flags are kept apart because spaceFailed, set in the first walk, keeps the converting walk
// from starting at all.
struct ConvertWalk {
   bool spaceFailed;
   bool failed;
};

/* The slot's disk and its redo log (either may be absent). */
std::vector<std::string>
SlotFiles(const char *slot)
{
   std::vector<std::string> files;
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   if (Disk_GetConfig(slot, &file, &mode, &redo)) {
      files.push_back(file);
      // The redo value from the configuration is dropped in favour of the log that
      // Disk_FindRedoLog finds. The vector holds its own copies, so both strings can be freed at
      // the end.
      free(redo);
      redo = nullptr;
      if (Disk_FindRedoLog(slot, &redo) && redo != nullptr) {
         files.push_back(redo);
      }
   }
   free(file);
   free(redo);
   return files;
}

// Changes no file. A shortage is reported per file and the result stays true, so spaceFailed is
// the only sign of it.
bool
CheckSlotSpace(const char *slot, void *data)
{
   ConvertWalk *walk = static_cast<ConvertWalk *>(data);
   for (const std::string &f : SlotFiles(slot)) {
      uint64_t needed = SpaceNeeded(f.c_str());
      if (needed > 0) {
         // The shortage is rounded up to whole MiB: 1 byte shows as 1, 1048576 bytes as 1 and
         // 1048577 as 2.
         Msg_PostFmt(MSG_ERROR, DISK_MSG_CONVERT_SPACE, ProductState_GetName(), f.c_str(),
                     ProductState_GetVersion(), (unsigned long long)((needed + 0xFFFFF) >> 20));
         walk->spaceFailed = true;
      }
   }
   return true;
}

bool
ConvertSlot(const char *slot, void *data)
{
   ConvertWalk *walk = static_cast<ConvertWalk *>(data);
   for (const std::string &f : SlotFiles(slot)) {
      // The record borrows f's characters, which live until this turn of the loop ends, after the
      // conversion has returned.
      DiskProgressText record = {DISK_MSG_CONVERT_PROGRESS, f.c_str()};
      DiskLibError err = DiskLib_ConvertIfNeeded(f.c_str(), false, Config_GetKeyCache(),
                                                 Disk_ProgressNoCancel, &record);
      if (DiskLib_IsSuccess(err)) {
         continue;
      }
      // A failed file does not end the loop, so the slot's redo log is still tried after its disk
      // has failed.
      walk->failed = true;
      const char *product = ProductState_GetName();
      // Two kinds of error have messages of their own. The rest share one that carries the
      // library's text, and are logged too.
      if (DiskLib_ErrorKind(err) == DISKLIBERR_FAILED) {
         Msg_PostFmt(MSG_ERROR, DISK_MSG_CONVERT_FAILED_1, product, f.c_str(),
                     ProductState_GetVersion());
      } else if (DiskLib_ErrorKind(err) == DISKLIBERR_NO_SPACE) {
         Msg_PostFmt(MSG_ERROR, DISK_MSG_CONVERT_FAILED_13, product, f.c_str(),
                     ProductState_GetVersion());
      } else {
         Log_Message("DISK: %s: converting \"%s\" failed: %s\n", slot, f.c_str(),
                     DiskLib_ErrorText(err));
         Msg_PostFmt(MSG_ERROR, DISK_MSG_CONVERT_FAILED, f.c_str(), DiskLib_ErrorMsg(err));
      }
   }
   return true;
}

bool
ReportProgress(void *data, uint64_t done, uint64_t total, bool cancelable)
{
   const DiskProgressText *record = static_cast<const DiskProgressText *>(data);
   // A total of zero counts as finished, which also avoids the division; 512 of 2048 gives 25.
   int percent = total == 0 ? 100 : (int)(done * 100 / total);
   int answer = record != nullptr && record->text != nullptr
                   ? Msg_Progress(percent, cancelable, record->text,
                                  record->argument != nullptr ? record->argument : "")
                   : Msg_Progress(percent, cancelable, nullptr);
   // False asks the running operation to stop. That needs both a cancelable operation and a
   // nonzero answer from the progress display.
   return !cancelable || answer == 0;
}

}  // namespace

// The extension is given without its dot. "vm/disk.a" with "b" becomes "vm/disk.b", and
// "vm.d/disk" becomes "vm.d/disk.b", because a dot in a directory name is not an extension. The
// caller frees the result; a null path ends in NOT_IMPLEMENTED.
char *
Disk_ReplaceExtension(const char *path, const char *extension)
{
   if (path == nullptr) {
      NOT_IMPLEMENTED();
   }
   std::string p = path;
   size_t dot = p.rfind('.');
   size_t slash = p.rfind('/');
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      p.resize(dot);
   }
   char *out = nullptr;
   if (asprintf(&out, "%s.%s", p.c_str(), extension) < 0) {
      Panic("Disk_ReplaceExtension: out of memory\n");
   }
   return out;
}

// True also when only the renamed twin exists, which is how UpgradeSlot recognises a rename whose
// setting was never updated. A path without the old extension is false whatever lies on the disk.
bool
Disk_HasOldFile(const char *path)
{
   if (path == nullptr || !HasExtension(path, DISK_EXT_OLD)) {
      return false;
   }
   if (File_PathExists(path)) {
      return true;
   }
   char *twin = Disk_ReplaceExtension(path, DISK_EXT_CURRENT);
   bool found = File_PathExists(InConfigDir(twin).c_str());
   free(twin);
   return found;
}

bool
Disk_AskUpgrade(void)
{
   char *answer = Config_GetString(nullptr, "%s", DISK_SETTING_UPGRADE_ANSWER);
   std::string a = answer != nullptr ? answer : "";
   free(answer);
   // A stored answer settles the matter without a dialog. Any value other than the two words, an
   // empty one included, leads to the question.
   if (strcasecmp(a.c_str(), "FALSE") == 0) {
      return false;
   }
   if (strcasecmp(a.c_str(), "TRUE") == 0) {
      return true;
   }
   /* The notes come first; the question itself names the product and the extension. */
   const char *product = ProductState_GetName();
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   // The extra note appears from Windows version 5.1 on: 5.1 and 6.0 get it, 5.0 does not.
   if (v.major > 5 || (v.major == 5 && v.minor >= 1)) {
      Msg_Append(DISK_MSG_UPGRADE_FILES_XP, product);
   }
   const char *const buttons[] = {DISK_BUTTON_OK, DISK_BUTTON_NOT_NOW, nullptr};
   int choice = Msg_QuestionF(buttons, 0, DISK_MSG_UPGRADE_FILES, product, DISK_EXT_CURRENT);
   // Msg_IdEquals is compared with 0 for a match, in the manner of strcmp.
   bool yes = Msg_IdEquals(buttons, choice, DISK_BUTTON_OK) == 0;
   // Stored and saved at once, so the next slot in the same walk finds the answer and does not ask
   // again.
   Config_SetString(yes ? "TRUE" : "FALSE", "%s", DISK_SETTING_UPGRADE_ANSWER);
   (void)Config_Save();
   return yes;
}

// Returns the new path, which the caller frees, or NULL when the disk keeps its old name. The redo
// log is looked for before the rename, while the disk can still be found under the name given.
char *
Disk_UpgradeFile(const char *path)
{
   char *dir = UpgradeRedoDir(path);
   if (dir == nullptr) {
      return nullptr;
   }
   char *redo = nullptr;
   if (!Undopoint_CheckRedoLogDir(path, dir, Config_GetKeyCache(), &redo)) {
      free(dir);
      return nullptr;
   }
   char *newPath = Disk_ReplaceExtension(path, DISK_EXT_CURRENT);
   DiskLibError err = DiskLib_Rename(path, newPath, Config_GetKeyCache());
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: renaming \"%s\" failed: %s\n", path, DiskLib_ErrorText(err));
      free(newPath);
      newPath = nullptr;
   } else if (redo != nullptr) {
      std::string oldBase = DiskLibBaseNameOf(path);
      std::string redoBase = DiskLibBaseNameOf(redo);
      // The suffix is whatever the redo log's name adds to the disk's. For disk "a.x" and log
      // "a.x.y" it is ".y", which is then put after the new disk name. A log not named after the
      // disk keeps only the part from its last dot.
      std::string suffix = redoBase.compare(0, oldBase.size(), oldBase) == 0
                              ? redoBase.substr(oldBase.size())
                              : redoBase.substr(redoBase.rfind('.'));
      char *newRedo = nullptr;
      if (asprintf(&newRedo, DISK_REDO_RENAME_FMT, dir, DiskLibBaseNameOf(newPath).c_str(),
                   suffix.c_str()) < 0) {
         Panic("Disk_UpgradeFile: out of memory\n");
      }
      err = DiskLib_Rename(redo, newRedo, Config_GetKeyCache());
      if (DiskLib_IsSuccess(err)) {
         // The log still refers to its parent by the old name, so it is pointed at the new one
         // once it has been renamed itself.
         err = DiskLib_Reparent(newRedo, newPath, Config_GetKeyCache());
      }
      // Trouble with the log is only logged here. The disk already bears its new name, so that
      // name is still returned for the slot's setting.
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISK: moving the redo log \"%s\" failed: %s\n", redo,
                     DiskLib_ErrorText(err));
      }
      free(newRedo);
   }
   free(redo);
   free(dir);
   return newPath;
}

bool
Disk_UpgradeAll(void)
{
   char *answer = Config_GetString(nullptr, "%s", DISK_SETTING_UPGRADE_ANSWER);
   bool never = answer != nullptr && strcasecmp(answer, "FALSE") == 0;
   free(answer);
   // A stored refusal ends the upgrade as a success, before any slot is looked at.
   if (never) {
      return true;
   }
   UpgradeWalk walk = {false};
   (void)Disk_ForEachConfigured(&walk, UpgradeSlot, true, false);
   if (walk.failed) {
      return false;
   }
   // Read a second time, because the walk may have asked the question and stored an answer.
   answer = Config_GetString(nullptr, "%s", DISK_SETTING_UPGRADE_ANSWER);
   bool always = answer != nullptr && strcasecmp(answer, "TRUE") == 0;
   free(answer);
   // Consent holds for one completed upgrade and is then removed, so disks of the old extension
   // found later raise the question again. A refusal stays stored, and after a failed walk this
   // point is not reached.
   if (always) {
      Config_Unset("%s", DISK_SETTING_UPGRADE_ANSWER);
      (void)Config_Save();
   }
   VmVmdb_PublishConfig();
   return true;
}

bool
Disk_RenameConfigFile(const char *path, bool quiet)
{
   char *oldName = Disk_ReplaceExtension(path, DISK_CONFIG_EXT_OLD);
   char *newName = Disk_ReplaceExtension(path, DISK_CONFIG_EXT_CURRENT);
   std::string from = oldName, to = newName;
   free(oldName);
   free(newName);
   // Nothing is done when there is no old file, or when the new name is taken, so an existing file
   // is not replaced.
   if (!File_PathExists(from.c_str()) || File_PathExists(to.c_str())) {
      return true;
   }
   if (!quiet) {
      const char *product = ProductState_GetName();
      const char *const buttons[] = {DISK_BUTTON_OK, DISK_BUTTON_CANCEL, nullptr};
      int choice = Msg_QuestionF(buttons, 0, DISK_MSG_RENAME_CONFIG, product,
                                 DISK_CONFIG_EXT_CURRENT, product);
      // Declining is not a failure: the file keeps its name and the caller gets true.
      if (Msg_IdEquals(buttons, choice, DISK_BUTTON_OK) != 0) {
         return true;
      }
   }
   if (!RenameLocked(from, to)) {
      Msg_PostFmt(MSG_WARNING, DISK_MSG_RENAME_CONFIG_FAILED, from.c_str(), to.c_str());
      return false;
   }
   return true;
}

// The walk's result is dropped and the answer is always true; problems with single slots appear
// only in the log.
bool
Disk_ConvertLegacyModes(Dictionary *data)
{
   (void)Disk_ForEachConfigured(data, ConvertLegacySlot, true, false);
   return true;
}

bool
Disk_ConvertScsiSettings(bool toNewForm)
{
   if (!toNewForm) {
      return Disk_ForEachConfigured(nullptr, ScsiToOldForm, true, true);
   }
   // Only the change to the new form touches the adapter names, for controllers 0 to 3 and before
   // the slots are walked. An adapter with any other name is left alone.
   for (int c = 0; c < 4; c++) {
      char *adapter = Config_GetString(DISK_SCSI_ADAPTER_DEFAULT, DISK_SCSI_ADAPTER_FMT, c);
      const char *to = nullptr;
      if (adapter != nullptr && strcasecmp(adapter, DISK_SCSI_LEGACY_BUSLOGIC) == 0) {
         to = "buslogic";
      } else if (adapter != nullptr && strcasecmp(adapter, DISK_SCSI_LEGACY_LSILOGIC) == 0) {
         to = "lsilogic";
      }
      if (to != nullptr) {
         Log_Message("DISK: scsi%d: adapter \"%s\" becomes \"%s\"\n", c, adapter, to);
         Config_SetString(to, DISK_SCSI_ADAPTER_FMT, c);
      }
      free(adapter);
   }
   return Disk_ForEachConfigured(nullptr, ScsiToNewForm, true, true);
}

bool
Disk_CheckPhysicalBus(void)
{
   // When this setting is present the rule is not enforced, and no slot is examined.
   if (Config_IsDevicePresent(DISK_SETTING_PHYSICAL_BUS_OK)) {
      return true;
   }
   BusCheck check = {false};
   (void)Disk_ForEachConfigured(&check, CheckBusSlot, false, true);
   return !check.failed;
}

bool
Disk_ConvertAll(void)
{
   char *configPath = Config_GetFileNameCopy();
   // The undo-point information is loaded only to prove that it can be read; without it no disk is
   // converted. Its contents are not used below.
   UndopointInfo *undo = configPath != nullptr ? Undopoint_Init(configPath, nullptr) : nullptr;
   free(configPath);
   if (undo == nullptr) {
      Log_Message("DISK: the undo-point information cannot be read\n");
      return false;
   }
   ConvertWalk walk = {false, false};
   (void)Disk_ForEachConfigured(&walk, CheckSlotSpace, true, false);
   // All slots are checked for space before the first file is converted, so a shortage found in
   // any of them leaves every disk as it was.
   if (!walk.spaceFailed) {
      (void)Disk_ForEachConfigured(&walk, ConvertSlot, true, false);
   }
   Undopoint_Free(undo);
   return !walk.spaceFailed && !walk.failed;
}

// Called with false it moves the SCSI settings to the new form; with true it only clears the probe
// cache.
bool
Disk_PrepareUpgrade(bool finish)
{
   if (finish) {
      Disk_ClearProbeCache();
      return true;
   }
   return Disk_ConvertScsiSettings(true);
}

bool
Disk_NeedsConversion(char **statePath)
{
   // Cleared before the early returns, so the caller finds NULL unless a suspended checkpoint is
   // reported. A caller that wants only the yes or no may pass NULL.
   if (statePath != nullptr) {
      *statePath = nullptr;
   }
   if (Config_IsVersionAtLeast()) {
      return false;
   }
   char *configPath = Config_GetFileNameCopy();
   UndopointInfo *undo = configPath != nullptr ? Undopoint_Init(configPath, nullptr) : nullptr;
   free(configPath);
   // Unreadable undo-point information counts here as no conversion needed, whereas
   // Disk_ConvertAll treats it as a failure.
   if (undo == nullptr) {
      return false;
   }
   bool suspended = Undopoint_GetCheckpointState(undo) == UNDOPOINT_CHECKPOINT_SUSPENDED;
   if (suspended && statePath != nullptr) {
      *statePath = Undopoint_GetCheckpointConfigName(undo);
   }
   Undopoint_Free(undo);
   return suspended;
}

// Returns whether a type was changed. The configuration is not saved here.
bool
DevSlot_UpgradeDeviceType(void)
{
   bool changed = false;
   DiskSlotCursor c;
   Disk_StartWalk(&c, DISK_SLOT_MASK_ALL_DISKS);
   while (Disk_NextConfigured(&c) != nullptr) {
      char *type = Config_GetString(nullptr, DISK_SLOT_TYPE_FMT, c.name);
      bool older = type != nullptr && strcasecmp(type, DISK_DEVTYPE_OLDER) == 0;
      free(type);
      if (!older) {
         continue;
      }
      char *file = nullptr;
      char *redo = nullptr;
      int mode = 0;
      // The type changes only when the slot's disk file really exists. File_PathExists runs only
      // after Disk_GetConfig has succeeded and given a file name.
      bool found = Disk_GetConfig(c.name, &file, &mode, &redo) && File_PathExists(file);
      free(file);
      free(redo);
      if (!found) {
         // A slot that is passed over is no error, so messages left by the lookup are dropped
         // before the next slot.
         Msg_Reset(true);
         continue;
      }
      Config_SetString(DISK_DEVTYPE_NEWER, DISK_SLOT_TYPE_FMT, c.name);
      Log_Message("DISK: %s: device type \"%s\" becomes \"%s\"\n", c.name, DISK_DEVTYPE_OLDER,
                  DISK_DEVTYPE_NEWER);
      changed = true;
   }
   return changed;
}

// Always tells the library to go on, since ReportProgress ignores the answer when cancelling is
// not offered.
bool
Disk_ProgressNoCancel(void *record, uint64_t done, uint64_t total)
{
   return ReportProgress(record, done, total, false);
}

bool
Disk_ProgressCancelable(void *record, uint64_t done, uint64_t total)
{
   return ReportProgress(record, done, total, true);
}

// Passing null brings back the query of the real volume.
void
Disk_SetFreeSpaceHook(DiskFreeSpaceFn fn)
{
   freeSpaceHook = fn;
}
