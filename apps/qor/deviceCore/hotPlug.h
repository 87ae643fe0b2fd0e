/*
 * hotPlug.h --
 *
 *    The front door for devices added to or removed from the running
 *    machine. A name of the form bus word, controller, colon, unit
 *    ("ide0:1", "scsi2:3") is a disk and goes to the disk layer; every
 *    other name is a device-class instance (qor/deviceCore/devClass.h), whose
 *    add or remove ends in a queued request. The queue completes every
 *    request exactly once, newest first, through its completion.
 *
 *    The queue's state machine (hp.state in hotPlug.cpp; no enum names
 *    its values, HotPlug_State reports them):
 *
 *       (start) --HotPlug_Init, HotPlug_Reset--> 0 idle
 *       0 idle, 1 poll due --HotPlug_QueueRequest (poll scheduled)--> 1
 *       0 idle --HotPlug_EndBatch(run): HotPlugPoll at once--> 1
 *       1 poll due --HotPlugPoll: guest request started--> 3 guest
 *                  --HotPlugPoll: stop requested (Main_RequestStopEx)--> 2 stopping
 *                  --HotPlugPoll: nothing possible, or the stop refused: Retry--> 1
 *                    (poll again later; a refused stop is asked again then)
 *       3 guest    --HotPlug_QueueRequest, HotPlug_NoteDeviceEvent--> 4 guest+news
 *                  --CheckpointItem (saving, roaming source)--> 5
 *       4 guest+news --CheckpointItem (saving, roaming source)--> 6
 *       3, 4, 5, 6 --GuestReply: not refused: Retry--> 1 (from 4 and 6 after
 *                    the shorter delay, with one more try in the budget)
 *       any --Retry with the budget spent or the machine powered off,
 *             GuestReply: refused, HotPlug_EndBatch(cancel), HotPlug_Teardown,
 *             HotPlug_OnPowerOn, HotPlug_Reset: CompleteAll--> 0 idle
 *
 *    Every CompleteAll answers every queued request and returns the state
 *    to 0; a retry budget of 5 (renewed by every queueing and device
 *    event) bounds the retries, and an exhausted budget fails every
 *    request with -1 and one error message naming the devices. A request
 *    queued in state 2, 4, 5 or 6 waits for the pass under way; state 2 is
 *    left only through CompleteAll (the stop's teardown or power-on). The
 *    teardown of the stop the queue asked for (state 2), or of a machine
 *    handed over to a new process, answers success: the saved
 *    configuration carries the changes into the next power-on. Any other
 *    teardown fails what is still queued.
 *
 *    A batch of kind 1 holds the requests queued while it is open until
 *    HotPlug_EndBatch runs them (or cancels them with -48). Hot plug is
 *    refused while the machine is recorded or replayed.
 *
 *    The tests' seams: the routing of adds, removes, processors and memory
 *    (HotPlug_SetOps; the machine's own does the above) and the guest-side
 *    request (HotPlug_SetGuestRequest; the machine has no guest-side
 *    hot-plug channel, so it never starts).
 *
 *    Everything runs on the main thread; there is no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CheckpointCtx;
struct Dictionary;

/* The completion of a hot-plug request: 0 success, else the failure. */
typedef void (*HotPlugDoneFn)(int status, void *data);

/* Statuses (the VMDB error codes). */
enum {
   HOTPLUG_OK = 0,
   HOTPLUG_FAILED = -1,
   HOTPLUG_NOT_PRESENT = -2,      /* the device name is not known */
   HOTPLUG_NOT_SUPPORTED = -3,
   HOTPLUG_BAD_NAME = -6,         /* invalid argument */
   HOTPLUG_NO_NAME = -9,
   HOTPLUG_BUSY = -21,
   HOTPLUG_NO_BATCH = -24,
   HOTPLUG_WRONG_STATE = -43,
   HOTPLUG_CANCELED = -48,
};
enum {
   HOTPLUG_BATCH_NONE = 0,
   HOTPLUG_BATCH_RECONFIG = 1,
   HOTPLUG_BATCH_OTHER = 2,
   HOTPLUG_BUS_SCSI = 0,          /* bus kinds of a disk address */
   HOTPLUG_BUS_IDE = 1,
   HOTPLUG_RETRY_BUDGET = 5,
   HOTPLUG_GUEST_REFUSED = 4,     /* the guest's reply that fails every request */
};
/* Delays of the poll (microseconds). */
enum : int64_t {
   HOTPLUG_ADD_DELAY_US = 1000000,
   HOTPLUG_RETRY_DELAY_US = 2000000,
   HOTPLUG_NEWS_DELAY_US = 5000000,
};

/* ---- the platform's hot-plug capabilities ---- */

/* The capability mask's bits. */
enum : uint32_t {
   HOTPLUG_CAP_QUEUE = 0x01,       /* the hot-plug request queue */
   HOTPLUG_CAP_DEVICES = 0x02,
   HOTPLUG_CAP_CPU_ADD = 0x04,
   HOTPLUG_CAP_CPU_REMOVE = 0x08,
   HOTPLUG_CAP_MEMORY = 0x10,
   HOTPLUG_CAP_ALL = 0x1F,
};

/* The settings of the capability mask. */
#define HOTPLUG_SETTING_CAPABILITIES "hotplug.capabilities"   /* an explicit mask, default 0 */
#define HOTPLUG_DEVICE_PLATFORM "cpuHotPlug"                   /* the platform's hot-plug device */
#define HOTPLUG_SETTING_CPU "hotplug.cpu"                      /* default false */
#define HOTPLUG_SETTING_CPU_REMOVE "hotplug.cpuRemove"         /* default false */
#define HOTPLUG_SETTING_DEVICES "hotplug.devices"              /* default true */
#define HOTPLUG_DEVICE_MULTICORE "cpuid.supportsMulticore"
#define HOTPLUG_SETTING_CORES "cpuid.coresPerSocket"           /* default 1 */

/*
 * The machine's hot-plug capability mask, from its settings: an explicit
 * mask, else every bit with the platform's hot-plug device, less the
 * processors unless enabled (their removal on its own setting), less the
 * devices when disabled, less the processors with several cores a socket.
 */
uint32_t HotPlug_GetCapabilities(void);

/* ---- requests ---- */

/* Configuration entries (full names, values) that callers gather for an add. */
typedef std::vector<std::pair<std::string, std::string>> HotPlugSettings;
/* A new settings dictionary holding the entries in order (the add consumes it). */
Dictionary *HotPlug_MakeSettings(const HotPlugSettings &entries);
/* The entries of a settings dictionary in order (NULL: none). */
HotPlugSettings HotPlug_SettingsOf(Dictionary *settings);

/* Consumes settings (may be NULL); always answers through done. */
void HotPlug_AddDevice(const char *name, Dictionary *settings, HotPlugDoneFn done, void *data);
void HotPlug_RemoveDevice(const char *name, HotPlugDoneFn done, void *data);
/*
 * Queues an add (add true) or a remove of name: 0 queued (done follows
 * once), -1 refused (done has been called with -1 already).
 */
int HotPlug_QueueRequest(const char *name, bool add, HotPlugDoneFn done, void *data);
/* The add of a device-class instance (the completion puts its present setting back on failure). */
int HotPlug_QueueAdd(const char *name);
/* Whether an add of that name (without case) is queued. */
bool HotPlug_HasPending(const char *name);
/* A device appeared (add) or went away: the budget is renewed, a guest pass learns of it. */
void HotPlug_NoteDeviceEvent(const char *name, bool add);

/* Kinds 0, 1 and 2: 0, else -6; -21 with a batch open or requests under way. */
int HotPlug_BeginBatch(int kind);
/* Ends the open batch (see above); always answers through done. */
void HotPlug_EndBatch(bool run, HotPlugDoneFn done, void *data);
bool HotPlug_InBatch(void);

/* A disk address: bus kind (HOTPLUG_BUS_*), controller and unit; false for any other name. */
bool DevName_ParseDiskAddress(const char *name, int *busKind, int *controller, int *unit);

void CpuHotPlug_Request(int32_t count, HotPlugDoneFn done, void *data);
void MemHotPlug_Request(int32_t sizeMb, HotPlugDoneFn done, void *data);

/* ---- the queue as a device ---- */

/* Power-on (run by DevClass_Init): state 0, no batch, the queue's descriptor registered. */
void HotPlug_Init(void);
/* The queue's state (0-6) and the requests queued (tests, logs). */
int HotPlug_State(void);
size_t HotPlug_PendingCount(void);

/* ---- the guest-side request ---- */

struct HotPlugGuestMessage {
   const char *key;
   const char *text;
};
/* The guest's reply: status 0 nothing, 4 refused, else try again; messages keyed. */
typedef void (*HotPlugGuestReplyFn)(int status, const char *reason,
                                    const HotPlugGuestMessage *messages, size_t count);
/* Starts the guest-side request for the pending requests; true when started. */
bool HotPlug_StartGuestRequest(HotPlugGuestReplyFn reply, void *value);
typedef bool (*HotPlugGuestRequestFn)(HotPlugGuestReplyFn reply, void *value);
/* Installs the guest side (NULL: the machine's, which cannot start); returns the old one. */
HotPlugGuestRequestFn HotPlug_SetGuestRequest(HotPlugGuestRequestFn fn);

/* ---- the routing (tests replace it) ---- */

/*
 * Filled by this module with the machine's own routing (hotPlug.cpp);
 * HotPlug_SetOps puts another in only for tests.
 */
struct HotPlugOps {
   void (*addDevice)(const char *name, Dictionary *settings, HotPlugDoneFn done, void *data);
   void (*removeDevice)(const char *name, HotPlugDoneFn done, void *data);
   void (*cpu)(int32_t count, HotPlugDoneFn done, void *data);
   void (*memory)(int32_t sizeMb, HotPlugDoneFn done, void *data);
};
/* NULL restores the machine's own; returns the one replaced. */
const HotPlugOps *HotPlug_SetOps(const HotPlugOps *ops);

/*
 * The platform's processor and memory hot plug, which the machine's own
 * routing hands those requests to: each takes the request and returns
 * true, or false (and does nothing) when the machine has no such device.
 * The machine sets them at the process's start; unset, or false, the
 * request is answered as not supported.
 *
 * Filled by the machine (apps/qor/machine/machineTables.cpp) and set by
 * MachineTables_Register at the process's start.
 */
struct HotPlugPlatformOps {
   bool (*cpu)(int32_t count, HotPlugDoneFn done, void *data);
   bool (*memory)(int32_t sizeMb, HotPlugDoneFn done, void *data);
};
void HotPlug_SetPlatformOps(const HotPlugPlatformOps *ops);

/*
 * The disks' hot plug, which the machine's own routing hands the names of
 * disk addresses ("ideC:U", "scsiC:U") to: add consumes settings (may be
 * NULL) and tells done; remove tells done (at once, or when the
 * controller has let the disk go). Filled by the disk layer
 * (Disk_HotPlugOps, apps/qor/disk/diskHotPlug.cpp) and set by the
 * machine's tables at the process's start (MachineTables_Register); unset,
 * a disk request is answered as not supported.
 */
struct HotPlugDiskOps {
   int (*add)(bool ide, int controller, int unit, Dictionary *settings, HotPlugDoneFn done,
              void *data);
   bool (*remove)(bool ide, int controller, int unit, HotPlugDoneFn done, void *data);
};
void HotPlug_SetDiskOps(const HotPlugDiskOps *ops);

/* Completes whatever is queued with -1, closes a batch, state 0, forgets the added list. */
void HotPlug_Reset(void);

/* ---- the disks added while running ---- */

/* The devices added while running, in order (a name once; a device event of removal drops it). */
void HotPlug_NoteAdded(const char *name);
const std::vector<std::string> &HotPlug_AddedDevices(void);
