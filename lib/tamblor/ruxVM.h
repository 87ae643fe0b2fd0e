/*
 * ruxVM.h --
 *
 *    Virtual-machine handles (type 3): the data a VM handle carries
 *    (RuxVMInfo), the live record it shares with its working copies
 *    (RuxVMLive), the VM type's slots, the property getters and setters
 *    the generic property layer calls for the VM type, the release hook
 *    and the destruction of the data, the guest facts and the tools
 *    version read from the machine's disks.
 *
 *    Life of a VM handle's data:
 *
 *       RuxVMCreateHandle --> created (guest facts reset, power word 0)
 *          --open (ruxVMOpen.cpp)--> open job pending --> attached / not mounted
 *          --last release: RuxVMReleaseHook--> refresh asked of the host
 *            services (destruction waits for the tree to go) or queued at once
 *          --RuxVMDestroyInfo (type slot 21)--> freed
 *
 *    Every getter and setter runs with the handle's recursive lock held.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxPropList.h"

struct CryptoKey;
struct KeySafeUserRing;
struct SnapshotTree;
struct RuxHostInfo;

/* Properties of VM handles. */
enum : int32_t {
   RUX_PROPERTY_VM_URL = 100,
   RUX_PROPERTY_VM_NUM_VCPUS = 101,
   RUX_PROPERTY_VM_QOR_PATHNAME = 103,
   RUX_PROPERTY_VM_MEMORY_SIZE = 106,
   RUX_PROPERTY_VM_NAME = 108,
   RUX_PROPERTY_VM_GUESTOS = 109,
   RUX_PROPERTY_VM_CONFIG_VERSION = 111,
   RUX_PROPERTY_VM_HARDWARE_VERSION = 112,
   RUX_PROPERTY_VM_UUID_LOCATION = 116,
   RUX_PROPERTY_VM_UUID_BIOS = 117,
   RUX_PROPERTY_VM_XML_FILE = 127,
   RUX_PROPERTY_VM_IN_VMTEAM = 128,
   RUX_PROPERTY_VM_POWER_STATE = 129,
   RUX_PROPERTY_VM_UPGRADEVM_LAST_MSGID = 130,
   RUX_PROPERTY_VM_UPGRADEVM_LAST_MSGTEXT = 131,
   RUX_PROPERTY_VM_TOOLS_STATE = 152,
   RUX_PROPERTY_VM_IS_RUNNING = 196,
   RUX_PROPERTY_VM_SUPPORTED_FEATURES = 197,
   RUX_PROPERTY_VM__RESOURCE_GROUP_PROPERTY = 198,
   RUX_PROPERTY_VM_GUEST_SCRIPTS = 203,
   RUX_PROPERTY_VM_IS_LINKED_CLONE_PROPERTY = 204,
   RUX_PROPERTY_VM_UPTIME = 205,
   RUX_PROPERTY_VM_INSTANCE_UUID = 220,
   RUX_PROPERTY_VM_RECORD_REPLAY_STATE = 224,
   RUX_PROPERTY_VM_RECORD_REPLAY_ENABLED = 226,
   RUX_PROPERTY_VM_FAULT_TOLERANT_STATE = 227,
   RUX_PROPERTY_VM_IS_HEADLESS = 231,
   RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE = 232,
   RUX_PROPERTY_VM_CPU_HOT_ADD_ACTIVE = 234,
   RUX_PROPERTY_VM_IS_RECORDING = 236,
   RUX_PROPERTY_VM_IS_REPLAYING = 237,
   RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED = 240,
   RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ACTIVE = 241,
   RUX_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE = 244,
   RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ALLOWED = 245,
   RUX_PROPERTY_VM_MEMORY_HOT_REMOVE_ACTIVE = 246,
   RUX_PROPERTY_VM_GUEST_MEMORY_SIZE = 249,
   RUX_PROPERTY_VM_GUEST_MEMORY_MAX = 250,
   RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP = 251,
   RUX_PROPERTY_VM_CPU_HOT_REMOVE_ACTIVE = 252,
   RUX_PROPERTY_VM_ENABLE_VASSERT = 254,
   RUX_PROPERTY_VM_FT_ENABLED = 260,
   RUX_PROPERTY_VM_REPLAY_DEBUGGER_ATTACHED = 267,
   RUX_PROPERTY_VM_ENCRYPTION_TYPE = 276,
   RUX_PROPERTY_VM_PLENAR_IS_ACTIVE = 280,
   RUX_PROPERTY_GUEST_TOOLS_VERSION = 4500,
   RUX_PROPERTY_GUEST_TOOLS_API_OPTIONS = 4501,
   RUX_PROPERTY_GUEST_OS_FAMILY = 4502,
   RUX_PROPERTY_GUEST_OS_VERSION = 4503,
   RUX_PROPERTY_GUEST_OS_PACKAGE_LIST = 4504,
   RUX_PROPERTY_GUEST_NAME = 4505,
   RUX_PROPERTY_GUEST_POWER_OFF_SCRIPT = 4506,
   RUX_PROPERTY_GUEST_POWER_ON_SCRIPT = 4507,
   RUX_PROPERTY_GUEST_RESUME_SCRIPT = 4508,
   RUX_PROPERTY_GUEST_SUSPEND_SCRIPT = 4509,
   RUX_PROPERTY_GUEST_TOOLS_PRODUCT_NAM = 4511,
   RUX_PROPERTY_GUEST_OS_WORD_SIZE = 4519,
   RUX_PROPERTY_GUEST_OS_VERSION_SHORT = 4520,
   RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH = 4525,
};

/* Power-state bits of the live record. */
enum : uint32_t {
   RUX_POWERSTATE_POWERING_OFF = 0x1,
   RUX_POWERSTATE_POWERED_OFF = 0x2,
   RUX_POWERSTATE_POWERING_ON = 0x4,
   RUX_POWERSTATE_POWERED_ON = 0x8,
   RUX_POWERSTATE_SUSPENDING = 0x10,
   RUX_POWERSTATE_SUSPENDED = 0x20,
   RUX_POWERSTATE_TOOLS_RUNNING = 0x40,
   RUX_POWERSTATE_RESETTING = 0x80,
   RUX_POWERSTATE_BLOCKED_ON_MSG = 0x100,
   RUX_POWERSTATE_PAUSED = 0x200,
   RUX_POWERSTATE_QOR_FINISHED_INIT = 0x400,
   RUX_POWERSTATE_RESUMING = 0x800,
   /* Powering off or on, suspending, resetting, resuming. */
   RUX_POWERSTATE_TRANSIENT = 0x895,
};

/* VM flags (RuxVMInfo::vmFlags). */
enum : uint32_t {
   RUX_VMFLAG_QOR_VMDB_CONNECTED = 0x1,
   RUX_VMFLAG_QOR_VMDB_HANDED_OVER = 0x2,
   RUX_VMFLAG_TREE_GONE_DELETING = 0x4,
   RUX_VMFLAG_NOT_WATCHED = 0x8,
   RUX_VMFLAG_REOPEN_AFTER_TEAM_SAVE = 0x20,
   /* The root's callback is registered: the tree's removal reaches the handle. */
   RUX_VMFLAG_ROOT_WATCHED = 0x40,
};

/* Open options (RuxVMInfo::openOptions). */
enum : uint32_t {
   RUX_VMOPEN_DONT_MOUNT_IN_VMDB = 0x1,
   RUX_VMOPEN_HEADLESS = 0x2,
   RUX_VMOPEN_ENABLE_MSG_AUTOANSWER = 0x8,
   RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM = 0x40,
   RUX_VMOPEN_FAIL_ON_EXISTING_VM = 0x80,
   RUX_VMOPEN_VM_IS_BEING_CREATED = 0x100,
   RUX_VMOPEN_MOUNT_VM_IN_VMDB = 0x400,
   RUX_VMOPEN_TEMP_VMDB_MOUNT = 0x800,
   RUX_VMOPEN_DONT_CHECK_LOCKS = 0x1000,
   RUX_VMOPEN_REQUIRES_VMDB = 0x2000,
};

/* Supported features, encryption types, snapshot cache modes, tools states. */
enum : int32_t {
   RUX_VM_SUPPORT_SHARED_FOLDERS = 1,
   RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS = 2,
   RUX_VM_SUPPORT_TOOLS_INSTALL = 4,
   RUX_VM_SUPPORT_HARDWARE_UPGRADE = 8,
   RUX_VMENCRYPTION_NONE = 1,
   RUX_VMENCRYPTION_NORMAL = 2,
   RUX_VMENCRYPTION_JEXA = 4,
   RUX_VM_SNAPSHOT_CACHING_OFF = 0,
   RUX_VM_SNAPSHOT_CACHING_ON = 1,
   RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW = 2,
   RUX_VM_SNAPSHOT_CACHING_UPON_PQSD_MODCHANGE = 3,
   RUX_TOOLSSTATE_UNKNOWN = 1,
   RUX_TOOLSSTATE_RUNNING = 2,
};

/* A growable array of handles. */
struct RuxHandleArray {
   RuxHandle *items;
   int32_t count;
   int32_t capacity;
};

/* What a VM handle shares with its working copies. */
struct RuxVMLive {
   uint32_t powerState;
   uint32_t recordReplayState;     /* bit 0 recording, bit 1 replaying */
   int32_t faultTolerantState;
   uint8_t debuggerAttached;
   void *socketConnection;         /* the message connection; present means connected */
   CryptoKey *credentialKey;
   int32_t credentialType;
   char *credentialText;           /* wiped when freed */
   uint8_t header[51];
   uint64_t headerCookie;
   uint8_t headerExpected;         /* the next read is a message's 51-byte header */
   uint8_t *message;               /* the message being read or handled (header copied in) */
   uint32_t messageLength;
   void *connectRecord;            /* the connection attempt in progress (ruxVMConn.cpp) */
   uint32_t connectionWords[2];
   uint32_t requestCounter;
   uint32_t credentialKeyGeneration;
   RuxError lastToolsError;
   struct RuxVMQuestion *questions;   /* questions seen and not answered (ruxVMMsg.cpp) */
   struct RuxVMWindow *windows;       /* dialog windows shown (ruxVMMsgWindow.cpp) */
   int32_t questionCounter;
   char *upgradeMsgId;
   char *upgradeMsgText;
};

struct RuxVMInfo {
   char *configPath;
   int32_t supportedFeatures;
   uint32_t vmFlags;
   int32_t encryptionType;
   RuxVMLive *live;                /* &ownLive, or the source handle's for a working copy */
   RuxVMLive ownLive;
   RuxHandle openJob;              /* a reference is held */
   uint32_t openOptions;
   char *callerPath;
   RuxHandleRecord *record;        /* the owning handle record */
   RuxHostInfo *host;              /* a reference on host->handle is held */
   RuxHandle hostHandle;           /* host->handle, kept: host may be closed first */
   void *deviceWaits;
   RuxHandleArray devices;
   RuxHandleArray usbConnect;
   RuxHandleArray usbDisconnect;
   int32_t configGeneration;
   int32_t configGeneration2;
   RuxDeferredOp *deferredOps;
   char *resourceGroup;
   void *teamRefreshGroup;
   int32_t snapshotCacheMode;
   SnapshotTree *snapshotTree;
   char *configText;
   char *snapshotDbText;
   int64_t snapshotDbTime;
   KeySafeUserRing *keyCache;
   CryptoKey *requestKey;
   RuxPropList guestInfo;
};

/* Fills the VM type's slots (getters and setters, release hook, destroy) of a table. */
void RuxVM_InitTypeOps(RuxTypeOps *ops);
/* Installs the VM type's slots and descriptor rows into its type descriptor. */
void RuxVM_InitType(void);
/* The VM type's property descriptor rows (ended by identifier 0). */
const RuxPropertyDesc *RuxVM_PropertyTable(void);

/*
 * A new VM handle record of the host (one reference) with its data in
 * *outInfo, or NULL. The host record must carry its host data.
 */
RuxHandleRecord *RuxVMCreateHandle(RuxHandleRecord *host, RuxVMInfo **outInfo);

/* The VM data of a record, or NULL when it has none or is no VM. */
RuxVMInfo *RuxVM_GetInfo(RuxHandleRecord *record);
/* Whether the machine's message connection is up (the live record's socket). */
bool RuxVM_IsConnected(const RuxVMInfo *info);

RuxError RuxVMGetStringProperty(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxVMSetStringProperty(RuxHandleRecord *record, int32_t id, const char *value);
RuxError RuxVMGetIntProperty(RuxHandleRecord *record, int32_t id, int32_t *out);
RuxError RuxVMSetIntProperty(RuxHandleRecord *record, int32_t id, int32_t value);
RuxError RuxVMGetBoolProperty(RuxHandleRecord *record, int32_t id, bool *out);
RuxError RuxVMSetBoolProperty(RuxHandleRecord *record, int32_t id, bool value);
RuxError RuxVMGetInt64Property(RuxHandleRecord *record, int32_t id, int64_t *out);
RuxError RuxVMGetPointerProperty(RuxHandleRecord *record, int32_t id, void **out);
RuxError RuxVMSetPointerProperty(RuxHandleRecord *record, int32_t id, void *value);

/* Release hook (slot 20) and destroy (slot 21). */
void RuxVMReleaseHook(RuxHandleRecord *record);
void RuxVMDestroyInfo(void *typeData);

/* Resets the guest facts to "nothing known". */
void RuxVMResetGuestInfo(RuxVMInfo *info);
/* Copies tools state and guest OS family from the handle's own list; 3 without a handle. */
RuxError RuxVMPublishGuestInfo(RuxVMInfo *info);
/* The highest "toolsVersion" of the machine's disks (new text) or NULL in *out. */
RuxError RuxVMGetToolsVersionFromDisks(RuxHandleRecord *record, char **out);
/*
 * Starts the user-interface program on the machine's configuration file,
 * without waiting: only for a connected host of provider 3 without
 * RUX_HOSTOPTION_DONT_REFRESH_UI. The program is RUX_VM_UI_PROGRAM in the
 * first installation directory found (ruxVMConn.h), with the mode's
 * argument; a missing directory or program is only logged. A mode other
 * than 1 or 2 stops the process.
 */
void RuxVMLaunchUI(RuxVMInfo *info, int mode);

/*
 * Reloads the cached snapshot tree through the provider's slot 30 unless
 * the cache mode is 1 and a tree is cached (force reloads always); an
 * unforced reload in mode 2 turns the mode to 1. (ruxSnapshot.cpp)
 */
RuxError RuxVM_RefreshSnapshotTree(RuxHandleRecord *record, bool force);

/* New paths with the extension replaced by ".qor" / ".qorf". */
RuxError RuxUtil_MakeQorPath(const char *path, char **out);
RuxError RuxUtil_MakeQorfPath(const char *path, char **out);

/* Appends a handle to an array (no reference taken); false when out of memory. */
bool RuxHandleArray_Append(RuxHandleArray *array, RuxHandle handle);

/* The fixed display name of managed machines. */
#define RUX_VM_MANAGED_DISPLAY_NAME "Managed Virtual Machine"

/* The user-interface program of the local provider: directory, program, mode argument, path. */
#define RUX_VM_UI_PROGRAM "pelqar-benchra"
#define RUX_VM_UI_MODE1_ARGUMENT "--show"
#define RUX_VM_UI_MODE2_ARGUMENT "--open"
#define RUX_VM_UI_COMMAND_LINE "\"%s/%s\" %s \"%s\""
/* Configuration keys the VM handle reads. */
#define RUX_VM_GUESTOS_KEY "guestOS"
#define RUX_VM_RECORD_REPLAY_KEY "replay.supported"
#define RUX_VM_FT_KEY "ft.enabled"
/* Paths of the instance identifier and the assertion switches, below the VM root. */
#define RUX_VM_INSTANCE_UUID_PATH "qor/cfgState/val/policy/vm/instanceid"
#define RUX_VM_INSTANCE_UUID_PATH2 "qor/cfgState/val/uuid/bios"
#define RUX_VM_INSTANCE_UUID_COUNTER "qor/cfgState/val/configUpdateNo"
#define RUX_VM_INSTANCE_UUID_PATTERN "qor/cfgState/val/policy/vm/instanceid%d"
#define RUX_VM_VASSERT_ENABLE_PATH "qor/cfgState/val/vassert/enabled"
#define RUX_VM_VASSERT_DISABLE_PATH "qor/cfgState/val/guestIsolation/vassertDisable"
/* Texts looked for in the guest OS version, and the shares paths they give. */
#define RUX_VM_SHARES_TEXT_A "Windows"
#define RUX_VM_SHARES_PATH_A "\\\\.host\\Shared Folders"
#define RUX_VM_SHARES_TEXT_B "Linux"
#define RUX_VM_SHARES_PATH_B "/mnt/hgfs"
/* The two configuration versions the tools-version search tries. */
enum { RUX_VM_TOOLS_SEARCH_VERSION_A = 8, RUX_VM_TOOLS_SEARCH_VERSION_B = 7 };
