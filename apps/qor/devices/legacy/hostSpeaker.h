/*
 * hostSpeaker.h --
 *
 *    The host speaker's tone. This host has no speaker to drive: a change
 *    of tone is a log line with its three values.
 */
#pragma once

#include <cstdint>

/* Sets the tone: on or off, its frequency in Hz and the timer count it came from. */
void HostSpeaker_Set(bool enabled, uint32_t frequency, uint32_t count);
