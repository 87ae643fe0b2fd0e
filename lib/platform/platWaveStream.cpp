/*
 * platWaveStream.cpp --
 *
 *    Playback and capture streams of platWaveOut.h and platWaveIn.h over
 *    ALSA's PCM interface. Streams are opened non-blocking with the
 *    interleaved access and ALSA's own resampling; a write queues a whole
 *    buffer or nothing, so that the caller keeps what the host could not
 *    take yet. ALSA's error output goes to a silent handler: the callers
 *    report failures themselves.
 */
#include "platform/platWaveIn.h"
#include "platform/platWaveOut.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <mutex>

#include "platform/platError.h"

// One open PCM. frameBytes turns ALSA's frame counts into the byte counts of the interface, and
// capture lets write and read refuse a stream of the wrong direction. The open call allocates it
// and the close calls delete it.
struct PlatWaveStream {
   snd_pcm_t *pcm;
   uint32_t frameBytes;
   bool capture;
};

namespace {

void
QuietAlsaErrors(const char *, int, const char *, int, const char *, ...)
{
}

// The handler is a setting of the whole library, so it is installed once, even when several
// threads open their first streams together.
void
InstallQuietHandler(void)
{
   static std::once_flag once;
   std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
}

// Shared by both directions. Arguments are checked before ALSA is touched: a rate of 0, bits other
// than 8 or 16, or more than two channels leave 87. A device that does not open leaves 2.
PlatWaveStream *
OpenStream(const char *device, const PlatWaveFormat *format, bool capture)
{
   InstallQuietHandler();
   if (device == nullptr || format == nullptr || format->rate == 0 ||
       (format->bits != 8 && format->bits != 16) || format->channels < 1 ||
       format->channels > 2) {
      PlatError_SetLast(87);
      return nullptr;
   }
   snd_pcm_t *pcm = nullptr;
   int rc = snd_pcm_open(&pcm, device, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
   if (rc < 0) {
      PlatError_SetLast(2);
      return nullptr;
   }
   uint32_t bufferUs = format->bufferUs != 0 ? format->bufferUs : 500000;
   // The 1 before bufferUs allows ALSA to resample, so a rate the hardware lacks need not fail. On
   // refusal the PCM is already open and must be closed here.
   rc = snd_pcm_set_params(pcm, format->bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                           SND_PCM_ACCESS_RW_INTERLEAVED, format->channels, format->rate, 1,
                           bufferUs);
   if (rc < 0) {
      snd_pcm_close(pcm);
      PlatError_SetLast(87);
      return nullptr;
   }
   // Capture is started at once so that frames gather before the first read; playback gets no
   // explicit start here.
   if (capture) {
      (void)snd_pcm_start(pcm);
   }
   // A frame is one sample for each channel: 16 bits in stereo give 16 / 8 * 2 = 4 bytes.
   PlatWaveStream *s = new PlatWaveStream{pcm, format->bits / 8 * format->channels, capture};
   return s;
}

}  // namespace

PlatWaveStream *
PlatWaveOut_Open(const char *device, const PlatWaveFormat *format)
{
   return OpenStream(device, format, false);
}

bool
PlatWaveOut_Write(PlatWaveStream *s, const uint8_t *data, uint32_t len)
{
   if (s == nullptr || s->capture) {
      PlatError_SetLast(6);
      return false;
   }
   // With 4-byte frames, 4096 bytes are 1024 frames; bytes beyond the last whole frame are not
   // queued.
   snd_pcm_uframes_t frames = len / s->frameBytes;
   snd_pcm_sframes_t avail = snd_pcm_avail_update(s->pcm);
   // A negative count is an error such as an underrun. snd_pcm_recover prepares the stream again,
   // after which the room has to be asked for anew.
   if (avail < 0) {
      if (snd_pcm_recover(s->pcm, (int)avail, 1) < 0) {
         return false;
      }
      avail = snd_pcm_avail_update(s->pcm);
      if (avail < 0) {
         return false;
      }
   }
   // The room is checked for the full length before the first frame is written, so a refused
   // buffer stays wholly with the caller, who can offer it again.
   if ((snd_pcm_uframes_t)avail < frames) {
      return false;
   }
   snd_pcm_uframes_t done = 0;
   while (done < frames) {
      snd_pcm_sframes_t n = snd_pcm_writei(s->pcm, data + done * s->frameBytes, frames - done);
      if (n == -EAGAIN) {
         /* avail said there was room; the rest waits for it. */
         snd_pcm_wait(s->pcm, 100);
         continue;
      }
      if (n < 0) {
         if (snd_pcm_recover(s->pcm, (int)n, 1) < 0) {
            return done > 0;
         }
         continue;
      }
      done += (snd_pcm_uframes_t)n;
   }
   return true;
}

int
PlatWaveOut_QueuedBytes(PlatWaveStream *s)
{
   if (s == nullptr) {
      return 0;
   }
   // ALSA gives the delay in frames. A delay of 22050 frames of 4 bytes is reported as 88200
   // bytes; errors and negative delays count as 0.
   snd_pcm_sframes_t delay = 0;
   if (snd_pcm_delay(s->pcm, &delay) < 0 || delay < 0) {
      return 0;
   }
   return (int)(delay * (snd_pcm_sframes_t)s->frameBytes);
}

void
PlatWaveOut_Close(PlatWaveStream *s)
{
   if (s == nullptr) {
      return;
   }
   // Blocking mode has to come back first: on a non-blocking PCM the drain would return at once
   // and the close would cut off what is still queued.
   snd_pcm_nonblock(s->pcm, 0);
   (void)snd_pcm_drain(s->pcm);
   snd_pcm_close(s->pcm);
   delete s;
}

PlatWaveStream *
PlatWaveIn_Open(const char *device, const PlatWaveFormat *format)
{
   return OpenStream(device, format, true);
}

uint32_t
PlatWaveIn_Read(PlatWaveStream *s, uint8_t *data, uint32_t room)
{
   if (s == nullptr || !s->capture) {
      return 0;
   }
   // Rounds room down to whole frames, so with 4-byte frames a room of 10 reads at most 8 bytes.
   snd_pcm_uframes_t frames = room / s->frameBytes;
   if (frames == 0) {
      return 0;
   }
   snd_pcm_sframes_t n = snd_pcm_readi(s->pcm, data, frames);
   if (n < 0) {
      // -EAGAIN just means that nothing is ready. Other errors, such as an overrun, need recovery
      // and then a new start, because recovery leaves a capture stream prepared but not running.
      if (n != -EAGAIN) {
         (void)snd_pcm_recover(s->pcm, (int)n, 1);
         (void)snd_pcm_start(s->pcm);
      }
      return 0;
   }
   return (uint32_t)n * s->frameBytes;
}

int
PlatWaveIn_AvailableBytes(PlatWaveStream *s)
{
   if (s == nullptr) {
      return 0;
   }
   snd_pcm_sframes_t avail = snd_pcm_avail_update(s->pcm);
   return avail < 0 ? 0 : (int)(avail * (snd_pcm_sframes_t)s->frameBytes);
}

// Closes without draining, so frames captured and not yet read are dropped.
void
PlatWaveIn_Close(PlatWaveStream *s)
{
   if (s == nullptr) {
      return;
   }
   snd_pcm_close(s->pcm);
   delete s;
}
