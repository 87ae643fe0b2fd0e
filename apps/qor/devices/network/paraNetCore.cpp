/*
 * paraNetCore.cpp --
 *
 *    The paravirtual network adapter's core: the register operations of
 *    the second window over the register record, the commands, activation
 *    over a checked driver-shared area with the guest tables it names,
 *    quiesce, the link and its event, connection, the forwarded
 *    first-window and channel requests, destroy and checkpoint (contract
 *    in paraNet.h). Under the instance's lock. Filters, processing, the
 *    extension path, status reports and interrupts go through the
 *    operation table (ParaNet_Ops).
 *
 *    Guest tables (multicast, RSS, power management) are copied only when
 *    their whole range is guest RAM; the guest's lengths are checked
 *    before any copy.
 */
#include "misc/byteOrder.h"
#include "qor/devices/network/paraNet.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/state/checkpoint.h"

namespace {

// Shared by every adapter, so the first-window message is logged once for the whole process, not
// once per instance.
bool firstWindowLogged = false;
// One table serves all instances. ParaNet_SetOps puts the front table in place of a null argument,
// so callers use it unchecked.
const ParaNetOps *ops = &ParaNet_FrontOps;

bool
Read(uint32_t direction)
{
   // Only bit 0 tells a read from a write; other bits in the word are ignored.
   return (direction & 1) != 0;
}

bool
SingleBit(uint32_t v)
{
   // v & (v - 1) drops the lowest set bit: 0x4 leaves 0 and passes, 0x6 leaves 0x4 and fails. Zero
   // needs its own test because it would leave 0 as well.
   return v != 0 && (v & (v - 1)) == 0;
}

uint32_t
BitNumber(uint32_t v)
{
   // The builtin is undefined for zero, so callers test with SingleBit first.
   return (uint32_t)__builtin_ctz(v);
}

void
Unmap(ParaNetAdapter *a)
{
   // The guard makes repeated calls harmless, which Quiesce, InitState, Activate and Destroy rely
   // on. The area pointer lies inside the mapping, so the two are dropped together.
   if (a->mapping != nullptr) {
      GuestMem_Unmap(&a->mapping);
   }
   a->dsa = nullptr;
}

/*
 * A guest table named by a 16-byte descriptor of the shared area (type
 * word, 32-bit length, 64-bit address) into out: copied when the type is
 * present, the length is size and the range is guest RAM; else out is
 * zeroed. Only the bytes from skip on are copied (the rest kept).
 */
void
TakeGuestTable(const uint8_t *area, uint32_t descriptor, uint32_t size, uint32_t skip,
               uint8_t *out)
{
   uint32_t type = ByteOrder_GetLE32(area + descriptor);
   uint32_t length = ByteOrder_GetLE32(area + descriptor + 4);
   uint64_t pa = ByteOrder_GetLE64(area + descriptor + 8);
   // The guest's length must equal the expected size exactly; a shorter or longer table counts as
   // absent.
   if (type == PARANET_GUEST_TABLE_PRESENT && length == size &&
       GuestMem_ContainsRange(pa, size)) {
      // The range check covers the table from its start, so moving forward by skip stays within
      // the checked range.
      uint64_t from = pa + skip;
      if (GuestMem_ReadPhys(size - skip, (uint32_t)from, (uint32_t)(from >> 32), out + skip)) {
         return;
      }
   }
   // With a nonzero skip nothing is cleared, so a rejected descriptor leaves the table from the
   // last activation in use.
   if (skip == 0) {
      memset(out, 0, size);
   }
}

/* The multicast table the shared area names; an invalid range or length 0 leaves it empty. */
void
TakeMulticast(ParaNetAdapter *a, const uint8_t *area)
{
   // The length is a 16-bit field, so the table never exceeds 65535 bytes; the restore path
   // applies the same limit.
   uint32_t length = ByteOrder_GetLE16(area + PARANET_DSA_MCAST_LEN);
   uint64_t pa = ByteOrder_GetLE64(area + PARANET_DSA_MCAST_ADDR);
   // Cleared before any check, so each early exit and a failed read leave an empty table. The
   // length is set again only once the bytes have arrived.
   a->multicastLength = 0;
   if (length == 0 || !GuestMem_ContainsRange(pa, length)) {
      return;
   }
   // The buffer only grows and is reused for shorter tables. Its old bytes are about to be
   // replaced, so it is freed and allocated anew rather than resized.
   if (a->multicastCapacity < length) {
      free(a->multicast);
      a->multicast = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(length, 1));
      a->multicastCapacity = length;
   }
   if (GuestMem_ReadPhys(length, (uint32_t)pa, (uint32_t)(pa >> 32), a->multicast)) {
      a->multicastLength = length;
   }
}

/* Publishes the event cause word in the mapped area (a no-op without one). */
void
PublishEventCause(ParaNetAdapter *a, uint32_t word)
{
   if (a->dsa != nullptr) {
      ByteOrder_PutLE32(a->dsa + PARANET_DSA_EVENT_COPY, word);
   }
}

void
Deactivate(ParaNetAdapter *a)
{
   // ParaNet_Quiesce unmaps the area but leaves the active flag alone, so the flag is dropped
   // here. An adapter can therefore be active with no area mapped.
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
   // The counts are read once into locals. The area is memory the guest can still write, so the
   // limit check, the length check and the loop must all use the same values.
   uint32_t txq = area[PARANET_DSA_NUM_TXQ];
   uint32_t rxq = area[PARANET_DSA_NUM_RXQ];
   if (txq > PARANET_MAX_TXQ || rxq > PARANET_MAX_RXQ) {
      Log_Message("%s: %u transmit and %u receive queues are too many.\n", a->name, txq, rxq);
      return false;
   }
   uint64_t qAddr = (uint64_t)ByteOrder_GetLE32(area + PARANET_DSA_QDESC_ADDR) |
                    (uint64_t)ByteOrder_GetLE32(area + PARANET_DSA_QDESC_ADDR + 4) << 32;
   uint32_t qLen = ByteOrder_GetLE32(area + PARANET_DSA_QDESC_LEN);
   // The descriptor length must match the counts exactly: 2 transmit and 1 receive queues need 3 *
   // PARANET_QDESC_SIZE bytes.
   if (qAddr % PARANET_QDESC_ALIGN != 0 || qLen != (txq + rxq) * PARANET_QDESC_SIZE) {
      return false;
   }
   for (uint32_t q = 0; q < txq + rxq; q++) {
      uint64_t d = qAddr + (uint64_t)q * PARANET_QDESC_SIZE;
      // The guest packs receive queues right behind its transmit queues, while the record always
      // starts them at PARANET_MAX_TXQ. With 2 transmit queues, descriptor 3 is the second receive
      // queue and goes to slot PARANET_MAX_TXQ + 1.
      uint32_t slot = q < txq ? q : PARANET_MAX_TXQ + (q - txq);
      // Descriptors lie PARANET_QDESC_SIZE apart, but only the first PARANET_QSTATE_SIZE bytes of
      // each are kept.
      if (!GuestMem_ReadPhys(PARANET_QSTATE_SIZE, (uint32_t)d, (uint32_t)(d >> 32), r.queues[slot])) {
         Log_Message("%s: the queue descriptors at 0x%llx are not guest memory.\n", a->name,
                     (unsigned long long)qAddr);
         return false;
      }
   }
   // The vector count is checked in the copy, not in the area, so a guest write after the copy
   // cannot change the value that passed.
   memcpy(r.intrConf, area + PARANET_DSA_INTR, sizeof r.intrConf);
   if (r.intrConf[1] > PARANET_MAX_VECTORS) {
      Log_Message("%s: %u interrupt vectors are too many.\n", a->name, r.intrConf[1]);
      return false;
   }
   // From here on nothing fails: the filter values and tables are only recorded, and
   // ParaNet_Activate applies them through the operation table afterwards.
   r.rxMode = ByteOrder_GetLE32(area + PARANET_DSA_RX_MODE);
   TakeMulticast(a, area);
   memcpy(r.vlan, area + PARANET_DSA_VLAN, sizeof r.vlan);
   TakeGuestTable(area, PARANET_DSA_RSS, PARANET_RSS_SIZE, 0, r.rss);
   TakeGuestTable(area, PARANET_DSA_POWER, PARANET_POWER_SIZE, 0, r.power);
   return true;
}

}  // namespace

// Returns the register record to its power-on values. It unmaps the area but does not stop
// processing, so callers with a running adapter go through Deactivate first.
void
ParaNet_InitState(ParaNetAdapter *a, int)
{
   Unmap(a);
   a->active = false;
   // This also wipes the selected revision and version and the shared area address. Callers that
   // must keep a selection save it before and put it back after.
   memset(&a->regs, 0, sizeof a->regs);
   memcpy(a->regs.mac, a->macAddress, 6);
   // The address is packed lowest byte first: 00:11:22:33:44:55 gives macLow 0x33221100 and
   // macHigh 0x5544.
   a->regs.macLow = (uint32_t)a->macAddress[0] | (uint32_t)a->macAddress[1] << 8 |
                    (uint32_t)a->macAddress[2] << 16 | (uint32_t)a->macAddress[3] << 24;
   a->regs.macHigh = (uint32_t)a->macAddress[4] | (uint32_t)a->macAddress[5] << 8;
   // Both words are looked up by adapter index on every initialization, so a reset discards a
   // changed value and takes the configured one.
   a->regs.driverWord =
      (uint32_t)Config_GetLong(PARANET_DRIVER_WORD_DEFAULT, PARANET_SETTING_DRIVER_WORD, a->index);
   a->regs.secondWord =
      (uint32_t)Config_GetLong(PARANET_SECOND_WORD_DEFAULT, PARANET_SETTING_SECOND_WORD, a->index);
   // Only the length is reset; the buffer and its capacity stay for the next table.
   a->multicastLength = 0;
   if (a->blockB != nullptr) {
      __atomic_store_n(&a->blockB->eventCause, 0u, __ATOMIC_RELEASE);
   }
   Irq_SetLevel(IRQ_NO_LINE, &a->irq, 0);
}

const ParaNetOps *
ParaNet_Ops(void)
{
   return ops;
}

void
ParaNet_SetOps(const ParaNetOps *table)
{
   ops = table != nullptr ? table : &ParaNet_FrontOps;
}

// A read returns the mask of supported revisions; a write selects one of them by its bit and
// resets the adapter.
void
ParaNet_RevisionReg(ParaNetAdapter *a, uint32_t, uint32_t direction, uint32_t *value)
{
   if (Read(direction)) {
      *value = a->revisionMask;
      return;
   }
   uint32_t v = *value;
   // Exactly one bit must be set and it must be in the mask. With mask 0x3, a write of 0x2 is
   // taken, while 0x3 and 0x4 are logged and change nothing.
   if (!SingleBit(v) || (v & a->revisionMask) == 0) {
      Log_Message("%s: revision select 0x%x is not supported (mask 0x%x).\n", a->name, v,
                  a->revisionMask);
      return;
   }
   if (a->active) {
      Log_Message("%s: revision selected while active; the adapter is deactivated.\n", a->name);
      Deactivate(a);
   }
   // Selecting a revision restarts the record but must not undo a version the driver has already
   // chosen.
   uint32_t version = a->regs.version;
   ParaNet_InitState(a, 1);
   a->regs.version = version;
   // Stored as bit number plus one, so 0x4 becomes revision 3 and 0 is left to mean that none is
   // selected.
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
   // Same encoding as the revision, but selecting a version neither deactivates nor resets the
   // adapter.
   a->regs.version = BitNumber(v) + 1;
}

void
ParaNet_SharedAreaReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value)
{
   bool high = reg == PARANET_REG_DSA_HIGH;
   if (Read(direction)) {
      *value = high ? (uint32_t)(a->regs.dsaAddress >> 32) : (uint32_t)a->regs.dsaAddress;
   } else if (high) {
      // The upper half is merged into the address, so the low half has to be written first: low
      // 0x1000, then high 0x1, gives 0x100001000.
      a->regs.dsaAddress |= (uint64_t)*value << 32;
   } else {
      // Assigning the 32-bit value clears the upper half, so a low write begins a new address.
      a->regs.dsaAddress = *value;
   }
}

/* What a read of the command register answers after the command written last. */
uint32_t
CommandValue(ParaNetAdapter *a)
{
   switch (a->regs.command) {
   case PARANET_CMD_GET_LINK:
      return a->linkWord;
   case PARANET_CMD_GET_MAC_LOW:
      // This is the adapter's configured address; one the guest set through the address registers
      // is in regs.mac and does not show here.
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
   case PARANET_CMD_GET_SETTING:
      return a->regs.driverWord;
   default:
      return a->regs.commandResult;
   }
}

/* The commands that read the mapped shared area; without one they do nothing. */
static void
AreaCommand(ParaNetAdapter *a, uint32_t command)
{
   const uint8_t *area = a->dsa;
   if (area == nullptr) {
      return;
   }
   ParaNetRegs &r = a->regs;
   switch (command) {
   case PARANET_CMD_RX_MODE:
      r.rxMode = ByteOrder_GetLE32(area + PARANET_DSA_RX_MODE);
      ops->applyReceiveFilter(a);
      break;
   case PARANET_CMD_MULTICAST:
      TakeMulticast(a, area);
      ops->applyReceiveFilter(a);
      break;
   case PARANET_CMD_VLAN:
      memcpy(r.vlan, area + PARANET_DSA_VLAN, sizeof r.vlan);
      ops->applyVlanFilter(a);
      break;
   case PARANET_CMD_RSS:
      // The first PARANET_RSS_REREAD bytes keep their values from activation; only the rest of the
      // table is read again.
      TakeGuestTable(area, PARANET_DSA_RSS, PARANET_RSS_SIZE, PARANET_RSS_REREAD, r.rss);
      break;
   case PARANET_CMD_INTR:
      // Only the per-vector bytes are refreshed. The vector count in front of them stays as
      // CheckArea accepted it, so the guest cannot raise it past the limit here.
      memcpy(r.intrConf + (PARANET_DSA_VECTORS - PARANET_DSA_INTR), area + PARANET_DSA_VECTORS,
             PARANET_MAX_VECTORS);
      break;
   case PARANET_CMD_POWER:
      TakeGuestTable(area, PARANET_DSA_POWER, PARANET_POWER_SIZE, 0, r.power);
      break;
   case PARANET_CMD_FEATURES:
      r.features = ByteOrder_GetLE64(area + PARANET_DSA_FEATURES);
      break;
   default:
      break;
   }
}

void
ParaNet_Command(ParaNetAdapter *a, uint32_t, uint32_t direction, uint32_t *value)
{
   if (Read(direction)) {
      *value = CommandValue(a);
      // A read consumes the answer: a second read without a new command finds command and result
      // both zero.
      a->regs.command = 0;
      a->regs.commandResult = 0;
      return;
   }
   // The command is remembered even when it does no work now, because CommandValue picks its
   // answer by it.
   a->regs.command = *value;
   a->regs.commandResult = 0;
   switch (*value) {
   case PARANET_CMD_ACTIVATE:
      // Both conditions are needed: after a restore or a plain ParaNet_Quiesce the adapter is
      // active but unmapped, and activation must then go through.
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
      // Run even though the adapter is inactive, so that the backend's filter is closed and any
      // leftover mapping is dropped before the record is cleared.
      Deactivate(a);
      // Revision and version survive a reset. The shared area address does not, so the driver must
      // write it again before activating.
      uint32_t revision = a->regs.revision, version = a->regs.version;
      ParaNet_InitState(a, 1);
      a->regs.revision = revision;
      a->regs.version = version;
      break;
   }
   case PARANET_CMD_RX_MODE:
   case PARANET_CMD_MULTICAST:
   case PARANET_CMD_VLAN:
   case PARANET_CMD_RSS:
   case PARANET_CMD_INTR:
   case PARANET_CMD_POWER:
   case PARANET_CMD_FEATURES:
      AreaCommand(a, *value);
      break;
   case PARANET_CMD_QUEUE_STATUS:
      ops->reportStatus(a, PARANET_TAG_QUEUE_STATUS);
      break;
   case PARANET_CMD_STATISTICS:
      ops->reportStatus(a, PARANET_TAG_STATISTICS);
      break;
   // These commands do nothing when written; CommandValue produces the answer at the next read.
   case PARANET_CMD_GET_SETTING:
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
      // The low half is only held. The new address takes effect as a whole with the write of the
      // high half, so the driver writes low first and high last.
      a->regs.macLow = *value;
      return;
   }
   a->regs.macHigh = *value & 0xFFFF;
   // Unpacks in the order InitState packs: macLow 0x33221100 gives the bytes 00, 11, 22, 33.
   for (int i = 0; i < 4; i++) {
      a->regs.mac[i] = (uint8_t)(a->regs.macLow >> (8 * i));
   }
   a->regs.mac[4] = (uint8_t)a->regs.macHigh;
   a->regs.mac[5] = (uint8_t)(a->regs.macHigh >> 8);
   NetBackend_SetMac(a->backend, a->regs.mac);
   ops->applyReceiveFilter(a);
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
   // ParaNet_UpdateLink sets bits in this word atomically, so clearing is a compare-and-exchange
   // loop: a failed exchange reloads old and retries, and no newly set bit is lost. Written ones
   // clear: 0x5 with a write of 0x1 leaves 0x4.
   uint32_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
   uint32_t next;
   do {
      next = old & ~clear;
   } while (!__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE));
   PublishEventCause(a, next);
   // Causes left uncleared raise the event vector again, so they are not forgotten; the line drops
   // only when none remains.
   if (next != 0) {
      // The constants are offsets within the shared area, while intrConf is a copy starting at
      // PARANET_DSA_INTR, hence the subtraction.
      ops->raiseVector(a, a->regs.intrConf[PARANET_DSA_EVENT_VECTOR - PARANET_DSA_INTR]);
   } else {
      Irq_SetLevel(IRQ_NO_LINE, &a->irq, 0);
   }
}

// Maps the area, checks it, and only then lets the rest of the adapter see it. Returns false with
// the adapter unmapped on each failure; the command register and the step after a restore both
// lead here.
bool
ParaNet_Activate(ParaNetAdapter *a, int, bool restart)
{
   // Any earlier mapping goes first, because a->mapping is about to be overwritten.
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
      // a->dsa has not been set yet, so releasing the mapping is all there is to undo.
      GuestMem_Unmap(&a->mapping);
      return false;
   }
   // Set before the event cause is published below, since PublishEventCause does nothing without
   // it.
   a->dsa = static_cast<uint8_t *>(p);
   a->active = true;
   ops->startProcessing(a);
   ops->applyVlanFilter(a);
   if (a->extRegs) {
      ops->startExtension(a);
   }
   ops->applyReceiveFilter(a);
   // Causes recorded before this activation are copied to the new area, so the driver sees them at
   // once.
   PublishEventCause(a, __atomic_load_n(&a->blockB->eventCause, __ATOMIC_ACQUIRE));
   // The word holds four fields of 2, 4, 16 and 10 bits from the bottom up: 0x00C00006 is logged
   // as guest 2.1.0.3.
   uint32_t info = ByteOrder_GetLE32(area + PARANET_DSA_GUEST_INFO);
   Log_Message("%s: driver version 0x%x, guest %u.%u.%u.%u.\n", a->name,
               ByteOrder_GetLE32(area + PARANET_DSA_DRIVER_VERSION), info & 0x3,
               (info >> 2) & 0xF, (info >> 6) & 0xFFFF, info >> 22);
   if (restart) {
      Log_Message("%s: active again after the restore.\n", a->name);
   }
   return true;
}

void
ParaNet_Quiesce(ParaNetAdapter *a)
{
   // Taken before Unmap clears the pointer. Processing is stopped only if an area was mapped, so a
   // second call does not stop it twice.
   bool wasMapped = a->dsa != nullptr;
   Unmap(a);
   NetBackend_SetFilter(a->backend, 0);
   if (wasMapped) {
      ops->stopProcessing(a);
      if (a->extRegs) {
         ops->stopExtension(a);
      }
   }
}

void
ParaNet_UpdateLink(ParaNetAdapter *a)
{
   uint32_t word = NetBackend_LinkUp(a->backend) ? (uint32_t)PARANET_LINK_UP_WORD : 0;
   // The backend may report a change that leaves the state as it was; without this test the driver
   // would get an event for it.
   if (word == a->linkWord) {
      return;
   }
   // Recorded even while inactive, so PARANET_CMD_GET_LINK answers correctly later; only the event
   // needs a mapped area.
   a->linkWord = word;
   if (a->active && a->dsa != nullptr) {
      uint32_t cause =
         __atomic_or_fetch(&a->blockB->eventCause, (uint32_t)PARANET_EVENT_LINK, __ATOMIC_ACQ_REL);
      PublishEventCause(a, cause);
      ops->raiseVector(a, a->regs.intrConf[PARANET_DSA_EVENT_VECTOR - PARANET_DSA_INTR]);
   }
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
      // The backend is given the address the guest last set, and the receive filter is restored if
      // an area is mapped. Both come before the link event tells the driver it may go on.
      NetBackend_SetMac(a->backend, a->regs.mac);
      if (a->dsa != nullptr) {
         ops->applyReceiveFilter(a);
      }
      ParaNet_UpdateLink(a);
      return DEVICE_CONNECT_OK;
   }
   // The filter is closed while the backend is still connected; the link word follows once the
   // connection is gone.
   if (a->dsa != nullptr) {
      NetBackend_SetFilter(a->backend, 0);
   }
   NetBackend_Disconnect(a->backend, 0);
   ParaNet_UpdateLink(a);
   return DEVICE_CONNECT_OK;
}

int
ParaNet_Connect(DeviceDesc *desc, bool connect)
{
   // The cast relies on the device descriptor lying at the very start of the adapter;
   // ParaNet_Destroy depends on the same layout.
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
   ParaNet_UpdateLink(static_cast<ParaNetAdapter *>(context));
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
   // Reads answer zero and writes are ignored, on every access and not only the logged one.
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
   // Any register other than the first two falls into the third word, so the index stays within
   // ext whatever the caller passes.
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
   // The lock covers stopping, the regions, the PCI side and the backend. It is released before
   // the adapter is freed and destroyed only after its last use.
   UserRecMutex_Lock(&a->blockB->lock);
   // Processing stops before the regions and the backend it works with are taken away.
   if (a->active) {
      Deactivate(a);
   }
   Unmap(a);
   ParaNet_ReleaseRegions(a);
   ParaNet_DetachPci(a);
   if (a->backend != nullptr) {
      NetBackend_Destroy(a->backend);
   }
   if (a->blockB->channel != MONCHANNEL_NONE) {
      MonChannel_Close(a->blockB->channel);
      // The block stays behind after the adapter, so the closed channel is marked as none there.
      a->blockB->channel = MONCHANNEL_NONE;
   }
   UserRecMutex_Unlock(&a->blockB->lock);
   delete a->backend;
   Device_Cleanup(&a->desc);
   /* The adapter's block outlives it; its next create makes the lock again. */
   UserRecMutex_Destroy(&a->blockB->lock);
   a->blockB->cellOffset = 0;
   SharedArea_FreeCell(a->cell);
   free(a->multicast);
   free(a->name);
   // Last, because the cell, the table and the name are all reached through the adapter.
   free(a);
}

void
ParaNet_MemoryBarsPlaced(ParaNetAdapter *a, const uint64_t bases[PARANET_MEM_REGIONS])
{
   for (uint32_t i = 0; i < PARANET_MEM_REGIONS; i++) {
      // An unchanged base is left alone, so repeating the same placement does not release and
      // place a region again. Base 0 means not placed.
      if (bases[i] == a->memBase[i]) {
         continue;
      }
      if (a->memBase[i] != 0) {
         // The old range is released before the new base is stored, so at most one range per
         // region is placed at a time.
         ops->releaseMemoryRegion(a, i, a->memBase[i]);
      }
      a->memBase[i] = bases[i];
      if (bases[i] != 0) {
         ops->placeMemoryRegion(a, i, bases[i], PARANET_MEM_SIZES[i]);
      }
   }
}

void
ParaNet_IoBarAssigned(ParaNetAdapter *a, uint32_t base)
{
   /* Ports are 16 bits: a base whose ranges run past the last port is not placed. */
   if (base < 1 || base > PARANET_IO_BASE_LAST ||
       (uint64_t)base + PARANET_IO_BAR_SIZE > 0x10000) {
      // A base out of range is treated as none, so ports placed earlier are still released below.
      base = 0;
   }
   if (base == a->ioBase) {
      return;
   }
   if (a->ioBase != 0) {
      ops->releasePorts(a, a->ioBase);
   }
   a->ioBase = base;
   if (base != 0) {
      ops->placePorts(a, base);
   }
}

void
ParaNet_ReleaseRegions(ParaNetAdapter *a)
{
   // All-zero bases make the placement functions only release. As they store 0 for each base, a
   // second call finds nothing to do.
   const uint64_t none[PARANET_MEM_REGIONS] = {};
   ParaNet_MemoryBarsPlaced(a, none);
   ParaNet_IoBarAssigned(a, 0);
}

namespace {

/* The multicast table: its length, then its bytes (a restored length above 16 bits is refused). */
void
CheckpointMulticast(CheckpointCtx *ctx, ParaNetAdapter *a, bool saving)
{
   // Restoring works on a local length, and the adapter's own is set only after the bytes were
   // read. A failed read leaves an empty table rather than one with stale contents.
   uint32_t length = a->multicastLength;
   Checkpoint_Item32(ctx, "multicastLength", -1, -1, &length);
   if (!saving) {
      a->multicastLength = 0;
      if (length > 0xFFFF) {
         Log_Message("%s: a multicast table of %u bytes in the checkpoint is refused.\n",
                     a->name, length);
         return;
      }
      // The buffer must hold the restored length before the block is read into it.
      if (length > a->multicastCapacity) {
         free(a->multicast);
         a->multicast = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(length, 1));
         a->multicastCapacity = length;
      }
   }
   if (length > 0 && Checkpoint_Block(ctx, "multicast", -1, -1, a->multicast, length, -1) &&
       !saving) {
      a->multicastLength = length;
   }
}

}  // namespace

// One sequence of items serves both saving and restoring, so the two directions cannot drift apart
// in names or order. The mapping itself is not saved, only the area's address.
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
   Checkpoint_Item32(ctx, "rxMode", -1, -1, &r.rxMode);
   Checkpoint_Block(ctx, "vlan", -1, -1, r.vlan, sizeof r.vlan, -1);
   Checkpoint_Block(ctx, "rss", -1, -1, r.rss, sizeof r.rss, -1);
   Checkpoint_Block(ctx, "power", -1, -1, r.power, sizeof r.power, -1);
   Checkpoint_Item64(ctx, "features", -1, -1, &r.features);
   Checkpoint_Item32(ctx, "driverWord", -1, -1, &r.driverWord);
   Checkpoint_Item32(ctx, "secondWord", -1, -1, &r.secondWord);
   Checkpoint_Item32(ctx, "link", -1, -1, &a->linkWord);
   CheckpointMulticast(ctx, a, saving);
   if (a->pci != nullptr) {
      ParaNet_CheckpointPci(ctx, a);
   }
   // The cause word is shared and accessed atomically, so it passes through a local, which is
   // stored back only on restore.
   uint32_t cause = __atomic_load_n(&a->blockB->eventCause, __ATOMIC_ACQUIRE);
   Checkpoint_Item32(ctx, "eventCause", -1, -1, &cause);
   Checkpoint_Item8(ctx, "active", -1, -1, &active);
   if (!saving) {
      /* Re-activation at the resume step maps the area again. */
      a->active = active != 0;
      __atomic_store_n(&a->blockB->eventCause, cause, __ATOMIC_RELEASE);
      // A select word has 32 bits, so bit number plus one is at most 32; a larger restored version
      // is taken as none selected.
      r.version = r.version > 32 ? 0 : r.version;
   }
   return CHECKPOINT_DONE;
}
