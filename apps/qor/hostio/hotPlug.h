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
 *    tests put a scripted double in its place. Processor and memory hot
 *    plug complete at once with -3 (not supported by this machine) until
 *    the platform devices offer them.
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
typedef std::vector<std::pair<std::string, std::string>> HotPlugSettings;

enum { HOTPLUG_BATCH_RECONFIG = 1, HOTPLUG_CANCELED = -48, HOTPLUG_NOT_SUPPORTED = -3 };

/* Opens a batch of kind: true when this call opened it, false when one is open already. */
bool HotPlug_BeginBatch(int kind);
/* Ends the open batch of kind: commit runs what it holds, else each request fails with -48. */
void HotPlug_EndBatch(int kind, bool commit);
bool HotPlug_InBatch(void);

void HotPlug_AddDevice(const char *name, const HotPlugSettings &settings, HotPlugDoneFn done,
                       void *data);
/* A device's removal (the disk layer's hot-plug removal runs it). */
void HotPlug_Remove(const char *name, HotPlugDoneFn done, void *data);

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
