/*
 * platWaveIn.h --
 *
 *    The host's wave-input streams (waveInOpen, waveInAddBuffer) over
 *    ALSA's PCM interface: a capture stream in a format, read without
 *    waiting. Streams share the playback side's format record.
 */
#pragma once

#include <cstdint>

#include "platform/platWaveOut.h"

/* Opens device for capture, non-blocking and started; NULL as PlatWaveOut_Open. */
PlatWaveStream *PlatWaveIn_Open(const char *device, const PlatWaveFormat *format);
/* Up to room bytes (whole frames) captured so far; 0 when none are ready. */
uint32_t PlatWaveIn_Read(PlatWaveStream *stream, uint8_t *data, uint32_t room);
/* The bytes captured and not yet read. */
int PlatWaveIn_AvailableBytes(PlatWaveStream *stream);
void PlatWaveIn_Close(PlatWaveStream *stream);
