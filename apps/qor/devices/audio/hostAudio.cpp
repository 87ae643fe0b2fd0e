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
#include "platform/platMixer.h"
#include "platform/platWaveIn.h"
#include "platform/platWaveOut.h"
#include "qor/devices/audio/soundDevice.h"

// Moves sound between a channel's ring and a host stream through a table of back ends, and carries
// codec mixer registers to host mixer lines. HostAudio_AttachDevice must choose the back end
// before HostAudio_Open can create a stream. Playback chunks wait as ring offsets until the back
// end takes them, and their ring space is given back only by HostAudio_Pump; capture reads
// straight into the ring's free part. Locks cover the back-end table and the list of capture
// streams, while channel, stream and mixer state has none here.
#define HOSTAUDIO_SETTING_BACKEND "sound.hostBackend"
#define HOSTAUDIO_SETTING_OUTPUT "sound.hostOutput"
#define HOSTAUDIO_SETTING_INPUT "sound.hostInput"
#define HOSTAUDIO_SETTING_MIXER "sound.hostMixer"

/* A channel's open host stream. */
struct HostAudioStream {
   // Taken from the device at open time, so the stream goes on using the same back end after
   // HostAudio_DetachDevice clears the device's pointer.
   const HostAudioBackend *backend;
   void *stream;
   std::deque<uint32_t> pending;  // ring offsets of chunks the back end did not take yet
   uint32_t taken;                // bytes taken by the back end, not yet given back to the ring
};

/*
 * The host mixer of a device: the platform's mixer for the lines it has,
 * in memory for the codec registers without a host line.
 */
struct HostMixerState {
   // May be NULL; every register is then served from the arrays below, which are indexed by
   // register number.
   PlatMixer *mixer;
   uint16_t left[128];
   uint16_t right[128];
   bool mute[128];
   uint16_t recordSelect;
};

namespace {

// The volume range of registers kept in memory; the maximum is the largest value a uint16_t holds.
enum { kHostMin = 0, kHostMax = 65535 };

/* ---- the ALSA back end ---- */

std::string
DeviceSetting(bool capture)
{
   char *v = capture ? Config_GetString("default", HOSTAUDIO_SETTING_INPUT)
                     : Config_GetString("default", HOSTAUDIO_SETTING_OUTPUT);
   // Copied into a string so that the configuration's buffer can be freed before returning.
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
   // Only capture streams are listed, so a stream that is not found counts as playback.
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
         // The entry goes before the stream is closed: once closed, its address could be reused by
         // a new playback stream, which would then be taken for a capture one.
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
   // Built on the first call, so it already holds the ALSA entry whenever another back end
   // registers. Callers hold tableLock while they use the reference.
   static std::vector<const HostAudioBackend *> table{&kAlsa};
   return table;
}

/* Hands the waiting chunks to the back end in order, as far as it takes them. */
void
Flush(SoundChannel *ch)
{
   // A chunk is taken whole or not at all, and a refused one stays at the front, which keeps the
   // order. Each write passes ch->chunk bytes from one offset, so a chunk must not run past the
   // ring's end.
   HostAudioStream *h = ch->host;
   while (!h->pending.empty()) {
      uint32_t off = h->pending.front();
      if (!h->backend->write(h->stream, ch->ring + off, ch->chunk)) {
         break;
      }
      h->pending.pop_front();
      // Only counted here; the ring's read position moves later, in HostAudio_Pump.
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
   // The pointer is stored, not a copy, so the back end must outlive its registration and any
   // device or stream that uses it.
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
      // Case is ignored here, while registration compares names with case; the earliest match in
      // the table wins.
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
   // A second call keeps the existing mixer and its values.
   if (dev->mixer == nullptr) {
      dev->mixer = new HostMixerState{};
      for (int r = 0; r < 128; r++) {
         // Registers without a host line start at full volume and, through the zeroed structure,
         // not muted.
         dev->mixer->left[r] = dev->mixer->right[r] = kHostMax;
      }
      char *card = Config_GetString("default", HOSTAUDIO_SETTING_MIXER);
      dev->mixer->mixer = PlatMixer_Open(card != nullptr ? card : "default");
      free(card);
   }
}

void
HostAudio_DetachDevice(SoundDevice *dev)
{
   // Streams that are already open and the mixer are left alone; HostAudio_Close and
   // HostMixer_Shutdown end those.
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
      // Also clears a flag that was left set without a stream.
      ch->hostOpen = 0;
      return;
   }
   HostAudioStream *h = ch->host;
   // Gives the back end a last chance to take waiting chunks; those it still refuses are lost with
   // the stream.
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
      // Limited to the ring's fill, since the unsigned subtraction below would otherwise wrap. For
      // a ring of 4096 with the read position at 3072, and both taken and fill at 2048, the
      // position becomes 5120 % 4096 = 1024 and the fill 0.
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
   // Free space that wraps needs more than one read. For a ring of 4096, read position 1024 and
   // fill 2048, the first read starts at 3072 with its room cut from 2048 to 1024; if that is
   // filled, the next starts at 0 with the remaining 1024.
   while (ch->ringFill < ch->ringSize) {
      uint32_t at = (ch->ringRead + ch->ringFill) % ch->ringSize;
      uint32_t room = ch->ringSize - ch->ringFill;
      if (room > ch->ringSize - at) {
         room = ch->ringSize - at;
      }
      uint32_t n = h->backend->read(h->stream, ch->ring + at, room);
      // The host has no more data for now; the rest of the ring is left for a later call.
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
      // Chunks still waiting here are unknown to the back end, so they are added: two chunks of
      // 1024 and 3000 bytes at the host give 5048.
      q += (int)(h->pending.size() * ch->chunk);
   }
   return q;
}

/* ---- the mixer ---- */

namespace {

/* The host line of a codec register, -1 for one kept in memory. */
int
HostLine(uint32_t reg)
{
   switch (reg) {
   case AC97_MASTER:
      return PLAT_MIXER_MASTER;
   case AC97_PCM:
      return PLAT_MIXER_PCM;
   case AC97_LINE:
      return PLAT_MIXER_LINE;
   case AC97_CD:
      return PLAT_MIXER_CD;
   case AC97_MIC:
      return PLAT_MIXER_MIC;
   case AC97_RECORD_GAIN:
      return PLAT_MIXER_CAPTURE;
   default:
      return -1;
   }
}

/* The host line of a record-select source (bits 10:8: 0 microphone, 1 CD, 4 line). */
int
SourceLine(uint16_t select)
{
   // The low byte's source field is not looked at: 0x0400 and 0x0404 both choose the line input.
   switch ((select >> 8) & 7) {
   case 0:
      return PLAT_MIXER_MIC;
   case 1:
      return PLAT_MIXER_CD;
   case 4:
      return PLAT_MIXER_LINE;
   default:
      return -1;
   }
}

/* A register's host values and mute: from the host line, or the memory. */
void
HostValues(HostMixerState *m, uint32_t reg, long *left, long *right, long *min, long *max,
           bool *muted)
{
   int line = HostLine(reg);
   // Reads must choose between host and memory by the same test as HostMixer_Write, or a value
   // would be read from a place it was not written to.
   if (line >= 0 && m->mixer != nullptr) {
      PlatMixer_GetRange(m->mixer, line, min, max);
      PlatMixer_GetVolume(m->mixer, line, left, right);
      PlatMixer_GetMute(m->mixer, line, muted);
      return;
   }
   *min = kHostMin;
   *max = kHostMax;
   *left = m->left[reg];
   *right = m->right[reg];
   *muted = m->mute[reg];
}

}  // namespace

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
   long l, r, min, max;
   bool muted;
   HostValues(m, reg, &l, &r, &min, &max, &muted);
   uint16_t mute = muted ? 0x8000 : 0;
   if (reg == AC97_RECORD_GAIN) {
      /* Gain steps up: 15 is the host's maximum. */
      int32_t lo = (int32_t)min, hi = (int32_t)max;
      // Gain runs opposite to the 0 to 63 volume steps: step 0 gives 15, step 21 gives 15 - 21 *
      // 15 / 63 = 10, and step 63 gives 0.
      uint32_t gl = 15 - SoundVolume_FromHost(true, (int32_t)l, lo, hi) * 15 / 63;
      uint32_t gr = 15 - SoundVolume_FromHost(true, (int32_t)r, lo, hi) * 15 / 63;
      return (uint16_t)(mute | gl << 8 | gr);
   }
   uint32_t al = SoundVolume_FromHost(dev->linearVolume, (int32_t)l, (int32_t)min, (int32_t)max);
   uint32_t ar = SoundVolume_FromHost(dev->linearVolume, (int32_t)r, (int32_t)min, (int32_t)max);
   // Mute is bit 15, left is bits 13:8 and right is bits 5:0. The masks keep each side inside its
   // field: 8 on both sides with mute set gives 0x8808.
   return (uint16_t)(mute | (al & 0x3F) << 8 | (ar & 0x3F));
}

void
HostMixer_Write(SoundDevice *dev, uint32_t reg, uint16_t value)
{
   HostMixerState *m = dev->mixer;
   if (m == nullptr || reg >= 128) {
      return;
   }
   if (reg == AC97_RECORD_SELECT) {
      // Stored whole, so it reads back as written even when the source has no host line and the
      // host's choice stays as it was.
      m->recordSelect = value;
      int line = SourceLine(value);
      if (line >= 0 && m->mixer != nullptr) {
         PlatMixer_SetRecordSource(m->mixer, line);
      }
      return;
   }
   int line = HostLine(reg);
   // The memory range stands unless a host line replaces it with its own.
   long min = kHostMin, max = kHostMax;
   if (line >= 0 && m->mixer != nullptr) {
      PlatMixer_GetRange(m->mixer, line, &min, &max);
   }
   uint16_t l, r;
   if (reg == AC97_RECORD_GAIN) {
      // The reverse of the scaling in HostMixer_Read: gain 10 becomes (15 - 10) * 63 / 15 = 21,
      // which reads back as 10.
      uint32_t al = (15 - ((value >> 8) & 0xF)) * 63 / 15, ar = (15 - (value & 0xF)) * 63 / 15;
      l = SoundVolume_ToHost(true, al, (int32_t)min, (int32_t)max);
      r = SoundVolume_ToHost(true, ar, (int32_t)min, (int32_t)max);
   } else {
      l = SoundVolume_ToHost(dev->linearVolume, (value >> 8) & 0x3F, (int32_t)min, (int32_t)max);
      r = SoundVolume_ToHost(dev->linearVolume, value & 0x3F, (int32_t)min, (int32_t)max);
   }
   bool muted = (value & 0x8000) != 0;
   // A value sent to a host line is not copied to the arrays, so later reads show the host's
   // current setting, including changes made outside the VM.
   if (line >= 0 && m->mixer != nullptr) {
      PlatMixer_SetVolume(m->mixer, line, l, r);
      PlatMixer_SetMute(m->mixer, line, muted);
      return;
   }
   m->left[reg] = l;
   m->right[reg] = r;
   m->mute[reg] = muted;
}

void
HostMixer_Shutdown(SoundDevice *dev)
{
   if (dev->mixer != nullptr) {
      PlatMixer_Close(dev->mixer->mixer);
   }
   delete dev->mixer;
   // With the pointer cleared, register reads give 0, writes are ignored and HostAudio_InitDevice
   // can build a new mixer.
   dev->mixer = nullptr;
}

/* ---- sample conversions ---- */

void
Pcm_Widen8To16(uint8_t *dst, const uint8_t *src, uint32_t len)
{
   /* Back to front, so that dst may be src. */
   for (uint32_t i = len; i-- > 0;) {
      // Unsigned bytes centred on 128 become signed samples: 0 gives -32768, 128 gives 0 and 255
      // gives 32512. The output takes 2 * len bytes.
      int16_t v = (int16_t)(((int)src[i] - 128) << 8);
      memcpy(dst + 2 * i, &v, 2);
   }
}

void
Pcm_MonoToStereo(uint8_t *dst, const uint8_t *src, uint32_t len)
{
   // Runs from the last sample down so that dst may be src, and copies each sample out before its
   // two writes, as the first sample's output covers its own source. Six bytes in give twelve out;
   // an odd last byte is ignored.
   for (uint32_t i = len / 2; i-- > 0;) {
      uint8_t s[2] = {src[2 * i], src[2 * i + 1]};
      memcpy(dst + 4 * i, s, 2);
      memcpy(dst + 4 * i + 2, s, 2);
   }
}

void
Pcm_StereoToMono(uint8_t *dst, const uint8_t *src, uint32_t len)
{
   // Front to back is right here: the output at i / 2 never passes the input at i, so dst may be
   // src. A tail shorter than one 4-byte frame is dropped.
   for (uint32_t i = 0; i + 4 <= len; i += 4) {
      int16_t l, r;
      memcpy(&l, src + i, 2);
      memcpy(&r, src + i + 2, 2);
      // Added as int because the sum may not fit 16 bits: 30000 and 20000 make 50000, and the mean
      // 25000 fits again.
      int16_t m = (int16_t)(((int)l + (int)r) / 2);
      memcpy(dst + i / 2, &m, 2);
   }
}
