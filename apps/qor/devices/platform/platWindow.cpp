/*
 * platWindow.cpp --
 *
 *    The platform's management function: its register window, ranges,
 *    I/O and memory BARs and configuration space (contract and BAR
 *    states in platWindow.h).
 */
#include "qor/devices/platform/platWindow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/state/checkpoint.h"

namespace {

// Routes guest accesses to a byte-addressed register window, which is divided into ranges served
// by their owners' read and write handlers. I/O ports and a memory BAR both lead through Access
// into Walk, which splits an access over ranges and gaps. Configuration writes change the BARs,
// and a changed BAR moves the ports or the mapping. The device must exist before ranges are added,
// and its poll lock is handed to the port and PCI registrations.
enum : uint32_t {
   IO_KEPT = 0xFFFF001Fu,
   IO_ADDRESS = 0xFFE0u,
   MEM_KEPT = 0x001FFFFFu,
   MEM_ADDRESS = 0xFFE00000u,
   PCI_CLASS_OTHER_SYSTEM = 0x088000u,
   PCI_COMMAND_BITS = 0x7u,
};

PlatWinDevice *
Window(void)
{
   VMDevices *devices = Main_GetVMDevices();
   return devices != nullptr ? static_cast<PlatWinDevice *>(devices->platformWindow) : nullptr;
}

/* The first range whose end lies above x. */
PlatWinRange *
FirstAbove(PlatWinDevice *win, uint32_t x)
{
   // The list is sorted by start, so with ranges that do not overlap the first one ending above x
   // either contains x or follows the gap around it.
   PlatWinRange *r = win->ranges;
   while (r != nullptr && r->end <= x) {
      r = r->next;
   }
   return r;
}

/* The walk shared by reads and writes: gaps are filled (read) or skipped (write). */
void
Walk(PlatWinDevice *win, uint32_t x, uint32_t n, uint8_t *dst, const uint8_t *src)
{
   PlatWinRange *r = win != nullptr ? FirstAbove(win, x) : nullptr;
   while (n > 0) {
      uint32_t c;
      // Past the last range, or with no window, the rest reads as zero and writes vanish.
      if (r == nullptr) {
         if (dst != nullptr) {
            memset(dst, 0, n);
         }
         return;
      }
      // With a first range at 0xB0, reading 4 bytes at 0xAE yields 2 zero bytes here, then 2 bytes
      // from the range's handler.
      if (x < r->start) {
         c = std::min(r->start - x, n);
         if (dst != nullptr) {
            memset(dst, 0, c);
         }
      } else {
         uint32_t want = std::min(n, r->end - x);
         c = dst != nullptr ? r->read(r->context, x - r->start, want, dst)
                            : r->write(r->context, x - r->start, want, src);
         /* A handler serves at least one byte; more than asked is clamped. */
         c = std::max(1u, std::min(c, want));
         // A full answer means the range's end or the request's end is reached, so the walk moves
         // on. After a short answer the same handler is called again at the next offset.
         if (c == want) {
            r = r->next;
         }
      }
      x += c;
      n -= c;
      if (dst != nullptr) {
         dst += c;
      } else {
         src += c;
      }
   }
}

int
IndexPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(context);
   uint32_t *word = static_cast<uint32_t *>(value);
   bool valid = size == 1 || size == 2 || size == 4;
   if ((direction & IOPORT_DIR_READ) != 0) {
      if (valid) {
         *word = size == 4 ? win->index : win->index & ((1u << (8 * size)) - 1);
      }
      return 1;
   }
   // A write replaces the whole index: 1 or 2 bytes clear the upper bits, and any size other than
   // 1, 2 or 4 sets it to 0. Size 4 is handled apart because a shift by 32 is undefined.
   win->index = valid ? (size == 4 ? *word : *word & ((1u << (8 * size)) - 1)) : 0;
   return 1;
}

void
Access(uint32_t offset, uint32_t size, uint32_t direction, void *value)
{
   uint8_t bytes[8] = {};
   // The size is cut to the 8-byte local buffer, so handlers work on that buffer and not on the
   // caller's memory.
   size = std::min(size, (uint32_t)sizeof bytes);
   if ((direction & IOPORT_DIR_READ) != 0) {
      PlatWin_Read(offset, size, bytes);
      memcpy(value, bytes, size);
   } else {
      memcpy(bytes, value, size);
      PlatWin_Write(offset, size, bytes);
   }
}

int
DataPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(context);
   // The index does not advance, so the guest writes it again before accessing another offset.
   Access(win->index, size, direction, value);
   return 1;
}

int
DirectPort(void *, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   // The low four bits of the port number are the window offset, which requires the first direct
   // port to be a multiple of 16.
   Access(port & 0xF, size, direction, value);
   return 1;
}

int
PlatWin_MemAccess(void *context, uint64_t address, uint32_t size, uint32_t direction, void *value)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(context);
   // With the BAR at 0xFEA00000, address 0xFEA01000 is window offset 0x1000.
   uint64_t offset = address - (uint64_t)(win->memBar & MEM_ADDRESS);
   Access((uint32_t)offset, size, direction, value);
   return 1;
}

void
RemapIo(PlatWinDevice *win, uint32_t base)
{
   // The base of the registered ports is kept apart from the BAR value, so the old ports can still
   // be found after the BAR has changed. Zero means none are registered.
   if (win->ioBase != 0) {
      IOPort_Unregister((uint16_t)(win->ioBase + PLATWIN_PORT_INDEX), 1);
      IOPort_Unregister((uint16_t)(win->ioBase + PLATWIN_PORT_DATA), 1);
      IOPort_Unregister((uint16_t)(win->ioBase + PLATWIN_PORT_DIRECT), 16);
      win->ioBase = 0;
   }
   // Both an unset BAR and one with every address bit set leave the ports unregistered. The second
   // is what a guest writes to learn the BAR's size, not a real address.
   if (base == 0 || base == IO_ADDRESS) {
      return;
   }
   UserRecMutex *lock = win->desc.lock;
   IOPort_Register((uint16_t)(base + PLATWIN_PORT_INDEX), IndexPort, win, PLATWIN_DEVICE_NAME, 0,
                   nullptr, lock);
   IOPort_Register((uint16_t)(base + PLATWIN_PORT_DATA), DataPort, win, PLATWIN_DEVICE_NAME, 0,
                   nullptr, lock);
   for (uint32_t p = 0; p < 16; p++) {
      IOPort_Register((uint16_t)(base + PLATWIN_PORT_DIRECT + p), DirectPort, win,
                      PLATWIN_DEVICE_NAME, 0, nullptr, lock);
   }
   win->ioBase = base;
}

void
RemapMmio(PlatWinDevice *win, uint32_t base)
{
   // A separate flag records whether a mapping exists, so the mapping number needs no reserved
   // value here.
   if (win->mmioMapped) {
      Mmio_Unmap(win->mmioMapping);
      win->mmioMapped = 0;
   }
   if (base == 0 || base == MEM_ADDRESS) {
      return;
   }
   uint32_t mapping = Mmio_MapPages(win->pciHandle, base / MMIO_PAGE_SIZE,
                                    (uint32_t)PLATWIN_MEM_SIZE / (uint32_t)MMIO_PAGE_SIZE, ~0u, 6);
   // The BAR keeps its new value although nothing is mapped behind it.
   if (mapping == MMIO_NO_MAPPING) {
      Log_Warning("Platform window: the memory BAR at 0x%x could not be mapped.\n", base);
      return;
   }
   win->mmioMapping = mapping;
   win->mmioMapped = 1;
}

uint32_t
ConfigDword(const PlatWinDevice *win, uint32_t reg)
{
   uint32_t v = 0;
   // The BARs live in their own fields and not in the configuration bytes. Registers beyond the
   // array read as zero.
   if (reg == 0x10) {
      return win->ioBar;
   }
   if (reg == 0x14) {
      return win->memBar;
   }
   if (reg + 4 <= sizeof win->config) {
      memcpy(&v, win->config + reg, 4);
   }
   return v;
}

/* The function's configuration space: identity, command, the two BARs, the line. */
void
ConfigHandler(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(data);
   uint32_t mask = PciConfig_ByteMask(flags);
   if ((flags & PCI_FLAG_WRITE) == 0) {
      *value = ConfigDword(win, reg) & mask;
      return;
   }
   // Bytes outside the access are taken from the current register, so a partial write changes only
   // its own bytes. Registers not handled below, such as the identity, ignore writes.
   uint32_t v = (ConfigDword(win, reg) & ~mask) | (*value & mask);
   if (reg == 0x10) {
      PlatWin_SetIoBar(v);
   } else if (reg == 0x14) {
      PlatWin_SetMemBar(v);
   } else if (reg == 0x04) {
      uint32_t old;
      memcpy(&old, win->config + 4, 4);
      // Only the three lowest command bits can change; the status half of the dword is preserved.
      // They are stored without mapping or unmapping anything.
      old = (old & ~PCI_COMMAND_BITS) | (v & PCI_COMMAND_BITS);
      memcpy(win->config + 4, &old, 4);
   } else if (reg == 0x3C) {
      win->config[0x3C] = (uint8_t)v;
   }
}

void
FillIdentity(PlatWinDevice *win)
{
   uint32_t vendor = (uint32_t)Config_GetLong(PLATWIN_DEFAULT_VENDOR, "%s", PLATWIN_SETTING_VENDOR);
   uint32_t device = (uint32_t)Config_GetLong(PLATWIN_DEFAULT_DEVICE, "%s", PLATWIN_SETTING_DEVICE);
   // Vendor goes in the low half and device in the high half: 0x1234 and 0x5678 give 0x56781234.
   // The same value also serves as the subsystem identity at 0x2C.
   uint32_t id = (vendor & 0xFFFF) | (device & 0xFFFF) << 16;
   uint32_t classRev = PCI_CLASS_OTHER_SYSTEM << 8;
   memcpy(win->config + 0x00, &id, 4);
   memcpy(win->config + 0x08, &classRev, 4);
   memcpy(win->config + 0x2C, &id, 4);
}

}  // namespace

bool
PlatWin_Create(void)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(calloc(1, sizeof *win));
   win->desc.lock = Main_GetPollLock();
   win->desc.name = PLATWIN_DEVICE_NAME;
   win->desc.remove = PlatWin_Destroy;
   win->desc.moduleData = win;
   // Marks that no PCI handle is owned, as the zero left by calloc would pass for a handle in
   // PlatWin_Destroy.
   win->pciHandle = MMIO_MAX_HANDLES;
   // Without capabilities the device is still registered and accepts ranges, but it has no PCI
   // function, takes no BAR writes and saves no checkpoint.
   if (HotPlug_GetCapabilities() != 0) {
      win->enabled = 1;
      win->desc.checkpoint.checkpoint = PlatWin_Checkpoint;
      // Only the values are set here. Ports and memory are mapped later, when a BAR changes or a
      // checkpoint is restored.
      win->ioBar = PLATWIN_IO_INITIAL;
      win->memBar = PLATWIN_MEM_INITIAL;
      win->pciHandle =
         PciDev_Register(24, 0, PLATWIN_DEVICE_NAME, PlatWin_MemAccess, win->desc.lock, win);
      if (win->pciHandle >= MMIO_MAX_HANDLES) {
         Log_Warning("Platform window: the PCI function could not be registered.\n");
         free(win);
         return false;
      }
      FillIdentity(win);
      win->function = PciBus_Get() != nullptr
                         ? PciBus_AttachDevice(ConfigHandler, win, &win->desc, nullptr)
                         : nullptr;
      if (win->function == nullptr) {
         Log_Warning("Platform window: no PCI slot for the function.\n");
         // The device is not yet in the table or registered, so only the PCI handle and the memory
         // have to be given back.
         PciDev_Unregister(win->pciHandle);
         free(win);
         return false;
      }
   }
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr) {
      devices->platformWindow = win;
   }
   Device_Register(&win->desc);
   return true;
}

void
PlatWin_Destroy(DeviceDesc *desc)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(desc->moduleData);
   // Ports and mapping go first, since their handlers use this record; base 0 removes them without
   // setting up new ones.
   RemapIo(win, 0);
   RemapMmio(win, 0);
   if (win->function != nullptr) {
      PciBus_DetachDevice(&win->desc);
   }
   if (win->pciHandle < MMIO_MAX_HANDLES) {
      PciDev_Unregister(win->pciHandle);
   }
   /* Ranges belong to their owners: any still linked is unhooked, and freed by its owner. */
   for (PlatWinRange *r = win->ranges; r != nullptr;) {
      PlatWinRange *next = r->next;
      Log_Warning("Platform window: range %s still present at teardown.\n", r->name);
      r->window = nullptr;
      r->next = nullptr;
      r = next;
   }
   win->ranges = nullptr;
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr && devices->platformWindow == win) {
      devices->platformWindow = nullptr;
   }
   Device_Cleanup(desc);
   free(win);
}

PlatWinDevice *
PlatWin_Get(void)
{
   return Window();
}

bool
PlatWin_IsAvailable(void)
{
   return HotPlug_GetCapabilities() != 0;
}

PlatWinRange *
PlatWin_AddRange(const char *name, uint32_t start, uint32_t length, PlatWinReadFn read,
                 PlatWinWriteFn write, void *context)
{
   PlatWinDevice *win = Window();
   if (win == nullptr) {
      return nullptr;
   }
   size_t nameLength = strlen(name);
   PlatWinRange *r = static_cast<PlatWinRange *>(calloc(1, sizeof *r + nameLength));
   r->window = win;
   r->start = start;
   // The end is exclusive: start 0x100 with length 256 ends at 0x200. Callers have to choose
   // ranges that do not overlap, because Walk steps from one to the next without comparing them.
   r->end = start + length;
   r->read = read;
   r->write = write;
   r->context = context;
   memcpy(r->name, name, nameLength + 1);
   PlatWinRange **link = &win->ranges;
   // Keeps the list sorted by start, as FirstAbove and Walk require. A range with an equal start
   // goes behind the existing one.
   while (*link != nullptr && (*link)->start <= start) {
      link = &(*link)->next;
   }
   r->next = *link;
   *link = r;
   return r;
}

void
PlatWin_RemoveRange(PlatWinRange *range)
{
   if (range == nullptr) {
      return;
   }
   // The window was destroyed first and unhooked this range, so there is no list left to search.
   if (range->window == nullptr) {
      free(range);
      return;
   }
   for (PlatWinRange **link = &range->window->ranges; *link != nullptr; link = &(*link)->next) {
      if (*link == range) {
         *link = range->next;
         free(range);
         return;
      }
   }
}

void
PlatWin_Read(uint32_t offset, uint32_t length, uint8_t *dst)
{
   Walk(Window(), offset, length, dst, nullptr);
}

void
PlatWin_Write(uint32_t offset, uint32_t length, const uint8_t *src)
{
   PlatWinDevice *win = Window();
   if (win != nullptr) {
      Walk(win, offset, length, nullptr, src);
   }
}

uint32_t
PlatWin_GetIoBar(void)
{
   PlatWinDevice *win = Window();
   return win != nullptr ? win->ioBar : 0;
}

uint32_t
PlatWin_GetMemBar(void)
{
   PlatWinDevice *win = Window();
   return win != nullptr ? win->memBar : 0;
}

void
PlatWin_SetIoBar(uint32_t value)
{
   PlatWinDevice *win = Window();
   // A BAR whose kept bits are all zero does not accept writes.
   if (win == nullptr || !win->enabled || (win->ioBar & IO_KEPT) == 0) {
      return;
   }
   // Low bits of the written address are dropped: 0x1057 becomes base 0x1040. Writing all ones
   // leaves 0xFFE0 in the address bits, which tells the guest that the BAR spans 32 bytes.
   uint32_t bar = (win->ioBar & IO_KEPT) | (value & IO_ADDRESS);
   if (bar != win->ioBar) {
      win->ioBar = bar;
      RemapIo(win, value & IO_ADDRESS);
   }
}

void
PlatWin_SetMemBar(uint32_t value)
{
   PlatWinDevice *win = Window();
   if (win == nullptr || !win->enabled || (win->memBar & MEM_KEPT) == 0) {
      return;
   }
   uint32_t bar = (win->memBar & MEM_KEPT) | (value & MEM_ADDRESS);
   // Writing the same address again does not disturb the mapping. The new value is stored before
   // remapping because PlatWin_MemAccess subtracts it to get the offset.
   if (bar != win->memBar) {
      win->memBar = bar;
      RemapMmio(win, value & MEM_ADDRESS);
   }
}

int
PlatWin_Checkpoint(CheckpointCtx *ctx, void *data)
{
   PlatWinDevice *win = static_cast<PlatWinDevice *>(static_cast<DeviceDesc *>(data)->moduleData);
   bool saving = Checkpoint_IsSaving(ctx);
   // Clears the values from before the restore, so they do not linger beside the restored ones.
   if (!saving) {
      win->index = 0;
      win->ioBar = 0;
      win->memBar = 0;
   }
   // The single & makes all three items run even when one fails; && would stop at the first.
   bool ok = Checkpoint_Item32(ctx, "index", -1, -1, &win->index) &
             Checkpoint_Item32(ctx, "ioBar", -1, -1, &win->ioBar) &
             Checkpoint_Item32(ctx, "memBar", -1, -1, &win->memBar);
   if (saving) {
      return ok ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
   }
   // A restore reports success even when an item failed, and maps whatever the fields then hold.
   PlatWin_AfterRestore(win);
   return CHECKPOINT_DONE;
}

void
PlatWin_AfterRestore(PlatWinDevice *win)
{
   // The restored BARs did not pass through the set functions, so their ports and mapping are
   // rebuilt here. Any left from before are removed on the way.
   RemapIo(win, win->ioBar & IO_ADDRESS);
   RemapMmio(win, win->memBar & MEM_ADDRESS);
}

uint32_t
PlatWin_ReadZero(void *, uint32_t, uint32_t length, uint8_t *dst)
{
   memset(dst, 0, length);
   // Returning the full length tells Walk that the request was served, so it does not call again.
   return length;
}

uint32_t
PlatWin_IgnoreWrite(void *, uint32_t, uint32_t length, const uint8_t *)
{
   return length;
}
