/*
 * endpoint.h --
 *
 *    The VM process's named-pipe endpoints: process-id pipes, which tell
 *    every client that connects the VM process's id and let it go, and
 *    socket hand-off pipes, through which another process passes an
 *    already connected socket to the VM process.
 *
 *    The hand-off exchange (the VM process serves; integers little-endian;
 *    each step waits at most 5000 ms):
 *
 *       1  VM process -> client   the VM process's id (4 bytes)
 *       2  client -> VM process   the socket's protocol information, exactly
 *                                 PLAT_SOCKET_PROTOCOL_INFO_SIZE bytes; the
 *                                 socket travels with them (platSocket.h)
 *       3  client -> VM process   an information block under 1024 bytes:
 *                                 u32 value, u32 reserved (-1), then the
 *                                 NUL-terminated first text, second text,
 *                                 flag A word, flag B word and third text,
 *                                 each present only when the block is long
 *                                 enough
 *
 *    The flag words are the broker's (ssl/brokerProtocol.h), so the
 *    landed client (Pipe_OpenPeer, Sock_SendToProcess) meets this server.
 *
 *    An endpoint's connect event is watched by its owner's poll loop;
 *    when it fires the owner calls the endpoint's accept function. All of
 *    it runs on the poll loop's thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"

struct Endpoint;

/*
 * Takes one client of a listening endpoint's pipe into accepted (a fresh
 * record, or NULL to refuse what arrives); false when none was served.
 */
typedef bool (*EndpointAcceptFn)(Endpoint *listener, Endpoint *accepted);

/* Access flags of a hand-off pipe. */
enum {
   ENDPOINT_ACCESS_GROUPS = 4,        /* the product's user group and the administrators */
   ENDPOINT_ACCESS_GROUPS_USER = 8,   /* the same and the current user */
};

/*
 * Owned by the caller; the texts are owned by the record (free()). A
 * listening endpoint holds its pipe, event and accept function; an
 * accepted one the socket, flags, texts and value (and no pipe).
 */
struct Endpoint {
   PlatSocket acceptedSocket;   /* the last socket handed in, the caller's to take; -1 none */
   PlatPipe *pipe;              /* NULL: none */
   EndpointAcceptFn acceptFn;
   uint8_t flagA;               /* the client asked for SSL */
   uint8_t flagB;
   char *firstText;
   char *secondText;
   char *thirdText;
   PlatHandle connectEvent;     /* 0: none */
   uint32_t value;              /* the first field of the information block */
   PlatSocket listeningSocket;  /* a TCP listener's socket; -1 none */
   int32_t errorCode;           /* the last listener failure's kind, 0 none */
   char *errorText;             /* and its message (owned) */
   char *peerAddress;           /* an accepted TCP peer's address text (owned) */
   uint32_t pipeError;          /* a listener whose pipe wait failed (not 121): the error; 0 none */
};

/* An empty record (sockets -1, no pipe). */
void Endpoint_Init(Endpoint *endpoint);
/* Frees the texts, closes a socket not taken and empties the record (not its pipe). */
void Endpoint_Clear(Endpoint *endpoint);

/* Starts the socket library (version 2.0); a failure is logged. */
bool Sock_Startup(void);

/*
 * Creates the one instance of the pipe full ("\\.\pipe\NAME") with a
 * descriptor that grants all access to the product's user group, the
 * Administrators and, withUser, the current user; when that descriptor
 * cannot be built, a warning (who names the caller) and the current
 * user's security, which stands for the default security of a pipe.
 * NULL with the platform's error when the pipe cannot be made.
 */
PlatPipe *Endpoint_CreateGroupPipe(const char *full, bool withUser, const char *who);

/*
 * The full name of the local pipe name: "\\.\pipe\" followed by the name
 * without its leading backslashes. A new string the caller frees; NULL
 * for an empty name or one made only of backslashes.
 */
char *Pipe_FullName(const char *name);

/*
 * Opens (open) or closes the process-id pipe "\\.\pipe\<name>". Open
 * stores the pipe, its event and PidPipe_Accept in the endpoint; it
 * refuses a name that Pipe_FullName refuses (logged). Closing
 * a name never opened is true.
 */
bool PidPipe_Set(const char *name, bool open, Endpoint *endpoint);

/*
 * The accept functions below take clients with PlatPipe_WaitForClient
 * (no wait). A failure of that wait other than 121 (nobody there) is kept
 * in the listener's pipeError: the pipe's connect event then stays
 * signalled, so the caller stops watching it rather than being called
 * on every pass.
 */

/*
 * After an accept function ran for a listener whose connect event a
 * device callback (fn, flags) of the main class watches: when the pipe's
 * wait failed (pipeError), the callback is removed and the failure
 * logged once under who; true then.
 */
bool Endpoint_UnwatchFailedPipe(Endpoint *listener, void (*fn)(void *), int flags,
                                const char *who);

/* Serves every client waiting on the process-id pipe; false when a write failed. */
bool PidPipe_Accept(Endpoint *listener, Endpoint *accepted);

/*
 * Creates the hand-off pipe of name for this process (BROKER_PEER_PIPE_FORMAT
 * with the name and the process id) with the access flags' security; the
 * flags word has no effect. Stores the pipe, its event and
 * HandoffPipe_Accept in the endpoint.
 */
bool HandoffPipe_Open(const char *name, uint32_t flags, uint32_t access, Endpoint *endpoint);

/* Closes the endpoint's hand-off pipe. */
void HandoffPipe_Close(Endpoint *endpoint);

/* Takes one waiting client and runs the exchange with it into accepted; then waits for the next. */
bool HandoffPipe_Accept(Endpoint *listener, Endpoint *accepted);

/*
 * Takes the client waiting on a listener's pipe without running the
 * exchange: the pipe is connected on true (HandoffPipe_Receive, then
 * PlatPipe_Disconnect, may run on another thread; the connect event
 * stays quiet meanwhile). False when nobody waits or the pipe failed
 * (pipeError).
 */
bool HandoffPipe_TakeClient(Endpoint *listener);

/*
 * The exchange on a connected pipe; on success the endpoint holds the
 * socket, flags, texts and value. Without an endpoint the socket that
 * arrives is closed and the result is false.
 */
bool HandoffPipe_Receive(PlatPipe *pipe, Endpoint *endpoint);

/* What the bytes of an information block received so far make. */
enum EndpointInfoState {
   ENDPOINT_INFO_MORE,       /* its texts are not all there: read on */
   ENDPOINT_INFO_WHOLE,      /* five NUL-terminated texts after the two words */
   ENDPOINT_INFO_TOO_LONG,   /* 1024 bytes or more: refused */
};
EndpointInfoState Endpoint_InfoBlockState(const uint8_t *block, size_t size);

/*
 * Takes an information block (the bytes that arrived, whole or not) into
 * the endpoint: its value, flags and texts; a text the block does not
 * reach is NULL.
 */
void Endpoint_ParseInfoBlock(const uint8_t *block, size_t size, Endpoint *endpoint);

/* True when both a and b are zero. */
bool Pipe_NoFlags(const char *name, int a, int b);
