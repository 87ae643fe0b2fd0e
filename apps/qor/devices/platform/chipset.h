/*
 * chipset.h --
 *
 *    The platform's chipset operations, reached through one table chosen
 *    at power-on (Chipset_Select), and where guest RAM below 4 GB ends.
 *    Devices call the forwarders, each a jump through one slot of the
 *    table; the slots' order is the table's layout. One chipset exists,
 *    "pc"; a configured kind that names another is warned about and the
 *    "pc" table is used all the same.
 *
 *    What the slots do here is the least their callers rely on: slot 1
 *    keeps the firmware ROM part handed over, slots 2, 8 and 9 count their
 *    calls, slot 7 answers the firmware ROM descriptor (which the firmware
 *    ROM device fills), slots 4, 5, 11 and 12 have no caller and log so.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct VMDevices;

#define CHIPSET_SETTING_KIND "chipset.kind"
#define CHIPSET_KIND_PC "pc"
/* The devices whose presence widens the hole below 4 GB, and the memory-file device. */
#define MEMLAYOUT_DEVICE_WIDE_HOLE "chipset.wideMemoryHole"
#define MEMLAYOUT_DEVICE_MEDIUM_HOLE "chipset.mediumMemoryHole"
#define MEMLAYOUT_DEVICE_HIGH_MEMORY "chipset.highMemoryDevice"
#define MEMLAYOUT_SETTING_LOW_LIMIT "mem.lowMemLimitMB"
#define MEMLAYOUT_MSG_LOW_LIMIT \
   "@&!*@*@(chipset.lowMemLimit)The memory below 4 GB of %d MB is not supported: it must " \
   "lie above 3 MB and below 4068 MB."

enum {
   CHIPSET_ROM_PART_SIZE = 256 * 1024,
   CHIPSET_SLOTS = 13,
};

/* The firmware ROM descriptor of slot 7: first word the image. */
struct ChipsetRom {
   void *image;
   size_t length;
};

/*
 * The table's layout, slot by slot.
 *
 * Filled by the chipset itself (chipset.cpp).
 */
struct ChipsetOps {
   void (*init)(void);                                                  // 0
   void (*loadRom)(VMDevices *devices, const void *source, size_t length);  // 1
   void (*afterCmosRestore)(VMDevices *devices);                       // 2
   void (*slot3)(void);
   void (*op4)(void);                                                   // 4
   void (*op5)(void);                                                   // 5
   void (*slot6)(void);
   ChipsetRom *(*getRom)(void);                                         // 7
   void (*powerEvent)(VMDevices *devices, uint32_t event);              // 8
   void (*batteryChanged)(VMDevices *devices);                          // 9
   void (*slot10)(void);
   void (*op11)(void);                                                  // 11
   void (*op12)(void);                                                  // 12
};

/* Selects the table (warning for another configured kind); 0. */
int Chipset_Select(void);
/* Selects the table, logs the hot-plug capability mask and runs slot 0. */
void Chipset_Init(void);

void Chipset_LoadRom(VMDevices *devices, const void *source, size_t length);
void Chipset_AfterCmosRestore(VMDevices *devices);
void Chipset_Op4(void);
void Chipset_Op5(void);
ChipsetRom *Chipset_GetRom(void);
void Chipset_PowerEvent(VMDevices *devices, uint32_t event);
void Chipset_BatteryChanged(VMDevices *devices);
void Chipset_Op11(void);
void Chipset_Op12(void);

/* What the "pc" table saw: calls per slot, and the ROM part it keeps. */
uint32_t Chipset_CallCount(int slot);
const uint8_t *Chipset_RomPart(size_t *length);
void Chipset_Reset(void);

/*
 * The chipset's share of the platform's event bits: the notify callback
 * drives ISA line 9 (the platform's event interrupt) from
 * PlatEvents_IsAsserted, and the checkpoint participant
 * CHIPSET_EVENTS_PARTICIPANT saves and restores the bits' status and
 * enable. Attach after PlatEvents_Create; detach at power-off.
 */
#define CHIPSET_EVENTS_PARTICIPANT "chipsetEvents"
enum { CHIPSET_EVENT_IRQ = 9 };
void Chipset_AttachEvents(void);
void Chipset_DetachEvents(void);

/* Pages of guest RAM below 4 GB. */
uint32_t MemLayout_LowMemLimitPages(void);
/* Whether the memory-file device is present. */
bool MemLayout_HasDevice(void);
/* False (a message) when the limit is 3 MB or less, or 4068 MB or more. */
bool MemLayout_CheckLowMemLimit(void);
