/*
 * pit.h --
 *
 *    The VM process's half of the programmable interval timer (three
 *    channels, input clock 1,193,182 Hz). The counting on ports
 *    0x40-0x43 runs on the virtual-CPU side over the shared state record
 *    below; this side creates that record with its power-on values,
 *    saves and restores it in checkpoints, and turns channel 2 into the
 *    host speaker's tone when the virtual-CPU side says, over the "pit"
 *    monitor channel (code 0), that channel 2 or the speaker changed.
 *
 *    Everything runs on the device thread under the poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devTime.h"

struct CheckpointCtx;
struct ReplayEvent;

enum {
   PIT_CHANNELS = 3,
   PIT_INPUT_HZ = 1193182,
   PIT_MSG_TONE = 0,
   PIT_MUTEX_RANK = 30,
};

#define PIT_DEVICE_NAME "pit"
#define PIT_CHANNEL_NAME "pit"
#define PIT_SHARED_NAME "pitState"
#define PIT_SPEAKER_NAME "pitSpeaker"
#define PIT_EVENT_WORD_NAME "pitEvent"
#define PIT_SETTING_RATE_PERIOD "pit.ratePeriodMs"

/* One channel as both sides use it (40 bytes). */
struct PitChannel {
   int64_t startTime;           // 0: the stamp of the last programming
   uint32_t number;             // 8
   uint16_t reload;             // 12: 0 stands for 65,536 (10,000 in BCD)
   uint16_t latchCount;         // 14: 0xFFFF at power-on
   uint8_t control;             // 16: bit 0 BCD, bits 1-3 mode
   uint8_t gate;                // 17
   uint8_t readState;           // 18
   uint8_t writeState;          // 19
   uint16_t latchValue;         // 20
   uint8_t statusLatched;       // 22
   uint8_t statusByte;          // 23
   uint8_t nullCount;           // 24
   uint8_t output;              // 25: saved by the rule in Pit_Checkpoint
   uint8_t outputLatched;       // 26
   uint8_t toneBcd;             // 27: copy of control bit 0 for the tone
   uint8_t armed;               // 28: changes how byte 25 is saved
   uint8_t pad[11];
};
static_assert(sizeof(PitChannel) == 40, "a timer channel is a 40-byte record");

/* The monitor-side mutex's words: owner (-1 none), count, rank, and a word set to 1. */
struct PitSharedMutex {
   int32_t owner;
   uint32_t count;
   uint32_t rank;
   uint32_t one;
};

/* The record shared with the virtual-CPU side (256 bytes). */
struct PitState {
   PitSharedMutex mutex;
   uint16_t channel;            // the monitor channel's id
   uint16_t pad0;
   uint32_t eventWord;          // area offset of the replay event's 4-byte word
   RateCounter counter;
   PitChannel ch[PIT_CHANNELS];
   uint8_t pad[256 - sizeof(PitSharedMutex) - 8 - sizeof(RateCounter) -
               PIT_CHANNELS * sizeof(PitChannel)];
};
static_assert(sizeof(PitState) == 256, "the shared timer record is 256 bytes");

/* The host-side device. */
struct PitDevice {
   DeviceDesc desc;             // first
   PitState *s;
   uint8_t *speaker;            // 2 bytes; byte 1: the speaker is enabled
   ReplayEvent *event;
};

bool Pit_Create(void);
PitDevice *Pit_Get(void);
/* The channel's handler: code 0 recomputes the tone, other codes are logged. 0. */
uint32_t Pit_ChannelMessage(void *context, uint16_t code, void *body);
void Pit_UpdateTone(PitDevice *d);
int Pit_Checkpoint(CheckpointCtx *ctx, void *data);
