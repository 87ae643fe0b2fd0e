/*
 * scsiDevice.cpp --
 *
 *    The SCSI device layer's targets and requests: creation, start,
 *    queueing (with the fault injection that holds back every N-th
 *    request), completion, abort, reset, the per-CPU queues and the
 *    checkpoint of a target's sense state. The common commands and the
 *    sense helpers are in scsiDeviceCmds.cpp. See scsiDevice.h.
 */

#include "qor/devices/storage/scsiDevice.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/devices/storage/scsiDeviceInt.h"
#include "qor/devices/storage/scsiDeviceStats.h"
#include "qor/driver/driver.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

std::atomic<uint64_t> gRequestCount{0};
std::atomic<uint64_t> gSerial{1};
int32_t gFaultEvery = -1;   // read once

uint32_t
ReplayBits(const ScsiDevTarget *t)
{
   if (t->adapter == nullptr || !t->adapter->replay) {
      return 0;
   }
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr ? (vm->replayFlags & MAIN_REPLAY_STATE_MASK) : 0;
}

bool
Replaying(const ScsiDevTarget *t)
{
   return (ReplayBits(t) & 4) != 0;
}

int
RunState(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr ? vm->runState : MAIN_RUN_POWERED_OFF;
}

}  // namespace

/* ---- lists ---- */

void
ScsiDevList_Add(ScsiDevList *list, ScsiRequest *r, uint8_t which)
{
   if (list->head == nullptr) {
      r->dev.next = r->dev.prev = r;
      list->head = r;
   } else {
      ScsiRequest *last = list->head->dev.prev;
      r->dev.prev = last;
      r->dev.next = list->head;
      last->dev.next = r;
      list->head->dev.prev = r;
   }
   r->dev.list = which;
   list->count++;
}

void
ScsiDevList_Remove(ScsiDevList *list, ScsiRequest *r)
{
   if (r->dev.next == r) {
      list->head = nullptr;
   } else {
      r->dev.prev->dev.next = r->dev.next;
      r->dev.next->dev.prev = r->dev.prev;
      if (list->head == r) {
         list->head = r->dev.next;
      }
   }
   r->dev.next = r->dev.prev = nullptr;
   r->dev.list = SCSI_LIST_NONE;
   list->count--;
}

/* Takes a request out of whichever list of its target holds it. */
static void
Unlink(ScsiRequest *r)
{
   ScsiDevTarget *t = r->dev.target;
   switch (r->dev.list) {
   case SCSI_LIST_EXECUTING:
      ScsiDevList_Remove(&t->executing, r);
      break;
   case SCSI_LIST_PENDING:
      ScsiDevList_Remove(&t->pending, r);
      break;
   case SCSI_LIST_DEFERRED:
      t->deferred = nullptr;
      r->dev.list = SCSI_LIST_NONE;
      break;
   case SCSI_LIST_CPU:
      for (uint32_t i = 0; i < SCSI_DEV_MAX_CPUS; i++) {
         ScsiDevList *q = &t->cpuQueues[i];
         for (uint32_t n = 0, k = q->count; n < k; n++) {
            if (q->head == r) {
               ScsiDevList_Remove(q, r);
               return;
            }
            q->head = q->head->dev.next;
         }
      }
      break;
   default:
      break;
   }
}

/* ---- default operations ---- */

static int
DefaultExecute(ScsiDevTarget *t, ScsiRequest *r, ScsiDevQueueFn queue, void *)
{
   return Scsi_CommonCommand(t, r, [](ScsiRequest *req, void *q) {
      ((ScsiDevQueueFn)q)(req);
      return 0;
   }, (void *)queue);
}

/* Ends every request being executed (their own I/O, if any, is dropped by serial). */
static void
DefaultReset(ScsiDevTarget *t, int, int)
{
   while (t->executing.head != nullptr) {
      ScsiRequest *r = t->executing.head;
      ScsiDevList_Remove(&t->executing, r);
      r->dev.result = SCSI_RESULT_ABORTED;
      Scsi_CompleteRequest(r, t->adapter);
   }
}

static uint32_t
DefaultPageLength(ScsiDevTarget *, uint8_t page)
{
   switch (page) {
   case 2:
      return 14;
   case 9:
   case 10:
      return 10;
   default:
      return 0;
   }
}

static bool
DefaultModePage(ScsiDevTarget *t, ScsiRequest *, uint8_t page, uint8_t *buf, uint32_t length)
{
   uint8_t p[16] = {};
   uint32_t n = DefaultPageLength(t, page);
   switch (page) {
   case 2:
      memcpy(p, t->page2, 14);
      p[0] = 2;
      p[1] = 12;
      break;
   case 9:
      p[0] = 9;
      p[1] = 8;
      break;
   case 10:
      memcpy(p, t->controlPage, 10);
      p[0] = 10;
      p[1] = 8;
      break;
   default:
      Log_Message("SCSI %s: mode page 0x%x is not supported\n", t->name, page);
      return false;
   }
   memcpy(buf, p, n < length ? n : length);
   return true;
}

static const char *
DefaultOpcodeName(ScsiDevTarget *, uint8_t opcode)
{
   return Scsi_OpcodeName(opcode);
}

static uint8_t
DefaultDirection(ScsiDevTarget *t, uint8_t opcode)
{
   return Scsi_CommandDirection(t, opcode);
}

static int64_t
DefaultExpectedLength(ScsiDevTarget *, const uint8_t *, uint32_t)
{
   return -1;
}

static uint8_t
DefaultFloating(ScsiDevTarget *t)
{
   Log_Message("SCSI %s: no such operation\n", t->name);
   return 0xFF;
}

static const char *
DefaultDescribe(ScsiDevTarget *t)
{
   Log_Message("SCSI %s: no description\n", t->name);
   return "SCSI target";
}

static void
DefaultUnsupported(ScsiDevTarget *t)
{
   Log_Message("SCSI %s: unsupported operation\n", t->name);
   NOT_IMPLEMENTED();
}

static void
DefaultResetStep(ScsiDevTarget *t)
{
   t->ops.reset(t, 1, 0);
   t->senseLength = 0;
}

static bool
DefaultPower(ScsiDevTarget *t, int event)
{
   if (event == 1) {
      t->ops.reset(t, 0, 0);
   }
   return true;
}

const ScsiDevOps Scsi_DefaultOps = {
   DefaultExecute,  DefaultReset,    DefaultPageLength,  DefaultModePage,
   DefaultOpcodeName, DefaultDirection, DefaultExpectedLength, DefaultFloating,
   DefaultDescribe, DefaultUnsupported, DefaultResetStep, DefaultPower,
};

void
Scsi_InheritOps(ScsiDevOps *base, const ScsiDevOps *over, ScsiDevOps *chain)
{
#define SCSI_INHERIT(slot)                  \
   if (over->slot != nullptr) {             \
      if (chain != nullptr) {               \
         chain->slot = base->slot;          \
      }                                     \
      base->slot = over->slot;              \
   }
   SCSI_INHERIT(execute)
   SCSI_INHERIT(reset)
   SCSI_INHERIT(modePageLength)
   SCSI_INHERIT(modePage)
   SCSI_INHERIT(opcodeName)
   SCSI_INHERIT(direction)
   SCSI_INHERIT(expectedLength)
   SCSI_INHERIT(floatingByte)
   SCSI_INHERIT(describe)
   SCSI_INHERIT(unsupported)
   SCSI_INHERIT(resetStep)
   SCSI_INHERIT(power)
#undef SCSI_INHERIT
}

/* ---- targets ---- */

ScsiDevTarget *
Scsi_CreateTarget(const char *name, ScsiDevAdapter *adapter, uint32_t number, uint8_t type,
                  size_t size)
{
   if (adapter == nullptr || number >= SCSI_DEV_TARGETS || adapter->slots[number] != nullptr ||
       (type != SCSI_TYPE_DISK && type != SCSI_TYPE_CDROM && type != SCSI_TYPE_NONE)) {
      return nullptr;
   }
   if (size < sizeof(ScsiDevTarget)) {
      size = sizeof(ScsiDevTarget);
   }
   size = (size + SCSI_DEV_PAGE_SIZE - 1) / SCSI_DEV_PAGE_SIZE * SCSI_DEV_PAGE_SIZE;
   auto *t = (ScsiDevTarget *)calloc(1, size);
   if (t == nullptr) {
      MEM_ALLOC_PANIC();
   }
   t->number = (uint8_t)number;
   t->type = type;
   t->lunMask = 1;
   t->adapter = adapter;
   snprintf(t->name, sizeof t->name, "%s", name != nullptr ? name : "");

   t->noDisconnect = Config_GetBool(false, SCSI_SETTING_NO_DISCONNECT, t->name);
   t->replayImmediate = Config_GetBool(false, SCSI_SETTING_REPLAY_IMMEDIATE, t->name);
   t->modeFlag = Config_GetTriple(0, SCSI_SETTING_MODE, t->name) == 0 ? 0 : 1;
   Log_Message("SCSI %s: %s mode\n", t->name, t->modeFlag ? "tagged" : "plain");
   t->strictCdb = Config_GetBool(false, SCSI_SETTING_STRICT_CDB, t->name);
   t->reportUnitAttention = Config_GetBool(true, SCSI_SETTING_UNIT_ATTENTION, t->name);
   t->allowReserve = Config_GetBool(true, SCSI_SETTING_RESERVE, t->name);

   VMMain *vm = Main_GetVMMain();
   int cpus = vm != nullptr ? vm->numVCpus : 1;
   t->numCpus = (uint32_t)(cpus < 1 ? 1 : cpus > SCSI_DEV_MAX_CPUS ? SCSI_DEV_MAX_CPUS : cpus);
   t->pageMask = SCSI_DEV_DEFAULT_PAGES;
   t->userValue = (int64_t)Config_GetLong(0, SCSI_SETTING_VALUE, t->name);
#if QOR_STATS_BUILD
   t->statsGroup = Scsi_FindOrAddStatsGroup(t->name);
#endif

   adapter->slots[number] = t;
   t->slot = &adapter->slots[number];
   memset(t->page2, 0, sizeof t->page2);
   memset(t->pageCounts, 0, sizeof t->pageCounts);
   t->ops = Scsi_DefaultOps;
   return t;
}

void
Scsi_FreeTarget(ScsiDevTarget *t)
{
   if (t == nullptr) {
      return;
   }
   Scsi_ResetTarget(t, true, 0);
   if (t->slot != nullptr && *t->slot == t) {
      *t->slot = nullptr;
   }
   free(t);
}

ScsiDevTarget *
Scsi_RequestTarget(const ScsiRequest *r)
{
   return r->dev.target;
}

/* ---- requests ---- */

void
Scsi_StartRequest(ScsiDevTarget *t, ScsiRequest *r)
{
   r->dev.target = t;
   r->dev.serial = gSerial.fetch_add(1);
   r->dev.result = SCSI_RESULT_COMPLETED;
   r->dev.sksFlags = 0;
   r->dev.fieldPointer = 0;
   r->targetStatus = SCSI_STATUS_GOOD;
   r->senseLength = 0;
   ScsiDev_Count(t, SCSI_DEV_COUNT_STARTED);
   uint8_t opcode = r->cdbLength > 0 ? r->cdb[0] : 0;
   if (opcode != 0x03) {
      t->senseLength = 0;
   }
   r->dev.remaining = r->dev.transferLength;
   r->dev.startCycles = Timer_GetCycles();
   ScsiDevList_Add(&t->executing, r, SCSI_LIST_EXECUTING);

   if (opcode == 0x03 && t->senseLength > 0) {
      ScsiDevAnswerPendingSense(t, r);
      Scsi_QueueRequest(r);
      return;
   }
   if (Replaying(t) && t->replayImmediate) {
      Scsi_QueueRequest(r);
      return;
   }
   t->ops.execute(t, r, Scsi_QueueRequest, nullptr);
}

void
Scsi_QueueRequest(ScsiRequest *r)
{
   ScsiDevTarget *t = r->dev.target;
   r->dev.endCycles = Timer_GetCycles();
   Unlink(r);
   if (!Replaying(t)) {
      if (gFaultEvery < 0) {
         gFaultEvery = Config_GetLong(0, SCSI_SETTING_FAULT_EVERY);
      }
      uint64_t n = ++gRequestCount;
      if (gFaultEvery > 0 && n % (uint64_t)gFaultEvery == 0 && t->deferred == nullptr) {
         Log_Message("SCSI %s: holding back request %llu\n", t->name, (unsigned long long)n);
         t->deferred = r;
         r->dev.list = SCSI_LIST_DEFERRED;
         ScsiDev_Count(t, SCSI_DEV_COUNT_DEFERRED);
         return;
      }
   }
   ScsiDevDispatch(t, r);
}

void
ScsiDevDispatch(ScsiDevTarget *t, ScsiRequest *r)
{
   ScsiDevList_Add(&t->pending, r, SCSI_LIST_PENDING);
   if (t->adapter->ops->dispatch != nullptr) {
      t->adapter->ops->dispatch(t->adapter->adapter, t, r);
   } else {
      Scsi_CompleteRequest(r, t->adapter);
   }
}

void
Scsi_CompleteRequest(ScsiRequest *r, ScsiDevAdapter *adapter)
{
   ScsiDevTarget *t = r->dev.target;
   if (t != nullptr) {
      Unlink(r);
      ScsiDev_Count(t, SCSI_DEV_COUNT_COMPLETED);
      if (r->targetStatus == SCSI_STATUS_CHECK) {
         ScsiDev_Count(t, SCSI_DEV_COUNT_CHECK);
      }
   }
   r->dev.serial = 0;
   if (r->lock != nullptr) {
      UserRecMutex_Lock(r->lock);
   }
   adapter->ops->complete(adapter->adapter, r);
   if (r->lock != nullptr) {
      UserRecMutex_Unlock(r->lock);
   }
}

bool
Scsi_AbortRequest(ScsiDevTarget *t, uint32_t low, uint32_t high)
{
   uint64_t context = (uint64_t)high << 32 | low;
   ScsiRequest *r = t->executing.head;
   for (uint32_t i = 0; i < t->executing.count; i++, r = r->dev.next) {
      if (r->context == context) {
         Log_Message("SCSI %s: abort of request %08x:%08x while it executes; resetting\n",
                     t->name, high, low);
         t->ops.reset(t, 0, 0);
         return false;
      }
   }
   r = t->pending.head;
   for (uint32_t i = 0; i < t->pending.count; i++, r = r->dev.next) {
      if (r->context == context) {
         ScsiDevList_Remove(&t->pending, r);
         r->dev.result = SCSI_RESULT_ABORTED;
         ScsiDev_Count(t, SCSI_DEV_COUNT_ABORT);
         Scsi_CompleteRequest(r, t->adapter);
         return true;
      }
   }
   if (t->deferred != nullptr && t->deferred->context == context) {
      r = t->deferred;
      t->deferred = nullptr;
      r->dev.list = SCSI_LIST_NONE;
      r->dev.result = SCSI_RESULT_ABORTED;
      ScsiDev_Count(t, SCSI_DEV_COUNT_ABORT);
      Scsi_CompleteRequest(r, t->adapter);
      return true;
   }
   return false;
}

void
Scsi_ResetTarget(ScsiDevTarget *t, bool abortAll, uint32_t flags)
{
   if (flags & 1) {
      return;
   }
   uint32_t rr = ReplayBits(t);
   t->inReset = rr != 0;
   ScsiDev_Count(t, SCSI_DEV_COUNT_RESET);
   if (t->deferred != nullptr) {
      ScsiRequest *r = t->deferred;
      t->deferred = nullptr;
      r->dev.list = SCSI_LIST_NONE;
      if (RunState() == MAIN_RUN_POWERED_OFF) {
         r->dev.result = SCSI_RESULT_ABORTED;
         Scsi_CompleteRequest(r, t->adapter);
      } else {
         ScsiDevDispatch(t, r);
      }
   }
   if (abortAll && rr == 0) {
      while (t->pending.head != nullptr) {
         ScsiRequest *r = t->pending.head;
         Log_Message("SCSI %s: reset aborts request %08x:%08x (%s)\n", t->name,
                     (uint32_t)(r->context >> 32), (uint32_t)r->context,
                     t->ops.opcodeName(t, r->cdbLength > 0 ? r->cdb[0] : 0));
         ScsiDevList_Remove(&t->pending, r);
         r->dev.result = SCSI_RESULT_ABORTED;
         ScsiDev_Count(t, SCSI_DEV_COUNT_ABORT);
         Scsi_CompleteRequest(r, t->adapter);
      }
   }
   /* The reset operation ends what it can; a round without progress stops the loop. */
   while (t->executing.head != nullptr || t->pending.head != nullptr) {
      uint32_t before = t->executing.count + t->pending.count;
      t->ops.reset(t, 0, 1);
      if (t->executing.count + t->pending.count >= before) {
         Log_Message("SCSI %s: %u requests outlive the reset\n", t->name, before);
         break;
      }
   }
   Scsi_DrainCpuQueues(t);
   t->inReset = false;
}

void
Scsi_QueueForCpu(ScsiDevTarget *t, uint32_t cpu, ScsiRequest *r)
{
   r->dev.target = t;
   ScsiDevList_Add(&t->cpuQueues[cpu % SCSI_DEV_MAX_CPUS], r, SCSI_LIST_CPU);
}

void
Scsi_DrainCpuQueues(ScsiDevTarget *t)
{
   uint32_t rr = ReplayBits(t);
   for (uint32_t i = 0; i < SCSI_DEV_MAX_CPUS; i++) {
      ScsiDevList *q = &t->cpuQueues[i];
      bool first = true;
      while (q->head != nullptr) {
         ScsiRequest *r = q->head;
         if (first && RunState() != MAIN_RUN_POWERED_OFF) {
            /* A virtual CPU still queues while the machine runs: not a state to drain from. */
            ASSERT_BUG(139035, RunState() != MAIN_RUN_RUNNING);
         }
         first = false;
         ScsiDevList_Remove(q, r);
         ScsiDev_Count(t, SCSI_DEV_COUNT_DRAINED);
         if (rr & 4) {
            ScsiDevList_Add(&t->pending, r, SCSI_LIST_PENDING);
            continue;
         }
         r->dev.result = (rr & 2) ? SCSI_RESULT_REPLAY_DRAIN : SCSI_RESULT_COMPLETED;
         Scsi_CompleteRequest(r, t->adapter);
      }
   }
}

uint64_t
Scsi_CopyData(ScsiRequest *r, uint64_t offset, void *buffer, uint64_t length, bool toRequest)
{
   ScsiDevTarget *t = r->dev.target;
   if (t == nullptr || t->adapter->ops->copy == nullptr || length == 0) {
      return 0;
   }
   return t->adapter->ops->copy(t->adapter->adapter, r, offset, buffer, length, toRequest);
}

/* ---- checkpoint ---- */

bool
Scsi_CheckpointTarget(ScsiDevTarget *t, CheckpointCtx *ctx)
{
   if (ctx->kind == 4 || ctx->kind == 5) {
      return true;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   int32_t id = t->number;
   uint16_t a = 0, b = 0;
   if (saving) {
      if (t->executing.count != 0) {
         NOT_IMPLEMENTED();
      }
      Checkpoint_Item16(ctx, "scsi.itemA", id, -1, &a);
      Checkpoint_Item16(ctx, "scsi.itemB", id, -1, &b);
   } else {
      Checkpoint_Item16(ctx, "scsi.itemA", id, -1, &a);
      Checkpoint_Item16(ctx, "scsi.itemB", id, -1, &b);
      if (a != 0 || b != 0) {
         NOT_IMPLEMENTED();
      }
   }
   uint32_t length = t->senseLength > (uint32_t)SCSI_SENSE_SIZE ? (uint32_t)SCSI_SENSE_SIZE : t->senseLength;
   if (saving) {
      memset(t->sense + length, 0, SCSI_SENSE_SIZE - length);
      if (length == 0) {
         Scsi_DefaultSense(t->sense);
      }
   }
   uint8_t keep7 = t->sense[7];
   if (saving && t->sense[7] > 10) {
      t->sense[7] = 10;
   }
   bool ok = Checkpoint_Block(ctx, "scsi.sense", id, -1, t->sense, 18, 0);
   if (saving) {
      t->sense[7] = keep7;
   }
   ok = Checkpoint_Block(ctx, "scsi.senseMore", id, -1, t->sense + 18, 46, 0) && ok;
   uint8_t addl = saving ? (keep7 > 56 ? 56 : keep7) : 0;
   Checkpoint_Item8(ctx, "scsi.senseAddl", id, -1, &addl);
   uint32_t stored = length;
   if (!saving) {
      t->sense[7] = addl;
      bool plain = t->sense[0] == 0x70 && (t->sense[2] & 0xF) == 0;
      t->senseLength = (addl != 0 && !plain) ? addl + 8u : 0;
   }
   Checkpoint_Item32(ctx, "scsi.senseLength", id, -1, &stored);
   if (!saving) {
      if (stored > SCSI_SENSE_SIZE) {
         stored = SCSI_SENSE_SIZE;
      }
      if (stored < 8) {
         t->senseLength = 0;
      } else {
         t->senseLength = stored;
         t->sense[7] = (uint8_t)(stored - 8);
      }
   }
   if (stored > 64) {
      ok = Checkpoint_Block(ctx, "scsi.senseTail", id, -1, t->sense + 64, stored - 64, 0) && ok;
   }
   return ok;
}

void
ScsiDev_ResetFaultSetting(void)
{
   gFaultEvery = -1;
   gRequestCount = 0;
}
