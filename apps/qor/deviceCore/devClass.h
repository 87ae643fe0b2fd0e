/*
 * devClass.h --
 *
 *    The VM process's optional devices as classes: for each its name, how
 *    many instances a machine may have, which are always there, how one is
 *    created and which model variants exist. At power-on every PCI
 *    instance gets a slot number (kept in its slot setting), then the
 *    present instances are created in a fixed order (DevClass_Init).
 *
 *    The table is an array of rows: the PCI bridge class (the standard and
 *    the multi-function variant) first, then the rows the machine appends
 *    at the process's start (DevClass_AddRows): its network adapters, SCSI
 *    host adapters and sound card (qor/machine/devClassRows.h), whose
 *    creation steps are the ones the power-on and a run-time add both use.
 *    Tests install tables of their own (DevClass_SetTable).
 *
 *    Slot numbers: bus * 32 + device, 0-31 the root bus, 8191 the highest;
 *    a bridge of index k provides bus k + 1. The bridge class allows at
 *    most 8 instances, so every bridge's slots stay inside the 8192-bit
 *    sets.
 *
 *    Main thread, under the device lock.
 */
#pragma once

#include "qor/deviceRegistry/device.h"

#include <cstdint>

struct DevClass;
struct DevVariant;
struct Dictionary;

enum : uint32_t {
   DEVCLASS_HOTPLUG_SLOT = 1,    /* must sit in a hot-plug-capable slot */
   DEVCLASS_NO_OPTION = 2,       /* the created device's option byte stays clear */
   DEVCLASS_RUNTIME_ADD = 4,     /* may be added while the machine runs */
   DEVCLASS_FIXED_SLOT = 8,      /* needs a slot that is not hot-plug-capable (extended layout) */
   DEVCLASS_MODE_ABSENT = 1,     /* ForEachInstance mode bits */
   DEVCLASS_MODE_PRESENT = 2,
   DEVCLASS_MODE_PCI = 4,        /* only instances with flag 1 or 8 */
   DEVCLASS_BRIDGE_MAX = 8,
   DEVCLASS_NAME_SIZE = 64,
};

typedef bool (*DevClassCreateFn)(const char *name, int index, DeviceDesc **out);
typedef bool (*DevClassUnitInitFn)(const char *unitName, int unit, DeviceDesc *instance,
                                   DeviceDesc **out);

struct DevVariant {
   const char *name;             /* NULL ends a list */
   uint32_t flags;
   DevClassCreateFn create;
   DevClassUnitInitFn unitInit;
};

struct DevClass {
   const char *name;             /* NULL ends a table */
   int fixedCount;
   uint32_t flags;
   DevClassCreateFn create;
   int instanceCount;
   DevClassUnitInitFn unitInit;
   int unitsPerInstance;
   const DevVariant *variants;   /* may be NULL */
};

/* The per-instance step of the walks: (data, name, index, class, variant) -> 0 to go on. */
typedef int (*DevClassInstanceFn)(void *data, const char *name, int index, const DevClass *cls,
                                  const DevVariant *variant);

bool DevClass_Init(void);
const DevClass *DevClass_FindByName(const char *name);
bool DevClass_ParseName(const char *name, const DevClass **cls, int *index);
void DevClass_InstanceName(const DevClass *cls, size_t size, char *buffer, int index);
const DevVariant *DevClass_FindVariant(const DevClass *cls, const char *instanceName);
/* The class's and the variant's flags; the special class adds flag 1 while the bridge is present. */
uint32_t DevClass_Flags(const DevClass *cls, const DevVariant *variant);
/* Whether the special class's instance is present (see deviceConsts.h). */
bool DevClass_SpecialPresent(void);
int DevClass_ForEachInstance(DevClassInstanceFn fn, uint32_t mode, void *data);
int DevClass_ForEachByVariant(DevClassInstanceFn fn, void *data);
/* data: a DevClassHotAdd (hot add) or NULL (power-on). */
int DevClass_InitInstance(void *data, const char *name, int index, const DevClass *cls,
                          const DevVariant *variant);
/* What a hot add creates. */
struct DevClassHotAdd {
   DeviceDesc *instance;
};

/* ---- run time (the hot-plug queue's side) ---- */

/*
 * Adds the instance to the machine: an existing live instance is
 * success; else the slot is reserved and assigned, the settings copied
 * into the configuration, the instance's present setting set and the
 * configuration saved and published, and the add queued
 * (HotPlug_QueueAdd): the queue carries it out (the guest's request, or a
 * stop after which the next power-on creates the instance through the
 * class table) and a failed add takes the present setting back. False
 * when any step fails, the queueing included. Does not consume settings.
 */
bool DevClass_AddInstance(const DevClass *cls, int limit, Dictionary *settings,
                          const char *instanceName);
/* Asks the PCI code to unplug the live instance (it queues the removal); false otherwise. */
bool DevClass_RemoveInstance(const DevClass *cls, const char *instanceName);
/*
 * The PCI code's unplug that DevClass_RemoveInstance asks: (present,
 * owner) -> whether the slot's unplug is under way. The machine sets it at
 * the process's start (the PCI bus's PciBus_NotifySlot); unset, nothing
 * can be unplugged.
 */
typedef bool (*DevClassSlotNotifyFn)(bool present, DeviceDesc *owner);
void DevClass_SetSlotNotify(DevClassSlotNotifyFn notify);
/* The formatted name's value from settings (may be NULL), else the configuration's, else def; owned. */
char *DevClass_GetSetting(Dictionary *settings, const char *def, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
/* Copies every entry of settings into the configuration (untyped). */
void DevClass_CopyDictToConfig(Dictionary *settings);

/* The registry's unlink of desc: a live instance leaves its class's list (others: nothing). */
void DevClass_ForgetInstance(DeviceDesc *desc);

/* The live instances of a class, newest first (count, and the i-th). */
int DevClass_LiveCount(const DevClass *cls);
DeviceDesc *DevClass_Live(const DevClass *cls, int i);

/*
 * The table: rows appended after the bridge's (the default table keeps
 * them too); tests replace it (NULL: the default).
 */
void DevClass_AddRows(const DevClass *rows);
void DevClass_SetTable(const DevClass *rows);
/* The bridge class row. */
const DevClass *DevClass_Bridge(void);

/* ---- slots (devSlot.cpp) ---- */
/* The setting that keeps a device's slot number ("<device>.pciSlotNumber"). */
#define DEVSLOT_SETTING_FMT "%s.pciSlotNumber"
bool DevSlot_AssignAll(void);
/* data points to a bool: the hot-add flag. */
int DevSlot_ReserveConfigured(void *data, const char *name, int index, const DevClass *cls,
                              const DevVariant *variant);
int DevSlot_Assign(void *data, const char *name, int index, const DevClass *cls,
                   const DevVariant *variant);
int DevSlot_ClearSetting(void *data, const char *name, int index, const DevClass *cls,
                         const DevVariant *variant);
int32_t DevSlot_FindFree(int32_t from, int32_t to, bool want, bool hotAdd);
int32_t DevSlot_Level(const char *name);
void DevSlot_Take(const char *name, uint32_t slot);
void DevSlot_Release(const char *name, uint32_t slot);
bool DevSlot_IsUsed(uint32_t slot);
bool DevSlot_IsHotPlug(uint32_t slot);
/* Frees the sets (power-off; tests). */
void DevSlot_Reset(void);
/* Tests: the hot-plug capability mask the layout is read from (-1: the machine's). */
void DevSlot_SetCapabilitiesForTest(int32_t caps);
