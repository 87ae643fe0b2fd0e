/*
 * paraNetCore.cpp --
 *
 *    The paravirtual network adapter's core in its least form: the
 *    register operations of the second window over the register record,
 *    activation over a checked driver-shared area, quiesce, connection,
 *    the forwarded first-window and channel requests, destroy and
 *    checkpoint (contract in paraNet.h). Under the instance's lock.
 */
#include "qor/devices/network/paraNet.h"
#include "misc/byteOrder.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/devices/devGuestMem.h"
#include "qor/devices/monChannel.h"
#include "qor/state/checkpoint.h"

namespace {

bool firstWindowLogged = false;

bool
Read(uint32_t direction)
{
   return (direction & 1) != 0;
}

bool
SingleBit(uint32_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

uint32_t
BitNumber(uint32_t v)
{
   return (uint32_t)__builtin_ctz(v);
}

void
Unmap(ParaNetAdapter *a)
{
   if (a->mapping != nullptr) {
      GuestMem_Unmap(&a->mapping);
   }
   a->dsa = nullptr;
}

void
Deactivate(ParaNetAdapter *a)
{
   ParaNet_Quiesce(a);
   a->active = false;
}

/*
 * The checks and copies of an activation over the mapped area: false
 * (logged where the guest's values are out of range) leaves the adapter
 * inactive.
 */
bool
CheckArea(ParaNetAdapter *a, const uint8_t *area)
{
   uint32_t magic = ByteOrder_GetLE32(area);
   if (magic != PARANET_DSA_MAGIC) {
      Log_Message("%s: the driver-shared area has magic 0x%x.\n", a->name, magic);
      return false;
   }
   ParaNetRegs &r = a->regs;
   memcpy(r.devRead, area + PARANET_DSA_DEVREAD, sizeof r.devRead);
   uint32_t txq = area[PARANET_DSA_NUM_TXQ];
   uint32_t rxq = area[PARANET_DSA_NUM_RXQ];
   if (txq > PARANET_MAX_TXQ || rxq > PARANET_MAX_RXQ) {
      Log_Message("%s: %u transmit and %u receive queues are too many.\n", a->name, txq, rxq);
      return false;
   }
   uint64_t qAddr = (uint64_t)ByteOrder_GetLE32(area + PARANET_DSA_QDESC_ADDR) |
                    (uint64_t)ByteOrder_GetLE32(area + PARANET_DSA_QDESC_ADDR + 4) << 32;
   uint32_t qLen = ByteOrder_GetLE32(area + PARANET_DSA_QDESC_LEN);
   if (qAddr % PARANET_QDESC_ALIGN != 0 || qLen != (txq + rxq) * PARANET_QDESC_SIZE) {
      return false;
   }
   for (uint32_t q = 0; q < txq + rxq; q++) {
      uint64_t d = qAddr + (uint64_t)q * PARANET_QDESC_SIZE;
      uint32_t slot = q < txq ? q : PARANET_MAX_TXQ + (q - txq);
      if (!GuestMem_Read(PARANET_QSTATE_SIZE, (uint32_t)d, (uint32_t)(d >> 32), r.queues[slot])) {
         Log_Message("%s: the queue descriptors at 0x%llx are not guest memory.\n", a->name,
                     (unsigned long long)qAddr);
         return false;
      }
   }
   memcpy(r.intrConf, area + PARANET_DSA_INTR, sizeof r.intrConf);
   if (r.intrConf[1] > PARANET_MAX_VECTORS) {
      Log_Message("%s: %u interrupt vectors are too many.\n", a->name, r.intrConf[1]);
      return false;
   }
   uint32_t info = ByteOrder_GetLE32(area + 12);
   Log_Message("%s: driver version 0x%x, guest %u.%u.%u.%u.\n", a->name, ByteOrder_GetLE32(area + 8),
               info & 0x3, (info >> 2) & 0xF, (info >> 6) & 0xFFFF, info >> 22);
   return true;
}

}  // namespace

void
ParaNet_InitState(ParaNetAdapter *a, int)
{
   Unmap(a);
   a->active = false;
   memset(&a->regs, 0, sizeof a->regs);
   memcpy(a->regs.mac, a->macAddress, 6);
   a->regs.macLow = (uint32_t)a->macAddress[0] | (uint32_t)a->macAddress[1] << 8 |
                    (uint32_t)a->macAddress[2] << 16 | (uint32_t)a->macAddress[3] << 24;
   a->regs.macHigh = (uint32_t)a->macAddress[4] | (uint32_t)a->macAddress[5] << 8;
   if (a->blockB != nullptr) {
      __atomic_store_n(&a->blockB->eventCause, 0u, __ATOMIC_RELEASE);
   }
}

void
ParaNet_RevisionReg(ParaNetAdapter *a, uint32_t, uint32_t direction, uint32_t *value)
{
   if (Read(direction)) {
      *value = a->revisionMask;
      return;
   }
   uint32_t v = *value;
   if (!SingleBit(v) || (v & a->revisionMask) == 0) {
      Log_Message("%s: revision select 0x%x is not supported (mask 0x%x).\n", a->name, v,
                  a->revisionMask);
      return;
   }
   if (a->active) {
      Log_Message("%s: revision selected while active; the adapter is deactivated.\n", a->name);
      Deactivate(a);
   }
   uint32_t version = a->regs.version;
   ParaNet_InitState(a, 1);
   a->regs.version = version;
   a->regs.revision = BitNumber(v) + 1;
}

void
ParaNet_VersionReg(ParaNetAdapter *a, uint32_t, uint32_t direction, uint32_t *value)
{
   if (Read(direction)) {
      *value = a->versionMask;
      return;
   }
   uint32_t v = *value;
   if (!SingleBit(v) || (v & a->versionMask) == 0) {
      Log_Message("%s: version select 0x%x is not supported (mask 0x%x).\n", a->name, v,
                  a->versionMask);
      return;
   }
   a->regs.version = BitNumber(v) + 1;
}

void
ParaNet_SharedAreaReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value)
{
   bool high = reg == PARANET_REG_DSA_HIGH;
   if (Read(direction)) {
      *value = high ? (uint32_t)(a->regs.dsaAddress >> 32) : (uint32_t)a->regs.dsaAddress;
   } else if (high) {
      a->regs.dsaAddress |= (uint64_t)*value << 32;
   } else {
      a->regs.dsaAddress = *value;
   }
}

/* What a read of the command register answers after the command written last. */
uint32_t
CommandValue(ParaNetAdapter *a)
{
   switch (a->regs.command) {
   case PARANET_CMD_GET_LINK:
      return NetBackend_LinkUp(a->backend) ? (uint32_t)PARANET_LINK_UP_WORD : 0;
   case PARANET_CMD_GET_MAC_LOW:
      return (uint32_t)a->macAddress[0] | (uint32_t)a->macAddress[1] << 8 |
             (uint32_t)a->macAddress[2] << 16 | (uint32_t)a->macAddress[3] << 24;
   case PARANET_CMD_GET_MAC_HIGH:
      return (uint32_t)a->macAddress[5] << 8 | a->macAddress[4];
   case PARANET_CMD_GET_DEVICE_ID:
      return a->extRegs ? PARANET_DEVICE_ID_EXT : PARANET_DEVICE_ID;
   case PARANET_CMD_GET_ONE:
      return 1;
   case PARANET_CMD_GET_ZERO:
      return 0;
   default:
      return a->regs.commandResult;
   }
}

void
ParaNet_Command(ParaNetAdapter *a, uint32_t, uint32_t direction, uint32_t *value)
{
   if (Read(direction)) {
      *value = CommandValue(a);
      a->regs.command = 0;
      a->regs.commandResult = 0;
      return;
   }
   a->regs.command = *value;
   a->regs.commandResult = 0;
   switch (*value) {
   case PARANET_CMD_ACTIVATE:
      if (a->active && a->dsa != nullptr) {
         Log_Message("%s: activation while active.\n", a->name);
         a->regs.commandResult = 1;
         break;
      }
      a->regs.commandResult = ParaNet_Activate(a, 0, false) ? 0 : 1;
      break;
   case PARANET_CMD_QUIESCE:
      Deactivate(a);
      break;
   case PARANET_CMD_RESET: {
      if (a->active) {
         Log_Message("%s: reset refused while active.\n", a->name);
         break;
      }
      Deactivate(a);
      uint32_t revision = a->regs.revision, version = a->regs.version;
      ParaNet_InitState(a, 1);
      a->regs.revision = revision;
      a->regs.version = version;
      break;
   }
   case PARANET_CMD_QUEUE_STATUS:
   case PARANET_CMD_GET_LINK:
   case PARANET_CMD_GET_MAC_LOW:
   case PARANET_CMD_GET_MAC_HIGH:
   case PARANET_CMD_GET_DEVICE_ID:
   case PARANET_CMD_GET_ONE:
   case PARANET_CMD_GET_ZERO:
      break;
   default:
      Log_Message("%s: unknown command 0x%x.\n", a->name, *value);
      a->regs.commandResult = 0xFFFFFFFFu;
      break;
   }
}

void
ParaNet_MacReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value)
{
   bool high = reg == PARANET_REG_MAC_HIGH;
   if (Read(direction)) {
      *value = high ? a->regs.macHigh : a->regs.macLow;
      return;
   }
   if (!high) {
      a->regs.macLow = *value;
      return;
   }
   a->regs.macHigh = *value & 0xFFFF;
   for (int i = 0; i < 4; i++) {
      a->regs.mac[i] = (uint8_t)(a->regs.macLow >> (8 * i));
   }
   a->regs.mac[4] = (uint8_t)a->regs.macHigh;
   a->regs.mac[5] = (uint8_t)(a->regs.macHigh >> 8);
   NetBackend_SetMac(a->backend, a->regs.mac);
}

void
ParaNet_EventCauseReg(ParaNetAdapter *a, uint32_t, uint32_t direction, uint32_t *value)
{
   uint32_t *word = &a->blockB->eventCause;
   if (Read(direction)) {
      *value = a->dsa != nullptr ? __atomic_load_n(word, __ATOMIC_ACQUIRE) : 0;
      return;
   }
   /* Without a shared area a write clears the whole word. */
   uint32_t clear = a->dsa != nullptr ? *value : 0xFFFFFFFFu;
   uint32_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
   uint32_t next;
   do {
      next = old & ~clear;
   } while (!__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE));
   if (a->dsa != nullptr) {
      memcpy(a->dsa + PARANET_DSA_EVENT_COPY, &next, 4);
   }
   Irq_SetLevel(IRQ_NO_LINE, &a->irq, next != 0 ? 1 : 0);
}

bool
ParaNet_Activate(ParaNetAdapter *a, int, bool restart)
{
   Unmap(a);
   uint64_t pa = a->regs.dsaAddress;
   if (pa == 0) {
      Log_Message("%s: activation without a driver-shared area.\n", a->name);
      return false;
   }
   void *p = GuestMem_Map((uint32_t)pa, (uint32_t)(pa >> 32), PARANET_DSA_SIZE, 0,
                          GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &a->mapping);
   if (GuestMem_MapFailed(p)) {
      a->mapping = nullptr;
      Log_Message("%s: the driver-shared area at 0x%llx is not guest memory.\n", a->name,
                  (unsigned long long)pa);
      return false;
   }
   const uint8_t *area = static_cast<const uint8_t *>(p);
   if (!CheckArea(a, area)) {
      GuestMem_Unmap(&a->mapping);
      return false;
   }
   a->dsa = static_cast<uint8_t *>(p);
   a->active = true;
   NetBackend_SetFilter(a->backend, NETBACKEND_FILTER_DIRECTED | NETBACKEND_FILTER_BROADCAST);
   if (restart) {
      Log_Message("%s: active again after the restore.\n", a->name);
   }
   return true;
}

void
ParaNet_Quiesce(ParaNetAdapter *a)
{
   Unmap(a);
   NetBackend_SetFilter(a->backend, 0);
   NetBackend_DropPending(a->backend);
}

int
ParaNet_SetConnected(ParaNetAdapter *a, bool connected)
{
   if (connected == NetBackend_IsConnected(a->backend)) {
      return DEVICE_CONNECT_OK;
   }
   if (connected) {
      if (!NetBackend_Connect(a->backend, nullptr)) {
         return DEVICE_CONNECT_REFUSED;
      }
      NetBackend_SetMac(a->backend, a->regs.mac);
      if (a->dsa != nullptr) {
         NetBackend_SetFilter(a->backend,
                              NETBACKEND_FILTER_DIRECTED | NETBACKEND_FILTER_BROADCAST);
      }
      return DEVICE_CONNECT_OK;
   }
   NetBackend_Disconnect(a->backend, 0);
   return DEVICE_CONNECT_OK;
}

int
ParaNet_Connect(DeviceDesc *desc, bool connect)
{
   return ParaNet_SetConnected(reinterpret_cast<ParaNetAdapter *>(desc), connect);
}

bool
ParaNet_Setup(ParaNetAdapter *a)
{
   return a->index >= 0 && a->index < (int32_t)PARANET_MAX_INSTANCES && a->blockB != nullptr;
}

void
ParaNet_Prepare(ParaNetAdapter *a)
{
   a->blockB->interruptMask = 0xFFFFFFFFu;
}

void
ParaNet_Notify(void *context)
{
   static_cast<ParaNetAdapter *>(context)->notifications++;
}

void
ParaNet_ReceivePossible(void *context)
{
   /* No queue of this side takes frames: what waits is dropped, not left to pile up. */
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(context);
   NetBackend_DropPending(a->backend);
}

void
ParaNet_LinkChanged(void *context)
{
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(context);
   if (a->dsa != nullptr) {
      uint32_t up = NetBackend_LinkUp(a->backend) ? 1u : 0u;
      __atomic_fetch_or(&a->blockB->eventCause, up != 0 ? 1u : 2u, __ATOMIC_ACQ_REL);
   }
}

void
ParaNet_FirstWindowAccess(ParaNetAdapter *a, uint32_t offset, uint32_t flags, uint32_t size,
                          uint32_t *value)
{
   if (!firstWindowLogged) {
      firstWindowLogged = true;
      Log_Message("%s: first-window access at 0x%x (%u bytes) is the monitor's.\n", a->name,
                  offset, size);
   }
   if (Read(flags)) {
      *value = 0;
   }
}

void
ParaNet_ChannelRequest(ParaNetAdapter *a, uint32_t word)
{
   a->requests++;
   Log_Message("%s: channel request 0x%x.\n", a->name, word);
}

void
ParaNet_ExtRegisterAccess(ParaNetAdapter *a, uint32_t reg, uint32_t flags, uint32_t *value)
{
   uint32_t i = reg == 0xF00 ? 0 : reg == 0xF08 ? 1 : 2;
   if (Read(flags)) {
      *value = a->regs.ext[i];
   } else {
      a->regs.ext[i] = *value;
   }
}

void
ParaNet_Destroy(DeviceDesc *desc)
{
   ParaNetAdapter *a = reinterpret_cast<ParaNetAdapter *>(desc);
   UserRecMutex_Lock(&a->blockB->lock);
   Unmap(a);
   if (a->backend != nullptr) {
      NetBackend_Destroy(a->backend);
   }
   if (a->blockB->channel != MONCHANNEL_NONE) {
      MonChannel_Close(a->blockB->channel);
      a->blockB->channel = MONCHANNEL_NONE;
   }
   UserRecMutex_Unlock(&a->blockB->lock);
   delete a->backend;
   Device_Cleanup(&a->desc);
   free(a->name);
   free(a);
}

int
ParaNet_Checkpoint(CheckpointCtx *ctx, void *data)
{
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(data);
   bool saving = Checkpoint_IsSaving(ctx);
   ParaNetRegs &r = a->regs;
   uint8_t active = a->active ? 1 : 0;
   Checkpoint_Item32(ctx, "revision", -1, -1, &r.revision);
   Checkpoint_Item32(ctx, "version", -1, -1, &r.version);
   Checkpoint_Item64(ctx, "sharedArea", -1, -1, &r.dsaAddress);
   Checkpoint_Item32(ctx, "command", -1, -1, &r.command);
   Checkpoint_Item32(ctx, "commandResult", -1, -1, &r.commandResult);
   Checkpoint_Block(ctx, "deviceRead", -1, -1, r.devRead, sizeof r.devRead, -1);
   Checkpoint_Block(ctx, "interruptConfig", -1, -1, r.intrConf, sizeof r.intrConf, -1);
   Checkpoint_Block(ctx, "queues", -1, -1, r.queues, sizeof r.queues, -1);
   for (int i = 0; i < 6; i++) {
      Checkpoint_Item8(ctx, "mac", i, -1, &r.mac[i]);
   }
   Checkpoint_Item32(ctx, "macLow", -1, -1, &r.macLow);
   Checkpoint_Item32(ctx, "macHigh", -1, -1, &r.macHigh);
   for (int i = 0; i < 3; i++) {
      Checkpoint_Item32(ctx, "ext", i, -1, &r.ext[i]);
   }
   uint32_t cause = __atomic_load_n(&a->blockB->eventCause, __ATOMIC_ACQUIRE);
   Checkpoint_Item32(ctx, "eventCause", -1, -1, &cause);
   Checkpoint_Item8(ctx, "active", -1, -1, &active);
   if (!saving) {
      /* Re-activation at the resume step maps the area again. */
      a->active = active != 0;
      __atomic_store_n(&a->blockB->eventCause, cause, __ATOMIC_RELEASE);
      r.version = r.version > 32 ? 0 : r.version;
   }
   return CHECKPOINT_DONE;
}
