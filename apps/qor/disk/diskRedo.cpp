/*
 * diskRedo.cpp --
 *
 *    The open of a disk device at power-on by its mode, the redo logs of
 *    the non-persistent modes (creation, a log left from an earlier run,
 *    power-off, commit), the geometries and identity read at open, the
 *    optional per-disk feature (change tracking), the shrink and the
 *    reopen. See diskRedo.h for the life of a redo log.
 */
#include "qor/disk/diskRedo.h"
#include "qor/disk/diskStream.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/config.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibMigrate.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "qor/disk/diskInt.h"
#include "qor/disk/diskSlots.h"
#include "qor/qorState.h"
#include "qor/state/migrate.h"
#include "qor/state/stateFile.h"
#include "qor/stateSlots.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

namespace {

// Only Disk_PowerOffRedo consults this; while it is false, redo logs and their slots stay as they
// are at power-off.
bool powerOffRedoEnabled = true;
// The value 6 has two effects here: a leftover log of a non-persistent disk is kept, and the
// network location of a disk is not asked about.
int vmMainMode = 0;

// Button lists end with a null pointer, and an answer is the index of the button chosen, so 0
// means yes here.
const char *const yesNo[] = {DISK_BUTTON_YES, DISK_BUTTON_NO, nullptr};
const char *const discardCommitKeep[] = {DISK_BUTTON_DISCARD, DISK_BUTTON_COMMIT,
                                         DISK_BUTTON_KEEP, nullptr};
// The values are positions in discardCommitKeep; reordering one without the other would turn a
// keep into a discard or commit.
enum { ANSWER_DISCARD = 0, ANSWER_COMMIT = 1, ANSWER_KEEP = 2 };

// The mode number is the index and entry 0 has no text, so Disk_ModeText checks the range before
// it looks here.
const char *const modeTexts[] = {nullptr,          DISK_MODE_TEXT_1, DISK_MODE_TEXT_2,
                                 DISK_MODE_TEXT_3, DISK_MODE_TEXT_4, DISK_MODE_TEXT_5,
                                 DISK_MODE_TEXT_6};

/* The three-entry table of the buffered-I/O text. */
struct BufferedWord {
   const char *text;
   int value;
};
const BufferedWord bufferedWords[] = {{"buffered", 1}, {"unbuffered", 2}, {"auto", 3}};

// This split decides the whole life of a disk: these two modes write to the disk file itself, the
// others open through a redo log in Disk_OpenForDevice.
bool
Persistent(int mode)
{
   return mode == DISK_MODE_PERSISTENT || mode == DISK_MODE_INDEP_PERSISTENT;
}

KeySafeUserRing *
Keys(void)
{
   return Config_GetKeyCache();
}

std::string
Resolve(const char *near, const char *name)
{
   // A leading slash or backslash counts as absolute and is returned unchanged. Anything else is
   // taken relative to the directory of near: "base.dsk" next to "/vm/a.REDO_00001" becomes
   // "/vm/base.dsk".
   if (name[0] == '/' || name[0] == '\\') {
      return name;
   }
   return DiskLibDirectoryOf(near) + "/" + name;
}

/* Flag 16: the device's own choice, else the text setting, else not direct I/O. */
bool
Buffered(const DiskDevice *d)
{
   // The device's setting wins as soon as it is present, even when it says false. After it comes
   // the text, where "buffered" gives true and both "unbuffered" and "auto" give false. A missing
   // or unknown word leaves value 0 and falls through to the direct I/O setting, whose default
   // also yields false.
   if (!Config_IsDefault(DISK_DEV_BUFFERED_FMT, d->name)) {
      return Config_GetBool(false, DISK_DEV_BUFFERED_FMT, d->name);
   }
   char *text = Config_GetString(nullptr, DISK_SETTING_BUFFERED_TEXT);
   int value = 0;
   for (const BufferedWord &w : bufferedWords) {
      if (text != nullptr && strcasecmp(text, w.text) == 0) {
         value = w.value;
      }
   }
   free(text);
   if (value != 0) {
      return value == 1;
   }
   return !Config_GetBool(true, DISK_SETTING_DIRECT_IO);
}

bool
BusShared(const DiskDevice *d)
{
   // Bus sharing is a setting of the SCSI controller, so an IDE disk leaves before the lookup.
   // Only "physical" and "virtual", in any case, count as shared.
   if (d->adapterKind == DISK_ADAPTER_IDE) {
      return false;
   }
   char *text = Config_GetString("none", DISK_SCSI_SHARED_BUS_FMT, d->controller);
   bool shared = text != nullptr && (strcasecmp(text, "physical") == 0 ||
                                     strcasecmp(text, "virtual") == 0);
   free(text);
   return shared;
}

bool
SecondSharing(const DiskDevice *d)
{
   // The word "multi-writer" is enough by itself. Otherwise two things must both hold: the
   // no-sharing setting, which defaults to true, is turned off, and the core value test passes.
   char *text = Config_GetString(nullptr, DISK_DEV_SHARING_FMT, d->name);
   bool shared = text != nullptr && strcasecmp(text, "multi-writer") == 0;
   free(text);
   if (shared) {
      return true;
   }
   /* The execution-mode flag 0x80 is never set in this process. */
   return !Config_GetBool(true, DISK_SETTING_NO_SHARING) && Main_CoreValueTest();
}

/* Cylinders, heads, sectors from metadata; false when one is missing or zero. */
bool
MetaGeometry(DiskLibHandle *h, bool bios, uint32_t *c, uint32_t *hd, uint32_t *s)
{
   // The outputs are written only after all three numbers proved non-zero, so on false the
   // caller's values are untouched and its fallback can fill them in.
   DiskLibGeometryRecord g = {};
   if (!DiskLib_IsSuccess(DiskLib_GetGeometry(h, &g, bios)) || g.cylinders == 0 ||
       g.heads == 0 || g.sectors == 0) {
      return false;
   }
   *c = g.cylinders;
   *hd = g.heads;
   *s = g.sectors;
   return true;
}

// Each geometry has its own fallbacks. The plain one comes from metadata, else from the capacity.
// The BIOS one comes from metadata, else from the partition table in sector 0, else it stays
// 0/0/0. The device's handle must be open.
void
ReadGeometries(DiskDevice *d, uint64_t capacity)
{
   if (!MetaGeometry(d->handle, false, &d->cylinders, &d->heads, &d->sectors)) {
      Disk_DefaultGeometry(capacity, &d->cylinders, &d->heads, &d->sectors);
   }
   if (MetaGeometry(d->handle, true, &d->biosCylinders, &d->biosHeads, &d->biosSectors)) {
      return;
   }
   Log_Message("DISK: %s: no BIOS geometry recorded; reading sector 0.\n", d->name);
   // The buffer is aligned to a page because the disk may be open for direct I/O, which generally
   // demands aligned memory.
   uint8_t *sector0 = static_cast<uint8_t *>(aligned_alloc(4096, 4096));
   DiskLibError err = DiskLib_ReadSectors(d->handle, 0, 1, sector0, nullptr, nullptr);
   if (!DiskLib_IsSuccess(err) ||
       !Disk_BiosGeometryFromMbr(sector0, capacity, &d->biosCylinders, &d->biosHeads,
                                 &d->biosSectors)) {
      d->biosCylinders = d->biosHeads = d->biosSectors = 0;
   }
   free(sector0);
}

/* Three integers of a geometry text ("C,H,S", "C/H/S" or spaces); false when not three. */
bool
ParseGeometry(const char *text, uint32_t v[3])
{
   // Everything that is not a digit separates, so "1024,16,63" and "1024/16/63" both give 1024, 16
   // and 63. Text after the third number is ignored. "1024,16" returns false with the first two
   // entries already written, so v must not be used then.
   const char *p = text;
   for (int i = 0; i < 3; i++) {
      while (*p != '\0' && (*p < '0' || *p > '9')) {
         p++;
      }
      if (*p == '\0') {
         return false;
      }
      char *end = nullptr;
      v[i] = (uint32_t)strtoul(p, &end, 10);
      p = end;
   }
   return true;
}

/* Step 10 of the open: a disk on a network location. */
DiskLibError
CheckLocation(DiskDevice *d, const char *file, uint32_t kind)
{
   // Persistent modes check the disk file, and only when its kind is not sparse; the others check
   // openedFile, which is the redo log. The device's mode and openedFile must therefore be set
   // before the call. Answer 1 to the hint is the cancel button and becomes an error that makes
   // the open fail.
   const char *product = ProductState_GetName();
   if (Persistent(d->mode)) {
      if (!Disk_TypeProperty(kind, 0) && Disk_IsNetworkPath(file) &&
          Msg_Hint(0, MSG_HINT_OKCANCEL, DISK_MSG_NETWORK_PERSISTENT, product) == 1) {
         return DISKLIBERR_CANCELLED;
      }
      return DISKLIBERR_SUCCESS;
   }
   if (!Disk_IsNetworkPath(d->openedFile)) {
      return DISKLIBERR_SUCCESS;
   }
   const char *words[] = {"@&!*@*@(disk.net.1)slow",    "@&!*@*@(disk.net.2)network",
                          "@&!*@*@(disk.net.3)redo",    "@&!*@*@(disk.net.4)log",
                          "@&!*@*@(disk.net.5)workingDir", "@&!*@*@(disk.net.6)setting",
                          "@&!*@*@(button.ok)OK"};
   // The hint takes plain strings, so the words are localized into copies first, and they must
   // outlive the call that shows them.
   char *t[7];
   for (int i = 0; i < 7; i++) {
      t[i] = Msg_GetStringCopy(words[i]);
   }
   int answer = Msg_Hint(0, MSG_HINT_OKCANCEL, DISK_MSG_NETWORK_REDO, product, t[0], t[1], t[2],
                         t[3], t[4], t[5], t[6]);
   for (char *x : t) {
      free(x);
   }
   return answer == 1 ? DISKLIBERR_CANCELLED : DISKLIBERR_SUCCESS;
}

void
CloseDevice(DiskDevice *d)
{
   // The streaming side forgets the device while the handle is still open. Afterwards all pointers
   // are cleared, so calling this again on a device already closed does not free anything twice.
   Stream_Forget(d);
   if (d->handle != nullptr) {
      Disk_LibOps()->close(d->handle);
   }
   d->handle = nullptr;
   d->isOpen = false;
   free(d->openedFile);
   d->openedFile = nullptr;
}

DiskLibError
DeleteRedo(const char *redo)
{
   // The keys are passed along because the log of an encrypted disk is itself encrypted. A failure
   // is only logged here; the caller decides whether the user hears of it.
   DiskLibError err = DiskLib_Unlink(redo, Keys());
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: deleting the redo log \"%s\" failed: %s\n", redo, DiskLib_ErrorText(err));
   }
   return err;
}

}  // namespace

void
Disk_SetPowerOffRedoEnabled(bool on)
{
   powerOffRedoEnabled = on;
}

void
Disk_SetVmMainMode(int mode)
{
   vmMainMode = mode;
}

int
Disk_GetVmMainMode(void)
{
   return vmMainMode;
}

// Any selector other than 0 and 1 gives false for every kind.
bool
Disk_TypeProperty(uint32_t kind, int which)
{
   /* Sparse disks may lie on a network location; whole devices are raw disks. */
   switch (which) {
   case 0: return DiskLibKind_IsSparse(kind);
   case 1: return kind == DISKLIB_KIND_FULL_DEVICE || kind == DISKLIB_KIND_PARTITIONED_DEVICE;
   default: return false;
   }
}

const char *
Disk_ModeText(int mode)
{
   if (mode < DISK_MODE_PERSISTENT || mode > DISK_MODE_APPEND) {
      NOT_IMPLEMENTED();
   }
   return Msg_LocalizeFormat(nullptr, modeTexts[mode], false);
}

char *
Disk_MakeRedoLogName(const char *diskPath)
{
   // The counter is shared by all disks of the process and is atomic, so two threads do not get
   // the same number. Taken modulo 100000 it keeps five digits: 7 gives ".REDO_00007" and 100003
   // gives ".REDO_00003". After a wrap or a restart the existence check skips names already taken.
   static std::atomic<uint32_t> counter{0};
   char *dir = Disk_GetRedoLogDir();
   std::string base = DiskLibBaseNameOf(diskPath);
   std::string candidate;
   for (int tries = 0; tries < 1000; tries++) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".REDO_%05u", (unsigned)(counter.fetch_add(1) % 100000));
      candidate = std::string(dir) + "/" + base + suffix;
      if (!File_PathExists(candidate.c_str())) {
         free(dir);
         // The caller owns this copy. The name is free at the time of the check but not reserved,
         // which is why Disk_CreateRedoLog tries again when the creation fails.
         return strdup(candidate.c_str());
      }
   }
   free(dir);
   Msg_Append(DISK_MSG_REDO_NAME, candidate.c_str(), strerror(EEXIST));
   return nullptr;
}

DiskLibError
Disk_CreateRedoLog(DiskDevice *device, uint32_t flags, char **name, DiskLibHandle **handle)
{
   *name = nullptr;
   *handle = nullptr;
   // The steps are: open the disk's chain, create a child of it under a new name, open that child
   // alone and attach it on top. Both outputs are set at the very end, so after an error they are
   // null and nothing is left for the caller to release.
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(device->name, &file, &mode, &redo)) {
      return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   free(redo);
   const DiskLibOps *ops = Disk_LibOps();
   DiskLibHandle *base = nullptr;
   DiskLibError err = Disk_OpenChain(file, flags | DISK_OPEN_WHOLE_CHAIN | DISK_OPEN_CHECK_WRITABLE,
                                     &base);
   if (!DiskLib_IsSuccess(err)) {
      free(file);
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = ops->getInfo(base, &info);
   if (!DiskLib_IsSuccess(err)) {
      ops->close(base);
      free(file);
      return err;
   }
   // The answer is copied out here because info is freed before the child is created.
   bool encrypted = info->dataEncrypted || info->descriptorEncrypted;
   ops->freeInfo(info);
   char *child = nullptr;
   // Up to five names are tried, since another process can take a name between the check and the
   // creation. Each round asks for a new name, whatever the reason for the failure, and the last
   // error is the one returned.
   for (int attempt = 0; attempt < 5; attempt++) {
      child = Disk_MakeRedoLogName(file);
      if (child == nullptr) {
         err = DiskLib_MakeErrorFromSystem(EEXIST);
         break;
      }
      DiskLibCreateParams params = {};
      err = DiskLib_GetChildCreateParams(base, child, &params);
      if (DiskLib_IsSuccess(err)) {
         int32_t grain = Config_GetLong(0, DISK_SETTING_REDO_GRAIN);
         // Zero, the default, and negative settings leave the grain size that the library derived
         // from the parent.
         if (grain > 0) {
            params.grainSize = (uint64_t)grain;
         }
         DiskLibOpParams *op = nullptr;
         if (encrypted) {
            op = DiskLib_AllocOpParams(true);
            DiskLib_OpParamsSetKeys(op, Keys());
            params.opParams = op;
         }
         err = ops->createChild(base, &params);
         DiskLib_FreeOpParams(op);
      }
      if (DiskLib_IsSuccess(err)) {
         break;
      }
      Log_Message("DISK: %s: creating the redo log \"%s\" failed: %s\n", device->name, child,
                  DiskLib_ErrorText(err));
      free(child);
      // A null child after the loop is the sign that no attempt succeeded, so a failed name must
      // not remain in it.
      child = nullptr;
   }
   free(file);
   if (child == nullptr) {
      ops->close(base);
      return err;
   }
   DiskLibHandle *top = nullptr;
   // The child is opened without its parents, because the base chain is already open above and is
   // attached to it next. Following the parents here would open the same files a second time.
   err = Disk_OpenChain(child, flags & ~DISK_OPEN_WHOLE_CHAIN, &top);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Attach(base, top);
      if (!DiskLib_IsSuccess(err)) {
         ops->close(top);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      ops->close(base);
      // The file was created a moment ago and holds no guest data yet, so it is removed and not
      // left as an orphan in the redo-log directory.
      DeleteRedo(child);
      free(child);
      return err;
   }
   *name = child;
   *handle = top;
   return DISKLIBERR_SUCCESS;
}

void
Disk_SetCombinePlan(DiskDevice *device, SnapshotConsolidatePlan *plan)
{
   // The pointer is kept and not copied, so the plan has to stay alive as long as the device may
   // be opened with it. Disk_OpenForDevice looks at it for persistent modes only.
   device->combinePlan = plan;
}

DiskLibError
Disk_OpenForDevice(DiskDevice *d, uint32_t flags)
{
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(d->name, &file, &mode, &redo)) {
      return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   // The name from the configuration is dropped in favour of the search by Disk_FindRedoLog. If
   // that finds nothing, redo stays null and a non-persistent mode creates a new log.
   free(redo);
   redo = nullptr;
   (void)Disk_FindRedoLog(d->name, &redo);
   d->mode = mode;
   flags |= DISK_OPEN_ALWAYS;
   bool busShared = BusShared(d);
   bool secondShared = !busShared && SecondSharing(d);
   if (busShared || secondShared) {
      flags |= DISK_OPEN_SHARED;
   }
   DiskLibHandle *h = nullptr;
   DiskLibError err;
   bool created = false;
   std::string opened;
   // The first matching case wins. For a persistent disk these are a remote base, local caches, a
   // consolidation plan, then the plain chain. For the other modes it is an existing redo log,
   // then a new one.
   if (Persistent(mode) && Stream_HasRemoteBase(d)) {
      // The name of the top link is returned by the call but not needed here; the device is known
      // by its configured file.
      char *top = nullptr;
      err = Stream_OpenRemote(d, file, flags, &h, &top);
      free(top);
      opened = file;
   } else if (Persistent(mode) && Stream_HasLocalCaches(d)) {
      char *top = nullptr;
      err = Stream_OpenLocal(d, file, flags, &h, &top);
      free(top);
      opened = file;
   } else if (Persistent(mode) && d->combinePlan != nullptr) {
      /* The links a consolidation combines, opened as it needs them (no parents followed). */
      err = Snapshot_OnlineConsolidateOpenChain(d->combinePlan, flags & ~DISK_OPEN_WHOLE_CHAIN, &h);
      opened = file;
   } else if (Persistent(mode)) {
      err = Disk_OpenChain(file, flags | DISK_OPEN_WHOLE_CHAIN, &h);
      opened = file;
   } else if (redo != nullptr && File_PathExists(redo)) {
      // An existing log is continued, so its earlier writes stay visible. At power-on,
      // Disk_HandleLeftoverRedo has already removed the logs that were not to survive.
      err = Disk_OpenChain(redo, flags | DISK_OPEN_WHOLE_CHAIN, &h);
      opened = redo;
   } else {
      char *name = nullptr;
      err = Disk_CreateRedoLog(d, flags, &name, &h);
      if (DiskLib_IsSuccess(err)) {
         opened = name;
         // This marks the log as made by this call, which permits the failure path to delete it. A
         // log that was there before holds earlier writes and must stay.
         created = true;
         free(name);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: opening \"%s\" failed: %s (0x%x)\n", d->name, file,
                  DiskLib_ErrorText(err), err);
      free(file);
      free(redo);
      return err;
   }
   if (!Persistent(mode)) {
      // The slot is written before the remaining checks, so the failure path has to unset it again
      // for a log that it deletes.
      Config_SetString(opened.c_str(), DISK_SLOT_REDO_FMT, d->name);
   }
   // The device takes the handle and the name already here, because the checks below work on them
   // and CloseDevice releases both if one fails. The isOpen flag waits until everything has
   // passed.
   d->handle = h;
   d->openedFile = strdup(opened.c_str());
   // The whole-chain flag is stripped because it belongs to the way of opening and not to the
   // device; Disk_Reopen adds it back.
   d->openFlags = flags & ~DISK_OPEN_WHOLE_CHAIN;
   const DiskLibOps *ops = Disk_LibOps();
   DiskLibInfo *info = nullptr;
   err = ops->getInfo(h, &info);
   if (DiskLib_IsSuccess(err)) {
      // A long chain only earns a warning and the open goes on: with the default of 100, a chain
      // of 101 links is the first to be mentioned.
      int32_t maxLinks = Config_GetLong(100, DISK_SETTING_MAX_LINKS);
      if (info->linkCount > (uint32_t)maxLinks) {
         Msg_PostFmt(MSG_WARNING, DISK_MSG_LONG_CHAIN, maxLinks);
      }
      // On a shared bus the disk must be one file, so a chain of two links or more is refused.
      // With the second kind of sharing the warning is the same in effect, but the open fails only
      // when the core value test does not pass.
      if (busShared && info->linkCount > 1) {
         Msg_PostFmt(MSG_WARNING, DISK_MSG_SHARED_CHAIN, file);
         err = DiskLib_MakeError(DISKLIBERR_FAILED, 0);
      } else if (secondShared && info->linkCount > 1) {
         Msg_PostFmt(MSG_WARNING, DISK_MSG_SHARED_CHAIN2, file);
         if (!Main_CoreValueTest()) {
            err = DiskLib_MakeError(DISKLIBERR_FAILED, 0);
         }
      }
   }
   if (DiskLib_IsSuccess(err)) {
      if (info->linkCount == 1 && info->parentContentId == 0xFFFFFFFFu) {
         d->diskTypeFlag = Disk_TypeProperty(info->kind, 1);
      } else {
         d->diskTypeFlag = Config_GetBool(false, "%s.present", d->name) &&
                           Config_GetBool(false, DISK_DEV_SHARING_FMT, d->name) &&
                           Disk_TypeProperty(info->kind, 2);
      }
      ReadGeometries(d, info->capacity);
      char *uuid = nullptr;
      if (DiskLib_IsSuccess(DiskLib_GetMetadata(h, DISK_META_UUID, &uuid)) && uuid != nullptr) {
         // At most 47 characters are taken; snprintf adds the terminator.
         snprintf(d->uuid, sizeof d->uuid, "%.47s", uuid);
      }
      free(uuid);
      Log_Message("DISK: %s: opened \"%s\"; geometry %u/%u/%u, BIOS %u/%u/%u.\n", d->name,
                  d->openedFile, d->cylinders, d->heads, d->sectors, d->biosCylinders,
                  d->biosHeads, d->biosSectors);
      if (vmMainMode != 6) {
         err = CheckLocation(d, file, info->kind);
      }
   }
   if (info != nullptr) {
      ops->freeInfo(info);
   }
   if (!DiskLib_IsSuccess(err)) {
      CloseDevice(d);
      // The device is closed first and the file deleted afterwards, since the library would
      // otherwise still hold the log open.
      if (created) {
         DeleteRedo(opened.c_str());
         Config_Unset(DISK_SLOT_REDO_FMT, d->name);
      }
   } else {
      d->isOpen = true;
   }
   free(file);
   free(redo);
   return err;
}

bool
Disk_OpenAtPowerOn(DiskDevice *d, bool *goOn)
{
   // Each stage runs only while ok holds: read the configuration, find the redo log, settle a
   // leftover one, open, apply the per-disk options. The variable goOn is written on failure
   // alone, so the caller must not read it after true. On failure exactly one place below tells
   // the user.
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   DiskLibError openError = DISKLIBERR_SUCCESS;
   bool openTried = false;
   bool ok = Disk_GetConfig(d->name, &file, &mode, &redo);
   if (ok) {
      free(redo);
      redo = nullptr;
      if (!Disk_FindRedoLog(d->name, &redo)) {
         Msg_Append(DISK_MSG_FIND_REDO, file);
         ok = false;
      }
   }
   if (ok) {
      // This has to come before the open, as it may delete the log or commit it into the disk
      // file. That is also why the existence of the log is tested again right after it.
      ok = Disk_HandleLeftoverRedo(mode, file, redo);
   }
   if (ok) {
      if (redo != nullptr && File_PathExists(redo)) {
         Config_SetString(redo, DISK_SLOT_REDO_FMT, d->name);
      } else {
         // A stale slot would point to a log that is gone, so it is cleared together with the
         // local name.
         Config_Unset(DISK_SLOT_REDO_FMT, d->name);
         free(redo);
         redo = nullptr;
      }
      Log_Message("DISK: %s: \"%s\" (%s), redo log \"%s\".\n", d->name, file, Disk_ModeText(mode),
                  redo != nullptr ? redo : "");
      uint32_t flags = 0;
      if (Config_GetBool(false, DISK_DEV_WRITE_THROUGH_FMT, d->name)) {
         flags |= DISK_OPEN_WRITE_THROUGH;
      }
      if (Buffered(d)) {
         flags |= DISK_OPEN_BUFFERED;
      }
      if (Config_GetBool(false, DISK_DEV_READ_ONLY_FMT, d->name)) {
         flags |= DISK_OPEN_CHECK_WRITABLE;
      }
      // The setting is per disk on IDE but per controller on SCSI, so all disks of one SCSI
      // controller share it.
      bool noCache = d->adapterKind == DISK_ADAPTER_IDE
                        ? Config_GetBool(false, DISK_DEV_NO_CACHE_FMT, d->name)
                        : Config_GetBool(false, DISK_SCSI_NO_CACHE_FMT, d->controller);
      if (noCache) {
         flags |= DISK_OPEN_OPTION_256;
      }
      bool delayed = Config_GetBool(false, DISK_DEV_DELAYED_WRITES_FMT, d->name);
      openTried = true;
      openError = Disk_OpenForDevice(d, flags);
      ok = DiskLib_IsSuccess(openError);
      if (ok) {
         // The options from here on need the open handle or replace values that the open has just
         // read, so they cannot move before it.
         Disk_SyncOptionalFeature(d);
         if (delayed) {
            (void)DiskLib_Ioctl(d->handle, 1);
         }
         d->flushFlag = Config_GetBool(false, DISK_SETTING_FLUSH);
         // The delay is in milliseconds. The pacing code measures requests against it before it
         // reports them as stalled.
         d->completionDelayMs = Config_GetLong(200, DISK_SETTING_COMPLETION_DELAY);
         char *geometry = Config_GetString(nullptr, DISK_DEV_GEOMETRY_FMT, d->name);
         if (geometry != nullptr && geometry[0] != '\0') {
            uint32_t v[3] = {0, 0, 0};
            // All three numbers must be present and non-zero before any is taken over. "1024,0,63"
            // therefore brings the warning, and the BIOS geometry found at open stays whole.
            if (ParseGeometry(geometry, v) && v[0] != 0 && v[1] != 0 && v[2] != 0) {
               d->biosCylinders = v[0];
               d->biosHeads = v[1];
               d->biosSectors = v[2];
            } else {
               Msg_PostFmt(MSG_WARNING, DISK_MSG_BAD_GEOMETRY, geometry, d->name);
            }
         }
         free(geometry);
         if (d->streamedLinks > 0 && Config_GetBool(false, DISK_STREAM_PERSIST_CACHES)) {
            (void)Stream_Prefetch(d, true);   /* logged when it does not start */
         }
      }
   }
   if (ok) {
      free(file);
      free(redo);
      return true;
   }
   // Disk_OpenForDevice closes what it opened when it fails, so this concerns a handle the device
   // still holds from elsewhere.
   if (d->isOpen || d->handle != nullptr) {
      CloseDevice(d);
   }
   *goOn = false;
   // When asking is enabled, the answer goes to goOn and the function still returns false: the
   // disk is not open, but the caller learns that the user wants to continue without it.
   if (Config_GetBool(false, DISK_SETTING_ASK_ON_FAILURE)) {
      *goOn = Msg_QuestionF(yesNo, 0, DISK_MSG_OPEN_FAILED_ASK, d->name) == 0;
   } else if (openTried && !DiskLib_IsSuccess(openError)) {
      // The slot is read again and not taken from redo, because the open may have set it or
      // cleared it. A log that was created and then deleted is thus not named in the message.
      char *knownRedo = Config_GetString(nullptr, DISK_SLOT_REDO_FMT, d->name);
      if (!Persistent(mode) && knownRedo != nullptr && knownRedo[0] != '\0') {
         Msg_Append(DISK_MSG_OPEN_FAILED_REDO, file, knownRedo);
      } else {
         Msg_Append(DISK_MSG_OPEN_FAILED_FILE, file);
      }
      free(knownRedo);
      /* A disk another process holds: say which (the lock this thread waited for last). */
      FileLockHolder holder;
      FileLock_GetLastHolder(&holder);
      // The holder is the last one recorded for this thread and may belong to an earlier lock, so
      // it is believed only if the open itself failed with an error of the locked class.
      if ((openError & DISK_ERROR_CLASS_MASK) == DISK_ERROR_CLASS_LOCKED && holder.known) {
         Msg_Append(DISK_MSG_OPEN_FAILED_ERROR, DiskLib_ErrorMsg(openError));
         if (holder.thisHost) {
            Msg_PostFmt(MSG_ERROR, DISK_MSG_LOCKED_BY_PROCESS, holder.executionId);
         } else {
            Msg_PostFmt(MSG_ERROR, DISK_MSG_LOCKED_BY_HOST, holder.executionId, holder.hostId);
         }
      } else {
         Msg_PostFmt(MSG_ERROR, DISK_MSG_OPEN_FAILED_ERROR, DiskLib_ErrorMsg(openError));
      }
   } else {
      // The open was not reached, so there is no library error to show and the device name has to
      // do; the earlier stages may have appended their own messages.
      Msg_PostFmt(MSG_ERROR, DISK_MSG_OPEN_FAILED_DEVICE, d->name);
   }
   free(file);
   free(redo);
   return false;
}

bool
Disk_HandleLeftoverRedo(int mode, const char *diskFile, const char *redoFile)
{
   if (redoFile == nullptr || !File_PathExists(redoFile)) {
      return true;
   }
   if (Persistent(mode)) {
      // Keep is the default answer and refuses the power-on: writing to the disk file underneath a
      // log would leave the log without the parent it was made for. Discard and commit let it go
      // on once they succeed.
      int answer = Msg_QuestionF(discardCommitKeep, ANSWER_KEEP, DISK_MSG_LEFTOVER, diskFile,
                                 Disk_ModeText(mode));
      if (answer == ANSWER_DISCARD) {
         DiskLibError err = DeleteRedo(redoFile);
         if (!DiskLib_IsSuccess(err)) {
            Msg_Append(DISK_MSG_DELETE_FAILED, DiskLib_ErrorMsg(err));
            return false;
         }
         return true;
      }
      if (answer == ANSWER_COMMIT) {
         return Disk_CommitRedo(diskFile, redoFile, nullptr, nullptr);
      }
      Msg_Append(DISK_MSG_LEFTOVER_KEPT, diskFile);
      return false;
   }
   if (mode == DISK_MODE_NONPERSISTENT || mode == DISK_MODE_INDEP_NONPERSISTENT) {
      bool flagged = false;
      // In these cases the log is kept, and Disk_OpenForDevice then continues it. Otherwise a
      // non-persistent disk is meant to forget its changes, so the log is deleted without a
      // question.
      if (vmMainMode == 6 || Main_ProbeSuspendedState(&flagged) || Migrate_IsDestination() ||
          Migrate_HasFailed()) {
         return true;
      }
      Log_Message("DISK: deleting the leftover redo log \"%s\" of \"%s\".\n", redoFile, diskFile);
      DiskLibError err = DeleteRedo(redoFile);
      // A log that cannot be deleted stops the power-on, because the open would find the file and
      // bring the old changes back.
      if (!DiskLib_IsSuccess(err)) {
         Msg_Append(DISK_MSG_DELETE_FAILED, DiskLib_ErrorMsg(err));
         return false;
      }
   }
   // The remaining modes carry their changes from one run to the next, so the leftover log stays
   // and is opened again.
   return true;
}

void
Disk_PowerOffRedo(int mode, DiskDevice *device, const char *redoFile, const char *diskFile)
{
   if (!powerOffRedoEnabled || redoFile == nullptr) {
      return;
   }
   if (mode == DISK_MODE_NONPERSISTENT || mode == DISK_MODE_INDEP_NONPERSISTENT) {
      (void)DeleteRedo(redoFile);
      // The slot is cleared whether or not the delete worked; DeleteRedo has logged a failure.
      Config_Unset(DISK_SLOT_REDO_FMT, device->name);
      return;
   }
   // Among the modes left, only the undoable one gets the question, and only if the
   // configuration's version compares below 7. In all other cases the log and its slot remain for
   // the next power-on.
   if (mode != DISK_MODE_UNDOABLE || Config_CompareVersion("7") >= 0) {
      return;
   }
   int answer = Msg_QuestionF(discardCommitKeep, ANSWER_KEEP, DISK_MSG_POWEROFF_UNDOABLE,
                              Disk_ModeText(mode), device->name, diskFile);
   if (answer == ANSWER_DISCARD) {
      DiskLibError err = DeleteRedo(redoFile);
      if (DiskLib_IsSuccess(err)) {
         Config_Unset(DISK_SLOT_REDO_FMT, device->name);
      } else {
         Msg_PostFmt(MSG_ERROR, DISK_MSG_DELETE_FAILED, DiskLib_ErrorMsg(err));
      }
   } else if (answer == ANSWER_COMMIT) {
      if (Disk_CommitRedo(diskFile, redoFile, nullptr, nullptr)) {
         Config_Unset(DISK_SLOT_REDO_FMT, device->name);
      } else {
         // After a failed commit the slot keeps naming the log, so its changes can still be found
         // at the next power-on. The keep answer matches neither branch and has the same result.
         Msg_PostFmt(MSG_ERROR, DISK_MSG_COMMIT_FAILED, redoFile);
      }
   }
}

bool
Disk_CommitRedo(const char *parentPath, const char *redoPath, DiskLibProgressFunc progress,
                void *progressData)
{
   // The log and its parent are opened separately, attached, combined and closed, and only then is
   // the log deleted. Any failure before the delete leaves the log file in place, so a false
   // result does not lose its changes. The call shows its own progress when no progress function
   // is given.
   const DiskLibOps *ops = Disk_LibOps();
   const uint32_t flags = DISK_OPEN_ALWAYS | DISK_OPEN_BUFFERED;
   DiskLibHandle *redo = nullptr;
   DiskLibError err = Disk_OpenChain(redoPath, flags, &redo);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: opening the redo log \"%s\" failed: %s\n", redoPath,
                  DiskLib_ErrorText(err));
      return false;
   }
   std::string parent;
   if (parentPath != nullptr) {
      parent = parentPath;
   } else {
      DiskLibInfo *info = nullptr;
      if (DiskLib_IsSuccess(ops->getInfo(redo, &info)) && info->parentHint != nullptr &&
          info->parentHint[0] != '\0') {
         // The hint stored in the log may be relative, and then it counts from the log's own
         // directory and not from the current one.
         parent = Resolve(redoPath, info->parentHint);
      }
      if (info != nullptr) {
         ops->freeInfo(info);
      }
      if (parent.empty()) {
         Log_Warning("DISK: the redo log \"%s\" names no parent.\n", redoPath);
         ops->close(redo);
         return false;
      }
   }
   DiskLibHandle *base = nullptr;
   err = Disk_OpenChain(parent.c_str(), flags, &base);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Attach(base, redo);
      if (!DiskLib_IsSuccess(err)) {
         // The base is closed here only if the attach failed. Once attached it belongs to the
         // chain under redo, and the single close below ends both.
         ops->close(base);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      if (progress == nullptr) {
         (void)Msg_Progress(0, false, DISK_MSG_COMMIT_PROGRESS);
      }
      err = DiskLib_Combine(redo, 0, 2, progress, progressData);
      if (progress == nullptr) {
         (void)Msg_Progress(100, false, DISK_MSG_COMMIT_PROGRESS);
      }
   }
   // The chain must be closed before the unlink, since the log is one of its files.
   ops->close(redo);
   if (DiskLib_IsSuccess(err)) {
      // If this delete fails the function returns false although the data is already in the
      // parent, so callers keep the slot that names the file.
      err = DiskLib_Unlink(redoPath, Keys());
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: committing \"%s\" into \"%s\" failed: %s\n", redoPath, parent.c_str(),
                  DiskLib_ErrorText(err));
      return false;
   }
   return true;
}

DiskLibError
Disk_Shrink(DiskDevice *d)
{
   const char *product = ProductState_GetName();
   (void)Msg_Progress(0, true, DISK_MSG_SHRINK_PROGRESS, d->name);
   // Pending writes are flushed first, and if that fails the shrink is not attempted. The progress
   // display is still brought to 100 afterwards, so it does not stay open after an error.
   DiskLibError err = DiskLib_Sync(d->handle);
   char *text = Config_GetString("default", DISK_DEV_SHRINK_FMT, d->name);
   // Option 0 covers the word "default" as well as any word not recognized.
   uint32_t option = 0;
   if (text != nullptr && strcasecmp(text, "inPlace") == 0) {
      option = 1;
   } else if (text != nullptr && strcasecmp(text, "copy") == 0) {
      option = 2;
   }
   free(text);
   if (DiskLib_IsSuccess(err)) {
      DiskLibInfo *info = nullptr;
      err = DiskLib_GetInfo(d->handle, &info);
      if (DiskLib_IsSuccess(err)) {
         // The kind is read out before info is freed. Only sparse disks can give space back; the
         // others get the legacy error, which has its own message below.
         bool shrinkable = DiskLibKind_IsSparse(info->kind);
         DiskLib_FreeInfo(info);
         err = shrinkable ? DiskLib_Shrink(d->handle, nullptr, nullptr, nullptr, nullptr, option)
                          : DiskLib_MakeError(DISKLIBERR_SHRINK_LEGACY, 0);
      }
   }
   (void)Msg_Progress(100, true, DISK_MSG_SHRINK_PROGRESS, d->name);
   // The kind of the error is compared and not the full code, which may carry further detail. A
   // cancelled shrink is the user's own choice, so it is logged without a message, but the caller
   // still receives the error.
   uint32_t kind = DiskLib_ErrorKind(err);
   if (kind == DISKLIBERR_CANCELLED) {
      Log_Message("DISK: %s: the shrink was cancelled.\n", d->name);
   } else if (kind == DISKLIBERR_SHRINK_LEGACY) {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_SHRINK_LEGACY, product, d->name, product);
   } else if (kind != DISKLIBERR_SUCCESS) {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_SHRINK_FAILED, d->openedFile, DiskLib_ErrorText(err), err);
   }
   return err;
}

bool
Disk_Reopen(DiskDevice *d)
{
   if (d->openedFile == nullptr) {
      return false;
   }
   // The same file is opened again, which after a power-on with a redo log is the log and not the
   // configured disk. No configuration is read and no log is searched for or created.
   std::string file = d->openedFile;
   if (d->handle != nullptr) {
      Disk_LibOps()->close(d->handle);
      d->handle = nullptr;
   }
   d->isOpen = false;
   DiskLibError err =
      Disk_OpenChain(file.c_str(), d->openFlags | DISK_OPEN_WHOLE_CHAIN, &d->handle);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: reopening \"%s\" failed: %s\n", d->name, file.c_str(),
                  DiskLib_ErrorText(err));
      // On failure the device is left closed with openedFile still set, so a later call can try
      // again.
      d->handle = nullptr;
      return false;
   }
   d->isOpen = true;
   return true;
}

void
Disk_SyncOptionalFeature(DiskDevice *d)
{
   if (d->handle == nullptr) {
      return;
   }
   // The process-wide setting overrides the disk's own. Tracking is wanted only if the disk asks
   // for it and the general switch does not forbid it.
   bool wanted = !Config_GetBool(false, DISK_SETTING_NO_TRACKING) &&
                 Config_GetBool(false, DISK_DEV_TRACKING_FMT, d->name);
   bool on = DiskLib_TrackerOf(d->handle) != nullptr;
   // Comparing with the real state first makes repeated calls harmless: a disk that already tracks
   // is not enabled a second time.
   if (wanted == on) {
      return;
   }
   if (wanted) {
      DiskLibError err = DiskLib_EnableTracking(d->handle, 0, true);
      if (err == 0x153c) {
         Log_Message("DISK: %s: change tracking is not possible; switched off.\n", d->name);
         // For this one error the disk's setting is turned off as well, so the next power-on does
         // not try again. Other errors leave it on.
         Config_SetBool(false, DISK_DEV_TRACKING_FMT, d->name);
      } else {
         Log_Message("DISK: %s: enabling change tracking: %s\n", d->name, DiskLib_ErrorText(err));
      }
   } else {
      DiskLibError err = DiskLibStopTracking(d->handle, 1);
      Log_Message("DISK: %s: disabling change tracking: %s\n", d->name, DiskLib_ErrorText(err));
   }
}

/* (redo log, the name it should take, why not). */
static const char MAIN_MSG_REDO_RENAME_FAILED[] =
   "@&!*@*@(qor.mode.redoRenameFailed)The redo log \"%s\" could not be renamed to \"%s\": %s.\n";

/*
 * The redo log of slot takes the name the machine gives a new one: in the
 * redo-log directory, after the disk's base name, with its own ".REDO"
 * suffix; "%s.redo" follows. False (logged, a message appended) when the
 * slot's files cannot be found or the rename fails; a slot without a redo
 * log, or with one already so named, is left alone.
 */
static bool
MainRenameSlotRedo(const char *slot, void *data)
{
   // The data pointer is the changed flag shared by all slots. It is raised and not lowered here,
   // so one slot with a new value is enough to have the configuration saved.
   bool *changed = static_cast<bool *>(data);
   char *file = nullptr, *before = nullptr, *redo = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(slot, &file, &mode, &before)) {
      return false;
   }
   /* The search remembers what it finds in "%s.redo": that is saved too. */
   bool ok = Disk_FindRedoLog(slot, &redo);
   char *after = Config_GetString(nullptr, DISK_SLOT_REDO_FMT, slot);
   // The test for exactly one missing name comes first, so strcmp is reached only when both are
   // there.
   if ((before == nullptr) != (after == nullptr) ||
       (before != nullptr && strcmp(before, after) != 0)) {
      *changed = true;
   }
   free(before);
   free(after);
   if (!ok || redo == nullptr) {
      free(file);
      return ok;
   }
   std::string redoBase = DiskLibBaseNameOf(redo);
   std::string upper = redoBase;
   // Changing the case keeps the length, so a position found in upper is valid in redoBase, and
   // the suffix keeps its original spelling. A log "old.redo_00012" of the disk "data.dsk" becomes
   // "data.dsk.redo_00012".
   for (char &c : upper) {
      c = (char)toupper((unsigned char)c);
   }
   size_t at = upper.rfind(".REDO");
   char *dir = Disk_GetRedoLogDir();
   std::string target;
   // With no ".REDO" in the name or no directory, target stays empty and the log keeps its name,
   // which counts as success.
   if (at != std::string::npos && dir != nullptr) {
      target = std::string(dir) + "/" + DiskLibBaseNameOf(file) + redoBase.substr(at);
   }
   free(dir);
   if (target.empty() || target == redo) {
      Log_Message("QOR: %s: the redo log \"%s\" keeps its name.\n", slot, redo);
   } else if (File_PathExists(target.c_str())) {
      // An existing file of that name may be another disk's log, so nothing is renamed over it and
      // the slot counts as failed.
      Log_Warning("QOR: %s: \"%s\" is in the way of the redo log \"%s\".\n", slot,
                  target.c_str(), redo);
      Msg_Append(MAIN_MSG_REDO_RENAME_FAILED, redo, target.c_str(), "the file exists");
      ok = false;
   } else {
      DiskLibError err = DiskLib_Rename(redo, target.c_str(), Config_GetKeyCache());
      if (DiskLib_IsSuccess(err)) {
         /* Renamed: the configuration follows whatever comes next. */
         Log_Message("QOR: %s: the redo log \"%s\" is now \"%s\".\n", slot, redo,
                     target.c_str());
         // The slot is updated as soon as the file has moved, before the parent's name is
         // adjusted. Should that second step fail, the configuration still names the file that
         // exists.
         Config_SetString(target.c_str(), DISK_SLOT_REDO_FMT, slot);
         *changed = true;
         if (DiskLibDirectoryOf(redo) != DiskLibDirectoryOf(target)) {
            /* The parent's name is kept relative to the redo log's directory. */
            err = DiskLib_Reparent(target.c_str(), file, Config_GetKeyCache());
         }
      }
      // This covers a failed rename and a failed change of parent alike; in the second case the
      // file already has its new name.
      if (!DiskLib_IsSuccess(err)) {
         Log_Warning("QOR: %s: renaming the redo log \"%s\" failed: %s\n", slot, redo,
                     DiskLib_ErrorText(err));
         Msg_Append(MAIN_MSG_REDO_RENAME_FAILED, redo, target.c_str(), DiskLib_ErrorText(err));
         ok = false;
      }
   }
   free(redo);
   free(file);
   return ok;
}

char *
Main_RenameRedoLogs(const char *configPath)
{
   // The configuration is loaded, each configured slot is passed to MainRenameSlotRedo, and the
   // result is saved if a slot changed. Success returns a copy of configPath that the caller
   // frees; null means a message has been posted.
   if (configPath == nullptr || !Config_Load(configPath)) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.config.loadFailed)The configuration file \"%s\" "
                  "could not be loaded.", configPath != nullptr ? configPath : "");
      return nullptr;
   }
   bool changed = false;
   bool ok = Disk_ForEachConfigured(&changed, MainRenameSlotRedo, true, false);
   // The save does not depend on ok. If one slot failed after another was renamed, the renamed one
   // must still be written, or the configuration would point to a file that is gone.
   if (changed && !Config_Save()) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.writeFailed)The file \"%s\" could not be "
                  "written back.", configPath);
      ok = false;
   }
   if (!ok) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.redoRename)The redo logs of \"%s\" were not "
                  "all renamed.", configPath);
      return nullptr;
   }
   return strdup(configPath);
}
