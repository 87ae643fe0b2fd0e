/*
 * soundDevice.h --
 *
 *    The VM's sound card: a PCI audio function with one 64-port I/O
 *    window, two playback channels (DAC1, DAC2), one capture channel
 *    (ADC), the sample-rate converter's register interface and an AC'97
 *    codec behind the codec register.
 *
 *    soundDevice.cpp is the device: its creation from settings, the
 *    register file and port handlers, the codec shadows, the interrupt
 *    status, the connection to the host, the checkpoint, the run-state
 *    steps and the removal. soundChannel.cpp is the channel engine (rate,
 *    chunk and step period, the playback and capture steps, software
 *    volume, scheduling, record/replay of the host's decisions);
 *    soundTap.cpp the copy of playback that a consumer in the process
 *    may take. The host side is hostAudio.h.
 *
 *    Channel states:
 *
 *       stopped --SoundChannel_Evaluate (should run)--> running
 *       running --SoundChannel_Evaluate (should not run)--> draining
 *                (playback with a host stream) or stopped
 *       draining --the host played everything (playback step)--> stopped
 *       running --SoundChannel_Restart--> stopped --> running
 *
 *    Locks: every port handler, step, timer and callback runs under the
 *    device lock (a recursive lock; the port handlers get it as their
 *    owner lock). The tap has its own lock, taken after the device lock.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "sync/userlock.h"

struct GuestMemMapping;
struct PciFunction;
struct DevStatusEntry;
struct ReplayEvent;
struct SoundDevice;
struct HostAudioStream;
struct HostAudioBackend;
struct HostMixerState;

enum {
   SOUND_PORT_COUNT = 64,
   SOUND_LOCK_RANK = 110,
   SOUND_STATUS_KIND = 9,
   SOUND_CODEC_SHADOWS = 14,
   SOUND_SNAPSHOT_WORDS = 7,
   SOUND_STRING_SIZE = 128,
   SOUND_MAX_PERIODS = 128,
   /* The largest a channel's one-second ring may be (1 s at 192 kHz, 8 bytes a frame, is 1.5 MiB). */
   SOUND_MAX_RING_BYTES = 4 * 1024 * 1024,
   SOUND_PENDING_STEP_US = 1000,
   SOUND_MAX_LATE_CHECKS = 99,
   SOUND_PCI_VENDOR = 0x1274,
   SOUND_PCI_DEVICE = 0x1371,
   SOUND_PCI_REVISION = 0x08,
   SOUND_PCI_CLASS = 0x040100,   // multimedia, audio
   SOUND_CHANNEL_ADC = 0,
   SOUND_CHANNEL_DAC1 = 1,
   SOUND_CHANNEL_DAC2 = 2,
   SOUND_INT_DAC1 = 0x4,
   SOUND_INT_DAC2 = 0x2,
   SOUND_INT_ADC = 0x1,
   SOUND_STATUS_PENDING = 0x80000000u,
   SOUND_REPLAY_KEY_MIXER = 3,
};

/* The AC'97 registers the codec keeps. */
enum {
   AC97_MASTER = 0x02,
   AC97_PHONE = 0x0C,
   AC97_MIC = 0x0E,
   AC97_LINE = 0x10,
   AC97_CD = 0x12,
   AC97_VIDEO = 0x14,
   AC97_AUX = 0x16,
   AC97_PCM = 0x18,
   AC97_RECORD_SELECT = 0x1A,
   AC97_RECORD_GAIN = 0x1C,
   AC97_POWER = 0x26,
   AC97_EXT_AUDIO = 0x28,
   AC97_VENDOR1 = 0x7C,
   AC97_VENDOR2 = 0x7E,
};

#define SOUND_DEVICE_NAME "sound"
#define SOUND_CHECKPOINT_GROUP "sound"
#define SOUND_SETTING_TPS_FMT "sound.%s.transfersPerSecond"
#define SOUND_SETTING_HOST_FLAG "sound.hostFlag"
#define SOUND_SETTING_SOFT_VOLUME "sound.softVolume"
#define SOUND_SETTING_QUEUE_TARGET "sound.hostQueueTargetMs"
#define SOUND_SETTING_TUNING "sound.tuning"
#define SOUND_SETTING_NO_PRIORITY_A "sound.noPriorityBoost"
#define SOUND_SETTING_NO_HOST_TUNING "sound.noHostTuning"
#define SOUND_SETTING_NO_LATE_BOOST "sound.noLateAckBoost"
#define SOUND_SETTING_NO_WORKERS "sound.noWorkerThreads"
#define SOUND_SETTING_NO_PRIORITY_B "sound.noHighestPriority"
#define SOUND_SETTING_LINEAR_VOLUME "sound.linearVolume"
#define SOUND_VMDB_HOST_OUTPUT "qor/sound/hostOutput"

#define SOUND_MSG_NO_HOST \
   "@&!*@*@(msg.sound.noHost)The host's sound could not be used; this virtual machine " \
   "runs without a sound card."
#define SOUND_MSG_OPEN_FAILED \
   "@&!*@*@(msg.sound.openFailed)The host's sound output could not be opened; the sound " \
   "card is disconnected."
#define SOUND_MSG_RECONNECT \
   "@&!*@*@(msg.sound.reconnect)The sound card of %s could not be connected to the new " \
   "host output."

enum SoundChannelKind { SOUND_PLAYBACK = 0, SOUND_CAPTURE = 1 };

struct SoundChannel;
/* A step: the delay in microseconds until the next one, or -1 to stop stepping. */
typedef int (*SoundStepFn)(SoundChannel *ch);

struct SoundChannel {
   SoundDevice *device;
   SoundChannelKind kind;
   uint32_t frameAddress;
   int periods;
   uint16_t position;           // longwords into the frame
   uint16_t frameSize;          // longwords minus one
   uint16_t count;              // programmed: sample frames minus one
   uint16_t currentCount;       // counts down
   uint32_t chunk;
   uint32_t byteOffset;         // 0..3 within the current longword
   uint32_t bits;               // 8 or 16
   uint32_t intRegs;            // SRC INT_REGS (integer part at bits 15:10)
   uint32_t vfreqFrac;          // SRC VFREQ_FRAC
   uint32_t truncN;             // SRC TRUNC_N
   uint8_t stereo;
   uint8_t enabled;
   uint8_t stopped;
   uint8_t running;
   uint8_t hostOpen;
   uint32_t intBit;
   char name[64];
   int index;
   int stepPeriod;
   uint32_t byteRate;
   GuestMemMapping *mapping;
   uint8_t *frame;              // NULL when the frame could not be mapped
   uint32_t frameBytesMapped;
   uint32_t ringSize;
   uint8_t *ring;
   uint32_t ringRead;
   uint32_t ringFill;
   uint16_t transfersPerSecond;
   SoundStepFn step;
   int lateCount;
   bool boosted;
   bool draining;
   bool transfersOn;            // mapped and scheduled
   std::thread worker;
   bool workerAlive;
   int generation;
   bool stopRequest;
   bool threadFinished;
   int workerPriority;          // the platform priority the worker runs at (NORMAL 0)
   uint32_t overruns;
   uint32_t total;
   int64_t deadline;
   HostAudioStream *host;       // the host layer's stream while hostOpen
};

/* The audio tap: a copy of playback in a wanted format (at most one per device). */
struct SoundTap {
   std::mutex lock;
   std::vector<uint8_t> bytes;
   SoundDevice *device;
   int rate;
   uint8_t stereo;
   uint32_t word;
};

struct SoundDevice {
   UserRecMutex lock;
   DeviceDesc desc;
   DevStatusEntry *status;
   void *vmdbWatch;
   /* The chip's registers. */
   uint32_t control;
   uint32_t statusReg;
   uint32_t src;
   uint32_t serial;
   uint8_t uart[4];
   uint32_t legacy;
   uint32_t memPage;
   uint32_t codec;
   uint16_t ac97[SOUND_CODEC_SHADOWS];
   uint8_t stringBuf[SOUND_STRING_SIZE];
   uint32_t stringLen;
   SoundChannel dac1;
   SoundChannel dac2;
   SoundChannel adc;
   SoundChannel *table[3];      // ADC, DAC1, DAC2
   /* PCI. */
   PciFunction *function;
   IrqState irq;
   uint8_t pciConfig[256];
   uint16_t ioBase;             // 0 while the window is not mapped
   /* Flags and settings. */
   bool connected;
   bool linearVolume;
   bool softVolume;
   bool hostFlag;
   bool priorityA;
   bool priorityB;
   bool hostTuning;
   bool lateBoost;
   bool useWorkers;
   bool workersSuspended;
   int queueTargetMs;
   SoundTap *tap;
   ReplayEvent *replayEvent;
   uint16_t streamStep;
   uint16_t streamMixer;
   uint16_t streamCaptureCount;
   uint16_t streamCaptureData;
   /* The host audio layer's part. */
   const HostAudioBackend *backend;
   HostMixerState *mixer;
};

/* ---- the device (soundDevice.cpp) ---- */

/* Creates the sound card; false when the host audio layer refuses it (the user is told). */
bool SoundDevice_Create(SoundDevice **out);
/*
 * The "sound" device-class step (at power-on when "sound.present" and when
 * the card is added to the running machine): the card's descriptor in
 * *out, none when the host refused it (not a failure of the power-on).
 */
bool SoundDevice_CreateInstance(const char *name, int index, DeviceDesc **out);
/* The VM's sound card, NULL when none. */
SoundDevice *SoundDevice_Get(void);
void SoundDevice_RegisterPorts(SoundDevice *dev);
void SoundDevice_UnregisterPorts(SoundDevice *dev);
/* Refreshes the codec shadows from the host mixer (the device lock held). */
void SoundDevice_ReadHostMixer(SoundDevice *dev);
/* The shadow of an AC'97 register, NULL for one the codec does not keep. */
uint16_t *SoundDevice_Codec(SoundDevice *dev, uint32_t reg);
/* The channel's rate in Hz from its SRC registers. */
uint32_t SoundDevice_Rate(const SoundChannel *ch);
/* Raises a channel's interrupt bit (and the line, when the status showed none). */
void SoundDevice_RaiseInterrupt(SoundDevice *dev, uint32_t bit);
/* The watched host output's name changed: reconnect by name (the VMDB watch's step). */
void SoundDevice_HostOutputChanged(SoundDevice *dev);

/*
 * The host mixer's volume curves: an attenuation 0..63 to a host control
 * value in [min, max], and back.
 */
uint16_t SoundVolume_ToHost(bool linear, uint32_t attenuation, int32_t min, int32_t max);
uint16_t SoundVolume_FromHost(bool linear, int32_t value, int32_t min, int32_t max);

/* ---- the channel engine (soundChannel.cpp) ---- */

void SoundChannel_Init(SoundDevice *dev, SoundChannel *ch, int index);
void SoundChannel_Evaluate(SoundChannel *ch);
void SoundChannel_Restart(SoundChannel *ch);
void SoundChannel_SetFormat(SoundChannel *ch, uint32_t mode);
/* Computes byte rate, chunk, periods and step period (at every start). */
void SoundChannel_ComputeTiming(SoundChannel *ch);
/* Stop with or without draining. */
void SoundChannel_Stop(SoundChannel *ch, bool drain);
/* The transfers alone (run-state steps): stop without draining, start again. */
void SoundChannel_StopTransfers(SoundChannel *ch, bool drain);
void SoundChannel_StartTransfers(SoundChannel *ch);
/* Ends a pending drain at once (the stream closed). */
void SoundChannel_FinishDrain(SoundChannel *ch);
/* Software volume over len bytes of the channel's format. */
void SoundChannel_ApplyVolume(uint8_t *buffer, uint32_t len, const SoundChannel *ch,
                              bool capture);
int SoundChannel_PlaybackStep(SoundChannel *ch);
int SoundChannel_CaptureStep(SoundChannel *ch);
/* Frees the channel's ring and joins its worker (removal). */
void SoundChannel_Release(SoundChannel *ch);
/* bytes per sample frame: 1, 2, 2 or 4. */
uint32_t SoundChannel_BytesPerFrame(const SoundChannel *ch);
/* The replay event's handler. */
void SoundChannel_ReplayHandler(void *token, uint64_t key, SoundDevice *dev);

/* ---- the tap (soundTap.cpp) ---- */

SoundTap *SoundTap_Create(int rate, bool stereo, uint32_t word);
void SoundTap_Destroy(SoundTap *tap);
/* Feeds len bytes of a playback channel's chunk (the device lock held). */
void SoundTap_Feed(SoundTap *tap, const SoundChannel *ch, const uint8_t *chunk, uint32_t len);
/* Names the calling thread the main thread (the power-on's; tests that start elsewhere). */
void SoundTap_SetMainThread(void);
