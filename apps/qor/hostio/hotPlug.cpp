/*
 * hotPlug.cpp --
 *
 *    Hot-plug requests and batches (see hotPlug.h).
 */
#include "qor/hostio/hotPlug.h"

#include "qor/disk/disk.h"

#include "log/log.h"

#include <cstdlib>
#include <deque>

namespace {

void
MachineAdd(const char *name, const HotPlugSettings &, HotPlugDoneFn done, void *data)
{
   /* No hot-plug controller in this machine adds devices: the addition fails. */
   Log_Message("HOTPLUG: no hot-plug addition of \"%s\".\n", name);
   done(-1, data);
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

/* The disk layer's removal runs the device's own hot-plug removal. */
void
MachineRemove(const char *name, HotPlugDoneFn done, void *data)
{
   HotPlug_RemoveDevice(name, done, data);
}

const HotPlugOps kMachineOps = {MachineAdd, MachineRemove, MachineCpu, MachineMemory};
const HotPlugOps *ops = &kMachineOps;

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

}  // namespace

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
   if (!batch.open || batch.kind != kind) {
      Log_Message("HOTPLUG: no batch of kind %d to end.\n", kind);
      return;
   }
   std::deque<Held> held;
   held.swap(batch.held);
   batch.open = false;
   for (Held &h : held) {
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
   if (batch.open) {
      batch.held.push_back({true, name, settings, done, data});
      return;
   }
   ops->addDevice(name, settings, done, data);
}

void
HotPlug_Remove(const char *name, HotPlugDoneFn done, void *data)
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
   ops->cpu(count, done, data);
}

void
MemHotPlug_Request(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   ops->memory(sizeMb, done, data);
}
