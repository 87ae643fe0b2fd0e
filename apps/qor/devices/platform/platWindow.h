/*
 * platWindow.h --
 *
 *    The platform's management PCI function and its one flat register
 *    window. Devices register named ranges of window offsets with a read
 *    and a write handler; the window hands every guest access to the
 *    ranges it covers (gaps read zero, writes there are dropped). The
 *    guest reaches the window two ways:
 *
 *       I/O BAR (32 bytes) at base B: B+0 index, B+4 data (size bytes of
 *       the window at the index, which does not advance), B+16..B+31
 *       direct (the window at offset port AND 0xF);
 *       memory BAR (2 MB): byte x of the BAR is byte x of the window.
 *
 *    Window offsets in use (owners elsewhere): 0x40-0x9F processors,
 *    0xA0-0xAF slot eject, 0xB0-0xFF queue 1, 0x100-0x1FF queue 2,
 *    0x232-0x251 reserved, 0x252-0x27F queue 3, 0x280-0x28F flash store
 *    commands, 0x1000-0x2FFF the memory range table, 0x8000-0x17FFF flash
 *    store data.
 *
 *    The device always exists; it is switched on (PCI function, BARs)
 *    only when the hot-plug capability mask is non-zero, and every device
 *    that adds a range asks PlatWin_IsAvailable first.
 *
 *    BAR states: I/O BAR 1 and memory BAR 8 at creation (nothing mapped);
 *    PlatWin_SetIoBar / PlatWin_SetMemBar with a real base map the ports
 *    or the pages, with 0 or the sizing answer's base unmap them; a
 *    restore empties both and PlatWin_AfterRestore maps what it read.
 *
 *    All handlers run on the device thread under the VM's poll lock; the
 *    range list changes only at device creation, teardown and restore.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct CheckpointCtx;
struct PciFunction;

enum {
   PLATWIN_IO_SIZE = 32,
   PLATWIN_MEM_SIZE = 2 * 1024 * 1024,
   PLATWIN_IO_INITIAL = 1,
   PLATWIN_MEM_INITIAL = 8,
   PLATWIN_PORT_INDEX = 0,
   PLATWIN_PORT_DATA = 4,
   PLATWIN_PORT_DIRECT = 16,
   PLATWIN_DEFAULT_VENDOR = 0x5051,
   PLATWIN_DEFAULT_DEVICE = 0x0740,
};

#define PLATWIN_DEVICE_NAME "platformWindow"
#define PLATWIN_SETTING_VENDOR "platformWindow.pciVendorId"
#define PLATWIN_SETTING_DEVICE "platformWindow.pciDeviceId"

/* Range handlers: (context, offset within the range, length, bytes) -> bytes served, >= 1. */
typedef uint32_t (*PlatWinReadFn)(void *context, uint32_t offset, uint32_t length, uint8_t *dst);
typedef uint32_t (*PlatWinWriteFn)(void *context, uint32_t offset, uint32_t length,
                                   const uint8_t *src);

struct PlatWinDevice;

struct PlatWinRange {
   PlatWinRange *next;
   PlatWinDevice *window;
   uint32_t start;
   uint32_t end;                // exclusive
   PlatWinReadFn read;
   PlatWinWriteFn write;
   void *context;
   char name[1];                // allocated with the node
};

struct PlatWinDevice {
   uint8_t enabled;
   DeviceDesc desc;
   uint8_t mmioMapped;
   uint32_t mmioMapping;
   uint32_t pciHandle;
   uint32_t index;
   uint32_t ioBase;             // 0 while the ports are not registered
   uint32_t ioBar;
   uint32_t memBar;
   PlatWinRange *ranges;        // sorted by start
   PciFunction *function;       // the configuration space's function, NULL while disabled
   uint8_t config[64];          // the header's stored bytes (identity, command, line)
};

bool PlatWin_Create(void);
void PlatWin_Destroy(DeviceDesc *desc);
PlatWinDevice *PlatWin_Get(void);
bool PlatWin_IsAvailable(void);

/* NULL when the window does not exist. Overlaps are not refused. */
PlatWinRange *PlatWin_AddRange(const char *name, uint32_t start, uint32_t length,
                               PlatWinReadFn read, PlatWinWriteFn write, void *context);
void PlatWin_RemoveRange(PlatWinRange *range);

/* The window's dispatch: reads fill gaps with zeros, writes drop them. */
void PlatWin_Read(uint32_t offset, uint32_t length, uint8_t *dst);
void PlatWin_Write(uint32_t offset, uint32_t length, const uint8_t *src);

uint32_t PlatWin_GetIoBar(void);
uint32_t PlatWin_GetMemBar(void);
void PlatWin_SetIoBar(uint32_t value);
void PlatWin_SetMemBar(uint32_t value);

int PlatWin_Checkpoint(CheckpointCtx *ctx, void *data);
void PlatWin_AfterRestore(PlatWinDevice *win);

/* Range helpers for blocks that read as zero and ignore writes. */
uint32_t PlatWin_ReadZero(void *context, uint32_t offset, uint32_t length, uint8_t *dst);
uint32_t PlatWin_IgnoreWrite(void *context, uint32_t offset, uint32_t length, const uint8_t *src);
