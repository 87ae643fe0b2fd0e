/*
 * gbeUnit.cpp --
 *
 *    Units and functions of the gigabit adapter: module start, unit and
 *    function creation and teardown over the named shared blocks, the
 *    message channel of each function, its PCI configuration space, and the
 *    tracking of the base address registers that tells the monitor where
 *    the register, flash and expansion-ROM windows are and registers the
 *    I/O window's ports. Also the power-on step that makes one unit per
 *    configured adapter of this kind.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/romLoad.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/network/gbe.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/guestos/guestOS.h"
#include "qor/qorRunState.h"
#include "sync/userlock.h"

// Gbe_InitFunction installs this as the handler of a function's replay event; the context it
// receives is the GbeFunction.
void Gbe_DelayEvent(ReplayToken token, const ReplayEventRecord *record, void *context);

namespace {

// Bits of the PCI command register that open I/O decoding, memory decoding and bus mastering, then
// the size of the I/O window in bytes: the address latch sits at offset 0 and the data port at
// offset 4.
enum : uint32_t {
   kCmdIo = 1,
   kCmdMemory = 2,
   kCmdMaster = 4,
   kIoSize = 8,
};

// Indexed by unit number. Gbe_NewDevice fills an entry before it creates the functions, so an
// entry can name a unit that is still being built.
GbeDevice *units[GBE_MAX_UNITS];
// Stays false when a start fails, so the next Gbe_CreateInstance tries Gbe_ModuleInit again.
bool moduleStarted;

// These helpers work byte by byte, low byte first, as PCI configuration space is laid out. They
// depend neither on the host's byte order nor on alignment: the bytes 86 80 read as 0x8086.
uint16_t Read16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void Write16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void Write32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

// Bit 13 of EEPROM word 0x0A selects the BAR layout. Set, registers are at 0x10, flash at 0x14 and
// I/O at 0x18. Clear, registers (0x10, 0x14) and flash (0x18, 0x1C) are 64-bit pairs and I/O is at
// 0x20. The EEPROM must therefore exist before the configuration space is set up.
bool
Bars32(const GbeFunction *f)
{
   return (GbeEeprom_ReadWord(&f->device->eeprom, 0x0A) & (1u << 13)) != 0;
}

uint32_t
Bar(const GbeFunction *f, int n)
{
   return Read32(f->config + 0x10 + 4 * n);
}

uint16_t
Command(const GbeFunction *f)
{
   return Read16(f->config + 4);
}

/* Writable bits of a configuration dword. */
uint32_t
WritableMask(const GbeFunction *f, uint32_t reg)
{
   bool b32 = Bars32(f);
   // Works as an address mask only for a flash size that is a power of two: 0x80000 gives
   // 0xFFF80000. A guest that writes all ones reads the mask back and learns the size from it.
   uint32_t flashMask = f->hasFlash ? ~(f->device->flash.size - 1) & ~0xFu : 0;
   switch (reg) {
   case 0x04:
      return 0x00000547;   // I/O, memory, bus master, parity, SERR, interrupt disable
   case 0x0C:
      return 0x0000FFFF;   // cache line size, latency timer
   case 0x10:
      return ~(uint32_t)(GBE_REG_WINDOW_SIZE - 1) & ~0xFu;
   // In the wide layout this dword is the upper half of the register address, so its 32 bits can
   // all be written.
   case 0x14:
      return b32 ? flashMask : 0xFFFFFFFF;
   case 0x18:
      // Eight ports leave bits 3 to 31 writable. With the fixed I/O bit, an all-ones write reads
      // back as 0xFFFFFFF9.
      return b32 ? ~(kIoSize - 1) & ~3u : flashMask;
   case 0x1C:
      return b32 ? 0 : (f->hasFlash ? 0xFFFFFFFF : 0);
   case 0x20:
      return b32 ? 0 : ~(kIoSize - 1) & ~3u;
   case 0x30:
      // Bit 0 is the ROM's own enable bit, which RomBase tests. A flash of 0x80000 bytes gives
      // 0xFFF80001.
      return f->hasFlash ? (~(f->device->flash.size - 1) & ~0x7FFu) | 1 : 0;
   case 0x3C:
      return 0x000000FF;   // interrupt line
   case 0x44:
      return 0x00000103;   // power state, PME enable
   default:
      return 0;
   }
}

// Needs the EEPROM contents and f->hasFlash settled beforehand, as both shape the BARs. The type
// bits stored in the BARs lie outside WritableMask, so guest writes leave them unchanged.
void
InitConfig(GbeFunction *f)
{
   uint8_t *c = f->config;
   memset(c, 0, sizeof f->config);
   GbeDevice *d = f->device;
   uint32_t vendor = (uint32_t)Config_GetLong(0x8086, "gbe.pciVendorId") & 0xFFFF;
   uint32_t device = (uint32_t)Config_GetLong(d->dual ? 0x1010 : 0x100F, "gbe.pciDeviceId") &
                     0xFFFF;
   uint32_t subDevice = (uint32_t)Config_GetLong(0x0750, "gbe.pciSubsystemId") & 0xFFFF;
   Write16(c + 0x00, (uint16_t)vendor);
   Write16(c + 0x02, (uint16_t)device);
   Write16(c + 0x06, 0x0230);                  // capabilities list, 66 MHz
   Write32(c + 0x08, 0x02000001);              // Ethernet controller, revision 1
   c[0x0E] = d->dual ? 0x80 : 0x00;            // multi-function
   bool b32 = Bars32(f);
   Write32(c + 0x10, b32 ? 0 : 0x4);           // memory, 64-bit type when wide
   if (b32) {
      Write32(c + 0x18, 1);                    // I/O
   } else {
      // Without flash both the BAR and its writable mask are zero, so the guest finds no window
      // here.
      Write32(c + 0x18, f->hasFlash ? 0x4 : 0);
      Write32(c + 0x20, 1);
   }
   Write16(c + 0x2C, (uint16_t)vendor);
   Write16(c + 0x2E, (uint16_t)subDevice);
   c[0x34] = 0x40;
   c[0x3D] = 1;                                // INTA
   c[0x40] = 0x01;                             // power management, last capability
   Write16(c + 0x42, 0x0022);
}

// The body carries the function number first and the window address in its last two words;
// messages without an address pass zeros.
void
Send(GbeFunction *f, uint16_t code, uint32_t low, uint32_t high)
{
   uint32_t body[4] = {f->number, 0, low, high};
   MonChannel_Send(f->channel, code, body, sizeof body, 0);
}

/* The test of a window address that maps nothing (sizing patterns, above 2^41). */
bool
Unmappable(uint32_t mask, uint32_t base, uint32_t high, bool lowTest)
{
   // Zero in both halves is a BAR the guest has not placed yet.
   if (base == 0 && high == 0) {
      return true;
   }
   // For a flash of 0x80000 bytes the mask is 0x7FFFF. Joined with the sizing answer 0xFFF80000 it
   // gives all ones, so a size probe is not taken for an address.
   if (lowTest && (mask | base) == 0xFFFFFFFF) {
      return true;
   }
   // A high dword of 0x1FF is the last one accepted and ends just below 2^41; 0x200 would be 2^41
   // itself.
   return ((mask | base) & high) == 0xFFFFFFFF || high > 0x1FF;
}

void
RegBase(const GbeFunction *f, uint32_t *base, uint32_t *high)
{
   *base = Bar(f, 0) & ~0xFu;
   *high = Bars32(f) ? 0 : Bar(f, 1);
}

void
FlashBase(const GbeFunction *f, uint32_t *base, uint32_t *high)
{
   if (Bars32(f)) {
      *base = Bar(f, 1) & ~0xFu;
      *high = 0;
   } else {
      *base = Bar(f, 2) & ~0xFu;
      *high = Bar(f, 3);
   }
}

// The base is filled in even when the enable bit is clear, so a caller has to test the result
// before it maps anything.
bool
RomBase(const GbeFunction *f, uint32_t *base)
{
   uint32_t rom = Read32(f->config + 0x30);
   *base = rom & ~1u;
   return (rom & 1) != 0;
}

uint16_t
IoBase(const GbeFunction *f)
{
   // Cut to 16 bits, as port numbers are. Gbe_RegisterIoWindow looks at the full BAR value itself
   // to refuse addresses beyond that range.
   return (uint16_t)((Bars32(f) ? Bar(f, 2) : Bar(f, 4)) & ~3u);
}

int
IoLatch(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   /* The monitor serves the latch; on this host the harness's port accesses reach here. */
   GbeShared *s = static_cast<GbeShared *>(context);
   // A narrow access touches just the low bytes of the latch: a one-byte write of 0xAB over
   // 0x12345678 leaves 0x123456AB.
   uint32_t mask = IOPort_AllOnes(size);
   if ((direction & IOPORT_DIR_READ) != 0) {
      *static_cast<uint32_t *>(value) = s->ioAddr & mask;
   } else {
      s->ioAddr = (s->ioAddr & ~mask) | (*static_cast<uint32_t *>(value) & mask);
   }
   return 1;
}

void
ConfigAccess(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   GbeFunction *f = static_cast<GbeFunction *>(data);
   // Beyond the stored space reads give zero and writes are dropped. The accesses below take four
   // bytes at reg, so reg has to be a dword offset.
   if (reg >= sizeof f->config) {
      if ((flags & PCI_FLAG_READ) != 0) {
         *value = 0;
      }
      return;
   }
   if ((flags & PCI_FLAG_WRITE) == 0) {
      *value = Read32(f->config + reg);
      return;
   }
   // Bytes the access does not enable and bits that are read-only both drop out of the mask and
   // keep their old value.
   uint32_t mask = PciConfig_ByteMask(flags) & WritableMask(f, reg);
   uint32_t old = Read32(f->config + reg);
   uint32_t now = (old & ~mask) | (*value & mask);
   if (reg == 0x44) {
      // The status bit is outside WritableMask, so writing one clears it, writing zero keeps it,
      // and no guest write can set it.
      now &= ~(*value & PciConfig_ByteMask(flags) & 0x8000u);   // PME status: write one to clear
   }
   // Must be stored before the window functions run: they read the command register and the BARs
   // back from the configuration space.
   Write32(f->config + reg, now);
   if (reg == 0x04) {
      // Only toggled bits act, so writing the same command value again moves no window.
      uint32_t changed = (old ^ now) & 0xFFFF;
      if ((changed & kCmdMemory) != 0) {
         if ((now & kCmdMemory) != 0) {
            Gbe_RegisterWindowChanged(f);
            Gbe_FlashWindowChanged(f);
            Gbe_RomWindowChanged(f);
         } else {
            // The unmap functions are called directly because the Changed functions return early
            // while memory decoding is off.
            Gbe_UnmapRegisterWindow(f);
            Gbe_UnmapFlashWindow(f);
            Gbe_UnmapRomWindow(f);
         }
      }
      if ((changed & kCmdIo) != 0) {
         if ((now & kCmdIo) != 0) {
            Gbe_IoWindowChanged(f);
         } else {
            Gbe_UnregisterIoWindow(f);
         }
      }
      if ((changed & kCmdMaster) != 0) {
         Gbe_UpdateFilter(f);
      }
      return;
   }
   // Which BAR belongs to which window depends on the layout, so the three windows are all offered
   // the change, and a mapped one whose address is the same stays put. A 64-bit address arrives as
   // two dword writes, so a window can move twice.
   if (reg >= 0x10 && reg <= 0x20) {
      Gbe_RegisterWindowChanged(f);
      Gbe_FlashWindowChanged(f);
      Gbe_IoWindowChanged(f);
   } else if (reg == 0x30) {
      Gbe_RomWindowChanged(f);
   }
}

void
ReceivePossible(void *context)
{
   GbeFunction *f = static_cast<GbeFunction *>(context);
   // With reception off, waiting frames are discarded instead of being kept until the guest
   // enables the receiver.
   if (f->rxEnabled) {
      Gbe_KickReceive(f);
   } else {
      NetBackend_DropPending(f->net);
   }
}

void
NotifyMonitor(void *context)
{
   GbeFunction *f = static_cast<GbeFunction *>(context);
   Send(f, GBE_MSG_KICK, 0, 0);
}

void
Unexpected(void *)
{
   Panic("GBE: the network back end made a callback the adapter does not take.\n");
}

void
DestroyDesc(DeviceDesc *desc)
{
   if (desc != nullptr) {
      // The cast holds only while desc is the first member of GbeDevice.
      Gbe_DestroyDevice(reinterpret_cast<GbeDevice *>(desc));
   }
}

// The numbers are indexes from Gbe_GuestIndex, so 9 stands for the configured id 0x5009 and 48 for
// 0x5030. For these guests Gbe_InitFunction defaults both interrupt delays to 10000, for others to
// 0.
bool
IntrDelayGuest()
{
   int32_t os = Gbe_GuestIndex();
   return os >= 0 && (os == 9 || os == 11 || os == 13 || os == 15 || os == 48 || os == 50);
}

// One bit per unit in a named block, so creation and teardown reach the same word by its name. The
// result can be null and callers test it.
uint32_t *
PresentWord()
{
   return static_cast<uint32_t *>(SharedArea_AllocNamed(GBE_PRESENT_BLOCK, 4));
}

}  // namespace

int32_t
Gbe_GuestIndex(void)
{
   int32_t id = GuestOS_GetConfigured();
   // Ids 0x5000 to 0x503F become 0 to 63; any other id gives -1, which must be tested before the
   // value is used as an index.
   return id >= 0x5000 && id < 0x5040 ? id - 0x5000 : -1;
}

GbeDevice *
Gbe_FindUnit(int32_t unit)
{
   return unit >= 0 && unit < GBE_MAX_UNITS ? units[unit] : nullptr;
}

// The settings are read first because the coalescing interval is copied from them, and the shared
// rate record is filled before the data path starts.
bool
Gbe_ModuleInit(void)
{
   if (!Gbe_ReadSettings()) {
      return false;
   }
   gbeRate = static_cast<GbeRateRecord *>(
      SharedArea_AllocNamed(GBE_RATE_BLOCK, sizeof(GbeRateRecord)));
   if (gbeRate == nullptr) {
      Log_Warning("GBE: the rate control record cannot be allocated.\n");
      return false;
   }
   uint32_t *source = static_cast<uint32_t *>(SharedArea_AllocNamed(GBE_RATE_SOURCE_BLOCK, 4));
   gbeRate->copiedWord = source != nullptr ? *source : 0;
   gbeRate->zero20 = 0;
   gbeRate->coalesceTicks = gbeSettings.coalesceUs;   // ticks of the microsecond clock
   moduleStarted = Gbe_StartDataPath();
   return moduleStarted;
}

// Later steps rely on earlier ones: slot and lock, shared area, EEPROM, flash, functions, PCI bus,
// registry. Once units[unit] is set, a failure goes through Gbe_DestroyDevice, which copes with
// functions that were not reached; before that point a failure returns with nothing to release, or
// panics.
GbeDevice *
Gbe_NewDevice(int32_t unit, bool dual, bool flag)
{
   if (unit < 0 || unit >= GBE_MAX_UNITS) {
      return nullptr;
   }
   uint8_t *slots = static_cast<uint8_t *>(
      SharedArea_AllocNamed(GBE_SLOTS_BLOCK, GBE_MAX_UNITS * GBE_SLOT_SIZE));
   uint8_t *area = static_cast<uint8_t *>(
      SharedArea_AllocNamed(GBE_AREA_BLOCK, GBE_MAX_UNITS * GBE_UNIT_AREA_SIZE));
   if (slots == nullptr || area == nullptr) {
      Log_Message("GBE: unit %d: the shared blocks cannot be allocated.\n", unit);
      return nullptr;
   }
   GbeDevice *d = static_cast<GbeDevice *>(calloc(1, sizeof(GbeDevice)));
   if (d == nullptr) {
      return nullptr;
   }
   static_assert(sizeof(UserRecMutex) + 12 <= GBE_SLOT_SIZE, "the unit lock fits its slot");
   d->slot = slots + unit * GBE_SLOT_SIZE;
   // The slot is part of a shared block that outlives the device, so whatever an earlier unit left
   // there is wiped before the lock is made again.
   memset(d->slot, 0, GBE_SLOT_SIZE);
   d->lock = reinterpret_cast<UserRecMutex *>(d->slot);
   UserRecMutex_Init(d->lock, 60);
   int32_t words[3] = {-1, 0, 1};
   memcpy(d->slot + sizeof(UserRecMutex), words, sizeof words);
   d->unit = unit;
   d->flag1 = d->flag2 = flag;
   d->dual = dual;
   d->area = reinterpret_cast<GbeUnitArea *>(area + unit * GBE_UNIT_AREA_SIZE);
   memset(d->area, 0, sizeof *d->area);
   d->functionCount = dual ? 2 : 1;
   d->area->functionCount = d->functionCount;
   d->area->slotOffset = SharedArea_Offset(d->slot);
   uint32_t flashSetting = (uint32_t)Config_GetLong(GBE_DEFAULT_FLASH_SIZE,
                                                    "ethernet%d.gbe.flashSize", unit);
   GbeEeprom_Create(&d->eeprom, dual, flag, flashSetting);
   d->flash.state = GBE_FLASH_IDLE;
   // Both functions of a dual unit share one flash image, so it is needed if either has its flash
   // enabled. Each function's hasFlash then says whether that function shows it.
   if (GbeEeprom_FlashEnabled(&d->eeprom, 0) || (dual && GbeEeprom_FlashEnabled(&d->eeprom, 1))) {
      d->flash.size = GbeEeprom_FlashSize(&d->eeprom);
      d->flash.writable = Config_GetBool(false, "ethernet%d.gbe.flashWritable", unit);
      d->flash.image = static_cast<uint8_t *>(malloc(d->flash.size));
      if (d->flash.image == nullptr) {
         Panic("GBE: unit %d: no memory for the flash.\n", unit);
      }
      memset(d->flash.image, 0xFF, d->flash.size);
      if (Rom_Load(Main_GetVMMain(), nullptr, GBE_BOOT_ROM_IMAGE, d->flash.image,
                   d->flash.size) == 0) {
         Log_Message("GBE: unit %d: no boot ROM image; the flash stays blank.\n", unit);
         // The second fill gives a blank flash whatever a failed load left in the buffer.
         memset(d->flash.image, 0xFF, d->flash.size);
      }
   }
   char name[32];
   snprintf(name, sizeof name, "ethernet%d", unit);
   d->name = strdup(name);
   d->connectBlock = static_cast<uint8_t *>(calloc(1, 50));
   if (d->name == nullptr || d->connectBlock == nullptr) {
      Panic("GBE: unit %d: no memory for the device record.\n", unit);
   }
   units[unit] = d;
   for (uint32_t i = 0; i < d->functionCount; i++) {
      if (!Gbe_InitFunction(d, i)) {
         Log_Message("GBE: unit %d: function %u cannot be created.\n", unit, i);
         Gbe_DestroyDevice(d);
         return nullptr;
      }
   }
   d->desc.lock = d->lock;
   d->desc.name = d->name;
   d->desc.remove = DestroyDesc;
   d->desc.checkpoint.checkpoint = Gbe_CheckpointDevice;
   d->desc.checkpoint.phase = Gbe_OnRunState;
   d->desc.connect = Gbe_OnConnect;
   d->desc.moduleData = d;
   if (PciBus_Get() == nullptr) {
      Log_Message("GBE: unit %d: there is no PCI bus.\n", unit);
      Gbe_DestroyDevice(d);
      return nullptr;
   }
   PciSlot *slot = PciBus_AllocSlot(d->name, false);
   // Without a slot the loop is skipped, and a function the bus refuses leaves a null pci; the
   // check after the loop treats both as failure.
   for (uint32_t i = 0; slot != nullptr && i < d->functionCount; i++) {
      GbeFunction *f = &d->functions[i];
      f->pci = PciBus_AddFunction(slot, i, ConfigAccess, f, &d->desc);
      f->irq.function = f->pci;
   }
   if (slot == nullptr || d->functions[0].pci == nullptr ||
       (dual && d->functions[1].pci == nullptr)) {
      Log_Message("GBE: unit %d: the PCI bus does not take the unit.\n", unit);
      Gbe_DestroyDevice(d);
      return nullptr;
   }
   Device_Register(&d->desc);
   return d;
}

// The device and shared pointers are set before anything can fail, because Gbe_DestroyDevice reads
// the shared record of a function whose device is set. On false the caller must destroy the unit,
// since a channel opened here stays open until that teardown.
bool
Gbe_InitFunction(GbeDevice *d, uint32_t number)
{
   GbeFunction *f = &d->functions[number];
   f->device = d;
   f->channel = MONCHANNEL_NONE;   // until opened: a teardown closes nothing
   f->number = number;
   // Unit 2 gets 2 for its first function and 12 for its second, which makes their pendingBit
   // values 0x4 and 0x1000. The two ranges stay apart as long as unit numbers are below 10.
   f->global = (uint32_t)d->unit + 10 * number;
   f->shared = &d->area->functions[number];
   f->shared->lockOffset = SharedArea_Offset(d->lock);
   f->hasFlash = d->flash.image != nullptr && GbeEeprom_FlashEnabled(&d->eeprom, number);
   // The size in 4 KB pages: 0x80000 bytes are 128 pages.
   f->shared->flashPages = f->hasFlash ? d->flash.size >> 12 : 0;
   char name[24];
   snprintf(name, sizeof name, "gbe%d.%u", d->unit, number);
   f->channel = MonChannel_Open(name, GBE_MSG_BODY);
   if (f->channel == MONCHANNEL_NONE) {
      Log_Message("GBE: the channel %s cannot be opened.\n", name);
      return false;
   }
   f->shared->channel = f->channel;
   MonChannel_SetHandler(f->channel, Gbe_OnMessage, f, d->lock);
   f->shared->txFactor = 1;
   f->shared->kickCount = 0;
   f->shared->pendingBit = 1u << f->global;
   f->rate.rxCoalesce = 1;
   f->rate.batch = gbeSettings.batch;
   f->rate.one = 1;
   InitConfig(f);
   Gbe_PowerOnReset(f);
   f->net = new NetBackend();
   NetBackendCallbacks cb{ReceivePossible, NotifyMonitor, Unexpected, Gbe_OnLinkChange, f,
                          d->lock, &f->rate.rxCoalesce};
   uint8_t mac[6];
   if (!NetBackend_Open(f->net, d->unit, &cb, mac)) {
      Log_Message("GBE: %s: the network back end cannot be opened.\n", d->name);
      // Cleared so that the teardown does not call NetBackend_Destroy on a back end that was not
      // opened.
      delete f->net;
      f->net = nullptr;
      return false;
   }
   // Function 0 alone stores the address in the EEPROM the functions share. Its power-on reset
   // came before the address was known, hence the second reset; function 1 is created later, when
   // the address is already there.
   if (number == 0) {
      GbeEeprom_SetMac(&d->eeprom, mac);
      Gbe_SoftReset(f);   // the receive-address table takes the address
   }
   uint32_t def = IntrDelayGuest() ? 10000 : 0;
   f->shared->intrDelay = (uint32_t)Config_GetLong((int32_t)def, "ethernet%d.gbe.intrDelay",
                                                   d->unit);
   f->shared->intrDelay2 = (uint32_t)Config_GetLong((int32_t)def, "ethernet%d.gbe.intrDelay2",
                                                    d->unit);
   f->shared->delayArmed = 0;
   f->shared->delayCleared = 0;
   f->shared->armedTime = 0;
   snprintf(name, sizeof name, "gbeDelay%d.%u", d->unit, number);
   f->delayEvent = ReplayEvent_Create(name);
   // The unit is still usable without an event; the teardown tests the pointer as well.
   if (f->delayEvent != nullptr) {
      ReplayEvent_SetHandler(f->delayEvent, Gbe_DelayEvent, f);
   }
   return true;
}

// The wakeOnLan and dual settings are read under cfgIndex, those in Gbe_NewDevice under unit. The
// present bit is set last, once the shared words are filled, and out is written on success only.
bool
Gbe_CreateUnit(int32_t cfgIndex, int32_t unit, GbeDevice **out)
{
   bool flag = Config_GetBool(true, "ethernet%d.gbe.wakeOnLan", cfgIndex);
   bool dual = Config_GetBool(false, "ethernet%d.gbe.dual", cfgIndex);
   GbeDevice *d = Gbe_NewDevice(unit, dual, flag);
   if (d == nullptr) {
      Log_Message("GBE: unit %d cannot be created.\n", unit);
      return false;
   }
   for (GbeShared &s : d->area->functions) {
      s.monitorWords[0] = 127;
      s.monitorWords[1] = s.monitorWords[2] = s.monitorWords[3] = 0xFFFFFFFF;
   }
   uint32_t *present = PresentWord();
   if (present != nullptr) {
      *present |= 1u << unit;
   }
   *out = d;
   return true;
}

void
Gbe_DestroyDevice(GbeDevice *d)
{
   if (d == nullptr) {
      return;
   }
   UserRecMutex_Lock(d->lock);
   Device_Cleanup(&d->desc);   // leaves the registry without calling its remove again
   /* Without the bus (torn down first) its nodes and functions are gone already. */
   if (PciBus_Get() == nullptr) {
      d->functions[0].pci = d->functions[1].pci = nullptr;
   }
   if (d->functionCount == 2 && d->functions[1].pci != nullptr) {
      /* The bus detaches one function per owner: the second goes here, fast path first. */
      PciFunction *second = d->functions[1].pci;
      if (second->lockForVcpu && second->slot->node->entered) {
         // The poll lock is taken while the unit lock is held; other code that needs both has to
         // keep this order.
         UserRecMutex_Lock(Main_GetPollLock());
         PciFast_Remove(PciFunc_Key(second));
         UserRecMutex_Unlock(Main_GetPollLock());
      }
      // Emptied before the delete so that the slot does not keep a pointer to the freed function.
      second->slot->functions[1] = nullptr;
      delete second;
      d->functions[1].pci = nullptr;
   }
   if (d->functions[0].pci != nullptr) {
      PciBus_DetachDevice(&d->desc);
   }
   for (uint32_t i = 0; i < d->functionCount; i++) {
      GbeFunction *f = &d->functions[i];
      // Creation stopped before this function, so its shared pointer is still null and there is
      // nothing to release.
      if (f->device == nullptr) {
         continue;
      }
      Gbe_UnregisterIoWindow(f);
      // A pending timer carries f as its context, so it has to be cancelled before the record is
      // freed.
      if (f->shared->delayArmed != 0 && !ReplayLog_IsReplaying()) {
         Timer_Cancel(Gbe_DelayExpired, f, 0);
      }
      if (f->delayEvent != nullptr) {
         ReplayEvent_Destroy(f->delayEvent);
         f->delayEvent = nullptr;
      }
      Gbe_DeactivateRate(f);
      if (f->net != nullptr) {
         NetBackend_Destroy(f->net);
         delete f->net;
         f->net = nullptr;
      }
      if (f->channel != MONCHANNEL_NONE) {
         MonChannel_Close(f->channel);
      }
      free(f->packet);
      f->packet = nullptr;
   }
   free(d->flash.image);
   units[d->unit] = nullptr;
   uint32_t *present = PresentWord();
   if (present != nullptr) {
      *present &= ~(1u << d->unit);
   }
   UserRecMutex_Unlock(d->lock);
   // The lock lives in the shared slot, not in the record. It is released first because a held
   // mutex must not be destroyed.
   UserRecMutex_Destroy(d->lock);
   free(d->name);
   free(d->connectBlock);
   free(d);
}

// The body holds a 32-bit offset, a 16-bit size, a 16-bit direction and the data from byte 8,
// where a read is answered in place. A kick returns before the body is touched. Codes other than
// kick, register and flash access are handled as ROM accesses.
uint32_t
Gbe_OnMessage(void *function, uint16_t code, void *body)
{
   GbeFunction *f = static_cast<GbeFunction *>(function);
   uint8_t *b = static_cast<uint8_t *>(body);
   if (code == GBE_MSG_KICK) {
      if (f->rxEnabled) {
         Gbe_KickReceive(f);
      }
      return 0;
   }
   uint32_t offset = Read32(b);
   uint32_t size = Read16(b + 4);
   uint32_t direction = Read16(b + 6);
   uint8_t *data = b + 8;
   if (code == GBE_MSG_REG_ACCESS) {
      if (size > 8) {
         Log_Message("GBE: %s: a register access of %u bytes is refused.\n", f->device->name,
                     size);
         return GBE_MSG_BODY;
      }
      // Eight bytes are copied in whatever the size, but only size bytes go back, so a four-byte
      // read leaves the rest of the body's data as it was.
      uint32_t value[2];   // the body's 8 data bytes
      memcpy(value, data, sizeof value);
      Gbe_RegisterAccess(offset, size, value, f, direction);
      if (direction == GBE_DIR_READ) {
         memcpy(data, value, size);
      }
   } else if (code == GBE_MSG_FLASH_ACCESS) {
      GbeFlash_Access(data, offset, f, size, direction);
   } else {
      GbeFlash_RomAccess(size, f, offset, direction, data);
   }
   return GBE_MSG_BODY;
}

void
Gbe_MapRegisterWindow(GbeFunction *f)
{
   uint32_t base, high;
   RegBase(f, &base, &high);
   /* The configuration space keeps the BAR's size bits clear: sizing reads back the size mask. */
   if (f->regMapped || Unmappable(GBE_REG_WINDOW_SIZE - 1, base, high, Bars32(f))) {
      return;
   }
   Send(f, GBE_MSG_REG_MAPPED, base, high);
   f->regMapped = true;
   // Kept as one 64-bit value for the comparison in Gbe_RegisterWindowChanged: high 1 and base
   // 0xFEB00000 give 0x1FEB00000.
   f->regBase = (uint64_t)high << 32 | base;
}

// Returns 1 when a window was taken away and 0 when none was mapped, so a repeated call sends no
// second message.
uint32_t
Gbe_UnmapRegisterWindow(GbeFunction *f)
{
   if (!f->regMapped) {
      return 0;
   }
   Send(f, GBE_MSG_REG_UNMAPPED, 0, 0);
   f->regMapped = false;
   f->regBase = 0;
   return 1;
}

// Does nothing while memory decoding is off or when the mapped address is unchanged. The old
// window has to go first, since Gbe_MapRegisterWindow returns at once while regMapped is set. If
// the new address cannot be mapped, the window stays unmapped.
void
Gbe_RegisterWindowChanged(GbeFunction *f)
{
   uint32_t base, high;
   RegBase(f, &base, &high);
   uint64_t now = (uint64_t)high << 32 | base;
   if ((Command(f) & kCmdMemory) == 0 || (f->regMapped && now == f->regBase)) {
      return;
   }
   Gbe_UnmapRegisterWindow(f);
   Gbe_MapRegisterWindow(f);
}

void
Gbe_MapFlashWindow(GbeFunction *f)
{
   if (!f->hasFlash || f->flashMapped) {
      return;
   }
   uint32_t base, high;
   FlashBase(f, &base, &high);
   // The low dword is tested alone only when high is zero. With high 1, a base of 0xFFF80000 is an
   // ordinary address above 4 GB and is accepted.
   if (Unmappable(f->device->flash.size - 1, base, high, high == 0)) {
      return;
   }
   Send(f, GBE_MSG_FLASH_MAPPED, base, high);
   f->flashMapped = true;
   f->flashBase = (uint64_t)high << 32 | base;
}

void
Gbe_UnmapFlashWindow(GbeFunction *f)
{
   if (f->flashMapped) {
      Send(f, GBE_MSG_FLASH_UNMAPPED, 0, 0);
      f->flashMapped = false;
      f->flashBase = 0;
   }
}

void
Gbe_FlashWindowChanged(GbeFunction *f)
{
   uint32_t base, high;
   FlashBase(f, &base, &high);
   uint64_t now = (uint64_t)high << 32 | base;
   if ((Command(f) & kCmdMemory) == 0 || (f->flashMapped && now == f->flashBase)) {
      return;
   }
   Gbe_UnmapFlashWindow(f);
   Gbe_MapFlashWindow(f);
}

void
Gbe_MapRomWindow(GbeFunction *f)
{
   if (!f->hasFlash || f->romMapped) {
      return;
   }
   uint32_t base;
   if (!RomBase(f, &base) || Unmappable(f->device->flash.size - 1, base, 0, true)) {
      return;
   }
   Send(f, GBE_MSG_ROM_MAPPED, base, 0);
   f->romMapped = true;
   f->romBase = base;
}

void
Gbe_UnmapRomWindow(GbeFunction *f)
{
   if (f->romMapped) {
      Send(f, GBE_MSG_ROM_UNMAPPED, 0, 0);
      f->romMapped = false;
      f->romBase = 0;
   }
}

// The ROM window depends on its own enable bit as well as on the command register's memory bit, so
// clearing the enable bit unmaps it even when the address stays the same.
void
Gbe_RomWindowChanged(GbeFunction *f)
{
   uint32_t base;
   bool enabled = RomBase(f, &base);
   if ((Command(f) & kCmdMemory) == 0) {
      return;
   }
   if (!enabled) {
      Gbe_UnmapRomWindow(f);
      return;
   }
   if (f->romMapped && base == f->romBase) {
      return;
   }
   Gbe_UnmapRomWindow(f);
   Gbe_MapRomWindow(f);
}

void
Gbe_RegisterIoWindow(GbeFunction *f)
{
   uint16_t base = IoBase(f);
   uint32_t full = (Bars32(f) ? Bar(f, 2) : Bar(f, 4)) & ~3u;
   // 0xFFF8 is the highest base whose eight ports still end at 0xFFFF. The sizing answer
   // 0xFFFFFFF8 lies above it, so a size probe registers no ports.
   if (f->ioBase != 0 || base == 0 || (full | 3) == 0xFFFFFFFF || full > 0xFFF8) {
      return;
   }
   /* The latch's cell is the shared record from IOADDR on; the monitor reads it there. */
   SharedCell *cell = reinterpret_cast<SharedCell *>(&f->shared->ioAddr);
   IOPort_RegisterShared(cell, base, IoLatch, f->shared, f->device->name, 1, f->device->lock);
   uint32_t *handler = static_cast<uint32_t *>(SharedArea_AllocNamed(GBE_IODATA_BLOCK, 4));
   IOPort_RegisterMonitor((uint16_t)(base + 4), handler != nullptr ? *handler : 0, f->shared,
                          f->device->name, 0, nullptr, f->device->lock);
   f->ioBase = base;
}

// ioBase also marks whether ports are registered, zero meaning none. The recorded base is used
// because the BAR may already hold the new address by the time this runs.
void
Gbe_UnregisterIoWindow(GbeFunction *f)
{
   if (f->ioBase == 0) {
      return;
   }
   IOPort_Unregister(f->ioBase, 1);
   IOPort_Unregister((uint16_t)(f->ioBase + 4), 1);
   f->ioBase = 0;
}

void
Gbe_IoWindowChanged(GbeFunction *f)
{
   if ((Command(f) & kCmdIo) == 0 || IoBase(f) == f->ioBase) {
      return;
   }
   Gbe_UnregisterIoWindow(f);
   Gbe_RegisterIoWindow(f);
}

// The first instance starts the module. The index serves as both configuration index and unit
// number, and out is left alone on failure.
bool
Gbe_CreateInstance(const char *name, int index, DeviceDesc **out)
{
   if (!moduleStarted && !Gbe_ModuleInit()) {
      Log_Message("%s: the gigabit adapters' data path could not start.\n", name);
      return false;
   }
   GbeDevice *d = nullptr;
   if (!Gbe_CreateUnit(index, index, &d)) {
      return false;
   }
   *out = &d->desc;
   return true;
}

// Gbe_DestroyDevice empties the unit's entry itself. With moduleStarted cleared, the next
// Gbe_CreateInstance reads the settings and starts the data path again.
void
Gbe_PowerOffUnits(void)
{
   for (GbeDevice *&d : units) {
      if (d != nullptr) {
         Gbe_DestroyDevice(d);
      }
   }
   moduleStarted = false;
}
