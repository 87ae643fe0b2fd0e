/*
 * vmcfgInt.h --
 *
 *    Declarations shared inside the VM configuration module only.
 */
#pragma once

#include "vmdb/vmdb.h"

/* Keeps a context's current path and gives it back when the scope ends. */
class VmCfgSavedPath {
public:
   explicit VmCfgSavedPath(VmdbCtx *ctx) : ctx_(ctx)
   {
      ok_ = Vmdb_GetCurrentPath(ctx, path_) >= 0;
   }
   ~VmCfgSavedPath()
   {
      if (ok_) {
         Vmdb_SetCurrentPath(ctx_, path_);
      }
   }
   VmCfgSavedPath(const VmCfgSavedPath &) = delete;
   VmCfgSavedPath &operator=(const VmCfgSavedPath &) = delete;

private:
   VmdbCtx *ctx_;
   char path_[VMDB_PATH_SIZE];
   bool ok_ = false;
};

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vmcfg/vmcfgTranslate.h"

/* What a read step (dictionary to tree) is given. */
struct VmCfgReadArgs {
   VmdbCtx *ctx;
   const VmCfgDictOps *ops;
   const char *fallbackName;
   uint32_t configVersion;
   uint32_t hwVersion;
   std::set<std::string> *createdDevices;   /* element paths, without the trailing '/' */
   int disks;                                /* disks and CD-ROMs numbered so far, IDE first */
   int cdroms;
   int passthrus;                            /* SCSI passthrough devices numbered so far */
};

/*
 * The elements of "dev/#" below the current path of ctx, searched as
 * VmdbVmCfgUtil_FindDevice searches them: the elements and their classes
 * read on the first search, an element's numbers and presence on the
 * first search that needs them, every later search served from what was
 * read. The tree's device elements must stay as they are while the list
 * serves.
 */
class VmCfgDeviceList {
public:
   explicit VmCfgDeviceList(VmdbCtx *ctx) : ctx_(ctx) {}
   VmCfgDeviceList(const VmCfgDeviceList &) = delete;
   VmCfgDeviceList &operator=(const VmCfgDeviceList &) = delete;
   /* As VmdbVmCfgUtil_FindDevice. */
   VmdbError Find(const char *className, const int32_t *bus, const int32_t *index, char *path);

private:
   struct Number {
      bool read = false;
      bool ok = false;
      int32_t value = 0;
   };
   struct Device {
      std::string element;
      bool hasClass = false;
      std::string className;
      Number ix;
      Number ctlrIx;
      bool presentRead = false;
      bool present = false;
   };
   void Scan();
   bool NumberIs(const Device &d, Number *n, const char *name, int32_t number);

   VmdbCtx *ctx_;
   bool scanned_ = false;
   VmdbError scanStatus_ = VMDB_S_OK;
   std::vector<Device> devices_;
};

/*
 * What a write step (tree to dictionary) is given. The write chain's
 * steps write no device element of the tree but its media, so one device
 * list serves them all; without one each search reads the tree.
 */
struct VmCfgWriteArgs {
   VmdbCtx *ctx;
   const VmCfgDictOps *ops;
   uint32_t configVersion;
   uint32_t hwVersion;
   uint8_t *changed;
   VmCfgDeviceList *devices;
};

/*
 * One setting of a section: a key (where "%s" stands for the device's key
 * stem or the number that forms it) and a node below the section's base.
 */
enum VmCfgRowType {
   VMCFG_ROW_STRING,
   VMCFG_ROW_STRING_DEFAULT,   /* getStringDefault / setStringDefault */
   VMCFG_ROW_BOOL,
   VMCFG_ROW_BOOL_DEFAULT,     /* getBoolDefault / setBoolDefault */
   VMCFG_ROW_LONG,
   VMCFG_ROW_CHOICE,
};
enum { VMCFG_ROW_READ_ONLY = 0x1, VMCFG_ROW_WRITE_ONLY = 0x2 };

struct VmCfgRow {
   VmCfgRowType type;
   const char *key;
   const char *node;
   const char *text;            /* default of strings and choices, or NULL */
   int32_t number;              /* default of booleans and integers */
   const VmCfgChoiceMap *map;   /* choices */
   uint32_t flags;
};

/* The key of a row or pattern with "%s" replaced by stem. */
std::string VmCfgKey(const char *pattern, const char *stem);
/* base joined with node ("a/b/" + "c" -> "a/b/c"). */
std::string VmCfgNode(const std::string &base, const char *node);

VmdbError VmCfgRowsToTree(const VmCfgReadArgs *a, const std::string &base, const char *stem,
                          const VmCfgRow *rows, size_t count);
VmdbError VmCfgRowsToDict(const VmCfgWriteArgs *a, const std::string &base, const char *stem,
                          const VmCfgRow *rows, size_t count);

/*
 * VmCfg_NodeToKeyChoice of a settings row: a choice the file never set
 * (key unset) and nobody changed (the node holds no value of its own)
 * stays out of the file.
 */
VmdbError VmCfgNodeToKeyHeldChoice(VmdbCtx *ctx, const char *node, const VmCfgDictOps *ops,
                                   const char *key, const char *defaultValue,
                                   const VmCfgChoiceMap *map, uint8_t *changed);

/* An owned string from a dictionary getter or VMDB. */
struct VmCfgText {
   char *p = nullptr;
   VmCfgText() = default;
   explicit VmCfgText(char *s) : p(s) {}
   VmCfgText(const VmCfgText &) = delete;
   VmCfgText &operator=(const VmCfgText &) = delete;
   ~VmCfgText();
   const char *c_str() const { return p != nullptr ? p : ""; }
   bool empty() const { return p == nullptr || p[0] == '\0'; }
};

/* getBool of a key with its default. */
bool VmCfgKeyTrue(const VmCfgDictOps *ops, const std::string &key, bool defaultValue);
/*
 * getString of a key; *has tells whether a value came back. A string
 * with a default that comes back NULL is an allocation failure (panics).
 */
std::string VmCfgKeyText(const VmCfgDictOps *ops, const std::string &key,
                         const char *defaultValue, bool *has = nullptr);

/* A node's text ("" and *has false when it holds none); negative on failure. */
VmdbError VmCfgReadNode(VmdbCtx *ctx, const std::string &path, std::string *text,
                        bool *has = nullptr);

/*
 * A device element of the read chain: "dev/#_<stem>" (':' in the stem
 * becomes '_'), recorded as created, with its common fields set. For a
 * removable device the two media flags are read from stem + their
 * suffixes. *element receives the element path with a trailing '/'.
 */
struct VmCfgDeviceInfo {
   const char *stem;
   const char *className;
   int32_t ix;
   std::string name;
   bool removable;
};
VmdbError VmCfgBeginDevice(VmCfgReadArgs *a, const VmCfgDeviceInfo &info, std::string *element);

/*
 * A device element of the write chain: found by class (and index and
 * bus); *present is its "present" (false without element, when *element
 * is left empty). The presence key is written from it when presenceKey
 * is given, with presenceDefault as the key's default.
 */
VmdbError VmCfgFindDevice(const VmCfgWriteArgs *a, const char *className, const int32_t *bus,
                          const int32_t *index, const char *presenceKey, bool presenceDefault,
                          std::string *element, bool *present);
/* Writes "media" of a present element and, when removable, its two flag keys. */
VmdbError VmCfgWriteMedia(const VmCfgWriteArgs *a, const std::string &element, const char *stem,
                          bool removable);

/* The section steps: VmCfgRead<Section> and VmCfgWrite<Section>. */
#define VMCFG_SECTION(Name)                          \
   VmdbError VmCfgRead##Name(VmCfgReadArgs *a);      \
   VmdbError VmCfgWrite##Name(const VmCfgWriteArgs *a)

/* Devices. */
VMCFG_SECTION(Processors);
VMCFG_SECTION(PresenceOnly);
VMCFG_SECTION(ScsiControllers);
VMCFG_SECTION(Memory);
VMCFG_SECTION(IdeDevices);
VMCFG_SECTION(ScsiDevices);
VMCFG_SECTION(Floppies);
VMCFG_SECTION(Ethernet);
VMCFG_SECTION(UsbController);
VMCFG_SECTION(Sound);
VMCFG_SECTION(Display);
VMCFG_SECTION(SerialPorts);
VMCFG_SECTION(ParallelPorts);
VmdbError VmCfgWriteMouse(const VmCfgWriteArgs *a);
VMCFG_SECTION(PciBridges);
VMCFG_SECTION(PciPassthru);
VMCFG_SECTION(Dorp);

/* Machine-wide settings. */
VMCFG_SECTION(General);
VMCFG_SECTION(RollingTiers);
VMCFG_SECTION(UndoPoint);
VMCFG_SECTION(Options);
VMCFG_SECTION(Priority);
VMCFG_SECTION(ManagedUpdate);
VMCFG_SECTION(ToolScripts);
VMCFG_SECTION(ToolPolicies);
VMCFG_SECTION(ToolsMarlit);
VMCFG_SECTION(PowerOptions);
VMCFG_SECTION(GuestIsolation);
VMCFG_SECTION(SharedFolders);
VMCFG_SECTION(CpuidMasks);

/* Remote display, appliance view and the small sections. */
VMCFG_SECTION(RemoteDisplay);
VMCFG_SECTION(ApplianceView);
VMCFG_SECTION(HgfsUsability);
VMCFG_SECTION(Plenar);
VMCFG_SECTION(NotificationArea);
VmdbError VmCfgReadReadme(VmCfgReadArgs *a);

/* The elements of the array at arrayPath (ending in "#") in order, each path ending in '/'. */
VmdbError VmCfgListElements(VmdbCtx *ctx, const std::string &arrayPath,
                            std::vector<std::string> *elements);
/* "<array>#<i in hex>/": the element a list read creates for number i. */
std::string VmCfgHexElement(const char *array, int i);
/* The hexadecimal number an element path's name ends in, or -1. */
long VmCfgElementNumber(const std::string &element);

/*
 * Key groups of a numbered list: "<prefix><n>." for each n. Before list
 * element n is written from another number its old group goes, and after
 * the list is written every group from count on goes.
 */
void VmCfgRemoveKeyGroup(const VmCfgWriteArgs *a, const char *prefix, int n);
void VmCfgRemoveKeyGroupsFrom(const VmCfgWriteArgs *a, const char *prefix, int count);

/*
 * Settings rows of the preference and host translations, which have no
 * chain arguments of their own: VmCfgRowsToTree / VmCfgRowsToDict with
 * the context and the table only.
 */
VmdbError VmCfgPrefRowsToTree(VmdbCtx *ctx, const VmCfgDictOps *ops, const std::string &base,
                              const char *stem, const VmCfgRow *rows, size_t count);
VmdbError VmCfgPrefRowsToDict(VmdbCtx *ctx, const VmCfgDictOps *ops, uint8_t *changed,
                              const std::string &base, const char *stem, const VmCfgRow *rows,
                              size_t count);

/*
 * An entry step's first move: the current path is remembered, and a
 * context that cannot say where it stands stops the process.
 */
void VmCfgRequireCurrentPath(VmdbCtx *ctx);
