/*
 * replayCheck.cpp --
 *
 *    The replay state check: the in-memory checkpoint I/O, the check
 *    points, recording the image into the log and comparing it while
 *    replaying (contract in replayCheck.h).
 */
#include "qor/deviceCore/replayCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"

namespace {

// Saves the machine's state into memory as a checkpoint image and uses it to tell whether a replay
// still follows its recording. While recording, a timer posts an event, the event's handler picks
// and logs the kind of check, and the finished image goes into the replay log in pieces. While
// replaying, the kind comes from the logged event, and the new image is compared with the recorded
// one. The Mem functions stand in for the dumper's file I/O and work on the one state held in this
// pointer, so a pass has to end before the next resets its buffer. A framework table decides what
// follows a check or a difference.
ReplayCheckState *check = nullptr;

int32_t
NoCounter(int)
{
   return 0;
}

bool
NoContinue(void)
{
   return false;
}

void
NoCheckDone(uint8_t, bool)
{
}

void
NoDiverged(uint32_t)
{
}

// With these defaults no full check is suppressed by the counters, and reaching the difference
// limit stops the machine.
const ReplayCheckFrameworkOps kDefaultOps = {NoCounter, NoContinue, NoCheckDone, NoDiverged};
const ReplayCheckFrameworkOps *framework = &kDefaultOps;

void TimerFired(void *context);

void
ArmTimer(ReplayCheckState *c)
{
   // Arms in a recording that has started; in a replay the checks come from logged events instead.
   // The cast comes before the multiplication so that a long period cannot overflow 32 bits:
   // 3,000,000 ms gives 3,000,000,000.
   if (ReplayLog_IsRecording() && c->running) {
      Timer_Start(TimerFired, c, (int64_t)c->periodMs * 1000, 0, c->desc.lock, 1);
   }
}

// Posts an event rather than taking the check here, so that the check runs from CheckEvent, which
// logs its key for the replay to repeat.
void
TimerFired(void *context)
{
   ReplayCheckState *c = static_cast<ReplayCheckState *>(context);
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Post(c->event, 0, 0);
   }
}

/* ---- the in-memory checkpoint I/O ---- */

void *
MemOpen(DumperState *, const char *, bool, int, void *)
{
   return check;   // no I/O: any non-NULL handle
}

bool
MemClose(DumperState *)
{
   return true;
}

// A pass is a save that never needs its bytes back, so a read means the dumper was used wrongly
// and stops the machine.
int64_t
MemRead(DumperState *, void *, size_t)
{
   Panic("ReplayCheck: a read of the in-memory image.\n");
}

bool
MemTruncate(DumperState *, uint64_t)
{
   Panic("ReplayCheck: a truncation of the in-memory image.\n");
}

int64_t
MemWrite(DumperState *, const void *buffer, size_t count)
{
   ReplayCheckState *c = check;
   // MemSeek keeps writePos at or below the maximum, so the subtraction cannot wrap. Once overflow
   // is set, every later write of the pass is dropped as well.
   if (c->overflow || count > (size_t)REPLAYCHECK_IMAGE_MAX - c->writePos) {
      c->overflow = true;
      // Claims full success so that the save runs to its normal end; PassDone then turns the
      // overflow flag into a failed pass.
      return (int64_t)count;   // the check fails once the pass is over
   }
   memcpy(c->current + c->writePos, buffer, count);
   c->writePos += (uint32_t)count;
   // The length grows only when a write passes the old end, so seeking back to patch earlier bytes
   // leaves the image's size alone.
   if (c->writePos > c->currentLength) {
      c->currentLength = c->writePos;
   }
   return (int64_t)count;
}

void
MemSeek(DumperState *, uint64_t offset)
{
   ReplayCheckState *c = check;
   if (offset > REPLAYCHECK_IMAGE_MAX) {
      c->overflow = true;
      return;
   }
   // A seek past the end fills the gap with zeros, because the buffer still holds bytes of an
   // earlier pass or of malloc, which would show up as false differences. With 100 bytes written,
   // a seek to 160 clears offsets 100 to 159 and makes the length 160.
   if (offset > c->currentLength) {
      memset(c->current + c->currentLength, 0, offset - c->currentLength);
      c->currentLength = (uint32_t)offset;
   }
   c->writePos = (uint32_t)offset;
}

const char *
MemErrorText(int)
{
   return "The state check's image failed";
}

DumperState *
OpenPass(void *)
{
   DumperState *d = Dumper_Create(MemOpen, nullptr);
   // The I/O functions must be in place, and the position, length and overflow flag reset, before
   // the save begins.
   ReplayCheck_InstallIO(d);
   if (!Dumper_BeginSave(d, 1, REPLAYCHECK_DEVICE_NAME, false, 0)) {
      free(d);
      return nullptr;
   }
   return d;
}

/* ---- the image files ---- */

void
WriteImage(const char *format, uint32_t n, const uint8_t *data, uint32_t length)
{
   // The format must take one unsigned number, which keeps the files of successive differences
   // apart. Without a configured directory the bare name is used, relative to the working
   // directory. A failure is logged and does not alter the check's result.
   char name[32];
   snprintf(name, sizeof name, format, n);
   char *dir = Config_GetDirCopy();
   char *path = dir != nullptr && dir[0] != '\0' ? File_PathJoinSep(dir, name) : strdup(name);
   free(dir);
   FileIODescriptor fd{};
   if (FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY, 0644) != 0 ||
       FileIO_Write(&fd, data, length, nullptr) != 0) {
      Log_Warning("ReplayCheck: the image %s could not be written.\n", path);
   }
   FileIO_CloseDescriptor(&fd);
   free(path);
}

/* ---- recording and replaying the image ---- */

void
RecordImage(ReplayCheckState *c, uint8_t key)
{
   uint32_t off = 0;
   // The body runs at least once, so even an empty image leaves an entry that ReadRecorded can
   // match and finish on.
   do {
      uint32_t n = c->currentLength - off;
      n = n > REPLAYCHECK_PIECE ? (uint32_t)REPLAYCHECK_PIECE : n;
      uint8_t *e = ReplayLog_Entry(c->stream, REPLAYCHECK_ENTRY_HEADER + n, 0);
      if (e == nullptr) {
         return;
      }
      e[32] = key;
      // Byte 33 is 1 while more pieces follow and 0 on the last. With a piece size of P, an image
      // of 2P + 1 bytes gives three entries flagged 1, 1, 0.
      e[33] = off + n < c->currentLength ? 1 : 0;
      memcpy(e + REPLAYCHECK_ENTRY_HEADER, c->current + off, n);
      ReplayLog_EndEntry(e, 0);
      off += n;
   } while (off < c->currentLength);
}

/* Reads the recorded image of key into recorded; false when the replay stopped reading. */
bool
ReadRecorded(ReplayCheckState *c, uint8_t key)
{
   c->recordedLength = 0;
   for (;;) {
      if ((Monitor_Get()->modeWord() & REPLAYLOG_MODE_STOP_READING) != 0) {
         return false;
      }
      size_t size = 0;
      const uint8_t *e = ReplayLog_NextEntry(c->stream, &size);
      // Running out of entries still returns true, with whatever was gathered so far; a
      // recordedLength of 0 tells ReplayCheck_Compare that nothing was recorded.
      if (e == nullptr || size < REPLAYCHECK_ENTRY_HEADER) {
         Log_Message("ReplayCheck: no recorded image is left.\n");
         return true;
      }
      // Recording and replay must take the same kinds of check in the same order, so another key
      // means the two streams no longer line up.
      if (e[32] != key) {
         Panic("ReplayCheck: the replay diverged: a check of kind %u where %u was recorded.\n",
                     key, e[32]);
      }
      size_t n = size - REPLAYCHECK_ENTRY_HEADER;
      if (c->recordedLength + n > REPLAYCHECK_IMAGE_MAX - 1) {
         Panic("ReplayCheck: the recorded image is larger than %u bytes.\n",
                     REPLAYCHECK_IMAGE_MAX - 1);
      }
      memcpy(c->recorded + c->recordedLength, e + REPLAYCHECK_ENTRY_HEADER, n);
      c->recordedLength += (uint32_t)n;
      if (e[33] == 0) {
         return true;
      }
   }
}

void
ReplayCheck_Compare(ReplayCheckState *c, uint8_t key, bool passOk)
{
   if (ReplayLog_IsRecording()) {
      RecordImage(c, key);
      framework->checkDone(key, false);
      return;
   }
   if (!ReplayLog_IsReplaying()) {
      return;
   }
   // The replay has stopped reading its log, so there is nothing to compare and checkDone is not
   // called.
   if (!ReadRecorded(c, key)) {
      return;
   }
   bool differs = false;
   uint32_t offset = 0;
   if (!passOk) {
      Log_Warning("ReplayCheck: the state could not be serialised (over %u bytes?).\n",
                  REPLAYCHECK_IMAGE_MAX);
      differs = true;
   } else if (c->recordedLength != c->currentLength) {
      Log_Warning("ReplayCheck: the state has %u bytes where %u were recorded.\n",
                  c->currentLength, c->recordedLength);
      // An exhausted log (0 bytes recorded) is reported and both images are written, but it does
      // not count as a difference. 4,996 recorded bytes against 5,000 now does count, with offset
      // left at 0.
      differs = c->recordedLength != 0;
      WriteImage(REPLAYCHECK_FILE_RECORDED, c->differenceCount, c->recorded, c->recordedLength);
      WriteImage(REPLAYCHECK_FILE_CURRENT, c->differenceCount, c->current, c->currentLength);
   } else {
      for (uint32_t i = 0; i < c->currentLength; i++) {
         if (c->recorded[i] != c->current[i]) {
            Log_Warning("ReplayCheck: the state differs at offset %u: recorded 0x%02x, now 0x%02x.\n",
                        i, c->recorded[i], c->current[i]);
            WriteImage(REPLAYCHECK_FILE_RECORDED, c->differenceCount, c->recorded,
                       c->recordedLength);
            WriteImage(REPLAYCHECK_FILE_CURRENT, c->differenceCount, c->current,
                       c->currentLength);
            differs = true;
            offset = i;
            // The first differing byte decides; later ones are left to the two written images.
            break;
         }
      }
   }
   if (differs) {
      // The array has maxDifferences slots, while the count can go beyond that when the framework
      // chooses to continue.
      if (c->differenceCount < c->maxDifferences) {
         c->differences[c->differenceCount] = offset;
      }
      c->differenceCount++;
      // With a limit of 3, the first two differences fall through to checkDone and the third asks
      // the framework. If it continues, diverged is called in place of checkDone; otherwise the
      // machine is asked to stop.
      if (c->differenceCount >= c->maxDifferences) {
         if (framework->continueAfterDivergence()) {
            framework->diverged(c->differenceCount);
            return;
         }
         Log_Warning("ReplayCheck: %u differences; the machine stops.\n", c->differenceCount);
         Main_RequestStop();
         return;
      }
   }
   framework->checkDone(key, false);
}

// Carries the check's key through the checkpoint code to PassDone.
struct PassData {
   ReplayCheckState *c;
   uint8_t key;
};

void
PassDone(bool success, void *data)
{
   PassData *p = static_cast<PassData *>(data);
   ReplayCheckState *c = p->c;
   Log_Message("ReplayCheck: the %s check's image has %u bytes.\n",
               p->key == REPLAYCHECK_KEY_FULL ? "full" : "light", c->currentLength);
   // The save's own success is not enough, since MemWrite reports dropped bytes as written.
   ReplayCheck_Compare(c, p->key, success && !c->overflow);
}

void
CheckEvent(ReplayToken token, const ReplayEventRecord *record, void *context)
{
   ReplayCheckState *c = static_cast<ReplayCheckState *>(context);
   uint8_t key;
   if (ReplayLog_IsRecording()) {
      // The key is chosen once, while recording, and logged; a replay takes it from the record and
      // so never depends on its own checkCount or settings.
      key = ReplayCheck_NextKey();
      ReplayEvent_Log(token, key, 0, 1);
   } else {
      key = (uint8_t)record->argLow;
   }
   ReplayCheck_Take(key);
   // Rearming after the check's call returns makes the period run from there, so timer events do
   // not pile up behind a slow check.
   ArmTimer(c);
}

void
Start(DeviceDesc *desc)
{
   ReplayCheckState *c = reinterpret_cast<ReplayCheckState *>(desc);
   if (ReplayLog_IsRecording() && c->enabled && !c->running) {
      Log_Warning("ReplayCheck: the recording checks its state every %d ms.\n", c->periodMs);
      // Cancelling first leaves no earlier timer beside the one CheckEvent will arm. running must
      // be set before that, or ArmTimer would do nothing, and the zeroed count makes the first
      // check a full one unless full checks are off.
      Timer_Cancel(TimerFired, c, 0);
      c->checkCount = 0;
      c->running = true;
      ReplayEvent_Post(c->event, 0, 0);
   }
}

void
Destroy(DeviceDesc *desc)
{
   ReplayCheckState *c = reinterpret_cast<ReplayCheckState *>(desc);
   // The timer goes first because its callback uses the event destroyed next. The descriptor is
   // freed last, since c is the same memory; the image pointers may be NULL when checks are
   // disabled.
   Timer_Cancel(TimerFired, c, 0);
   ReplayEvent_Destroy(c->event);
   ReplayLog_CloseStream(c->stream);
   free(c->differences);
   free(c->recorded);
   free(c->current);
   if (check == c) {
      check = nullptr;
   }
   Device_Free(desc);
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use. NULL brings back the defaults,
// and the returned table lets a caller restore the previous one.
const ReplayCheckFrameworkOps *
ReplayCheck_InstallFrameworkOps(const ReplayCheckFrameworkOps *ops)
{
   const ReplayCheckFrameworkOps *old = framework;
   framework = ops != nullptr ? ops : &kDefaultOps;
   return old;
}

ReplayCheckState *
ReplayCheck_Get(void)
{
   return check;
}

bool
ReplayCheck_IsEnabled(void)
{
   bool value = false;
   // The off setting defaults to true, so checks run only when the configuration sets it to false
   // and the first call both succeeds and yields true.
   return VmVmdb_GetBool(&value) && value && !Config_GetBool(true, REPLAYCHECK_SETTING_OFF);
}

void
ReplayCheck_InstallIO(DumperState *dumper)
{
   Dumper_SetIOFuncs(dumper, MemClose, MemRead, MemWrite, MemSeek, MemTruncate, MemErrorText);
   if (check != nullptr) {
      check->writePos = 0;
      check->currentLength = 0;
      check->overflow = false;
   }
}

uint8_t
ReplayCheck_NextKey(void)
{
   ReplayCheckState *c = check;
   uint8_t key = REPLAYCHECK_KEY_LIGHT;
   // With fullEvery at 20, counts 0, 20 and 40 give full checks and the rest light ones. Zero
   // means light checks only, and testing it first avoids a division by zero.
   if (c->fullEvery != 0 && c->checkCount % (uint32_t)c->fullEvery == 0) {
      key = REPLAYCHECK_KEY_FULL;
   }
   c->checkCount++;
   return key;
}

void
ReplayCheck_Take(uint8_t key)
{
   ReplayCheckState *c = check;
   if (c == nullptr) {
      return;
   }
   if (!c->enabled) {
      if (ReplayLog_IsReplaying()) {
         (void)ReadRecorded(c, key);
      }
      return;
   }
   Log_Message("ReplayCheck: a %s check.\n", key == REPLAYCHECK_KEY_FULL ? "full" : "light");
   PassData data{c, key};
   int kind = key == REPLAYCHECK_KEY_FULL ? CHECKPOINT_KIND_SNAPSHOT_QUIET2
                                          : CHECKPOINT_KIND_SNAPSHOT_QUIET;
   if (!Checkpoint_BeginSaveInto(kind, OpenPass, PassDone, &data)) {
      Log_Message("ReplayCheck: a checkpoint is under way; the check is skipped.\n");
      // A skipped check must still consume its recorded image, or the next check would read these
      // entries as its own.
      if (ReplayLog_IsReplaying()) {
         (void)ReadRecorded(c, key);
         framework->checkDone(key, true);
      }
   }
}

bool
ReplayCheck_Init(void)
{
   ReplayCheckState *c = static_cast<ReplayCheckState *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      Panic("ReplayCheck: no memory.\n");
   }
   c->desc.name = REPLAYCHECK_DEVICE_NAME;
   c->desc.lock = Main_GetPollLock();
   c->desc.powerOn = Start;
   c->desc.remove = Destroy;
   c->desc.moduleData = c;
   c->event = ReplayEvent_Create(REPLAYCHECK_STREAM_NAME);
   c->stream = ReplayLog_OpenStream(REPLAYCHECK_STREAM_NAME);
   ReplayEvent_SetHandler(c->event, CheckEvent, c);
   c->periodMs = Config_GetLong(1000, REPLAYCHECK_SETTING_PERIOD);
   // Either counter condition changes just the default, from every 20th check to no full checks;
   // an explicit setting still wins.
   bool never = framework->counter(0) > 0 || framework->counter(1) > 1;
   c->fullEvery = Config_GetLong(never ? 0 : 20, REPLAYCHECK_SETTING_FULL_EVERY);
   c->maxDifferences = (uint8_t)Config_GetLong(1, REPLAYCHECK_SETTING_MAX_DIFFS);
   // At least 1, so that the differences array has a slot and the first difference already reaches
   // the limit.
   if (c->maxDifferences == 0) {
      c->maxDifferences = 1;
   }
   c->enabled = ReplayCheck_IsEnabled();
   if (c->enabled) {
      c->differences = static_cast<uint32_t *>(calloc(c->maxDifferences, sizeof(uint32_t)));
      c->recorded = static_cast<uint8_t *>(malloc(REPLAYCHECK_IMAGE_MAX));
      c->current = static_cast<uint8_t *>(malloc(REPLAYCHECK_IMAGE_MAX));
      if (c->differences == nullptr || c->recorded == nullptr || c->current == nullptr) {
         Panic("ReplayCheck: no memory for the state images.\n");
      }
   }
   check = c;
   Device_Register(&c->desc);
   return true;
}
