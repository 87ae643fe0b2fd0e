/*
 * hotPlug.h --
 *
 *    Hot plug of the running machine's devices, processors and memory,
 *    and hot-plug batches: while a batch of kind 1 is open, device
 *    requests are held in it; ending it with commit runs them in order,
 *    ending it without fails each with -48 (cancelled). Every request's
 *    completion is called exactly once.
 *
 *    The machine's hot-plug controllers lie behind one operations table;
 *    tests put a scripted double in its place. The machine's own table
 *    hands disk names ("ide%d:%d", "scsi%d:%d") to the disk layer's hot
 *    add and hot remove; other devices fail with -1. Processor and memory
 *    hot plug complete at once with -3 (not supported by this machine)
 *    until the platform devices offer them.
 *
 *    Beside the queue: the settings a hot add carries (merged into the
 *    configuration, read before it), the names of the devices added while
 *    running, requests queued for the guest (with the controllers the
 *    guest announced hot-plug support for) and the emulated SCSI
 *    controllers, which attach and remove units. The guest side and the
 *    controllers are tables too; the machine's own guest side has no
 *    channel (every queueing fails with -1, no controller is announced),
 *    its controllers keep the attached units of numbers 0..5 and add
 *    units themselves.
 *
 *    Everything runs on the main thread.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/* The completion of a hot-plug request: 0 success, else the failure. */
typedef void (*HotPlugDoneFn)(int status, void *data);
/* The configuration entries (full names, values) a hot add brings. */
typedef std::vector<std::pair<std::string, std::string>> HotPlugSettings;

/* Completion statuses. */
enum {
   HOTPLUG_OK = 0,
   HOTPLUG_FAILED = -1,
   HOTPLUG_NOT_PRESENT = -2,
   HOTPLUG_NOT_SUPPORTED = -3,
   HOTPLUG_BAD_NAME = -6,
   HOTPLUG_CANCELED = -48,
};
enum { HOTPLUG_BATCH_RECONFIG = 1, HOTPLUG_SCSI_CONTROLLERS = 6 };

/* Opens a batch of kind: true when this call opened it, false when one is open already. */
bool HotPlug_BeginBatch(int kind);
/* Ends the open batch of kind: commit runs what it holds, else each request fails with -48. */
void HotPlug_EndBatch(int kind, bool commit);
bool HotPlug_InBatch(void);

void HotPlug_AddDevice(const char *name, const HotPlugSettings &settings, HotPlugDoneFn done,
                       void *data);
void HotPlug_RemoveDevice(const char *name, HotPlugDoneFn done, void *data);

void CpuHotPlug_Request(int32_t count, HotPlugDoneFn done, void *data);
void MemHotPlug_Request(int32_t sizeMb, HotPlugDoneFn done, void *data);

/* The hot-plug controllers (NULL restores the machine's own); returns the one replaced. */
struct HotPlugOps {
   void (*addDevice)(const char *name, const HotPlugSettings &settings, HotPlugDoneFn done,
                     void *data);
   void (*removeDevice)(const char *name, HotPlugDoneFn done, void *data);
   void (*cpu)(int32_t count, HotPlugDoneFn done, void *data);
   void (*memory)(int32_t sizeMb, HotPlugDoneFn done, void *data);
};
const HotPlugOps *HotPlug_SetOps(const HotPlugOps *ops);

/* ---- The settings of a hot add ---- */

/* Copies every entry into the VM's configuration. */
void HotPlug_MergeSettings(const HotPlugSettings &settings);
/* The entry named by fmt from settings, else the configuration's, else def; owned (or NULL). */
char *HotPlug_GetSetting(const HotPlugSettings &settings, const char *def, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

/* The devices added while running, in order (a name once). */
void HotPlug_NoteAdded(const char *name);
const std::vector<std::string> &HotPlug_AddedDevices(void);

/* ---- Requests for the guest ---- */

/*
 * Queues a request for the guest about the device; a status of 0 or above
 * means queued, and done later gets the guest's answer (negative: the guest
 * refused). A negative status means nothing was queued and done is never
 * called.
 */
int HotPlug_QueueRequest(const char *name, bool forced, HotPlugDoneFn done, void *data);
/* Whether the guest announced hot-plug support for the controller ("scsi0"). */
bool HotPlug_GuestSupports(const char *controller);

struct HotPlugGuestOps {
   int (*queue)(const char *name, bool forced, HotPlugDoneFn done, void *data);
   bool (*supports)(const char *controller);
};
const HotPlugGuestOps *HotPlug_SetGuestOps(const HotPlugGuestOps *ops);

/* ---- The emulated SCSI controllers ---- */

/* Controllers 0..5; presence follows the configuration's "scsi%d.present". */
bool ScsiCtlr_IsPresent(int controller);
/* Whether the controller adds units itself (else the guest must help). */
bool ScsiCtlr_CanAddUnits(int controller);
/* False when the unit is attached already. */
bool ScsiCtlr_AttachUnit(int controller, int unit);
/*
 * False when the unit is absent or its removal is pending; else the unit's
 * device leaves the machine and done(0, data) follows.
 */
bool ScsiCtlr_RemoveUnit(int controller, int unit, HotPlugDoneFn done, void *data);

struct ScsiCtlrOps {
   bool (*present)(int controller);
   bool (*canAddUnits)(int controller);
   bool (*attachUnit)(int controller, int unit);
   bool (*removeUnit)(int controller, int unit, HotPlugDoneFn done, void *data);
};
const ScsiCtlrOps *ScsiCtlr_SetOps(const ScsiCtlrOps *ops);
/* The machine's own controllers: whether they add units themselves (tests), their units. */
void ScsiCtlr_SetCanAddUnits(bool can);
bool ScsiCtlr_HasUnit(int controller, int unit);
/* Forgets every attached unit and the added-device list (power-off; tests). */
void HotPlug_Reset(void);
