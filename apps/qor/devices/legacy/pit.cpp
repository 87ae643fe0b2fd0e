/*
 * pit.cpp --
 *
 *    The interval timer's shared state, its checkpoint and the speaker
 *    tone of channel 2 (contract in pit.h).
 */
#include "qor/devices/legacy/pit.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/legacy/hostSpeaker.h"
#include "qor/state/checkpoint.h"

namespace {

PitDevice *pit = nullptr;

const int64_t kUsPerSecond = 1000000;

void
PitTeardown(DeviceDesc *desc)
{
   PitDevice *d = reinterpret_cast<PitDevice *>(desc);
   if (d->s->channel != MONCHANNEL_NONE) {
      MonChannel_Close(d->s->channel);
      d->s->channel = MONCHANNEL_NONE;
   }
   if (d->event != nullptr) {
      ReplayEvent_Destroy(d->event);
      d->event = nullptr;
   }
   if (pit == d) {
      pit = nullptr;
   }
   Device_Free(desc);
}

uint8_t
Mode(const PitChannel *c)
{
   return (uint8_t)((c->control >> 1) & 7);
}

}  // namespace

PitDevice *
Pit_Get(void)
{
   return pit;
}

void
Pit_UpdateTone(PitDevice *d)
{
   const PitChannel *c = &d->s->ch[2];
   uint32_t count = c->reload;
   if (count == 0) {
      count = c->toneBcd != 0 ? 10000 : 65536;
   }
   HostSpeaker_Set(d->speaker[1] != 0, PIT_INPUT_HZ / count, count);
}

uint32_t
Pit_ChannelMessage(void *context, uint16_t code, void *)
{
   PitDevice *d = static_cast<PitDevice *>(context);
   if (code == PIT_MSG_TONE) {
      Pit_UpdateTone(d);
   } else {
      Log_Message("PIT: unexpected message %u from the monitor.\n", code);
   }
   return 0;
}

int
Pit_Checkpoint(CheckpointCtx *ctx, void *data)
{
   PitDevice *d = static_cast<PitDevice *>(data);
   PitState *s = d->s;
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t number = PIT_CHANNELS;
   if (!Checkpoint_Item32(ctx, "numChannels", -1, -1, &number) && !saving) {
      number = PIT_CHANNELS;
   }
   uint32_t n = number < (uint32_t)PIT_CHANNELS ? number : (uint32_t)PIT_CHANNELS;
   for (uint32_t i = 0; i < n; i++) {
      PitChannel *c = &s->ch[i];
      int32_t idx = (int32_t)i;
      Checkpoint_Item16(ctx, "reload", idx, -1, &c->reload);
      Checkpoint_Item16(ctx, "latchCount", idx, -1, &c->latchCount);
      Checkpoint_Item8(ctx, "control", idx, -1, &c->control);
      Checkpoint_Item8(ctx, "gate", idx, -1, &c->gate);
      Checkpoint_Item8(ctx, "readState", idx, -1, &c->readState);
      Checkpoint_Item8(ctx, "writeState", idx, -1, &c->writeState);
      Checkpoint_Item16(ctx, "latchValue", idx, -1, &c->latchValue);
      Checkpoint_Item8(ctx, "statusLatched", idx, -1, &c->statusLatched);
      Checkpoint_Item8(ctx, "statusByte", idx, -1, &c->statusByte);
      Checkpoint_Item8(ctx, "nullCount", idx, -1, &c->nullCount);
      Checkpoint_Item8(ctx, "outputLatched", idx, -1, &c->outputLatched);
      Checkpoint_Item8(ctx, "armed", idx, -1, &c->armed);
      /*
       * An armed channel in a mode other than 1 and 5 has its output
       * follow the gate: that is what is saved, and such a channel comes
       * back with its output low.
       */
      uint8_t output = c->output;
      if (saving && c->armed != 0 && Mode(c) != 1 && Mode(c) != 5) {
         output = c->gate;
      }
      if (Checkpoint_Item8(ctx, "output", idx, -1, &output) && !saving) {
         c->output = (output != 0 && c->armed == 0) ? 1 : 0;
      }
      c->toneBcd = c->control & 1;
      if (ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET &&
          ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
         uint64_t start = (uint64_t)c->startTime;
         if (Checkpoint_Item64(ctx, "startTime", idx, -1, &start)) {
            c->startTime = (int64_t)start;
         } else if (!saving) {
            c->startTime = ReplayStamp_Get();
         }
      }
   }
   Checkpoint_Item8(ctx, "speaker", 0, -1, &d->speaker[0]);
   Checkpoint_Item8(ctx, "speaker", 1, -1, &d->speaker[1]);
   return CHECKPOINT_DONE;
}

bool
Pit_Create(void)
{
   PitState *s = static_cast<PitState *>(SharedArea_AllocNamed(PIT_SHARED_NAME, sizeof *s));
   PitDevice *d = static_cast<PitDevice *>(calloc(1, sizeof *d));
   if (s == nullptr || d == nullptr) {
      Log_Warning("PIT: no memory for the interval timer.\n");
      free(d);
      return false;
   }
   uint8_t *speaker = static_cast<uint8_t *>(SharedArea_AllocNamed(PIT_SPEAKER_NAME, 2));
   if (speaker == nullptr) {
      Log_Warning("PIT: no memory for the speaker control.\n");
      free(d);
      return false;
   }
   memset(s, 0, sizeof *s);
   memset(speaker, 0, 2);
   d->s = s;
   d->speaker = speaker;
   s->mutex.owner = -1;
   s->mutex.count = 0;
   s->mutex.rank = PIT_MUTEX_RANK;
   s->mutex.one = 1;
   int64_t now = ReplayStamp_Get();
   for (uint32_t i = 0; i < PIT_CHANNELS; i++) {
      PitChannel *c = &s->ch[i];
      c->startTime = now;
      c->number = i;
      c->reload = 0;
      c->latchCount = 0xFFFF;
      c->control = 0x64;
      c->gate = i < 2 ? 1 : 0;
      c->nullCount = 1;
      c->output = i < 2 ? 1 : 0;
      c->toneBcd = c->control & 1;
   }
   uint32_t *word = static_cast<uint32_t *>(SharedArea_AllocNamed(PIT_EVENT_WORD_NAME, 4));
   d->event = ReplayEvent_Create("pit.event");
   if (word != nullptr) {
      *word = 1;
      s->eventWord = SharedArea_Offset(word);
   }
   s->channel = MonChannel_Open(PIT_CHANNEL_NAME, 0);
   d->desc.name = PIT_DEVICE_NAME;
   d->desc.lock = Main_GetPollLock();
   d->desc.remove = PitTeardown;
   d->desc.checkpoint.checkpoint = Pit_Checkpoint;
   d->desc.moduleData = d;
   d->desc.checkpointSize = sizeof *s;
   MonChannel_SetHandler(s->channel, Pit_ChannelMessage, d, d->desc.lock);
   pit = d;
   Device_Register(&d->desc);
   int64_t periodMs = Config_GetLong(50, PIT_SETTING_RATE_PERIOD);
   RateCounter_Init(&s->counter, "pit.periodic", periodMs * kUsPerSecond / 1000);
   return true;
}
