/*
 * hotPlug.cpp --
 *
 *    Hot-plug requests and batches, the settings of a hot add, requests
 *    for the guest and the emulated SCSI controllers (see hotPlug.h).
 */
#include "qor/hostio/hotPlug.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/device.h"
#include "qor/disk/diskHotPlug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <strings.h>

namespace {

/* A disk name: "ide%d:%d" or "scsi%d:%d" (bus word without case), nothing after. */
bool
ParseDiskName(const char *name, bool *ide, int *controller, int *unit)
{
   size_t skip = 0;
   if (strncasecmp(name, "ide", 3) == 0) {
      *ide = true;
      skip = 3;
   } else if (strncasecmp(name, "scsi", 4) == 0) {
      *ide = false;
      skip = 4;
   } else {
      return false;
   }
   // %n stores how many characters were read and does not count in sscanf's result, so 2 still
   // means both numbers matched. For "scsi0:1" skip is 4 and used is 3, and name[7] is the
   // terminator; for "scsi0:1x" name[7] is 'x' and the name is refused.
   int used = 0;
   return sscanf(name + skip, "%d:%d%n", controller, unit, &used) == 2 &&
          name[skip + (size_t)used] == '\0' && *controller >= 0 && *unit >= 0;
}

void
MachineAdd(const char *name, const HotPlugSettings &settings, HotPlugDoneFn done, void *data)
{
   bool ide = false;
   int controller = 0, unit = 0;
   if (ParseDiskName(name, &ide, &controller, &unit)) {
      (void)Disk_HotAdd(ide, controller, unit, settings, done, data);
      return;
   }
   /* No hot-plug controller in this machine adds other devices. */
   Log_Message("HOTPLUG: no hot-plug addition of \"%s\".\n", name);
   // The completion runs before this function returns, so a caller must have its data ready before
   // it makes the request.
   done(HOTPLUG_FAILED, data);
}

void
MachineCpu(int32_t count, HotPlugDoneFn done, void *data)
{
   Log_Message("HOTPLUG: processor hot plug to %d is not supported.\n", count);
   done(HOTPLUG_NOT_SUPPORTED, data);
}

void
MachineMemory(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   Log_Message("HOTPLUG: memory hot plug to %d MB is not supported.\n", sizeMb);
   done(HOTPLUG_NOT_SUPPORTED, data);
}

void
MachineRemove(const char *name, HotPlugDoneFn done, void *data)
{
   bool ide = false;
   int controller = 0, unit = 0;
   if (ParseDiskName(name, &ide, &controller, &unit)) {
      (void)Disk_HotRemove(ide, controller, unit, done, data);
      return;
   }
   Log_Message("HOTPLUG: no hot-plug removal of \"%s\".\n", name);
   done(HOTPLUG_FAILED, data);
}

const HotPlugOps kMachineOps = {MachineAdd, MachineRemove, MachineCpu, MachineMemory};
// Never null: HotPlug_SetOps puts the machine's own table back when it is given NULL, so the calls
// through it need no test.
const HotPlugOps *ops = &kMachineOps;

// A request kept until its batch ends. The name and settings are copies, so the caller's may go
// away meanwhile; data is only a pointer and must stay valid until done has run.
struct Held {
   bool add;
   std::string name;
   HotPlugSettings settings;
   HotPlugDoneFn done;
   void *data;
};

struct Batch {
   bool open = false;
   int kind = 0;
   std::deque<Held> held;
};
Batch batch;

// Names of hot-added devices in the order they were noted, without duplicates; a finished SCSI
// unit removal takes its name out.
std::vector<std::string> added;

/* ---- The machine's guest side: no hot-plug channel to the guest ---- */

int
MachineQueue(const char *name, bool, HotPlugDoneFn, void *)
{
   // The failure is told by the return value alone; the completion is not called.
   Log_Message("HOTPLUG: no guest channel for the request about \"%s\".\n", name);
   return HOTPLUG_FAILED;
}

bool
MachineGuestSupports(const char *)
{
   return false;
}

const HotPlugGuestOps kMachineGuestOps = {MachineQueue, MachineGuestSupports};
const HotPlugGuestOps *guestOps = &kMachineGuestOps;

/* ---- The machine's emulated SCSI controllers ---- */

std::set<std::pair<int, int>> units;
bool ctlrAddsUnits = true;

bool
CtlrPresent(int controller)
{
   // The range test comes first, so the configuration is read only for a controller number that
   // can exist.
   return controller >= 0 && controller < HOTPLUG_SCSI_CONTROLLERS &&
          Config_GetBool(false, "scsi%d.present", controller);
}

bool
CtlrCanAddUnits(int controller)
{
   return CtlrPresent(controller) && ctlrAddsUnits;
}

bool
CtlrAttach(int controller, int unit)
{
   if (!CtlrPresent(controller)) {
      return false;
   }
   // insert reports false in second when the pair is already in the set, so attaching a unit twice
   // fails the second time.
   return units.insert({controller, unit}).second;
}

/* A removal the controller accepted: the unit's device leaves on the next poll turn. */
struct Removal {
   std::string name;
   HotPlugDoneFn done;
   void *data;
};

// Finishes a removal and frees its record. The device is unlinked, the configuration saved and the
// name forgotten before the completion runs, so the completion already sees the machine without
// the unit.
void
UnitGone(void *data)
{
   Removal *r = static_cast<Removal *>(data);
   DeviceDesc *desc = Device_FindByName(r->name.c_str());
   if (desc != nullptr) {
      Device_Unlink(desc);
   }
   Config_SetBool(false, "%s.present", r->name.c_str());
   (void)Config_Save();
   added.erase(std::remove(added.begin(), added.end(), r->name), added.end());
   if (r->done != nullptr) {
      r->done(HOTPLUG_OK, r->data);
   }
   delete r;
}

// Names whose removal waits for the poll loop. The device can still be found by name until then,
// and this set is what refuses a second removal of it.
std::set<std::string> removing;

void
UnitGoneAndForget(void *data)
{
   // Must come before UnitGone, which deletes the record holding the name. It also lets the
   // completion ask for a removal of the same name again.
   removing.erase(static_cast<Removal *>(data)->name);
   UnitGone(data);
}

bool
CtlrRemove(int controller, int unit, HotPlugDoneFn done, void *data)
{
   char name[24];
   snprintf(name, sizeof name, "scsi%d:%d", controller, unit);
   // The unit leaves the set at once, so ScsiCtlr_HasUnit denies it even while its device still
   // waits to be unlinked.
   bool attached = units.erase({controller, unit}) != 0;
   // Either trace of the unit is enough: a device found by name can be removed though it was never
   // attached through CtlrAttach.
   if ((!attached && Device_FindByName(name) == nullptr) || removing.count(name) != 0) {
      return false;
   }
   /*
    * The device is unlinked outside the caller's turn: a removal asked
    * from a failed request's completion must not close the disk under it.
    */
   Removal *r = new Removal{name, done, data};
   // Without a poll loop, or when the callback cannot be queued, the removal finishes right here,
   // and the completion then runs before this function returns true.
   if (Poll_IsInitialized() &&
       Poll_AddEventCallback(UnitGoneAndForget, r, false, 0, nullptr) == 0) {
      removing.insert(name);
   } else {
      UnitGone(r);
   }
   return true;
}

const ScsiCtlrOps kMachineCtlrOps = {CtlrPresent, CtlrCanAddUnits, CtlrAttach, CtlrRemove};
const ScsiCtlrOps *ctlrOps = &kMachineCtlrOps;

}  // namespace

// Returns the table used until now, so that a caller can put it back later.
const HotPlugOps *
HotPlug_SetOps(const HotPlugOps *newOps)
{
   const HotPlugOps *old = ops;
   ops = newOps != nullptr ? newOps : &kMachineOps;
   return old;
}

bool
HotPlug_BeginBatch(int kind)
{
   // Batches do not nest: a second begin fails, whatever its kind, and leaves the open batch as it
   // is.
   if (batch.open) {
      return false;
   }
   batch.open = true;
   batch.kind = kind;
   return true;
}

bool
HotPlug_InBatch(void)
{
   return batch.open;
}

void
HotPlug_EndBatch(int kind, bool commit)
{
   // A wrong kind leaves the open batch and its held requests untouched.
   if (!batch.open || batch.kind != kind) {
      Log_Message("HOTPLUG: no batch of kind %d to end.\n", kind);
      return;
   }
   // The requests are moved out and the batch closed before any of them runs. A completion may
   // therefore make new requests, which go straight through, or open a new batch, without changing
   // the list being walked.
   std::deque<Held> held;
   held.swap(batch.held);
   batch.open = false;
   for (Held &h : held) {
      // Requests run in the order they were made. A dropped batch still calls each completion,
      // with HOTPLUG_CANCELED, so callers can release their data.
      if (!commit) {
         h.done(HOTPLUG_CANCELED, h.data);
      } else if (h.add) {
         ops->addDevice(h.name.c_str(), h.settings, h.done, h.data);
      } else {
         ops->removeDevice(h.name.c_str(), h.done, h.data);
      }
   }
}

void
HotPlug_AddDevice(const char *name, const HotPlugSettings &settings, HotPlugDoneFn done,
                  void *data)
{
   // While a batch is open nothing is tried, and the completion stays silent until
   // HotPlug_EndBatch.
   if (batch.open) {
      batch.held.push_back({true, name, settings, done, data});
      return;
   }
   ops->addDevice(name, settings, done, data);
}

void
HotPlug_RemoveDevice(const char *name, HotPlugDoneFn done, void *data)
{
   if (batch.open) {
      batch.held.push_back({false, name, {}, done, data});
      return;
   }
   ops->removeDevice(name, done, data);
}

void
CpuHotPlug_Request(int32_t count, HotPlugDoneFn done, void *data)
{
   // Processor and memory requests are not held by a batch; they reach the table at once even
   // while one is open.
   ops->cpu(count, done, data);
}

void
MemHotPlug_Request(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   ops->memory(sizeMb, done, data);
}

/* ---- The settings of a hot add ---- */

void
HotPlug_MergeSettings(const HotPlugSettings &settings)
{
   for (const auto &entry : settings) {
      // The setting's name goes through "%s", so a percent sign in it is not taken as a format.
      Config_SetUntyped(entry.second.c_str(), "%s", entry.first.c_str());
   }
}

// Looks a setting up first among those of the hot add, then in the configuration, with def as the
// last resort. A format "%s.present" with "scsi0:1" looks for "scsi0:1.present"; the built name is
// cut at 255 characters.
char *
HotPlug_GetSetting(const HotPlugSettings &settings, const char *def, const char *fmt, ...)
{
   char name[256];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(name, sizeof name, fmt, ap);
   va_end(ap);
   for (const auto &entry : settings) {
      // Names are compared without case, and the first match wins. The caller gets its own copy
      // from strdup.
      if (strcasecmp(entry.first.c_str(), name) == 0) {
         return strdup(entry.second.c_str());
      }
   }
   return Config_GetString(def, "%s", name);
}

void
HotPlug_NoteAdded(const char *name)
{
   if (std::find(added.begin(), added.end(), std::string(name)) == added.end()) {
      added.push_back(name);
   }
}

// Gives the live list, not a copy: noting or removing a device while walking it invalidates the
// iterators.
const std::vector<std::string> &
HotPlug_AddedDevices(void)
{
   return added;
}

/* ---- Requests for the guest ---- */

const HotPlugGuestOps *
HotPlug_SetGuestOps(const HotPlugGuestOps *newOps)
{
   const HotPlugGuestOps *old = guestOps;
   guestOps = newOps != nullptr ? newOps : &kMachineGuestOps;
   return old;
}

int
HotPlug_QueueRequest(const char *name, bool forced, HotPlugDoneFn done, void *data)
{
   return guestOps->queue(name, forced, done, data);
}

bool
HotPlug_GuestSupports(const char *controller)
{
   return guestOps->supports(controller);
}

/* ---- The emulated SCSI controllers ---- */

const ScsiCtlrOps *
ScsiCtlr_SetOps(const ScsiCtlrOps *newOps)
{
   const ScsiCtlrOps *old = ctlrOps;
   ctlrOps = newOps != nullptr ? newOps : &kMachineCtlrOps;
   return old;
}

bool
ScsiCtlr_IsPresent(int controller)
{
   return ctlrOps->present(controller);
}

bool
ScsiCtlr_CanAddUnits(int controller)
{
   return ctlrOps->canAddUnits(controller);
}

bool
ScsiCtlr_AttachUnit(int controller, int unit)
{
   return ctlrOps->attachUnit(controller, unit);
}

bool
ScsiCtlr_RemoveUnit(int controller, int unit, HotPlugDoneFn done, void *data)
{
   return ctlrOps->removeUnit(controller, unit, done, data);
}

// Changes the answer of the machine's own controllers only; another table set by ScsiCtlr_SetOps
// answers for itself.
void
ScsiCtlr_SetCanAddUnits(bool can)
{
   ctlrAddsUnits = can;
}

bool
ScsiCtlr_HasUnit(int controller, int unit)
{
   // Reads the machine's own set directly, not through the controller table, so units attached by
   // another table do not show here.
   return units.count({controller, unit}) != 0;
}

// Empties the unit and name records and lets controllers add units again; the installed function
// tables stay.
void
HotPlug_Reset(void)
{
   units.clear();
   added.clear();
   removing.clear();
   ctlrAddsUnits = true;
}
