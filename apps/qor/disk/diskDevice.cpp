/*
 * diskDevice.cpp --
 *
 *    The disk devices of the running machine (see diskDevice.h): the
 *    definition of every present slot at power-on, the checks that run
 *    once all exist, the checkpoint phases that close a disk before a
 *    checkpoint and reopen it after with a content check, flushing,
 *    closing and freeing, and the fragmentation hint at the end.
 */
#include "qor/disk/cdromPass.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskUpgrade.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config/config.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibEntry.h"
#include "log/log.h"
#include "misc/guestOS.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/disk/diskInt.h"
#include "qor/disk/diskPace.h"
#include "qor/disk/diskRedo.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskStream.h"
#include "qor/disk/retryIo.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/state/migrate.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "sync/userlock.h"
#include "user/msg.h"

namespace {

const char *const yesNo[] = {DISK_BUTTON_YES, DISK_BUTTON_NO, nullptr};
enum { ANSWER_NO = 1 };

std::string fragmented;
std::vector<DiskDevice *> defined;   /* every device made, listed or not */

void FragmentationCleanup(DeviceDesc *);
const DeviceOps fragmentationOps = {nullptr, FragmentationCleanup};
DeviceDesc fragmentationGroup;
DeviceDesc diskGroup;
bool groupsRegistered;
bool tickRegistered;

void
FragmentationCleanup(DeviceDesc *)
{
   if (!fragmented.empty()) {
      (void)Msg_Hint(0, MSG_HINT_OK, DISK_MSG_FRAGMENTED, fragmented.c_str());
   }
   fragmented.clear();
}

void
PollDisk(DiskLibHandle *handle, void *)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   if (chain != nullptr && DiskChain_Ops.Poll != nullptr) {
      (void)DiskChain_Ops.Poll(chain);
   }
}

void
DiskTick(void *)
{
   DiskLib_ForEachOpenDisk(PollDisk, nullptr);
}

DiskDevice *
DeviceOf(DeviceDesc *desc)
{
   return reinterpret_cast<DiskDevice *>(desc);
}

void
FragmentationCheck(DiskDevice *d)
{
   uint32_t completed = 0, pieces = 0, spanning = 0;
   DiskLib_GetCounters(d->handle, &completed, &pieces, &spanning);
   uint64_t contiguous = completed >= pieces ? completed - pieces : 0;
   uint32_t percent =
      pieces + contiguous == 0 ? 0 : (uint32_t)(100ull * pieces / (pieces + contiguous));
   uint64_t size = DiskLib_GetCapacity(d->handle);
   Log_Message("DISK: %s: %u%% of the requests fragmented (%llu sectors).\n", d->name, percent,
               (unsigned long long)size);
   if (d->mode == DISK_MODE_NONPERSISTENT || d->mode == DISK_MODE_INDEP_NONPERSISTENT) {
      return;
   }
   if (size >= (uint64_t)Config_GetLong(50000, DISK_SETTING_FRAG_SIZE) &&
       percent >= (uint32_t)Config_GetLong(40, DISK_SETTING_FRAG_PERCENT)) {
      if (!fragmented.empty()) {
         fragmented += ",";
      }
      fragmented += d->name;
   }
}

struct SameUuid {
   DiskDevice *device;
   bool declined;
};

bool
CompareUuid(DiskDevice *other, void *data)
{
   SameUuid *s = static_cast<SameUuid *>(data);
   DiskDevice *d = s->device;
   if (other == d || d->uuid[0] == '\0' || strcmp(other->uuid, d->uuid) != 0) {
      return true;
   }
   if (Msg_QuestionF(yesNo, ANSWER_NO, DISK_MSG_SAME_UUID, other->name, d->name, d->uuid) ==
       ANSWER_NO) {
      s->declined = true;
      return false;
   }
   return true;
}

bool
RawDiskCheck(DiskDevice *d)
{
   char *guest = Config_GetString("", "guestOS");
   int id = GuestOS_GetNumber(guest);
   free(guest);
   if (!GuestOS_InGroupD((uint32_t)id) && !GuestOS_InGroupF((uint32_t)id)) {
      return true;
   }
   char *type = Config_GetString("disk", DISK_SLOT_TYPE_FMT, d->name);
   bool raw = type != nullptr && strcasecmp(type, "rawDisk") == 0;
   free(type);
   if (!raw) {
      return true;
   }
   char *ok = Msg_GetStringCopy(DISK_BUTTON_OK);
   char *cancel = Msg_GetStringCopy(DISK_BUTTON_CANCEL);
   int answer = Msg_Hint(0, MSG_HINT_OKCANCEL, DISK_MSG_RAW_DISK, ProductState_GetName(),
                         "help topic 128", ok, cancel);
   free(ok);
   free(cancel);
   return answer != 1;
}

void
AdapterTypeCheck(DiskDevice *d)
{
   if (d->isCdrom || !d->isOpen) {
      return;
   }
   char *type = nullptr;
   if (!DiskLib_IsSuccess(DiskLib_GetMetadata(d->handle, DISK_META_ADAPTER, &type)) ||
       type == nullptr) {
      Log_Message("DISK: %s: no adapter type recorded.\n", d->name);
      free(type);
      return;
   }
   bool saysIde = strcasecmp(type, "ide") == 0;
   bool isIde = d->adapterKind == DISK_ADAPTER_IDE;
   if (saysIde != isIde) {
      Log_Message("DISK: %s: the disk says \"%s\", the slot is on %s.\n", d->name, type,
                  isIde ? "IDE" : "SCSI");
      if (Config_GetBool(false, DISK_SETTING_FIX_ADAPTER)) {
         const char *name = isIde ? "ide"
                            : d->adapterKind == DISK_ADAPTER_BUSLOGIC ? "buslogic"
                                                                      : "lsilogic";
         DiskLibError err = DiskLib_SetMetadata(d->handle, DISK_META_ADAPTER, name);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISK: %s: writing the adapter type failed: %s\n", d->name,
                        DiskLib_ErrorText(err));
         }
      }
   }
   free(type);
}

bool
CheckOne(DiskDevice *d, void *)
{
   return RawDiskCheck(d) && Disk_RegisterDevice(d) && (AdapterTypeCheck(d), true);
}

/* The checkpoint items of drives and disks. */
int
StorageCheckpoint(CheckpointCtx *ctx, void *data)
{
   return Pace_Checkpoint(ctx, static_cast<DiskDevice *>(data));
}

int DiskOwnPhase(CheckpointCtx *ctx, DiskDevice *d);

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   c = (char)(c | 0x20);
   return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* What a consolidation's combine reads of the device that holds its chain open. */
void
ConsolidateDescribe(DiskDevice *device, DiskLibHandle **handle, const char **openedFile,
                    const char **name)
{
   *handle = device->handle;
   *openedFile = device->openedFile;
   *name = device->name;
}

const VmSnapshotDiskOps kConsolidateOps = {Disk_FindDevice, Disk_SetCombinePlan,
                                           ConsolidateDescribe};

}  // namespace

/* ---- Definition ---- */

bool
Disk_DefineAll(void)
{
   if (!groupsRegistered) {
      fragmentationGroup = DeviceDesc{};
      fragmentationGroup.name = "diskFragmentation";
      fragmentationGroup.ops = &fragmentationOps;
      diskGroup = DeviceDesc{};
      diskGroup.name = "disks";
      Device_Register(&fragmentationGroup);
      Device_Register(&diskGroup);
      groupsRegistered = true;
   }
   /* A consolidation finds the device that holds its chain open here. */
   VmSnapshot_SetDiskOps(&kConsolidateOps);
   Disk_StartIoBackends();
   /* Every disk file goes through the retry layer, over the back end just chosen. */
   RetryIo_Init();
   /* Disk files of older formats are upgraded before any slot reads them. */
   if (!Disk_UpgradeAll()) {
      return false;
   }
   Disk_LoadSettings();
   Pace_Setup();
   (void)Disk_StartHandoff();
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         if (!Disk_Define("ide", c, u)) {
            return false;
         }
      }
   }
   for (int c = 0; c < 4; c++) {
      if (!Config_GetBool(false, DISK_SCSI_PRESENT_FMT, c)) {
         continue;
      }
      for (int u = 0; u < 16; u++) {
         if (!Disk_Define("scsi", c, u)) {
            return false;
         }
      }
   }
   int32_t ms = Config_GetLong(1000, DISK_SETTING_TICK_MS);
   if (!tickRegistered && ms > 0 && Poll_IsInitialized()) {
      tickRegistered =
         Poll_AddEventCallback(DiskTick, nullptr, true, (int64_t)ms * 1000, nullptr) == 0;
   }
   return true;
}

bool
Disk_Define(const char *busWord, int controller, int unit)
{
   char name[16];
   snprintf(name, sizeof name, "%s%d:%d", busWord, controller, unit);
   if (!Config_GetBool(false, DISK_SLOT_PRESENT_FMT, name)) {
      return true;
   }
   uint32_t adapter = strncasecmp(busWord, "ide", 3) == 0 ? DISK_ADAPTER_IDE
                                                          : Disk_GetScsiAdapterKind(controller);
   if (adapter == DISK_ADAPTER_UNKNOWN) {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_UNKNOWN_ADAPTER, controller);
      return false;
   }
   char *type = Config_GetString("disk", DISK_SLOT_TYPE_FMT, name);
   uint32_t kind = Disk_ClassifyDeviceType(type);
   if (kind == DISK_SLOT_OTHER) {
      free(type);
      return true;
   }
   if (kind == DISK_SLOT_UNKNOWN) {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_UNKNOWN_TYPE, name, type != nullptr ? type : "", name);
      free(type);
      return false;
   }
   free(type);
   DiskDevice *d = new DiskDevice();
   snprintf(d->name, sizeof d->name, "%s", name);
   d->adapterKind = adapter;
   d->isCdrom = kind == DISK_SLOT_CDROM;
   d->desc.name = d->name;
   d->desc.remove = Disk_Free;
   d->desc.lock = Main_GetPollLock();
   if (d->isCdrom) {
      d->desc.connect = Cdrom_Connect;
      d->heads = 6;
      d->sectors = 6;
      d->diskTypeFlag = true;
      d->status = DevStatus_Add(d->desc.name, d->desc.name, DISK_STATUS_CDROM, 0);
   } else {
      d->pool = Disk_NewPool();
      d->status = DevStatus_Add(d->desc.name, d->desc.name, DISK_STATUS_DISK, 0);
   }
   Device_Register(&d->desc);
   defined.push_back(d);
   d->controller = controller;
   d->unit = unit;
   d->ideDelay = adapter == DISK_ADAPTER_IDE ? Config_GetLong(0, DISK_SETTING_IDE_DELAY) : 0;
   d->byNameValue = 0;
   d->removableOnError.store(adapter != DISK_ADAPTER_IDE);
   if (d->isCdrom) {
      int32_t delay = Config_GetLong(100, DISK_SETTING_CD_COMPLETION_DELAY);
      d->completionDelayMs = delay > 0 ? delay : 0;
      d->flushFlag = Config_GetBool(false, DISK_SETTING_CD_FLUSH);
   } else {
      bool goOn = false;
      if (!Disk_OpenAtPowerOn(d, &goOn)) {
         return goOn;
      }
      (void)Config_Save();
   }
   if (!Config_GetBool(false, DISK_SETTING_NO_UUID_CHECK)) {
      SameUuid s = {d, false};
      (void)Device_ForEachStorage(CompareUuid, &s);
      if (s.declined) {
         return false;
      }
   }
   Disk_AddToStorageList(d);
   return true;
}

bool
Disk_RegisterDevice(DiskDevice *d)
{
   CheckpointFuncs funcs = {};
   funcs.checkpoint = StorageCheckpoint;
   funcs.phase = d->isCdrom ? Cdrom_CheckpointPhase : Disk_CheckpointPhase;
   if (DeviceName_Find(d->name) == nullptr) {
      DeviceName_Add(d->name, &funcs, d, &d->desc);
   }
   return true;
}

bool
Disk_RunChecks(void)
{
   return Device_ForEachStorage(CheckOne, nullptr);
}

bool
Device_ForEachStorage(DiskDeviceFn fn, void *data)
{
   for (DiskDevice *d = Disk_StorageList(); d != nullptr;) {
      DiskDevice *next = d->next;
      if (!fn(d, data)) {
         return false;
      }
      d = next;
   }
   return true;
}

uint32_t
Disk_GetScsiAdapterKind(int controller)
{
   char *text = Config_GetString("buslogic", DISK_SCSI_ADAPTER_FMT, controller);
   uint32_t kind = DISK_ADAPTER_UNKNOWN;
   if (text != nullptr) {
      if (strcasecmp(text, "buslogic") == 0 || strcasecmp(text, "buslogic-legacy") == 0) {
         kind = DISK_ADAPTER_BUSLOGIC;
      } else if (strcasecmp(text, "lsilogic") == 0) {
         kind = DISK_ADAPTER_LSILOGIC;
      } else if (strcasecmp(text, "lsisas1068") == 0 || strcasecmp(text, "pvscsi") == 0) {
         kind = DISK_ADAPTER_OTHER_SCSI;
      }
   }
   free(text);
   return kind;
}

int
Disk_CountScsiAdapters(uint32_t kind)
{
   int n = 0;
   for (int c = 0; c < 4; c++) {
      if (Config_GetBool(false, DISK_SCSI_PRESENT_FMT, c) && Disk_GetScsiAdapterKind(c) == kind) {
         n++;
      }
   }
   return n;
}

bool
Disk_GetScsiId(int controller, int unit, uint32_t *high, uint32_t *low)
{
   char name[16];
   snprintf(name, sizeof name, "scsi%d:%d", controller, unit);
   DiskDevice *d = Disk_FindDevice(name);
   if (d == nullptr || d->uuid[0] == '\0') {
      return false;
   }
   uint8_t b[16];
   int n = 0;
   for (const char *p = d->uuid; *p != '\0' && n < 16;) {
      if (*p == ' ' || *p == '-') {
         p++;
         continue;
      }
      int hi = HexValue(p[0]);
      int lo = hi >= 0 ? HexValue(p[1]) : -1;
      if (lo < 0) {
         return false;
      }
      b[n++] = (uint8_t)(hi << 4 | lo);
      p += 2;
   }
   if (n != 16) {
      return false;
   }
   uint64_t id = (uint64_t)(0x5000 | b[1]) << 48 | (uint64_t)b[2] << 40 | (uint64_t)b[3] << 32 |
                 (uint64_t)b[4] << 24 | (uint64_t)b[5] << 16 | (uint64_t)b[6] << 8 | b[7];
   *high = (uint32_t)(id >> 32);
   *low = (uint32_t)id;
   return true;
}

/* ---- Flush, close, free ---- */

bool
Disk_Flush(DiskDevice *d)
{
   STATS_MARK(STATS_SET_DISK_FLUSH);
   UserRecMutex *lock = d->desc.lock;
   bool release = (d->adapterKind == DISK_ADAPTER_LSILOGIC ||
                   d->adapterKind == DISK_ADAPTER_OTHER_SCSI) &&
                  lock != nullptr && UserRecMutex_IsLockedByCaller(lock);
   if (release) {
      UserRecMutex_Unlock(lock);
   }
   bool ok = true;
   if (!d->isCdrom && d->isOpen) {
      DiskLibError err = Disk_LibOps()->sync(d->handle);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISK: %s: flushing failed: %s\n", d->name, DiskLib_ErrorText(err));
         ok = false;
      }
   }
   if (release) {
      UserRecMutex_Lock(lock);
   }
   return ok;
}

void
Disk_FlushIfFlagged(DiskDevice *d)
{
   if (d->flushFlag) {
      (void)Disk_Flush(d);
   }
}

void
Disk_Close(DiskDevice *d)
{
   if (d->isCdrom) {
      d->cdromOpen = false;
      return;
   }
   ASSERT(d->isOpen);
   /* A locked-disk question posted meanwhile is answered while the disk is still open. */
   Disk_RunPosted();
   if (d->combinePlan != nullptr) {
      /* A consolidation that combines through this handle on its own thread stops first. */
      (void)Snapshot_CancelRunningCombine();
   }
   Stream_Forget(d);
   free(d->openedFile);
   d->openedFile = nullptr;
   Disk_SyncOptionalFeature(d);
   Disk_LibOps()->close(d->handle);
   d->handle = nullptr;
   d->isOpen = false;
}

void
Disk_Free(DeviceDesc *desc)
{
   DiskDevice *d = DeviceOf(desc);
   Pace_Forget(d);
   if (d->isCdrom) {
      (void)CdromBacking_Disconnect(d);
      free(d->cdrom.fileName);
      d->cdrom.fileName = nullptr;
      CdromPass_FreeBacking(d->cdrom.pass);
      d->cdrom.pass = nullptr;
   }
   if (!d->isCdrom && d->isOpen) {
      Log_Message("DISK: %s: closing.\n", d->name);
      (void)Disk_Flush(d);
      FragmentationCheck(d);
      std::string redo = d->openedFile != nullptr ? d->openedFile : "";
      char *file = nullptr;
      char *unused = nullptr;
      int mode = 0;
      bool known = Disk_GetConfig(d->name, &file, &mode, &unused);
      Disk_Close(d);
      if (known && !redo.empty() && redo != file) {
         Disk_PowerOffRedo(d->mode, d, redo.c_str(), file);
      }
      if (known && d->mode == DISK_MODE_PERSISTENT && Stream_HasLocalCaches(d) &&
          !RoamingSession_IsOpen() && !Stream_CommitWriteCache(d, file)) {
         Msg_PostFmt(MSG_ERROR, DISK_MSG_COMMIT_FAILED, d->name);
      }
      free(file);
      free(unused);
      Msg_Reset(false);
   }
   DevStatus_Remove(d->status);
   d->status = nullptr;
   Disk_RemoveFromStorageList(d);
   DeviceName_Remove(d->name);
   Device_Cleanup(desc);
   snprintf(d->name, sizeof d->name, "%s", DISK_PLACEHOLDER_NAME);
   free(d->openedFile);
   d->openedFile = nullptr;
   Disk_FreePool(d->pool);
   d->pool = nullptr;
   for (size_t i = 0; i < defined.size(); i++) {
      if (defined[i] == d) {
         defined.erase(defined.begin() + (ptrdiff_t)i);
         break;
      }
   }
   delete d;
}

void
Disk_FreeAll(void)
{
   while (!defined.empty()) {
      DiskDevice *d = defined.back();
      if (d->desc.rt != nullptr) {
         Device_Unlink(&d->desc);
      } else {
         Disk_Free(&d->desc);
      }
   }
   if (groupsRegistered) {
      Device_Unlink(&fragmentationGroup);
      Device_Cleanup(&fragmentationGroup);
      Device_Unlink(&diskGroup);
      Device_Cleanup(&diskGroup);
      groupsRegistered = false;
   }
   if (tickRegistered) {
      Poll_RemoveEventCallback(DiskTick, nullptr, true);
      tickRegistered = false;
   }
   RetryIo_Exit();
   Disk_StopIoBackends();
   Disk_StopHandoff();
}

const char *
Disk_FragmentedText(void)
{
   return fragmented.c_str();
}

DiskDevice *
Disk_SetDeviceValue(const char *name, int32_t value)
{
   DiskDevice *d = Disk_FindDevice(name);
   if (d != nullptr) {
      d->byNameValue = value;
   }
   return d;
}

void
Disk_GetIdentityTexts(DiskDevice *d, char **first, char **second)
{
   const char *fmts[2] = {DISK_DEV_IDENTITY1_FMT, DISK_DEV_IDENTITY2_FMT};
   const char *keys[2] = {DISK_META_IDENTITY1, DISK_META_IDENTITY2};
   const char *defaults[2] = {DISK_IDENTITY1_DEFAULT, DISK_IDENTITY2_DEFAULT};
   char **out[2] = {first, second};
   for (int i = 0; i < 2; i++) {
      char *v = Config_GetString(nullptr, fmts[i], d->name);
      if (v == nullptr && d->isOpen) {
         (void)DiskLib_GetMetadata(d->handle, keys[i], &v);
      }
      *out[i] = v != nullptr ? v : strdup(defaults[i]);
   }
}

int
Disk_Disconnect(DiskDevice *d)
{
   if (Device_IsRemovalPending(&d->desc)) {
      return DEVICE_CONNECT_FAILED;
   }
   return Device_ConnectByName(d->name, false);
}

/* ---- Checkpoint phases ---- */

int
Disk_CheckpointPhase(CheckpointCtx *ctx, void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   int result = DiskOwnPhase(ctx, d);
   return result == 1 ? Pace_CheckpointPhase(d, ctx != nullptr ? ctx->phase : 0) : result;
}

namespace {

int
DiskOwnPhase(CheckpointCtx *ctx, DiskDevice *d)
{
   int phase = ctx != nullptr ? ctx->phase : 0;
   if (phase == 1) {
      Log_Message("DISK: %s: flushing before the checkpoint.\n", d->name);
      (void)Disk_Flush(d);
      if (!d->isOpen) {
         Msg_Append(DISK_MSG_NOT_OPEN, d->name);
         return 0;
      }
      if (Migrate_GetType() != 5) {
         uint32_t id = 0;
         if (DiskLib_IsSuccess(Disk_GetContentId(d->handle, &id))) {
            d->contentId = id;
            d->contentIdStored = true;
         } else {
            Log_Message("DISK: %s: no content identifier.\n", d->name);
            d->contentId = 0;
            d->contentIdStored = false;
         }
         Disk_Close(d);
      }
      return 1;
   }
   if (phase == 6 && Migrate_GetType() != 5) {
      if (!d->isOpen && !DiskLib_IsSuccess(Disk_OpenForDevice(d, d->openFlags))) {
         return 0;
      }
      if (Disk_GetVmMainMode() == 5 || !d->contentIdStored) {
         return 1;
      }
      uint32_t id = 0;
      if (!DiskLib_IsSuccess(Disk_GetContentId(d->handle, &id))) {
         Msg_Append(DISK_MSG_CONTENT_ID, d->name);
         return 0;
      }
      if (id != d->contentId) {
         Log_Message("DISK: %s: content identifier %08x became %08x.\n", d->name, d->contentId,
                     id);
         Msg_Append(DISK_MSG_CHANGED, d->name);
         return -1;
      }
   }
   return 1;
}

}  // namespace
