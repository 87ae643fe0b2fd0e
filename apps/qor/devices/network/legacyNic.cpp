/*
 * legacyNic.cpp --
 *
 *    The legacy Ethernet adapter's unit: creation, its PCI function, the
 *    ports of the I/O window, the monitor's messages, the personality
 *    switch, connection and teardown (contract in legacyNic.h).
 */
#include "qor/devices/network/legacyNic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/network/nicUnits.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/state/startup.h"
#include "sync/userlock.h"

namespace {

// An entry is filled at the end of Pcnet_NewDevice, once the PCI function is attached, so
// Pcnet_Unit does not return a unit that is still being built there.
PcnetDevice *units[PCNET_MAX_UNITS];
// Shared by the units, so a guest that repeats a bad PROM access produces one message in total.
bool promLogged = false;

const uint16_t kDefaultVendor = 0x1022;
const uint16_t kDefaultDevice = 0x2000;

// One record per unit in a named block that outlives the devices; Pcnet_NewDevice wipes the record
// it takes over.
PcnetShared *
SharedUnits(void)
{
   return static_cast<PcnetShared *>(
      SharedArea_AllocNamed(PCNET_SHARED_NAME, PCNET_MAX_UNITS * sizeof(PcnetShared)));
}

uint16_t
Base(const PcnetDevice *d)
{
   // Bit 0 of the BAR only marks I/O space: 0xC001 gives the port base 0xC000.
   return (uint16_t)(d->s->ioBase & ~1u);
}

// Bytes 12 and 13 hold a 16-bit checksum, low byte first. For the address 02:00:00:00:00:01 the
// sum is 2 + 1 + 0x11 = 0x14, and with 0xAE it is 0xC2, so byte 12 becomes 0xC2 and byte 13
// becomes 0.
void
BuildProm(PcnetDevice *d, const uint8_t mac[6])
{
   memset(d->prom, 0, sizeof d->prom);
   memcpy(d->prom, mac, 6);
   d->prom[9] = 0x11;
   uint32_t sum = 0;
   for (int i = 0; i <= 10; i++) {
      sum += d->prom[i];
   }
   // 0xAE is 0x57 + 0x57, the two bytes stored at 14 and 15 below, which the checksum covers too.
   // Change them together.
   sum += 0xAE;
   d->prom[12] = (uint8_t)sum;
   d->prom[13] = (uint8_t)(sum >> 8);
   d->prom[14] = 0x57;
   d->prom[15] = 0x57;
}

void
PcnetCallbacks(PcnetDevice *d, NetBackendCallbacks *cb)
{
   cb->receivePossible = Pcnet_KickReceive;
   cb->notify = [](void *context) {
      PcnetDevice *dev = static_cast<PcnetDevice *>(context);
      // The channel is read from the shared record when the callback runs; Pcnet_OnMessage answers
      // the same code by starting reception.
      MonChannel_Send(dev->s->channel, PCNET_MSG_RECEIVE, nullptr, 0, 0);
   };
   cb->transmitPossible = Pcnet_KickTransmit;
   cb->linkChanged = Pcnet_OnLinkChange;
   cb->context = d;
   cb->lock = &d->slot->lock;
   cb->rxCoalesce = &d->rxCoalesce;
}

/*
 * The PCI function's configuration space: identity from the settings, an
 * I/O BAR of PCNET_BAR_SIZE bytes, the command register and the interrupt
 * line. A change of the I/O base moves the ports.
 */
void
ConfigAccess(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(data);
   if (reg >= sizeof d->pciHeader) {
      if ((flags & PCI_FLAG_READ) != 0) {
         *value = 0;
      }
      return;
   }
   uint32_t current;
   memcpy(&current, d->pciHeader + reg, 4);
   if ((flags & PCI_FLAG_READ) != 0) {
      *value = current;
      return;
   }
   uint32_t mask = PciConfig_ByteMask(flags);
   uint32_t writable;
   switch (reg) {
   case 0x04: writable = 0x00000107; break;
   // Bit 0 stays outside the mask, so the BAR keeps its I/O marker whatever the guest writes. The
   // size has to be a power of two.
   case 0x10: writable = ~(uint32_t)(PCNET_BAR_SIZE - 1); break;
   case 0x3C: writable = 0x000000FF; break;
   default: writable = 0; break;
   }
   mask &= writable;
   uint32_t next = (current & ~mask) | (*value & mask);
   memcpy(d->pciHeader + reg, &next, 4);
   if (reg == 0x10 && next != current) {
      // While a state is being restored only the base is recorded and no ports are moved.
      if (d->restoring) {
         d->s->ioBase = (uint16_t)(next & 0xFFFF);
         return;
      }
      // The old ports go first because Pcnet_RegisterPorts returns at once while some are
      // registered, and the new base has to be in place before it runs.
      Pcnet_UnregisterPorts(d);
      d->s->ioBase = (uint16_t)(next & 0xFFFF);
      Pcnet_RegisterPorts(d);
   }
}

// With the default settings w[0] is 0x20001022, the device id in the upper half. The subsystem ids
// in w[11] repeat the same pair.
void
InitPciHeader(PcnetDevice *d)
{
   uint32_t vendor = (uint32_t)Config_GetLong(kDefaultVendor, PCNET_SETTING_VENDOR) & 0xFFFF;
   uint32_t device = (uint32_t)Config_GetLong(kDefaultDevice, PCNET_SETTING_DEVICE) & 0xFFFF;
   uint32_t w[16] = {};
   w[0] = vendor | device << 16;
   w[1] = 0x02800000;           // status: medium timing, fast back-to-back
   w[2] = 0x02000010;           // class Ethernet controller, revision 0x10
   w[4] = 0x00000001;           // I/O BAR
   w[11] = vendor | device << 16;
   w[15] = 0x06030100;          // interrupt pin A, minimum grant 6, latency 0xFF>>... 3
   memcpy(d->pciHeader, w, sizeof w);
}

/* Frees a record that never reached the registry. */
void
Discard(PcnetDevice *d)
{
   // Frees just the latch cell, the back-end record and the device record. The caller must have
   // released the channel, the name and the lock before, as the pointers to them go with d.
   if (d != nullptr) {
      SharedArea_FreeCell(d->rap);
      delete d->backend;
      free(d);
   }
}

// Call it with the PCI function detached and the unit lock released, because it destroys that lock
// and frees d. It does not destroy an opened back end; Pcnet_Destroy and Pcnet_CreateUnit do that
// before.
void
FreeDevice(PcnetDevice *d)
{
   if (d->s != nullptr && d->s->channel != MONCHANNEL_NONE) {
      MonChannel_Close(d->s->channel);
      d->s->channel = MONCHANNEL_NONE;
   }
   if (d->pv.channel != MONCHANNEL_NONE) {
      MonChannel_Close(d->pv.channel);
   }
   // Clears the entry only if it still names this device, so another device under the same number
   // would keep its place.
   if (d->s != nullptr && units[d->s->unit] == d) {
      units[d->s->unit] = nullptr;
   }
   Device_Cleanup(&d->desc);
   free(d->name);
   /* The unit's slot outlives the device; its next create makes the lock again. */
   UserRecMutex_Destroy(&d->slot->lock);
   Discard(d);
}

}  // namespace

// Pcnet_NewDevice refuses to create a unit when this is null, which is why Pcnet_RegisterPorts and
// Pcnet_OnMessage use the result without a test.
PcnetControl *
Pcnet_Control(void)
{
   return static_cast<PcnetControl *>(SharedArea_AllocNamed(PCNET_CONTROL_NAME,
                                                            sizeof(PcnetControl)));
}

PcnetDevice *
Pcnet_Unit(int32_t unit)
{
   return unit >= 0 && unit < PCNET_MAX_UNITS ? units[unit] : nullptr;
}

// Before the latch cell exists the register address reads as 0, which selects CSR0.
uint32_t
Pcnet_Rap(const PcnetDevice *d)
{
   return d->rap != nullptr ? d->rap->value : 0;
}

// Each failure path undoes just what has been made so far: first the record, then the channel, and
// after the PCI step also the name and the lock. The back end is not opened here; that is left to
// Pcnet_CreateUnit.
PcnetDevice *
Pcnet_NewDevice(int32_t unit)
{
   if (unit < 0 || unit >= PCNET_MAX_UNITS) {
      Log_Warning("Ethernet%d: no such legacy adapter unit.\n", unit);
      return nullptr;
   }
   PcnetDevice *d = static_cast<PcnetDevice *>(calloc(1, sizeof(PcnetDevice)));
   PcnetSlot *slots = static_cast<PcnetSlot *>(
      SharedArea_AllocNamed(PCNET_SLOTS_NAME, PCNET_MAX_UNITS * sizeof(PcnetSlot)));
   PcnetShared *shared = SharedUnits();
   if (d == nullptr || slots == nullptr || shared == nullptr || Pcnet_Control() == nullptr) {
      Log_Warning("Ethernet%d: no memory for the legacy adapter.\n", unit);
      Discard(d);
      return nullptr;
   }
   d->backend = new (std::nothrow) NetBackend();
   if (d->backend == nullptr) {
      Log_Warning("Ethernet%d: no memory for the back-end record.\n", unit);
      Discard(d);
      return nullptr;
   }
   d->slot = &slots[unit];
   d->s = &shared[unit];
   // The record may hold values of an earlier unit with this number. It is wiped before the
   // channel is opened, since the channel number is stored in it.
   memset(d->s, 0, sizeof *d->s);
   // The zero left by calloc would look like an open channel to FreeDevice, which closes anything
   // other than MONCHANNEL_NONE.
   d->pv.channel = MONCHANNEL_NONE;

   char name[64];
   snprintf(name, sizeof name, PCNET_CHANNEL_NAME_FMT, unit);
   d->s->channel = MonChannel_Open(name, PCNET_CHANNEL_BODY);
   if (d->s->channel == MONCHANNEL_NONE) {
      Log_Warning("Ethernet%d: no monitor channel is left.\n", unit);
      Discard(d);
      return nullptr;
   }

   d->s->unit = (uint8_t)unit;
   d->s->word80 = 255;
   d->s->txCoalesce = 1;
   d->rxCoalesce = 1;
   d->personality = PCNET_CODE_LEGACY;
   char setting[64];
   snprintf(setting, sizeof setting, PCNET_SETTING_PERSONALITY_PORT, unit);
   // An explicit setting decides alone. Without one, the port exists if the configured kind
   // matches, ignoring case, or if Config_IsDevicePresent says so.
   if (Config_IsDefault("%s", setting)) {
      /* The paravirtual-capable kind has the port; else the hardware version decides. */
      char *kind = Config_GetString(NICUNITS_KIND_LEGACY, NICUNITS_SETTING_KIND, unit);
      d->personalityPort = (kind != nullptr && strcasecmp(kind, NICUNITS_KIND_PERSONALITY) == 0) ||
                           Config_IsDevicePresent(setting);
      free(kind);
   } else {
      d->personalityPort = Config_IsDevicePresent(setting);
   }

   d->rap = SharedArea_Alloc(0, 0xFF, 0);
   if (d->rap == nullptr) {
      Log_Warning("Ethernet%d: no memory for the register address latch.\n", unit);
      MonChannel_Close(d->s->channel);
      Discard(d);
      return nullptr;
   }
   // The latch is published to the shared record as an offset into the shared area, not as a
   // pointer.
   d->s->rapOffset = SharedArea_Offset(d->rap);
   UserRecMutex_Init(&d->slot->lock, PCNET_MUTEX_RANK);
   d->slot->words[0] = -1;
   d->slot->words[1] = 0;
   d->slot->words[2] = 1;

   // Power-on register values. Pcnet_ResetPortAccess writes CSR0, CSR4, CSR80, BCR4 to BCR7 and
   // BCR9 again with the same values, so a change here usually belongs there as well.
   d->s->csr0 = CSR0_STOP;
   d->s->csr4 = 0x0115;
   d->s->swStyle = 0x0200;
   d->s->rxLength = 1;
   d->s->txLength = 1;
   d->s->ioWidth = 2;
   d->bcr2 = 0x0002;
   d->csr80 = 0x1410;
   d->bcr18 = 0x9001;
   d->bcr4[0] = 0x00C0;
   d->bcr4[1] = 0x0084;
   d->bcr4[2] = 0x0088;
   d->bcr4[3] = 0x0090;
   d->bcr9 = 0x0001;
   d->chipId = PCNET_CHIP_ID;

   snprintf(name, sizeof name, PCNET_DEVICE_NAME_FMT, unit);
   d->name = strdup(name);
   if (d->name == nullptr) {
      Panic("Ethernet%d: no memory for the device name.\n", unit);
   }
   d->desc.name = d->name;
   d->desc.lock = &d->slot->lock;
   d->desc.remove = Pcnet_Destroy;
   d->desc.checkpoint.checkpoint = Pcnet_Checkpoint;
   d->desc.checkpoint.phase = Pcnet_OnRunState;
   d->desc.connect = Pcnet_Connect;
   d->desc.moduleData = d;
   d->desc.checkpointSize = sizeof *d;
   d->irq.level = 0;

   InitPciHeader(d);
   // The header is filled before the attach, so configuration reads through ConfigAccess find the
   // identity in place.
   d->pci = PciBus_AttachDevice(ConfigAccess, d, &d->desc, &d->routing);
   if (d->pci == nullptr) {
      Log_Warning("Ethernet%d: the adapter could not be placed on the PCI bus.\n", unit);
      MonChannel_Close(d->s->channel);
      free(d->name);
      UserRecMutex_Destroy(&d->slot->lock);
      Discard(d);
      return nullptr;
   }
   d->irq.function = d->pci;
   units[unit] = d;
   return d;
}

// The present bit is set as soon as the record exists, so each later failure has to clear it
// again. The PCI function is detached before FreeDevice because ConfigAccess has d as its context.
// On failure out stays null.
bool
Pcnet_CreateUnit(int32_t, int32_t unit, PcnetDevice **out)
{
   *out = nullptr;
   uint32_t *present = static_cast<uint32_t *>(SharedArea_AllocNamed(PCNET_PRESENT_NAME, 4));
   if (present == nullptr) {
      Log_Warning("Ethernet%d: the present-units word is missing.\n", unit);
      return false;
   }
   PcnetDevice *d = Pcnet_NewDevice(unit);
   if (d == nullptr) {
      return false;
   }
   *present |= 1u << unit;
   MonChannel_SetHandler(d->s->channel, Pcnet_OnMessage, d, &d->slot->lock);
   NetBackendCallbacks cb;
   PcnetCallbacks(d, &cb);
   uint8_t mac[6] = {};
   if (!NetBackend_Open(d->backend, unit, &cb, mac)) {
      Log_Warning("Ethernet%d: the network back end could not be opened.\n", unit);
      *present &= ~(1u << unit);
      PciBus_DetachDevice(&d->desc);
      FreeDevice(d);
      return false;
   }
   // The address comes from the back end, so the PROM can only be built after the open has
   // succeeded.
   BuildProm(d, mac);
   if (!Pvnic_Init(&d->pv, unit, d->backend, d->routing, &d->slot->lock, mac, &d->irq)) {
      *present &= ~(1u << unit);
      // By now the back end is open and FreeDevice does not close it, hence this extra step
      // compared with the failure above.
      NetBackend_Destroy(d->backend);
      PciBus_DetachDevice(&d->desc);
      FreeDevice(d);
      return false;
   }
   d->pv.connection = d->connection;
   Device_Register(&d->desc);
   *out = d;
   return true;
}

// Records the base, width and personality that the ports are registered with, so that
// Pcnet_UnregisterPorts removes exactly these even after the BAR, the I/O width or the personality
// has changed. With a base of 0 nothing is registered.
void
Pcnet_RegisterPorts(PcnetDevice *d)
{
   uint16_t base = Base(d);
   if (base == 0 || d->portsRegistered) {
      return;
   }
   UserRecMutex *lock = &d->slot->lock;
   d->portsRegistered = true;
   d->portsBase = base;
   d->portsWidth = d->s->ioWidth;
   d->portsPv = d->personality == PCNET_CODE_PARAVIRTUAL;
   if (d->personalityPort) {
      IOPort_Register((uint16_t)(base + PCNET_PERSONALITY_PORT), Pcnet_PersonalityPortAccess, d,
                      d->name, 0, nullptr, lock);
   }
   // In the paravirtual personality only the personality port and the ports of Pvnic_RegisterPorts
   // exist; the PROM and register ports below are left out.
   if (d->portsPv) {
      Pvnic_RegisterPorts(&d->pv, (uint16_t)(base + PCNET_PV_PORT_OFFSET));
      return;
   }
   for (uint16_t i = 0; i < 16; i++) {
      IOPort_Register((uint16_t)(base + i), Pcnet_AddressPromAccess, d, d->name, 0, nullptr,
                      lock);
   }
   // The register ports after the PROM are spaced by the access width. Width 2 puts data at 0x10,
   // the address latch at 0x12, reset at 0x14 and BCR at 0x16; width 4 puts them at 0x10, 0x14,
   // 0x18 and 0x1C.
   uint16_t w = d->portsWidth;
   IOPort_RegisterShared(d->rap, (uint16_t)(base + 0x10 + w), Pcnet_RapWrite, d, d->name, 0,
                         lock);
   d->s->portsOnA = 0xFFFFFFFFu;
   d->s->portsOnB = 0;
   d->s->dataCtl = (uint16_t)(PCNET_DATACTL_BASE | w);
   IOPort_RegisterMonitor((uint16_t)(base + 0x10), Pcnet_Control()->dataHandler, d->s, d->name,
                          0, nullptr, lock);
   // dataCtl was just rebuilt, so the flag that says CSR0 is selected must be derived again from
   // the latch.
   if (Pcnet_Rap(d) == 0) {
      d->s->dataCtl |= PCNET_DATACTL_CSR0;
   }
   IOPort_Register((uint16_t)(base + 0x10 + 2 * w), Pcnet_ResetPortAccess, d, d->name, 0,
                   nullptr, lock);
   IOPort_Register((uint16_t)(base + 0x10 + 3 * w), Pcnet_BcrAccess, d, d->name, 0, nullptr,
                   lock);
}

// Works from the recorded values, not the current ones. Calling it with no ports registered does
// nothing, so a caller need not check first.
void
Pcnet_UnregisterPorts(PcnetDevice *d)
{
   if (!d->portsRegistered) {
      return;
   }
   uint16_t base = d->portsBase;
   d->portsRegistered = false;
   if (d->personalityPort) {
      IOPort_Unregister((uint16_t)(base + PCNET_PERSONALITY_PORT), 1);
   }
   if (d->portsPv) {
      Pvnic_UnregisterPorts(&d->pv, (uint16_t)(base + PCNET_PV_PORT_OFFSET));
      return;
   }
   uint16_t w = d->portsWidth;
   IOPort_Unregister(base, 16);
   IOPort_UnregisterShared((uint16_t)(base + 0x10 + w), d->rap);
   IOPort_Unregister((uint16_t)(base + 0x10), 1);
   IOPort_Unregister((uint16_t)(base + 0x10 + 2 * w), 1);
   IOPort_Unregister((uint16_t)(base + 0x10 + 3 * w), 1);
   d->s->portsOnA = 0;
   d->s->portsOnB = 0xFFFFFFFFu;
}

int
Pcnet_AddressPromAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                        uint32_t direction, void *value)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   uint32_t offset = (uint32_t)(port - Base(d));
   uint32_t *v = static_cast<uint32_t *>(value);
   // A four-byte read at offset 14 would end at 18, past the 16 PROM bytes, and returns all ones.
   // The size limit also keeps the copies below within one dword.
   if (offset + size > 16 || size > 4) {
      if (!promLogged) {
         promLogged = true;
         Log_Message("%s: address PROM access of %u bytes at offset %u ignored.\n", d->name,
                     size, offset);
      }
      if ((direction & IOPORT_DIR_READ) != 0) {
         *v = IOPort_AllOnes(size);
      }
      return 1;
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      // Starts at zero so that a one- or two-byte read leaves the upper part of the returned dword
      // clear. Writes reach the PROM only while bit 0x0100 of BCR2 is set and are dropped
      // otherwise.
      uint32_t r = 0;
      memcpy(&r, d->prom + offset, size);
      *v = r;
   } else if ((d->bcr2 & 0x0100) != 0) {
      memcpy(d->prom + offset, v, size);
   }
   return 1;
}

int
Pcnet_RapWrite(void *context, uint16_t, uint32_t, uint32_t, uint32_t direction, void *value)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   if ((direction & IOPORT_DIR_WRITE) == 0) {
      *static_cast<uint32_t *>(value) = Pcnet_Rap(d);
      return 1;
   }
   // The latch keeps eight bits, so a write of 0x114 selects 0x14. The CSR0 flag in dataCtl must
   // follow every change of the latch.
   d->rap->value = *static_cast<uint32_t *>(value) & 0xFF;
   if (d->rap->value == 0) {
      d->s->dataCtl |= PCNET_DATACTL_CSR0;
   } else {
      d->s->dataCtl &= (uint16_t)~PCNET_DATACTL_CSR0;
   }
   return 1;
}

// The reset is triggered by a read, which returns 0; a write has no effect. The I/O width is not
// touched, so the registered ports stay valid.
int
Pcnet_ResetPortAccess(void *context, uint16_t, uint32_t, uint32_t, uint32_t direction,
                      void *value)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   if ((direction & IOPORT_DIR_READ) == 0) {
      return 1;
   }
   d->rap->value = 0;
   d->s->dataCtl |= PCNET_DATACTL_CSR0;
   d->s->csr0 = CSR0_STOP;
   d->s->csr3 = 0;
   d->s->csr4 = 0x0115;
   d->csr15 = 0;
   d->csr80 = 0x1410;
   d->csr124 = 0;
   d->bcr4[0] = 0x00C0;
   d->bcr4[1] = 0x0084;
   d->bcr4[2] = 0x0088;
   d->bcr4[3] = 0x0090;
   d->bcr9 = 1;
   // The filter and the interrupt line are updated last, so they see the registers after the
   // reset.
   Pcnet_UpdateFilter(d);
   Pcnet_UpdateInterrupt(d);
   *static_cast<uint32_t *>(value) = 0;
   return 1;
}

// Receive and CSR messages are compared as whole codes. Any other code is a set of flags that one
// message can combine, handled in the order width, init, start, transmit, stop, so a message with
// both init and start initialises first.
uint32_t
Pcnet_OnMessage(void *context, uint16_t code, void *body)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   if (code == PCNET_MSG_RECEIVE) {
      Pcnet_KickReceive(d);
      return 0;
   }
   if (code == PCNET_MSG_CSR) {
      PcnetCsrMsg *m = static_cast<PcnetCsrMsg *>(body);
      // The access works on the data field of the message itself, so a read leaves its result in
      // the body.
      Pcnet_CsrAccess(&m->data, d, m->size, m->direction);
      return PCNET_CHANNEL_BODY;
   }
   if ((code & PCNET_MSG_DWIO) != 0) {
      Log_Message("%s: switching to double-word I/O.\n", d->name);
      // Unregistering before the change is required, because Pcnet_RegisterPorts ignores the new
      // width while ports are registered.
      Pcnet_UnregisterPorts(d);
      d->s->ioWidth = 4;
      Pcnet_RegisterPorts(d);
   }
   if ((code & PCNET_MSG_INIT) != 0) {
      Pcnet_Initialise(d);
   }
   if ((code & PCNET_MSG_STRT) != 0) {
      d->s->csr0 &= ~(uint32_t)CSR0_STOP;
      Pcnet_UpdateFilter(d);
   }
   if ((code & PCNET_MSG_TDMD) != 0) {
      d->kickTotal += d->s->kickCount;
      d->s->kickCount = 0;
      PcnetControl *c = Pcnet_Control();
      // The word is shared by the units, hence the atomic operation; unit 1 clears 0x2. Clearing
      // before the transmit keeps a request that is posted while the ring is being worked.
      __atomic_fetch_and(&c->pendingTx, ~(1u << d->s->unit), __ATOMIC_SEQ_CST);
      Pcnet_KickTransmit(d);
   }
   if ((code & PCNET_MSG_STOP) != 0) {
      Pcnet_Stop(d);
   }
   return PCNET_CHANNEL_BODY;
}

int
Pcnet_PersonalityPortAccess(void *context, uint16_t, uint32_t, uint32_t size,
                            uint32_t direction, void *value)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if ((direction & IOPORT_DIR_READ) != 0) {
      *v = d->personality & IOPort_AllOnes(size);
   } else if (size == 1 || size == 2 || size == 4) {
      Pcnet_SetPersonality(d, *v & IOPort_AllOnes(size));
   }
   return 1;
}

// Ports, data path and connection are taken down under the old personality and brought up under
// the new one. An unknown code or the current one changes nothing, and the settings can forbid
// only the step to paravirtual, not the way back.
void
Pcnet_SetPersonality(PcnetDevice *d, uint32_t code)
{
   if ((code != PCNET_CODE_LEGACY && code != PCNET_CODE_PARAVIRTUAL) || code == d->personality) {
      return;
   }
   if (code == PCNET_CODE_PARAVIRTUAL) {
      char setting[64];
      snprintf(setting, sizeof setting, PCNET_SETTING_UNIT_NO_PV, (int)d->s->unit);
      if (Config_GetBool(false, PCNET_SETTING_NO_PV) || Config_GetBool(false, "%s", setting)) {
         Log_Message("%s: the paravirtual personality is not allowed.\n", d->name);
         return;
      }
   }
   Pcnet_UnregisterPorts(d);
   if (d->personality == PCNET_CODE_PARAVIRTUAL) {
      Pvnic_Stop(&d->pv);
   } else {
      Pcnet_Stop(d);
   }
   // Remembered so that an adapter the user had disconnected stays disconnected after the switch.
   bool attached = NetBackend_IsConnected(d->backend);
   if (attached) {
      Pcnet_Connect(&d->desc, false);
   }
   // The two personalities keep separate copies of the station address and the multicast filter.
   // They pass through padr and ladrf, so the guest's values survive a switch in either direction.
   if (d->personality == PCNET_CODE_PARAVIRTUAL) {
      memcpy(d->padr, d->pv.mac, sizeof d->padr);
      memcpy(d->ladrf, d->pv.multicast, sizeof d->ladrf);
   }
   d->personality = (uint16_t)code;
   if (code == PCNET_CODE_PARAVIRTUAL) {
      memcpy(d->pv.mac, d->padr, sizeof d->padr);
      memcpy(d->pv.multicast, d->ladrf, sizeof d->ladrf);
   }
   // Has to follow the assignment of personality, which selects the callback table, and come
   // before the reconnect so that traffic reaches the new side.
   Pcnet_InstallCallbacks(d);
   if (attached) {
      Pcnet_Connect(&d->desc, true);
   }
   Pcnet_RegisterPorts(d);
}

// The table is not initialised here, so the function that fills it must set each field.
void
Pcnet_InstallCallbacks(PcnetDevice *d)
{
   NetBackendCallbacks cb;
   if (d->personality == PCNET_CODE_PARAVIRTUAL) {
      Pvnic_Callbacks(&d->pv, &cb);
   } else {
      PcnetCallbacks(d, &cb);
   }
   NetBackend_SetCallbacks(d->backend, &cb);
}

// The cast needs desc to be the first member of PcnetDevice. The current personality decides who
// handles the call, which is why Pcnet_SetPersonality disconnects before it changes that field and
// reconnects after.
int
Pcnet_Connect(DeviceDesc *desc, bool connect)
{
   PcnetDevice *d = reinterpret_cast<PcnetDevice *>(desc);
   if (d->personality == PCNET_CODE_PARAVIRTUAL) {
      return Pvnic_Connect(&d->pv, connect, d->connection, nullptr);
   }
   // A request for the state already in force succeeds without touching the back end.
   if (connect == NetBackend_IsConnected(d->backend)) {
      return DEVICE_CONNECT_OK;
   }
   if (connect) {
      if (!NetBackend_Connect(d->backend, d->connection)) {
         return DEVICE_CONNECT_REFUSED;
      }
      // The address, multicast filter and filter flags are handed over on each connect, so changes
      // made while disconnected take effect here.
      NetBackend_SetMac(d->backend, d->padr);
      NetBackend_SetMulticast(d->backend, d->ladrf);
      Pcnet_FilterFlags(d);
      Pcnet_UpdatePolling(d);
      Pcnet_ActivateRate(d);
      return DEVICE_CONNECT_OK;
   }
   // Rate control and polling are stopped while the back end is still connected.
   Pcnet_DeactivateRate(d);
   if (d->s->txPolling != 0) {
      NetBackend_SetPolling(d->backend, false);
      d->s->txPolling = 0;
   }
   NetBackend_Disconnect(d->backend, 0);
   return DEVICE_CONNECT_OK;
}

// The I/O ports go before the data path, so the guest has no ports left to reach the rings while
// they are torn down.
void
Pcnet_Destroy(DeviceDesc *desc)
{
   PcnetDevice *d = reinterpret_cast<PcnetDevice *>(desc);
   UserRecMutex *lock = &d->slot->lock;
   UserRecMutex_Lock(lock);
   Pcnet_DeactivateRate(d);
   Pvnic_DeactivateRate(&d->pv);
   Pcnet_UnregisterPorts(d);
   Pcnet_DataPathTeardown(d);
   Pcnet_TxRingChanged(d);
   Pcnet_RxRingChanged(d);
   Pvnic_Shutdown(&d->pv);
   UserRecMutex_Unlock(lock);
   UserRecMutex_Lock(lock);
   NetBackend_Destroy(d->backend);
   uint32_t *present = static_cast<uint32_t *>(SharedArea_AllocNamed(PCNET_PRESENT_NAME, 4));
   if (present != nullptr) {
      *present &= ~(1u << d->s->unit);
   }
   // Detached while d is still valid, as the bus holds d as the context of ConfigAccess.
   PciBus_DetachDevice(&d->desc);
   UserRecMutex_Unlock(lock);
   FreeDevice(d);
}
