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
