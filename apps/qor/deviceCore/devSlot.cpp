/*
 * devSlot.cpp --
 *
 *    PCI slot numbering of the device instances (contract in devClass.h).
 *    Two 8192-bit sets are built at power-on: the used set (slot taken or
 *    unavailable) and the kind set (slot hot-plug-capable). Root slots
 *    16-20 are free (16-31 with the extended layout, whose root slots
 *    21-31 are not hot-plug-capable); a bridge of index k opens the 32
 *    slots of bus k + 1, or, as a multi-function bridge, device 0 of
 *    buses k + 1 + 32 i for each of its functions (not hot-plug-capable).
 *    At hot add the root bus is out of reach.
 */
#include "qor/deviceCore/devClass.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/bitset.h"
#include "misc/panic.h"
#include "qor/deviceCore/devClassInt.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/hotPlug.h"
#include "user/msg.h"

#include <cstdlib>
#include <initializer_list>
#include <strings.h>

namespace {

enum : uint32_t {
   SLOT_COUNT = 8192,
   SLOT_FIXED = 16,
   SLOT_BRIDGE_FIRST = 17,
   SLOT_BRIDGE_LAST = 20,
   SLOT_EXTENDED_FIRST = 21,
   SLOT_ROOT_LAST = 31,
   SLOT_FIRST_BEHIND = 32,
   HOTPLUG_CAP_EXTENDED = 1,
};

BitSet *used;
BitSet *kind;
bool extended;
bool changed;

bool
Test(const BitSet *set, uint32_t s)
{
   return (set->words[s / 32] >> (s % 32) & 1) != 0;
}

void
Put(BitSet *set, uint32_t s, bool value)
{
   if (value) {
      set->words[s / 32] |= 1u << (s % 32);
   } else {
      set->words[s / 32] &= ~(1u << (s % 32));
   }
}

BitSet *
NewSet(bool ones)
{
   BitSet *set = BitSet_Alloc(SLOT_COUNT);
   if (set == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   for (uint32_t w = 0; w < set->numWords; w++) {
      set->words[w] = ones ? 0xFFFFFFFFu : 0;
   }
   return set;
}

void
FreeSets(void)
{
   free(used);
   free(kind);
   used = nullptr;
   kind = nullptr;
}

int32_t
SlotSetting(const char *name)
{
   return Config_GetLong(-1, DEVSLOT_SETTING_FMT, name);
}

void
WriteSlot(const char *name, int32_t slot)
{
   Config_SetLong(slot, DEVSLOT_SETTING_FMT, name);
   changed = true;
}

bool
HotAddFlag(void *data)
{
   return data != nullptr && *static_cast<bool *>(data);
}

/* The first slot in [from, to] that is free and of the kind hotPlug, ignoring the want bit. */
int32_t
FindBridgeSlot(uint32_t from, uint32_t to, bool hotPlug, bool hotAdd)
{
   if (hotAdd && from < SLOT_FIRST_BEHIND) {
      from = SLOT_FIRST_BEHIND;
   }
   for (uint32_t s = from; s <= to; s++) {
      if (!Test(used, s) && Test(kind, s) == hotPlug) {
         return (int32_t)s;
      }
   }
   return -1;
}

}  // namespace

bool
DevSlotExtendedLayout(void)
{
   return extended;
}

int32_t devSlotCapabilitiesOverride = -1;

void
DevSlotReadLayout(void)
{
   uint32_t caps = devSlotCapabilitiesOverride >= 0 ? (uint32_t)devSlotCapabilitiesOverride
                                                    : HotPlug_GetCapabilities();
   extended = (caps & HOTPLUG_CAP_EXTENDED) != 0;
}

void
DevSlot_SetCapabilitiesForTest(int32_t caps)
{
   devSlotCapabilitiesOverride = caps;
}

int
DevSlot_ClearSetting(void *, const char *name, int, const DevClass *, const DevVariant *)
{
   if (SlotSetting(name) != -1) {
      WriteSlot(name, -1);
   }
   return 0;
}

int32_t
DevSlot_Level(const char *name)
{
   if (strcasecmp(name, DEVSLOT_LEVEL_INSTANCE) == 0) {
      return Config_GetLong(1, DEVSLOT_LEVEL_FMT, name);
   }
   return 1;
}

int32_t
DevSlot_FindFree(int32_t from, int32_t to, bool want, bool hotAdd)
{
   if (used == nullptr || kind == nullptr) {
      return -1;
   }
   if (hotAdd && from < (int32_t)SLOT_FIRST_BEHIND) {
      from = SLOT_FIRST_BEHIND;
   }
   for (int32_t s = from < 0 ? 0 : from; s < to && s < (int32_t)SLOT_COUNT; s++) {
      if (!Test(used, (uint32_t)s) && Test(kind, (uint32_t)s) == want) {
         return s;
      }
   }
   return -1;
}

int
DevSlot_ReserveConfigured(void *data, const char *name, int index, const DevClass *cls,
                          const DevVariant *variant)
{
   bool hotAdd = HotAddFlag(data);
   bool bridge = DevClassIsBridge(cls);
   if (bridge) {
      if (variant == nullptr) {
         char *value = Config_GetString(DEVCLASS_BRIDGE, DEVCLASS_VARIANT_FMT, name);
         Log_Warning("DEVSLOT: unknown model \"%s\" of \"%s\".\n", value, name);
         Msg_PostFmt(hotAdd ? MSG_WARNING : MSG_ERROR,
                     hotAdd ? DEVCLASS_MSG_NO_VARIANT_WARN : DEVCLASS_MSG_NO_VARIANT, value, name);
         free(value);
         return 1;
      }
      uint32_t bus = (uint32_t)index + 1;
      if (strcasecmp(variant->name, DEVCLASS_BRIDGE_MULTI) == 0) {
         int32_t n = Config_GetLong(1, DEVCLASS_FUNCTIONS_FMT, name);
         n = n < 1 ? 1 : n > 8 ? 8 : n;
         for (int32_t i = 0; i < n; i++) {
            uint32_t s = (bus + 32 * (uint32_t)i) * 32;
            if (s < SLOT_COUNT) {
               Put(used, s, false);
               Put(kind, s, false);
            }
         }
      } else {
         for (uint32_t d = 0; d < 32 && bus * 32 + d < SLOT_COUNT; d++) {
            Put(used, bus * 32 + d, false);
         }
      }
   }
   int32_t slot = SlotSetting(name);
   if (slot == -1) {
      return 0;
   }
   uint32_t flags = DevClass_Flags(cls, variant);
   int32_t level = DevSlot_Level(name);
   bool keep = slot >= 0 && slot < (int32_t)SLOT_COUNT && !Test(used, (uint32_t)slot) &&
               (!bridge || slot / 32 <= index) &&
               ((flags & DEVCLASS_HOTPLUG_SLOT) == 0 || Test(kind, (uint32_t)slot)) &&
               ((flags & DEVCLASS_FIXED_SLOT) == 0 || !Test(kind, (uint32_t)slot)) &&
               ((slot > (int32_t)SLOT_ROOT_LAST && level < 3) ||
                (slot <= (int32_t)SLOT_ROOT_LAST && level > 0 && !hotAdd));
   if (keep) {
      Put(used, (uint32_t)slot, true);
   } else {
      Log_Message("DEVSLOT: the configured slot %d of \"%s\" cannot be used.\n", slot, name);
      WriteSlot(name, -1);
   }
   return 0;
}

int
DevSlot_Assign(void *data, const char *name, int index, const DevClass *cls,
               const DevVariant *variant)
{
   bool hotAdd = HotAddFlag(data);
   if (SlotSetting(name) != -1) {
      return 0;
   }
   uint32_t flags = DevClass_Flags(cls, variant);
   bool want = (flags & DEVCLASS_HOTPLUG_SLOT) != 0;
   int32_t level = DevSlot_Level(name);
   bool bridge = DevClassIsBridge(cls);
   int32_t slot = -1;
   bool levelFailed = false;
   if (strcasecmp(name, DEVSLOT_FIXED_INSTANCE) == 0) {
      slot = DevSlot_FindFree(SLOT_FIXED, SLOT_FIXED + 1, want, hotAdd);
   } else if (bridge) {
      if (!extended || (variant != nullptr && strcasecmp(variant->name, cls->name) == 0)) {
         slot = FindBridgeSlot(SLOT_BRIDGE_FIRST, SLOT_BRIDGE_LAST, true, hotAdd);
      } else {
         slot = FindBridgeSlot(SLOT_EXTENDED_FIRST, SLOT_ROOT_LAST, false, hotAdd);
      }
   } else if (level >= 2) {
      for (int32_t s : {20, 19, 18}) {
         slot = DevSlot_FindFree(s, s + 1, want, hotAdd);
         if (slot != -1) {
            break;
         }
      }
      levelFailed = slot == -1 && level >= 3;
   }
   if (slot == -1 && !levelFailed && level <= 2) {
      slot = DevSlot_FindFree(SLOT_FIRST_BEHIND, SLOT_COUNT, want, hotAdd);
      if (slot == -1 && level > 0 &&
          Config_GetBool(true, "%s", DEVSLOT_ROOT_FALLBACK_SETTING)) {
         slot = DevSlot_FindFree(0, SLOT_FIRST_BEHIND, want, hotAdd);
         if (slot != -1) {
            Log_Message("DEVSLOT: \"%s\" falls back to root slot %d.\n", name, slot);
         }
      }
   }
   if (slot == -1) {
      Log_Warning("DEVSLOT: no slot for \"%s\".\n", name);
      Msg_PostFmt(MSG_ERROR, hotAdd ? DEVSLOT_MSG_NO_SLOT_HOTADD : DEVSLOT_MSG_NO_SLOT, name);
      return 1;
   }
   if (bridge && slot / 32 > index) {
      Log_Warning("DEVSLOT: bridge %d would sit at slot %d behind itself.\n", index, slot);
      Msg_PostFmt(MSG_ERROR, DEVSLOT_MSG_BRIDGE_BEHIND_ITSELF, index);
      return 2;
   }
   Put(used, (uint32_t)slot, true);
   WriteSlot(name, slot);
   return 0;
}

bool
DevSlot_AssignAll(void)
{
   FreeSets();
   changed = false;
   DevSlotReadLayout();
   bool hotAdd = false;
   if (!Config_GetBool(false, DEVCLASS_PRESENT_FMT, DEVCLASS_BRIDGE_FIRST)) {
      (void)DevClass_ForEachInstance(DevSlot_ClearSetting, DEVCLASS_MODE_PCI, nullptr);
      if (changed) {
         (void)Config_Save();
      }
      return true;
   }
   used = NewSet(true);
   kind = NewSet(true);
   uint32_t top = extended ? SLOT_ROOT_LAST : SLOT_BRIDGE_LAST;
   for (uint32_t s = SLOT_FIXED; s <= top; s++) {
      Put(used, s, false);
   }
   if (extended) {
      for (uint32_t s = SLOT_EXTENDED_FIRST; s <= SLOT_ROOT_LAST; s++) {
         Put(kind, s, false);
      }
   }
   const uint32_t presentPci = DEVCLASS_MODE_PRESENT | DEVCLASS_MODE_PCI;
   if (DevClass_ForEachInstance(DevSlot_ReserveConfigured, presentPci, &hotAdd) != 0 ||
       DevClass_ForEachInstance(DevSlot_Assign, presentPci, &hotAdd) != 0) {
      FreeSets();
      return false;
   }
   (void)DevClass_ForEachInstance(DevSlot_ClearSetting, DEVCLASS_MODE_ABSENT | DEVCLASS_MODE_PCI,
                                  nullptr);
   if (changed) {
      (void)Config_Save();
   }
   return true;
}

void
DevSlot_Take(const char *name, uint32_t slot)
{
   if (used == nullptr) {
      used = NewSet(false);
      kind = NewSet(false);
   }
   if (slot < SLOT_COUNT) {
      Put(used, slot, true);
   }
   Config_SetLong((int32_t)slot, DEVSLOT_SETTING_FMT, name);
}

void
DevSlot_Release(const char *name, uint32_t slot)
{
   if (used != nullptr && slot < SLOT_COUNT) {
      Put(used, slot, false);
   }
   Config_SetLong(-1, DEVSLOT_SETTING_FMT, name);
}

bool
DevSlot_IsUsed(uint32_t slot)
{
   return used != nullptr && slot < SLOT_COUNT && Test(used, slot);
}

bool
DevSlot_IsHotPlug(uint32_t slot)
{
   return kind != nullptr && slot < SLOT_COUNT && Test(kind, slot);
}

void
DevSlot_Reset(void)
{
   FreeSets();
   changed = false;
}

void
DevSlotClearChanged(void)
{
   changed = false;
}

bool
DevSlotHasSets(void)
{
   return used != nullptr && kind != nullptr;
}
