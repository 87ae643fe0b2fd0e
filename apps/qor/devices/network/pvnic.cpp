/*
 * pvnic.cpp --
 *
 *    The paravirtual personality's state, ports, driver-data area,
 *    start and stop, filter, messages and connection (contract in
 *    pvnic.h). Under the unit lock.
 */
#include "qor/devices/network/pvnic.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/ethernet/netBackend.h"
#include "qor/qorRunState.h"

namespace {

// Lets a guest driver hand the device a block of its own memory that holds its rings and settings,
// and run them through I/O ports. A write to the address port stops the unit and stores the
// address; a non-zero write to the length port then maps the block, places three rings in it and
// enables the unit. Kicks transmit, while channel messages bring filter, multicast and receive
// work. The enabled bit, the mapping and the ring pointers in PvnicState change together, except
// across a checkpoint, when an enabled unit is unmapped for a while.
bool kickLogged = false;
// Number of records in the shared area. The unit number indexes it directly, so units must lie in
// 0 to 9.
const uint32_t kMaxUnits = 10;

// Reads one 32-bit word of the mapped driver data. The caller must know that dd is mapped, as
// there is no null test here, unlike in SetDdWord. The copy through memcpy also works when the
// guest chose an address that is not a multiple of 4.
uint32_t
DdWord(const PvnicState *st, uint32_t offset)
{
   uint32_t v;
   memcpy(&v, st->dd + offset, 4);
   return v;
}

void
SetDdWord(PvnicState *st, uint32_t offset, uint32_t v)
{
   if (st->dd != nullptr) {
      memcpy(st->dd + offset, &v, 4);
   }
}

// Gate for the ports that take 4-byte accesses only. On false the access is already answered: a
// read of another size got all ones of that width and a write is dropped, so the caller just
// returns 1.
bool
Word(uint32_t size, uint32_t direction, void *value)
{
   if (size == 4) {
      return true;
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      *static_cast<uint32_t *>(value) = IOPort_AllOnes(size);
   }
   return false;
}

// Stores the answer for a read and does nothing for a write, which lets read-only ports call it
// without looking at the direction.
void
Reply(uint32_t direction, void *value, uint32_t v)
{
   if ((direction & IOPORT_DIR_READ) != 0) {
      *static_cast<uint32_t *>(value) = v;
   }
}

// Releases the mapping and clears each pointer derived from it, since dd and the ring hosts all
// point into it. The ring indices and sizes stay, and calling it with nothing mapped is harmless.
void
Unmap(PvnicState *st)
{
   if (st->mapping != nullptr) {
      GuestMem_Unmap(&st->mapping);
   }
   st->dd = nullptr;
   st->rx1.host = st->rx2.host = st->tx.host = nullptr;
}

/*
 * Maps the driver data and places the rings; false (logged, nothing kept
 * mapped) when the area is not guest memory or a ring runs outside it.
 */
bool
MapAndPlace(PvnicState *st)
{
   // Drops an earlier mapping first, so a repeated call cannot leak one.
   Unmap(st);
   // The fixed words read below end at 0x78: the last, PVNIC_DD_TX_OFFSET, occupies 0x74 to 0x77.
   // A shorter area would put them outside the mapping.
   if (st->ddLength < PVNIC_DD_MIN_LENGTH) {
      Log_Message("Ethernet%d: driver data of %u bytes is too short.\n", st->unit, st->ddLength);
      return false;
   }
   void *p = GuestMem_Map(st->ddAddress, 0, st->ddLength, 0,
                          GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &st->mapping);
   if (GuestMem_MapFailed(p)) {
      st->mapping = nullptr;
      Log_Message("Ethernet%d: driver data at 0x%x (%u bytes) is not guest memory.\n", st->unit,
                  st->ddAddress, st->ddLength);
      return false;
   }
   st->dd = static_cast<uint8_t *>(p);
   struct {
      PvnicRing *ring;
      uint32_t offsetAt, sizeAt, descSize;
   } rings[] = {{&st->rx1, PVNIC_DD_RX1_OFFSET, PVNIC_DD_RX1_SIZE, PVNIC_RX_DESC},
                {&st->rx2, PVNIC_DD_RX2_OFFSET, PVNIC_DD_RX2_SIZE, PVNIC_RX_DESC},
                {&st->tx, PVNIC_DD_TX_OFFSET, PVNIC_DD_TX_SIZE, PVNIC_TX_DESC}};
   for (auto &r : rings) {
      // Both guest values are 32-bit and are widened to 64 bits, so the end computed below cannot
      // wrap. A receive ring of 128 entries at offset 0x78 ends at 120 + 128 * 24 = 3192: a length
      // of 3192 is accepted, 3191 is refused.
      uint64_t offset = DdWord(st, r.offsetAt);
      uint64_t size = DdWord(st, r.sizeAt);
      if (size == 0 || offset + size * r.descSize > st->ddLength) {
         Log_Message("Ethernet%d: a ring at offset 0x%llx of %llu entries lies outside the "
                     "driver data.\n",
                     st->unit, (unsigned long long)offset, (unsigned long long)size);
         Unmap(st);
         return false;
      }
      r.ring->host = st->dd + offset;
      r.ring->size = (uint32_t)size;
      // An index kept from before a checkpoint may lie beyond a ring whose size has changed in
      // guest memory; it restarts at 0 so that next stays below size.
      if (r.ring->next >= size) {
         r.ring->next = 0;
      }
   }
   return true;
}

// Drops the interrupt line, except while the machine's run state is 2, when the line is left as it
// is. With no machine object the line is lowered.
void
LowerLine(PvnicState *st)
{
   VMMain *vm = Main_GetVMMain();
   if (vm == nullptr || vm->runState != 2) {
      Irq_SetLevel(st->shared->line, st->irq, 0);
   }
}

}  // namespace

bool
Pvnic_Enabled(const PvnicState *st)
{
   return (st->state & PVNIC_STATE_ENABLED) != 0;
}

// Prepares a disabled unit: takes its record in the shared area, sets the identity and default
// fields and opens the monitor channel. It does not set the mapping, the driver-data pointer or
// the active flag, so these must be zero on entry. False means that the shared area or a channel
// could not be had.
bool
Pvnic_Init(PvnicState *st, int32_t unit, NetBackend *backend, uint32_t line, UserRecMutex *lock,
           const uint8_t mac[6], IrqState *irq)
{
   PvnicShared *all = static_cast<PvnicShared *>(
      SharedArea_AllocNamed(PVNIC_SHARED_NAME, kMaxUnits * sizeof(PvnicShared)));
   if (all == nullptr) {
      Log_Warning("Ethernet%d: no memory for the paravirtual personality.\n", unit);
      return false;
   }
   st->shared = &all[unit];
   memset(st->shared, 0, sizeof *st->shared);
   st->magic = PVNIC_MAGIC;
   st->unit = unit;
   // A count of 1 is the uncoalesced value; Pvnic_RateTick raises it under load.
   st->rxCoalesce = 1;
   st->state = 0;
   st->lock = lock;
   st->backend = backend;
   st->irq = irq;
   memcpy(st->mac, mac, 6);
   memcpy(st->permanentMac, mac, 6);
   st->shared->line = line;
   for (int i = 0; i < 3; i++) {
      st->shared->words[i] = (uint32_t)Config_GetLong(0, PVNIC_SETTING_WORD_FMT, unit, i);
   }
   st->shared->word20 = 0x1220;
   st->shared->word18 = 1;
   st->shared->word1C = 0;
   // Interrupts start masked and Pvnic_Start unmasks them.
   st->shared->irqFlags = PVNIC_IRQ_DISABLED;
   char name[64];
   snprintf(name, sizeof name, PVNIC_CHANNEL_NAME_FMT, unit);
   st->channel = MonChannel_Open(name, PVNIC_CHANNEL_BODY);
   if (st->channel == MONCHANNEL_NONE) {
      Log_Warning("Ethernet%d: no monitor channel is left for the paravirtual personality.\n",
                  unit);
      return false;
   }
   MonChannel_SetHandler(st->channel, Pvnic_OnMessage, st, lock);
   return true;
}

// Fills in what the back end calls, with the unit as context and under the unit's lock. Receiving
// goes straight to Pvnic_Receive, while notify only posts a message on the unit's channel.
void
Pvnic_Callbacks(PvnicState *st, NetBackendCallbacks *cb)
{
   cb->receivePossible = Pvnic_Receive;
   cb->notify = [](void *context) {
      PvnicState *s = static_cast<PvnicState *>(context);
      MonChannel_Send(s->channel, MONCHANNEL_CODE_RECEIVE_WORK, nullptr, 0, 0);
   };
   cb->transmitPossible = nullptr;
   cb->linkChanged = Pvnic_OnLinkChange;
   cb->context = st;
   cb->lock = st->lock;
   // Passed by address, so later changes of the count by the rate control need no further call.
   cb->rxCoalesce = &st->rxCoalesce;
}

// Registers eighteen ports: six registers, six bytes of the current address and six of the
// permanent one. The monitor is then told the base.
void
Pvnic_RegisterPorts(PvnicState *st, uint16_t base)
{
   // The address-port handlers subtract ioBase to find their byte, so it must hold the same base
   // as the registration.
   st->ioBase = base;
   struct {
      uint16_t offset;
      IOPortHandler handler;
   } ports[] = {{PVNIC_PORT_ADDRESS, Pvnic_AddressPort}, {PVNIC_PORT_LENGTH, Pvnic_LengthPort},
                {PVNIC_PORT_MAGIC1, Pvnic_MagicPort},    {PVNIC_PORT_MAGIC2, Pvnic_MagicPort},
                {PVNIC_PORT_KICK, Pvnic_KickPort},       {PVNIC_PORT_STATUS, Pvnic_StatusPort}};
   for (auto &p : ports) {
      IOPort_Register((uint16_t)(base + p.offset), p.handler, st, "pvnic", 0, nullptr, st->lock);
   }
   for (uint16_t i = 0; i < 6; i++) {
      IOPort_Register((uint16_t)(base + PVNIC_PORT_MAC + i), Pvnic_MacPort, st, "pvnic", 0,
                      nullptr, st->lock);
   }
   for (uint16_t i = 0; i < 6; i++) {
      IOPort_Register((uint16_t)(base + PVNIC_PORT_PERMANENT_MAC + i), Pvnic_PermanentMacPort, st,
                      "pvnic", 0, nullptr, st->lock);
   }
   // Widened to 32 bits to fill the channel's 4-byte message body.
   uint32_t b = base;
   MonChannel_Send(st->channel, PVNIC_MSG_PORTS_ON, &b, 4, 0);
}

void
Pvnic_UnregisterPorts(PvnicState *st, uint16_t base)
{
   // An enabled unit is stopped first, so that no mapping or raised interrupt outlives the ports
   // through which the guest could stop it.
   if (Pvnic_Enabled(st)) {
      Pvnic_Stop(st);
   }
   const uint16_t offsets[] = {PVNIC_PORT_ADDRESS, PVNIC_PORT_LENGTH, PVNIC_PORT_MAGIC1,
                               PVNIC_PORT_MAGIC2,  PVNIC_PORT_KICK,   PVNIC_PORT_STATUS};
   for (uint16_t o : offsets) {
      IOPort_Unregister((uint16_t)(base + o), 1);
   }
   IOPort_Unregister((uint16_t)(base + PVNIC_PORT_MAC), 6);
   IOPort_Unregister((uint16_t)(base + PVNIC_PORT_PERMANENT_MAC), 6);
   uint32_t b = base;
   MonChannel_Send(st->channel, PVNIC_MSG_PORTS_OFF, &b, 4, 0);
}

// First half of the start handshake. Reads give all ones.
int
Pvnic_AddressPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
                  void *value)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   if (!Word(size, direction, value)) {
      return 1;
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      Reply(direction, value, 0xFFFFFFFFu);
      return 1;
   }
   // The stop must come before the store, because Pvnic_Stop clears ddAddress even for a disabled
   // unit.
   Pvnic_Stop(st);
   st->ddAddress = *static_cast<uint32_t *>(value);
   return 1;
}

// Second half of the handshake: a non-zero length starts the unit with the address stored before.
// A read returns just the enabled bit, 2 or 0, which tells the driver whether its start was
// accepted.
int
Pvnic_LengthPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
                 void *value)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   if (!Word(size, direction, value)) {
      return 1;
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      Reply(direction, value, st->state & PVNIC_STATE_ENABLED);
      return 1;
   }
   // A running unit ignores a new length; the driver must write the address port first, which
   // stops it.
   if (Pvnic_Enabled(st)) {
      return 1;
   }
   st->ddLength = *static_cast<uint32_t *>(value);
   if (st->ddLength != 0) {
      Pvnic_Start(st);
   }
   return 1;
}

// Any 4-byte write asks for a transmit pass, whatever its value. A read returns 0 when the unit is
// enabled and has link, otherwise all ones.
int
Pvnic_KickPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
               void *value)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   if (!Word(size, direction, value)) {
      return 1;
   }
   bool ready = Pvnic_Enabled(st) && (st->state & PVNIC_STATE_LINK) != 0;
   if ((direction & IOPORT_DIR_READ) != 0) {
      Reply(direction, value, ready ? 0 : 0xFFFFFFFFu);
      return 1;
   }
   if (ready) {
      // The rate control reads and clears this count on each tick to judge the load.
      st->txCount += Pvnic_Transmit(st);
   } else if (!kickLogged) {
      // The flag is shared by all units, so the message appears once per process and a looping
      // driver cannot flood the log.
      kickLogged = true;
      Log_Message("Ethernet%d (%02x:%02x:%02x:%02x:%02x:%02x): transmit kick while disabled or "
                  "without link.\n",
                  st->unit, st->mac[0], st->mac[1], st->mac[2], st->mac[3], st->mac[4],
                  st->mac[5]);
   }
   return 1;
}

int
Pvnic_MagicPort(void *, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   if (Word(size, direction, value)) {
      Reply(direction, value, PVNIC_PORT_MAGIC_VALUE);
   }
   return 1;
}

// Returns the whole state word: bit 0 is link, bit 1 is enabled, so 3 means running with link.
// Writes are ignored.
int
Pvnic_StatusPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
                 void *value)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   if (Word(size, direction, value)) {
      Reply(direction, value, st->state);
   }
   return 1;
}

// Reads or writes one byte of the current address. The byte index comes from the port number:
// ioBase + 0x13 gives byte 3. Each byte written passes the whole address to the back end.
int
Pvnic_MacPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
              void *value)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if (!IOPort_CheckByteAccess("pvnic", port, size, direction, v)) {
      return 1;
   }
   uint32_t i = (uint32_t)(port - st->ioBase - PVNIC_PORT_MAC);
   if ((direction & IOPORT_DIR_READ) != 0) {
      *v = st->mac[i];
   } else {
      st->mac[i] = (uint8_t)*v;
      NetBackend_SetMac(st->backend, st->mac);
   }
   return 1;
}

// The permanent address is readable only; a write passes the size check and then changes nothing.
int
Pvnic_PermanentMacPort(void *context, uint16_t port, uint32_t, uint32_t size,
                       uint32_t direction, void *value)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if (IOPort_CheckByteAccess("pvnic", port, size, direction, v) &&
       (direction & IOPORT_DIR_READ) != 0) {
      *v = st->permanentMac[port - st->ioBase - PVNIC_PORT_PERMANENT_MAC];
   }
   return 1;
}

// Enables the unit from ddAddress and ddLength. The enabled bit is set only after the mapping has
// succeeded, so a refused start leaves the unit disabled with length 0; the address stays, and the
// driver may write another length.
void
Pvnic_Start(PvnicState *st)
{
   st->rx1.next = st->rx2.next = st->tx.next = 0;
   if (!MapAndPlace(st)) {
      st->ddLength = 0;
      return;
   }
   st->rx1.next = st->rx2.next = st->tx.next = 0;
   st->shared->irqFlags &= ~(uint32_t)(PVNIC_IRQ_DISABLED | PVNIC_IRQ_PENDING);
   st->filter |= 3;
   NetBackend_SetFilter(st->backend, st->filter);
   st->state |= PVNIC_STATE_ENABLED;
   // The driver starts with a transmit count of 1, until Pvnic_RateTick finds a high rate.
   SetDdWord(st, PVNIC_DD_TX_COALESCE, 1);
}

// Disables the unit and forgets the area. It may be called on a disabled unit, where it only
// clears address and length. Masking and clearing the pending bit go with lowering the line, so no
// interrupt stays raised for a stopped unit.
void
Pvnic_Stop(PvnicState *st)
{
   if (Pvnic_Enabled(st)) {
      st->filter = 0;
      NetBackend_SetFilter(st->backend, 0);
      st->shared->irqFlags = (st->shared->irqFlags | PVNIC_IRQ_DISABLED) & ~(uint32_t)PVNIC_IRQ_PENDING;
      LowerLine(st);
      Unmap(st);
      st->state &= ~(uint32_t)PVNIC_STATE_ENABLED;
   }
   st->ddAddress = 0;
   st->ddLength = 0;
}

// Teardown variant of Pvnic_Stop: it leaves the interrupt flags and the line untouched.
bool
Pvnic_Shutdown(PvnicState *st)
{
   if (Pvnic_Enabled(st)) {
      st->filter = 0;
      NetBackend_SetFilter(st->backend, 0);
      Unmap(st);
      st->state &= ~(uint32_t)PVNIC_STATE_ENABLED;
      st->ddAddress = 0;
      st->ddLength = 0;
   }
   return true;
}

// Maps the area again after a checkpoint. Unlike Pvnic_Start it keeps the ring indices, so the
// rings go on where they stood; on failure the unit becomes disabled.
bool
Pvnic_MapDriverData(PvnicState *st)
{
   if (!MapAndPlace(st)) {
      st->state &= ~(uint32_t)PVNIC_STATE_ENABLED;
      return false;
   }
   return true;
}

// Translates the driver's request bits into back-end filter bits. Bit 0 of the result is set in
// any case; request 1 adds 8, 2 adds 2 and 4 adds 0x10. A request of 5 gives 9 | 0x10 = 0x19. The
// driver data must be mapped.
void
Pvnic_UpdateFilter(PvnicState *st)
{
   uint32_t req = DdWord(st, PVNIC_DD_FILTER);
   uint32_t flags = (req & 1) != 0 ? 9 : 1;
   if ((req & 2) != 0) {
      flags |= 2;
   }
   if ((req & 4) != 0) {
      flags |= 0x10;
   }
   st->filter = flags;
   NetBackend_SetFilter(st->backend, flags);
}

uint32_t
Pvnic_OnMessage(void *context, uint16_t code, void *)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   // An enabled unit can be unmapped during a checkpoint, so both tests are needed before the
   // handlers read dd.
   if (!Pvnic_Enabled(st) || st->dd == nullptr) {
      return 0;
   }
   switch (code) {
   case PVNIC_MSG_FILTER: Pvnic_UpdateFilter(st); break;
   case PVNIC_MSG_MULTICAST:
      // A copy is kept so that Pvnic_Connect can load it again after a reconnect.
      memcpy(st->multicast, st->dd + PVNIC_DD_MULTICAST, 8);
      NetBackend_SetMulticast(st->backend, st->multicast);
      break;
   case MONCHANNEL_CODE_RECEIVE_WORK: Pvnic_Receive(st); break;
   default:
      /* The monitor sends no other code; one from a confused peer is logged, not fatal. */
      Log_Warning("Ethernet%d: unexpected paravirtual message %u.\n", st->unit, code);
      break;
   }
   return 0;
}

// Asks the back end for the link instead of being told, so Pvnic_Connect can call it directly as
// well.
void
Pvnic_OnLinkChange(void *context)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   if (NetBackend_LinkUp(st->backend)) {
      st->state |= PVNIC_STATE_LINK;
   } else {
      st->state &= ~(uint32_t)PVNIC_STATE_LINK;
   }
}

// Brings the connection to the wanted state. It returns 200 on success, also when nothing had to
// change, and 202 when the back end refuses to connect.
int
Pvnic_Connect(PvnicState *st, bool connect, void *params, int *outFlag)
{
   if (outFlag != nullptr) {
      *outFlag = 1;
   }
   if (connect == NetBackend_IsConnected(st->backend)) {
      return 200;
   }
   if (connect) {
      if (!NetBackend_Connect(st->backend, params)) {
         return 202;
      }
      // The back end is given the unit's address, multicast filter and receive filter again, as
      // the unit's copies are the ones that last across connections.
      NetBackend_SetMac(st->backend, st->mac);
      NetBackend_SetMulticast(st->backend, st->multicast);
      NetBackend_SetFilter(st->backend, st->filter);
      Pvnic_OnLinkChange(st);
      Pvnic_ActivateRate(st);
      return 200;
   }
   // The unit leaves the poll table before its back end is disconnected.
   Pvnic_DeactivateRate(st);
   NetBackend_Disconnect(st->backend, 0);
   Pvnic_OnLinkChange(st);
   return 200;
}
