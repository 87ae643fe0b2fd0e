/*
 * toviStub.cpp --
 *
 *    The client side of remote mode: the connection to a proxy and its
 *    passcode exchange, the forwarders through which every TOVI_* call
 *    runs in the proxy while connected, and the handlers of the proxy's
 *    callback calls, which reach the library's own callback table.
 *
 *    States (each arrow names the function that makes the move):
 *
 *        not initialised --TOVIStubInitModule (first TOVIStub_Connect)--> module ready
 *        module ready --TOVIStubOpenConnection--> connection open
 *        connection open --TOVIStubAuthenticate--> connected (calls forwarded)
 *        open or connected --TOVIStub_Disconnect, TOVIStubHangup, a failed step-->
 *                                               module ready (calls local again)
 *        any --TOVIStubUnload (the library's unload)--> not initialised
 *
 *    The module's loop thread "toviStubLoopThread" reads the socket and
 *    runs every handler but EventDiscovered, which runs on the RPC handler
 *    thread since its callback may itself make forwarded calls. The
 *    connected flag (the core's remote-mode flag) and the connection are
 *    plain values: connect, disconnect and hang-up are their only writers.
 */

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviRpc.h"
#include "config/preference.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platDynLib.h"
#include "platform/platThread.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

// Carries calls both ways over one D-Bus connection held in a process-wide state. Connecting
// brings the module up if needed, opens and registers the connection, and sets the remote-mode
// flag only once the login has succeeded. From then on a forwarder packs its arguments, makes one
// call and returns either the transport's error or the status found in the reply. Coming the other
// way, the handlers unpack the proxy's messages and run the library's callbacks. The latch ties
// the two together: a handler or a hang-up signals it, and the thread asking for the next event
// waits on it before fetching.
constexpr uint32_t kEventLatchRank = 0xfffe;

// Everything the stub keeps between calls. A loopThread of -1 means no thread, and a null
// connection means not connected.
struct StubState {
   bool moduleReady = false;
   TOVIRpcLoop *loop = nullptr;
   VThreadID loopThread = -1;
   // Atomic because a hang-up on the loop thread and a disconnect on a caller's thread may both
   // try to take it.
   std::atomic<DBusConnection *> connection{nullptr};
   UserEvent latch{};
   // Tells whether latch has been initialised; the hang-up and the exit check it before they touch
   // the latch.
   bool latchReady = false;
};

StubState &
Stub()
{
   // Allocated once and not deleted, so no static destructor takes the state away while the loop
   // thread still uses it at process exit.
   static StubState *state = new StubState;
   return *state;
}

/*
 * Made once; later calls drop a pending signal instead of making it
 * again, since the loop thread may be signalling it at that moment.
 */
void
TOVIStubResetEventBarrier()
{
   StubState &stub = Stub();
   if (stub.latchReady) {
      // Drains until nothing is pending. A signal left from an earlier session would otherwise
      // wake the next wait although no event is ready.
      while (UserEvent_TryWait(&stub.latch)) {
      }
      return;
   }
   // The flag is set after the initialisation, so whoever finds latchReady true finds a usable
   // latch.
   UserEvent_Init("toviStubEventBarrier", kEventLatchRank, &stub.latch);
   stub.latchReady = true;
}

// Stays inside the loop's run call for the life of the module; data is the loop that
// TOVIStubInitModule made.
void
TOVIStubLoopThreadMain(void *data)
{
   TOVIRpcLoop_Run(static_cast<TOVIRpcLoop *>(data));
   Log_Message("Exiting the DBus mainloop.\n");
   /*
    * Only the module's exit ends the loop, and the thread that ends it
    * waits for this one: it leaves alone, not by the thread layer's rule
    * that the last thread it knows of ends the process (the host's
    * threads are not among them).
    */
   PlatThread_Exit(0);
}

/* Copies an event text that crossed: at most 4096 characters and a NUL. */
TOVIRawEvent
CrossedEvent(const char *text, char *buffer)
{
   // The buffer must hold TOVI_RPC_MAX_EVENT_TEXT + 1 bytes; longer text is cut off without a
   // message.
   size_t n = strnlen(text, TOVI_RPC_MAX_EVENT_TEXT);
   memcpy(buffer, text, n);
   buffer[n] = '\0';
   // The event points into the caller's buffer and is valid only as long as that is. Its size
   // counts the NUL: a text of 10 characters gives 11.
   return TOVIRawEvent{buffer, static_cast<uint32_t>(n + 1)};
}

/* ---- Handlers of the proxy's calls ---- */

void
StubAttach(DBusConnection *, DBusMessage *message, void *)
{
   DBusError error;
   dbus_error_init(&error);
   int32_t err = 0;
   const char *text = nullptr;
   // On success text points into the message's own memory and is not to be freed here.
   if (!TOVIRpc_GetArgs(message, "is", &error, DBUS_TYPE_INT32, &err, DBUS_TYPE_STRING, &text,
                        DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get arguments from 'Attach' RPC due to DBus error: %s\n",
                  error.message);
      dbus_error_free(&error);
      return;
   }
   const TOVICallbacks &cb = TOVIChannelGet().callbacks;
   if (cb.attach == nullptr) {
      Log_Message("No attach callback.\n");
      return;
   }
   // The copy lives on this stack frame, so the callback must take what it wants to keep before it
   // returns.
   char buffer[TOVI_RPC_MAX_EVENT_TEXT + 1];
   TOVIRawEvent event = CrossedEvent(text, buffer);
   cb.attach(err, &event, cb.attachClientData);
}

// Only the middle argument of the status callback comes from the proxy; the other two are passed
// as 0.
void
StubStatus(DBusConnection *, DBusMessage *message, void *)
{
   DBusError error;
   dbus_error_init(&error);
   int32_t value = 0;
   if (!TOVIRpc_GetArgs(message, "i", &error, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get arguments for 'Status' RPC due to DBus error: %s\n",
                  error.message);
      dbus_error_free(&error);
      return;
   }
   const TOVICallbacks &cb = TOVIChannelGet().callbacks;
   if (cb.status != nullptr) {
      cb.status(0, value, 0);
   }
}

// Shared by the notifications without arguments. The note goes through "%s", so a percent sign in
// it would not be read as a format.
void
CallOrNote(void (*fn)(void), const char *note)
{
   if (fn != nullptr) {
      fn();
   } else {
      Log_Message("%s", note);
   }
}

void
StubLostQorConnection(DBusConnection *, DBusMessage *, void *)
{
   CallOrNote(TOVIChannelGet().callbacks.lostQorConnection, "No lostQorConnection callback.\n");
}

void
StubGuestGoingLive(DBusConnection *, DBusMessage *, void *)
{
   CallOrNote(TOVIChannelGet().callbacks.guestGoingLive, "No guestGoingLive callback.\n");
}

void
StubDriverIncompatible(DBusConnection *, DBusMessage *, void *)
{
   CallOrNote(TOVIChannelGet().callbacks.driverIncompatible, "No driverIncompatible callback.\n");
}

// The message is a mere wake-up and carries no event: the thread woken in TOVIStubGetNextRawEvent
// fetches the text with its own GetEvent call.
void
StubEventAvailable(DBusConnection *, DBusMessage *, void *)
{
   UserEvent_SignalOnce(&Stub().latch);
}

// The callback runs before the reply is sent, so the proxy gets its answer only when the callback
// has finished.
void
StubEventDiscovered(DBusConnection *connection, DBusMessage *message, void *)
{
   DBusError error;
   dbus_error_init(&error);
   const char *text = nullptr;
   if (!TOVIRpc_GetArgs(message, "s", &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get arguments for 'EventDiscovered' RPC due to DBus error %s\n",
                  error.message);
      dbus_error_free(&error);
   } else {
      const TOVICallbacks &cb = TOVIChannelGet().callbacks;
      if (cb.eventDiscovered != nullptr) {
         char buffer[TOVI_RPC_MAX_EVENT_TEXT + 1];
         TOVIRawEvent event = CrossedEvent(text, buffer);
         cb.eventDiscovered(&event);
      }
   }
   // The reply goes out on each path, with success even when the arguments could not be read or no
   // callback is set.
   int32_t status = TOVI_SUCCESS;
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_INT32, &status, DBUS_TYPE_INVALID);
}

// Asks the callback for a yes or no and sends it back as one byte.
void
StubLikelyToBreak(DBusConnection *connection, DBusMessage *message, void *)
{
   DBusError error;
   dbus_error_init(&error);
   const char *text = nullptr;
   // The verdict starts as yes, so unreadable arguments, an overlong text and a missing callback
   // all answer that the event is likely to break.
   uint8_t verdict = 1;
   if (!TOVIRpc_GetArgs(message, "s", &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get arguments from 'LikelyToBreak' RPC due to DBus error: %s\n",
                  error.message);
      dbus_error_free(&error);
   } else if (strnlen(text, TOVI_RPC_MAX_EVENT_TEXT + 1) > TOVI_RPC_MAX_EVENT_TEXT) {
      Log_Warning("Event passed to remote likelyToBreak handler is too long.\n");
   } else {
      const TOVICallbacks &cb = TOVIChannelGet().callbacks;
      if (cb.likelyToBreak != nullptr) {
         char buffer[TOVI_RPC_MAX_EVENT_TEXT + 1];
         TOVIRawEvent event = CrossedEvent(text, buffer);
         verdict = cb.likelyToBreak(&event) ? 1 : 0;
      } else {
         Log_Message("No likelyToBreak callback. Using a default of %s instead.\n", "TRUE");
      }
   }
   TOVIRpc_SendReply(connection, message, DBUS_TYPE_BYTE, &verdict, DBUS_TYPE_INVALID);
}

// The last field says whether the handler runs on the RPC handler thread (true) or directly on the
// loop thread. The row of nulls ends the table, since its length is not passed on.
const TOVIRpcHandler kStubHandlers[] = {
   {"Attach", StubAttach, false},
   {"Status", StubStatus, false},
   {"LostQorConnection", StubLostQorConnection, false},
   {"GuestGoingLive", StubGuestGoingLive, false},
   {"DriverIncompatible", StubDriverIncompatible, false},
   {"EventAvailable", StubEventAvailable, false},
   {"EventDiscovered", StubEventDiscovered, true},
   {"LikelyToBreak", StubLikelyToBreak, false},
   {nullptr, nullptr, false},
};

/* ---- Connection ---- */

void
TOVIStubCloseConnection()
{
   // Callable in any state: without a connection it only clears the flag. It serves the
   // disconnect, the hang-up, failed connection steps, a reconnect and the module's exit.
   StubState &stub = Stub();
   // Cleared before the connection is taken down, so that calls starting from now on run locally.
   TOVICoreGet().remoteMode = false;
   // The exchange hands the pointer to exactly one caller. If a hang-up and a disconnect meet, the
   // second gets null and returns, so the connection is closed and released once.
   DBusConnection *connection = stub.connection.exchange(nullptr);
   if (connection == nullptr) {
      return;
   }
   // Everything is unhooked before the close. With the hang-up handler already gone, closing the
   // connection on purpose is not taken for a lost proxy.
   TOVIRpc_UnregisterHandlers(connection, TOVI_RPC_STUB_PATH);
   TOVIRpc_RemoveHangupHandler(connection);
   TOVIRpc_DetachConnectionFromLoop(connection);
   // The lambda refers to the local variable connection, so this relies on the invoke returning
   // only after the lambda has run. A private D-Bus connection must be closed before its last
   // reference is dropped, hence the order inside.
   TOVIRpcLoop_Invoke(stub.loop, [&] {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
   });
}

// Runs when the proxy's side of the connection goes away.
void
TOVIStubHangup(DBusConnection *)
{
   // This comes before the signal: the woken waiter tests for a null connection, and in the other
   // order it could still find the dead one and try to call through it.
   TOVIStubCloseConnection();
   /* A thread waiting for the next event hears that none will come. */
   StubState &stub = Stub();
   if (stub.latchReady) {
      UserEvent_SignalOnce(&stub.latch);
   }
   void (*lost)(void) = TOVIChannelGet().callbacks.lostQorConnection;
   if (lost != nullptr) {
      lost();
   }
}

// Undoes TOVIStubInitModule from any point it reached, which is why the steps test what exists.
// The loop is told to quit, the connection is dropped, the thread is waited for, and only then is
// the loop freed.
void
TOVIStubExit()
{
   StubState &stub = Stub();
   if (stub.latchReady) {
      UserEvent_Destroy(&stub.latch);
      stub.latchReady = false;
   }
   if (stub.loop != nullptr) {
      TOVIRpcLoop_Quit(stub.loop);
   }
   TOVIStubCloseConnection();
   if (stub.loopThread != -1) {
      // The thread runs on the loop object, so it has to end before the loop is freed below.
      VThread_DestroyThread(stub.loopThread);
      stub.loopThread = -1;
   }
   TOVIRpcLoop_Free(stub.loop);
   stub.loop = nullptr;
   // D-Bus must be shut down only after its connections have been released, so this follows the
   // close and the end of the loop thread.
   dbus_shutdown();
   stub.moduleReady = false;
}

// Brings up what all later connections share. A failing step calls TOVIStubExit to take back the
// earlier ones, so the next connect can start over from nothing.
int
TOVIStubInitModule()
{
   StubState &stub = Stub();
   UserSync_Init();
   // Has to come before a second thread touches D-Bus, because it sets up the library's locking.
   if (!dbus_threads_init_default()) {
      Log_Warning("Unable to initialize DBus.\n");
      TOVIStubExit();
      return TOVI_REMOTE_CALL_FAILED;
   }
   stub.loop = TOVIRpcLoop_New();
   if (stub.loop == nullptr) {
      Log_Warning("Unable to create the Dbus mainloop.\n");
      TOVIStubExit();
      return TOVI_REMOTE_CALL_FAILED;
   }
   /*
    * The poll loop has no lock: the services that register poll callbacks
    * when the automation wrapper is first used (the preferences' reload
    * check) start here, before the loop thread runs, not later beside it.
    */
   Preference_Init();
   stub.loopThread = VThread_CreateThread(TOVIStubLoopThreadMain, stub.loop, -1,
                                          "toviStubLoopThread");
   if (stub.loopThread == -1) {
      Log_Warning("Unable to create the DBus loop thread.\n");
      TOVIStubExit();
      return TOVI_REMOTE_CALL_FAILED;
   }
   /*
    * What the loop thread allocates stays reachable from this library's
    * data while the process runs: the library stays loaded from here on
    * (its detach, at the process's exit, ends the thread).
    */
   PlatDynLib_PinModuleOf(reinterpret_cast<const void *>(&TOVIStubLoopThreadMain));
   // Only a running loop can serve the connections that are attached to it and the work handed to
   // it through TOVIRpcLoop_Invoke.
   TOVIRpcLoop_WaitUntilRunning(stub.loop);
   TOVIStubResetEventBarrier();
   // Set last, so a failed start never counts as ready.
   stub.moduleReady = true;
   return TOVI_SUCCESS;
}

// Opens the transport and registers for hang-ups and the proxy's calls, but leaves remote mode
// off: that waits for the login.
int
TOVIStubOpenConnection(uint32_t port, const char *host)
{
   StubState &stub = Stub();
   // There is one connection at a time; a reconnect drops the old one, even if the new one then
   // fails.
   TOVIStubCloseConnection();
   int result = TOVI_SUCCESS;
   char *address = TOVIRemHost_MakeAddress(host, port, &result);
   if (address == nullptr) {
      Log_Warning("Unable to compose the proxy's address.\n");
      return TOVI_REMOTE_CALL_FAILED;
   }
   Log_Message("Connecting to %s.\n", address);
   DBusError error;
   dbus_error_init(&error);
   // A private connection is shared with no other D-Bus user in the process, so this module may
   // close it.
   DBusConnection *connection = dbus_connection_open_private(address, &error);
   free(address);
   if (connection == nullptr) {
      Log_Warning("Unable to open connection to proxy due to DBus error: %s\n", error.message);
      dbus_error_free(&error);
      return TOVI_REMOTE_CALL_FAILED;
   }
   // With this off, a lost proxy leads to TOVIStubHangup and not to the end of the host process.
   dbus_connection_set_exit_on_disconnect(connection, FALSE);
   // Stored before the registrations, because the failure path below closes whatever connection it
   // finds in the state.
   stub.connection = connection;
   // The chain stops at the first step that fails, and the cleanup after it also unhooks steps
   // that were not reached.
   if (!TOVIRpc_AttachConnectionToLoop(connection, stub.loop)) {
      Log_Warning("Unable to register DBus connection functions.\n");
      result = TOVI_REMOTE_CALL_FAILED;
   } else if (TOVIRpc_SetHangupHandler(connection, TOVIStubHangup) != TOVI_SUCCESS) {
      Log_Warning("Unable to register hangup handler for proxy connection.\n");
      result = TOVI_REMOTE_CALL_FAILED;
   } else if (TOVIRpc_RegisterHandlers(connection, TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE,
                                       kStubHandlers) != TOVI_SUCCESS) {
      Log_Warning("Unable to register RPC handlers for proxy connection.\n");
      result = TOVI_REMOTE_CALL_FAILED;
   }
   if (result != TOVI_SUCCESS) {
      TOVIStubCloseConnection();
      return result;
   }
   Log_Message("Successfully connected!\n");
   return TOVI_SUCCESS;
}

/*
 * The login: a challenge and the proxy's salt from the proxy, answered
 * under the passcode's login key for that salt (toviRpc.h), which never
 * leaves this process.
 */
int
TOVIStubAuthenticate(const char *passcode)
{
   StubState &stub = Stub();
   char answer[TOVI_RPC_ANSWER_SIZE] = "";
   DBusMessage *reply = nullptr;
   // The first of two calls. Its reply holds a status, the challenge and the salt as hex text.
   int result = TOVIRpc_Call(stub.connection.load(), TOVI_RPC_PROXY_PATH,
                             TOVI_RPC_PROXY_INTERFACE, "Challenge", &reply, DBUS_TYPE_INVALID);
   if (result == TOVI_SUCCESS) {
      int32_t status = TOVI_SUCCESS;
      const char *challenge = nullptr;
      const char *saltText = nullptr;
      uint8_t salt[TOVI_RPC_SALT_BYTES];
      uint8_t key[TOVI_RPC_KEY_BYTES];
      DBusError error;
      dbus_error_init(&error);
      if (!TOVIRpc_GetArgs(reply, "iss", &error, DBUS_TYPE_INT32, &status, DBUS_TYPE_STRING,
                           &challenge, DBUS_TYPE_STRING, &saltText, DBUS_TYPE_INVALID)) {
         Log_Warning("Unable to get results for '%s' RPC due to DBus Error: %s\n", "Challenge",
                     error.message);
         dbus_error_free(&error);
         result = TOVI_REMOTE_CALL_FAILED;
      } else if (status != TOVI_SUCCESS || challenge[0] == '\0') {
         result = status != TOVI_SUCCESS ? status : TOVI_REMOTE_CALL_FAILED;
      } else if (!TOVIRpc_ParseHex(saltText, salt, sizeof salt)) {
         Log_Warning("The proxy's login salt is not %zu bytes of hex.\n", sizeof salt);
         result = TOVI_REMOTE_CALL_FAILED;
      } else if (!TOVIRpc_LoginKey(passcode, salt, sizeof salt, key)) {
         Log_Warning("Unable to derive the login key of the passcode.\n");
         result = TOVI_REMOTE_CALL_FAILED;
      } else if (!TOVIRpc_AnswerChallenge(key, challenge, answer)) {
         Log_Warning("Unable to answer the proxy's challenge.\n");
         result = TOVI_REMOTE_CALL_FAILED;
      }
      // Wipes the key on each path out of the chain, even where it was not filled in. Unlike a
      // plain memset before the end of a scope, explicit_bzero is not dropped by the optimiser.
      explicit_bzero(key, sizeof key);
      // The challenge and the salt text point into the reply, so it is released only after their
      // last use.
      dbus_message_unref(reply);
   }
   if (result == TOVI_SUCCESS) {
      const char *sent = answer;
      result = TOVIRpc_Call(stub.connection.load(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                            "Authenticate", nullptr, DBUS_TYPE_STRING, &sent, DBUS_TYPE_INVALID);
   }
   memset(answer, 0, sizeof answer);
   if (result != TOVI_SUCCESS) {
      Log_Warning("The Authenticate RPC did not succeed.\n");
      // A failed login leaves no connection open, so the caller has nothing to undo.
      TOVIStubCloseConnection();
      return result;
   }
   // The switch that makes calls go to the proxy. It is thrown last, so no forwarded call can
   // precede a successful login.
   TOVICoreGet().remoteMode = true;
   return TOVI_SUCCESS;
}

/* ---- Forwarding ---- */

DBusConnection *
Proxy()
{
   // Null when not connected. No reference is taken, so the result is to be used at once and not
   // kept.
   return Stub().connection.load();
}

/* Reads a reply's results against the method's reply signature; 20 logged on failure. */
template <typename... Args>
int
ReplyArgs(DBusMessage *reply, const char *method, const char *errorText, Args... args)
{
   // The method must be in the proxy interface's table, since the entry is used without a check.
   const TOVIRpcMethod *entry = TOVIRpc_FindMethod(TOVI_RPC_PROXY_INTERFACE, method);
   DBusError error;
   dbus_error_init(&error);
   bool ok = TOVIRpc_GetArgs(reply, entry->reply, &error, args..., DBUS_TYPE_INVALID);
   // Uses up the caller's reference, on failure too. Numbers have been copied out by now, but
   // strings and arrays still point into the message, so callers that read those pass an extra
   // reference and drop their own later.
   dbus_message_unref(reply);
   if (!ok) {
      // A given errorText is used as the log format and must hold exactly one %s, for the D-Bus
      // message.
      if (errorText != nullptr) {
         Log_Warning(errorText, error.message);
      } else {
         Log_Warning("Unable to get results for '%s' RPC due to DBus Error: %s\n", "Unknown",
                     error.message);
      }
      dbus_error_free(&error);
      return TOVI_REMOTE_CALL_FAILED;
   }
   return TOVI_SUCCESS;
}

} // namespace

// Does nothing unless the start completed, as a failed start has already cleaned up after itself.
void
TOVIStubUnload()
{
   if (Stub().moduleReady) {
      TOVIStubExit();
   }
}

/* ---- Exports ---- */

TOVI_EXPORT int
TOVIStub_Connect(const char *host, uint32_t port, const char *passcode)
{
   // Checked first, so a call without a passcode starts no thread and leaves an existing
   // connection alone.
   if (passcode == nullptr || *passcode == '\0') {
      Log_Warning("Unable to connect without a passcode.\n");
      return TOVI_INVALID_ARGUMENT;
   }
   // The module is started once; later connects reuse the loop and its thread.
   if (!Stub().moduleReady) {
      int result = TOVIStubInitModule();
      if (result != TOVI_SUCCESS) {
         Log_Warning("Unable to initialize the toviStub.\n");
         return result;
      }
   }
   int result = TOVIStubOpenConnection(port, host);
   if (result != TOVI_SUCCESS) {
      Log_Warning("Unable to open a connection to the proxy.\n");
      return result;
   }
   result = TOVIStubAuthenticate(passcode);
   // TOVIStubAuthenticate has already closed the connection here.
   if (result != TOVI_SUCCESS) {
      Log_Warning("Unable to authenticate connection to the proxy.\n");
      return result;
   }
   return TOVI_SUCCESS;
}

// Succeeds when not connected as well. The loop thread keeps running, ready for the next connect.
TOVI_EXPORT int
TOVIStub_Disconnect(void)
{
   TOVIStubCloseConnection();
   return TOVI_SUCCESS;
}

// False while a login is still under way, because the flag is set only after it.
TOVI_EXPORT bool
TOVIStub_IsConnected(void)
{
   return TOVICoreGet().remoteMode.load();
}

/*
 * ---- Forwarders ----
 *
 * As the local calls do, a forwarder writes its out values only when the
 * call succeeded (the results of a failed reply mean nothing).
 */

int
TOVIStubNoArgs(const char *method)
{
   // The closing DBUS_TYPE_INVALID ends the variable argument list, and each call has to have it.
   // The null reply pointer means that only the call's result is wanted.
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, method, nullptr,
                       DBUS_TYPE_INVALID);
}

int
TOVIStubInit()
{
   return TOVIStubNoArgs("Init");
}

int
TOVIStubTerminate()
{
   return TOVIStubNoArgs("Terminate");
}

int
TOVIStubPrepareToDebug(const char *configPath, const char *recordingName, const char *attachTo,
                       int64_t *ruxError)
{
   // Signals from an earlier session are dropped before the new one starts, or its first wait
   // would end too early.
   TOVIStubResetEventBarrier();
   // D-Bus can't carry a null string, so a missing attachTo crosses as an empty one.
   const char *third = attachTo != nullptr ? attachTo : "";
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "PrepareToDebug", &reply, DBUS_TYPE_STRING, &configPath,
                             DBUS_TYPE_STRING, &recordingName, DBUS_TYPE_STRING, &third,
                             DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   dbus_uint64_t err = 0;
   result = ReplyArgs(reply, "PrepareToDebug", nullptr, DBUS_TYPE_INT32, &status,
                      DBUS_TYPE_UINT64, &err);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   // Written whenever the reply could be read, even with a failing status, so the caller gets the
   // detail along with the failure. The value crosses unsigned and is cast back: -1 travels as
   // 2^64 - 1 and arrives as -1 again.
   if (ruxError != nullptr) {
      *ruxError = static_cast<int64_t>(err);
   }
   return status;
}

int
TOVIStubStartDebugging(uint64_t pid, const char *imageName, int stop)
{
   // D-Bus takes the address of each argument and reads it by its wire type, so the values are
   // first copied into locals of exactly that type.
   dbus_uint64_t p = pid;
   const char *image = imageName != nullptr ? imageName : "";
   uint8_t s = stop != 0 ? 1 : 0;
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, "StartDebugging",
                       nullptr, DBUS_TYPE_UINT64, &p, DBUS_TYPE_STRING, &image, DBUS_TYPE_BYTE,
                       &s, DBUS_TYPE_INVALID);
}

int
TOVIStubAttachToProcess(uint64_t pid, int stop)
{
   dbus_uint64_t p = pid;
   uint8_t s = stop != 0 ? 1 : 0;
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                       "AttachToProcess", nullptr, DBUS_TYPE_UINT64, &p, DBUS_TYPE_BYTE, &s,
                       DBUS_TYPE_INVALID);
}

// Waits for the latch and then fetches one event. The caller must have the latch initialised,
// which the first successful connect does.
int
TOVIStubGetNextRawEvent(char **text, size_t *length, int *direction, int timeoutMs)
{
   StubState &stub = Stub();
   // A negative timeout waits without limit. Otherwise milliseconds become microseconds, 250
   // giving 250000; the widening comes first because a 32-bit product would overflow above 2147483
   // ms, about 36 minutes.
   if (timeoutMs < 0) {
      UserEvent_Wait(&stub.latch);
   } else if (!UserEvent_TimedWait(&stub.latch, static_cast<int64_t>(timeoutMs) * 1000)) {
      return TOVI_NO_EVENT;
   }
   // A hang-up signals the same latch, so waking up does not prove that there is an event to
   // fetch.
   if (Proxy() == nullptr) {
      Log_Warning("The connection to the proxy was lost while waiting for an event.\n");
      return TOVI_REMOTE_CALL_FAILED;
   }
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, "GetEvent",
                             &reply, DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   const char *event = nullptr;
   int32_t third = 0;
   DBusError error;
   dbus_error_init(&error);
   if (!TOVIRpc_GetArgs(reply, "isi", &error, DBUS_TYPE_INT32, &status, DBUS_TYPE_STRING, &event,
                        DBUS_TYPE_INT32, &third, DBUS_TYPE_INVALID)) {
      Log_Warning("Unable to get results for GetEvent RPC due to DBus error: %s\n",
                  error.message);
      dbus_error_free(&error);
      dbus_message_unref(reply);
      return TOVI_REMOTE_CALL_FAILED;
   }
   // Filled from any readable reply, whatever the status; text and length are set only on success.
   if (direction != nullptr) {
      *direction = third;
   }
   if (status == TOVI_SUCCESS) {
      // The copy belongs to the caller, since event points into the reply released below. The
      // length leaves out the NUL, unlike the size in CrossedEvent: "abc" takes 4 bytes and
      // reports 3.
      size_t n = strnlen(event, TOVI_RPC_MAX_EVENT_TEXT);
      auto *copy = static_cast<char *>(MEM_ALLOC_OR_DIE(n + 1));
      memcpy(copy, event, n);
      copy[n] = '\0';
      *text = copy;
      *length = n;
   }
   dbus_message_unref(reply);
   return status;
}

int
TOVIStubAddress(const char *method, uint64_t address)
{
   dbus_uint64_t a = address;
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, method, nullptr,
                       DBUS_TYPE_UINT64, &a, DBUS_TYPE_INVALID);
}

int
TOVIStubAddressAndLength(const char *method, uint64_t address, uint32_t length)
{
   dbus_uint64_t a = address;
   // The wire type is signed, so the same 32 bits cross under another reading: 0xFFFFFFFF travels
   // as -1.
   int32_t n = static_cast<int32_t>(length);
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, method, nullptr,
                       DBUS_TYPE_UINT64, &a, DBUS_TYPE_INT32, &n, DBUS_TYPE_INVALID);
}

int
TOVIStubInterrupt(int flag)
{
   // Only the low byte crosses, and it is not reduced to 0 or 1 as the flags of the neighbouring
   // calls are.
   uint8_t f = static_cast<uint8_t>(flag);
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, "Interrupt",
                       nullptr, DBUS_TYPE_BYTE, &f, DBUS_TYPE_INVALID);
}

int
TOVIStubAfterLoaderException(int handled)
{
   uint8_t h = handled != 0 ? 1 : 0;
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                       "AfterLoaderException", nullptr, DBUS_TYPE_BYTE, &h, DBUS_TYPE_INVALID);
}

int
TOVIStubSetExecutionDirection(int direction)
{
   int32_t d = direction;
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                       "SetExecutionDirection", nullptr, DBUS_TYPE_INT32, &d, DBUS_TYPE_INVALID);
}

// The result is the direction itself, so there is no room for an error code: a failed call, an
// unreadable reply and a failing status all log a warning and report forward.
int
TOVIStubGetExecutionDirection()
{
   DBusMessage *reply = nullptr;
   int32_t status = 0;
   int32_t direction = TOVI_DIRECTION_FORWARD;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "GetExecutionDirection", &reply, DBUS_TYPE_INVALID);
   if (result == TOVI_SUCCESS) {
      result = ReplyArgs(reply, "GetExecutionDirection", nullptr, DBUS_TYPE_INT32, &status,
                         DBUS_TYPE_INT32, &direction);
   }
   if (result != TOVI_SUCCESS || status != TOVI_SUCCESS) {
      Log_Warning("Unable to get execution direction in remote mode.\n");
      return TOVI_DIRECTION_FORWARD;
   }
   return direction;
}

int
TOVIStubSnapshotTake(const char *name, const char *description)
{
   // Only the description may be null; the name is passed on as it is.
   const char *d = description != nullptr ? description : "";
   return TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, "SnapshotTake",
                       nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &d, DBUS_TYPE_INVALID);
}

int
TOVIStubReadRegister(int reg, uint64_t *value)
{
   int32_t r = reg;
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "ReadRegister", &reply, DBUS_TYPE_INT32, &r, DBUS_TYPE_INVALID);
   // Two kinds of failure are kept apart: this one means the call did not get through, while the
   // status read below is the proxy's own verdict.
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   dbus_uint64_t v = 0;
   result = ReplyArgs(reply, "ReadRegister", nullptr, DBUS_TYPE_INT32, &status, DBUS_TYPE_UINT64,
                      &v);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   if (status == TOVI_SUCCESS) {
      *value = v;
   }
   return status;
}

// Serves any method that takes nothing and replies with a status and one 64-bit value. The same
// name picks the method to call and the signature its reply is checked against.
int
TOVIStubGet64(const char *method, uint64_t *value)
{
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE, method,
                             &reply, DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   dbus_uint64_t v = 0;
   result = ReplyArgs(reply, method, nullptr, DBUS_TYPE_INT32, &status, DBUS_TYPE_UINT64, &v);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   if (status == TOVI_SUCCESS) {
      *value = v;
   }
   return status;
}

int
TOVIStubReadAllRegisters(uint64_t *registers)
{
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "ReadAllRegisters", &reply, DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   dbus_uint64_t *values = nullptr;
   int count = 0;
   // The extra reference keeps the message alive after ReplyArgs has dropped one, because values
   // points into it until the copy is done.
   result = ReplyArgs(dbus_message_ref(reply), "ReadAllRegisters",
                      "Unable to get results for ReadAllRegisters RPC due to DBus error: %s\n",
                      DBUS_TYPE_INT32, &status, DBUS_TYPE_ARRAY, DBUS_TYPE_UINT64, &values,
                      &count);
   if (result == TOVI_SUCCESS && status == TOVI_SUCCESS) {
      // The count must match exactly before the copy: fewer values would make it read past the
      // array, and the caller's buffer has room for just TOVI_REGISTER_COUNT.
      if (count != static_cast<int>(TOVI_REGISTER_COUNT)) {
         Log_Warning("Unable to get results for ReadAllRegisters RPC due to DBus error: %s\n",
                     "wrong number of registers");
         result = TOVI_REMOTE_CALL_FAILED;
      } else {
         memcpy(registers, values, TOVI_REGISTER_COUNT * sizeof(uint64_t));
      }
   }
   dbus_message_unref(reply);
   // An error in the call or its reply wins over the status, which then may still hold its initial
   // 0.
   return result != TOVI_SUCCESS ? result : status;
}

// A short read still counts as success, so the caller has to look at lengthRead, which stays 0 on
// each failing path.
int
TOVIStubReadMemory(int flags, uint64_t address, uint32_t length, void *buffer,
                   uint32_t *lengthRead)
{
   int32_t f = flags;
   dbus_uint64_t a = address;
   uint32_t n = length;
   DBusMessage *reply = nullptr;
   *lengthRead = 0;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "ReadMemory", &reply, DBUS_TYPE_INT32, &f, DBUS_TYPE_UINT64, &a,
                             DBUS_TYPE_UINT32, &n, DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   const uint8_t *bytes = nullptr;
   int count = 0;
   result = ReplyArgs(dbus_message_ref(reply), "ReadMemory", nullptr, DBUS_TYPE_INT32, &status,
                      DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, &count);
   if (result == TOVI_SUCCESS && status == TOVI_SUCCESS) {
      // Success without data is turned into a failure, so a successful read has delivered at least
      // one byte unless length was 0.
      if (bytes == nullptr || count <= 0) {
         Log_Warning("Reply to ReadMemory contains no data.\n");
         result = TOVI_REMOTE_CALL_FAILED;
      } else {
         // The smaller of the two sizes, so a reply can't overrun the buffer: of 16 bytes asked
         // for, a reply of 8 copies 8 and a reply of 32 copies 16.
         uint32_t got = static_cast<uint32_t>(count) < length ? static_cast<uint32_t>(count)
                                                              : length;
         memcpy(buffer, bytes, got);
         *lengthRead = got;
      }
   }
   dbus_message_unref(reply);
   return result != TOVI_SUCCESS ? result : status;
}

int
TOVIStubGetProcInfo(int first, uint32_t *pid, char *name, size_t nameSize)
{
   uint8_t f = first != 0 ? 1 : 0;
   // Without a name buffer the size sent is 0, and the name in the reply is ignored below.
   uint32_t size = name != nullptr ? static_cast<uint32_t>(nameSize) : 0;
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "GetProcInfo", &reply, DBUS_TYPE_BYTE, &f, DBUS_TYPE_UINT32, &size,
                             DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   int32_t p = 0;
   const char *text = nullptr;
   result = ReplyArgs(dbus_message_ref(reply), "GetProcInfo",
                      "Unable to get results for GetProcInfo RPC due to DBus error: %s\n",
                      DBUS_TYPE_INT32, &status, DBUS_TYPE_INT32, &p, DBUS_TYPE_STRING, &text);
   if (result == TOVI_SUCCESS && status == TOVI_SUCCESS) {
      *pid = static_cast<uint32_t>(p);
      if (name != nullptr && nameSize > 0) {
         // One byte is kept for the NUL, so a long name is cut: with nameSize 8, "notepad.exe"
         // becomes "notepad".
         size_t n = strnlen(text, nameSize - 1);
         memcpy(name, text, n);
         name[n] = '\0';
      }
   }
   // Drops the reference kept for text, which pointed into the reply until the name was copied.
   dbus_message_unref(reply);
   return result != TOVI_SUCCESS ? result : status;
}

int
TOVIStubGetThreadInfo(uint64_t tid, uint64_t *threadLocalBase, uint64_t *startAddress)
{
   dbus_uint64_t t = tid;
   DBusMessage *reply = nullptr;
   int result = TOVIRpc_Call(Proxy(), TOVI_RPC_PROXY_PATH, TOVI_RPC_PROXY_INTERFACE,
                             "GetThreadInfo", &reply, DBUS_TYPE_UINT64, &t, DBUS_TYPE_INVALID);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   int32_t status = 0;
   dbus_uint64_t base = 0;
   dbus_uint64_t start = 0;
   // Both results are plain numbers, so ReplyArgs may take the only reference to the reply and
   // nothing is left to release here.
   result = ReplyArgs(reply, "GetThreadInfo",
                      "Unable to get results for GetThreadInfo RPC due to DBus error: %s\n",
                      DBUS_TYPE_INT32, &status, DBUS_TYPE_UINT64, &base, DBUS_TYPE_UINT64,
                      &start);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   if (status == TOVI_SUCCESS) {
      *threadLocalBase = base;
      *startAddress = start;
   }
   return status;
}
