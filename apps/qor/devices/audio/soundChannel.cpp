/*
 * soundChannel.cpp --
 *
 *    The sound card's channel engine: whether a channel runs, its timing
 *    (byte rate, chunk, periods, step period), start and stop with the
 *    drain of a playback stream, the playback and capture steps that move
 *    one chunk between the guest's circular frame and the host ring, the
 *    software volume, the late-acknowledgement wait, the two schedulers
 *    (a one-shot poll timer or a worker thread per channel) and the
 *    record/replay of what the host decided (contract in soundDevice.h).
 *
 *    Every function here runs under the device lock; a worker thread
 *    takes it for each step and sleeps without it. Frame offsets wrap at
 *    the frame's end, so that a chunk that the guest's position leaves
 *    across the end never reaches past the mapped frame.
 */
#include "qor/devices/audio/soundDevice.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/audio/hostAudio.h"
#include "qor/disk/disk.h"
#include "qor/qorState.h"
#include "qor/vcpu/vcpuPriority.h"
#include "user/msg.h"
#include "user/util.h"

namespace {

/* One volume step of the codec's registers, in decibels. */
const double kVolumeStepDb = 1.5;
/* The channel step entry's payload. */
enum { kStepPayload = 12, kSnapshotPayload = 2 * SOUND_SNAPSHOT_WORDS };

// frameSize holds the number of 4-byte words less one: 0 gives 4 bytes, 1023 gives 4096.
uint32_t
FrameBytes(const SoundChannel *ch)
{
   return ((uint32_t)ch->frameSize + 1) * 4;
}

bool
Recording(void)
{
   return ReplayLog_IsRecording();
}

bool
Replaying(void)
{
   return ReplayLog_IsReplaying();
}

// Samples of 8 bits are unsigned around 0x80, those of 16 bits are signed around 0, so the filler
// byte depends on the width.
uint8_t
Silence(const SoundChannel *ch)
{
   return ch->bits == 8 ? 0x80 : 0x00;
}

// Bit 2 of the PCI command register is bus mastering: while the guest has it off, the card may not
// touch guest memory and no channel runs. A frameSize of 0 also holds the channel stopped.
bool
ShouldRun(const SoundChannel *ch)
{
   const SoundDevice *dev = ch->device;
   return (dev->pciConfig[0x04] & 0x04) != 0 && ch->enabled && !ch->stopped &&
          ch->frameSize != 0 && SoundDevice_Rate(ch) != 0;
}

/* The byte of the frame the next chunk starts at. */
uint32_t
FrameStart(const SoundChannel *ch)
{
   // position counts 4-byte words and byteOffset is the rest: position 10 with byteOffset 2 is
   // byte 42. Before the first start no size is set, and the zero check avoids dividing by it.
   uint32_t at = (uint32_t)ch->position * 4 + ch->byteOffset;
   return ch->frameBytesMapped == 0 ? 0 : at % ch->frameBytesMapped;
}

// Copies up to the frame's end, then goes on from its start: with 4096 bytes, a start at 4000 and
// a length of 200, the pieces are 96 and 104 bytes. The frame must be mapped and its size nonzero,
// or the loop makes no progress.
void
CopyFromFrame(const SoundChannel *ch, uint8_t *dst, uint32_t len)
{
   uint32_t size = ch->frameBytesMapped, at = FrameStart(ch);
   while (len > 0) {
      uint32_t n = size - at < len ? size - at : len;
      memcpy(dst, ch->frame + at, n);
      dst += n;
      len -= n;
      at = 0;
   }
}

void
CopyToFrame(SoundChannel *ch, const uint8_t *src, uint32_t len)
{
   uint32_t size = ch->frameBytesMapped, at = FrameStart(ch);
   while (len > 0) {
      uint32_t n = size - at < len ? size - at : len;
      memcpy(ch->frame + at, src, n);
      src += n;
      len -= n;
      at = 0;
   }
}

void
ClearFrame(SoundChannel *ch, uint32_t len)
{
   uint32_t size = ch->frameBytesMapped, at = FrameStart(ch);
   while (len > 0) {
      uint32_t n = size - at < len ? size - at : len;
      memset(ch->frame + at, 0, n);
      len -= n;
      at = 0;
   }
}

void PollCallback(void *context);
void CopyPlayedFromFrame(const SoundChannel *ch, uint8_t *dst, uint32_t len);

// Only asks for a step: the channel's index is the key by which SoundChannel_ReplayHandler finds
// the channel and runs the step.
void
PostReplayChannel(SoundChannel *ch)
{
   ReplayEvent_Post(ch->device->replayEvent, (uint32_t)ch->index, 0);
}

/* The worker's loop: one step per turn under the device lock, sleeping without it. */
void
WorkerLoop(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   UserRecMutex_Lock(&dev->lock);
   // SoundChannel_StartTransfers raises the generation at each start, so a difference from g later
   // tells the worker that the channel was restarted while it slept.
   int g = ch->generation;
   /* The scheduling class from the device's two priority flags (the platform keeps it). */
   int priority = dev->priorityB   ? PLAT_THREAD_PRIORITY_HIGHEST
                  : dev->priorityA ? PLAT_THREAD_PRIORITY_ABOVE_NORMAL
                                   : PLAT_THREAD_PRIORITY_NORMAL;
   UserRecMutex_Unlock(&dev->lock);
   PlatHandle self = PlatThread_OpenCurrent();
   if (self != 0) {
      if (priority != PLAT_THREAD_PRIORITY_NORMAL) {
         (void)PlatThread_SetPriority(self, priority);
      }
      // Read back, so that workerPriority shows the class in effect even when the request was
      // refused.
      priority = PlatThread_GetPriority(self);
      PlatHandle_Close(self);
   }
   UserRecMutex_Lock(&dev->lock);
   ch->workerPriority = priority;
   UserRecMutex_Unlock(&dev->lock);
   for (;;) {
      UserRecMutex_Lock(&dev->lock);
      // Checked under the lock before each step. A restart that comes during the sleep clears the
      // request again, and this same thread then serves the new stream.
      if (ch->stopRequest) {
         ch->threadFinished = true;
         UserRecMutex_Unlock(&dev->lock);
         return;
      }
      int delay;
      if (ch->generation == g) {
         // A negative delay means that the channel has stopped or its drain is over; the thread
         // ends and a later start makes a new one.
         delay = ch->step(ch);
         if (delay < 0) {
            ch->threadFinished = true;
            UserRecMutex_Unlock(&dev->lock);
            return;
         }
      } else {
         // First turn after a restart: no step is made, the worker takes over the new generation
         // and waits one period of the new stream.
         delay = ch->stepPeriod;
         g = ch->generation;
      }
      UserRecMutex_Unlock(&dev->lock);
      // Microseconds rounded up to whole milliseconds: 5333 sleeps 6 ms, 1 sleeps 1 ms, 0 does not
      // wait.
      std::this_thread::sleep_for(std::chrono::milliseconds((delay + 999) / 1000));
   }
}

void
JoinFinishedWorker(SoundChannel *ch)
{
   // The caller holds the device lock, so only a thread that has set threadFinished may be joined:
   // it has no more need of the lock beyond releasing it. Joining one that still loops would
   // deadlock.
   if (ch->workerAlive && ch->threadFinished && ch->worker.joinable()) {
      ch->worker.join();
      ch->workerAlive = false;
   }
}

void
ArmPoll(SoundChannel *ch, int64_t delay)
{
   Timer_Start(PollCallback, ch, delay, 0, &ch->device->lock, 1);
}

void
PollCallback(void *context)
{
   SoundChannel *ch = static_cast<SoundChannel *>(context);
   // While recording, the step must happen at a logged point, so it is posted as an event and the
   // handler arms the next poll. In replay the logged events alone drive the steps, and a timer
   // that fires does nothing.
   if (Recording()) {
      PostReplayChannel(ch);
      return;
   }
   if (Replaying()) {
      return;
   }
   int delay = ch->step(ch);
   if (delay >= 0) {
      ArmPoll(ch, delay);
   }
}

// Recording and replay need every step at a logged point, which a free-running thread cannot give,
// so they fall back to the timer path.
bool
UseWorkers(const SoundChannel *ch)
{
   const SoundDevice *dev = ch->device;
   return dev->useWorkers && !dev->workersSuspended && !Recording() && !Replaying();
}

/* The late-acknowledgement check: true when the channel's interrupt is still pending. */
bool
LatePending(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   bool pending = (dev->statusReg & ch->intBit) != 0;
   if (!pending) {
      ch->lateCount = 0;
   } else {
      // Counts checks in a row that found the interrupt unacknowledged. The host goes on playing
      // meanwhile, so the ring's room is still collected.
      ch->lateCount++;
      if (ch->hostOpen && ch->kind == SOUND_PLAYBACK) {
         HostAudio_Pump(ch);
      }
   }
   // The boost starts with the first late check and ends once lateCount passes
   // SOUND_MAX_LATE_CHECKS, so a guest that never acknowledges does not keep it. Only a change of
   // state adjusts the VCPU priority, which keeps raising and lowering in turn.
   bool stalled = pending && ch->hostOpen && ch->lateCount >= 1 &&
                  ch->lateCount <= (int)SOUND_MAX_LATE_CHECKS;
   if (stalled != ch->boosted) {
      ch->boosted = stalled;
      if (dev->lateBoost) {
         Vcpu_AdjustPriority(stalled);
      }
   }
   return pending;
}

// Both step functions call this on each return path, so that recording and replay go through the
// same number of entries. The payload is position (2 bytes), byteOffset (4), currentCount (2) and
// the interrupt flag (1); in replay the logged values replace those the step computed.
void
EndOfStep(SoundChannel *ch, bool interrupt)
{
   SoundDevice *dev = ch->device;
   if (Recording() || Replaying()) {
      uint8_t *e = ReplayLog_Entry(dev->streamStep, (uint32_t)REPLAYLOG_HEADER + kStepPayload, 0);
      if (e != nullptr) {
         uint8_t *p = e + REPLAYLOG_HEADER;
         uint8_t i = interrupt ? 1 : 0;
         if (Recording()) {
            memcpy(p, &ch->position, 2);
            memcpy(p + 2, &ch->byteOffset, 4);
            memcpy(p + 6, &ch->currentCount, 2);
            p[8] = i;
         } else {
            memcpy(&ch->position, p, 2);
            memcpy(&ch->byteOffset, p + 2, 4);
            memcpy(&ch->currentCount, p + 6, 2);
            interrupt = p[8] != 0;
            // FrameStart and Advance rely on byteOffset being 0 to 3 and position lying inside the
            // frame, so the logged values are reduced to those ranges.
            ch->byteOffset &= 3;
            ch->position = (uint16_t)(ch->position % ((uint32_t)ch->frameSize + 1));
         }
         ReplayLog_EndEntry(e, 0);
      }
   }
   if (interrupt) {
      SoundDevice_RaiseInterrupt(dev, ch->intBit);
   }
}

// currentCount runs down from count to 0 and reloads, one per sample frame. With count 99,
// currentCount 10 and 30 frames, r is (30 - 10 + 99) % 100 = 19 and the new value is 80. The
// second modulo keeps r from being negative when currentCount is above count.
void
Advance(SoundChannel *ch)
{
   int64_t frames = ch->chunk / SoundChannel_BytesPerFrame(ch);
   int64_t count = ch->count, cur = ch->currentCount;
   int64_t m = count + 1;
   int64_t r = ((frames - cur + count) % m + m) % m;
   ch->currentCount = (uint16_t)(count - r);
   // Bytes short of a whole word carry over to the next step: byteOffset 3 and a chunk of 6 make
   // 9, so position moves by 2 and byteOffset becomes 1.
   uint32_t t = ch->byteOffset + ch->chunk;
   ch->position = (uint16_t)((ch->position + t / 4) % ((uint32_t)ch->frameSize + 1));
   ch->byteOffset = t % 4;
}

/* The multiplier of s volume steps: 2^32 / 10^(s * step / 20). */
uint64_t
Multiplier(uint32_t steps)
{
   // Zero steps give exactly 2^32, one more than 32 bits hold, hence the 64-bit result. Four steps
   // are 6 dB, about half.
   return (uint64_t)llround(4294967296.0 / pow(10.0, steps * kVolumeStepDb / 20.0));
}

/* The 16.16 multiplier of s volume steps (at most 126), from a table made once. */
int32_t
Multiplier16(uint32_t steps)
{
   // Playback adds two 6-bit attenuations, at most 63 + 63 = 126, and capture stays at 15 or less,
   // so 127 entries cover every index that Volume makes.
   enum { kSteps = 127 };
   static const std::array<int32_t, kSteps> table = [] {
      std::array<int32_t, kSteps> t{};
      for (uint32_t s = 0; s < kSteps; s++) {
         t[s] = (int32_t)(Multiplier(s) >> 16);
      }
      return t;
   }();
   return table[steps];
}

void
OverrunLog(SoundChannel *ch)
{
   // The first 100 drops are logged one by one, later ones only at round counts, so a stalled host
   // does not flood the log.
   uint32_t c = ch->overruns++;
   if (c < 100 || Util_IsRoundDecimal(c)) {
      int64_t now = Time_NowUs();
      Log_Message("Sound: %s: the host ring is full at %lld.%03lld s; %u chunks dropped.\n",
                  ch->name, (long long)(now / 1000000), (long long)(now / 1000 % 1000),
                  ch->overruns);
   }
}

// Takes its own copy from the frame and not from the ring, so the tap gets the chunk even when the
// host is closed or the ring is full. Nothing is resampled: a tap at another rate gets no data.
void
FeedTap(SoundChannel *ch)
{
   SoundTap *tap = ch->device->tap;
   if (tap == nullptr || ch->frame == nullptr || (uint32_t)tap->rate != SoundDevice_Rate(ch)) {
      return;
   }
   std::vector<uint8_t> chunk(ch->chunk);
   CopyPlayedFromFrame(ch, chunk.data(), ch->chunk);
   SoundTap_Feed(tap, ch, chunk.data(), ch->chunk);
}

}  // namespace

uint32_t
SoundChannel_BytesPerFrame(const SoundChannel *ch)
{
   // Shifts by 3 for mono and 2 for stereo: 8-bit mono is 1 byte, 16-bit stereo is 4. stereo must
   // be 0 or 1.
   return ch->bits >> (3 - ch->stereo);
}

void
SoundChannel_Init(SoundDevice *dev, SoundChannel *ch, int index)
{
   static const char *const kNames[3] = {"sound.adc", "sound.dac1", "sound.dac2"};
   static const uint32_t kBits[3] = {SOUND_INT_ADC, SOUND_INT_DAC1, SOUND_INT_DAC2};
   ch->device = dev;
   ch->index = index;
   ch->kind = index == SOUND_CHANNEL_ADC ? SOUND_CAPTURE : SOUND_PLAYBACK;
   ch->intBit = kBits[index];
   snprintf(ch->name, sizeof ch->name, "%s", kNames[index]);
   ch->step = ch->kind == SOUND_CAPTURE ? SoundChannel_CaptureStep : SoundChannel_PlaybackStep;
   // A width must be set before any timing is computed: with 0 bits a frame would have 0 bytes,
   // and Advance divides by that.
   ch->bits = 8;
}

// Example: a frame of 4096 bytes at 176400 bytes/s with transfersPerSecond 1000 starts at a chunk
// of 512 (344 a second) and halves to 128 (1378 a second). That makes 32 periods and a step period
// of 725 microseconds.
void
SoundChannel_ComputeTiming(SoundChannel *ch)
{
   uint32_t bpf = SoundChannel_BytesPerFrame(ch);
   ch->byteRate = bpf * SoundDevice_Rate(ch);
   uint32_t frameBytes = FrameBytes(ch);
   uint32_t chunk;
   if (ch->transfersPerSecond == 0) {
      chunk = ((uint32_t)ch->count + 1) * bpf;
   } else {
      chunk = frameBytes / 8;
      if (chunk == 0) {
         chunk = 1;
      }
      /* A chunk that halving would bring to 0 keeps its last size. */
      while (chunk > 1 && ch->byteRate / chunk < ch->transfersPerSecond) {
         chunk /= 2;
      }
   }
   // The chunk is refitted so that whole chunks fill the frame: 4096 bytes in chunks of 1000 give
   // 5 periods, 5 does not divide 4096, so 4 periods of 1024 bytes are used.
   uint32_t periods = (frameBytes + chunk - 1) / chunk;
   if (periods == 0) {
      periods = 1;
   }
   while (periods > 1 && frameBytes % periods != 0) {
      periods--;
   }
   // The cap is applied after the search for a divisor, so the chunk may then not divide the frame
   // evenly; the frame copies wrap for that case.
   if (periods > SOUND_MAX_PERIODS) {
      Log_Message("Sound: %s: %u periods in a frame of %u bytes; 128 are used.\n", ch->name,
                  periods, frameBytes);
      periods = SOUND_MAX_PERIODS;
   }
   ch->periods = (int)periods;
   ch->chunk = frameBytes / periods;
   // The product needs 64 bits: from a chunk of 4295 bytes on it exceeds 32.
   ch->stepPeriod =
      ch->byteRate == 0 ? 0 : (int)((uint64_t)ch->chunk * 1000000 / ch->byteRate);
}

void
SoundChannel_StartTransfers(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   uint32_t bytes = FrameBytes(ch);
   ch->frame = static_cast<uint8_t *>(
      GuestMem_Map(ch->frameAddress, 0, bytes, 0, GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE,
                   &ch->mapping));
   if (GuestMem_MapFailed(ch->frame)) {
      Log_Message("Sound: %s: the frame at 0x%08x (%u bytes) is not in guest memory; the "
                  "channel runs silent.\n",
                  ch->name, ch->frameAddress, bytes);
      // The size is still set, so that offsets can be computed. The steps test frame before
      // touching it, and go on advancing the position and raising interrupts.
      ch->frame = nullptr;
      ch->mapping = nullptr;
      ch->frameBytesMapped = bytes;
   } else {
      ch->frameBytesMapped = bytes;
   }
   ch->deadline = Time_NowUs();
   ch->transfersOn = true;
   if (!UseWorkers(ch)) {
      ArmPoll(ch, 0);
      return;
   }
   // Under the lock, a worker still asleep from the last stream sees the new generation and no
   // stop request, and is used again. Only a finished one is joined and replaced.
   ch->generation++;
   ch->stopRequest = false;
   JoinFinishedWorker(ch);
   if (!ch->workerAlive) {
      ch->threadFinished = false;
      ch->workerAlive = true;
      ch->worker = std::thread(WorkerLoop, ch);
   }
   (void)dev;
}

// With drain set, an open playback stream keeps its timer or worker, and SoundChannel_PlaybackStep
// goes on until the host's queue is empty. Otherwise stepping ends here, and a drain that was
// under way is cut short and its host stream closed.
void
SoundChannel_StopTransfers(SoundChannel *ch, bool drain)
{
   SoundDevice *dev = ch->device;
   ch->lateCount = 0;
   if (ch->boosted) {
      ch->boosted = false;
      if (dev->lateBoost) {
         Vcpu_AdjustPriority(false);
      }
   }
   bool wasDraining = ch->draining;
   if (drain && ch->kind == SOUND_PLAYBACK && ch->hostOpen) {
      ch->draining = true;
   } else {
      ch->draining = false;
      Timer_Cancel(PollCallback, ch, 0);
      if (ch->workerAlive) {
         // Only a request: the caller holds the lock that the worker needs, so waiting for it here
         // would deadlock.
         ch->stopRequest = true;
      }
   }
   // A drain needs no guest memory, since what is left to play is already in the host ring.
   GuestMem_Unmap(&ch->mapping);
   ch->frame = nullptr;
   ch->transfersOn = false;
   if (wasDraining && !ch->draining && ch->hostOpen) {
      HostAudio_Close(ch);
   }
}

void
SoundChannel_FinishDrain(SoundChannel *ch)
{
   if (ch->draining) {
      SoundChannel_StopTransfers(ch, false);
   }
}

void
SoundChannel_Stop(SoundChannel *ch, bool drain)
{
   SoundChannel_StopTransfers(ch, drain);
   // StopTransfers has decided by now whether the stream drains; a draining one must stay open,
   // and the playback step closes it.
   if (!ch->draining) {
      HostAudio_Close(ch);
   }
   ch->position = 0;
   ch->byteOffset = 0;
   ch->currentCount = ch->count;
   // A drain may still be stepping with a byte rate of 0: the draining and not-running paths of
   // the playback step return before its division by byteRate.
   ch->byteRate = 0;
   ch->stepPeriod = 0;
   ch->running = 0;
   if (ch->device->status != nullptr) {
      ch->device->status->busy = false;
   }
}

namespace {

void
Start(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   // A draining stream still plays from the ring, so it has to end before the ring is freed or
   // reset below.
   SoundChannel_FinishDrain(ch);
   if (dev->status != nullptr) {
      dev->status->busy = true;
   }
   SoundChannel_ComputeTiming(ch);
   /*
    * The ring holds a second of the stream, in whole chunks; the rate is
    * the guest's to program, so a second of it is held to what no real
    * stream reaches (a guest's absurd rate would otherwise have the
    * process allocate gigabytes here).
    */
   uint64_t chunks = ((uint64_t)ch->byteRate + ch->chunk - 1) / ch->chunk;
   uint64_t most = SOUND_MAX_RING_BYTES / ch->chunk;
   // At 176400 bytes/s and a chunk of 1024 this is 173 chunks, 177152 bytes. At least one chunk is
   // kept even when the chunk is larger than the limit.
   uint32_t ring = ch->chunk * (uint32_t)std::max<uint64_t>(1, std::min(chunks, most));
   if (ring != ch->ringSize || ch->ring == nullptr) {
      free(ch->ring);
      ch->ring = static_cast<uint8_t *>(calloc(1, ring));
      ch->ringSize = ring;
   }
   ch->ringRead = 0;
   ch->ringFill = 0;
   ch->overruns = 0;
   ch->total = 0;
   ch->running = 1;
   // A failed open does not stop the channel: the transfers start anyway, and the guest still sees
   // its position move and its interrupts arrive.
   if (dev->connected && !HostAudio_Open(ch)) {
      Msg_PostFmt(MSG_WARNING, SOUND_MSG_OPEN_FAILED);
      (void)Device_ConnectByName(SOUND_DEVICE_NAME, false);
   }
   SoundChannel_StartTransfers(ch);
}

}  // namespace

// Compares what the registers ask for with what runs and acts only on a difference, so calling it
// again without a change has no effect. A stop from here lets playback drain.
void
SoundChannel_Evaluate(SoundChannel *ch)
{
   bool should = ShouldRun(ch);
   if (should && !ch->running) {
      Start(ch);
   } else if (!should && ch->running) {
      SoundChannel_Stop(ch, true);
   }
}

// Timing, ring and host stream are set up only in Start, so a running channel has to stop and
// start to take on new settings. It does not drain: the chunks still queued are in the old format.
void
SoundChannel_Restart(SoundChannel *ch)
{
   if (ch->running) {
      SoundChannel_Stop(ch, false);
      if (ShouldRun(ch)) {
         Start(ch);
      }
   } else if (ch->draining) {
      SoundChannel_FinishDrain(ch);
   }
}

void
SoundChannel_SetFormat(SoundChannel *ch, uint32_t mode)
{
   // Bit 0 selects stereo and bit 1 selects 16-bit samples, so mode 3 is 16-bit stereo. Writing
   // the same mode again returns early and does not break the stream.
   uint8_t stereo = mode & 1;
   uint32_t bits = (mode & 2) != 0 ? 16 : 8;
   if (stereo == ch->stereo && bits == ch->bits) {
      return;
   }
   ch->stereo = stereo;
   ch->bits = bits;
   SoundChannel_Restart(ch);
}

namespace {

/* What the software volume does to a chunk. */
enum VolumeAction { kVolumeNone, kVolumeSilence, kVolumeScale };

/*
 * The software volume of a channel's chunks and, for a scale, the left and
 * right multipliers in 16.16 fixed point (at most 1.0 = 65536): the products
 * stay in 32 bits and the result is within one step of the 32.32 product.
 */
VolumeAction
Volume(const SoundChannel *ch, bool capture, int32_t *ml, int32_t *mr)
{
   SoundDevice *dev = ch->device;
   if (!dev->softVolume) {
      return kVolumeNone;
   }
   uint32_t left, right;
   if (capture) {
      // Bit 15 mutes. The 4-bit gains are turned into attenuation below the top gain, so software
      // never amplifies: 0x0F05 gives 0 steps on the left and 10 steps (15 dB) on the right.
      uint16_t gain = *SoundDevice_Codec(dev, AC97_RECORD_GAIN);
      if ((gain & 0x8000) != 0) {
         return kVolumeSilence;
      }
      left = 15 - ((gain >> 8) & 0xF);
      right = 15 - (gain & 0xF);
   } else {
      // Either mute silences the channel. Attenuations in decibels add up: master 0x0808 with PCM
      // 0x0404 is 12 steps, 18 dB, on each side.
      uint16_t master = *SoundDevice_Codec(dev, AC97_MASTER);
      uint16_t pcm = *SoundDevice_Codec(dev, AC97_PCM);
      if (((master | pcm) & 0x8000) != 0) {
         return kVolumeSilence;
      }
      left = ((master >> 8) & 0x3F) + ((pcm >> 8) & 0x3F);
      right = (master & 0x3F) + (pcm & 0x3F);
   }
   // Scale alternates the two multipliers sample by sample, so without this every second mono
   // sample would get the right side's volume.
   if (!ch->stereo) {
      right = left;
   }
   if (left + right == 0) {
      return kVolumeNone;
   }
   *ml = Multiplier16(left);
   *mr = Multiplier16(right);
   return kVolumeScale;
}

/* An 8-bit sample scaled: unsigned around 128, the distance from the mid level scaled. */
inline uint8_t
Scaled8(uint8_t v, int32_t m)
{
   // At half volume (m = 32768) 255 becomes 191 and 0 becomes 64; 128 stays as it is.
   return (uint8_t)((((int32_t)v - 128) * m >> 16) + 128);
}

/*
 * len bytes of src scaled into dst (dst may be src), left and right
 * samples alternating from the first byte. A 16-bit sample's product
 * comes from a signed 16 x 16 high half: with a multiplier of 32768 or
 * more, its 16-bit form is the multiplier less 65536, whose product is
 * the wanted one less the sample itself, so the sample is added back
 * (exact, since the sample times 65536 has no fraction). Blocks of eight
 * samples with the multipliers laid out lane by lane vectorise.
 */
void
Scale(uint8_t *dst, const uint8_t *src, uint32_t len, uint32_t bits, int32_t ml, int32_t mr)
{
   if (bits == 8) {
      uint32_t i = 0;
      for (; i + 1 < len; i += 2) {
         dst[i] = Scaled8(src[i], ml);
         dst[i + 1] = Scaled8(src[i + 1], mr);
      }
      if (i < len) {
         dst[i] = Scaled8(src[i], ml);
      }
      return;
   }
   enum { kBlock = 8 };
   int16_t m[kBlock], add[kBlock];
   // Example: g = 40000 is stored as -25536 with add -1. A sample of 1000 gives -390, plus 1000 is
   // 610, the same as 1000 * 40000 >> 16. For g = 65536 the stored multiplier is 0 and the sample
   // comes back unchanged.
   for (int j = 0; j < kBlock; j++) {
      int32_t g = (j & 1) != 0 ? mr : ml;
      m[j] = (int16_t)(uint16_t)g;
      add[j] = g >= 32768 ? -1 : 0;
   }
   uint32_t samples = len / 2, i = 0;
   for (; i + kBlock <= samples; i += kBlock) {
      int16_t a[kBlock], r[kBlock];
      memcpy(a, src + 2 * i, sizeof a);   // chunks may start at any byte
      for (int j = 0; j < kBlock; j++) {
         r[j] = (int16_t)(((int32_t)a[j] * m[j] >> 16) + (a[j] & add[j]));
      }
      memcpy(dst + 2 * i, r, sizeof r);
   }
   // The blocks cover an even number of samples, so the parity of i still tells left from right.
   // The product fits in 32 bits even at the extreme, -32768 * 65536 = -2^31.
   for (; i < samples; i++) {
      int16_t a;
      memcpy(&a, src + 2 * i, 2);
      a = (int16_t)((int32_t)a * ((i & 1) != 0 ? mr : ml) >> 16);
      memcpy(dst + 2 * i, &a, 2);
   }
   // An odd last byte is half a sample and cannot be scaled; it is copied as it is. In place it is
   // already there.
   if (dst != src && (len & 1) != 0) {
      dst[len - 1] = src[len - 1];
   }
}

/*
 * The next chunk of a playback channel's frame into dst with the software
 * volume: scaled straight from the frame where the chunk does not wrap.
 */
void
CopyPlayedFromFrame(const SoundChannel *ch, uint8_t *dst, uint32_t len)
{
   int32_t ml = 0, mr = 0;
   VolumeAction action = Volume(ch, false, &ml, &mr);
   uint32_t at = FrameStart(ch);
   if (action == kVolumeSilence) {
      memset(dst, Silence(ch), len);
   } else if (action == kVolumeNone) {
      CopyFromFrame(ch, dst, len);
   } else if (ch->frameBytesMapped - at >= len) {
      Scale(dst, ch->frame + at, len, ch->bits, ml, mr);
   } else {
      // The two pieces are joined first, so that a sample split by the frame's end is whole and
      // left and right keep alternating when it is scaled.
      CopyFromFrame(ch, dst, len);
      Scale(dst, dst, len, ch->bits, ml, mr);
   }
}

}  // namespace

// Works in place on a buffer outside the guest's frame; the capture step uses it on the ring
// before the samples go to the guest.
void
SoundChannel_ApplyVolume(uint8_t *buffer, uint32_t len, const SoundChannel *ch, bool capture)
{
   int32_t ml = 0, mr = 0;
   switch (Volume(ch, capture, &ml, &mr)) {
   case kVolumeNone:
      return;
   case kVolumeSilence:
      memset(buffer, Silence(ch), len);
      return;
   case kVolumeScale:
      Scale(buffer, buffer, len, ch->bits, ml, mr);
      return;
   }
}

// Returns the microseconds until the next step, or -1 when stepping is to end; the timer callback,
// the worker and the replay handler all rely on that.
int
SoundChannel_PlaybackStep(SoundChannel *ch)
{
   if (ch->draining) {
      if (ch->hostOpen) {
         HostAudio_Pump(ch);
         if (HostAudio_QueuedBytes(ch) > 0) {
            EndOfStep(ch, false);
            return SOUND_PENDING_STEP_US;
         }
         HostAudio_Close(ch);
      }
      ch->draining = false;
      EndOfStep(ch, false);
      return -1;
   }
   if (!ch->running) {
      EndOfStep(ch, false);
      return -1;
   }
   // While the guest has not acknowledged the last interrupt, no chunk is taken and the position
   // stays, so the card does not run ahead of the guest. The check is repeated after a short wait.
   if (LatePending(ch)) {
      ch->deadline = Time_NowUs() + SOUND_PENDING_STEP_US;
      EndOfStep(ch, false);
      return SOUND_PENDING_STEP_US;
   }
   if (!ch->hostOpen) {
      // Without a host stream nothing is kept for later, but the rest of the step still advances
      // the position and raises the interrupt.
      ch->ringRead = 0;
      ch->ringFill = 0;
   } else {
      if (ch->ringSize - ch->ringFill < ch->chunk) {
         HostAudio_Pump(ch);
      }
      // If collecting the played chunks made no room, this chunk is dropped and counted; the
      // guest's position moves on all the same.
      if (ch->ringSize - ch->ringFill < ch->chunk) {
         OverrunLog(ch);
      } else {
         // The ring is a whole number of chunks long, so a chunk that starts on a chunk boundary
         // never crosses its end.
         uint32_t at = (ch->ringRead + ch->ringFill) % ch->ringSize;
         if (ch->frame != nullptr) {
            CopyPlayedFromFrame(ch, ch->ring + at, ch->chunk);
         } else {
            memset(ch->ring + at, Silence(ch), ch->chunk);
         }
         ch->ringFill += ch->chunk;
         ch->total += ch->chunk;
         HostAudio_SubmitPlayback(ch, at);
      }
   }
   // Must come before the clearing and Advance below: it reads the same chunk again at the present
   // position.
   FeedTap(ch);
   uint32_t periodBytes = ((uint32_t)ch->count + 1) * SoundChannel_BytesPerFrame(ch);
   // The chunk spans more than one interrupt period of the guest. Its bytes are zeroed once
   // played, so that a part not refilled in time is not heard again on the next lap.
   if (ch->chunk > periodBytes && ch->frame != nullptr) {
      ClearFrame(ch, ch->chunk);
   }
   Advance(ch);
   int q = HostAudio_QueuedBytes(ch);
   // The delay steers the host queue towards queueTargetMs. At 176400 bytes/s, 100 ms and a chunk
   // of 1024, the target is 17640 bytes: above 18664 the step waits two periods, from 17640 one,
   // from 1024 half of one. Below that it waits half the time the queue lasts: 512 bytes give 1451
   // microseconds.
   int64_t target = (int64_t)ch->device->queueTargetMs * ch->byteRate / 1000;
   int64_t period = ch->stepPeriod, delay;
   if (q < 0) {
      delay = period;
   } else if (q > target + ch->chunk) {
      delay = 2 * period;
   } else if (q >= target) {
      delay = period;
   } else if ((uint32_t)q >= ch->chunk) {
      delay = period / 2;
   } else {
      delay = (int64_t)(q / 2) * 1000000 / ch->byteRate;
   }
   ch->deadline = Time_NowUs() + delay;
   EndOfStep(ch, true);
   return (int)delay;
}

int
SoundChannel_CaptureStep(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   if (!ch->running) {
      EndOfStep(ch, false);
      return -1;
   }
   // Topping the ring up to one chunk gives the guest silence at the normal pace. In replay it
   // also keeps ringFill from going below zero when the logged count says that a chunk was taken.
   if (!ch->hostOpen || Replaying()) {
      if (ch->ringFill < ch->chunk) {
         uint32_t at = (ch->ringRead + ch->ringFill) % ch->ringSize;
         memset(ch->ring + at, Silence(ch), ch->chunk - ch->ringFill);
         ch->ringFill = ch->chunk;
      }
   } else {
      // Done before the late check, so that captured data is still collected while the guest is
      // behind.
      HostAudio_FillCapture(ch);
   }
   if (LatePending(ch)) {
      ch->deadline = Time_NowUs() + SOUND_PENDING_STEP_US;
      EndOfStep(ch, false);
      return SOUND_PENDING_STEP_US;
   }
   // A whole chunk or nothing. The count goes through the log, so that replay takes the same
   // branch whatever its own ring holds.
   uint32_t n = ch->ringFill >= ch->chunk ? ch->chunk : 0;
   if (Recording() || Replaying()) {
      (void)ReplayLog_Value(dev->streamCaptureCount, &n, sizeof n);
   }
   if (n >= 1) {
      // The chunk size follows from the guest's own settings, so another size in the log means
      // that the replay has left the recorded course.
      if (n != ch->chunk) {
         Panic("Sound: a replayed capture of %u bytes where the chunk is %u.\n", n, ch->chunk);
      }
      uint8_t *src = ch->ring + ch->ringRead;
      SoundChannel_ApplyVolume(src, n, ch, true);
      // The samples are logged after the volume, exactly as the guest gets them. In replay they go
      // from the log to the frame, and the silence in the ring is not copied.
      if (Recording() || Replaying()) {
         uint8_t *e = ReplayLog_Entry(dev->streamCaptureData, REPLAYLOG_HEADER + n, 0);
         if (e != nullptr) {
            if (Recording()) {
               memcpy(e + REPLAYLOG_HEADER, src, n);
            } else if (ch->frame != nullptr) {
               CopyToFrame(ch, e + REPLAYLOG_HEADER, n);
            }
            ReplayLog_EndEntry(e, 0);
         }
      }
      if (!Replaying() && ch->frame != nullptr) {
         CopyToFrame(ch, src, n);
      }
      Advance(ch);
      // Needs the chunk's old offset, so it comes before ringRead moves on.
      if (ch->hostOpen) {
         HostAudio_ReleaseCapture(ch, ch->ringRead);
      }
      ch->ringRead += ch->chunk;
      if (ch->ringRead >= ch->ringSize) {
         ch->ringRead = 0;
      }
      ch->ringFill -= ch->chunk;
      ch->total += ch->chunk;
   }
   int q = HostAudio_QueuedBytes(ch);
   // r is 50 ms of the stream, 8820 bytes at 176400 bytes/s. With less than that waiting at the
   // host the step comes later, at one and a half periods; up to 100 ms it waits half a period,
   // beyond that a quarter, to catch up.
   int64_t r = ch->byteRate / 20, period = ch->stepPeriod, delay;
   if (q < 0) {
      delay = period;
   } else if (q < r) {
      delay = period * 3 / 2;
   } else if (q < 2 * r) {
      delay = period / 2;
   } else {
      delay = period / 4;
   }
   ch->deadline = Time_NowUs() + delay;
   // The guest is interrupted only when a chunk really reached it; a step that found too little
   // data stays quiet.
   EndOfStep(ch, n >= 1);
   return (int)delay;
}

void
SoundChannel_Release(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   UserRecMutex_Lock(&dev->lock);
   // The request is set under the lock, but the join is made without it, because the worker must
   // take the lock to see the request. A caller that still holds it would wait forever. The ring
   // is freed only after the join, since a last step may use it.
   ch->stopRequest = true;
   UserRecMutex_Unlock(&dev->lock);
   if (ch->worker.joinable()) {
      ch->worker.join();
   }
   ch->workerAlive = false;
   free(ch->ring);
   ch->ring = nullptr;
   ch->ringSize = 0;
}

void
SoundChannel_ReplayHandler(void *token, uint64_t key, SoundDevice *dev)
{
   uint32_t low = (uint32_t)key, high = (uint32_t)(key >> 32);
   // Keys 0 to 2 are channel indexes; a key from 3 up to SOUND_REPLAY_KEY_MIXER leaves ch null and
   // is handled as the mixer.
   SoundChannel *ch = key < 3 ? dev->table[key] : nullptr;
   if (key > SOUND_REPLAY_KEY_MIXER) {
      return;
   }
   // The event is logged only after these checks, so replay meets only events that were carried
   // out.
   if (Recording()) {
      if (Main_GetRunPhase() != 0 || (ch != nullptr && !ch->running)) {
         Log_Message("Sound: a replay event for %s is dropped (the machine is not running or "
                     "the channel stopped).\n",
                     ch != nullptr ? ch->name : "the mixer");
         return;
      }
      ReplayEvent_Log(token, low, high, 1);
   }
   if (ch == nullptr) {
      // Recording reads the host's mixer first and logs the registers; replay loads them from the
      // log and never asks the host.
      if (Recording()) {
         SoundDevice_ReadHostMixer(dev);
      }
      uint32_t size = (uint32_t)REPLAYLOG_HEADER + kSnapshotPayload;
      uint8_t *e = ReplayLog_Entry(dev->streamMixer, size, 0);
      if (e != nullptr) {
         if (Recording()) {
            memcpy(e + REPLAYLOG_HEADER, dev->ac97, kSnapshotPayload);
         } else {
            memcpy(dev->ac97, e + REPLAYLOG_HEADER, kSnapshotPayload);
         }
         ReplayLog_EndEntry(e, 0);
      }
      return;
   }
   int delay = ch->step(ch);
   // In replay the next step comes with the next logged event, so no timer is armed.
   if (Recording() && delay >= 0) {
      ArmPoll(ch, delay);
   }
}
