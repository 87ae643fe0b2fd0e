/*
 * deviceServices.cpp --
 *
 *    The least form of the storage services the device registry calls
 *    (contract in deviceServices.h). Everything runs on the main thread.
 */
#include "qor/deviceServices.h"

#include "qor/qorState.h"

#include "checkpointdumper/dumper.h"
#include "log/log.h"
#include "misc/panic.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// One participant of the checkpoint passes. The name and the record are copied in, so the caller's
// originals may go once DeviceName_Add returns; data stays the caller's pointer and is handed to
// the callback as it is.
struct DeviceNameEntry {
   std::string name;
   CheckpointRecord record;
   uint8_t kind;
   void *data;
};

std::vector<DeviceNameEntry> deviceNames;  // in registration order
// Item bytes by "name[i][j]". They outlive the pass that saved them: a later save overwrites the
// same key, and only Checkpoint_ClearItems empties the map.
std::map<std::string, uint8_t> checkpointItems;
// Doubles as the busy flag: any value but MAIN_PHASE_NORMAL makes a new pass refuse to start,
// including one begun from inside a participant's callback.
int runPhase = MAIN_PHASE_NORMAL;
DumperState *passDumper = nullptr;  // the file of the pass that runs, or NULL
int failPasses = 0;
bool managedVM = false;
PolicyDeviceCheckFn policyCheck = nullptr;

bool
CheckpointRunPass(int kind, int phase)
{
   if (runPhase != MAIN_PHASE_NORMAL) {
      return false;
   }
   runPhase = phase;
   CheckpointContext ctx = {kind};
   bool ok = true;
   // A participant may leave the table during the pass: walk a copy.
   std::vector<DeviceNameEntry> entries = deviceNames;
   // The first callback to answer false ends the walk, so participants registered after it are not
   // called. An entry without a callback counts as a success. Because the walk is over the copy, a
   // participant removed by an earlier callback is still called, and its data must last until the
   // pass ends.
   for (const DeviceNameEntry &e : entries) {
      if (e.record.callback != nullptr && !e.record.callback(&ctx, e.data)) {
         ok = false;
         break;
      }
   }
   // Applied after the walk, so a forced failure still runs the callbacks and saves their items.
   // With a count of 2, the next two passes answer false and the third gives its real result.
   if (failPasses > 0) {
      failPasses--;
      ok = false;
   }
   runPhase = MAIN_PHASE_NORMAL;
   return ok;
}

}  // namespace

void
DeviceName_Add(const char *name, const CheckpointRecord *record, uint8_t kind, void *data)
{
   if (DeviceName_IsRegistered(name)) {
      Panic("Device name \"%s\" is registered twice.\n", name);
   }
   deviceNames.push_back({name, *record, kind, data});
}

void
DeviceName_Remove(const char *name)
{
   for (auto it = deviceNames.begin(); it != deviceNames.end(); ++it) {
      if (it->name == name) {
         deviceNames.erase(it);
         return;
      }
   }
}

bool
DeviceName_IsRegistered(const char *name)
{
   for (const DeviceNameEntry &e : deviceNames) {
      if (e.name == name) {
         return true;
      }
   }
   return false;
}

int
Checkpoint_GetPhase(void)
{
   // The pass's own phase wins over the process's run phase for as long as the pass lasts.
   return runPhase != MAIN_PHASE_NORMAL ? runPhase : Main_GetRunPhase();
}

bool
Checkpoint_BeginSave(int kind, CheckpointDoneFn done, void *data)
{
   if (runPhase != MAIN_PHASE_NORMAL) {
      return false;
   }
   // The phase is back to normal before done runs, so done may start another pass. The return
   // value says only that the pass was run; its success goes to done.
   bool ok = CheckpointRunPass(kind, MAIN_PHASE_SAVING);
   if (done != nullptr) {
      done(ok, data);
   }
   return true;
}

bool
Checkpoint_BeginSaveInto(int kind, CheckpointOpenFn open, CheckpointDoneFn done, void *data)
{
   if (runPhase != MAIN_PHASE_NORMAL) {
      return false;
   }
   // When open gives NULL, no participant is called and done still runs, with false.
   DumperState *d = open(data);
   bool ok = d != nullptr && Dumper_BeginGroup(d, CHECKPOINT_DEVICE_GROUP);
   if (ok) {
      passDumper = d;
      ok = CheckpointRunPass(kind, MAIN_PHASE_SAVING);
      passDumper = nullptr;
      // The call stands before "&& ok" so that the group is closed even after a failed pass; the
      // other order would skip it. Dumper_EndSave below follows the same rule.
      ok = Dumper_EndGroup(d) && ok;
   }
   if (d != nullptr) {
      ok = Dumper_EndSave(d, 1) && ok;
      free(d);
   }
   if (done != nullptr) {
      done(ok, data);
   }
   return true;
}

bool
Checkpoint_BeginRestoreFrom(int kind, DumperState *dumper, const char *path)
{
   // The phase is tested first, so the dumper is left untouched while another pass runs.
   if (runPhase != MAIN_PHASE_NORMAL ||
       Dumper_BeginRestore(dumper, path, false) != DUMPER_SUCCESS) {
      return false;
   }
   bool ok = Dumper_BeginRestoreGroup(dumper, CHECKPOINT_DEVICE_GROUP);
   if (ok) {
      passDumper = dumper;
      ok = CheckpointRunPass(kind, MAIN_PHASE_RESTORING);
      passDumper = nullptr;
      Dumper_EndRestoreGroup(dumper, CHECKPOINT_DEVICE_GROUP);
   }
   // The restore is ended whether or not the group was found. Unlike the save pass, this does not
   // free the dumper, which stays with the caller.
   return Dumper_EndRestore(dumper, false) && ok;
}

bool
Checkpoint_RunRestore(int kind)
{
   return CheckpointRunPass(kind, MAIN_PHASE_RESTORING);
}

void
Checkpoint_Finish(CheckpointDoneFn done, void *data)
{
   if (done != nullptr) {
      done(true, data);
   }
}

bool
Checkpoint_Item8(CheckpointContext *ctx, const char *name, int i, int j, uint8_t *value)
{
   (void)ctx;
   std::string key = std::string(name) + "[" + std::to_string(i) + "][" + std::to_string(j) + "]";
   if (runPhase == MAIN_PHASE_SAVING) {
      // The byte is kept in memory even when the pass writes to a file, so Checkpoint_RunRestore
      // can read it back later.
      checkpointItems[key] = *value;
      return passDumper == nullptr || Dumper_WriteItem(passDumper, name, i, j, value, 1);
   }
   if (runPhase == MAIN_PHASE_RESTORING) {
      // A restore from a file does not fall back on the bytes in memory.
      if (passDumper != nullptr) {
         return Dumper_ReadItem(passDumper, name, i, j, value, 1);
      }
      auto it = checkpointItems.find(key);
      if (it == checkpointItems.end()) {
         // The caller's value is left as it was.
         return false;
      }
      *value = it->second;
      return true;
   }
   return false;
}

void
Checkpoint_FailNextPasses(int n)
{
   failPasses = n;
}

void
Checkpoint_ClearItems(void)
{
   checkpointItems.clear();
}

bool
Main_IsManagedVM(void)
{
   return managedVM;
}

void
Main_SetManagedVM(bool managed)
{
   managedVM = managed;
}

bool
Policy_IsDeviceAllowed(const char *deviceName)
{
   if (!managedVM || policyCheck == nullptr) {
      return true;
   }
   return policyCheck(deviceName);
}

void
Policy_SetDeviceCheck(PolicyDeviceCheckFn check)
{
   policyCheck = check;
}

/* ---- Storage devices (main thread only) ---- */

static StorageDevice *storageDevices;

void
StorageDevice_Add(StorageDevice *dev)
{
   // Walking the address of each link lets an empty list and a filled one take the same path. The
   // device must not be on the list already, since its next pointer is reset here.
   StorageDevice **tail = &storageDevices;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   dev->next = nullptr;
   *tail = dev;
}

void
StorageDevice_Remove(StorageDevice *dev)
{
   // A device that is not on the list is ignored.
   for (StorageDevice **p = &storageDevices; *p != nullptr; p = &(*p)->next) {
      if (*p == dev) {
         *p = dev->next;
         dev->next = nullptr;
         return;
      }
   }
}

void
StorageDevice_ForEach(StorageDeviceFn fn, void *data)
{
   for (StorageDevice *dev = storageDevices; dev != nullptr;) {
      StorageDevice *next = dev->next;  // fn may remove dev
      if (!fn(dev, data)) {
         return;
      }
      dev = next;
   }
}

bool
StorageDevice_IsBusy(const StorageDevice *dev)
{
   return dev->busy;
}
