/*
 * devClass.cpp --
 *
 *    The device-class table, instance names and variants, the walks over
 *    the instances and the creation of one instance (contract in
 *    devClass.h).
 */
#include "qor/deviceCore/devClass.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "qor/deviceCore/devClassInt.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/qorRunState.h"
#include "qor/state/startup.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const DevVariant kBridgeVariants[] = {
   {DEVCLASS_BRIDGE, DEVCLASS_HOTPLUG_SLOT, nullptr, nullptr},
   {DEVCLASS_BRIDGE_MULTI, DEVCLASS_FIXED_SLOT, nullptr, nullptr},
   {nullptr, 0, nullptr, nullptr},
};
const DevClass kBridgeClass = {DEVCLASS_BRIDGE, 0, 0, nullptr, DEVCLASS_BRIDGE_MAX, nullptr, 0,
                               kBridgeVariants};

/* The bridge first, then the rows appended (DevClass_AddRows: the machine's own devices). */
std::vector<const DevClass *> &
DefaultRows(void)
{
   static std::vector<const DevClass *> table = {&kBridgeClass};
   return table;
}

std::vector<const DevClass *> &
Rows(void)
{
   static std::vector<const DevClass *> table = DefaultRows();
   return table;
}

DevClassSlotNotifyFn slotNotify = nullptr;

struct Live {
   const DevClass *cls;
   std::vector<DeviceDesc *> instances;   /* newest first */
};
std::vector<Live> live;

Live &
LiveOf(const DevClass *cls)
{
   for (Live &l : live) {
      if (l.cls == cls) {
         return l;
      }
   }
   live.push_back({cls, {}});
   return live.back();
}

bool
IsSpecial(const DevClass *cls)
{
   return strcasecmp(cls->name, DEVCLASS_SPECIAL_CLASS) == 0;
}

bool
InstancePresent(const DevClass *cls, const char *name, int index)
{
   if (IsSpecial(cls) && DevClass_SpecialPresent()) {
      return true;
   }
   return index < cls->fixedCount || Config_GetBool(false, DEVCLASS_PRESENT_FMT, name);
}

/* As DevClass_FindVariant, with the variant setting read through DevClass_GetSetting. */
const DevVariant *
VariantOf(const DevClass *cls, Dictionary *settings, const char *instanceName)
{
   if (cls->variants == nullptr || cls->variants[0].name == nullptr) {
      return nullptr;
   }
   char *value =
      DevClass_GetSetting(settings, cls->variants[0].name, DEVCLASS_VARIANT_FMT, instanceName);
   const DevVariant *found = nullptr;
   for (const DevVariant *v = cls->variants; v->name != nullptr && value != nullptr; v++) {
      if (strcasecmp(v->name, value) == 0) {
         found = v;
         break;
      }
   }
   free(value);
   return found;
}

}  // namespace

void
DevClass_SetSlotNotify(DevClassSlotNotifyFn notify)
{
   slotNotify = notify;
}

void
DevClass_AddRows(const DevClass *add)
{
   /* The current table first: made on first use as a copy of the default one. */
   for (const DevClass *c = add; c != nullptr && c->name != nullptr; c++) {
      Rows().push_back(c);
      DefaultRows().push_back(c);
   }
}

void
DevClass_SetTable(const DevClass *table)
{
   std::vector<const DevClass *> &rows = Rows();
   rows.clear();
   if (table == nullptr) {
      rows = DefaultRows();
      return;
   }
   for (const DevClass *c = table; c->name != nullptr; c++) {
      rows.push_back(c);
   }
}

const DevClass *
DevClass_Bridge(void)
{
   for (const DevClass *c : Rows()) {
      if (strcasecmp(c->name, DEVCLASS_BRIDGE) == 0) {
         return c;
      }
   }
   return nullptr;
}

bool
DevClassIsBridge(const DevClass *cls)
{
   return strcasecmp(cls->name, DEVCLASS_BRIDGE) == 0;
}

const DevClass *
DevClass_FindByName(const char *name)
{
   for (const DevClass *c : Rows()) {
      if (strcasecmp(c->name, name) == 0) {
         return c;
      }
   }
   return nullptr;
}

bool
DevClass_ParseName(const char *name, const DevClass **cls, int *index)
{
   const DevClass *whole = DevClass_FindByName(name);
   if (whole != nullptr) {
      *cls = whole;
      *index = 0;
      return true;
   }
   size_t len = strlen(name);
   size_t digits = len;
   while (digits > 0 && isdigit((unsigned char)name[digits - 1])) {
      digits--;
   }
   /* At least one digit, a character before them, and that character not a colon. */
   if (digits == len || digits == 0 || name[digits - 1] == ':' || len - digits > 9) {
      return false;
   }
   for (const DevClass *c : Rows()) {
      if (strlen(c->name) == digits && strncasecmp(c->name, name, digits) == 0) {
         *cls = c;
         *index = atoi(name + digits);
         return true;
      }
   }
   return false;
}

void
DevClass_InstanceName(const DevClass *cls, size_t size, char *buffer, int index)
{
   if (cls->instanceCount == 1) {
      snprintf(buffer, size, "%s", cls->name);
   } else {
      snprintf(buffer, size, "%s%d", cls->name, index);
   }
}

const DevVariant *
DevClass_FindVariant(const DevClass *cls, const char *instanceName)
{
   return VariantOf(cls, nullptr, instanceName);
}

uint32_t
DevClass_Flags(const DevClass *cls, const DevVariant *variant)
{
   uint32_t flags = cls->flags | (variant != nullptr ? variant->flags : 0);
   if (IsSpecial(cls) && Config_IsDevicePresent(DEVCLASS_SPECIAL_NEEDS)) {
      flags |= DEVCLASS_HOTPLUG_SLOT;
   }
   return flags;
}

bool
DevClass_SpecialPresent(void)
{
   if (Config_IsDefault("%s", DEVCLASS_SPECIAL_SETTING)) {
      return Config_IsDevicePresent(DEVCLASS_SPECIAL_NEEDS) &&
             !Config_IsDevicePresent(DEVCLASS_SPECIAL_EXCLUDES);
   }
   return Config_GetBool(false, "%s", DEVCLASS_SPECIAL_SETTING);
}

int
DevClass_ForEachInstance(DevClassInstanceFn fn, uint32_t mode, void *data)
{
   bool extended = DevSlotExtendedLayout();
   for (const DevClass *cls : std::vector<const DevClass *>(Rows())) {
      for (int i = 0; i < cls->instanceCount; i++) {
         char name[DEVCLASS_NAME_SIZE];
         DevClass_InstanceName(cls, sizeof name, name, i);
         bool present = InstancePresent(cls, name, i);
         const DevVariant *variant = DevClass_FindVariant(cls, name);
         uint32_t flags = DevClass_Flags(cls, variant);
         if ((flags & DEVCLASS_HOTPLUG_SLOT) != 0 && (flags & DEVCLASS_FIXED_SLOT) != 0) {
            Log_Message("DEVCLASS: \"%s\" asks for a hot-plug slot and a fixed one.\n", name);
         }
         if ((flags & DEVCLASS_FIXED_SLOT) != 0 && !extended) {
            continue;
         }
         uint32_t which = mode & 3;
         if ((which == DEVCLASS_MODE_ABSENT && present) ||
             (which == DEVCLASS_MODE_PRESENT && !present)) {
            continue;
         }
         if ((mode & DEVCLASS_MODE_PCI) != 0 &&
             (flags & (DEVCLASS_HOTPLUG_SLOT | DEVCLASS_FIXED_SLOT)) == 0) {
            continue;
         }
         int r = fn(data, name, i, cls, variant);
         if (r != 0) {
            return r;
         }
      }
   }
   return 0;
}

int
DevClass_ForEachByVariant(DevClassInstanceFn fn, void *data)
{
   bool extended = DevSlotExtendedLayout();
   for (const DevClass *cls : std::vector<const DevClass *>(Rows())) {
      std::vector<bool> handled((size_t)cls->instanceCount, false);
      const DevVariant *variants = cls->variants;
      bool hasVariants = variants != nullptr && variants[0].name != nullptr;
      int passes = 1;
      if (hasVariants) {
         passes = 0;
         while (variants[passes].name != nullptr) {
            passes++;
         }
      }
      for (int p = 0; p < passes; p++) {
         for (int i = 0; i < cls->instanceCount; i++) {
            if (handled[(size_t)i]) {
               continue;
            }
            char name[DEVCLASS_NAME_SIZE];
            DevClass_InstanceName(cls, sizeof name, name, i);
            if (!InstancePresent(cls, name, i)) {
               handled[(size_t)i] = true;
               continue;
            }
            const DevVariant *variant = nullptr;
            if (hasVariants) {
               char *value = Config_GetString(variants[0].name, DEVCLASS_VARIANT_FMT, name);
               bool match = value != nullptr && strcasecmp(value, variants[p].name) == 0;
               free(value);
               if (!match) {
                  continue;
               }
               variant = &variants[p];
            }
            handled[(size_t)i] = true;
            uint32_t flags = DevClass_Flags(cls, variant);
            if ((flags & DEVCLASS_FIXED_SLOT) != 0 && !extended) {
               continue;
            }
            int r = fn(data, name, i, cls, variant);
            if (r != 0) {
               return r;
            }
         }
      }
      for (int i = 0; i < cls->instanceCount; i++) {
         if (!handled[(size_t)i]) {
            char name[DEVCLASS_NAME_SIZE];
            DevClass_InstanceName(cls, sizeof name, name, i);
            Log_Message("DEVCLASS: \"%s\" is of a model that is not in its class's list.\n",
                        name);
         }
      }
   }
   return 0;
}

namespace {

/* The model an instance asks for (settings first, then the configuration); owned. */
char *
ModelOf(const DevClass *cls, Dictionary *settings, const char *name)
{
   const char *first = cls->variants != nullptr ? cls->variants[0].name : nullptr;
   return DevClass_GetSetting(settings, first != nullptr ? first : "", DEVCLASS_VARIANT_FMT, name);
}

/*
 * Whether the instance cannot join a running machine: an unknown model
 * (warned and posted), a model without the run-time add flag, or one with
 * nothing to create it (logged).
 */
bool
HotAddRefused(const char *name, const DevClass *cls, const DevVariant *variant,
              const char *model)
{
   if (cls->variants != nullptr && cls->variants[0].name != nullptr && variant == nullptr) {
      Log_Warning("DEVCLASS: unknown model \"%s\" of \"%s\".\n", model, name);
      Msg_PostFmt(MSG_WARNING, DEVCLASS_MSG_NO_VARIANT_WARN, model, name);
      return true;
   }
   if ((DevClass_Flags(cls, variant) & DEVCLASS_RUNTIME_ADD) == 0) {
      Log_Message("DEVCLASS: \"%s\" cannot be added while the machine runs.\n", name);
      return true;
   }
   if ((variant != nullptr ? variant->create : cls->create) == nullptr) {
      Log_Message("DEVCLASS: \"%s\" has nothing to create it.\n", name);
      return true;
   }
   return false;
}

}  // namespace

int
DevClass_InitInstance(void *data, const char *name, int index, const DevClass *cls,
                      const DevVariant *variant)
{
   DevClassHotAdd *hotAdd = static_cast<DevClassHotAdd *>(data);
   if (hotAdd != nullptr) {
      char *model = ModelOf(cls, nullptr, name);
      bool refused = HotAddRefused(name, cls, variant, model != nullptr ? model : "");
      free(model);
      if (refused) {
         return 1;
      }
   } else if (cls->variants != nullptr && cls->variants[0].name != nullptr && variant == nullptr) {
      char *value = Config_GetString(cls->variants[0].name, DEVCLASS_VARIANT_FMT, name);
      Log_Warning("DEVCLASS: unknown model \"%s\" of \"%s\".\n", value != nullptr ? value : "",
                  name);
      Msg_PostFmt(MSG_ERROR, DEVCLASS_MSG_NO_VARIANT, value != nullptr ? value : "", name);
      free(value);
      return 1;
   }
   DevClassCreateFn create = variant != nullptr ? variant->create : cls->create;
   DevClassUnitInitFn unitInit = variant != nullptr ? variant->unitInit : cls->unitInit;
   uint32_t flags = DevClass_Flags(cls, variant);
   DeviceDesc *instance = nullptr;
   if (create == nullptr) {
      return 0;   /* at power-on: no instance */
   }
   if (!create(name, index, &instance)) {
      return 1;
   }
   if (instance == nullptr) {
      return hotAdd != nullptr ? 1 : 0;
   }
   if (hotAdd != nullptr) {
      hotAdd->instance = instance;
   }
   if (instance->rt != nullptr) {
      instance->rt->option = (flags & DEVCLASS_NO_OPTION) == 0 ? 1 : 0;
   }
   Live &l = LiveOf(cls);
   (void)Device_SetUnlinkObserver(DevClass_ForgetInstance);  /* it leaves the list with its unlink */
   l.instances.insert(l.instances.begin(), instance);
   for (int u = 0; u < cls->unitsPerInstance; u++) {
      if (!Config_GetBool(false, DEVCLASS_UNIT_PRESENT_FMT, name, u)) {
         continue;
      }
      char unitName[DEVCLASS_NAME_SIZE + 8];
      snprintf(unitName, sizeof unitName, "%s:%d", name, u);
      DeviceDesc *unit = nullptr;
      if (unitInit == nullptr || !unitInit(unitName, u, instance, &unit)) {
         return 1;
      }
   }
   return 0;
}

int
DevClass_LiveCount(const DevClass *cls)
{
   return (int)LiveOf(cls).instances.size();
}

DeviceDesc *
DevClass_Live(const DevClass *cls, int i)
{
   Live &l = LiveOf(cls);
   return i >= 0 && (size_t)i < l.instances.size() ? l.instances[(size_t)i] : nullptr;
}

void
DevClass_ForgetInstance(DeviceDesc *desc)
{
   for (Live &l : live) {
      for (auto it = l.instances.begin(); it != l.instances.end(); ++it) {
         if (*it == desc) {
            l.instances.erase(it);
            return;
         }
      }
   }
}

bool
DevClass_Init(void)
{
   HotPlug_Init();
   DevSlotReadLayout();
   live.clear();
   if (!DevSlot_AssignAll()) {
      return false;
   }
   int r = Config_GetBool(false, DEVCLASS_PRESENT_FMT, DEVCLASS_BRIDGE_FIRST)
              ? DevClass_ForEachInstance(DevClass_InitInstance, DEVCLASS_MODE_PRESENT, nullptr)
              : DevClass_ForEachByVariant(DevClass_InitInstance, nullptr);
   return r == 0;
}

/* ---- run time ---- */

namespace {

void
CopyEntry(const char *name, const char *value, int, void *)
{
   Config_SetUntyped(value != nullptr ? value : "", "%s", name);
}

}  // namespace

void
DevClass_CopyDictToConfig(Dictionary *settings)
{
   if (settings != nullptr) {
      (void)Dictionary_Iterate(settings, CopyEntry, nullptr, false);
   }
}

char *
DevClass_GetSetting(Dictionary *settings, const char *def, const char *fmt, ...)
{
   char name[256];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(name, sizeof name, fmt, ap);
   va_end(ap);
   if (settings != nullptr && Dictionary_HasEntry(settings, name)) {
      return Dictionary_GetStringFmt(settings, def, "%s", name);
   }
   return Config_GetString(def, "%s", name);
}

bool
DevClass_AddInstance(const DevClass *cls, int limit, Dictionary *settings,
                     const char *instanceName)
{
   Live &l = LiveOf(cls);
   for (DeviceDesc *d : l.instances) {
      if (d->name != nullptr && strcasecmp(d->name, instanceName) == 0) {
         Log_Message("DEVCLASS: \"%s\" is already there.\n", instanceName);
         return true;
      }
   }
   if ((int)l.instances.size() >= limit) {
      Log_Message("DEVCLASS: the class of \"%s\" has all its %d instances.\n", instanceName,
                  limit);
      return false;
   }
   const DevClass *parsed = nullptr;
   int index = 0;
   if (!DevClass_ParseName(instanceName, &parsed, &index)) {
      index = 0;
   }
   /* The model the add asks for, else the configured one; it must be able to join a running machine. */
   const DevVariant *variant = VariantOf(cls, settings, instanceName);
   char *model = ModelOf(cls, settings, instanceName);
   bool refused = HotAddRefused(instanceName, cls, variant, model != nullptr ? model : "");
   free(model);
   if (refused) {
      return false;
   }
   bool hotAdd = true;
   /* Only PCI instances take slots, and only while slots are numbered (as at power-on). */
   bool pci = (DevClass_Flags(cls, variant) & (DEVCLASS_HOTPLUG_SLOT | DEVCLASS_FIXED_SLOT)) != 0;
   if (pci && DevSlotHasSets() &&
       (DevSlot_ReserveConfigured(&hotAdd, instanceName, index, cls, variant) != 0 ||
        DevSlot_Assign(&hotAdd, instanceName, index, cls, variant) != 0)) {
      Log_Message("DEVCLASS: no slot for \"%s\".\n", instanceName);
      return false;
   }
   DevSlotClearChanged();
   DevClass_CopyDictToConfig(settings);
   Config_SetBool(true, DEVCLASS_PRESENT_FMT, instanceName);
   (void)Config_Save();
   VmVmdb_PublishConfig();
   /*
    * Running or not, the queue carries the add out: the guest's request
    * or a stop of the machine, whose next power-on creates the instance
    * through the class table. A refused queueing has completed the add
    * already (its present setting is false again): the caller must learn
    * of the failure.
    */
   if (HotPlug_QueueAdd(instanceName) < 0) {
      Log_Message("DEVCLASS: the add of \"%s\" was not queued.\n", instanceName);
      return false;
   }
   return true;
}

bool
DevClass_RemoveInstance(const DevClass *cls, const char *instanceName)
{
   Live &l = LiveOf(cls);
   for (DeviceDesc *d : std::vector<DeviceDesc *>(l.instances)) {
      bool match = d->name != nullptr && strcasecmp(d->name, instanceName) == 0;
      if (!match && cls->instanceCount == 1) {
         Log_Message("DEVCLASS: \"%s\" is the only instance of its class.\n", instanceName);
         match = true;
      }
      if (!match) {
         continue;
      }
      if (slotNotify != nullptr && slotNotify(false, d)) {
         return true;
      }
      Log_Message("DEVCLASS: the PCI code cannot unplug \"%s\".\n", instanceName);
      Msg_PostFmt(MSG_ERROR, DEVCLASS_MSG_REMOVE_FAILED, instanceName);
      return false;
   }
   Log_Message("DEVCLASS: \"%s\" is not in the running machine.\n", instanceName);
   return false;
}
