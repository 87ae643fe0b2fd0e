/*
 * ruxServerDispatch.h --
 *
 *    The automation server's request dispatcher: every request of every
 *    connection passes RuxServer_Dispatch, which checks the connection's
 *    permission for the opcode, the machine's readiness (deferring what
 *    cannot run yet, in arrival order), message dialogs and busy
 *    sections, and on an encrypted machine the request's authentication;
 *    then it makes the request record, runs the opcode's handler (or
 *    forwards an opcode it has none for to the guest) and answers it.
 *
 *    A request is
 *
 *       refused   answered at once, never recorded (permission, not
 *                 running, message dialog without a user interface)
 *       deferred  in the deferred queue; dispatched again, in order,
 *                 with fromTransport false (RuxServer_DrainDeferred)
 *       pending   in the pending list under its id
 *       finished  answered once and freed (RuxServer_FreeRequest)
 *
 *    Whoever answers a pending request frees it; completions find it by
 *    id (RuxServer_FindRequest) or guest token, never by a kept pointer.
 *    The lists and counters are under the server lock, which is never
 *    held across a handler, a reply or a dispatch from the queue.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platSocket.h"
#include "qor/rux/ruxServerConn.h"
#include "tamblor/ruxError.h"
#include "tamblor/ruxRequest.h" /* RUX_REQFLAG_SIGNED: a 44-byte trailer follows */

struct GuestCmdMsg;
struct VmdbCtx;

/* Request-flag and common-flag bits the server gives meaning to. */
enum : uint32_t {
   RUX_REQFLAG_FORCE = 0x4,           /* run even when the readiness checks fail */
   RUX_REQFLAG_INTERACTIVE = 0x8,     /* wants an interactive guest session */
   RUX_CREDSTATE_NONE = 0,
   RUX_CREDSTATE_ATTACHED = 1,
   RUX_CREDSTATE_INTERACTIVE = 5,
   RUX_GUEST_TOKEN_SIZE = 32,
   /* Bit 0 of the program-run options the dispatcher keeps. */
   RUX_RUNPROGRAM_RETURN_IMMEDIATELY = 0x1,
};

/* What the opcode handlers keep per request. */
struct RuxRequestState {
   bool waitForAgent;
   bool sessionAgent;        /* the request runs under the session agent */
   bool started;             /* a program run the agent started */
   uint32_t resendCount;
   int64_t startTime;        /* microseconds */
   int64_t progressKey;
   uint8_t powerOpMark;
   uint32_t firstBodyWord;   /* opcodes 4, 8 and 46 */
   uint8_t forwardResult;
   int32_t snapshotSlot;     /* opcode 39: -1 without a result slot */
   bool sent;                /* the encoded form went to the guest */
   bool sessionRoute;        /* sent as 78 to the system agent first; then to the session agent */
   uint32_t savedOpcode;     /* the opcode the session route stands in for */
   int32_t deviceController; /* opcode 138: the added device's controller, or -1 */
   int32_t deviceIndex;      /* opcode 138: its unit or index, or -1 */
};

struct RuxServerRequest {
   uint32_t id;
   RuxServerConnection *connection;
   uint8_t *message;               /* owned */
   VmdbCtx *vmdbCtx;               /* owned */
   void *handlerBuffer;            /* owned (free()) */
   char guestToken[RUX_GUEST_TOKEN_SIZE];
   char *credentialText;           /* owned, wiped when freed */
   uint32_t credentialState;
   void *handlerBuffer2;           /* owned (free()) */
   GuestCmdMsg *guestCommand;      /* abandoned when the request is freed */
   PlatSocket passedHandle;        /* closed when the request is freed */
   uint8_t *replyBody;             /* owned */
   uint32_t replyBodyLength;
   RuxRequestState state;
   RuxServerRequest *next;
};

/* An entry of the deferred queue, or of an attached connection's carried requests. */
struct RuxDeferredEntry {
   RuxServerConnection *connection;
   uint8_t *message;               /* owned */
   PlatSocket passedHandle;
   RuxDeferredEntry *next;
};

/*
 * The server flags the readiness checks read (the server's start-up and
 * power-off set them): not ready (power-off), starting, and
 * wait-instead-of-failing; and whether the listener object exists.
 */
void RuxServer_SetNotReady(bool value);
void RuxServer_SetStarting(bool value);
void RuxServer_SetWaitInsteadOfFailing(bool value);
bool RuxServer_IsWaitInsteadOfFailing(void);
void RuxServer_SetListenerPresent(bool value);
bool RuxServer_IsListenerPresent(void);
void RuxServer_SetGuestPath(bool value);
/* Whether the system agent (session false) or the session agent runs in the guest. */
void RuxServer_SetAgentRunning(bool session, bool running);
bool RuxServer_IsAgentRunning(bool session);
bool RuxServer_IsStarting(void);
bool RuxServer_IsNotReady(void);

/*
 * Handles one message (the whole request). fromTransport: the transport
 * keeps a message the dispatcher does not take (a message in the
 * connection's slot is taken by clearing the slot); false (the deferred
 * queue): the dispatcher frees what it does not take. passedHandle is a
 * socket that came with the message, or PLAT_INVALID_SOCKET; it goes with
 * the request or the queue entry, else it is closed.
 */
void RuxServer_Dispatch(RuxServerConnection *conn, uint8_t *message, bool fromTransport,
                        PlatSocket passedHandle);

bool RuxServer_CheckPermission(RuxServerConnection *conn, const uint8_t *message);
bool RuxServer_VMNotRunning(void);
bool RuxServer_IsGuestPathReady(const RuxServerRequest *request);
/* Whether the machine is ready for requests that are not exempt. */
bool RuxServer_IsVMReady(void);

/* Moves the connection's current message into a new entry at the queue's tail. */
void RuxServer_DeferRequest(RuxServerConnection *conn, PlatSocket passedHandle);
/* Appends an entry (its message owned) at the tail of the deferred queue. */
void RuxServer_AppendDeferred(RuxDeferredEntry *entry);
/* Unlinks the first deferred entry of the connection (the caller owns it), or NULL. */
RuxDeferredEntry *RuxServer_TakeDeferred(RuxServerConnection *conn);
/* Dispatches queued requests, oldest first, while the machine is ready. */
void RuxServer_DrainDeferred(void);
int RuxServer_CountDeferred(void);
/* The poll callback form of RuxServer_DrainDeferred. */
void RuxServer_DrainDeferredPoll(void *unused);

void RuxServer_EnterBusy(bool isMessageDialog);
void RuxServer_LeaveBusy(bool isMessageDialog);
uint32_t RuxServer_GetBusyCount(void);
void RuxServer_ResetBusyCount(void);

bool RuxServer_FindRequest(uint32_t id, RuxServerRequest **request);
RuxServerRequest *RuxServer_FindRequestByToken(const char *token);
/* Unlinks and frees the request (its handle closed, its buffers freed). */
void RuxServer_FreeRequest(RuxServerRequest *request);
int RuxServer_CountPending(void);
/* The first pending request of the opcode (newest first), or NULL; under the lock. */
RuxServerRequest *RuxServer_FirstPending(uint32_t opcode);
/* Calls fn for every pending request, newest first, under the lock (fn must not free any). */
void RuxServer_ForEachPending(const std::function<void(RuxServerRequest *)> &fn);
/* Sets the id counter (tests of the wrap). */
void RuxServer_SetNextRequestId(uint32_t last);

/* Answers the request with its reply body (if any) and the error, then frees it. */
void RuxServer_FinishRequest(RuxServerRequest *request, RuxError error);

/*
 * Pending requests of the connection (NULL: all) answered or dropped by
 * reason: 0, 1 and 3 all of them, 2 those waiting for an agent that is
 * not running, 4 and 5 started program runs (system or session agent).
 * The deferred entries of the connection: answered 0 and freed, only
 * freed for reason 1, kept for reason 3 (the hand-over carries them).
 */
void RuxServer_CancelRequests(RuxServerConnection *conn, int reason);
void RuxServer_DropDeferred(RuxServerConnection *conn, int reason);

/* The server's log level (0 quiet). */
int RuxServer_GetLogLevel(void);
void RuxServer_SetLogLevel(int level);

/*
 * Answers and frees the pending requests of the opcode (only those with
 * the power-operation mark when onlyMarked; reply flags 1 for a marked
 * one) when the listener exists.
 */
void RuxServer_CompleteByOpcode(uint32_t opcode, bool onlyMarked, uint32_t errorLow,
                                uint32_t errorHigh);
/*
 * Answers the session-agent waits (opcode 132) of the key, or the one
 * request of id when byId, with the 56-byte reply (byte 1, u32 0).
 */
void RuxServer_CompleteSessionWaits(int64_t key, uint32_t errorLow, uint32_t errorHigh,
                                    bool byId, uint32_t id);
/* The one-shot timer of a session-agent wait (data: the request id): 19. */
void RuxServer_WaitTimeout(void *data);
/* Answers every pending opcode-38 request with success. */
void RuxServer_CompleteToolsWaits(void);
/* Event 3 with four words to the request's connection, carrying its cookie. */
void RuxServer_SendProgressEvent(RuxServerConnection *conn, const uint8_t *request, uint32_t a,
                                 uint32_t b, uint32_t c, uint32_t d);
/* Event 3 (100, 0, value) to the pending request whose progress key is key (not 0). */
void RuxServer_SendRequestProgress(int64_t key, int64_t value);
