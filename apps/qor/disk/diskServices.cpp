/*
 * diskServices.cpp --
 *
 *    What the disks of the running machine need of their neighbours, each
 *    in the least form the disk code relies on: the table of disk library
 *    calls (replaced by tests with a double), the consistency check and
 *    repair of one disk over the library's sparse check, the content
 *    identifier, the network-location test, the retry sleep, the device
 *    status entries, and the hand-off of a question
 *    from a disk library worker to the main thread.
 */
#include "qor/disk/disk.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <strings.h>
#include <utility>

#include "config/config.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLink.h"
#include "disklib/diskObject.h"
#include "disklib/sparseCheck.h"
#include "file/file.h"
#include "log/log.h"
#include "platform/platClock.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "qor/disk/diskInt.h"

namespace {

/* ---- The disk library table ---- */

const DiskLibOps libraryOps = {
   DiskLib_Open,
   DiskLib_Close,
   DiskLib_GetInfo,
   DiskLib_FreeInfo,
   Disk_Check,
   Disk_Repair,
   Disk_FreeReport,
   DiskLib_QueueIO,
   DiskLib_CreateChild,
   DiskLib_Sync,
};

std::atomic<const DiskLibOps *> currentOps{&libraryOps};

/* ---- Check and repair ---- */

/* One extent's findings, repaired by the same extent's table. */
struct ExtentFinding {
   DiskExtent *extent;
   DiskLibCheckResult *result;
};

struct CheckState {
   DiskLibHandle *handle;            /* the information-only open the findings belong to */
   std::vector<ExtentFinding> findings;
};

const DiskExtentOps *
ExtentOps(DiskExtent *extent)
{
   return static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(extent)->ops);
}

void
FreeCheckState(CheckState *state)
{
   for (ExtentFinding &f : state->findings) {
      ExtentOps(f.extent)->FreeCheckResult(f.result);
   }
   if (state->handle != nullptr) {
      DiskLib_Close(state->handle);
   }
   delete state;
}

/* ---- Sleep ---- */

std::atomic<void (*)(uint32_t)> sleepHook{nullptr};

/* ---- Hand-off to the main thread ---- */

struct HandoffJob {
   void (*fn)(void *data);
   void *data;
   bool done;
   bool posted;   /* nobody waits: the drain frees it */
};

struct Handoff {
   std::mutex lock;
   std::condition_variable doneCv;
   std::deque<HandoffJob *> jobs;
   PlatHandle event = 0;
   std::thread::id mainThread;
   bool running = false;
};

Handoff handoff;

void
HandoffDrain(void *)
{
   (void)PlatWait_One(handoff.event, 0);
   for (;;) {
      HandoffJob *job = nullptr;
      {
         std::lock_guard<std::mutex> guard(handoff.lock);
         if (handoff.jobs.empty()) {
            return;
         }
         job = handoff.jobs.front();
         handoff.jobs.pop_front();
      }
      job->fn(job->data);
      if (job->posted) {
         delete job;
         continue;
      }
      std::lock_guard<std::mutex> guard(handoff.lock);
      job->done = true;
      handoff.doneCv.notify_all();
   }
}

}  // namespace

/* ---- The table ---- */

const DiskLibOps *
Disk_SetLibOps(const DiskLibOps *ops)
{
   return currentOps.exchange(ops != nullptr ? ops : &libraryOps);
}

const DiskLibOps *
Disk_LibOps(void)
{
   return currentOps.load();
}

/* ---- Check and repair ---- */

/*
 * The check of the disk at path through an information-only open with
 * the further open flags: the findings stay tied to that open's extents,
 * so that a repair through a writable one rewrites them.
 */
static DiskLibError
CheckOpened(const char *path, const KeySafeUserRing *keys, uint32_t flags,
            DiskCheckReport **report)
{
   *report = nullptr;
   DiskLibHandle *handle = nullptr;
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_INFO_ONLY | flags, keys, &handle);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   CheckState *state = new CheckState{handle, {}};
   DiskCheckReport *r = new DiskCheckReport{};
   r->opaque = state;
   DiskChain *chain = DiskLib_ChainOf(handle);
   DiskLink *link = chain != nullptr && chain->head != nullptr ? chain->head->link : nullptr;
   for (DiskExtentNode *n = link != nullptr ? link->extents : nullptr; n != nullptr;
        n = n->next) {
      const DiskExtentOps *ops = ExtentOps(n->extent);
      if (ops->Check == nullptr) {
         continue;   /* flat extents have nothing to check */
      }
      DiskLibCheckResult *result = nullptr;
      err = ops->Check(n->extent, nullptr, &result);
      if (!DiskLib_IsSuccess(err)) {
         Disk_FreeReport(r);
         return err;
      }
      if (result == nullptr) {
         continue;
      }
      /* The sparse extents' findings (the extent table repairs them). */
      const SparseCheckReport *s = reinterpret_cast<const SparseCheckReport *>(result);
      r->needsRepair = r->needsRepair || s->anyProblem;
      r->cannotRepair = r->cannotRepair || s->unusable;
      r->dataLost = r->dataLost || s->dataAffected;
      r->entries += s->fixes.size() + s->badTables.size() + s->badGrains.size();
      r->unreferenced += s->unreferenced.size();
      r->directoryWrong = r->directoryWrong || s->directoryLayout;
      r->headerWrong = r->headerWrong || s->compressedWithoutAlgorithm || s->freeSectorWrong;
      r->staleRedundant = r->staleRedundant || s->staleRedundant;
      r->partialBytes += s->remainderBytes;
      state->findings.push_back({n->extent, result});
   }
   *report = r;
   return DISKLIBERR_SUCCESS;
}

/*
 * A check writes nothing (it opens the disk read-only, so a user who may
 * only read the disk can check it, and a running machine's disk is left
 * alone); only a repair opens it for writing.
 */
DiskLibError
Disk_Check(const char *path, const KeySafeUserRing *keys, DiskCheckReport **report)
{
   return CheckOpened(path, keys, DISKLIB_FLAG_READ_ONLY, report);
}

/*
 * The repair of what report found: the read-only open of the check is
 * closed and the disk checked again through a writable open, whose
 * findings are rewritten (they are the report's from then on).
 */
DiskLibError
Disk_Repair(const char *path, const KeySafeUserRing *keys, DiskCheckReport *report)
{
   if (report == nullptr || report->opaque == nullptr) {
      return DISKLIBERR_FAILED;
   }
   FreeCheckState(static_cast<CheckState *>(report->opaque));
   report->opaque = nullptr;
   DiskCheckReport *writable = nullptr;
   DiskLibError checked = CheckOpened(path, keys, 0, &writable);
   if (!DiskLib_IsSuccess(checked)) {
      Log_Message("DISK: opening \"%s\" for its repair failed: %s\n", path,
                  DiskLib_ErrorText(checked));
      return checked;
   }
   CheckState *state = static_cast<CheckState *>(writable->opaque);
   writable->opaque = nullptr;
   report->opaque = state;
   bool unusable = writable->cannotRepair;
   Disk_FreeReport(writable);
   if (unusable) {
      Log_Message("DISK: \"%s\" cannot be repaired.\n", path);
      return DISKLIBERR_FAILED;
   }
   for (ExtentFinding &f : state->findings) {
      DiskLibError err = ExtentOps(f.extent)->Repair(f.extent, f.result);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISK: repairing \"%s\" failed: %s\n", path, DiskLib_ErrorText(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
Disk_FreeReport(DiskCheckReport *report)
{
   if (report == nullptr) {
      return;
   }
   if (report->opaque != nullptr) {
      FreeCheckState(static_cast<CheckState *>(report->opaque));
   }
   delete report;
}

/* ---- Identity and location ---- */

DiskLibError
Disk_GetContentId(DiskLibHandle *handle, uint32_t *id)
{
   DiskLibInfo *info = nullptr;
   DiskLibError err = Disk_LibOps()->getInfo(handle, &info);
   if (DiskLib_IsSuccess(err)) {
      *id = info->contentId;
      Disk_LibOps()->freeInfo(info);
   }
   return err;
}

bool
Disk_IsNetworkPath(const char *path)
{
   if (path == nullptr || strncasecmp(path, "\\\\.\\PhysicalDrive", 17) == 0) {
      return false;
   }
   return File_IsRemote(path);
}

/* ---- Sleep ---- */

void
Disk_SetSleepHook(void (*sleepMs)(uint32_t ms))
{
   sleepHook.store(sleepMs);
}

void
Disk_SleepMs(uint32_t ms)
{
   void (*hook)(uint32_t) = sleepHook.load();
   if (hook != nullptr) {
      hook(ms);
   } else {
      PlatClock_SleepMs(ms);
   }
}

/* ---- Settings the workers read ---- */

void
Disk_LoadSettings(void)
{
   DiskSetRemoveOnError(Config_GetBool(false, DISK_SETTING_REMOVE_ON_IO_ERROR));
   DiskSetTraceIO(Config_GetBool(false, DISK_SETTING_TRACE_IO));
}

/* ---- Hand-off ---- */

bool
Disk_StartHandoff(void)
{
   std::lock_guard<std::mutex> guard(handoff.lock);
   if (handoff.running) {
      return true;
   }
   if (!Poll_IsInitialized()) {
      return false;   /* no main loop: questions are asked where they arise */
   }
   handoff.event = PlatEvent_Create(false, false, nullptr);
   if (handoff.event == 0) {
      return false;
   }
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, HandoffDrain,
                        nullptr, POLL_DEVICE, (intptr_t)handoff.event, nullptr) != 0) {
      PlatHandle_Close(handoff.event);
      handoff.event = 0;
      return false;
   }
   handoff.mainThread = std::this_thread::get_id();
   handoff.running = true;
   return true;
}

void
Disk_StopHandoff(void)
{
   std::unique_lock<std::mutex> guard(handoff.lock);
   if (!handoff.running) {
      return;
   }
   handoff.running = false;
   guard.unlock();
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, HandoffDrain,
                       nullptr, POLL_DEVICE);
   HandoffDrain(nullptr);
   PlatHandle_Close(handoff.event);
   handoff.event = 0;
}

namespace {

/* Under the hand-off lock: whether work of this thread goes to the main loop. */
bool
HandOffNeeded(void)
{
   return handoff.running && std::this_thread::get_id() != handoff.mainThread;
}

}  // namespace

void
Disk_RunOnMain(void (*fn)(void *data), void *data)
{
   std::unique_lock<std::mutex> guard(handoff.lock);
   if (!HandOffNeeded()) {
      guard.unlock();
      fn(data);
      return;
   }
   HandoffJob job = {fn, data, false, false};
   handoff.jobs.push_back(&job);
   PlatEvent_Set(handoff.event);
   handoff.doneCv.wait(guard, [&job] { return job.done; });
}

void
Disk_PostToMain(void (*fn)(void *data), void *data)
{
   std::unique_lock<std::mutex> guard(handoff.lock);
   if (!HandOffNeeded()) {
      guard.unlock();
      fn(data);
      return;
   }
   handoff.jobs.push_back(new HandoffJob{fn, data, false, true});
   PlatEvent_Set(handoff.event);
}

void
Disk_RunPosted(void)
{
   {
      std::lock_guard<std::mutex> guard(handoff.lock);
      if (!handoff.running || HandOffNeeded()) {
         return;   /* nothing handed over, or not the main thread */
      }
   }
   HandoffDrain(nullptr);
}

/* ---- Status entries ---- */

