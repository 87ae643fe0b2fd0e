/*
 * platWaveOut.h --
 *
 *    The host's wave-output devices as the multimedia interface counts
 *    them (waveOutGetNumDevs, the product name of waveOutGetDevCapsW):
 *    ALSA's playback PCMs, in the order /proc/asound/pcm lists them. The
 *    file is read under the procfs root (platDevNode.h's PELQAR_PROCFS),
 *    so that a test lists the outputs of a fake tree. Nothing is cached.
 */
#pragma once

#include <cstdint>

/* The number of wave-output devices; 0 when the host lists none (or no sound). */
uint32_t PlatWaveOut_GetNumDevs(void);

/*
 * The product name of device index: the PCM's name, cut to at most 31
 * bytes at a character boundary, NUL-terminated in name. False when there
 * is no such device (the list may have changed since the count).
 */
bool PlatWaveOut_GetProductName(uint32_t index, char name[32]);

/* ---- playback streams (waveOutOpen, waveOutWrite), over ALSA's PCM interface ---- */

/* A stream's sample format: rate in Hz, 8 (unsigned) or 16 (signed, little-endian) bits. */
struct PlatWaveFormat {
   uint32_t rate;
   uint32_t bits;
   uint32_t channels;
   uint32_t bufferUs;           // the host buffer's length (0: half a second)
};

struct PlatWaveStream;

/*
 * Opens the ALSA PCM named device (an ALSA device string, "default", a
 * name of the configuration or "file:'PATH',wav") for playback in format,
 * non-blocking. NULL with 2 when there is no such device, 87 for a format
 * it refuses.
 */
PlatWaveStream *PlatWaveOut_Open(const char *device, const PlatWaveFormat *format);
/*
 * Queues len bytes (whole frames) when the host buffer has room for all
 * of them; false, nothing queued, when it has not. A stream that ran dry
 * is restarted first.
 */
bool PlatWaveOut_Write(PlatWaveStream *stream, const uint8_t *data, uint32_t len);
/* The bytes written and not yet played (0 once the host buffer ran dry). */
int PlatWaveOut_QueuedBytes(PlatWaveStream *stream);
/* Plays out what is queued and closes (a file device is then complete). */
void PlatWaveOut_Close(PlatWaveStream *stream);
