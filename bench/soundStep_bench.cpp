// deps: pq_qor
/*
 * soundStep_bench.cpp --
 *
 *    One playback step of the sound card against a copy of the same
 *    chunk that scales its samples on the way: DAC1 at 44100 Hz 16-bit
 *    stereo moves a 4096-byte chunk from the guest's frame into its host
 *    ring with software volume at -6 dB (four codec steps of the master
 *    volume) and hands it to a host back end that takes it at once; the
 *    step then works out its next delay from the back end's queue. The
 *    reference multiplies each 16-bit sample of the chunk by one half into
 *    another buffer, the step's copy and volume without its bookkeeping.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "benchThreads.h"

#include "qor/devices/audio/hostAudio.h"
#include "qor/devices/audio/soundDevice.h"

namespace {

const uint32_t kChunk = 4096;

void *
Open(bool, const HostAudioFormat *)
{
   static int stream;
   return &stream;
}
void
Close(void *)
{
}
bool
Write(void *, const uint8_t *data, uint32_t)
{
   benchmark::DoNotOptimize(data[0]);
   return true;
}
uint32_t
Read(void *, uint8_t *, uint32_t)
{
   return 0;
}
int
Queued(void *)
{
   return 35280;   // at the queue target: the step period is the delay
}
const HostAudioBackend kBackend = {"bench", Open, Close, Write, Read, Queued};

void
BM_PlaybackStep(benchmark::State &state)
{
   BenchThreads_Setup();
   SoundDevice *dev = new SoundDevice{};
   dev->table[0] = &dev->adc;
   dev->table[1] = &dev->dac1;
   dev->table[2] = &dev->dac2;
   for (int i = 0; i < 3; i++) {
      SoundChannel_Init(dev, dev->table[i], i);
   }
   UserRecMutex_Init(&dev->lock, SOUND_LOCK_RANK);
   dev->backend = &kBackend;
   dev->softVolume = true;
   dev->queueTargetMs = 200;
   *SoundDevice_Codec(dev, AC97_MASTER) = 0x0404;
   std::vector<uint8_t> frame(kChunk);
   for (size_t i = 0; i < frame.size(); i++) {
      frame[i] = (uint8_t)(i * 7);
   }
   SoundChannel *ch = &dev->dac1;
   ch->bits = 16;
   ch->stereo = 1;
   ch->intRegs = 0x3800;
   ch->vfreqFrac = 0x5999;
   ch->frameSize = kChunk / 4 - 1;
   ch->count = kChunk / 4 - 1;
   SoundChannel_ComputeTiming(ch);
   ch->ringSize = ch->chunk * ((ch->byteRate + ch->chunk - 1) / ch->chunk);
   ch->ring = static_cast<uint8_t *>(calloc(1, ch->ringSize));
   ch->frame = frame.data();
   ch->frameBytesMapped = kChunk;
   ch->running = 1;
   if (!HostAudio_Open(ch)) {
      state.SkipWithError("no stream");
      return;
   }
   for (auto _ : state) {
      dev->statusReg = 0;
      benchmark::DoNotOptimize(SoundChannel_PlaybackStep(ch));
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kChunk);
   HostAudio_Close(ch);
   free(ch->ring);
   UserRecMutex_Destroy(&dev->lock);
   delete dev;
}

void
BM_ScaledCopy(benchmark::State &state)
{
   std::vector<int16_t> src(kChunk / 2), dst(kChunk / 2);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = (int16_t)(i * 7);
   }
   const int32_t half = 32768;   /* one half in 16.16 fixed point: -6 dB */
   for (auto _ : state) {
      benchmark::DoNotOptimize(src.data());
      for (size_t i = 0; i < src.size(); i++) {
         dst[i] = (int16_t)((int32_t)src[i] * half >> 16);
      }
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kChunk);
}

}  // namespace

BENCHMARK(BM_PlaybackStep)->Name("playbackStep/pq");
BENCHMARK(BM_ScaledCopy)->Name("playbackStep/ref");
