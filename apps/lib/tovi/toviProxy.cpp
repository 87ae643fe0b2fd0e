/*
 * toviProxy.cpp --
 *
 *    The proxy side of remote mode: listens on TCP, serves one client at a
 *    time, checks its passcode, then answers the API methods by calling
 *    the library's own TOVI_* functions, and sends the library's callbacks
 *    to the client as method calls on its object.
 *
 *    States (each arrow names the function that makes the move):
 *
 *        stopped --TOVIProxy_Start/TOVIProxyInit--> listening
 *        listening, or client --TOVIProxyNewConnection--> the same, and one more
 *                             connection logging in (login only), unless
 *                             too many log in, or too many from its address
 *        login only --ProxyChallenge--> login only, challenge pending
 *        challenge pending --ProxyAuthenticate--> answer waiting, while the
 *                             delay of its address's last wrong answer runs
 *        challenge pending, answer waiting --ProxyCheckAnswer (right)--> client, API
 *                             (library terminated and initialised again; the
 *                             client before it, if any, closed)
 *        challenge pending, answer waiting --ProxyCheckAnswer (wrong)--> answer
 *                             waiting for its delay's timer, then
 *                             (ProxyAnswerWrong) login only; the third wrong
 *                             one on a connection closes it
 *        login only --TOVIProxyLoginExpired (its deadline)--> gone
 *        client --TOVIProxyHangup--> listening (the session cancelled)
 *        login only --TOVIProxyHangup--> gone (the client untouched)
 *        any --TOVIProxy_Stop, TOVIProxyShutdown--> stopped
 *
 *    Connections logging in are kept apart from the client: until one of
 *    them answers a challenge right, the client and its session go on, so
 *    a peer without the passcode cannot end them. The waits of a login are
 *    timers on the loop, never a sleep of the loop thread, so a guesser's
 *    delays hold up nobody else.
 *
 *    The thread that called TOVIProxy_Start runs the loop and every handler
 *    but the continue and the step, which may first replay the guest back
 *    to the client's position for as long as that takes: they run on the
 *    RPC handler thread, one at a time in the order they came, and answer
 *    through the loop, which meanwhile serves the client's other calls
 *    (the library's own lock orders those against the running one, as it
 *    does for local callers). The library's own threads reach the client
 *    through the callbacks.
 */

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "lib/tovi/tovi.h"
#include "lib/tovi/toviRpc.h"
#include "log/log.h"
#include "misc/loginThrottle.h"

namespace {

constexpr size_t kMaxProcessName = 260;
constexpr uint32_t kMaxMemoryRead = 0x20000;
constexpr int kGetEventWaitMs = 10000;
/* The wrong answers that close a connection. */
constexpr int kMaxLoginFailures = 3;
/*
 * Guessing: a wrong answer is given after a delay of 1 s, doubled for each
 * further failure from its address (on any connection) up to a minute;
 * an address's failures are forgotten after 15 quiet minutes.
 */
const LoginThrottleLimits kLoginLimits = {1000, 60000, 0, 0, 900000, 0};
/*
 * Connections logging in at once, and from one address: a newcomer beyond
 * either is refused. Each has kLoginDeadlineMs to log in.
 */
constexpr size_t kMaxLogins = 16;
constexpr size_t kMaxLoginsPerAddress = 2;
constexpr uint32_t kLoginDeadlineMs = 60000;
/* Console lines of a kind: the first ones of a run of them, and its sum. */
constexpr uint32_t kConsoleRunMs = 5000;
constexpr uint32_t kConsoleRunLines = 10;

/*
 * A connection that has not logged in yet: its peer address, the
 * challenge it was sent and not yet answered (empty when none), its
 * wrong answers, its deadline, and the answer it gave while that waits
 * (a reference on the request, and the timer that takes it up).
 */
struct Login {
   DBusConnection *connection = nullptr;
   std::string address;
   std::string challenge;
   int failures = 0;
   TOVIRpcTimer *deadline = nullptr;
   TOVIRpcTimer *wait = nullptr;
   DBusMessage *waiting = nullptr;
};

/* A kind of console line, one line for a run of them (misc/loginThrottle.h). */
struct ConsoleRun {
   const char *sum;   /* the sum's text, "... and %u more <sum>" */
   LogLineRun run{kConsoleRunMs, kConsoleRunLines};
   TOVIRpcTimer *flush = nullptr;
};

struct ProxyState {
   std::atomic<TOVIRpcLoop *> loop{nullptr};
   DBusServer *server = nullptr;
   /* The client that logged in, whose session the library serves. */
   std::atomic<DBusConnection *> connection{nullptr};
   /* The passcode's login key under this run's salt, and the salt's text. */
   uint8_t key[TOVI_RPC_KEY_BYTES] = {};
   bool keyed = false;
   char salt[2 * TOVI_RPC_SALT_BYTES + 1] = "";
   /* Connections still logging in, on the loop thread only, oldest first. */
   std::vector<Login> logins;
   LoginThrottle throttle{kLoginLimits};
   ConsoleRun accepted{"connections accepted"};
   ConsoleRun closed{"connections closed"};
   ConsoleRun refused{"connections refused"};
   ConsoleRun failed{"connections closed after wrong passcodes"};
   TOVICallbacks callbacks{};
   std::atomic<bool> stopRequested{false};
};

ProxyState &
Proxy()
{
   static ProxyState *state = new ProxyState;
   return *state;
}

/* A console line: written to the log, standard error and the debugger output. */
void
TOVIProxyConsole(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
TOVIProxyConsoleV(const char *fmt, va_list args)
{
   char line[512];
   vsnprintf(line, sizeof line, fmt, args);
   Log_SetQuiet(false);
   Log_Warning("%s", line);
   Log_SetQuiet(true);
}

void
TOVIProxyConsole(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   TOVIProxyConsoleV(fmt, args);
   va_end(args);
}


/* Writes the sum of kind's run once it ended; again later while one is counted. */
void
ConsoleFlush(ConsoleRun *kind)
{
   kind->flush = nullptr;
   uint32_t more = kind->run.Ended(LoginThrottle_NowMs());
   if (more != 0) {
      TOVIProxyConsole("... and %u more %s.\n", more, kind->sum);
   } else if (kind->run.Counting()) {
      kind->flush = TOVIRpcLoop_AddTimer(kConsoleRunMs, [kind] { ConsoleFlush(kind); });
   }
}

/*
 * A console line of a kind a peer can repeat at will: the first of a run
 * is written, the others are summed up when the run ended. Loop thread.
 */
void
TOVIProxyConsoleRun(ConsoleRun *kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void
TOVIProxyConsoleRun(ConsoleRun *kind, const char *fmt, ...)
{
   LogLineRun::Step step = kind->run.Event(LoginThrottle_NowMs());
   if (step.more != 0) {
      TOVIProxyConsole("... and %u more %s.\n", step.more, kind->sum);
   }
   if (step.write) {
      va_list args;
      va_start(args, fmt);
      TOVIProxyConsoleV(fmt, args);
      va_end(args);
   } else if (kind->flush == nullptr) {
      kind->flush = TOVIRpcLoop_AddTimer(kConsoleRunMs, [kind] { ConsoleFlush(kind); });
   }
}

/* The numeric text of a connection's peer address, "" when it has none. */
std::string
PeerAddress(DBusConnection *connection)
{
   int fd = -1;
   struct sockaddr_storage ss = {};
   socklen_t len = sizeof ss;
   char text[INET6_ADDRSTRLEN] = "";
   if (dbus_connection_get_socket(connection, &fd) && fd >= 0 &&
       getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) {
         inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr, text,
                   sizeof text);
      } else if (ss.ss_family == AF_INET6) {
         inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr, text,
                   sizeof text);
      }
   }
   return text;
}

/* Equal over the whole stored text and its NUL; the time depends on the stored length only. */
bool
HashesEqual(const char *stored, const char *given)
{
   size_t storedLen = strlen(stored) + 1;
   size_t givenLen = strnlen(given, storedLen) + 1;
   unsigned diff = storedLen != givenLen ? 1u : 0u;
   for (size_t i = 0; i < storedLen; i++) {
      char g = i < givenLen ? given[i] : '\0';
      diff |= static_cast<unsigned char>(stored[i] ^ g);
   }
   return diff == 0;
}

/* Whether every address the host name stands for is a loopback one (NULL is "localhost"). */
bool
HostIsLoopback(const char *host)
{
   struct addrinfo hints = {};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *found = nullptr;
   if (getaddrinfo(host != nullptr ? host : TOVI_RPC_DEFAULT_HOST, nullptr, &hints, &found) != 0) {
      return false;
   }
   bool loopback = found != nullptr;
   for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
         auto *in = reinterpret_cast<struct sockaddr_in *>(a->ai_addr);
         loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      } else if (a->ai_family == AF_INET6) {
         auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(a->ai_addr);
         loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      } else {
         loopback = false;
      }
   }
   freeaddrinfo(found);
   return loopback;
}

/* ---- Calls to the client ---- */

DBusConnection *
Client()
{
   return Proxy().connection.load();
}

void
ProxyAttach(int error, TOVIRawEvent *event, void *)
{
   int32_t e = error;
   const char *text = event != nullptr && event->text != nullptr ? event->text : "";
   TOVIRpc_Call(Client(), TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE, "Attach", nullptr,
                DBUS_TYPE_INT32, &e, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
}

void
ProxyStatus(int, int value, int)
{
   int32_t v = value;
   TOVIRpc_Call(Client(), TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE, "Status", nullptr,
                DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
}

void
ProxyCallNoArgs(const char *method)
{
   TOVIRpc_Call(Client(), TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE, method, nullptr,
                DBUS_TYPE_INVALID);
}

void
ProxyLostQorConnection()
{
   ProxyCallNoArgs("LostQorConnection");
}

void
ProxyGuestGoingLive()
{
   ProxyCallNoArgs("GuestGoingLive");
}

void
ProxyDriverIncompatible()
{
   ProxyCallNoArgs("DriverIncompatible");
}

void
ProxyEventAvailable()
{
   ProxyCallNoArgs("EventAvailable");
}

void
ProxyEventDiscovered(TOVIRawEvent *event)
{
   const char *text = event != nullptr && event->text != nullptr ? event->text : "";
   int result = TOVIRpc_Call(Client(), TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE,
                             "EventDiscovered", nullptr, DBUS_TYPE_STRING, &text,
                             DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      Log_Warning("The eventDiscovered callback failed with status %d.\n", result);
   }
}

bool
ProxyLikelyToBreak(TOVIRawEvent *event)
{
   const char *text = event != nullptr && event->text != nullptr ? event->text : "";
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Client(), TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE,
                             "LikelyToBreak", &reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return true;
   }
   DBusError error;
   dbus_error_init(&error);
   uint8_t verdict = 1;
   if (!TOVIRpc_GetArgs(reply, "y", &error, DBUS_TYPE_BYTE, &verdict, DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get results for LikelyToBreak callback due to DBus error: %s\n",
                  error.message);
      dbus_error_free(&error);
      verdict = 1;
   }
   dbus_message_unref(reply);
   return verdict != 0;
}

void
FillCallbacks(TOVICallbacks *cb)
{
   *cb = TOVICallbacks{};
   cb->attach = ProxyAttach;
   cb->status = ProxyStatus;
   cb->lostQorConnection = ProxyLostQorConnection;
   cb->guestGoingLive = ProxyGuestGoingLive;
   cb->driverIncompatible = ProxyDriverIncompatible;
   cb->likelyToBreak = ProxyLikelyToBreak;
   cb->eventAvailable = ProxyEventAvailable;
   cb->eventDiscovered = ProxyEventDiscovered;
}

/* ---- Handlers ---- */

/* Reads a request's arguments against the method table; false logged. */
bool
TOVIProxyGetArgs(DBusMessage *message, int firstType, ...)
{
   const char *name = dbus_message_get_member(message);
   const TOVIRpcMethod *entry =
      name != nullptr ? TOVIRpc_FindMethod(TOVI_RPC_PROXY_INTERFACE, name) : nullptr;
   DBusError error;
   dbus_error_init(&error);
   const char *signature = dbus_message_get_signature(message);
   bool ok = false;
   if (entry == nullptr) {
      dbus_set_error_const(&error, DBUS_ERROR_UNKNOWN_METHOD, "no such method");
   } else if (signature == nullptr || strcmp(signature, entry->args) != 0) {
      dbus_set_error_const(&error, DBUS_ERROR_INVALID_SIGNATURE, "unexpected signature");
   } else {
      va_list args;
      va_start(args, firstType);
      ok = dbus_message_get_args_valist(message, &error, firstType, args);
      va_end(args);
   }
   if (!ok) {
      Log_Warning("Unable to get arguments for RPC '%s' due to DBus error: %s\n",
                  name != nullptr ? name : "Unknown", error.message);
      dbus_error_free(&error);
   }
   return ok;
}

void
ReplyStatus(DBusConnection *connection, DBusMessage *message, int result)
{
   int32_t status = result;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_INVALID);
}

void
ReplyStatusAnd64(DBusConnection *connection, DBusMessage *message, int result, uint64_t value)
{
   int32_t status = result;
   dbus_uint64_t v = value;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_UINT64, &v,
                     DBUS_TYPE_INVALID);
}

const char *
Optional(const char *text)
{
   return text != nullptr && text[0] != '\0' ? text : nullptr;
}

template <int (*Fn)()>
void
NoArgs(DBusConnection *connection, DBusMessage *message, void *)
{
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_INVALID) ? Fn() : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

template <int (*Fn)(uint64_t)>
void
OneAddress(DBusConnection *connection, DBusMessage *message, void *)
{
   dbus_uint64_t value = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_UINT64, &value, DBUS_TYPE_INVALID)
                   ? Fn(value)
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

template <int (*Fn)(uint64_t, uint32_t)>
void
AddressAndLength(DBusConnection *connection, DBusMessage *message, void *)
{
   dbus_uint64_t address = 0;
   int32_t length = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_UINT64, &address, DBUS_TYPE_INT32, &length,
                                 DBUS_TYPE_INVALID)
                   ? Fn(address, static_cast<uint32_t>(length))
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

template <int (*Fn)(uint64_t *)>
void
Get64(DBusConnection *connection, DBusMessage *message, void *)
{
   uint64_t value = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_INVALID) ? Fn(&value)
                                                             : TOVI_REMOTE_CALL_FAILED;
   ReplyStatusAnd64(connection, message, result, value);
}

int
InitWithProxyCallbacks()
{
   return TOVI_Init(0, &Proxy().callbacks);
}

void
ProxyTerminate(DBusConnection *connection, DBusMessage *message, void *)
{
   ReplyStatus(connection, message, TOVI_SUCCESS);
   TOVI_Terminate();
}

void
ProxyPrepareToDebug(DBusConnection *connection, DBusMessage *message, void *)
{
   const char *configPath = nullptr;
   const char *recording = nullptr;
   const char *attachTo = nullptr;
   int64_t ruxError = 0;
   int result = TOVI_REMOTE_CALL_FAILED;
   if (TOVIProxyGetArgs(message, DBUS_TYPE_STRING, &configPath, DBUS_TYPE_STRING, &recording,
                        DBUS_TYPE_STRING, &attachTo, DBUS_TYPE_INVALID)) {
      result = TOVI_PrepareToDebug(0, 0, 0, configPath, recording, Optional(attachTo),
                                   &ruxError);
   }
   ReplyStatusAnd64(connection, message, result, static_cast<uint64_t>(ruxError));
}

void
ProxyStartDebugging(DBusConnection *connection, DBusMessage *message, void *)
{
   dbus_uint64_t pid = 0;
   const char *image = nullptr;
   uint8_t stop = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_UINT64, &pid, DBUS_TYPE_STRING, &image,
                                 DBUS_TYPE_BYTE, &stop, DBUS_TYPE_INVALID)
                   ? TOVI_StartDebugging(pid, Optional(image), stop)
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

void
ProxyAttachToProcess(DBusConnection *connection, DBusMessage *message, void *)
{
   dbus_uint64_t pid = 0;
   uint8_t stop = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_UINT64, &pid, DBUS_TYPE_BYTE, &stop,
                                 DBUS_TYPE_INVALID)
                   ? TOVI_AttachToProcess(pid, stop)
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

void
ProxyGetEvent(DBusConnection *connection, DBusMessage *message, void *)
{
   char *text = nullptr;
   size_t length = 0;
   int direction = 0;
   int result = TOVI_REMOTE_CALL_FAILED;
   if (TOVIProxyGetArgs(message, DBUS_TYPE_INVALID)) {
      result = TOVI_GetNextRawEvent(&text, &length, &direction, kGetEventWaitMs);
   }
   const char *sent = text;
   if (result != TOVI_SUCCESS || text == nullptr) {
      Log_Warning("Unable to get the next event for a GetEvent RPC!\n");
      sent = "X";
   }
   int32_t status = result;
   int32_t third = direction;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_STRING, &sent,
                     DBUS_TYPE_INT32, &third, DBUS_TYPE_INVALID);
   if (text != nullptr) {
      TOVI_FreeRawEvent(text, length);
   }
}

void
ProxyInterrupt(DBusConnection *connection, DBusMessage *message, void *)
{
   uint8_t flag = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_BYTE, &flag, DBUS_TYPE_INVALID)
                   ? TOVI_Interrupt(flag)
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

void
ProxySetExecutionDirection(DBusConnection *connection, DBusMessage *message, void *)
{
   int32_t direction = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_INT32, &direction, DBUS_TYPE_INVALID)
                   ? TOVI_SetExecutionDirection(direction)
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

void
ProxyGetExecutionDirection(DBusConnection *connection, DBusMessage *message, void *)
{
   int32_t status = TOVI_SUCCESS;
   int32_t direction = 0;
   if (TOVIProxyGetArgs(message, DBUS_TYPE_INVALID)) {
      direction = TOVI_GetExecutionDirection();
   } else {
      status = TOVI_REMOTE_CALL_FAILED;
   }
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_INT32, &direction,
                     DBUS_TYPE_INVALID);
}

int
SetBreakpoint(uint64_t a)
{
   return TOVI_SetBreakpoint(a);
}

int
ClearBreakpoint(uint64_t a)
{
   return TOVI_ClearBreakpoint(a);
}

int
ExecContinue(uint64_t a)
{
   return TOVI_ExecContinue(a);
}

int
ExecStep(uint64_t a)
{
   return TOVI_ExecStep(a);
}

int
SetTid(uint64_t t)
{
   return TOVI_SetTid(t);
}

void
ProxyReadRegister(DBusConnection *connection, DBusMessage *message, void *)
{
   int32_t reg = 0;
   uint64_t value = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_INT32, &reg, DBUS_TYPE_INVALID)
                   ? TOVI_ReadRegister(reg, &value)
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatusAnd64(connection, message, result, value);
}

void
ProxyReadAllRegisters(DBusConnection *connection, DBusMessage *message, void *)
{
   uint64_t registers[16] = {};
   int result = TOVI_REMOTE_CALL_FAILED;
   if (TOVIProxyGetArgs(message, DBUS_TYPE_INVALID)) {
      result = TOVI_ReadAllRegisters(registers, nullptr);
   }
   if (result != TOVI_SUCCESS) {
      memset(registers, 0, sizeof registers);
   }
   int32_t status = result;
   const dbus_uint64_t *values = reinterpret_cast<const dbus_uint64_t *>(registers);
   int count = 16;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_ARRAY,
                     DBUS_TYPE_UINT64, &values, count, DBUS_TYPE_INVALID);
}

void
ProxyReadMemory(DBusConnection *connection, DBusMessage *message, void *)
{
   int32_t flags = 0;
   dbus_uint64_t address = 0;
   uint32_t length = 0;
   int result = TOVI_REMOTE_CALL_FAILED;
   uint8_t *buffer = nullptr;
   uint32_t lengthRead = 0;
   if (TOVIProxyGetArgs(message, DBUS_TYPE_INT32, &flags, DBUS_TYPE_UINT64, &address,
                        DBUS_TYPE_UINT32, &length, DBUS_TYPE_INVALID)) {
      /* The client's length is checked before anything is allocated for it. */
      if (length == 0 || length > kMaxMemoryRead) {
         result = TOVI_INVALID_ARGUMENT;
      } else {
         buffer = static_cast<uint8_t *>(malloc(length));
         result = buffer != nullptr
                     ? TOVI_ReadMemory(flags, address, length, buffer, &lengthRead)
                     : TOVI_FAILURE;
      }
   }
   static const uint8_t kFailure = 'X';
   const uint8_t *bytes = &kFailure;
   int count = 1;
   if (result == TOVI_SUCCESS) {
      bytes = buffer;
      count = static_cast<int>(lengthRead);
   }
   int32_t status = result;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_ARRAY,
                     DBUS_TYPE_BYTE, &bytes, count, DBUS_TYPE_INVALID);
   if (buffer != nullptr) {
      memset(buffer, 0, length);
      free(buffer);
   }
}

void
ProxyGetProcInfo(DBusConnection *connection, DBusMessage *message, void *)
{
   uint8_t first = 0;
   uint32_t size = 0;
   int result = TOVI_REMOTE_CALL_FAILED;
   uint32_t pid = 0;
   char name[kMaxProcessName] = "";
   if (TOVIProxyGetArgs(message, DBUS_TYPE_BYTE, &first, DBUS_TYPE_UINT32, &size,
                        DBUS_TYPE_INVALID)) {
      /* The client's size is checked before it is used; 0 means no name buffer. */
      result = size > kMaxProcessName
                  ? TOVI_INVALID_ARGUMENT
                  : TOVI_GetProcInfo(first, &pid, size > 0 ? name : nullptr, size);
   }
   if (result != TOVI_SUCCESS) {
      name[0] = '\0';
      pid = 0;
   }
   name[kMaxProcessName - 1] = '\0';
   int32_t status = result;
   int32_t p = static_cast<int32_t>(pid);
   const char *text = name;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_INT32, &p,
                     DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
}

void
ProxyGetThreadInfo(DBusConnection *connection, DBusMessage *message, void *)
{
   dbus_uint64_t tid = 0;
   uint64_t base = 0;
   uint64_t start = 0;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_INVALID)
                   ? TOVI_GetThreadInfo(tid, &base, &start)
                   : TOVI_REMOTE_CALL_FAILED;
   int32_t status = result;
   dbus_uint64_t b = base;
   dbus_uint64_t s = start;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_UINT64, &b,
                     DBUS_TYPE_UINT64, &s, DBUS_TYPE_INVALID);
}

void
ProxyAfterLoaderException(DBusConnection *connection, DBusMessage *message, void *)
{
   uint8_t handled = 0;
   if (TOVIProxyGetArgs(message, DBUS_TYPE_BYTE, &handled, DBUS_TYPE_INVALID)) {
      TOVI_AfterLoaderException(handled);
   }
   ReplyStatus(connection, message, TOVI_SUCCESS);
}

void
ProxySnapshotTake(DBusConnection *connection, DBusMessage *message, void *)
{
   const char *name = nullptr;
   const char *description = nullptr;
   int result = TOVIProxyGetArgs(message, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                 &description, DBUS_TYPE_INVALID)
                   ? TOVI_SnapshotTake(name, Optional(description))
                   : TOVI_REMOTE_CALL_FAILED;
   ReplyStatus(connection, message, result);
}

const TOVIRpcHandler kApiHandlers[] = {
   {"Init", NoArgs<InitWithProxyCallbacks>, false},
   {"Terminate", ProxyTerminate, false},
   {"PrepareToDebug", ProxyPrepareToDebug, false},
   {"StartDebugging", ProxyStartDebugging, false},
   {"AttachToProcess", ProxyAttachToProcess, false},
   {"GetEvent", ProxyGetEvent, false},
   {"ExecContinue", OneAddress<ExecContinue>, true},
   {"ExecStep", OneAddress<ExecStep>, true},
   {"Interrupt", ProxyInterrupt, false},
   {"SetExecutionDirection", ProxySetExecutionDirection, false},
   {"GetExecutionDirection", ProxyGetExecutionDirection, false},
   {"SetBreakpoint", OneAddress<SetBreakpoint>, false},
   {"ClearBreakpoint", OneAddress<ClearBreakpoint>, false},
   {"ClearAllBreakpoints", NoArgs<TOVI_ClearAllBreakpoints>, false},
   {"SetWatchpoint", AddressAndLength<TOVI_SetWatchpoint>, false},
   {"ClearWatchpoint", AddressAndLength<TOVI_ClearWatchpoint>, false},
   {"ClearAllWatchpoints", NoArgs<TOVI_ClearAllWatchpoints>, false},
   {"SetTid", OneAddress<SetTid>, false},
   {"ReadRegister", ProxyReadRegister, false},
   {"ReadAllRegisters", ProxyReadAllRegisters, false},
   {"ReadMemory", ProxyReadMemory, false},
   {"GetProcInfo", ProxyGetProcInfo, false},
   {"GetThreadInfo", ProxyGetThreadInfo, false},
   {"GetLoaderBreakpointXIP", Get64<TOVI_GetLoaderBreakpointXIP>, false},
   {"GetHighestUserAddress", Get64<TOVI_GetHighestUserAddress>, false},
   {"AfterLoaderException", ProxyAfterLoaderException, false},
   {"IgnoreProcess", NoArgs<TOVI_IgnoreProcess>, false},
   {"SnapshotTake", ProxySnapshotTake, false},
   {"Cancel", NoArgs<TOVI_Cancel>, false},
   {"Kill", NoArgs<TOVI_Kill>, false},
   {"Detach", NoArgs<TOVI_Detach>, false},
   {nullptr, nullptr, false},
};

void ProxyChallenge(DBusConnection *connection, DBusMessage *message, void *);
void ProxyAuthenticate(DBusConnection *connection, DBusMessage *message, void *);

const TOVIRpcHandler kAuthHandlers[] = {
   {"Challenge", ProxyChallenge, false},
   {"Authenticate", ProxyAuthenticate, false},
   {nullptr, nullptr, false},
};

void TOVIProxyCloseConnection();
void TOVIProxyCloseLogin(DBusConnection *connection);
bool TOVIProxyTakeOver(DBusConnection *connection);

/* The login of a connection still logging in; null for any other. */
Login *
FindLogin(DBusConnection *connection)
{
   for (Login &login : Proxy().logins) {
      if (login.connection == connection) {
         return &login;
      }
   }
   return nullptr;
}

/*
 * A fresh challenge for the client, replacing any it did not answer: the
 * hex text of TOVI_RPC_CHALLENGE_BYTES random bytes, good for one answer,
 * with this run's salt.
 */
void
ProxyChallenge(DBusConnection *connection, DBusMessage *message, void *)
{
   Login *login = FindLogin(connection);
   int32_t status = TOVI_SUCCESS;
   uint8_t bytes[TOVI_RPC_CHALLENGE_BYTES];
   char text[2 * TOVI_RPC_CHALLENGE_BYTES + 1] = "";
   if (login == nullptr || !TOVIProxyGetArgs(message, DBUS_TYPE_INVALID)) {
      status = TOVI_REMOTE_CALL_FAILED;
   } else if (Crypto_RandomFill(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS) {
      Log_Warning("Unable to make a login challenge.\n");
      status = TOVI_REMOTE_CALL_FAILED;
   } else {
      TOVIRpc_FormatHex(bytes, sizeof bytes, text);
   }
   if (login != nullptr) {
      login->challenge = text;
   }
   const char *sent = text;
   const char *salt = Proxy().salt;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_STRING, &sent,
                     DBUS_TYPE_STRING, &salt, DBUS_TYPE_INVALID);
}

/* Holds login's answer (a reference on message) until fn runs after delayMs; false when it cannot. */
bool
HoldAnswer(Login *login, DBusMessage *message, uint32_t delayMs,
           void (*fn)(DBusConnection *connection, DBusMessage *message))
{
   DBusConnection *connection = login->connection;
   login->wait = TOVIRpcLoop_AddTimer(delayMs, [connection, fn] {
      Login *held = FindLogin(connection);
      if (held == nullptr) {
         return;
      }
      DBusMessage *waiting = held->waiting;
      held->waiting = nullptr;
      held->wait = nullptr;
      fn(connection, waiting);
      dbus_message_unref(waiting);
   });
   if (login->wait == nullptr) {
      return false;
   }
   login->waiting = dbus_message_ref(message);
   return true;
}

/* A wrong answer's reply, once its delay ran out; the last one a connection may give closes it. */
void
ProxyAnswerWrong(DBusConnection *connection, DBusMessage *message)
{
   ReplyStatus(connection, message, TOVI_REMOTE_AUTH_FAILED);
   Login *login = FindLogin(connection);
   if (login != nullptr && login->failures >= kMaxLoginFailures) {
      TOVIProxyConsoleRun(&Proxy().failed, "Closing a connection after %d wrong passcodes.\n",
                          kMaxLoginFailures);
      dbus_connection_flush(connection);
      TOVIProxyCloseLogin(connection);
   }
}

/*
 * Checks the answer to the challenge the connection was sent. A wrong one
 * is counted for its address and answered only once the address's delay
 * ran out, on a timer: the loop serves everyone else meanwhile.
 */
void
ProxyCheckAnswer(DBusConnection *connection, DBusMessage *message)
{
   ProxyState &proxy = Proxy();
   Login *login = FindLogin(connection);
   const char *given = nullptr;
   if (login == nullptr ||
       !TOVIProxyGetArgs(message, DBUS_TYPE_STRING, &given, DBUS_TYPE_INVALID)) {
      ReplyStatus(connection, message, TOVI_REMOTE_CALL_FAILED);
      return;
   }
   std::string challenge;
   challenge.swap(login->challenge);
   char expected[TOVI_RPC_ANSWER_SIZE];
   bool right = proxy.keyed && !challenge.empty() &&
                TOVIRpc_AnswerChallenge(proxy.key, challenge.c_str(), expected) &&
                HashesEqual(expected, given);
   memset(expected, 0, sizeof expected);
   if (!right) {
      Log_Message("Unable to authenticate client because of incorrect passcode.\n");
      login->failures++;
      uint32_t delayMs = proxy.throttle.Failed(login->address, LoginThrottle_NowMs());
      if (!HoldAnswer(login, message, delayMs, ProxyAnswerWrong)) {
         ProxyAnswerWrong(connection, message);
      }
      return;
   }
   Log_Message("Authentication was successful.\n");
   if (!TOVIProxyTakeOver(connection)) {
      return;
   }
   TOVIRpc_UnregisterHandlers(connection, TOVI_RPC_PROXY_PATH);
   if (TOVIRpc_RegisterHandlers(connection, TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                                kApiHandlers) != TOVI_SUCCESS) {
      Log_Warning("Unable to register TOVI API RPC handlers.\n");
      ReplyStatus(connection, message, TOVI_REMOTE_CALL_FAILED);
      return;
   }
   ReplyStatus(connection, message, TOVI_SUCCESS);
}

/*
 * The answer to the pending challenge. The challenge is spent whatever
 * the answer: a recorded answer is worth nothing on the next one. An
 * answer from an address whose last wrong one's delay still runs waits
 * for it before it is checked, so that neither a new connection nor
 * taking no answer for a wrong one makes guessing faster; a connection
 * has one answer waiting at most (another is refused unchecked).
 */
void
ProxyAuthenticate(DBusConnection *connection, DBusMessage *message, void *)
{
   ProxyState &proxy = Proxy();
   Login *login = FindLogin(connection);
   if (login != nullptr && login->waiting != nullptr) {
      login->challenge.clear();
      ReplyStatus(connection, message, TOVI_REMOTE_AUTH_FAILED);
      return;
   }
   uint32_t waitMs = login != nullptr ? proxy.throttle.Wait(login->address, LoginThrottle_NowMs()) : 0;
   if (waitMs == 0 || !HoldAnswer(login, message, waitMs, ProxyCheckAnswer)) {
      ProxyCheckAnswer(connection, message);
   }
}

/* ---- Connections ---- */

/*
 * Takes connection off the loop, closes and releases it. Only the client's
 * handlers may be running on the handler thread, to be waited for; a
 * login's object goes with its connection.
 */
void
TOVIProxyDropConnection(DBusConnection *connection, bool client)
{
   TOVIProxyConsoleRun(&Proxy().closed, "Connection was closed.\n");
   if (client) {
      TOVIRpc_UnregisterHandlers(connection, TOVI_RPC_PROXY_PATH);
   }
   TOVIRpc_RemoveHangupHandler(connection);
   TOVIRpc_DetachConnectionFromLoop(connection);
   TOVIRpcLoop_Invoke(TOVIRpcLoop_Current(), [&] {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
   });
}

/* Closes the client's connection, if there is one. */
void
TOVIProxyCloseConnection()
{
   DBusConnection *connection = Proxy().connection.exchange(nullptr);
   if (connection != nullptr) {
      TOVIProxyDropConnection(connection, true);
   }
}

/* Removes connection's login, its timers and any answer it held; false when it was not logging in. */
bool
TOVIProxyForgetLogin(DBusConnection *connection)
{
   std::vector<Login> &logins = Proxy().logins;
   for (auto it = logins.begin(); it != logins.end(); ++it) {
      if (it->connection == connection) {
         TOVIRpcLoop_CancelTimer(it->deadline);
         TOVIRpcLoop_CancelTimer(it->wait);
         if (it->waiting != nullptr) {
            dbus_message_unref(it->waiting);
         }
         logins.erase(it);
         return true;
      }
   }
   return false;
}

/* Closes a connection still logging in; the client is untouched. */
void
TOVIProxyCloseLogin(DBusConnection *connection)
{
   if (TOVIProxyForgetLogin(connection)) {
      TOVIProxyDropConnection(connection, false);
   }
}

/*
 * The connection that just logged in becomes the client: the library is
 * initialised again for its session and the client before it, if any, is
 * closed. False (the connection closed, with the client when the library
 * could not be initialised again) when it cannot serve.
 */
bool
TOVIProxyTakeOver(DBusConnection *connection)
{
   ProxyState &proxy = Proxy();
   TOVI_Terminate();
   if (TOVI_Init(0, &proxy.callbacks) != TOVI_SUCCESS) {
      Log_Warning("Unable to re-initialize the TOVI.\n");
      TOVIProxyCloseConnection();
      TOVIProxyCloseLogin(connection);
      return false;
   }
   TOVIProxyCloseConnection();
   TOVIProxyForgetLogin(connection);
   proxy.connection = connection;
   return true;
}

void
TOVIProxyHangup(DBusConnection *connection)
{
   if (connection != Proxy().connection.load()) {
      TOVIProxyCloseLogin(connection);
      return;
   }
   TOVI_Cancel();
   TOVIProxyCloseConnection();
}

/* A login's deadline passed: it goes, whatever it is doing. */
void
TOVIProxyLoginExpired(DBusConnection *connection)
{
   Login *login = FindLogin(connection);
   if (login == nullptr) {
      return;
   }
   login->deadline = nullptr;
   TOVIProxyConsoleRun(&Proxy().closed,
                       "Closing a connection that did not log in within %u seconds.\n",
                       kLoginDeadlineMs / 1000);
   TOVIProxyCloseLogin(connection);
}

/*
 * A new connection logs in beside the others and the client: it is
 * refused when kMaxLogins connections are logging in already, or
 * kMaxLoginsPerAddress from its address, so that one peer cannot keep
 * everybody else out; a connection that has not logged in by its
 * deadline is closed, which frees its place.
 */
void
TOVIProxyNewConnection(DBusServer *, DBusConnection *connection, void *)
{
   ProxyState &proxy = Proxy();
   std::string address = PeerAddress(connection);
   size_t fromAddress = 0;
   for (const Login &login : proxy.logins) {
      fromAddress += login.address == address ? 1 : 0;
   }
   if (proxy.logins.size() >= kMaxLogins || fromAddress >= kMaxLoginsPerAddress) {
      TOVIProxyConsoleRun(&proxy.refused,
                          "Refusing a connection from %s: %zu connections are logging in "
                          "(%zu from there).\n",
                          address.c_str(), proxy.logins.size(), fromAddress);
      dbus_connection_close(connection);
      return;
   }
   TOVIProxyConsoleRun(&proxy.accepted, "\nAccepted a new connection.\n");
   dbus_connection_set_allow_anonymous(connection, TRUE);
   Login login;
   login.connection = dbus_connection_ref(connection);
   login.address = address;
   login.deadline =
      TOVIRpcLoop_AddTimer(kLoginDeadlineMs, [connection] { TOVIProxyLoginExpired(connection); });
   proxy.logins.push_back(login);
   if (login.deadline == nullptr) {
      Log_Warning("Unable to set the login deadline of a connection.\n");
      TOVIProxyCloseLogin(connection);
   } else if (!TOVIRpc_AttachConnectionToLoop(connection, proxy.loop.load())) {
      Log_Warning("Unable to register DBus connection functions.\n");
      TOVIProxyCloseLogin(connection);
   } else if (TOVIRpc_SetHangupHandler(connection, TOVIProxyHangup) != TOVI_SUCCESS) {
      Log_Warning("Unable to register hangup handler for stub connection.\n");
      TOVIProxyCloseLogin(connection);
   } else if (TOVIRpc_RegisterHandlers(connection, TOVI_RPC_PROXY_PATH,
                                       TOVI_RPC_PROXY_INTERFACE, kAuthHandlers) != TOVI_SUCCESS) {
      Log_Warning("Unable to register auth RPC handlers.\n");
      TOVIProxyCloseLogin(connection);
   }
}

void
TOVIProxyShutdown()
{
   ProxyState &proxy = Proxy();
   explicit_bzero(proxy.key, sizeof proxy.key);
   proxy.keyed = false;
   TOVIProxyCloseConnection();
   while (!proxy.logins.empty()) {
      TOVIProxyCloseLogin(proxy.logins.front().connection);
   }
   for (ConsoleRun *kind : {&proxy.accepted, &proxy.closed, &proxy.refused, &proxy.failed}) {
      TOVIRpcLoop_CancelTimer(kind->flush);
      kind->flush = nullptr;
   }
   if (proxy.server != nullptr) {
      TOVIRpc_DetachServerFromLoop(proxy.server);
      dbus_server_disconnect(proxy.server);
      dbus_server_unref(proxy.server);
      proxy.server = nullptr;
   }
   TOVIRpcLoop_Free(proxy.loop.exchange(nullptr));
   dbus_shutdown();
   proxy.callbacks = TOVICallbacks{};
   TOVI_Terminate();
}

/* TOVI_Init without callbacks; false, with a console line saying where to read why, when it fails. */
bool
TOVIProxyInitLibrary()
{
   if (TOVI_Init(0, nullptr) == TOVI_SUCCESS) {
      return true;
   }
   /* The automation library's own reason (none found, say) is in the log only. */
   const char *log = Log_GetFileName();
   TOVIProxyConsole("Unable to initialize the TOVI; the log %s says why.\n",
                    log != nullptr ? log : "(none)");
   return false;
}

int
TOVIProxyInit(const char *host, uint32_t port, char *passcode)
{
   ProxyState &proxy = Proxy();
   int result = TOVI_FAILURE;
   char *address = nullptr;
   size_t passcodeLength = strlen(passcode);
   Log_SetQuiet(true);
   do {
      if (!TOVIProxyInitLibrary()) {
         break;
      }
      /* This run's salt: a key derived for another run logs in nowhere else. */
      uint8_t salt[TOVI_RPC_SALT_BYTES];
      CryptoError err = Crypto_RandomFill(salt, sizeof salt);
      proxy.keyed = err == CRYPTO_ERROR_SUCCESS &&
                    TOVIRpc_LoginKey(passcode, salt, sizeof salt, proxy.key);
      TOVIRpc_FormatHex(salt, sizeof salt, proxy.salt);
      /* The plain passcode is not needed once its key is made. */
      memset(passcode, 0, passcodeLength);
      if (!proxy.keyed) {
         Log_Warning("Unable to derive the passcode's login key due to Crypto error: %s.\n",
                     CryptoError_ToString(err != CRYPTO_ERROR_SUCCESS
                                             ? err
                                             : CRYPTO_ERROR_OPERATION_FAILED));
         break;
      }
      int made = TOVI_SUCCESS;
      address = TOVIRemHost_MakeAddress(host, port, &made);
      if (address == nullptr) {
         Log_Warning("Unable to compose the address string.\n");
         break;
      }
      if (!dbus_threads_init_default()) {
         Log_Warning("Unable to initialize DBus.\n");
         break;
      }
      TOVIRpcLoop *loop = TOVIRpcLoop_New();
      if (loop == nullptr) {
         Log_Warning("Unable to create the DBus mainloop.\n");
         break;
      }
      proxy.loop = loop;
      if (proxy.stopRequested.load()) {
         TOVIRpcLoop_Quit(loop);
      }
      DBusError error;
      dbus_error_init(&error);
      proxy.server = dbus_server_listen(address, &error);
      if (proxy.server == nullptr) {
         TOVIProxyConsole("Unable to listen for new connections due to DBus Error: %s\n",
                          error.message);
         dbus_error_free(&error);
         break;
      }
      TOVIProxyConsole("\nListening for connections at %s.\n", address);
      if (!HostIsLoopback(host)) {
         TOVIProxyConsole("Warning: %s is not a loopback address: other machines can reach the "
                          "proxy, and only the passcode keeps them out.\n",
                          host != nullptr ? host : TOVI_RPC_DEFAULT_HOST);
      }
      /* The passcode is the one check: anonymous authentication only, no cookie files. */
      static const char *mechanisms[] = {"ANONYMOUS", nullptr};
      if (!dbus_server_set_auth_mechanisms(proxy.server, mechanisms) ||
          !TOVIRpc_AttachServerToLoop(proxy.server, loop)) {
         Log_Warning("Unable to setup DBus server.\n");
         break;
      }
      dbus_server_set_new_connection_function(proxy.server, TOVIProxyNewConnection, nullptr,
                                              nullptr);
      FillCallbacks(&proxy.callbacks);
      result = TOVI_SUCCESS;
   } while (false);
   memset(passcode, 0, passcodeLength);
   free(address);
   if (result != TOVI_SUCCESS) {
      TOVIProxyShutdown();
   }
   return result;
}

} // namespace

TOVI_EXPORT int
TOVIProxy_PromptForPasscode(char **passcode)
{
   printf("Please enter a passcode for authenticating clients when they connect.\n");
   fflush(stdout);
   for (;;) {
      *passcode = Crypto_GetPasswordConfirmed("Passcode: ", true);
      if (*passcode == nullptr) {
         Log_Warning("Unable to get passcode.\n");
         return TOVI_FAILURE;
      }
      if (**passcode != '\0') {
         return TOVI_SUCCESS;
      }
      /* Anyone could answer for an empty passcode. */
      free(*passcode);
      printf("The passcode must not be empty.\n");
      fflush(stdout);
   }
}

TOVI_EXPORT int
TOVIProxy_CheckLibrary(void)
{
   Log_SetQuiet(true);
   bool ok = TOVIProxyInitLibrary();
   if (ok) {
      TOVI_Terminate();
   }
   return ok ? TOVI_SUCCESS : TOVI_FAILURE;
}

TOVI_EXPORT int
TOVIProxy_Start(const char *host, uint32_t port, char *passcode)
{
   if (passcode == nullptr || *passcode == '\0') {
      Log_Warning("Unable to start the proxy without a passcode.\n");
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIProxyInit(host, port, passcode) != TOVI_SUCCESS) {
      Log_Warning("Unable to initialize toviProxy.\n");
      return TOVI_FAILURE;
   }
   TOVIRpcLoop_Run(Proxy().loop.load());
   TOVIProxyShutdown();
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVIProxy_Stop(void)
{
   ProxyState &proxy = Proxy();
   proxy.stopRequested = true;
   TOVIRpcLoop *loop = proxy.loop.load();
   if (loop != nullptr) {
      TOVIRpcLoop_Quit(loop);
   }
   return TOVI_SUCCESS;
}
