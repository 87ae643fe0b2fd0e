/*
 * monChannel.h --
 *
 *    Monitor channels: named, two-way message paths between one device
 *    and the monitor, identified by a 16-bit id (0xFFFF none). Every
 *    message has a 16-bit code and a body of the size fixed at open; the
 *    device's handler returns the number of body bytes it consumed.
 *
 *    Also the monitor's side of the device layer in one table: where
 *    MonChannel_Send goes, the PCI fast path's attach and detach, and the
 *    synchronisation hook. The default table drops sent messages, attaches
 *    the fast path and does nothing on synchronisation; the test harness
 *    installs its own.
 */
#pragma once

#include <cstdint>

struct UserRecMutex;

enum {
   MONCHANNEL_NONE = 0xFFFF,
   MONCHANNEL_MAX = 32,
   MONCHANNEL_CODE_RECEIVE_WORK = 0x1000,
};

/* A channel handler: (context, code, body) -> body bytes consumed; a reply goes into body. */
typedef uint32_t (*MonChannelHandler)(void *context, uint16_t code, void *body);

/* A new channel; MONCHANNEL_NONE when the name is open already or the table is full. */
uint16_t MonChannel_Open(const char *name, uint32_t bodySize);
void MonChannel_SetHandler(uint16_t id, MonChannelHandler handler, void *context,
                           UserRecMutex *ownerLock);
void MonChannel_Close(uint16_t id);
/* Sends a message to the monitor side. */
void MonChannel_Send(uint16_t id, uint16_t code, const void *body, uint32_t length,
                     uint32_t zero);

/* The monitor side: the channel of a name (MONCHANNEL_NONE), its body size. */
uint16_t MonChannel_Find(const char *name);
uint32_t MonChannel_BodySize(uint16_t id);
/*
 * The monitor side delivers a message: the handler runs under its owner
 * lock and its result is returned; 0 for a channel without a handler.
 */
uint32_t MonChannel_Deliver(uint16_t id, uint16_t code, void *body);

/*
 * Filled by this module's default table (monChannel.cpp); DevMonitor_Install
 * puts another in only for tests.
 */
struct DevMonitorOps {
   void (*channelSend)(uint16_t id, uint16_t code, const void *body, uint32_t length);
   bool (*pciFastAttach)(uint32_t word);
   void (*pciFastDetach)(void);
   void (*synchronize)(void);
};
/* Installs ops (NULL: the default) and returns the table it replaced. */
const DevMonitorOps *DevMonitor_Install(const DevMonitorOps *ops);

/* The PCI fast path's hooks. */
bool PciFast_Attach(uint32_t word);
void PciFast_Detach(void);

/* Called before a device recomputes its outputs from state the virtual CPUs may change. */
void Device_Synchronize(void);

/* Closes every channel (power-off; tests). */
void MonChannel_ResetAll(void);
