/*
 * toviRpc.h --
 *
 *    The wire of remote mode and the RPC machinery both of its ends share:
 *    the D-Bus address, objects and interfaces, the one table of methods
 *    (name, argument and reply signature, kind) that the client's
 *    forwarders, the proxy's handlers and the argument checks all read,
 *    calls with a time limit and replies, handler tables and their
 *    dispatch (with the handler thread), the hang-up filter, and the
 *    binding of connections and the listening server to the side's loop.
 *
 *    Threads: every libdbus call that touches a connection's socket runs
 *    on the side's loop thread (TOVIRpcLoop_Invoke hands it there); other
 *    threads build messages, wait for pending replies and read results,
 *    and let go of what they sent on the loop thread too.
 *    Hence libdbus's watch, timeout and dispatch-status functions, and the
 *    poll loop calls they make, only ever run on the loop thread.
 */

#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr char TOVI_RPC_PROXY_PATH[] = "/com/pelqar/TOVIProxy";
constexpr char TOVI_RPC_PROXY_INTERFACE[] = "com.pelqar.TOVIProxy";
constexpr char TOVI_RPC_STUB_PATH[] = "/com/pelqar/TOVIStub";
constexpr char TOVI_RPC_STUB_INTERFACE[] = "com.pelqar.TOVIStub";
constexpr char TOVI_RPC_DEFAULT_HOST[] = "localhost";
constexpr uint32_t TOVI_RPC_DEFAULT_PORT = 9932;
constexpr int TOVI_RPC_TIME_LIMIT_MS = 3600000;
constexpr size_t TOVI_RPC_MAX_EVENT_TEXT = 4096;
constexpr size_t TOVI_RPC_MAX_PASSCODE = 128;
/* Random bytes in a login challenge (sent as their lowercase hex text). */
constexpr size_t TOVI_RPC_CHALLENGE_BYTES = 32;
/* The answer's text: 64 hex digits and a NUL. */
constexpr size_t TOVI_RPC_ANSWER_SIZE = 65;
/* The poll class the loop thread of either side runs. */
constexpr int TOVI_RPC_POLL_CLASS = 4;

/* ---- The method table ---- */

enum TOVIRpcKind {
   TOVI_RPC_ONE_WAY,       /* sent; no reply awaited */
   TOVI_RPC_SIMPLE,        /* the reply is one INT32, the result code */
   TOVI_RPC_WITH_RESULTS,  /* the reply is the INT32 result code, then the results */
};

struct TOVIRpcMethod {
   const char *interface;
   const char *name;
   const char *args;       /* D-Bus signature of the request */
   const char *reply;      /* D-Bus signature of the reply; "" for one-way */
   TOVIRpcKind kind;
};

/* The proxy object's 33 methods (the login's 2, the API's 31), then the client's 8. */
extern const TOVIRpcMethod kTOVIRpcMethods[];
extern const size_t kTOVIRpcMethodCount;

/* The entry of a method on an interface, or NULL. */
const TOVIRpcMethod *TOVIRpc_FindMethod(const char *interface, const char *name);

/* ---- The login ----
 *
 * The client calls Challenge and gets a fresh random text from the proxy
 * and the proxy's salt (the lowercase hex of TOVI_RPC_SALT_BYTES random
 * bytes the proxy picked when it started), then calls Authenticate with
 * its answer: the lowercase hex of HMAC-SHA-256 over the challenge text,
 * keyed with the login key, the passcode's slow derivation under the
 * salt (CryptoPass_DeriveLoginKey: PBKDF2-HMAC-SHA-256, 600,000
 * iterations). Neither the passcode nor its key crosses, an answer is
 * good for its challenge only, and a recorded exchange costs whoever
 * guesses at the passcode a whole derivation per guess; a key is good
 * for one run of one proxy only.
 */

constexpr size_t TOVI_RPC_SALT_BYTES = 32;
constexpr size_t TOVI_RPC_KEY_BYTES = 32;

/* The login key of passcode (its first TOVI_RPC_MAX_PASSCODE characters) under salt. */
bool TOVIRpc_LoginKey(const char *passcode, const uint8_t *salt, size_t saltLength,
                      uint8_t key[TOVI_RPC_KEY_BYTES]);
/* The answer to challenge under key into answer; false when the keyed hash fails. */
bool TOVIRpc_AnswerChallenge(const uint8_t key[TOVI_RPC_KEY_BYTES], const char *challenge,
                             char answer[TOVI_RPC_ANSWER_SIZE]);
/* Lowercase hex of length bytes into text (2 * length + 1 characters). */
void TOVIRpc_FormatHex(const uint8_t *bytes, size_t length, char *text);
/* Exactly 2 * length hex digits into bytes; false for any other text. */
bool TOVIRpc_ParseHex(const char *text, uint8_t *bytes, size_t length);

/* ---- Address ---- */

/*
 * "tcp:host=<host>,port=<port>" (malloc'd): host NULL is "localhost",
 * only the port's low 16 bits count and 0 is 9932. NULL with result 20
 * when the host name has 1000 characters or more or formatting fails.
 */
char *TOVIRemHost_MakeAddress(const char *host, uint32_t port, int *result);

/* ---- Calls and replies ---- */

/*
 * Calls method on the peer's object: the arguments are D-Bus type codes
 * with pointers to their values, as dbus_message_append_args takes them,
 * ending in DBUS_TYPE_INVALID, and must match the method's signature. A
 * simple call returns the reply's INT32; one with results returns 0 and
 * hands the reply to *reply (caller unrefs); one-way returns 0 once sent.
 * 19 without a connection; 20 for every D-Bus failure, a lost connection
 * and a reply that does not come within the time limit.
 */
int TOVIRpc_Call(DBusConnection *connection, const char *path, const char *interface,
                 const char *method, DBusMessage **reply, int firstType, ...);

/*
 * Reads a message's arguments (dbus_message_get_args form) after checking
 * its signature against want; false with *error set on a mismatch.
 */
bool TOVIRpc_GetArgs(DBusMessage *message, const char *want, DBusError *error, int firstType,
                     ...);

/* Sends the method return to request with the given values; 0, 19 or 20. */
int TOVIRpc_SendReply(DBusConnection *connection, DBusMessage *request, int firstType, ...);

/* The time limit TOVIRpc_Call uses (ms); tests shorten it, 0 restores the default. */
void TOVIRpcSetTimeLimit(int ms);

/* ---- Handlers ---- */

typedef void (*TOVIRpcHandlerFn)(DBusConnection *connection, DBusMessage *message,
                                 void *userData);

/*
 * One entry of a handler table; a table ends with an entry without a name.
 * A handler with onHandlerThread runs on "toviRPCHandlerThread", behind
 * the ones handed over before it (one at a time, in order); the others
 * run on the loop thread.
 */
struct TOVIRpcHandler {
   const char *name;
   TOVIRpcHandlerFn handler;
   bool onHandlerThread;
};

/* Serves the table on path for interface; 0 or 20. */
int TOVIRpc_RegisterHandlers(DBusConnection *connection, const char *path,
                             const char *interface, const TOVIRpcHandler *table);
/* Waits for a running handler thread and unregisters the path; nothing when none is registered. */
void TOVIRpc_UnregisterHandlers(DBusConnection *connection, const char *path);

typedef void (*TOVIRpcHangupFn)(DBusConnection *connection);
/* Calls fn when the connection reports its loss; 0 or 20. */
int TOVIRpc_SetHangupHandler(DBusConnection *connection, TOVIRpcHangupFn fn);
void TOVIRpc_RemoveHangupHandler(DBusConnection *connection);

/* ---- The loop of a side ---- */

/*
 * The side's loop: the poll loop run in TOVI_RPC_POLL_CLASS on one thread,
 * with a wake event through which other threads hand it work. One per
 * process (a process is the client or the proxy).
 */
struct TOVIRpcLoop;

TOVIRpcLoop *TOVIRpcLoop_New();
/* Runs the loop on the calling thread until TOVIRpcLoop_Quit. */
void TOVIRpcLoop_Run(TOVIRpcLoop *loop);
/* Asks the loop to return; any thread. */
void TOVIRpcLoop_Quit(TOVIRpcLoop *loop);
/* Only once the loop does not run. */
void TOVIRpcLoop_Free(TOVIRpcLoop *loop);
/*
 * Runs fn on the loop thread and waits for it; at once when called on
 * the loop thread or while the loop does not run.
 */
void TOVIRpcLoop_Invoke(TOVIRpcLoop *loop, const std::function<void()> &fn);
/* Runs fn on the loop thread without waiting for it (at once as above). */
void TOVIRpcLoop_Post(TOVIRpcLoop *loop, std::function<void()> fn);
/* Waits until another thread runs the loop. */
void TOVIRpcLoop_WaitUntilRunning(TOVIRpcLoop *loop);
/* Whether the caller is the running loop's thread. */
bool TOVIRpcLoop_IsLoopThread(TOVIRpcLoop *loop);
/* Runs the work handed over so far (loop thread only, while it waits for another thread). */
void TOVIRpcLoop_RunPending(TOVIRpcLoop *loop);

/*
 * A one-shot timer on the loop: fn runs on the loop thread after delayMs,
 * unless TOVIRpcLoop_CancelTimer took the timer back first (then nothing
 * runs). Both only on the loop thread; the timer is gone once fn ran.
 */
struct TOVIRpcTimer;
TOVIRpcTimer *TOVIRpcLoop_AddTimer(uint32_t delayMs, std::function<void()> fn);
void TOVIRpcLoop_CancelTimer(TOVIRpcTimer *timer);
/* The process's loop (the last made and not yet freed), or NULL. */
TOVIRpcLoop *TOVIRpcLoop_Current();

/* Binds a connection's watches, timeouts and dispatch to the loop; true on success. */
bool TOVIRpc_AttachConnectionToLoop(DBusConnection *connection, TOVIRpcLoop *loop);
void TOVIRpc_DetachConnectionFromLoop(DBusConnection *connection);
bool TOVIRpc_AttachServerToLoop(DBusServer *server, TOVIRpcLoop *loop);
void TOVIRpc_DetachServerFromLoop(DBusServer *server);
