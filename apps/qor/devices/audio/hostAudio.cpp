/*
 * hostAudio.cpp --
 *
 *    The host audio layer: the back-end table, the channels' host streams
 *    and their rings, the in-memory mixer control set and the sample
 *    conversions (contract in hostAudio.h).
 */
#include "qor/devices/audio/hostAudio.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "platform/platWaveIn.h"
#include "platform/platWaveOut.h"
#include "qor/devices/audio/soundDevice.h"

#define HOSTAUDIO_SETTING_BACKEND "sound.hostBackend"
#define HOSTAUDIO_SETTING_OUTPUT "sound.hostOutput"
#define HOSTAUDIO_SETTING_INPUT "sound.hostInput"

/* A channel's open host stream. */
struct HostAudioStream {
   const HostAudioBackend *backend;
   void *stream;
   std::deque<uint32_t> pending;  // ring offsets of chunks the back end did not take yet
   uint32_t taken;                // bytes taken by the back end, not yet given back to the ring
};

/* The in-memory control set: a host value per volume register side, and its mute. */
struct HostMixerState {
   uint16_t left[128];
   uint16_t right[128];
   bool mute[128];
   uint16_t recordSelect;
};

namespace {

enum { kHostMin = 0, kHostMax = 65535 };

/* ---- the ALSA back end ---- */

std::string
DeviceSetting(bool capture)
{
   char *v = capture ? Config_GetString("default", HOSTAUDIO_SETTING_INPUT)
                     : Config_GetString("default", HOSTAUDIO_SETTING_OUTPUT);
   std::string s = v != nullptr ? v : "default";
   free(v);
   return s;
}

void *
AlsaOpen(bool capture, const HostAudioFormat *f)
{
   PlatWaveFormat wf{f->rate, f->bits, f->channels, 0};
   std::string device = DeviceSetting(capture);
   return capture ? (void *)PlatWaveIn_Open(device.c_str(), &wf)
                  : (void *)PlatWaveOut_Open(device.c_str(), &wf);
}

/* Which side a stream is: kept beside the pointer, since both share one record type. */
std::mutex captureLock;
std::vector<void *> captureStreams;

bool
IsCapture(void *stream)
{
   std::lock_guard<std::mutex> g(captureLock);
   for (void *s : captureStreams) {
      if (s == stream) {
         return true;
      }
   }
   return false;
}

void *
AlsaOpenTracked(bool capture, const HostAudioFormat *f)
{
   void *s = AlsaOpen(capture, f);
   if (s != nullptr && capture) {
      std::lock_guard<std::mutex> g(captureLock);
      captureStreams.push_back(s);
   }
   return s;
}

void
AlsaClose(void *stream)
{
   if (IsCapture(stream)) {
      {
         std::lock_guard<std::mutex> g(captureLock);
         for (size_t i = 0; i < captureStreams.size(); i++) {
            if (captureStreams[i] == stream) {
               captureStreams.erase(captureStreams.begin() + (long)i);
               break;
            }
         }
      }
      PlatWaveIn_Close(static_cast<PlatWaveStream *>(stream));
   } else {
      PlatWaveOut_Close(static_cast<PlatWaveStream *>(stream));
   }
}

bool
AlsaWrite(void *stream, const uint8_t *data, uint32_t len)
{
   return PlatWaveOut_Write(static_cast<PlatWaveStream *>(stream), data, len);
}

uint32_t
AlsaRead(void *stream, uint8_t *data, uint32_t room)
{
   return PlatWaveIn_Read(static_cast<PlatWaveStream *>(stream), data, room);
}

int
AlsaQueued(void *stream)
{
   PlatWaveStream *s = static_cast<PlatWaveStream *>(stream);
   return IsCapture(stream) ? PlatWaveIn_AvailableBytes(s) : PlatWaveOut_QueuedBytes(s);
}

const HostAudioBackend kAlsa = {"alsa", AlsaOpenTracked, AlsaClose, AlsaWrite, AlsaRead,
                                AlsaQueued};

std::mutex tableLock;
std::vector<const HostAudioBackend *> &
Table(void)
{
   static std::vector<const HostAudioBackend *> table{&kAlsa};
   return table;
}

/* Hands the waiting chunks to the back end in order, as far as it takes them. */
void
Flush(SoundChannel *ch)
{
   HostAudioStream *h = ch->host;
   while (!h->pending.empty()) {
      uint32_t off = h->pending.front();
      if (!h->backend->write(h->stream, ch->ring + off, ch->chunk)) {
         break;
      }
      h->pending.pop_front();
      h->taken += ch->chunk;
   }
}

}  // namespace

bool
HostAudio_RegisterBackend(const HostAudioBackend *backend)
{
   std::lock_guard<std::mutex> g(tableLock);
   for (const HostAudioBackend *b : Table()) {
      if (strcmp(b->name, backend->name) == 0) {
         return false;
      }
   }
   Table().push_back(backend);
   return true;
}

void
HostAudio_UnregisterBackend(const HostAudioBackend *backend)
{
   std::lock_guard<std::mutex> g(tableLock);
   auto &t = Table();
   for (size_t i = 0; i < t.size(); i++) {
      if (t[i] == backend) {
         t.erase(t.begin() + (long)i);
         return;
      }
   }
}

bool
HostAudio_AttachDevice(VMMain *, SoundDevice *dev)
{
   char *name = Config_GetString("alsa", HOSTAUDIO_SETTING_BACKEND);
   std::string wanted = name != nullptr ? name : "alsa";
   free(name);
   std::lock_guard<std::mutex> g(tableLock);
   for (const HostAudioBackend *b : Table()) {
      if (strcasecmp(b->name, wanted.c_str()) == 0) {
         dev->backend = b;
         return true;
      }
   }
   Log_Message("Sound: no host audio back end is named \"%s\".\n", wanted.c_str());
   return false;
}

void
HostAudio_InitDevice(SoundDevice *dev)
{
   if (dev->mixer == nullptr) {
      dev->mixer = new HostMixerState{};
      for (int r = 0; r < 128; r++) {
         dev->mixer->left[r] = dev->mixer->right[r] = kHostMax;
      }
   }
}

void
HostAudio_DetachDevice(SoundDevice *dev)
{
   dev->backend = nullptr;
}

void
HostAudio_AfterRestore(VMMain *, SoundDevice *, CheckpointCtx *)
{
   /* The host side keeps nothing across a restore: streams reopen when channels start. */
}

bool
HostAudio_Open(SoundChannel *ch)
{
   SoundDevice *dev = ch->device;
   if (ch->hostOpen) {
      return true;
   }
   if (dev->backend == nullptr) {
      return false;
   }
   HostAudioFormat f{SoundDevice_Rate(ch), ch->bits, ch->stereo ? 2u : 1u, ch->chunk};
   void *s = dev->backend->open(ch->kind == SOUND_CAPTURE, &f);
   if (s == nullptr) {
      return false;
   }
   ch->host = new HostAudioStream{dev->backend, s, {}, 0};
   ch->hostOpen = 1;
   return true;
}

void
HostAudio_Close(SoundChannel *ch)
{
   if (!ch->hostOpen || ch->host == nullptr) {
      ch->hostOpen = 0;
      return;
   }
   HostAudioStream *h = ch->host;
   if (ch->kind == SOUND_PLAYBACK && ch->ring != nullptr) {
      Flush(ch);
   }
   h->backend->close(h->stream);
   delete h;
   ch->host = nullptr;
   ch->hostOpen = 0;
}

void
HostAudio_SubmitPlayback(SoundChannel *ch, uint32_t ringOffset)
{
   if (ch->host == nullptr) {
      return;
   }
   ch->host->pending.push_back(ringOffset);
   Flush(ch);
}

void
HostAudio_Pump(SoundChannel *ch)
{
   HostAudioStream *h = ch->host;
   if (h == nullptr || ch->ringSize == 0) {
      return;
   }
   if (ch->kind == SOUND_PLAYBACK) {
      Flush(ch);
      uint32_t n = h->taken > ch->ringFill ? ch->ringFill : h->taken;
      ch->ringRead = (ch->ringRead + n) % ch->ringSize;
      ch->ringFill -= n;
      h->taken = 0;
   }
}

void
HostAudio_FillCapture(SoundChannel *ch)
{
   HostAudioStream *h = ch->host;
   if (h == nullptr || ch->ringSize == 0) {
      return;
   }
   while (ch->ringFill < ch->ringSize) {
      uint32_t at = (ch->ringRead + ch->ringFill) % ch->ringSize;
      uint32_t room = ch->ringSize - ch->ringFill;
      if (room > ch->ringSize - at) {
         room = ch->ringSize - at;
      }
      uint32_t n = h->backend->read(h->stream, ch->ring + at, room);
      if (n == 0) {
         break;
      }
      ch->ringFill += n;
   }
}

void
HostAudio_ReleaseCapture(SoundChannel *, uint32_t)
{
   /* The ring's bytes were copied out; nothing is held at the host for them. */
}

int
HostAudio_QueuedBytes(SoundChannel *ch)
{
   HostAudioStream *h = ch->host;
   if (h == nullptr) {
      return -1;
   }
   int q = h->backend->queued(h->stream);
   if (ch->kind == SOUND_PLAYBACK) {
      q += (int)(h->pending.size() * ch->chunk);
   }
   return q;
}

/* ---- the mixer ---- */

uint16_t
HostMixer_Read(SoundDevice *dev, uint32_t reg)
{
   HostMixerState *m = dev->mixer;
   if (m == nullptr || reg >= 128) {
      return 0;
   }
   if (reg == AC97_RECORD_SELECT) {
      return m->recordSelect;
   }
   if (reg == AC97_RECORD_GAIN) {
      /* Gain steps up: 15 is the host's maximum. */
      uint32_t l = 15 - SoundVolume_FromHost(true, m->left[reg], kHostMin, kHostMax) * 15 / 63;
      uint32_t r = 15 - SoundVolume_FromHost(true, m->right[reg], kHostMin, kHostMax) * 15 / 63;
      return (uint16_t)((m->mute[reg] ? 0x8000 : 0) | l << 8 | r);
   }
   uint32_t l = SoundVolume_FromHost(dev->linearVolume, m->left[reg], kHostMin, kHostMax);
   uint32_t r = SoundVolume_FromHost(dev->linearVolume, m->right[reg], kHostMin, kHostMax);
   return (uint16_t)((m->mute[reg] ? 0x8000 : 0) | (l & 0x3F) << 8 | (r & 0x3F));
}

void
HostMixer_Write(SoundDevice *dev, uint32_t reg, uint16_t value)
{
   HostMixerState *m = dev->mixer;
   if (m == nullptr || reg >= 128) {
      return;
   }
   if (reg == AC97_RECORD_SELECT) {
      m->recordSelect = value;
      return;
   }
   m->mute[reg] = (value & 0x8000) != 0;
   if (reg == AC97_RECORD_GAIN) {
      m->left[reg] = SoundVolume_ToHost(true, (15 - ((value >> 8) & 0xF)) * 63 / 15, kHostMin,
                                        kHostMax);
      m->right[reg] = SoundVolume_ToHost(true, (15 - (value & 0xF)) * 63 / 15, kHostMin,
                                         kHostMax);
      return;
   }
   m->left[reg] = SoundVolume_ToHost(dev->linearVolume, (value >> 8) & 0x3F, kHostMin, kHostMax);
   m->right[reg] = SoundVolume_ToHost(dev->linearVolume, value & 0x3F, kHostMin, kHostMax);
}

void
HostMixer_Shutdown(SoundDevice *dev)
{
   delete dev->mixer;
   dev->mixer = nullptr;
}

/* ---- sample conversions ---- */

void
Pcm_Widen8To16(uint8_t *dst, const uint8_t *src, uint32_t len)
{
   /* Back to front, so that dst may be src. */
   for (uint32_t i = len; i-- > 0;) {
      int16_t v = (int16_t)(((int)src[i] - 128) << 8);
      memcpy(dst + 2 * i, &v, 2);
   }
}

void
Pcm_MonoToStereo(uint8_t *dst, const uint8_t *src, uint32_t len)
{
   for (uint32_t i = len / 2; i-- > 0;) {
      uint8_t s[2] = {src[2 * i], src[2 * i + 1]};
      memcpy(dst + 4 * i, s, 2);
      memcpy(dst + 4 * i + 2, s, 2);
   }
}

void
Pcm_StereoToMono(uint8_t *dst, const uint8_t *src, uint32_t len)
{
   for (uint32_t i = 0; i + 4 <= len; i += 4) {
      int16_t l, r;
      memcpy(&l, src + i, 2);
      memcpy(&r, src + i + 2, 2);
      int16_t m = (int16_t)(((int)l + (int)r) / 2);
      memcpy(dst + i / 2, &m, 2);
   }
}
