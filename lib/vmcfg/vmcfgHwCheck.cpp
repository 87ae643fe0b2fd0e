/*
 * vmcfgHwCheck.cpp --
 *
 *    The feature and device class tables of the virtual hardware
 *    versions and the checks, fixes and upgrade additions built on them.
 *
 *    Names follow the configuration keys the translation steps use: an
 *    instance of a class is the class name, or the class name with its
 *    index when the class has several; a child of an instance is the
 *    instance name, ':' and the child's number ("scsi0:3"); a subtype is
 *    read from "<instance>.virtualDev", a child's kind from
 *    "<child>.deviceType".
 */
#include "vmcfg/vmcfgHwCheck.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "misc/guestOS.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

// One row of the feature table: a name is supported from minVersion on, and only when the caller's
// platform mask shares a bit with platformMask.
struct Feature {
   const char *name;
   uint32_t minVersion;
   uint32_t platformMask;
};

/* Features and device names by the first version that has them. */
const Feature kFeatures[] = {
   {"virtualHW.wasVersioned", 4, VMCFG_HW_PLATFORM_ANY},
   {"cpuid.supportsMulticore", 7, VMCFG_HW_PLATFORM_ANY},
   {"sb16", 1, VMCFG_HW_PLATFORM_ANY},
   {VMCFG_HW_ES1371, 4, VMCFG_HW_PLATFORM_ANY},
   {"hdaudio", 7, VMCFG_HW_PLATFORM_HOSTED},
   {VMCFG_HW_USB, 4, VMCFG_HW_PLATFORM_ANY},
   {VMCFG_HW_EHCI, 7, VMCFG_HW_PLATFORM_ANY},
   {"pciBridge", 6, VMCFG_HW_PLATFORM_ANY},
   {"pcieRootPort", 7, VMCFG_HW_PLATFORM_ANY},
   {"cpuHotPlug", 7, VMCFG_HW_PLATFORM_ANY},
   {"svga.multimon", 7, VMCFG_HW_PLATFORM_ANY},
   /* The hardware upgrade's markers and tools devices (qor/hwVersion/virtualHw.cpp). */
   {"virtualHW.productCompatible", 7, VMCFG_HW_PLATFORM_ANY},
   {"virtualHW.beyondSupported", 8, VMCFG_HW_PLATFORM_ANY},
   {"tools.upgradeAware", 7, VMCFG_HW_PLATFORM_ANY},
   {"tools.autoUpgrade", 7, VMCFG_HW_PLATFORM_ANY},
   {"tools.cdImage", 7, VMCFG_HW_PLATFORM_ANY},
   {nullptr, 0, 0},
};

/* The features the steps of the check and of the upgrade name by role. */
const char kSlotExpansionFeature[] = "pcieRootPort";
// These two stand for "has the version 6 hardware" and "has the version 7 hardware". The upgrade
// tests the current version against them, so their minimum versions in kFeatures (6 and 7) decide
// which additions an old configuration gets.
const char kVersion6Feature[] = "pciBridge";
const char kVersion7Feature[] = "pcieRootPort";
const char kHotPlugFeature[] = "cpuHotPlug";
const char kDisplayFeature[] = "svga.multimon";

// CLASS_TAKES_SLOT makes each accepted instance use one unit of the slot budget. CLASS_REPLAY_SAFE
// means the device may stay when the machine is to be recorded or replayed; for a class with
// subtypes the flag of the subtype found replaces that of the class.
enum { CLASS_TAKES_SLOT = 0x1, CLASS_REPLAY_SAFE = 0x2 };

// A model of a device class, chosen by "<instance>.virtualDev". Order matters in these tables:
// without that key the first entry the current version has is taken, so a new entry placed at the
// front could change what existing configurations mean.
struct Subtype {
   const char *name;
   uint32_t flags;   /* CLASS_REPLAY_SAFE */
   uint32_t unused1;
   uint32_t unused2;
   uint32_t minVersion;
   uint32_t platformMask;
};

// What a child of an instance may be, named by "<child>.deviceType". The rule for a missing key is
// the same as for subtypes, so an untyped child of either table below counts as "disk".
struct ChildType {
   const char *name;
   uint32_t minVersion;
   uint32_t platformMask;
};

// One class of devices and the range of keys the check walks for it. A class with childTypes has
// childCount possible children on each instance, numbered from 0.
struct DeviceClass {
   const char *name;
   // The number of leading instances that are checked whatever their "present" key says: 2 for
   // "ide" covers both controllers, 1 for "floppy" covers floppy0 but leaves floppy1 to its key.
   int alwaysPresent;
   uint32_t flags;
   uint32_t unused1;
   // This also decides the naming: with 1 the instance is the bare class name ("sound"), with more
   // it carries its index ("scsi0").
   int instanceCount;
   uint32_t unused2;
   int childCount;
   const Subtype *subtypes;
   const ChildType *childTypes;
   uint32_t minVersion;
   uint32_t unused3;
};

const uint32_t ANY = VMCFG_HW_PLATFORM_ANY;

const Subtype kScsiSubtypes[] = {
   {"buslogic", CLASS_REPLAY_SAFE, 0, 0, 1, ANY},
   {"lsilogic", CLASS_REPLAY_SAFE, 0, 0, 4, ANY},
   {"pvscsi", 0, 0, 0, 7, VMCFG_HW_PLATFORM_SERVER},
   {nullptr, 0, 0, 0, 0, 0},
};
const Subtype kNicSubtypes[] = {
   {"vlance", CLASS_REPLAY_SAFE, 0, 0, 1, ANY},
   {"qornet", 0, 0, 0, 4, ANY},
   {"e1000", CLASS_REPLAY_SAFE, 0, 0, 5, ANY},
   {"qornet3", 0, 0, 0, 7, ANY},
   {nullptr, 0, 0, 0, 0, 0},
};
const Subtype kSoundSubtypes[] = {
   {"sb16", CLASS_REPLAY_SAFE, 0, 0, 1, ANY},
   {VMCFG_HW_ES1371, CLASS_REPLAY_SAFE, 0, 0, 4, ANY},
   {"hdaudio", 0, 0, 0, 7, VMCFG_HW_PLATFORM_HOSTED},
   {nullptr, 0, 0, 0, 0, 0},
};
const ChildType kIdeChildTypes[] = {
   {"disk", 1, ANY},        {"ata-hardDisk", 1, ANY}, {"plainDisk", 1, ANY},
   {"rawDisk", 1, ANY},     {"cdrom-image", 1, ANY},  {"cdrom-raw", 1, ANY},
   {"atapi-cdrom", 3, ANY}, {nullptr, 0, 0},
};
const ChildType kScsiChildTypes[] = {
   {"disk", 1, ANY},
   {"scsi-hardDisk", 1, ANY},
   {"plainDisk", 1, ANY},
   {"rawDisk", 1, ANY},
   {"scsi-passthru-rdm", 4, VMCFG_HW_PLATFORM_SERVER},
   {"scsi-nonpassthru-rdm", 4, VMCFG_HW_PLATFORM_SERVER},
   {"cdrom-image", 1, ANY},
   {"cdrom-raw", 1, ANY},
   {"scsi-cdrom", 1, ANY},
   {"scsi-passthru", 2, ANY},
   {nullptr, 0, 0},
};

/* In check order: the slot budget goes to the classes first in this table. */
const DeviceClass kClasses[] = {
   {"ethernet", 0, CLASS_TAKES_SLOT, 0, 10, 0, 0, kNicSubtypes, nullptr, 1, 0},
   {"sound", 0, CLASS_TAKES_SLOT, 0, 1, 0, 0, kSoundSubtypes, nullptr, 1, 0},
   {"ide", 2, CLASS_REPLAY_SAFE, 0, 2, 0, 2, nullptr, kIdeChildTypes, 1, 0},
   {"scsi", 0, CLASS_TAKES_SLOT | CLASS_REPLAY_SAFE, 0, 4, 0, 16, kScsiSubtypes,
    kScsiChildTypes, 1, 0},
   {"floppy", 1, CLASS_REPLAY_SAFE, 0, 2, 0, 0, nullptr, nullptr, 1, 0},
   {"svga", 0, CLASS_REPLAY_SAFE, 0, 1, 0, 0, nullptr, nullptr, 1, 0},
   {VMCFG_HW_USB, 0, CLASS_TAKES_SLOT | CLASS_REPLAY_SAFE, 0, 1, 0, 0, nullptr, nullptr, 4, 0},
   {VMCFG_HW_EHCI, 0, CLASS_TAKES_SLOT, 0, 1, 0, 0, nullptr, nullptr, 7, 0},
   {"serial", 0, CLASS_REPLAY_SAFE, 0, 4, 0, 0, nullptr, nullptr, 1, 0},
   {"parallel", 0, CLASS_REPLAY_SAFE, 0, 3, 0, 0, nullptr, nullptr, 1, 0},
   {"pciBridge", 0, CLASS_REPLAY_SAFE, 0, 15, 0, 0, nullptr, nullptr, 6, 0},
   {"pciPassthru", 0, CLASS_TAKES_SLOT, 0, 2, 0, 0, nullptr, nullptr, 7, 0},
   {"dorp0", 0, CLASS_REPLAY_SAFE, 0, 1, 0, 0, nullptr, nullptr, 7, 0},
   {nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0, 0},
};

/* Below version 6 this class has three instances only. */
const char kNarrowClass[] = "ethernet";
/* The instance a version-3 configuration holds without saying so. */
const char kImplicitDevice[] = "svga";
/* Its boolean that an upgrade to version 6 turns on. */
const char kImplicitDeviceEnable[] = "svga.autodetect";
/* The back-end kind of serial ports that versions below 7 lack. */
const char kSerialNewBackend[] = "network";
/* Above 1, recording and replay cannot run the machine. */
const char kReplayCountKey[] = "numvcpus";
// Switches that count as a problem only when they are TRUE; a key that is absent or FALSE is left
// alone.
const char *const kHotPlugKeys[] = {"vcpu.hotadd", "vcpu.hotremove", "mem.hotadd"};
const char kDisplayEnableKey[] = "svga.autodetect";
const char kDisplayCountKey[] = "svga.numDisplays";
// Reported only when more than one display is configured; see the display step of
// VmCfgHwCheck_CheckConfig.
const char *const kDisplaySizeKeys[] = {"svga.maxWidth", "svga.maxHeight", "svga.vramSize"};
/* The second controller an upgrade to version 7 adds, and the guest-dependent switch. */
const char kVersion7DevicePresence[] = "ehci.present";
const char kGuestGroupSwitchDevice[] = "mem";
const char kGuestGroupSwitch[] = "mem.hotadd";

char *
CopyOrDie(const std::string &text)
{
   // The copy comes from malloc because the problem and addition lists are handed to callers and
   // later released with free().
   char *copy = strdup(text.c_str());
   if (copy == nullptr) {
      MEM_ALLOC_PANIC();
   }
   return copy;
}

bool
Exists(Dictionary *dict, const char *key)
{
   return !Dictionary_IsEntryDefault(dict, key);
}

bool
IsPresent(Dictionary *dict, const std::string &key)
{
   // An absent key counts as not present. The key is passed as an argument to "%s", never as the
   // format itself, so a percent sign in it would not be interpreted.
   return Exists(dict, key.c_str()) && Dictionary_GetBoolF(dict, false, "%s", key.c_str());
}

/* The string value of key, or "" when absent or NULL (then *has is false). */
std::string
ReadText(Dictionary *dict, const std::string &key, bool *has)
{
   *has = false;
   if (!Exists(dict, key.c_str())) {
      return "";
   }
   char *text = Dictionary_GetStringFmt(dict, nullptr, "%s", key.c_str());
   std::string out = text != nullptr ? text : "";
   *has = text != nullptr;
   free(text);
   return out;
}

// What one run of the check carries from class to class. The current version decides what a
// missing type key means; the target version and the platform decide what is allowed. slots only
// goes down, so the order of the checks affects the result.
struct CheckState {
   Dictionary *dict;
   uint32_t current;
   uint32_t target;
   uint32_t platform;
   bool replay;
   int slots;
   ItemArray problems;
};

void
AddProblem(CheckState *s, const std::string &key, int kind)
{
   // Each entry owns its copy of the key and is marked fixable, so VmCfgHwCheck_ApplyFixes will
   // act on it.
   VmCfgHwProblem p = {CopyOrDie(key), kind, 1};
   if (!ItemArray_Append(&s->problems, &p)) {
      MEM_ALLOC_PANIC();
   }
}

std::string
InstanceName(const DeviceClass *c, int i)
{
   return c->instanceCount == 1 ? std::string(c->name) : c->name + std::to_string(i);
}

/*
 * The entry of a subtype or child type table (ended by a NULL name) that
 * the key names, or with no name the first the current version has.
 */
template <typename T>
const T *
FindKind(const T *table, bool named, const std::string &name, uint32_t current)
{
   for (const T *t = table; t->name != nullptr; t++) {
      // A named lookup ignores versions, so the caller must still compare the entry found with the
      // target version. Only the unnamed lookup filters, and by the current version: an
      // "ethernet0" without a type is "vlance", whose minimum version is 1.
      if (named ? strcasecmp(t->name, name.c_str()) == 0 : t->minVersion <= current) {
         return t;
      }
   }
   return nullptr;
}

// Returns 0 when the target version can hold the instance, otherwise the kind of problem. Limits
// on the version and the platform are tested before replay, so a device that fails both is
// reported as an adapter problem.
int
InstanceKind(CheckState *s, const DeviceClass *c, int i, const std::string &instance)
{
   int limit = c->instanceCount;
   if (s->target < c->minVersion) {
      // A class newer than the target has no valid index at all: for target version 3, "usb" (from
      // version 4) gets limit 0 and even index 0 is refused. For target 5, ethernet0 to ethernet2
      // pass and ethernet3 does not.
      limit = 0;
   } else if (strcmp(c->name, kNarrowClass) == 0 && s->target < 6) {
      limit = 3;
   }
   if (i >= limit) {
      Log_Message("VmCfgHwCheck: %s index %d is beyond the %d the version allows\n", c->name,
                  i, limit);
      return VMCFG_HW_PROBLEM_ADAPTER;
   }
   bool replaySafe = (c->flags & CLASS_REPLAY_SAFE) != 0;
   if (c->subtypes != nullptr) {
      bool has;
      std::string name = ReadText(s->dict, instance + ".virtualDev", &has);
      const Subtype *found = FindKind(c->subtypes, has, name, s->current);
      // A type name the table does not know is a problem too, since nothing says which versions
      // have it.
      if (found == nullptr) {
         return VMCFG_HW_PROBLEM_ADAPTER;
      }
      // The class flag gives way to the subtype's here. "ethernet" has no replay flag of its own,
      // yet an "e1000" card passes a replay check while a "qornet" card does not.
      replaySafe = (found->flags & CLASS_REPLAY_SAFE) != 0;
      if (s->target < found->minVersion || (found->platformMask & s->platform) == 0) {
         return VMCFG_HW_PROBLEM_ADAPTER;
      }
   }
   return s->replay && !replaySafe ? VMCFG_HW_PROBLEM_REPLAY : 0;
}

void
CheckChildren(CheckState *s, const DeviceClass *c, const std::string &instance, int parentKind)
{
   if (c->childTypes == nullptr) {
      return;
   }
   for (int j = 0; j < c->childCount; j++) {
      std::string child = instance + ":" + std::to_string(j);
      std::string presence = child + ".present";
      if (!IsPresent(s->dict, presence)) {
         continue;
      }
      // Children cannot outlive their controller: when the parent has a problem, every present
      // child is reported with the parent's kind and its own type is not looked at. If "scsi0"
      // finds no slot, "scsi0:0.present" is listed as a slot problem as well.
      if (parentKind != 0) {
         AddProblem(s, presence, parentKind);
         continue;
      }
      bool has;
      // The child's type is resolved with the current version but judged by the target.
      // "atapi-cdrom" needs version 3, so going down to version 2 reports the child while its
      // controller stays.
      std::string kind = ReadText(s->dict, child + ".deviceType", &has);
      const ChildType *found = FindKind(c->childTypes, has, kind, s->current);
      if (found == nullptr || found->minVersion > s->target ||
          (found->platformMask & s->platform) == 0) {
         AddProblem(s, presence, VMCFG_HW_PROBLEM_DEVICE_BACKEND);
      }
   }
}

void
CheckInstance(CheckState *s, const DeviceClass *c, int i)
{
   std::string instance = InstanceName(c, i);
   std::string presence = instance + ".present";
   if (i >= c->alwaysPresent && !IsPresent(s->dict, presence)) {
      // Only an absent key makes the device implicit; an explicit FALSE in a version-3
      // configuration still means there is none.
      bool implicit = instance == kImplicitDevice && s->current == 3 &&
                      !Exists(s->dict, presence.c_str());
      if (!implicit) {
         return;
      }
      // The check writes to the dictionary here. The key becomes explicit, so the device is still
      // seen once the configuration is no longer at version 3, and a fix finds a key to act on.
      Dictionary_SetBoolF(s->dict, true, "%s", presence.c_str());
   }
   int kind = InstanceKind(s, c, i, instance);
   // Only an instance without another problem takes a slot, so a refused device does not use up
   // the budget of a later one. With 5 slots, four network cards and a sound card take them all,
   // and "scsi0" is then reported for want of a slot.
   if (kind == 0 && (c->flags & CLASS_TAKES_SLOT) != 0) {
      if (s->slots > 0) {
         s->slots--;
      } else {
         kind = VMCFG_HW_PROBLEM_PCI_SLOTS;
      }
   }
   if (kind != 0) {
      AddProblem(s, presence, kind);
   }
   // This runs even when kind is 0, because a sound controller can still have a child whose type
   // the target lacks.
   CheckChildren(s, c, instance, kind);
}

}  // namespace

const char *
VmCfgHwCheck_ProblemKindName(int kind)
{
   switch (kind) {
   case VMCFG_HW_PROBLEM_ADAPTER:
      return "ADAPTER";
   case VMCFG_HW_PROBLEM_DEVICE_BACKEND:
      return "DEVICE_BACKEND";
   case VMCFG_HW_PROBLEM_PCI_SLOTS:
      return "PCI_SLOTS";
   case VMCFG_HW_PROBLEM_REPLAY:
      return "REPLAY";
   default:
      return "UNKNOWN";
   }
}

// The name is compared without regard to case. A name missing from kFeatures is logged and counts
// as unsupported, so a new feature needs its row before any code asks for it.
bool
VmCfgHwCheck_LookupDevice(uint32_t hwVersion, uint32_t platformMask, const char *name)
{
   for (const Feature *f = kFeatures; f->name != nullptr; f++) {
      if (strcasecmp(f->name, name) == 0) {
         return hwVersion >= f->minVersion && (f->platformMask & platformMask) != 0;
      }
   }
   Log_Warning("VmCfgHwCheck: unknown feature \"%s\"\n", name);
   return false;
}

bool
VmCfgHwCheck_IsFeatureSupported(uint32_t hwVersion, const char *name)
{
   return VmCfgHwCheck_LookupDevice(hwVersion, VMCFG_HW_PLATFORM_ANY, name);
}

// Walks the device classes first, then the settings that belong to no class entry. The return
// value is the number of problems; the array in *problems and its keys belong to the caller, who
// releases them with VmCfgHwCheck_FreeProblems and the same count.
int
VmCfgHwCheck_CheckConfig(Dictionary *dict, uint32_t currentVersion, uint32_t targetVersion,
                         uint32_t platformMask, bool replay, VmCfgHwProblem **problems)
{
   CheckState s = {dict, currentVersion, targetVersion, platformMask, replay, 0, {}};
   ItemArray_Reset(&s.problems, 0, sizeof(VmCfgHwProblem));
   // The budget follows the target version: 65 slots once it has "pcieRootPort" (version 7), 5
   // below that.
   s.slots = VmCfgHwCheck_IsFeatureSupported(targetVersion, kSlotExpansionFeature) ? 65 : 5;

   for (const DeviceClass *c = kClasses; c->name != nullptr; c++) {
      for (int i = 0; i < c->instanceCount; i++) {
         CheckInstance(&s, c, i);
      }
   }
   // The class table has no subtypes for "serial", so the back-end is tested here. The four ports
   // match the class's instance count; raising one means raising the other.
   if (targetVersion < 7) {
      for (int port = 0; port < 4; port++) {
         std::string stem = "serial" + std::to_string(port);
         bool has;
         if (IsPresent(dict, stem + ".present") &&
             strcasecmp(ReadText(dict, stem + ".fileType", &has).c_str(), kSerialNewBackend) ==
                0) {
            AddProblem(&s, stem + ".present", VMCFG_HW_PROBLEM_DEVICE_BACKEND);
         }
      }
   }
   // The problem carries the count key itself and not a "present" key, which is why the fix has a
   // separate case for it.
   if (replay && Exists(dict, kReplayCountKey) &&
       Dictionary_GetLongF(dict, 1, "%s", kReplayCountKey) > 1) {
      AddProblem(&s, kReplayCountKey, VMCFG_HW_PROBLEM_REPLAY);
   }
   if (!VmCfgHwCheck_IsFeatureSupported(targetVersion, kHotPlugFeature)) {
      for (const char *key : kHotPlugKeys) {
         if (IsPresent(dict, key)) {
            AddProblem(&s, key, VMCFG_HW_PROBLEM_DEVICE_BACKEND);
         }
      }
   }
   if (!VmCfgHwCheck_IsFeatureSupported(targetVersion, kDisplayFeature)) {
      if (IsPresent(dict, kDisplayEnableKey)) {
         AddProblem(&s, kDisplayEnableKey, VMCFG_HW_PROBLEM_DEVICE_BACKEND);
      }
      // The display count is reported whenever it is set, even at 1. The size keys follow only
      // above 1: with a count of 2 and "svga.maxWidth" set, both keys are listed; with a count of
      // 1 only the count is.
      if (Exists(dict, kDisplayCountKey)) {
         AddProblem(&s, kDisplayCountKey, VMCFG_HW_PROBLEM_DEVICE_BACKEND);
         if (Dictionary_GetLongF(dict, 1, "%s", kDisplayCountKey) > 1) {
            for (const char *key : kDisplaySizeKeys) {
               if (Exists(dict, key)) {
                  AddProblem(&s, key, VMCFG_HW_PROBLEM_DEVICE_BACKEND);
               }
            }
         }
      }
   }
   // The list keeps its entries as raw bytes, so the count is the byte size divided by the entry
   // size. It is taken before the buffer is detached from the list.
   int count = (int)(s.problems.buf.size / sizeof(VmCfgHwProblem));
   *problems = static_cast<VmCfgHwProblem *>(ByteBuf_Detach(&s.problems.buf));
   return count;
}

void
VmCfgHwCheck_ApplyFixes(Dictionary *dict, const VmCfgHwProblem *problems, int count)
{
   for (int i = 0; i < count; i++) {
      const VmCfgHwProblem *p = &problems[i];
      if (!p->fixable) {
         continue;
      }
      // Setting an absent key would add a line to the configuration, so such a problem is only
      // logged.
      if (!Exists(dict, p->key)) {
         Log_Message("VmCfgHwCheck: %s is not in the configuration; nothing to fix\n", p->key);
      } else if (strstr(p->key, "svga") != nullptr || strstr(p->key, "numvcpus") != nullptr) {
         // These keys hold counts and sizes as well as switches, for which FALSE would be no
         // sensible value. They are removed and so return to their defaults, while a key such as
         // "scsi0.present" is set to FALSE below.
         Dictionary_UnsetF(dict, "%s", p->key);
      } else {
         Dictionary_SetBoolF(dict, false, "%s", p->key);
      }
   }
}

// The count must be the one returned with the array, since the array has no end mark.
void
VmCfgHwCheck_FreeProblems(VmCfgHwProblem *problems, int count)
{
   for (int i = 0; i < count; i++) {
      free(problems[i].key);
   }
   free(problems);
}

namespace {

/* Additions under construction: each device's settings in order. */
struct AdditionList {
   // The records hold plain pointers, so destroying the vector frees none of the strings.
   // Ownership passes to the caller with the final copy.
   std::vector<VmCfgHwAddition> records;

   // Keys and values are copied, so the caller's strings need to live only until this returns. A
   // null value is kept as null and later means that the key is to be removed.
   void Add(const char *device, const std::vector<std::pair<std::string, const char *>> &settings)
   {
      VmCfgHwAddition a;
      a.device = CopyOrDie(device);
      a.count = (int)settings.size();
      a.settings = static_cast<VmCfgHwSetting *>(MEM_CALLOC_OR_DIE(settings.size(),
                                                                 sizeof(VmCfgHwSetting)));
      for (size_t i = 0; i < settings.size(); i++) {
         a.settings[i].key = CopyOrDie(settings[i].first);
         a.settings[i].value =
            settings[i].second != nullptr ? CopyOrDie(settings[i].second) : nullptr;
      }
      records.push_back(a);
   }
};

}  // namespace

// Collects what an upgrade should add and leaves the dictionary as it is;
// VmCfgHwCheck_ApplyAdditions makes the changes. Both steps below can apply: going from version 4
// to 7 collects the version 6 additions and then those of version 7, going from 6 to 7 only the
// latter.
int
VmCfgHwCheck_UpgradeAdditions(Dictionary *dict, uint32_t currentVersion, uint32_t targetVersion,
                              uint32_t platform, VmCfgHwAddition **additions)
{
   (void)platform;   /* the additions are the same on every platform */
   AdditionList list;
   if (!VmCfgHwCheck_IsFeatureSupported(currentVersion, kVersion6Feature) && targetVersion >= 6) {
      if (!IsPresent(dict, "pciBridge0.present")) {
         // The null value removes any slot number already stored for the bridge.
         list.Add("pciBridge0", {{"pciBridge0.present", "TRUE"},
                                 {"pciBridge0.pciSlotNumber", nullptr}});
      }
      std::string presence = std::string(kImplicitDevice) + ".present";
      // The same rule for the implicit device as in CheckInstance, but without writing the key: in
      // version 3 an absent key means present.
      bool present = IsPresent(dict, presence) ||
                     (currentVersion == 3 && !Exists(dict, presence.c_str()));
      if (present && !IsPresent(dict, kImplicitDeviceEnable)) {
         list.Add(kImplicitDevice, {{kImplicitDeviceEnable, "TRUE"}});
      }
   }
   if (!VmCfgHwCheck_IsFeatureSupported(currentVersion, kVersion7Feature) && targetVersion >= 7) {
      // Bridges 4 to 7 get the slots 21 to 24 (4 + 17 = 21). A bridge that is already present is
      // skipped whole, so its own type and slot number are kept.
      for (unsigned n = 4; n <= 7; n++) {
         std::string name = "pciBridge" + std::to_string(n);
         if (!IsPresent(dict, name + ".present")) {
            std::string slot = std::to_string(n + 17);
            list.Add(name.c_str(), {{name + ".present", "TRUE"},
                                    {name + ".virtualDev", "pcieRootPort"},
                                    {name + ".pciSlotNumber", slot.c_str()},
                                    {name + ".functions", "8"}});
         }
      }
      if (!IsPresent(dict, kVersion7DevicePresence)) {
         list.Add(VMCFG_HW_EHCI, {{kVersion7DevicePresence, "TRUE"}});
      }
      // For guests of this group the switch is forced off when it is absent or TRUE. An explicit
      // FALSE needs no addition.
      if (GuestOS_IsInGroup(VmCfgHwCheck_GuestOsId(dict)) &&
          (!Exists(dict, kGuestGroupSwitch) ||
           Dictionary_GetBoolF(dict, false, "%s", kGuestGroupSwitch))) {
         list.Add(kGuestGroupSwitchDevice, {{kGuestGroupSwitch, "FALSE"}});
      }
   }
   *additions = nullptr;
   // With nothing to add, the caller gets a null array and a count of 0.
   if (!list.records.empty()) {
      *additions = static_cast<VmCfgHwAddition *>(
         MEM_ALLOC_OR_DIE(list.records.size() * sizeof(VmCfgHwAddition)));
      // This copies the records with their pointers and not the strings behind them; from here on
      // the caller owns them and releases them with VmCfgHwCheck_FreeAdditions.
      memcpy(*additions, list.records.data(), list.records.size() * sizeof(VmCfgHwAddition));
   }
   return (int)list.records.size();
}

void
VmCfgHwCheck_ApplyAdditions(Dictionary *dict, const VmCfgHwAddition *additions, int count)
{
   for (int i = 0; i < count; i++) {
      for (int j = 0; j < additions[i].count; j++) {
         const VmCfgHwSetting *s = &additions[i].settings[j];
         if (s->value != nullptr) {
            Dictionary_SetF(dict, s->value, "%s", s->key);
         } else {
            Dictionary_UnsetF(dict, "%s", s->key);
         }
      }
   }
}

void
VmCfgHwCheck_FreeAdditions(VmCfgHwAddition *additions, int count)
{
   for (int i = 0; i < count; i++) {
      for (int j = 0; j < additions[i].count; j++) {
         free(additions[i].settings[j].key);
         // The value may be null for a key to be removed, which free() accepts.
         free(additions[i].settings[j].value);
      }
      free(additions[i].settings);
      free(additions[i].device);
   }
   free(additions);
}

uint32_t
VmCfgHwCheck_MaxVcpus(uint32_t hwVersion, uint32_t platform)
{
   if (hwVersion >= 7) {
      return 8;
   }
   // The platform is compared for equality, not tested as a mask, so a mask that combines the
   // server bit with others gets the limits of the other platforms. Below version 7 the server's
   // limit of 4 does not depend on the version.
   if (platform == VMCFG_HW_PLATFORM_SERVER) {
      return 4;
   }
   return hwVersion >= 4 ? 2 : 1;
}

uint32_t
VmCfgHwCheck_MaxMemoryMB(uint32_t hwVersion, uint32_t platform)
{
   bool server = platform == VMCFG_HW_PLATFORM_SERVER;
   if (hwVersion >= 7) {
      return server ? 261120 : 32768;
   }
   if (hwVersion >= 5) {
      return server ? 65532 : 8192;
   }
   // Versions 4 and below share the 3600 MB limit off the server; only the server's limit drops
   // further below version 4, from 65532 to 16384.
   if (hwVersion == 4) {
      return server ? 65532 : 3600;
   }
   return server ? 16384 : 3600;
}

int
VmCfgHwCheck_GuestOsId(Dictionary *dict)
{
   bool has;
   std::string guest = ReadText(dict, "guestOS", &has);
   // The second key is read only when the first has no value. When neither has one the result is
   // -1, and VmCfgHwCheck_UpgradeAdditions passes that on to the group test as it is.
   if (!has) {
      guest = ReadText(dict, "guestOSAltName", &has);
   }
   return has ? GuestOS_GetNumber(guest.c_str()) : -1;
}
