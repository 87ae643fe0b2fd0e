/*
 * platMixer.h --
 *
 *    The host's mixer controls (mixerGetLineControls and
 *    mixerSetControlDetails of the multimedia interface): a volume with
 *    two channels and a range, a mute switch per line, and the record
 *    source, over ALSA's simple-mixer interface. A line the card has no
 *    element for (every line when there is no card) is kept in memory with
 *    the range 0..65535, so that callers see one control set either way.
 *
 *    A mixer is used by one thread at a time (its owner's lock).
 */
#pragma once

#include <cstdint>

enum PlatMixerLine {
   PLAT_MIXER_MASTER = 0,
   PLAT_MIXER_PCM = 1,
   PLAT_MIXER_LINE = 2,
   PLAT_MIXER_CD = 3,
   PLAT_MIXER_MIC = 4,
   PLAT_MIXER_CAPTURE = 5,
   PLAT_MIXER_LINES = 6,
};

struct PlatMixer;

/* The mixer of an ALSA card ("default", "hw:0"); never NULL (in memory without a card). */
PlatMixer *PlatMixer_Open(const char *card);
void PlatMixer_Close(PlatMixer *mixer);
/* Whether a line is served by the card (false: in memory). */
bool PlatMixer_HasElement(const PlatMixer *mixer, int line);
/* The line's volume range. */
void PlatMixer_GetRange(const PlatMixer *mixer, int line, long *min, long *max);
/* Volumes of the two channels within the range; false for an unknown line. */
bool PlatMixer_GetVolume(PlatMixer *mixer, int line, long *left, long *right);
bool PlatMixer_SetVolume(PlatMixer *mixer, int line, long left, long right);
bool PlatMixer_GetMute(PlatMixer *mixer, int line, bool *muted);
bool PlatMixer_SetMute(PlatMixer *mixer, int line, bool muted);
/* The record source: a line number, or -1 when none was chosen. */
int PlatMixer_GetRecordSource(PlatMixer *mixer);
bool PlatMixer_SetRecordSource(PlatMixer *mixer, int line);
