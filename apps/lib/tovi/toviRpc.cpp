/*
 * toviRpc.cpp --
 *
 *    The remote-mode wire: the method table, the address, calls with a
 *    time limit and their replies, handler tables with their dispatch and
 *    the handler thread, and the hang-up filter. The loop binding is in
 *    toviRpcLoop.cpp.
 *
 *    A caller of TOVIRpc_Call waits on its own thread, checking the
 *    pending reply every 10 ms (and at once when libdbus reports it
 *    complete), so it must not be the loop thread when it expects a reply.
 *    The dispatcher never waits for the handler thread: it queues, so a
 *    handler that forwards a call while another call arrives is answered.
 */

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "lib/tovi/tovi.h"
#include "lib/tovi/toviRpc.h"
#include "log/log.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

const TOVIRpcMethod kTOVIRpcMethods[] = {
   {TOVI_RPC_PROXY_INTERFACE, "Challenge", "", "iss", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "Authenticate", "s", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "Init", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "Terminate", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "PrepareToDebug", "sss", "it", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "StartDebugging", "tsy", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "AttachToProcess", "ty", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "GetEvent", "", "isi", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "ExecContinue", "t", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "ExecStep", "t", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "Interrupt", "y", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "SetExecutionDirection", "i", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "GetExecutionDirection", "", "ii", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "SetBreakpoint", "t", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "ClearBreakpoint", "t", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "ClearAllBreakpoints", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "SetWatchpoint", "ti", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "ClearWatchpoint", "ti", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "ClearAllWatchpoints", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "SetTid", "t", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "ReadRegister", "i", "it", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "ReadAllRegisters", "", "iat", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "ReadMemory", "itu", "iay", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "GetProcInfo", "yu", "iis", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "GetThreadInfo", "t", "itt", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "GetLoaderBreakpointXIP", "", "it", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "GetHighestUserAddress", "", "it", TOVI_RPC_WITH_RESULTS},
   {TOVI_RPC_PROXY_INTERFACE, "AfterLoaderException", "y", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "IgnoreProcess", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "SnapshotTake", "ss", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "Cancel", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "Kill", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_PROXY_INTERFACE, "Detach", "", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_STUB_INTERFACE, "Attach", "is", "", TOVI_RPC_ONE_WAY},
   {TOVI_RPC_STUB_INTERFACE, "Status", "i", "", TOVI_RPC_ONE_WAY},
   {TOVI_RPC_STUB_INTERFACE, "LostQorConnection", "", "", TOVI_RPC_ONE_WAY},
   {TOVI_RPC_STUB_INTERFACE, "GuestGoingLive", "", "", TOVI_RPC_ONE_WAY},
   {TOVI_RPC_STUB_INTERFACE, "DriverIncompatible", "", "", TOVI_RPC_ONE_WAY},
   {TOVI_RPC_STUB_INTERFACE, "EventAvailable", "", "", TOVI_RPC_ONE_WAY},
   {TOVI_RPC_STUB_INTERFACE, "EventDiscovered", "s", "i", TOVI_RPC_SIMPLE},
   {TOVI_RPC_STUB_INTERFACE, "LikelyToBreak", "s", "y", TOVI_RPC_WITH_RESULTS},
};
const size_t kTOVIRpcMethodCount = sizeof kTOVIRpcMethods / sizeof kTOVIRpcMethods[0];

namespace {

constexpr size_t kMaxHostName = 999;
constexpr uint32_t kHandlerSlotRank = 0xfffe;
constexpr int kPollMs = 10;
constexpr unsigned kPollsPerProgressLine = 6000;

std::atomic<int> timeLimitMs{TOVI_RPC_TIME_LIMIT_MS};

/* Completed pending calls wake their waiters early. */
std::mutex replyLock;
std::condition_variable replyArrived;

void
ReplyNotify(DBusPendingCall *, void *)
{
   std::lock_guard<std::mutex> guard(replyLock);
   replyArrived.notify_all();
}

/*
 * The handler-thread slot (guarded by its mutex): the calls handed over
 * and not yet run, oldest first, and the thread that runs them one after
 * the other. The dispatcher only queues: a handler that waits for the
 * loop thread (a call it forwards) never waits for a dispatcher that
 * waits for it.
 */
struct HandedCall {
   TOVIRpcHandlerFn handler;
   DBusMessage *message;
   DBusConnection *connection;
};

struct HandlerSlot {
   UserMutex lock{};
   bool lockReady = false;
   VThreadID thread = -1;
   bool busy = false;            /* the thread runs (or is about to) */
   std::deque<HandedCall> calls;
};

/* The loop thread reads the interface and callback while others change them. */
struct RpcState {
   std::atomic<const char *> interface{nullptr};
   HandlerSlot slot;
   std::atomic<TOVIRpcHangupFn> hangup{nullptr};
};

RpcState &
Rpc()
{
   static RpcState *state = new RpcState;
   return *state;
}

const char *
MessageName(DBusMessage *message)
{
   const char *name = message != nullptr ? dbus_message_get_member(message) : nullptr;
   return name != nullptr ? name : "Unknown";
}

/*
 * Lets go of the caller's reference to a message handed to the loop
 * thread to send. libdbus counts a message's references with atomics of
 * its own and, when the count reaches zero, keeps the message's buffers
 * for the next message any thread makes. The caller's reference goes on
 * the loop thread, after the loop's own sending job: the last reference,
 * and so every reuse of those buffers, then follows the loop's write to
 * the socket on that thread and through the lock of its message cache,
 * an order the thread checker sees (it does not see libdbus's atomics).
 * Released on the caller's thread instead, a one-way message sent and
 * let go by the loop meanwhile was reused for the caller's next message
 * with no order between the loop's write and the caller's.
 */
void
ReleaseSentMessage(DBusMessage *message)
{
   TOVIRpcLoop_Post(TOVIRpcLoop_Current(), [message] { dbus_message_unref(message); });
}

/* Waits for the pending call; 0 with the reply, else 20 or 6. */
int
TOVIRpc_SendAndWait(int limitMs, DBusConnection *connection, DBusMessage *message,
                    DBusMessage **reply)
{
   TOVIRpcLoop *loop = TOVIRpcLoop_Current();
   DBusPendingCall *pending = nullptr;
   bool sent = false;
   TOVIRpcLoop_Invoke(loop, [&] {
      sent = dbus_connection_send_with_reply(connection, message, &pending, limitMs) &&
             pending != nullptr;
      if (sent) {
         dbus_pending_call_set_notify(pending, ReplyNotify, nullptr, nullptr);
      }
   });
   if (!sent) {
      Log_Warning("Unable to send message (with pending reply).\n");
      return TOVI_REMOTE_CALL_FAILED;
   }
   int result = TOVI_TIMEOUT;
   unsigned polls = static_cast<unsigned>(limitMs / kPollMs);
   unsigned count = 0;
   for (; count < polls; count++) {
      if (!dbus_connection_get_is_connected(connection)) {
         Log_Warning("The connection was lost while waiting for a reply.\n");
         result = TOVI_REMOTE_CALL_FAILED;
         break;
      }
      if (dbus_pending_call_get_completed(pending)) {
         DBusMessage *r = dbus_pending_call_steal_reply(pending);
         if (r == nullptr) {
            Log_Warning("Unable to get reply through polling.\n");
            result = TOVI_REMOTE_CALL_FAILED;
         } else if (dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR) {
            if (!dbus_connection_get_is_connected(connection)) {
               Log_Warning("The connection was lost while waiting for a reply.\n");
            } else {
               Log_Warning("Reply is DBus Error: %s\n", dbus_message_get_error_name(r));
            }
            dbus_message_unref(r);
            result = TOVI_REMOTE_CALL_FAILED;
         } else {
            *reply = r;
            result = TOVI_SUCCESS;
         }
         break;
      }
      if (count > 0 && count % kPollsPerProgressLine == 0) {
         Log_Message("Waiting for RPC to complete; %u seconds so far.\n",
                     count / (1000 / kPollMs));
      }
      std::unique_lock<std::mutex> guard(replyLock);
      replyArrived.wait_for(guard, std::chrono::milliseconds(kPollMs),
                            [&] { return dbus_pending_call_get_completed(pending) != 0; });
   }
   if (count == polls && result == TOVI_TIMEOUT) {
      Log_Warning("Unable to get reply due to RPC timeout.\n");
   }
   TOVIRpcLoop_Invoke(loop, [&] {
      if (!dbus_pending_call_get_completed(pending)) {
         dbus_pending_call_cancel(pending);
      }
      dbus_pending_call_unref(pending);
   });
   return result;
}

int
TOVIRpc_SendMessage(DBusConnection *connection, TOVIRpcKind kind, DBusMessage *message,
                    int limitMs, DBusMessage **reply)
{
   if (kind == TOVI_RPC_ONE_WAY) {
      bool sent = true;
      dbus_message_ref(message);
      /* The loop thread sends it; a one-way sender never waits for that thread. */
      TOVIRpcLoop_Post(TOVIRpcLoop_Current(), [connection, message] {
         if (!dbus_connection_send(connection, message, nullptr)) {
            Log_Warning("Unable to send message (with no reply).\n");
         }
         dbus_message_unref(message);
      });
      if (!dbus_connection_get_is_connected(connection)) {
         Log_Warning("Unable to send message (with no reply).\n");
         sent = false;
      }
      return sent ? TOVI_SUCCESS : TOVI_REMOTE_CALL_FAILED;
   }
   DBusMessage *r = nullptr;
   if (TOVIRpc_SendAndWait(limitMs, connection, message, &r) != TOVI_SUCCESS) {
      Log_Warning("Unable to send message and get reply.\n");
      return TOVI_REMOTE_CALL_FAILED;
   }
   if (kind == TOVI_RPC_WITH_RESULTS) {
      *reply = r;
      return TOVI_SUCCESS;
   }
   DBusError error;
   dbus_error_init(&error);
   int32_t status = 0;
   int result;
   if (!TOVIRpc_GetArgs(r, "i", &error, DBUS_TYPE_INT32, &status, DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get return status of simple RPC due to DBus error: %s\n",
                  error.message);
      dbus_error_free(&error);
      result = TOVI_REMOTE_CALL_FAILED;
   } else {
      result = status;
   }
   dbus_message_unref(r);
   return result;
}

/* The handler thread's body: the handed-over calls in order, until none is left. */
void
HandlerThreadMain(void *)
{
   HandlerSlot &slot = Rpc().slot;
   for (;;) {
      UserMutex_Lock(&slot.lock);
      if (slot.calls.empty()) {
         slot.busy = false;
         UserMutex_Unlock(&slot.lock);
         return;
      }
      HandedCall call = slot.calls.front();
      slot.calls.pop_front();
      UserMutex_Unlock(&slot.lock);
      call.handler(call.connection, call.message, nullptr);
      dbus_message_unref(call.message);
      dbus_connection_unref(call.connection);
   }
}

void
HandToHandlerThread(const TOVIRpcHandler *entry, DBusConnection *connection,
                    DBusMessage *message)
{
   HandlerSlot &slot = Rpc().slot;
   UserMutex_Lock(&slot.lock);
   slot.calls.push_back(
      HandedCall{entry->handler, dbus_message_ref(message), dbus_connection_ref(connection)});
   if (!slot.busy) {
      /* The previous thread has ended or is ending: its entry is released first. */
      if (slot.thread != -1) {
         VThread_DestroyThread(slot.thread);
         slot.thread = -1;
      }
      slot.busy = true;
      slot.thread =
         VThread_CreateThread(HandlerThreadMain, nullptr, -1, "toviRPCHandlerThread");
      if (slot.thread == -1) {
         Log_Warning("Unable to create a thread in which to run the RPC handler.\n");
         for (HandedCall &call : slot.calls) {
            dbus_message_unref(call.message);
            dbus_connection_unref(call.connection);
         }
         slot.calls.clear();
         slot.busy = false;
      }
   }
   UserMutex_Unlock(&slot.lock);
}

DBusHandlerResult
TOVIRpc_Dispatch(DBusConnection *connection, DBusMessage *message, void *connectionTable)
{
   RpcState &rpc = Rpc();
   const char *name = dbus_message_get_member(message);
   if (name == nullptr) {
      Log_Warning("Unable to get name of requested RPC.\n");
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
   }
   /* Each connection is served the table registered on it: a side may
    * serve connections in different states at once. */
   const auto *table = static_cast<const TOVIRpcHandler *>(connectionTable);
   const char *interface = rpc.interface.load();
   if (table == nullptr || interface == nullptr) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
   }
   for (const TOVIRpcHandler *e = table; e->name != nullptr; e++) {
      if (strcmp(e->name, name) == 0 && dbus_message_is_method_call(message, interface, name)) {
         Log_Message("Invoking handler for '%s' RPC.\n", name);
         if (e->onHandlerThread) {
            HandToHandlerThread(e, connection, message);
         } else {
            e->handler(connection, message, nullptr);
         }
         return DBUS_HANDLER_RESULT_HANDLED;
      }
   }
   Log_Message("Unable to find handler for '%s'!\n", name);
   return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult
HangupFilter(DBusConnection *connection, DBusMessage *message, void *)
{
   if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      TOVIRpcHangupFn fn = Rpc().hangup;
      if (fn != nullptr) {
         fn(connection);
      }
   }
   return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

/*
 * Whether the values of an append list (dbus_message_append_args form)
 * can be appended: libdbus ends the process on a string that is not
 * UTF-8 or a NULL string, so those are refused here first.
 */
bool
AppendableV(int firstType, va_list args)
{
   va_list walk;
   va_copy(walk, args);
   bool ok = true;
   for (int type = firstType; ok && type != DBUS_TYPE_INVALID; type = va_arg(walk, int)) {
      if (type == DBUS_TYPE_ARRAY) {
         (void)va_arg(walk, int);     /* element type: fixed-size ones only here */
         (void)va_arg(walk, void *);
         (void)va_arg(walk, int);
      } else if (type == DBUS_TYPE_STRING) {
         const char *const *text = va_arg(walk, const char *const *);
         ok = text != nullptr && *text != nullptr && dbus_validate_utf8(*text, nullptr);
      } else {
         (void)va_arg(walk, void *);
      }
   }
   va_end(walk);
   return ok;
}

} // namespace

const TOVIRpcMethod *
TOVIRpc_FindMethod(const char *interface, const char *name)
{
   for (size_t i = 0; i < kTOVIRpcMethodCount; i++) {
      if (strcmp(kTOVIRpcMethods[i].interface, interface) == 0 &&
          strcmp(kTOVIRpcMethods[i].name, name) == 0) {
         return &kTOVIRpcMethods[i];
      }
   }
   return nullptr;
}

void
TOVIRpc_FormatHex(const uint8_t *bytes, size_t length, char *text)
{
   static const char kDigits[] = "0123456789abcdef";
   for (size_t i = 0; i < length; i++) {
      text[2 * i] = kDigits[bytes[i] >> 4];
      text[2 * i + 1] = kDigits[bytes[i] & 0xf];
   }
   text[2 * length] = '\0';
}

bool
TOVIRpc_ParseHex(const char *text, uint8_t *bytes, size_t length)
{
   if (text == nullptr || strlen(text) != 2 * length) {
      return false;
   }
   auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
   };
   for (size_t i = 0; i < length; i++) {
      int hi = digit(text[2 * i]);
      int lo = digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
         return false;
      }
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
   }
   return true;
}

bool
TOVIRpc_LoginKey(const char *passcode, const uint8_t *salt, size_t saltLength,
                 uint8_t key[TOVI_RPC_KEY_BYTES])
{
   static_assert(TOVI_RPC_KEY_BYTES == CRYPTO_PASSCODE_KEY_LENGTH);
   static_assert(TOVI_RPC_SALT_BYTES == CRYPTO_PASSCODE_SALT_LENGTH);
   return CryptoPass_DeriveLoginKey(passcode, strnlen(passcode, TOVI_RPC_MAX_PASSCODE), salt,
                                    saltLength, key) == CRYPTO_ERROR_SUCCESS;
}

bool
TOVIRpc_AnswerChallenge(const uint8_t key[TOVI_RPC_KEY_BYTES], const char *challenge,
                        char answer[TOVI_RPC_ANSWER_SIZE])
{
   const CryptoKeyedHash *hmac = nullptr;
   uint8_t mac[32];
   bool ok = CryptoKeyedHash_FromString("HMAC-SHA-256", &hmac) == CRYPTO_ERROR_SUCCESS &&
             CryptoKeyedHash_Compute(hmac, key, TOVI_RPC_KEY_BYTES, challenge,
                                     strlen(challenge), mac, sizeof mac) == CRYPTO_ERROR_SUCCESS;
   answer[0] = '\0';
   if (ok) {
      TOVIRpc_FormatHex(mac, sizeof mac, answer);
   }
   memset(mac, 0, sizeof mac);
   return ok;
}

char *
TOVIRemHost_MakeAddress(const char *host, uint32_t port, int *result)
{
   const char *h = host != nullptr ? host : TOVI_RPC_DEFAULT_HOST;
   uint32_t p = port & 0xffffu;
   if (p == 0) {
      p = TOVI_RPC_DEFAULT_PORT;
   }
   size_t hostLen = strlen(h);
   if (hostLen > kMaxHostName) {
      Log_Warning("The given hostname is too long.\n");
      *result = TOVI_REMOTE_CALL_FAILED;
      return nullptr;
   }
   size_t size = hostLen + 50;
   auto *address = static_cast<char *>(malloc(size));
   int n = address != nullptr ? snprintf(address, size, "tcp:host=%s,port=%u", h, p) : -1;
   if (n < 0 || static_cast<size_t>(n) >= size) {
      Log_Warning("Unable to create DBus address string.\n");
      free(address);
      *result = TOVI_REMOTE_CALL_FAILED;
      return nullptr;
   }
   *result = TOVI_SUCCESS;
   return address;
}

void
TOVIRpcSetTimeLimit(int ms)
{
   timeLimitMs = ms > 0 ? ms : TOVI_RPC_TIME_LIMIT_MS;
}

int
TOVIRpc_Call(DBusConnection *connection, const char *path, const char *interface,
             const char *method, DBusMessage **reply, int firstType, ...)
{
   if (connection == nullptr) {
      Log_Warning("Attempting to send an RPC on a NULL connection.\n");
      return TOVI_INVALID_ARGUMENT;
   }
   Log_Message("Sending request for RPC '%s'.\n", method);
   const TOVIRpcMethod *entry = TOVIRpc_FindMethod(interface, method);
   DBusMessage *message =
      entry != nullptr ? dbus_message_new_method_call(nullptr, path, interface, method) : nullptr;
   if (message == nullptr) {
      Log_Warning("Unable to create method call for '%s'.\n", method);
      return TOVI_REMOTE_CALL_FAILED;
   }
   va_list args;
   va_start(args, firstType);
   bool appended =
      AppendableV(firstType, args) && dbus_message_append_args_valist(message, firstType, args);
   va_end(args);
   if (!appended || strcmp(dbus_message_get_signature(message), entry->args) != 0) {
      Log_Warning("Unable to append args to '%s' method call.\n", method);
      dbus_message_unref(message);
      return TOVI_REMOTE_CALL_FAILED;
   }
   int result = TOVIRpc_SendMessage(connection, entry->kind, message, timeLimitMs.load(), reply);
   Log_Message("RPC '%s' completed with status %d.\n", method, result);
   ReleaseSentMessage(message);
   return result;
}

bool
TOVIRpc_GetArgs(DBusMessage *message, const char *want, DBusError *error, int firstType, ...)
{
   const char *signature = dbus_message_get_signature(message);
   if (signature == nullptr || strcmp(signature, want) != 0) {
      dbus_set_error(error, DBUS_ERROR_INVALID_SIGNATURE, "signature \"%s\" where \"%s\" belongs",
                     signature != nullptr ? signature : "", want);
      return false;
   }
   va_list args;
   va_start(args, firstType);
   bool ok = dbus_message_get_args_valist(message, error, firstType, args);
   va_end(args);
   return ok;
}

int
TOVIRpc_SendReply(DBusConnection *connection, DBusMessage *request, int firstType, ...)
{
   if (connection == nullptr) {
      Log_Warning("Attempting to send RPC results on a NULL connection.\n");
      return TOVI_INVALID_ARGUMENT;
   }
   const char *name = MessageName(request);
   DBusMessage *reply = dbus_message_new_method_return(request);
   if (reply == nullptr) {
      Log_Warning("Unable to create result message for '%s' RPC.\n", name);
      return TOVI_REMOTE_CALL_FAILED;
   }
   va_list args;
   va_start(args, firstType);
   bool appended =
      AppendableV(firstType, args) && dbus_message_append_args_valist(reply, firstType, args);
   va_end(args);
   const char *interface = dbus_message_get_interface(request);
   const TOVIRpcMethod *entry =
      interface != nullptr ? TOVIRpc_FindMethod(interface, name) : nullptr;
   if (!appended ||
       (entry != nullptr && strcmp(dbus_message_get_signature(reply), entry->reply) != 0)) {
      Log_Warning("Unable to append values to result message for '%s' RPC.\n", name);
      dbus_message_unref(reply);
      /* The caller waits for an answer: it gets an error at once, not the time limit. */
      reply = dbus_message_new_error(request, DBUS_ERROR_FAILED, "results not sent");
      if (reply != nullptr) {
         TOVIRpcLoop_Post(TOVIRpcLoop_Current(), [connection, reply] {
            dbus_connection_send(connection, reply, nullptr);
            dbus_message_unref(reply);
         });
      }
      return TOVI_REMOTE_CALL_FAILED;
   }
   /* Sent by the loop thread; a handler on another thread does not wait for it. */
   TOVIRpcLoop_Post(TOVIRpcLoop_Current(), [connection, reply] {
      if (!dbus_connection_send(connection, reply, nullptr)) {
         Log_Warning("Unable to send result message for '%s' RPC.\n", "Unknown");
      } else {
         dbus_connection_flush(connection);
      }
      dbus_message_unref(reply);
   });
   return TOVI_SUCCESS;
}

int
TOVIRpc_RegisterHandlers(DBusConnection *connection, const char *path, const char *interface,
                         const TOVIRpcHandler *table)
{
   RpcState &rpc = Rpc();
   rpc.interface = interface;
   if (!rpc.slot.lockReady) {
      UserMutex_Init(&rpc.slot.lock, kHandlerSlotRank);
      rpc.slot.lockReady = true;
   }
   static const DBusObjectPathVTable vtable = {nullptr, TOVIRpc_Dispatch, nullptr,
                                               nullptr, nullptr, nullptr};
   bool ok = false;
   TOVIRpcLoop_Invoke(TOVIRpcLoop_Current(), [&] {
      ok = dbus_connection_register_object_path(connection, path, &vtable,
                                                const_cast<TOVIRpcHandler *>(table));
   });
   if (!ok) {
      Log_Warning("Unable to register object path '%s'.\n", path);
      return TOVI_REMOTE_CALL_FAILED;
   }
   return TOVI_SUCCESS;
}

void
TOVIRpc_UnregisterHandlers(DBusConnection *connection, const char *path)
{
   RpcState &rpc = Rpc();
   TOVIRpcLoop *loop = TOVIRpcLoop_Current();
   void *registered = nullptr;
   TOVIRpcLoop_Invoke(loop, [&] {
      if (!dbus_connection_get_object_path_data(connection, path, &registered)) {
         registered = nullptr;
      }
   });
   if (registered == nullptr) {
      return;
   }
   HandlerSlot &slot = rpc.slot;
   /*
    * A running handler may itself be waiting for the loop thread (a call
    * it forwards): the loop thread keeps running handed-over work while it
    * waits for the handler to end.
    */
   bool onLoop = loop != nullptr && TOVIRpcLoop_IsLoopThread(loop);
   for (;;) {
      UserMutex_Lock(&slot.lock);
      if (!slot.busy) {
         break;
      }
      UserMutex_Unlock(&slot.lock);
      if (onLoop) {
         TOVIRpcLoop_RunPending(loop);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   if (slot.thread != -1) {
      VThread_DestroyThread(slot.thread);
      slot.thread = -1;
   }
   UserMutex_Unlock(&slot.lock);
   bool ok = false;
   TOVIRpcLoop_Invoke(loop, [&] { ok = dbus_connection_unregister_object_path(connection, path); });
   if (!ok) {
      Log_Warning("Unable to unregister object path '%s'.\n", path);
   }
}

int
TOVIRpc_SetHangupHandler(DBusConnection *connection, TOVIRpcHangupFn fn)
{
   Rpc().hangup = fn;
   bool ok = false;
   TOVIRpcLoop_Invoke(TOVIRpcLoop_Current(), [&] {
      ok = dbus_connection_add_filter(connection, HangupFilter, nullptr, nullptr);
   });
   if (!ok) {
      Log_Warning("Unable to register hangup handler.\n");
      Rpc().hangup = nullptr;
      return TOVI_REMOTE_CALL_FAILED;
   }
   return TOVI_SUCCESS;
}

void
TOVIRpc_RemoveHangupHandler(DBusConnection *connection)
{
   TOVIRpcLoop_Invoke(TOVIRpcLoop_Current(), [&] {
      dbus_connection_remove_filter(connection, HangupFilter, nullptr);
   });
   /* The handler stays for the side's other connections; this one no longer reaches it. */
}
