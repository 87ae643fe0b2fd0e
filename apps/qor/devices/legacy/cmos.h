/*
 * cmos.h --
 *
 *    The VM process's half of the real-time clock and CMOS memory. The
 *    clock core on the virtual-CPU side serves ports 0x70/0x71, registers
 *    A and C and the periodic and update interrupts; it reads and writes
 *    the time, alarm and date registers and the rest of the lower 128
 *    bytes through this device's monitor channel ("cmos": code 0 read,
 *    code 1 write, body {register, value}). This device keeps the guest's
 *    clock as an offset in seconds from the host's, keeps the three
 *    128-byte banks in the NVRAM store across runs and in checkpoints,
 *    serves the upper bank on ports 0x72/0x73, arms the alarm and
 *    delivers the clock's interrupt event to line 8.
 *
 *    Registers (mainBank indexes): 0 seconds, 1 seconds alarm, 2 minutes,
 *    3 minutes alarm, 4 hours, 5 hours alarm, 6 weekday, 7 day, 8 month,
 *    9 year, 10 A, 11 B, 12 C, 13 D, 0x32 century. The time registers are
 *    always BCD. B: bit 1 24-hour mode, bit 5 alarm enable, bit 7 SET
 *    (clock stopped); bits 0 and 2 are not supported (changes are
 *    logged). C bit 7 is the interrupt request flag. D bits 5-0: the
 *    day-of-month alarm (0 = none).
 *
 *    Clock states:
 *
 *       running (frozenTime 0) --B bit 7 set--> stopped (frozenTime = the
 *       host time) --B bit 7 clear--> running; the stopped interval is
 *       not subtracted: the guest clock goes on from host time + offset.
 *
 *    Everything runs on the device thread under the poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devTime.h"

struct ReplayEvent;

enum {
   CMOS_INDEX_PORT = 0x72,
   CMOS_DATA_PORT = 0x73,
   CMOS_IRQ_LINE = 8,
   CMOS_BANK_SIZE = 128,
   CMOS_REG_SECONDS = 0,
   CMOS_REG_SECONDS_ALARM = 1,
   CMOS_REG_MINUTES = 2,
   CMOS_REG_MINUTES_ALARM = 3,
   CMOS_REG_HOURS = 4,
   CMOS_REG_HOURS_ALARM = 5,
   CMOS_REG_WEEKDAY = 6,
   CMOS_REG_DAY = 7,
   CMOS_REG_MONTH = 8,
   CMOS_REG_YEAR = 9,
   CMOS_REG_A = 10,
   CMOS_REG_B = 11,
   CMOS_REG_C = 12,
   CMOS_REG_D = 13,
   CMOS_REG_CENTURY = 0x32,
   CMOS_B_24HOUR = 0x02,
   CMOS_B_ALARM_ENABLE = 0x20,
   CMOS_B_SET = 0x80,
   CMOS_C_IRQ = 0x80,
   CMOS_MSG_READ = 0,
   CMOS_MSG_WRITE = 1,
   CMOS_MSG_ALARM = 0,          // to the core: the alarm fired
};

#define CMOS_DEVICE_NAME "cmos"
#define CMOS_CHANNEL_NAME "cmos"
#define CMOS_SHARED_NAME "cmosState"
#define CMOS_SHARED_VALUE_NAME "cmosValue"
#define CMOS_ENTRY_OFFSET32 "rtcOfs32"
#define CMOS_ENTRY_OFFSET64 "rtcOfs64"
#define CMOS_ENTRY_FROZEN "rtcFrozn"
#define CMOS_SETTING_START_TIME "rtc.startTime"
#define CMOS_SETTING_OFFSET "rtc.offset"
#define CMOS_SETTING_CORE_A "rtc.coreSync"       /* first setting byte, default true */
#define CMOS_SETTING_CORE_B "rtc.coreDiffMode"   /* second setting byte, default false */
#define CMOS_SETTING_RATE_PERIOD "rtc.ratePeriodMs"
#define CMOS_SETTING_KEEPS_UTC "rtc.keepsUtc"    /* per guest OS, default off */
#define CMOS_MSG_LAYOUT \
   "@&!*@*@(msg.cmos.layout)The CMOS settings of this virtual machine were written by an older version of %s and cannot be kept; the firmware starts from its defaults."

/* A 96-byte slot holding a rate counter of the core. */
struct CmosCounterSlot {
   RateCounter counter;
   uint8_t pad[96 - sizeof(RateCounter)];
};

/* The record shared with the clock core (624 bytes). */
struct CmosState {
   uint32_t header0;            // 0
   uint32_t header1;            // 0x7F
   uint32_t header2;            // 0
   uint16_t header3;            // 0x839
   uint8_t upperIndex;
   uint8_t auxBank[CMOS_BANK_SIZE];
   uint8_t mainBank[CMOS_BANK_SIZE];   // followed by upperBank: one 256-byte image
   uint8_t upperBank[CMOS_BANK_SIZE];
   uint8_t alive;
   uint8_t settingA;
   uint8_t settingB;
   uint8_t pendingIrqFlags;
   uint32_t layoutVersion;
   uint32_t channel;
   uint32_t irqEvent;           // the event's handle for the core
   int64_t timeOffset;
   uint64_t coreValue;
   CmosCounterSlot counters[2];
};
static_assert(sizeof(CmosState) == 624, "the shared clock record is 624 bytes");

/* The host-side device. */
struct CmosDevice {
   DeviceDesc desc;             // first
   CmosState *s;
   uint64_t *sharedValue;
   int64_t frozenTime;
   int64_t alarmTime;
   uint16_t timeStream;
   uint16_t flagStream;
   uint16_t channel;
   ReplayEvent *irqEvent;
};

bool CMOS_Init(void);
/*
 * A bank as a new machine's CMOS has it: all zero, and for the clock's
 * banks (auxiliary and main) the divider, 24-hour mode and valid-RAM bits
 * of registers A, B and D.
 */
void CMOS_FreshBank(uint8_t bank[CMOS_BANK_SIZE], bool clockBank);
CmosDevice *CMOS_Get(void);
uint32_t CMOS_RegisterCall(void *context, uint16_t code, void *body);
uint8_t CMOS_ReadRegister(uint8_t reg);
void CMOS_WriteRegister(uint8_t reg, uint8_t value);
int CMOS_Checkpoint(CheckpointCtx *ctx, void *data);
void CMOS_Teardown(DeviceDesc *desc);
/* The host's time in seconds (from the replay log while replaying). */
int64_t CMOS_HostNow(void);

/* The host's wall clock in seconds (tests put the virtual clock under it); returns the old. */
typedef int64_t (*CmosHostClockFn)(void);
CmosHostClockFn CMOS_SetHostClock(CmosHostClockFn fn);
