/*
 * vmcfgTranslate.cpp --
 *
 *    Typed translators between a configuration dictionary and a VMDB
 *    configuration tree, choice maps, the device finder, the raw-entry
 *    mirror and the read and write drivers.
 *
 *    The drivers run a fixed chain of section steps, the first negative
 *    status ending the chain. The read chain collects the path of every
 *    device element its steps wrote; after a successful chain every other
 *    element of "dev/#" is removed, so a device that left the file leaves
 *    the tree too.
 */
#include "vmcfg/vmcfgTranslate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "log/log.h"
#include "vmcfg/vmcfgInt.h"

namespace {

std::string
JoinNode(const char *base, const char *name)
{
   std::string path(base);
   if (!path.empty() && path.back() != '/') {
      path += '/';
   }
   path += name;
   return path;
}

}  // namespace

bool
VmCfg_StrEqual(const char *a, const char *b)
{
   return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

/*
 *----------------------------------------------------------------------
 * Tree setters
 *----------------------------------------------------------------------
 */

VmdbError
VmCfg_SetTreeString(VmdbCtx *ctx, const char *node, const char *value)
{
   VmCfgText current;
   if (Vmdb_GetAlloc(ctx, nullptr, node, &current.p) < 0) {
      free(current.p);
      current.p = nullptr;
   }
   if (VmCfg_StrEqual(current.p, value)) {
      return VMDB_S_OK;
   }
   return Vmdb_Set(ctx, node, value != nullptr ? value : "");
}

/*
 * Whether an int or bool node needs writing: it differs, or holds no value
 * of its own. The read's status tells the latter (VMDB_S_OK for a value of
 * the node's own, as Vmdb_IsUnset reads it).
 */
static bool
TreeNeedsWrite(VmdbError readStatus, bool differs)
{
   return differs || readStatus != VMDB_S_OK;
}

VmdbError
VmCfg_SetTreeInt(VmdbCtx *ctx, const char *node, int32_t value)
{
   int32_t current = 0;
   VmdbError err = Vmdb_GetInt(ctx, node, &current);
   if (err < 0 || !TreeNeedsWrite(err, current != value)) {
      return err < 0 ? err : VMDB_S_OK;
   }
   return Vmdb_SetInt(ctx, node, value);
}

VmdbError
VmCfg_SetTreeBool(VmdbCtx *ctx, const char *node, bool value)
{
   bool current = false;
   VmdbError err = Vmdb_GetBool(ctx, node, &current);
   if (err < 0 || !TreeNeedsWrite(err, current != value)) {
      return err < 0 ? err : VMDB_S_OK;
   }
   return Vmdb_SetBool(ctx, node, value);
}

/*
 *----------------------------------------------------------------------
 * Dictionary setters
 *----------------------------------------------------------------------
 */

static VmdbError
SetDictStringWith(const VmCfgDictOps *ops, bool markDefault, const char *key,
                  const char *defaultValue, const char *value, uint8_t *changed)
{
   if (value == nullptr) {
      return VMDB_S_OK;
   }
   auto get = markDefault ? ops->getStringDefault : ops->getString;
   VmCfgText current(get(ops->dictionary, defaultValue, key));
   /* An empty value differs from a key the file does not hold at all. */
   bool emptyForAbsent = current.p == nullptr && value[0] == '\0' &&
                         ops->isUnset(ops->dictionary, key);
   if (!VmCfg_StrEqual(current.p, value) || emptyForAbsent) {
      (markDefault ? ops->setStringDefault : ops->setString)(ops->dictionary, value, key);
      *changed = 1;
   }
   return VMDB_S_OK;
}

VmdbError
VmCfg_SetDictString(const VmCfgDictOps *ops, const char *key, const char *defaultValue,
                    const char *value, uint8_t *changed)
{
   return SetDictStringWith(ops, false, key, defaultValue, value, changed);
}

VmdbError
VmCfg_SetDictStringDefault(const VmCfgDictOps *ops, const char *key, const char *defaultValue,
                           const char *value, uint8_t *changed)
{
   return SetDictStringWith(ops, true, key, defaultValue, value, changed);
}

VmdbError
VmCfg_SetDictBool(const VmCfgDictOps *ops, const char *key, bool defaultValue, bool value,
                  uint8_t *changed)
{
   if (ops->getBool(ops->dictionary, defaultValue, key) != value) {
      ops->setBool(ops->dictionary, value, key);
      *changed = 1;
   }
   return VMDB_S_OK;
}

VmdbError
VmCfg_SetDictLong(const VmCfgDictOps *ops, const char *key, int32_t defaultValue, int32_t value,
                  uint8_t *changed)
{
   if (ops->getLong(ops->dictionary, defaultValue, key) != value) {
      ops->setLong(ops->dictionary, value, key);
      *changed = 1;
   }
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Dictionary to tree
 *----------------------------------------------------------------------
 */

VmdbError
VmCfg_KeyToNodeString(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                      const char *defaultValue)
{
   VmCfgText value(ops->getString(ops->dictionary, defaultValue, key));
   VmdbError err = VmCfg_SetTreeString(ctx, node, value.p);
   if (err == VMDB_E_TYPE_MISMATCH && defaultValue != nullptr) {
      Log_Warning("VmCfg: value \"%s\" of %s does not suit its setting; using \"%s\"\n",
                  value.p != nullptr ? value.p : "", key, defaultValue);
      err = VmCfg_SetTreeString(ctx, node, defaultValue);
   }
   return err;
}

VmdbError
VmCfg_KeyToNodeBool(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                    bool defaultValue)
{
   return VmCfg_SetTreeBool(ctx, node, ops->getBool(ops->dictionary, defaultValue, key));
}

VmdbError
VmCfg_KeyToNodeBoolDefault(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                           const char *key, bool defaultValue)
{
   return VmCfg_SetTreeBool(ctx, node, ops->getBoolDefault(ops->dictionary, defaultValue, key));
}

VmdbError
VmCfg_KeyToNodeLong(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                    int32_t defaultValue)
{
   return VmCfg_SetTreeInt(ctx, node, ops->getLong(ops->dictionary, defaultValue, key));
}

VmdbError
VmCfg_KeyToNodeChoice(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                      const char *defaultValue, const VmCfgChoiceMap *map)
{
   std::vector<const char *> allowed;
   for (const VmCfgChoiceMap *p = map; p->cfgText != nullptr; p++) {
      allowed.push_back(p->cfgText);
   }
   allowed.push_back(nullptr);
   VmCfgText text(ops->getChoice(ops->dictionary, defaultValue, allowed.data(), key));
   const VmCfgChoiceMap *p = map;
   while (p->cfgText != nullptr && (text.p == nullptr || strcasecmp(p->cfgText, text.p) != 0)) {
      p++;
   }
   if (p->vmdbText == nullptr) {
      return VMDB_S_OK;
   }
   return VmCfg_SetTreeString(ctx, node, p->vmdbText);
}

/*
 *----------------------------------------------------------------------
 * Tree to dictionary
 *----------------------------------------------------------------------
 */

static VmdbError
NodeToKeyStringWith(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, bool markDefault,
                    const char *key, const char *defaultValue, uint8_t *changed)
{
   VmCfgText text;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, node, &text.p);
   if (err < 0) {
      return err;
   }
   const char *value = text.p;
   if (value == nullptr) {
      /* The read's status tells whether the node holds a value of its own. */
      if (err != VMDB_S_OK) {
         return VMDB_S_OK;   /* never held a value: nothing to write */
      }
      value = "";
   }
   return SetDictStringWith(ops, markDefault, key, defaultValue, value, changed);
}

VmdbError
VmCfg_NodeToKeyString(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                      const char *defaultValue, uint8_t *changed)
{
   return NodeToKeyStringWith(ctx, node, ops, false, key, defaultValue, changed);
}

VmdbError
VmCfg_NodeToKeyStringDefault(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                             const char *key, const char *defaultValue, uint8_t *changed)
{
   return NodeToKeyStringWith(ctx, node, ops, true, key, defaultValue, changed);
}

static VmdbError
NodeToKeyBoolWith(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, bool markDefault,
                  const char *key, bool defaultValue, uint8_t *changed)
{
   bool value = false;
   VmdbError err = Vmdb_GetBool(ctx, node, &value);
   if (err < 0) {
      return err;
   }
   auto get = markDefault ? ops->getBoolDefault : ops->getBool;
   if (get(ops->dictionary, defaultValue, key) != value) {
      (markDefault ? ops->setBoolDefault : ops->setBool)(ops->dictionary, value, key);
      *changed = 1;
   }
   return VMDB_S_OK;
}

VmdbError
VmCfg_NodeToKeyBool(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                    bool defaultValue, uint8_t *changed)
{
   return NodeToKeyBoolWith(ctx, node, ops, false, key, defaultValue, changed);
}

VmdbError
VmCfg_NodeToKeyBoolDefault(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                           const char *key, bool defaultValue, uint8_t *changed)
{
   return NodeToKeyBoolWith(ctx, node, ops, true, key, defaultValue, changed);
}

VmdbError
VmCfg_NodeToKeyLong(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                    int32_t defaultValue, uint8_t *changed)
{
   int32_t value = 0;
   VmdbError err = Vmdb_GetInt(ctx, node, &value);
   if (err < 0) {
      return err;
   }
   return VmCfg_SetDictLong(ops, key, defaultValue, value, changed);
}

VmdbError
VmCfg_NodeToKeyInt64(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                     int64_t defaultValue, uint8_t *changed)
{
   int64_t value = 0;
   VmdbError err = Vmdb_GetInt64(ctx, node, &value);
   if (err < 0) {
      return err;
   }
   if (ops->getInt64(ops->dictionary, defaultValue, key) != value) {
      ops->setInt64(ops->dictionary, value, key);
      *changed = 1;
   }
   return VMDB_S_OK;
}

/* A choice node's text (nullptr when it has none) written to key through the map. */
static VmdbError
ChoiceTextToKey(const char *text, const VmCfgDictOps *ops, const char *key,
                const char *defaultValue, const VmCfgChoiceMap *map, uint8_t *changed)
{
   if (text == nullptr) {
      return VMDB_E_FAIL;
   }
   for (const VmCfgChoiceMap *p = map; p->vmdbText != nullptr; p++) {
      if (strcmp(p->vmdbText, text) == 0) {
         return VmCfg_SetDictString(ops, key, defaultValue, p->cfgText, changed);
      }
   }
   return VMDB_E_NOT_FOUND;
}

VmdbError
VmCfg_NodeToKeyChoice(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops, const char *key,
                      const char *defaultValue, const VmCfgChoiceMap *map, uint8_t *changed)
{
   VmCfgText text;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, node, &text.p);
   if (err < 0) {
      return err;
   }
   return ChoiceTextToKey(text.p, ops, key, defaultValue, map, changed);
}

VmdbError
VmCfgNodeToKeyHeldChoice(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                         const char *key, const char *defaultValue, const VmCfgChoiceMap *map,
                         uint8_t *changed)
{
   VmCfgText text;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, node, &text.p);
   if (err < 0) {
      return err;
   }
   /* The read's status tells whether the node holds a value of its own. */
   if (err != VMDB_S_OK && ops->isUnset(ops->dictionary, key)) {
      return VMDB_S_OK;
   }
   return ChoiceTextToKey(text.p, ops, key, defaultValue, map, changed);
}

/*
 *----------------------------------------------------------------------
 * Device finder
 *----------------------------------------------------------------------
 */

void
VmCfgDeviceList::Scan()
{
   scanned_ = true;
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetNextSibling(ctx_, "dev/#", element);
   while (err == VMDB_S_OK) {
      Device d;
      d.element = element;
      char cls[256];
      d.hasClass = Vmdb_Get(ctx_, JoinNode(element, "class").c_str(), cls, sizeof cls) >= 0;
      if (d.hasClass) {
         d.className = cls;
      }
      devices_.push_back(std::move(d));
      err = Vmdb_GetNextSibling(ctx_, element, element);
   }
   scanStatus_ = err < 0 ? err : VMDB_S_OK;
}

/* Whether the element's class subtree holds number at name; a failed read is no match. */
bool
VmCfgDeviceList::NumberIs(const Device &d, Number *n, const char *name, int32_t number)
{
   if (!n->read) {
      n->read = true;
      std::string path =
         JoinNode(JoinNode(JoinNode(d.element.c_str(), "class").c_str(), d.className.c_str())
                     .c_str(),
                  name);
      n->ok = Vmdb_GetInt(ctx_, path.c_str(), &n->value) >= 0;
   }
   return n->ok && n->value == number;
}

VmdbError
VmCfgDeviceList::Find(const char *className, const int32_t *bus, const int32_t *index, char *path)
{
   if (!scanned_) {
      Scan();
   }
   const Device *remembered = nullptr;
   for (Device &d : devices_) {
      /* The class rules most devices out: only a match reads more of the element. */
      bool match = d.hasClass && d.className == className;
      if (match && index != nullptr) {
         match = NumberIs(d, &d.ix, "ix", *index) &&
                 (bus == nullptr || NumberIs(d, &d.ctlrIx, "ctlrIx", *bus));
      }
      if (!match) {
         continue;
      }
      if (!d.presentRead) {
         d.presentRead = true;
         if (Vmdb_GetBool(ctx_, JoinNode(d.element.c_str(), "present").c_str(), &d.present) <
             0) {
            d.present = false;
         }
      }
      if (d.present) {
         snprintf(path, VMDB_PATH_SIZE, "%s", d.element.c_str());
         return VMDB_S_OK;
      }
      remembered = &d;
   }
   if (scanStatus_ < 0) {
      return scanStatus_;
   }
   if (remembered == nullptr) {
      return 2;
   }
   snprintf(path, VMDB_PATH_SIZE, "%s", remembered->element.c_str());
   return VMDB_S_OK;
}

VmdbError
VmdbVmCfgUtil_FindDevice(VmdbCtx *ctx, const char *className, const int32_t *bus,
                         const int32_t *index, char *path)
{
   VmCfgDeviceList devices(ctx);
   return devices.Find(className, bus, index, path);
}

/*
 *----------------------------------------------------------------------
 * Raw entries
 *----------------------------------------------------------------------
 */

/* The key/value list of the raw configuration tree's value node. */
static const char kRawList[] = "all";

namespace {
struct RawEntryState {
   VmdbCtx *ctx;
   VmdbError status;
};
}  // namespace

bool
VmCfg_IsSecretEntry(const char *key)
{
   size_t len = strlen(key);
   return strcasecmp(key, "dataFileKey") == 0 || strcasecmp(key, "ancestorDataFileKeys") == 0 ||
          (len >= 5 && strcasecmp(key + len - 4, ".key") == 0) ||
          (len >= 10 && strcasecmp(key + len - 9, ".password") == 0);
}

void
VmCfg_AddRawEntry(const char *key, const char *value, int index, void *data)
{
   RawEntryState *state = static_cast<RawEntryState *>(data);
   if (state->status < 0 || VmCfg_IsSecretEntry(key)) {
      return;
   }
   char element[64];
   snprintf(element, sizeof element, "%s/#%x", kRawList, (unsigned)index);
   VmdbError err = Vmdb_Set(state->ctx, JoinNode(element, "key").c_str(), key);
   if (err >= 0) {
      err = Vmdb_Set(state->ctx, JoinNode(element, "value").c_str(),
                     value != nullptr ? value : "");
   }
   if (err < 0) {
      state->status = err;
   }
}

VmdbError
VmCfg_DictToRawEntries(const VmCfgDictOps *ops, VmdbCtx *ctx)
{
   RawEntryState state = {ctx, Vmdb_Unset(ctx, kRawList)};
   if (state.status >= 0) {
      state.status = VMDB_S_OK;
      ops->iterate(ops->dictionary, VmCfg_AddRawEntry, &state, false);
   }
   if (state.status < 0) {
      Log_Message("VmCfg: cannot mirror the raw configuration entries: %s\n",
                  Vmdb_GetErrorText(state.status));
   }
   return state.status;
}

VmdbError
VmCfg_RawEntriesToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed)
{
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetNextSibling(ctx, JoinNode(kRawList, "#").c_str(), element);
   while (err == VMDB_S_OK) {
      VmCfgText key;
      VmCfgText value;
      err = Vmdb_GetAlloc(ctx, nullptr, JoinNode(element, "key").c_str(), &key.p);
      if (err >= 0) {
         err = Vmdb_GetAlloc(ctx, nullptr, JoinNode(element, "value").c_str(), &value.p);
      }
      if (err < 0) {
         break;
      }
      if (key.p != nullptr) {
         ops->setExtraString(ops->dictionary, value.p != nullptr ? value.p : "", key.p);
      }
      err = Vmdb_GetNextSibling(ctx, element, element);
   }
   *changed = 1;
   if (err < 0) {
      Log_Message("VmCfg: cannot write the raw configuration entries: %s\n",
                  Vmdb_GetErrorText(err));
      return err;
   }
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Drivers
 *----------------------------------------------------------------------
 */

namespace {

VmdbError
ReadNvramFileExists(VmCfgReadArgs *a)
{
   return VmCfg_KeyToNodeBool(a->ctx, "nvramFileExists", a->ops, "nvramFileExists", false);
}

VmdbError
WriteNvramFileExists(const VmCfgWriteArgs *a)
{
   return VmCfg_NodeToKeyBool(a->ctx, "nvramFileExists", a->ops, "nvramFileExists", false,
                              a->changed);
}

struct ReadStep {
   const char *name;   /* named in the failure line */
   VmdbError (*read)(VmCfgReadArgs *a);
};

struct WriteStep {
   const char *name;
   VmdbError (*write)(const VmCfgWriteArgs *a);
};

/*
 * The section steps of each direction in chain order. The undo point
 * runs a second time after "nvramFileExists"; it changes nothing then.
 */
const ReadStep kReadSteps[] = {
   {"processors", VmCfgReadProcessors},
   {"recording device", VmCfgReadPresenceOnly},
   {"SCSI controllers", VmCfgReadScsiControllers},
   {"memory", VmCfgReadMemory},
   {"IDE devices", VmCfgReadIdeDevices},
   {"SCSI devices", VmCfgReadScsiDevices},
   {"floppy drives", VmCfgReadFloppies},
   {"Ethernet adapters", VmCfgReadEthernet},
   {"USB controller", VmCfgReadUsbController},
   {"sound card", VmCfgReadSound},
   {"display", VmCfgReadDisplay},
   {"serial ports", VmCfgReadSerialPorts},
   {"parallel ports", VmCfgReadParallelPorts},
   {"PCI bridges", VmCfgReadPciBridges},
   {"PCI devices", VmCfgReadPciPassthru},
   {"Dorp device", VmCfgReadDorp},
   {"general settings", VmCfgReadGeneral},
   {"rolling tiers", VmCfgReadRollingTiers},
   {"undo point", VmCfgReadUndoPoint},
   {"options", VmCfgReadOptions},
   {"priority", VmCfgReadPriority},
   {"remote display", VmCfgReadRemoteDisplay},
   {"appliance view", VmCfgReadApplianceView},
   {"shared folder usability", VmCfgReadHgfsUsability},
   {"seamless windows", VmCfgReadPlenar},
   {"notification area", VmCfgReadNotificationArea},
   {"read-me files", VmCfgReadReadme},
   {"managed updates", VmCfgReadManagedUpdate},
   {"nvramFileExists", ReadNvramFileExists},
   {"undo point", VmCfgReadUndoPoint},
   {"tools scripts", VmCfgReadToolScripts},
   {"tools policies", VmCfgReadToolPolicies},
   {"tools package", VmCfgReadToolsMarlit},
   {"power options", VmCfgReadPowerOptions},
   {"guest isolation", VmCfgReadGuestIsolation},
   {"shared folders", VmCfgReadSharedFolders},
   {"processor identification masks", VmCfgReadCpuidMasks},
};

const WriteStep kWriteSteps[] = {
   {"processors", VmCfgWriteProcessors},
   {"recording device", VmCfgWritePresenceOnly},
   {"SCSI controllers", VmCfgWriteScsiControllers},
   {"memory", VmCfgWriteMemory},
   {"SCSI devices", VmCfgWriteScsiDevices},
   {"IDE devices", VmCfgWriteIdeDevices},
   {"floppy drives", VmCfgWriteFloppies},
   {"Ethernet adapters", VmCfgWriteEthernet},
   {"USB controller", VmCfgWriteUsbController},
   {"sound card", VmCfgWriteSound},
   {"display", VmCfgWriteDisplay},
   {"serial ports", VmCfgWriteSerialPorts},
   {"parallel ports", VmCfgWriteParallelPorts},
   {"mouse", VmCfgWriteMouse},
   {"PCI bridges", VmCfgWritePciBridges},
   {"PCI devices", VmCfgWritePciPassthru},
   {"Dorp device", VmCfgWriteDorp},
   {"guest isolation", VmCfgWriteGuestIsolation},
   {"general settings", VmCfgWriteGeneral},
   {"rolling tiers", VmCfgWriteRollingTiers},
   {"undo point", VmCfgWriteUndoPoint},
   {"options", VmCfgWriteOptions},
   {"priority", VmCfgWritePriority},
   {"shared folders", VmCfgWriteSharedFolders},
   {"remote display", VmCfgWriteRemoteDisplay},
   {"appliance view", VmCfgWriteApplianceView},
   {"shared folder usability", VmCfgWriteHgfsUsability},
   {"seamless windows", VmCfgWritePlenar},
   {"notification area", VmCfgWriteNotificationArea},
   {"managed updates", VmCfgWriteManagedUpdate},
   {"nvramFileExists", WriteNvramFileExists},
   {"undo point", VmCfgWriteUndoPoint},
   {"tools scripts", VmCfgWriteToolScripts},
   {"tools policies", VmCfgWriteToolPolicies},
   {"tools package", VmCfgWriteToolsMarlit},
   {"power options", VmCfgWritePowerOptions},
   {"processor identification masks", VmCfgWriteCpuidMasks},
};

/* Removes the elements of "dev/#" that the read chain did not write. */
VmdbError
PruneDevices(VmdbCtx *ctx, const std::set<std::string> &created)
{
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetNextSibling(ctx, "dev/#", element);
   while (err == VMDB_S_OK) {
      std::string path(element);
      while (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      if (created.count(path) == 0) {
         err = Vmdb_Unset(ctx, element);
         if (err < 0) {
            return err;
         }
      }
      err = Vmdb_GetNextSibling(ctx, element, element);
   }
   return err < 0 ? err : VMDB_S_OK;
}

}  // namespace

VmdbError
VmdbVmCfgUtil_TranslateToTree(VmdbCtx *ctx, const char *fallbackName, const VmCfgDictOps *ops,
                              uint32_t configVersion, uint32_t hwVersion)
{
   std::set<std::string> created;
   VmCfgReadArgs args = {ctx, ops, fallbackName, configVersion, hwVersion, &created, 0, 0, 0};
   VmdbError err = VMDB_S_OK;
   for (const ReadStep &step : kReadSteps) {
      err = step.read(&args);
      if (err < 0) {
         Log_Message("VmCfg: cannot load the configuration's %s: %s\n", step.name,
                     Vmdb_GetErrorText(err));
         break;
      }
   }
   if (err >= 0) {
      err = PruneDevices(ctx, created);
   }
   if (err < 0) {
      Log_Message("VmCfg: translating the configuration into VMDB failed: %s\n",
                  Vmdb_GetErrorText(err));
      return err;
   }
   return VMDB_S_OK;
}

VmdbError
VmdbVmCfgUtil_Translate(VmdbCtx *ctx, const VmCfgDictOps *ops, uint32_t configVersion,
                        uint32_t hwVersion, uint8_t *changed)
{
   VmCfgDeviceList devices(ctx);
   VmCfgWriteArgs args = {ctx, ops, configVersion, hwVersion, changed, &devices};
   for (const WriteStep &step : kWriteSteps) {
      VmdbError err = step.write(&args);
      if (err < 0) {
         Log_Message("VmCfg: cannot save the configuration's %s: %s\n", step.name,
                     Vmdb_GetErrorText(err));
         Log_Message("VmCfg: translating VMDB into the configuration failed: %s\n",
                     Vmdb_GetErrorText(err));
         return err;
      }
   }
   return VMDB_S_OK;
}
