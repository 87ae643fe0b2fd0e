/*
 * vmVmdbHostValues.cpp --
 *
 *    The values under "qor/values/" that the VM process publishes for the
 *    host side beside the guest's (vmVmdbValues.cpp): the machine's
 *    identity, a stop the host must carry out, the automation server's
 *    state, the snapshot library's values, the memory layout, the
 *    per-virtual-CPU counters, the recent-entry history, and the flags
 *    read by the power-on checks and the host memory reservation, the
 *    codes of the state slots and the user interfaces' entry value. Every
 *    operation is one short run on a per-call context (vmVmdbCtx.h).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "qor/vmdbLink/vmVmdbInt.h"
#include "string/str.h"

namespace {

// Gives the nodes below "qor/values/", and two outside it, one small setter or getter apiece. A
// call builds its path, from a constant or from index numbers, and passes a lambda to
// VmVmdb_WithCtx, whose negative result becomes false, or -1 for the snapshot count. Where two
// nodes belong together, the second is written only after the first succeeded. A few calls consult
// the configuration as well: the per-CPU setters before they write, the stored flag after it, and
// the memory reservation to resolve its default word.
const char kBiosUuid[] = "qor/values/identity/biosUuid";
const char kLocationUuid[] = "qor/values/identity/locationUuid";
const char kIdentityText[] = "qor/values/identity/text";
const char kHostRequests[] = "qor/values/hostRequest/req/#";
const char kHostRequestPending[] = "qor/values/hostRequest/pending";
/* The execution-state word of a suspended machine. */
const char kSuspendedWord[] = "suspended";
const char kRuxState[] = "qor/values/ruxServer/state";
const char kRuxDetail[] = "qor/values/ruxServer/detail";
const char kSnapshotCount[] = "qor/values/snapshotLib/count";
const char kSnapshotCurrent[] = "qor/values/snapshotLib/current";
const char kSnapshotPublished[] = "qor/values/snapshotLib/published";
const char kSnapshotChanged[] = "qor/values/snapshotLib/changed";
const char kStateSlots[] = "qor/values/stateSlot/";
const char kEntryInt[] = "qor/values/entryInt";
const char kMemFirst[] = "qor/values/memLayout/first";
const char kMemSecond[] = "qor/values/memLayout/second";
const char kStoredFlag[] = "qor/values/storedFlag";
const char kStoredFlagSetting[] = "vmdb.storedFlag";
const char kPowerOnCheck[] = "qor/values/powerOnCheck";
const char kReplayStateCheck[] = "qor/replay/stateCheck";
const char kMemReservation[] = "qor/values/hostMemReservation";
const char kMemReserveSetting[] = "vmdb.hostMemReserve";
const char kNoVcpuStatsSetting[] = "vmdb.noVcpuStats";

bool
SetText(const char *op, const char *path, const char *text)
{
   // A null text is stored as an empty one, so callers may pass on a value they do not have.
   return VmVmdb_WithCtx(op, path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_Set(ctx, path, text != nullptr ? text : "");
   }) >= 0;
}

bool
GetFlag(const char *op, const char *path, bool *value)
{
   // Reading into a local leaves the caller's *value as it was when the read fails.
   bool read = false;
   VmdbError rc = VmVmdb_WithCtx(op, path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_GetBool(ctx, path, &read);
   });
   if (rc >= 0) {
      *value = read;
   }
   return rc >= 0;
}

/* "qor/values/vcpu/#<cpu>/<rel>", or "...#<cpu>/item/#<item>/<rel>" with item >= 0. */
void
VcpuPath(char *out, size_t size, int32_t cpu, int32_t item, const char *rel)
{
   char cpuIndex[32];
   Vmdb_FormatIndex(cpuIndex, sizeof cpuIndex, (uint64_t)(uint32_t)cpu);
   // A negative item selects the CPU's own node: cpu 1, item -1 and "count" give
   // "qor/values/vcpu/#1/count", while cpu 1, item 2 and "name" give
   // "qor/values/vcpu/#1/item/#2/name".
   if (item < 0) {
      snprintf(out, size, "qor/values/vcpu/#%s/%s", cpuIndex, rel);
      return;
   }
   char itemIndex[32];
   Vmdb_FormatIndex(itemIndex, sizeof itemIndex, (uint64_t)(uint32_t)item);
   snprintf(out, size, "qor/values/vcpu/#%s/item/#%s/%s", cpuIndex, itemIndex, rel);
}

/* The per-CPU counters are only written once their setting is switched off. */
bool
VcpuStatsOff(void)
{
   // The setting is a negative one and defaults to true, so a machine that does not mention it has
   // the counters off. The setters then return true without writing.
   return Config_GetBool(true, "%s", kNoVcpuStatsSetting);
}

}  // namespace

bool
VmVmdb_PublishMachineUuid(const char *uuid)
{
   return SetText("VmVmdb_PublishMachineUuid", kBiosUuid, uuid);
}

bool
VmVmdb_PublishLocationUuid(const char *uuid)
{
   return SetText("VmVmdb_PublishLocationUuid", kLocationUuid, uuid);
}

bool
VmVmdb_SetIdentityText(const char *text)
{
   return SetText("VmVmdb_SetIdentityText", kIdentityText, text);
}

bool
VmVmdb_RequestHostStateChange(const char *reason)
{
   // Kept outside the lambda because the second run writes this path into the pending node.
   char element[VMDB_PATH_SIZE] = "";
   VmdbError rc = VmVmdb_WithCtx("VmVmdb_RequestHostStateChange", kHostRequests, true,
                                [&](VmdbCtx *ctx) -> VmdbError {
      VmdbError r = Vmdb_NewArrayIndex(ctx, kHostRequests, element);
      char path[VMDB_PATH_SIZE * 2];
      if (r >= 0) {
         VmVmdb_ElementPath(path, sizeof path, element, "state");
         r = Vmdb_Set(ctx, path, kSuspendedWord);
      }
      // Without a reason the node is left out, not written empty.
      if (r >= 0 && reason != nullptr) {
         VmVmdb_ElementPath(path, sizeof path, element, "reason");
         r = Vmdb_Set(ctx, path, reason);
      }
      return r;
   });
   if (rc < 0) {
      return false;
   }
   // The pending node is written in a run of its own, after the element's run succeeded. A host
   // that follows it therefore finds the request's state, and its reason if there is one, already
   // in place.
   return VmVmdb_WithCtx("VmVmdb_RequestHostStateChange", kHostRequestPending, true,
                        [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_Set(ctx, kHostRequestPending, element);
   }) >= 0;
}

bool
VmVmdb_SetRuxServerState(const char *state, const char *detail)
{
   return VmVmdb_WithCtx("VmVmdb_SetRuxServerState", kRuxState, true,
                        [&](VmdbCtx *ctx) -> VmdbError {
      VmdbError rc = Vmdb_Set(ctx, kRuxState, state != nullptr ? state : "");
      return rc < 0 ? rc : Vmdb_Set(ctx, kRuxDetail, detail != nullptr ? detail : "");
   }) >= 0;
}

int32_t
VmVmdb_SyncSnapshotLib(void)
{
   int32_t count = -1;
   VmdbError rc = VmVmdb_WithCtx("VmVmdb_SyncSnapshotLib", kSnapshotCount, false,
                                [&](VmdbCtx *ctx) -> VmdbError {
      VmdbError r = Vmdb_GetInt(ctx, kSnapshotCount, &count);
      // A count of zero or less ends here and is returned to the caller, with the published text
      // left alone.
      if (r < 0 || count <= 0) {
         return r;
      }
      char *current = nullptr;
      char *published = nullptr;
      r = Vmdb_GetAlloc(ctx, nullptr, kSnapshotCurrent, &current);
      if (r >= 0) {
         r = Vmdb_GetAlloc(ctx, nullptr, kSnapshotPublished, &published);
      }
      const char *now = current != nullptr ? current : "";
      // Both texts count as empty when null, and an unchanged text is not written again. With a
      // count of 3, current "snap-2" and nothing published, "snap-2" is copied and 3 is returned.
      if (r >= 0 && strcmp(now, published != nullptr ? published : "") != 0) {
         r = Vmdb_Set(ctx, kSnapshotPublished, now);
      }
      free(current);
      free(published);
      return r;
   });
   // A failure after the count was read still yields -1, so a positive result means that the
   // published text is up to date.
   return rc < 0 ? -1 : count;
}

bool
VmVmdb_SetSnapshotLibChanged(void)
{
   return VmVmdb_WithCtx("VmVmdb_SetSnapshotLibChanged", kSnapshotChanged, false,
                        [](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_SetBool(ctx, kSnapshotChanged, true);
   }) >= 0;
}

bool
VmVmdb_SetMemLayout(int32_t first, int32_t second)
{
   return VmVmdb_WithCtx("VmVmdb_SetMemLayout", kMemFirst, true, [=](VmdbCtx *ctx) -> VmdbError {
      VmdbError rc = Vmdb_SetInt(ctx, kMemFirst, first);
      return rc < 0 ? rc : Vmdb_SetInt(ctx, kMemSecond, second);
   }) >= 0;
}

bool
VmVmdb_SetStatePair(int32_t slot, int32_t code)
{
   // Without a database there is nothing to publish to, and that counts as success.
   if (VmVmdb_GetDb() == nullptr) {
      return true;
   }
   char index[32];
   Vmdb_FormatIndex(index, sizeof index, (uint64_t)(uint32_t)slot);
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%s#%s/code", kStateSlots, index);
   return VmVmdb_WithCtx("VmVmdb_SetStatePair", path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_SetInt(ctx, path, code);
   }) >= 0;
}

bool
VmVmdb_SetEntryInt(int32_t value)
{
   return VmVmdb_WithCtx("VmVmdb_SetEntryInt", kEntryInt, false, [=](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_SetInt(ctx, kEntryInt, value);
   }) >= 0;
}

bool
VmVmdb_SetVcpuCount(int32_t cpu, int32_t count)
{
   if (VcpuStatsOff()) {
      return true;
   }
   char path[VMDB_PATH_SIZE];
   VcpuPath(path, sizeof path, cpu, -1, "count");
   return VmVmdb_WithCtx("VmVmdb_SetVcpuCount", path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_SetInt(ctx, path, count);
   }) >= 0;
}

bool
VmVmdb_SetVcpuItem(int32_t cpu, int32_t item, const char *name, int64_t value)
{
   if (VcpuStatsOff()) {
      return true;
   }
   char namePath[VMDB_PATH_SIZE];
   char valuePath[VMDB_PATH_SIZE];
   VcpuPath(namePath, sizeof namePath, cpu, item, "name");
   VcpuPath(valuePath, sizeof valuePath, cpu, item, "value");
   return VmVmdb_WithCtx("VmVmdb_SetVcpuItem", namePath, true, [&](VmdbCtx *ctx) -> VmdbError {
      VmdbError rc = Vmdb_Set(ctx, namePath, name != nullptr ? name : "");
      return rc < 0 ? rc : Vmdb_SetInt64(ctx, valuePath, value);
   }) >= 0;
}

bool
VmVmdb_SetVcpuBlock(int32_t cpu, const void *data, size_t size)
{
   if (VcpuStatsOff()) {
      return true;
   }
   char path[VMDB_PATH_SIZE];
   VcpuPath(path, sizeof path, cpu, -1, "block");
   return VmVmdb_WithCtx("VmVmdb_SetVcpuBlock", path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_SetBinary(ctx, path, data, size);
   }) >= 0;
}

bool
VmVmdb_PublishStat(const char *group, const char *name, const char *text)
{
   char path[VMDB_PATH_SIZE];
   // snprintf returns the length it needed, so a value of sizeof path or more means a cut path,
   // which would name another node. The cast makes a negative error result very large, so it is
   // refused too.
   if ((size_t)snprintf(path, sizeof path, "qor/mstat/#%s/#%s/value", group, name) >=
       sizeof path) {
      Log_Message("VMDB: VmVmdb_PublishStat: the name \"%s.%s\" is too long.\n", group, name);
      return false;
   }
   return SetText("VmVmdb_PublishStat", path, text);
}

bool
VmVmdb_SetHistoryText(int32_t first, int32_t second, const char *text)
{
   char a[32];
   char b[32];
   Vmdb_FormatIndex(a, sizeof a, (uint64_t)(uint32_t)first);
   Vmdb_FormatIndex(b, sizeof b, (uint64_t)(uint32_t)second);
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "qor/values/history/#%s/#%s/text", a, b);
   // A longer text is cut to the record, terminator included: 3000 characters leave
   // VMVMDB_HISTORY_TEXT_MAX - 1.
   char kept[VMVMDB_HISTORY_TEXT_MAX];
   Str_FormatTrunc(kept, sizeof kept, "%s", text != nullptr ? text : "");
   return SetText("VmVmdb_SetHistoryText", path, kept);
}

bool
VmVmdb_SetStoredFlag(bool value)
{
   // The tree comes first: if this write fails, the configuration is not touched. A failed save
   // later on is only logged, and the call still returns true because the tree holds the value.
   if (VmVmdb_WithCtx("VmVmdb_SetStoredFlag", kStoredFlag, false, [=](VmdbCtx *ctx) -> VmdbError {
          return Vmdb_SetBool(ctx, kStoredFlag, value);
       }) < 0) {
      return false;
   }
   /* A running machine keeps its settings as they were loaded until it stops. */
   if (!VmVmdb_MachineRunning()) {
      Config_SetBool(value, "%s", kStoredFlagSetting);
      if (!Config_Save()) {
         Log_Message("VMDB: VmVmdb_SetStoredFlag: the configuration could not be saved.\n");
      }
   }
   return true;
}

bool
VmVmdb_GetStoredFlag(bool *value)
{
   return GetFlag("VmVmdb_GetStoredFlag", kStoredFlag, value);
}

bool
VmVmdb_GetPowerOnCheckFlag(bool *value)
{
   return GetFlag("VmVmdb_GetPowerOnCheckFlag", kPowerOnCheck, value);
}

bool
VmVmdb_GetBool(bool *value)
{
   // Despite its general name this reads one fixed node, "qor/replay/stateCheck".
   return GetFlag("VmVmdb_GetBool", kReplayStateCheck, value);
}

bool
VmVmdb_GetHostMemReserve(bool *reserve)
{
   // Room for a word of 254 bytes. A longer one fails the read, and *reserve keeps the caller's
   // value. Of the words that fit, the default word defers to the setting, which is true when
   // absent, the "on" word gives true, and any other, the empty one included, gives false.
   char word[255] = "";
   if (VmVmdb_WithCtx("VmVmdb_GetHostMemReserve", kMemReservation, false,
                     [&](VmdbCtx *ctx) -> VmdbError {
         return Vmdb_Get(ctx, kMemReservation, word, sizeof word);
      }) < 0) {
      return false;
   }
   *reserve = strcmp(word, VMVMDB_MEM_RESERVE_DEFAULT) == 0
                 ? Config_GetBool(true, "%s", kMemReserveSetting)
                 : strcmp(word, VMVMDB_MEM_RESERVE_ON) == 0;
   return true;
}
