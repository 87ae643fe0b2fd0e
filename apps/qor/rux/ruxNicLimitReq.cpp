/*
 * ruxNicLimitReq.cpp --
 *
 *    Traffic limits of the machine's network adapters that join a
 *    network named by a UUID: one limit item (opcode 28) or several
 *    (opcode 31, the adapters reset afterwards), each applied through the
 *    network back end's per-adapter setters to the adapter of a number or
 *    to every adapter of a connection name, found in the device list of
 *    the machine's VMDB tree.
 */
#include <cstring>

#include "log/log.h"
#include "qor/ethernet/ethernet.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxNicLimits.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "vmdb/vmdb.h"

namespace {

/* Limit item layout. */
const uint64_t kItemSize = 93;
// The name field covers bytes 5 to 72, so the next word starts at 5 + 68 = 73.
const uint64_t kNameOffset = 5;
const uint64_t kNameSize = 68;

/* The values of a device list entry that the walk reads. */
const char kPresent[] = "present";
const char kConnection[] = "class/nic/hostif";
// Built by joining string literals, so ETH_CONN_UUID must remain a literal macro. FindNic()
// compares the connection value with the same macro before it reads this path.
const char kConnectionName[] = "class/nic/hostif/" ETH_CONN_UUID "/pvnID";

/* Opcode 31's item type that carries a limit item. */
const uint32_t kItemTypeLimits = 1;

// One decoded limit item. When byName is set, name selects the adapters and adapter is ignored by
// SetLimits(). The name is not copied: it points to the field in the request body and must not
// outlive it.
struct LimitItem {
   bool byName;
   int32_t adapter;
   const char *name;
   int32_t first;
   int32_t second;
   int32_t pair[2];
};

RuxError
ReadItem(const RuxBody &item, LimitItem *out)
{
   uint8_t selector = 0;
   uint32_t words[6] = {};
   // Listed in the order the words are used below, not in layout order: words[3] and words[4], the
   // pair, come from 85 and 89.
   const uint64_t offsets[6] = {1, 73, 77, 85, 89, 81};
   RuxError err = RuxBody_GetU8(item, 0, &selector);
   for (int i = 0; err == RUX_OK && i < 6; i++) {
      err = RuxBody_GetU32(item, offsets[i], &words[i]);
   }
   const uint8_t *name = nullptr;
   if (err == RUX_OK) {
      // The output is filled only after all reads and the check for a NUL have succeeded, so a
      // failed call leaves it untouched.
      err = RuxBody_GetSlice(item, kNameOffset, kNameSize, &name);
   }
   if (err != RUX_OK) {
      return err;
   }
   /* The connection name must end inside its field. */
   if (memchr(name, '\0', kNameSize) == nullptr) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   // Selector 0 means by name; any other value means by adapter number.
   out->byName = selector == 0;
   out->adapter = (int32_t)words[0];
   out->name = reinterpret_cast<const char *>(name);
   out->first = (int32_t)words[1];
   out->second = (int32_t)words[2];
   out->pair[0] = (int32_t)words[3];
   out->pair[1] = (int32_t)words[4];
   return RUX_OK;
}

// Calls the setters in order and stops at the first that is absent or reports failure. Setters
// that ran before it are not undone.
bool
Apply(const LimitItem &item, int32_t adapter)
{
   const EthernetTrafficOps *ops = Ethernet_GetTrafficOps();
   return ops->setTxLimit != nullptr && ops->setTxLimit(adapter, item.first) &&
          ops->setRxLimit != nullptr && ops->setRxLimit(adapter, item.second) &&
          ops->setLoss != nullptr && ops->setLoss(adapter, item.pair[0], item.pair[1]);
}

/*
 * Walks the device list: the first qualifying adapter (a present "nic"
 * on the UUID network, of the name when name is not NULL) whose number
 * is above after (by name), or the n-th qualifying one (name NULL).
 */
RuxError
FindNic(const char *name, int32_t after, int32_t ordinal, bool *found, int32_t *adapter)
{
   *found = false;
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   if (!RuxServer_EnterVmdbRoot("FindNic")) {
      return RUX_E_VMDB;
   }
   char element[VMDB_PATH_SIZE];
   // The first call passes the list's path and the later ones the element just visited, which is
   // both input and output.
   VmdbError r = Vmdb_GetNextSibling(ctx, ETH_VMDB_DEVICES, element);
   int32_t seen = 0;
   while (r == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE + 64];
      char text[VMDB_PATH_SIZE] = "";
      bool present = false;
      int32_t number = -1;
      if (Vmdb_GetAbsPath(ctx, element, abs) < 0) {
         return RUX_E_VMDB;
      }
      VmVmdb_ElementPath(path, sizeof path, abs, kPresent);
      if (Vmdb_GetBool(ctx, path, &present) < 0) {
         return RUX_E_VMDB;
      }
      // Each later read happens only while match still holds, so an absent device or one of
      // another class does not fail the walk for values it may lack. The text buffer is reused
      // from check to check.
      bool match = present;
      VmVmdb_ElementPath(path, sizeof path, abs, ETH_VMDB_CLASS);
      if (match && (Vmdb_Get(ctx, path, text, sizeof text) < 0)) {
         return RUX_E_VMDB;
      }
      match = match && strcmp(text, ETH_VMDB_CLASS_NIC) == 0;
      VmVmdb_ElementPath(path, sizeof path, abs, kConnection);
      if (match && Vmdb_Get(ctx, path, text, sizeof text) < 0) {
         return RUX_E_VMDB;
      }
      match = match && strcmp(text, ETH_CONN_UUID) == 0;
      if (match && name != nullptr) {
         VmVmdb_ElementPath(path, sizeof path, abs, kConnectionName);
         if (Vmdb_Get(ctx, path, text, sizeof text) < 0) {
            return RUX_E_VMDB;
         }
         match = strcmp(text, name) == 0;
      }
      if (match) {
         VmVmdb_ElementPath(path, sizeof path, abs, ETH_VMDB_INDEX);
         if (Vmdb_GetInt(ctx, path, &number) < 0) {
            return RUX_E_VMDB;
         }
         // By name, the number decides and ordinal is unused. Without a name, seen counts the
         // qualifying adapters: for ordinal 1 the first compares 0 with 1 and is passed over, the
         // second compares 1 with 1 and is returned.
         if (name != nullptr ? number > after : seen++ == ordinal) {
            *found = true;
            *adapter = number;
            return RUX_OK;
         }
      }
      r = Vmdb_GetNextSibling(ctx, element, element);
   }
   // Reaching the end of the list is no error: the caller gets RUX_OK with found still false.
   return r < 0 && r != VMDB_E_NOT_FOUND ? RUX_E_VMDB : RUX_OK;
}

RuxError
SetLimits(const LimitItem &item)
{
   if (!item.byName) {
      if (!Apply(item, item.adapter)) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "limits of adapter %d", item.adapter);
      }
      return RUX_OK;
   }
   // Starts below 0 so that adapter 0 can be found. Each round passes the last number back in, and
   // since the next one must be higher, the loop ends: with adapters 0 and 2 in that order it
   // finds 0, then 2, then nothing.
   int32_t adapter = -1;
   bool allApplied = true;
   RuxError err = RUX_OK;
   for (;;) {
      bool found = false;
      err = RuxServer_FindNicByName(item.name, &found, &adapter);
      if (err != RUX_OK || !found) {
         break;
      }
      // After the first failure the walk goes on but applies nothing more, and the failure is
      // reported once after the loop. A name that matches no adapter gives RUX_OK.
      if (allApplied && !Apply(item, adapter)) {
         allApplied = false;
      }
   }
   if (!allApplied) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "limits of the adapters of \"%s\"", item.name);
   }
   return err;
}

}  // namespace

// The adapter argument goes both ways: on entry the number to search above, on success the number
// found. It is unchanged when nothing is found.
RuxError
RuxServer_FindNicByName(const char *name, bool *found, int32_t *adapter)
{
   return FindNic(name, *adapter, 0, found, adapter);
}

// Counts qualifying adapters from 0 in list order, whatever their connection names.
RuxError
RuxServer_FindNicByOrdinal(int32_t n, bool *found, int32_t *adapter)
{
   return FindNic(nullptr, 0, n, found, adapter);
}

RuxError
RuxServer_SetNicLimits(const RuxBody &item)
{
   LimitItem limits = {};
   RuxError err = ReadItem(item, &limits);
   // Logs decoding errors here; SetLimits() logs its own failures to apply.
   return err != RUX_OK ? RUX_LOG_ERROR(err) : SetLimits(limits);
}

RuxError
RuxServer_ResetNicLimits(void)
{
   const EthernetTrafficOps *ops = Ethernet_GetTrafficOps();
   // Every step walks the list again from its start, and the first ordinal without an adapter ends
   // the loop with RUX_OK.
   for (int32_t n = 0;; n++) {
      bool found = false;
      int32_t k = -1;
      RuxError err = RuxServer_FindNicByOrdinal(n, &found, &k);
      if (err != RUX_OK || !found) {
         return err;
      }
      // Also resets the latency, which Apply() does not set. A failure is logged and the loop
      // moves on, so one adapter cannot keep the rest from being reset.
      bool ok = ops->setTxLimit != nullptr && ops->setTxLimit(k, -1) &&
                ops->setRxLimit != nullptr && ops->setRxLimit(k, -1) &&
                ops->setLoss != nullptr && ops->setLoss(k, 0, 0) &&
                ops->setLatency != nullptr && ops->setLatency(k, 0, 0);
      if (!ok) {
         (void)RUX_LOG_ERROR_MSG(RUX_E_FAIL, "reset of adapter %d", k);
      }
   }
}

RuxError
RuxServer_SetNicLimitsOp(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: request %u limits adapter traffic\n", request->id);
   RuxBody body = RuxBody_Of(message);
   if (body.length == 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   return RuxServer_SetNicLimits(body);
}

RuxError
RuxServer_ApplyNicLimitItems(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: request %u applies adapter traffic items\n", request->id);
   VMMain *vm = Main_GetVMMain();
   // With more than one execUnits the request succeeds without its items being read and without
   // the reset.
   if (vm != nullptr && vm->execUnits > 1) {
      return RUX_OK;
   }
   RuxBody body = RuxBody_Of(message);
   // Both checks below keep this loop sound: length is at least 8, so it always advances, and at
   // most what is left, so at cannot pass the end and the subtraction cannot wrap.
   for (uint64_t at = 0; at < body.length;) {
      uint32_t type = 0;
      uint32_t length = 0;
      RuxError err = RuxBody_GetU32(body, at, &type);
      if (err == RUX_OK) {
         err = RuxBody_GetU32(body, at + 4, &length);
      }
      if (err != RUX_OK) {
         return RUX_LOG_ERROR(err);
      }
      /* An item holds at least its 8 bytes and no more than the body has left. */
      if (length < 8 || length > body.length - at) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "an item of %u bytes", length);
      }
      if (type == kItemTypeLimits) {
         // The item's length includes its 8-byte header, so a 93-byte limit item travels with
         // length 101. Items of other types are skipped.
         RuxBody item = {body.data + at + 8, (uint64_t)length - 8};
         err = RuxServer_SetNicLimits(item);
         // Stops at the first failing item: those before it stay applied, and the reset below is
         // not reached.
         if (err != RUX_OK) {
            return err;
         }
      }
      at += length;
   }
   // The reset needs the VMDB context, since it finds the adapters through the device list. Its
   // result does not affect the reply.
   if (RuxServer_GetVmdbCtx() != nullptr && !RuxServer_VMNotRunning()) {
      (void)RuxServer_ResetNicLimits();
   }
   return RUX_OK;
}
