/*
 * paraNet.cpp --
 *
 *    The paravirtual network adapter's front: channel messages, the
 *    second register window's dispatch, state changes and creation
 *    (contract in paraNet.h).
 */
#include "qor/devices/network/paraNet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/network/nicRate.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

namespace {

// One flag serves all adapters in the process: once one instance has logged a wrong-sized access,
// the others stay quiet too.
bool sizeLogged = false;

// The arguments are the adapter, the register offset, the access flags (bit 0 set for a read) and
// the value, which is passed by pointer so that a read can answer through it.
typedef void (*RegOp)(ParaNetAdapter *, uint32_t, uint32_t, uint32_t *);

// The low and high halves of an address share one operation, which tells them apart by the offset
// it is handed. A null result is not an error: ParaNet_RegisterAccess then tries the extension
// registers.
RegOp
RegisterOp(uint32_t offset)
{
   switch (offset) {
   case PARANET_REG_REVISION: return ParaNet_RevisionReg;
   case PARANET_REG_VERSION: return ParaNet_VersionReg;
   case PARANET_REG_DSA_LOW:
   case PARANET_REG_DSA_HIGH: return ParaNet_SharedAreaReg;
   case PARANET_REG_COMMAND: return ParaNet_Command;
   case PARANET_REG_MAC_LOW:
   case PARANET_REG_MAC_HIGH: return ParaNet_MacReg;
   case PARANET_REG_EVENT_CAUSE: return ParaNet_EventCauseReg;
   default: return nullptr;
   }
}

/*
 * The front's operations. Frames are not moved on this side, so
 * processing means the back end's waiting frames are dropped when it
 * starts or stops (none reaches the guest stale); the filters go to the
 * back end (the VLAN table is kept in the record, the back end filters
 * by address only); status reports and the extension path are logged.
 */
void
FrontStartProcessing(ParaNetAdapter *a)
{
   NetBackend_DropPending(a->backend);
}

void
FrontStopProcessing(ParaNetAdapter *a)
{
   NetBackend_DropPending(a->backend);
}

void
FrontStartExtension(ParaNetAdapter *a)
{
   Log_Message("%s: extension path started.\n", a->name);
}

void
FrontStopExtension(ParaNetAdapter *a)
{
   Log_Message("%s: extension path stopped.\n", a->name);
}

// Rebuilds the whole back-end filter from the register record on each call, so a bit the guest
// cleared drops out by itself. For example, receive mode 0x05 (unicast and broadcast) becomes the
// directed and broadcast flags.
void
FrontReceiveFilter(ParaNetAdapter *a)
{
   uint32_t mode = a->regs.rxMode, flags = 0;
   if ((mode & PARANET_RXM_UNICAST) != 0) {
      flags |= NETBACKEND_FILTER_DIRECTED;
   }
   if ((mode & PARANET_RXM_BROADCAST) != 0) {
      flags |= NETBACKEND_FILTER_BROADCAST;
   }
   if ((mode & PARANET_RXM_MULTICAST) != 0) {
      flags |= NETBACKEND_FILTER_MULTICAST;
   }
   if ((mode & PARANET_RXM_ALL_MULTI) != 0) {
      flags |= NETBACKEND_FILTER_ALLMULTI;
   }
   if ((mode & PARANET_RXM_PROMISC) != 0) {
      flags |= NETBACKEND_FILTER_PROMISC;
   }
   uint8_t hash[8];
   ParaNet_MulticastHash(a->multicast, a->multicastLength, hash);
   NetBackend_SetMulticast(a->backend, hash);
   // While no shared area is mapped the flags sent are 0, whatever receive mode the record still
   // holds.
   NetBackend_SetFilter(a->backend, a->dsa != nullptr ? flags : 0);
}

void
FrontVlanFilter(ParaNetAdapter *a)
{
   uint32_t ids = 0;
   // The table has one bit per VLAN id, 512 bytes for 4096 ids. The bits are counted for the log
   // line only.
   for (uint8_t b : a->regs.vlan) {
      ids += (uint32_t)__builtin_popcount(b);
   }
   Log_Message("%s: the VLAN filter admits %u ids.\n", a->name, ids);
}

void
FrontReportStatus(ParaNetAdapter *a, uint32_t tag)
{
   a->statusReports++;
   Log_Message("%s: %s report (tag 0x%x): %u notifications, back end %s.\n", a->name,
               tag == PARANET_TAG_STATISTICS ? "statistics" : "queue status", tag,
               a->notifications, NetBackend_IsConnected(a->backend) ? "connected" : "absent");
}

void
FrontRaiseVector(ParaNetAdapter *a, uint32_t)
{
   /* One output on this host: every vector drives the function's level. */
   a->raisedVectors++;
   // The level is only raised here. Further vectors while it is up leave it at 1 and show only in
   // the count.
   Irq_SetLevel(IRQ_NO_LINE, &a->irq, 1);
}

}  // namespace

// The entries are matched to ParaNetOps by position. Several members have the same signature, so
// two swapped entries would still compile; keep this order in step with the structure.
const ParaNetOps ParaNet_FrontOps = {
   FrontStartProcessing, FrontStopProcessing, FrontStartExtension, FrontStopExtension,
   FrontReceiveFilter,   FrontVlanFilter,     FrontReportStatus,   FrontRaiseVector,
   ParaNet_FrontPlaceMemory, ParaNet_FrontReleaseMemory, ParaNet_FrontPlacePorts,
   ParaNet_FrontReleasePorts,
};

// The result is always written: a null table or a length under 6 gives an all-zero filter. A
// trailing partial entry is ignored, so length 13 hashes the entries at 0 and 6 and stops at 12,
// because 18 exceeds 13.
void
ParaNet_MulticastHash(const uint8_t *table, uint32_t length, uint8_t filter[8])
{
   /* The Ethernet CRC of each address; its top 6 bits pick the filter bit. */
   memset(filter, 0, 8);
   for (uint32_t at = 0; table != nullptr && at + PARANET_MAC_LENGTH <= length;
        at += PARANET_MAC_LENGTH) {
      uint32_t crc = 0xFFFFFFFFu;
      for (uint32_t i = 0; i < PARANET_MAC_LENGTH; i++) {
         crc ^= table[at + i];
         for (int k = 0; k < 8; k++) {
            // This is the bit-reflected form of the CRC, low bit first, and the final inversion is
            // left out. The choice of filter bit depends on both.
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
         }
      }
      // The top six bits give 0 to 63. A CRC of 0xAC000000 gives 43, which sets bit 3 of byte 5
      // (43 >> 3 is 5, 43 & 7 is 3).
      uint32_t bit = crc >> 26;
      filter[bit >> 3] |= (uint8_t)(1u << (bit & 7));
   }
}

// Each step runs only while rc is not negative, so the first failure falls through to the log line
// and the context is still released on the way out.
bool
ParaNet_PublishVmdb(ParaNetAdapter *a)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      char path[64];
      snprintf(path, sizeof path, PARANET_VMDB_PATH_FMT, a->index);
      rc = Vmdb_SetCurrentPath(ctx, path);
   }
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         const int32_t kVersion = 1;
         char mac[18];
         snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a->macAddress[0],
                  a->macAddress[1], a->macAddress[2], a->macAddress[3], a->macAddress[4],
                  a->macAddress[5]);
         bool ok = Vmdb_SetInt(ctx, "revision", kVersion) >= 0;
         // The call stands before "&& ok" so that every entry is attempted even after an earlier
         // one failed, while ok still remembers the failure.
         ok = Vmdb_SetInt(ctx, "version", kVersion) >= 0 && ok;
         ok = Vmdb_Set(ctx, "macAddress", mac) >= 0 && ok;
         ok = Vmdb_SetBool(ctx, "active", false) >= 0 && ok;
         rc = Vmdb_EndTransaction(ctx, ok);
         // A refused entry must fail the function even when the transaction itself ended without
         // an error.
         if (!ok && rc >= 0) {
            rc = -1;
         }
      }
   }
   if (rc < 0) {
      Log_Message("%s: the adapter's VMDB entries could not be written (%d).\n", a->name, rc);
   }
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
   return rc >= 0;
}

namespace {

// Undoes a creation that failed partway; the shared block and its lock must already be set up. The
// channel and the back end go before the lock, because both were handed its address. The shared
// blocks themselves are not freed, only the cell, the name and the record.
void
FreePartial(ParaNetAdapter *a)
{
   if (a->blockB != nullptr && a->blockB->channel != MONCHANNEL_NONE) {
      MonChannel_Close(a->blockB->channel);
      a->blockB->channel = MONCHANNEL_NONE;
   }
   if (a->backend != nullptr) {
      NetBackend_Destroy(a->backend);
      // The back-end record came from new and the adapter from calloc, so one needs delete and the
      // other free.
      delete a->backend;
   }
   if (a->blockB != nullptr) {
      UserRecMutex_Destroy(&a->blockB->lock);
      a->blockB->cellOffset = 0;
   }
   SharedArea_FreeCell(a->cell);
   free(a->name);
   free(a);
}

}  // namespace

// The context is the adapter given to MonChannel_SetHandler. Register accesses work on the value
// inside the message body, so a read's answer replaces it in place. A notification returns 0;
// every other code returns the body size, 16.
uint32_t
ParaNet_ChannelMessage(void *context, uint16_t code, void *body)
{
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(context);
   ParaNetRegMsg *m = static_cast<ParaNetRegMsg *>(body);
   switch (code) {
   case PARANET_MSG_NOTIFY:
      ParaNet_Notify(a);
      return 0;
   case PARANET_MSG_REGISTER:
      ParaNet_RegisterAccess(m->flags, m->offset, a, m->size, &m->value);
      return PARANET_MSG_BODY;
   case PARANET_MSG_FIRST_WINDOW:
      ParaNet_FirstWindowAccess(a, m->offset, m->flags, m->size, &m->value);
      return PARANET_MSG_BODY;
   case PARANET_MSG_REQUEST: {
      uint32_t word;
      // A request uses only the first four bytes of the body, not the register message layout.
      memcpy(&word, body, 4);
      ParaNet_ChannelRequest(a, word);
      return PARANET_MSG_BODY;
   }
   default:
      Log_Warning("%s: unknown message 0x%x from the monitor.\n", a->name, code);
      return PARANET_MSG_BODY;
   }
}

// Reads that find no register still get a defined answer: all ones for a wrong size, 0 for an
// unknown offset. Writes of either kind are dropped.
void
ParaNet_RegisterAccess(uint32_t flags, uint32_t offset, ParaNetAdapter *a, uint32_t size,
                       uint32_t *value)
{
   bool read = (flags & 1) != 0;
   if (size != 4) {
      /* A guest protocol error: logged once, the process keeps running. */
      if (!sizeLogged) {
         sizeLogged = true;
         Log_Message("%s: register access of %u bytes at 0x%x refused.\n", a->name, size,
                     offset);
      }
      if (read) {
         *value = 0xFFFFFFFFu;
      }
      return;
   }
   RegOp op = RegisterOp(offset);
   if (op != nullptr) {
      op(a, offset, flags, value);
      return;
   }
   // Without the extension setting these offsets behave like unknown ones. The core's extension
   // handler takes them without the window base, so 0x1F08 arrives as 0xF08, whereas the
   // operations above get the full offset.
   if ((offset == PARANET_REG_EXT0 || offset == PARANET_REG_EXT1 ||
        offset == PARANET_REG_EXT2) &&
       a->extRegs) {
      ParaNet_ExtRegisterAccess(a, offset - 0x1000, flags, value);
      return;
   }
   if (read) {
      *value = 0;
   }
}

// The back end hears of each phase before the adapter acts on it. The active flag has to survive
// the quiesce of the prepare phase, since the later phases test it to decide whether to activate
// again.
int
ParaNet_StateChange(CheckpointCtx *ctx, void *data)
{
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(data);
   NetBackend_StateChange(a->backend, ctx->phase);
   switch (ctx->phase) {
   case CHECKPOINT_PHASE_PREPARE:
      if (a->active) {
         ParaNet_Quiesce(a);
      }
      break;
   case CHECKPOINT_PHASE_RESUMING:
      if (a->active) {
         ParaNet_Activate(a, 0, false);
      }
      break;
   case CHECKPOINT_PHASE_FINISHING: {
      // Activation comes first so that the shared area is mapped when the link changes are
      // reported. The link is then taken down and up, because connecting a link that is already up
      // would be no change.
      if (NicRate_ReconnectAfterRestore() && NetBackend_IsConnected(a->backend)) {
         if (a->active) {
            ParaNet_Activate(a, 0, true);
         }
         ParaNet_SetConnected(a, false);
         ParaNet_SetConnected(a, true);
      } else if (a->active) {
         ParaNet_Activate(a, 0, true);
      }
      break;
   }
   default:
      break;
   }
   return CHECKPOINT_DONE;
}

// The first argument is unused. *out stays null until everything has succeeded, and failures after
// the lock is set up are unwound through FreePartial.
bool
ParaNet_Create(int32_t, int32_t index, ParaNetAdapter **out)
{
   *out = nullptr;
   if (index < 0 || index >= (int32_t)PARANET_MAX_INSTANCES) {
      Log_Warning("Ethernet%d: no such paravirtual network adapter.\n", index);
      return false;
   }
   // The shared blocks are sized for all ten slots, not for this unit alone, because each unit
   // takes its slice by index.
   const uint32_t count = PARANET_MAX_INSTANCES;
   uint8_t *blocksA = static_cast<uint8_t *>(
      SharedArea_AllocNamed(PARANET_BLOCK_A_NAME, count * PARANET_BLOCK_A));
   ParaNetSharedB *blocksB = static_cast<ParaNetSharedB *>(
      SharedArea_AllocNamed(PARANET_BLOCK_B_NAME, count * PARANET_BLOCK_B));
   uint32_t *handler = static_cast<uint32_t *>(SharedArea_AllocNamed(PARANET_HANDLER_NAME, 4));
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(calloc(1, sizeof(ParaNetAdapter)));
   if (blocksA == nullptr || blocksB == nullptr || handler == nullptr || a == nullptr) {
      Log_Warning("Ethernet%d: no memory for the paravirtual network adapter.\n", index);
      free(a);
      return false;
   }
   // Offset 0 is taken to mean that the count has not been set up yet, so later units skip this
   // step. The three values are written only when all three areas exist.
   if (SharedArea_FindOffset(PARANET_COUNT_NAME) == 0) {
      uint32_t *offA = static_cast<uint32_t *>(SharedArea_AllocNamed(PARANET_OFFSET_A_NAME, 4));
      uint32_t *offB = static_cast<uint32_t *>(SharedArea_AllocNamed(PARANET_OFFSET_B_NAME, 4));
      uint8_t *n = static_cast<uint8_t *>(SharedArea_AllocNamed(PARANET_COUNT_NAME, 1));
      if (offA != nullptr && offB != nullptr && n != nullptr) {
         *offA = SharedArea_Offset(blocksA);
         *offB = SharedArea_Offset(blocksB);
         *n = (uint8_t)count;
      }
   }

   a->index = index;
   a->pciHandle = MMIO_MAX_HANDLES;   // until the PCI function is attached
   char name[32];
   snprintf(name, sizeof name, PARANET_DEVICE_NAME_FMT, index);
   a->name = strdup(name);
   if (a->name == nullptr) {
      Panic("Ethernet%d: no memory for the device name.\n", index);
   }
   a->desc.name = a->name;
   a->desc.remove = ParaNet_Destroy;
   a->desc.checkpoint.checkpoint = ParaNet_Checkpoint;
   a->desc.checkpoint.phase = ParaNet_StateChange;
   a->desc.connect = ParaNet_Connect;
   a->desc.moduleData = a;
   a->desc.checkpointSize = sizeof(ParaNetRegs);
   // A failed allocation gives null here instead of throwing. It is checked only after the channel
   // and lock are set up, because FreePartial touches both.
   a->backend = new (std::nothrow) NetBackend();
   // Unit 3, for example, gets block A at byte 540 (3 * 180) and block B at byte 2544 (3 * 848).
   a->blockA = blocksA + (size_t)index * PARANET_BLOCK_A;
   a->blockB = &blocksB[index];
   a->blockA[0] = (uint8_t)index;
   // The shared block is not part of the zeroed adapter record. Without this mark FreePartial
   // could close a channel that was never opened.
   a->blockB->channel = MONCHANNEL_NONE;
   UserRecMutex_Init(&a->blockB->lock, PARANET_MUTEX_RANK);
   a->desc.lock = &a->blockB->lock;
   a->irq.level = 0;
   a->irq.function = nullptr;
   if (a->backend == nullptr) {
      Log_Warning("%s: no memory for the back-end record.\n", a->name);
      FreePartial(a);
      return false;
   }

   NetBackendCallbacks cb{ParaNet_ReceivePossible, ParaNet_Notify, nullptr, ParaNet_LinkChanged,
                          a, &a->blockB->lock, nullptr};
   if (!NetBackend_Open(a->backend, index, &cb, a->macAddress)) {
      Log_Warning("%s: the network back end could not be opened.\n", a->name);
      // The back end never opened, so its record is deleted here and the pointer cleared;
      // FreePartial then skips NetBackend_Destroy.
      delete a->backend;
      a->backend = nullptr;
      FreePartial(a);
      return false;
   }

   // Only bit 0 of each setting counts: 3 is taken as 1, and 2 as 0. An absent setting gives 1.
   a->revisionMask = (uint32_t)Config_GetLong(1, PARANET_SETTING_REVISIONS, index) & 1;
   a->versionMask = (uint32_t)Config_GetLong(1, PARANET_SETTING_VERSIONS, index) & 1;
   ParaNet_InitState(a, 1);
   a->extRegs = Config_GetBool(false, PARANET_SETTING_EXT_REGS, index);
   ParaNet_Prepare(a);
   if (!ParaNet_Setup(a)) {
      Log_Warning("%s: the adapter's core refused the instance.\n", a->name);
      FreePartial(a);
      return false;
   }

   a->mmioHandle =
      Mmio_RegisterMonitor(4, 0, a->name, *handler, SharedArea_Offset(a->blockA), 0);
   // A handle at or above the limit is how a failed registration shows; there is no separate error
   // code.
   if (a->mmioHandle >= MMIO_MAX_HANDLES) {
      Log_Warning("%s: no monitor window is left.\n", a->name);
      FreePartial(a);
      return false;
   }

   a->cell = SharedArea_Alloc(36, 0xFFFFFFFFu, 0);
   a->blockB->cellOffset = SharedArea_Offset(a->cell);
   a->blockB->channel = MonChannel_Open(a->name, PARANET_MSG_BODY);
   if (a->blockB->channel == MONCHANNEL_NONE) {
      Log_Warning("%s: no monitor channel is left.\n", a->name);
      FreePartial(a);
      return false;
   }
   MonChannel_SetHandler(a->blockB->channel, ParaNet_ChannelMessage, a, &a->blockB->lock);

   if (!ParaNet_AttachPci(a)) {
      FreePartial(a);
      return false;
   }
   memset(a->regions, PARANET_NO_REGION, sizeof a->regions);
   // Registration follows the last step that can fail, so FreePartial never has to take a
   // registered device back.
   Device_Register(&a->desc);
   *out = a;
   /* The entries are for the host's clients; the adapter works without them. */
   (void)ParaNet_PublishVmdb(a);
   return true;
}
