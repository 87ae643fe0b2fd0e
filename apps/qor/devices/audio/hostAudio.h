/*
 * hostAudio.h --
 *
 *    The host audio layer under the sound card: host streams for its
 *    channels and the host mixer, over a table of back ends. The
 *    product's back end "alsa" is the platform's wave devices
 *    (platWaveOut.h, platWaveIn.h over ALSA's PCM interface); its output
 *    is the setting "sound.hostOutput" (default "default"). Another back
 *    end may be registered (the device tests play the host on the
 *    virtual clock); "sound.hostBackend" picks one by name.
 *
 *    A channel's host ring belongs to the channel; this layer hands its
 *    chunks to the back end (playback) or fills it (capture). A playback
 *    chunk stays in the ring until the back end took it and HostAudio_Pump
 *    gives its room back.
 *
 *    The mixer: the platform's mixer of the card "sound.hostMixer" (default
 *    "default") for the lines it has (platMixer.h keeps a line without an
 *    element in memory), and memory for the codec registers without a host
 *    line; values go through the device's volume curves.
 *
 *    Everything runs under the sound device's lock.
 */
#pragma once

#include <cstdint>

struct SoundDevice;
struct SoundChannel;
struct CheckpointCtx;
struct VMMain;

/* A host stream's format. */
struct HostAudioFormat {
   uint32_t rate;
   uint32_t bits;
   uint32_t channels;
   uint32_t chunk;
};

/* A back end: every stream operation runs under the device lock. */
struct HostAudioBackend {
   const char *name;
   /* Opens a stream; NULL when the host has no such output or input. */
   void *(*open)(bool capture, const HostAudioFormat *format);
   void (*close)(void *stream);
   /* Playback: takes all len bytes or none (false: no room now). */
   bool (*write)(void *stream, const uint8_t *data, uint32_t len);
   /* Capture: up to room bytes captured so far (whole frames); 0 when none. */
   uint32_t (*read)(void *stream, uint8_t *data, uint32_t room);
   /* Bytes queued at the host: playback not yet played, capture not yet taken. */
   int (*queued)(void *stream);
};

/* Adds a back end to the table (a test's); false when the name is taken. */
bool HostAudio_RegisterBackend(const HostAudioBackend *backend);
void HostAudio_UnregisterBackend(const HostAudioBackend *backend);

/* Picks the back end named by "sound.hostBackend"; false for an unknown name. */
bool HostAudio_AttachDevice(VMMain *vm, SoundDevice *dev);
void HostAudio_InitDevice(SoundDevice *dev);
void HostAudio_DetachDevice(SoundDevice *dev);
void HostAudio_AfterRestore(VMMain *vm, SoundDevice *dev, CheckpointCtx *ctx);

/* Opens a stream in the channel's current format; sets ch->hostOpen. */
bool HostAudio_Open(SoundChannel *ch);
void HostAudio_Close(SoundChannel *ch);
void HostAudio_SubmitPlayback(SoundChannel *ch, uint32_t ringOffset);
void HostAudio_FillCapture(SoundChannel *ch);
void HostAudio_ReleaseCapture(SoundChannel *ch, uint32_t ringOffset);
void HostAudio_Pump(SoundChannel *ch);
int HostAudio_QueuedBytes(SoundChannel *ch);

uint16_t HostMixer_Read(SoundDevice *dev, uint32_t reg);
void HostMixer_Write(SoundDevice *dev, uint32_t reg, uint16_t value);
void HostMixer_Shutdown(SoundDevice *dev);

/* Sample conversions (lengths in source bytes). */
void Pcm_Widen8To16(uint8_t *dst, const uint8_t *src, uint32_t len);
void Pcm_MonoToStereo(uint8_t *dst, const uint8_t *src, uint32_t len);
void Pcm_StereoToMono(uint8_t *dst, const uint8_t *src, uint32_t len);
