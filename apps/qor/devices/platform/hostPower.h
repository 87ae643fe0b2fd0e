/*
 * hostPower.h --
 *
 *    The host's battery, AC adapter and power events as the guest
 *    firmware sees them. The firmware writes a 32-bit query to the query
 *    register (port HOSTPOWER_PORT): 0x40E9 in bits 16-31, the query in
 *    bits 8-15, its argument (a battery number, 0 the system) in bits 0-7;
 *    it then reads the answer as up to 32 words, 0 after the last.
 *
 *       0x81 battery status      1 word (_STA)
 *       0x82 battery information 10 words (_BIF)
 *       0x83 battery state       5 words (_BST)
 *       0x84 power source        2 words (_PSR)
 *       0x85 power status block  24 bytes
 *       0x86 take change         1 word: 0x80 status, 0x81 information, 0
 *       0x87 enable change polling  1 word: whether a change was pending
 *       0x88 enable event polling   1 word: 0
 *       0x89 features            1 word: the guest action mask >> 1
 *
 *    Every second (while a source is enabled) the host is polled: a
 *    battery change runs the chipset's battery-change operation, and the
 *    host's power events go to the chipset's power-event operation in
 *    order. Answers and host events are recorded for replay.
 *
 *    Runs on the device thread under the device lock.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;

enum {
   HOSTPOWER_PORT = 0x4F0,
   HOSTPOWER_MAGIC = 0x40E9,
   HOSTPOWER_QUERY_STATUS = 0x81,
   HOSTPOWER_QUERY_INFO = 0x82,
   HOSTPOWER_QUERY_STATE = 0x83,
   HOSTPOWER_QUERY_SOURCE = 0x84,
   HOSTPOWER_QUERY_BLOCK = 0x85,
   HOSTPOWER_QUERY_TAKE_CHANGE = 0x86,
   HOSTPOWER_QUERY_ENABLE_CHANGES = 0x87,
   HOSTPOWER_QUERY_ENABLE_EVENTS = 0x88,
   HOSTPOWER_QUERY_FEATURES = 0x89,
   HOSTPOWER_ANSWER_WORDS = 32,
   HOSTPOWER_POLL_US = 1000000,
   HOSTPOWER_ENTRY_HEADER = 41,
   HOSTPOWER_MAX_HOST_EVENTS = 64,
};

#define HOSTPOWER_DEVICE_NAME "hostPower"
#define HOSTPOWER_STREAM_NAME "hostPower"
#define HOSTPOWER_EVENT_NAME "hostPower.change"
#define HOSTPOWER_SETTING_BATTERY "hostPower.battery"
#define HOSTPOWER_SETTING_STATUS_BLOCK "hostPower.statusBlock"

/* The host's short status of battery index (0: the system's), from the host power layer. */
struct HostBatteryStatus {
   uint32_t status;           // 0-4 (platPower.h)
   uint32_t chargeState;
   int32_t percent;
   int64_t remainingSeconds;
   uint32_t adapterStatus;    // 0 on line, 1 off line, 2 unknown
   uint16_t timeWord;
};
bool HostBattery_QueryStatus(uint32_t index, HostBatteryStatus *out);
/* Whether a host power event waits to be delivered. */
bool HostPower_EventPending(void);

bool HostPower_Create(void);
/* The query register: a write (direction IOPORT_DIR_WRITE) or a read. */
uint32_t HostPower_Query(uint32_t direction, uint32_t value);
int HostPower_Checkpoint(CheckpointCtx *ctx, void *data);
/* The pending change (tests). */
uint32_t HostPower_PendingChange(void);
