/*
 * guestCmdQueue.h --
 *
 *    The host-to-guest command queue on protocol "TCLO": commands queue per
 *    listener name until an agent of that name is connected, go to it one
 *    at a time, and end exactly once through their completion.
 *
 *    A channel's dialogue (the record's state, 0-5; no enum names them):
 *
 *       0 --GuestCmd_Receive: any guest message, "reset" posted--> 1
 *       1 --the guest takes it: ResetDone--> 2
 *       2 --GuestCmd_Receive: Announce binds its listener, SendNext--> 3 idle,
 *          or 4 when a command was waiting
 *       3 --GuestCmd_Receive: an empty poll, SendNext: next command posted--> 4
 *       4 --the guest takes it: DeliveryDone--> 5
 *       4 --DeliveryDone: dropped (not reset)--> SendNext--> 3 or 4
 *       5 --GuestCmd_Receive: Answer completes the command, SendNext--> 3 or 4
 *       1, 4 --GuestCmd_Receive: a message while a post is pending:
 *          GuestMsg_CancelReply, whose completion closes or sends on
 *       any --a fault, a reply the guest gave up, another agent taking the
 *          name over (Announce): CloseChannel--> 0
 *       any --GuestCmd_ChannelClosed (the guest closed),
 *          GuestCmd_ResetChannels, GuestCmd_QueueExit--> 0
 *
 *    A listener's state: 0 not connected, 1 connected (Announce, Answer),
 *    2 the last keep-alive timed out; KeepAliveDone moves 1 -> 2 -> 0 by
 *    two time-outs without anything heard in between.
 *
 *    Timers (command time-outs, the 15-second keep-alive) are poll timers
 *    of the main class under the VM's poll lock while a poll loop is
 *    installed; GuestCmd_PollTimers also runs whatever is due on the
 *    channel clock (GuestMsg_Now), which is how tests on a fake clock
 *    drive them. Everything runs on the VM process's main thread; there
 *    is no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

/* Outcome flags of a completion. */
enum : uint16_t {
   GUESTCMD_ANSWERED = 0x01,
   GUESTCMD_CLOSED = 0x04,
   GUESTCMD_NOT_SENT = 0x08,
   GUESTCMD_RESET = 0x10,
   GUESTCMD_SHUTDOWN = 0x20,
   GUESTCMD_TAKEN_OVER = 0x40,
};

/* Statuses: 0 answered with success (or no answer), 1 the guest failed it, 2 timed out. */
enum { GUESTCMD_STATUS_OK = 0, GUESTCMD_STATUS_FAILED = 1, GUESTCMD_STATUS_TIMEOUT = 2 };

enum : uint64_t {
   GUESTCMD_KEEPALIVE_PERIOD_US = 15000000,
   GUESTCMD_KEEPALIVE_TIMEOUT_US = 5000000,
};

typedef void (*GuestCmdDoneFn)(void *data, uint16_t flags, int status, const char *answer,
                               size_t answerLength);

struct GuestCmdListener;

struct GuestCmdMsg {
   bool sent;
   const char *text;     /* the sender's, valid until the completion ran or it was abandoned */
   uint32_t length;
   GuestCmdDoneFn done;  /* NULL once run */
   void *doneData;
   bool timerArmed;
   bool timedOut;
   bool pollTimer;       /* its one-shot poll timer is registered */
   uint64_t deadline;    /* channel clock, while timerArmed */
   GuestCmdListener *listener;
};

struct GuestCmdListener {
   char *name;                       /* owned */
   std::deque<GuestCmdMsg *> queue;  /* oldest first */
   int32_t channel;                  /* -1: none */
   int32_t state;
   bool alive;
};

/* Queues text for listener name; NULL (logged) while sending is disabled. */
GuestCmdMsg *GuestCmd_Send(const char *name, const char *text, uint32_t length,
                           GuestCmdDoneFn done, void *data, uint64_t timeoutUs);
GuestCmdMsg *GuestCmd_SendNoTimeout(const char *name, const char *text, uint32_t length,
                                    GuestCmdDoneFn done, void *data);

/*
 * The sender no longer waits: the completion runs at once (0x08 when not
 * sent; status 2 when timed out). True when the command was freed; a sent
 * command stays queued, without completion, until its answer arrives.
 */
bool GuestCmd_Abandon(GuestCmdMsg *cmd);

GuestCmdListener *GuestCmd_FindListener(const char *name);
GuestCmdListener *GuestCmd_NewListener(const char *name);

/* Resets channels 0..count-1 without closing them; every listener ends with 0x10. */
void GuestCmd_ResetChannels(int count);

/* The protocol's receive and close functions. */
bool GuestCmd_Receive(void *context, int channel, const char *text, size_t length);
bool GuestCmd_ChannelClosed(void *context, int channel);

/* A channel's dialogue state (0..5). */
int GuestCmd_GetChannelState(int channel);

/* Runs the timers that are due on the channel clock. */
void GuestCmd_PollTimers(void);

/*
 * What the guest tools service hears of the listeners, registered by its
 * start (Tools_Init): an agent announced itself under name (up); a
 * listener's state went from oldState to newState, 0 gone, 1 connected, 2
 * not answering (stateChanged); the system agent asked for its next
 * command (heartbeat). Until it is registered the queue tells nobody
 * (the service ignores both before its start). NULL unregisters.
 */
struct GuestCmdListenerOps {
   bool (*up)(const char *name);
   bool (*stateChanged)(const char *name, int newState, int oldState);
   bool (*heartbeat)(void);
};
void GuestCmd_SetListenerOps(const GuestCmdListenerOps *ops);

/* Start-up (sending enabled, protocol slot 1) and teardown (every listener ends with 0x20). */
bool GuestCmd_QueueInit(void);
void GuestCmd_QueueExit(void);
