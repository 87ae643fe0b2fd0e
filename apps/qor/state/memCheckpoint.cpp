/*
 * memCheckpoint.cpp --
 *
 *    The memory checkpoint (see memCheckpoint.h): the checkpoint dumper
 *    with its file operations pointed at a buffer of this process, the
 *    steps of a save around it, and the way back to the held state.
 */
#include "qor/state/memCheckpoint.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/guestRam/vmMem.h"
#include "qor/monitor/monitor.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

namespace {

// Keeps a checkpoint of the running machine in a heap buffer and can bring the machine back to it.
// MemCheckpoint_Begin starts a save that runs through StepOpen, StepSaved and StepHeld, with the
// disks branched once the state is saved. MemCheckpoint_Restore loads the state and requests a
// reset; the power-off then drops the branched disks, and MemCheckpoint_CopyGuestMemory puts back
// separately kept guest pages and releases everything. The steps share the one state st, whose
// phase decides what each entry point may do.
constexpr const char *kEnableSetting = "memCheckpoint.enable";
// Switched on by MemCheckpoint_Begin; the earlier value waits in st.savedSetting until
// RestoreSettings writes it back.
constexpr const char *kForcedSetting = "snapshot.disabled";
constexpr const char *kInMemorySetting = "memCheckpoint.inMemory";
constexpr const char *kSizeSetting = "memCheckpoint.copyPages";
constexpr const char *kMemoryPath = "memory";   /* the dumper's name of the buffer */
constexpr uint64_t MB = 1ull << 20;
constexpr uint64_t kMaxBuffer = 4ull << 30;
enum { ERR_NO_SPACE = 4, ERR_READ = 5 };

// MemCheckpoint_Release returns to idle by assigning a fresh object, so the default of each field
// must be its idle value.
struct MemCheckpointState {
   int phase = MEMCKPT_IDLE;
   bool savedSetting = false;
   bool savedMarker = false;
   bool inMemory = false;
   int32_t size = 0;
   uint64_t memSizeMB = 0;
   MemCheckpointDoneFn completion = nullptr;
   MemCheckpointDoneFn notify = nullptr;
   void *userData = nullptr;
   uint8_t *buffer = nullptr;
   uint64_t bufferSize = 0;
   // The end of the written data, as opposed to bufferSize, the room allocated. Reads stop here.
   uint64_t highWater = 0;
   uint64_t pos = 0;
   bool open = false;
   bool noBuffer = false;          /* the pass's file could not be opened */
   bool held = false;              /* the marker the checkpoint layer reads */
   int progressKind = 0;
   std::map<uint64_t, std::vector<uint8_t>> guestCopy;   /* start -> bytes */
};

MemCheckpointState st;
// Taken by the next open that creates the buffer. It stands outside st, so MemCheckpoint_Release
// clears it separately.
uint64_t nextBufferSize = 0;
DeviceDesc hookDevice;          /* the power-off hook, registered while a checkpoint is held */
bool hookRegistered = false;

// Indexed by error code, so the order must match: ERR_NO_SPACE is 4, the full buffer.
const char *const kErrorTexts[] = {
   "Success",
   "The checkpoint buffer is not open",
   "The checkpoint buffer cannot be allocated",
   "Invalid checkpoint buffer operation",
   "The checkpoint buffer is full",
   "Read past the end of the checkpoint buffer",
};

DumperState *
NewMemDumper(void)
{
   DumperState *d = Dumper_Create(MemCheckpoint_OpenFile, nullptr);
   Dumper_SetIOFuncs(d, MemCheckpoint_FileClose, MemCheckpoint_FileRead, MemCheckpoint_FileWrite, MemCheckpoint_FileSeek, MemCheckpoint_FileSetLength, MemCheckpoint_FileErrorText);
   return d;
}

/* ---- the steps ---- */

void
RestoreSettings(void)
{
   Config_SetBool(st.savedSetting, "%s", kForcedSetting);
   st.held = st.savedMarker;
   Config_Save();
}

void
Fail(int reason)
{
   Log_Message("MEMCHECKPOINT: the checkpoint failed (%d)\n", reason);
   // The callback and its data are copied first because the release wipes st. RestoreSettings also
   // has to run before the release, as it reads the saved values from st. The completion comes
   // last, when the phase is idle again, so it may begin a new checkpoint.
   MemCheckpointDoneFn completion = st.completion;
   void *userData = st.userData;
   st.progressKind = 0;
   RestoreSettings();
   MemCheckpoint_Release();
   if (completion != nullptr) {
      completion(reason, userData);
   }
}

/* Step 1: the pass opens its file, the buffer. */
DumperState *
StepOpen(void *)
{
   DumperState *d = NewMemDumper();
   if (!Dumper_BeginSave(d, 1, kMemoryPath, false, 0)) {
      free(d);
      // Lets StepSaved report MEMCKPT_NO_SPACE and not the general MEMCKPT_BAD_STATE.
      st.noBuffer = true;
      return nullptr;
   }
   st.phase = MEMCKPT_SAVING;
   return d;
}

/* The registry unlinks every device when the machine stops. */
void
HookRemoved(DeviceDesc *desc)
{
   // Cleared first, since the registry has already dropped the device and a later hold must
   // register it again.
   hookRegistered = false;
   /* Its run-time record goes with it: the next hold registers the hook anew. */
   Device_Cleanup(desc);
   MemCheckpoint_PowerOff();
}

// Registers at most once. The hook stays registered after a release, and a power-off in the idle
// phase then has nothing to give up.
void
RegisterHook(void)
{
   if (!hookRegistered) {
      hookDevice = DeviceDesc{};
      hookDevice.name = "memCheckpoint";
      hookDevice.remove = HookRemoved;
      Device_Register(&hookDevice);
      hookRegistered = true;
   }
}

/* Steps 3 and 4: the checkpoint is held. */
void
StepHeld(void *, int)
{
   RegisterHook();
   Log_Message("MEMCHECKPOINT: held in the buffer at %p (%llu of %llu bytes)\n",
               (void *)st.buffer, (unsigned long long)st.highWater,
               (unsigned long long)st.bufferSize);
   st.progressKind = 0;
   if (st.completion != nullptr) {
      st.completion(MEMCKPT_OK, st.userData);
   }
}

/* Step 2: the state is saved; the disks go on in children. */
void
StepSaved(bool success, void *)
{
   if (!success) {
      Fail(st.noBuffer ? MEMCKPT_NO_SPACE : MEMCKPT_BAD_STATE);
      return;
   }
   char *cfg = Config_GetFileNameCopy();
   // From here on the guest writes to the child disks, so the parents keep the contents that
   // belong to the saved state.
   SnapshotError err = Snapshot_BranchDisks(cfg, Config_GetKeyRing(), Config_GetKeyCache());
   free(cfg);
   if (err != 0) {
      Log_Message("MEMCHECKPOINT: the disks were not branched: %s\n", Snapshot_ErrorText(err));
      Fail(MEMCKPT_BAD_STATE);
      return;
   }
   VmVmdb_PublishConfig();
   if (st.inMemory) {
      /* The guest's pages come in through MemCheckpoint_SaveRange from now on. */
      uint64_t pages = st.memSizeMB * 256;
      if (st.size <= 0) {
         Log_Message("MEMCHECKPOINT: no copy of %llu guest pages\n", (unsigned long long)pages);
         Fail(MEMCKPT_NO_SPACE);
         return;
      }
   }
   // The phase is set before the finish, so it already reads as held when StepHeld calls the
   // completion.
   st.phase = st.inMemory ? MEMCKPT_HELD_WITH_MEMORY : MEMCKPT_HELD;
   Checkpoint_Finish(StepHeld, nullptr);
}

void
RestoreDone(bool success)
{
   MemCheckpointDoneFn completion = st.completion;
   void *userData = st.userData;
   // On failure the phase is left as it was, so a checkpoint that was held stays held with its
   // buffer.
   if (!success) {
      Log_Message("MEMCHECKPOINT: the machine was not brought back\n");
      if (completion != nullptr) {
         completion(MEMCKPT_BAD_STATE, userData);
      }
      return;
   }
   // Must be set before the reset is requested: the power-off chooses by this phase to drop the
   // branched disks, and the copy of guest memory depends on it too.
   st.phase = MEMCKPT_RESTORING;
   if (completion != nullptr) {
      completion(MEMCKPT_OK, userData);
   }
   Log_Message("MEMCHECKPOINT: restored; the machine restarts\n");
   Main_RequestReset();
}

}  // namespace

/* ---- the memory file ---- */

bool
MemCheckpoint_FileClose(DumperState *)
{
   // Closing leaves the buffer and its mark in place, since a later restore opens the same bytes
   // again.
   st.open = false;
   return true;
}

int64_t
MemCheckpoint_FileRead(DumperState *d, void *buffer, size_t count)
{
   if (Dumper_HasError(d)) {
      return -1;
   }
   /* Never more than what was written: past the mark the read is short. */
   uint64_t have = st.pos < st.highWater ? st.highWater - st.pos : 0;
   size_t n = count < have ? count : (size_t)have;
   memcpy(buffer, st.buffer + st.pos, n);
   st.pos += n;
   return (int64_t)n;
}

int64_t
MemCheckpoint_FileWrite(DumperState *d, const void *buffer, size_t count)
{
   // A write must end before the last byte of the buffer: with 1000 bytes and the position at 990,
   // 9 bytes fit and 10 are refused. A refused write leaves the position and the mark unchanged.
   if (st.buffer == nullptr || st.pos + count >= st.bufferSize) {
      Log_Message("MEMCHECKPOINT: the buffer of %llu MB is full\n",
                  (unsigned long long)(st.bufferSize / MB));
      Dumper_SetError(d, ERR_NO_SPACE);
      return -1;
   }
   memcpy(st.buffer + st.pos, buffer, count);
   st.pos += count;
   // The mark only rises here, so seeking back to overwrite earlier bytes does not cut off what
   // follows them.
   if (st.pos > st.highWater) {
      st.highWater = st.pos;
   }
   return (int64_t)count;
}

void
MemCheckpoint_FileSeek(DumperState *, uint64_t offset)
{
   // Any offset is taken as it is; the next read or write compares it with the mark or the buffer
   // size.
   st.pos = offset;
}

bool
MemCheckpoint_FileSetLength(DumperState *, uint64_t length)
{
   if (st.buffer == nullptr || length >= st.bufferSize) {
      return false;
   }
   if (length > st.highWater) {
      // malloc does not clear the buffer and a shortened file leaves old bytes behind, so the
      // grown part is zeroed before reads can reach it.
      memset(st.buffer + st.highWater, 0, length - st.highWater);
   }
   st.highWater = length;
   return true;
}

const char *
MemCheckpoint_FileErrorText(int code)
{
   if (code < 0 || code >= (int)(sizeof kErrorTexts / sizeof kErrorTexts[0])) {
      return "Unknown checkpoint buffer error";
   }
   return kErrorTexts[code];
}

// Ignores the name, as there is just one buffer. With create it allocates a new buffer of
// nextBufferSize; without it, it rewinds the existing one and fails if there is none. The returned
// &st serves as the open file's handle.
void *
MemCheckpoint_OpenFile(DumperState *, const char *, bool create, int, void *)
{
   if (create) {
      uint64_t size = nextBufferSize;
      if (size == 0 || size >= kMaxBuffer) {
         Log_Message("MEMCHECKPOINT: a buffer of %llu MB is refused\n",
                     (unsigned long long)(size / MB));
         return nullptr;
      }
      // The old buffer goes first, so two large ones do not exist at once; a failed allocation
      // therefore leaves none.
      free(st.buffer);
      st.buffer = static_cast<uint8_t *>(malloc((size_t)size));
      if (st.buffer == nullptr) {
         Log_Message("MEMCHECKPOINT: no buffer of %llu MB\n", (unsigned long long)(size / MB));
         st.bufferSize = 0;
         return nullptr;
      }
      st.bufferSize = size;
      st.highWater = 0;
      Log_Message("MEMCHECKPOINT: buffer at %p of %llu MB\n", (void *)st.buffer,
                  (unsigned long long)(size / MB));
   } else if (st.buffer == nullptr) {
      return nullptr;
   }
   st.pos = 0;
   st.open = true;
   return &st;
}

const uint8_t *
MemCheckpoint_GetBuffer(uint64_t *size, uint64_t *highWater)
{
   *size = st.bufferSize;
   *highWater = st.highWater;
   // The buffer stays owned here, and the pointer is valid until the next creating open or the
   // release.
   return st.buffer;
}

void
MemCheckpoint_SetBufferSize(uint64_t bytes)
{
   nextBufferSize = bytes;
}

DumperState *
MemCheckpoint_CreateDumper(void)
{
   return NewMemDumper();
}

void
MemCheckpoint_Begin(uint64_t sizeMB, MemCheckpointDoneFn completion, MemCheckpointDoneFn notify,
                    void *userData)
{
   if (completion == nullptr || notify == nullptr) {
      if (completion != nullptr) {
         completion(MEMCKPT_BAD_ARGS, userData);
      }
      return;
   }
   if (!Config_GetBool(true, "%s", kEnableSetting)) {
      Msg_PostFmt(MSG_INFO, "@&!*@*@(msg.memCheckpoint.disabled)Memory checkpoints are "
                            "switched off for this virtual machine.\n");
      completion(MEMCKPT_SWITCHED_OFF, userData);
      return;
   }
   // Refused before anything in st is changed, so the running or held checkpoint is not disturbed.
   if (st.phase != MEMCKPT_IDLE || st.held) {
      Msg_PostFmt(MSG_INFO, "@&!*@*@(msg.memCheckpoint.busy)A memory checkpoint is already "
                            "held or being taken.\n");
      completion(MEMCKPT_BUSY, userData);
      return;
   }
   if (!Main_IsSlot3Settled() || Main_GetRunPhase() != MAIN_PHASE_NORMAL) {
      Msg_PostFmt(MSG_INFO, "@&!*@*@(msg.memCheckpoint.state)The virtual machine cannot take a "
                            "memory checkpoint now.\n");
      completion(MEMCKPT_BAD_STATE, userData);
      return;
   }
   st.savedSetting = Config_GetBool(false, "%s", kForcedSetting);
   st.savedMarker = st.held;
   // Saved before the forced setting goes in, so this write still carries the earlier value.
   Config_Save();
   Config_SetBool(true, "%s", kForcedSetting);
   st.held = true;
   const MonitorOps *mon = Monitor_Get();
   uint32_t mode = mon != nullptr && mon->modeWord != nullptr ? mon->modeWord() : 0;
   st.progressKind = (mode & 0x6) != 0 ? 13 : 12;
   st.inMemory = Config_GetBool(false, "%s", kInMemorySetting);
   st.size = Config_GetLong(256, "%s", kSizeSetting);
   st.memSizeMB = sizeMB;
   st.completion = completion;
   st.notify = notify;
   st.userData = userData;
   Main_SetGlobalLockIfEnabled(true);
   // Guest RAM counts only when it goes into the buffer: 64 MB need 64 + MEMCKPT_BASE_MB
   // megabytes, while the in-memory mode needs the base alone. A total of 4 GB or more is refused
   // when the buffer is opened.
   nextBufferSize = ((st.inMemory ? 0 : sizeMB) + MEMCKPT_BASE_MB) * MB + 0 /* own state */;
   Main_SetGlobalLockIfEnabled(false);
   st.phase = MEMCKPT_STARTED;
   Log_Message("MEMCHECKPOINT: begin: %llu MB, in memory %d, copy pages %d\n",
               (unsigned long long)sizeMB, st.inMemory, st.size);
   if (!Checkpoint_BeginSaveInto(1, StepOpen, StepSaved, nullptr)) {
      Fail(MEMCKPT_BAD_STATE);
   }
}

void
MemCheckpoint_Restore(MemCheckpointDoneFn completion, void *userData)
{
   Log_Message("MEMCHECKPOINT: restore from the buffer at %p\n", (void *)st.buffer);
   // Set before the phase check because RestoreDone reports a refusal through these fields too.
   st.completion = completion;
   st.userData = userData;
   if (st.phase != MEMCKPT_HELD && st.phase != MEMCKPT_HELD_WITH_MEMORY) {
      RestoreDone(false);
      return;
   }
   DumperState *d = MemCheckpoint_CreateDumper();
   bool ok = Checkpoint_BeginRestoreFrom(1, d, kMemoryPath);
   free(d);
   RestoreDone(ok);
}

void
MemCheckpoint_SaveRange(int kind, uint64_t start, uint64_t length)
{
   if (kind != 0) {
      NOT_IMPLEMENTED();
   }
   // Can be true only where size_t is narrower than 64 bits; there the length could not be held in
   // a vector.
   if (length > (uint64_t)SIZE_MAX) {
      Log_Message("MEMCHECKPOINT: a range of %llu bytes is not kept\n",
                  (unsigned long long)length);
      if (st.notify != nullptr) {
         st.notify(MEMCKPT_NO_SPACE, st.userData);
      }
      return;
   }
   /* Guest RAM the core does not map (a hole, no memory yet) is kept zero-filled. */
   std::vector<uint8_t> &copy = st.guestCopy[start];
   const uint8_t *guest = VmMem_GuestToHost(start, length);
   if (guest != nullptr) {
      // The bytes are copied, so the guest may go on changing its pages. A second range with the
      // same start replaces the first.
      copy.assign(guest, guest + length);
   } else {
      copy.assign((size_t)length, 0);
   }
}

// Writes the kept ranges back only for a restore in the in-memory mode, but releases the
// checkpoint in every case, so a call while one is merely held gives it up.
void
MemCheckpoint_CopyGuestMemory(void)
{
   if (st.phase == MEMCKPT_RESTORING && st.inMemory) {
      Main_SetGlobalLockIfEnabled(true);
      Log_Message("MEMCHECKPOINT: %zu guest ranges to put back\n", st.guestCopy.size());
      // The map runs in ascending order of start, so where two ranges overlap, the bytes of the
      // one with the higher start remain.
      for (const auto &range : st.guestCopy) {
         uint8_t *guest = VmMem_GuestToHost(range.first, range.second.size());
         // A range with no host memory was kept as zeros and has nowhere to go, so it is skipped.
         if (guest != nullptr && !range.second.empty()) {
            memcpy(guest, range.second.data(), range.second.size());
         }
      }
      Main_SetGlobalLockIfEnabled(false);
   }
   MemCheckpoint_Release();
}

void
MemCheckpoint_Release(void)
{
   // Freed before st is replaced, which would lose the pointer. The forced setting is not touched
   // here: callers that still need the old value back must run RestoreSettings first, because the
   // saved copy is wiped with st.
   free(st.buffer);
   st = MemCheckpointState();
   nextBufferSize = 0;
   Log_Message("MEMCHECKPOINT: released\n");
}

// Puts the settings back but leaves the buffer and the phase alone. Outside the two held phases it
// does nothing.
void
MemCheckpoint_Keep(void)
{
   if (st.phase == MEMCKPT_HELD || st.phase == MEMCKPT_HELD_WITH_MEMORY) {
      RestoreSettings();
   }
}

void
MemCheckpoint_PowerOff(void)
{
   /*
    * Only a machine being brought back drops the disks it ran on since the
    * checkpoint: the file it reloads names their parents. A plain power-off
    * with a checkpoint held keeps them (the configuration names them) and
    * gives the checkpoint up.
    */
   if (st.phase == MEMCKPT_RESTORING) {
      // This branch does not release: the buffer and the kept guest ranges must outlive the
      // power-off until MemCheckpoint_CopyGuestMemory has run.
      char *cfg = Config_GetFileNameCopy();
      SnapshotError err = Snapshot_DeleteCurrentDisks(cfg, Config_GetKeyRing(),
                                                      Config_GetKeyCache(), false);
      // A failed deletion is only logged, and the configuration is reloaded all the same.
      if (err != 0) {
         Log_Warning("MEMCHECKPOINT: the branched disks were not deleted: %s\n",
                     Snapshot_ErrorText(err));
      }
      if (cfg != nullptr) {
         Config_Load(cfg);
         VmVmdb_PublishConfig();
      }
      free(cfg);
   } else if (st.phase != MEMCKPT_IDLE) {
      // Has to come before the release, which would wipe the saved setting it puts back.
      MemCheckpoint_Keep();
      MemCheckpoint_Release();
   }
   st.open = false;
}

int
MemCheckpoint_GetPhase(void)
{
   return st.phase;
}

bool
MemCheckpoint_IsInMemory(void)
{
   return st.inMemory;
}

int32_t
MemCheckpoint_GetSize(void)
{
   return st.size;
}

bool
MemCheckpoint_IsHeld(void)
{
   // True from MemCheckpoint_Begin on, before the state is actually saved, until the settings are
   // put back or the checkpoint is released.
   return st.held;
}

int
MemCheckpoint_GetProgressKind(void)
{
   // Nonzero while a save is under way; StepHeld and Fail set it back to 0.
   return st.progressKind;
}
