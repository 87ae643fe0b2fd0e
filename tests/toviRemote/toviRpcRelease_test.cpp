/*
 * toviRpcRelease_test.cpp --
 *
 *    The remote-mode wire in one process: a one-way call made on a thread
 *    that is not the loop thread, with the loop made to send the message
 *    and let go of its own reference before the caller lets go of its
 *    one. The caller's next message may then be made in the first one's
 *    buffers (libdbus keeps them for reuse); the thread sanitizer build
 *    reports, and ends the program, when that reuse is not ordered after
 *    the loop's write to the socket. Every call reaches the peer in every
 *    build.
 */

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/tovi/tovi.h"
#include "lib/tovi/toviRpc.h"
#include "log/log.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

namespace {

constexpr int kCalls = 32;

/*
 * Spins (60 s at most) until the counter reaches the value. The counters
 * below are relaxed on purpose: a wait on them orders nothing for the
 * thread sanitizer, so the order the test forces is the only one it sees.
 */
bool
SpinUntil(const std::atomic<int> &counter, int value)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (counter.load(std::memory_order_relaxed) < value) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

/* What the log hook needs: the calling thread, the loop and the calls held so far. */
struct HeldCalls {
   std::thread::id caller;
   TOVIRpcLoop *loop = nullptr;
   std::atomic<int> maySend{0};   /* the loop may send call n */
   std::atomic<int> sent{0};      /* the loop ran a job posted after sending call n */
   int held = 0;                  /* the caller's own */
};
HeldCalls *heldCalls = nullptr;

/*
 * The log hook: when a call of the caller says it completed (its message
 * handed to the loop, the caller's reference not yet let go), the loop is
 * let send it, and the caller waits until the loop ran a job posted after
 * the sending one.
 */
int
HoldCompletion(const char *fmt, va_list)
{
   HeldCalls *h = heldCalls;
   if (h == nullptr || std::this_thread::get_id() != h->caller ||
       strncmp(fmt, "RPC '%s' completed", 18) != 0) {
      return 0;
   }
   int n = ++h->held;
   std::atomic<int> *sent = &h->sent;
   TOVIRpcLoop_Post(h->loop, [sent, n] { sent->store(n, std::memory_order_relaxed); });
   h->maySend.store(n, std::memory_order_relaxed);
   SpinUntil(h->sent, n);
   return 0;
}

/*
 * The other end: its own thread reads and dispatches its connection, so
 * that nothing the loop thread does on receiving orders the caller after
 * the loop's sending (in a real session the other end is another process).
 */
struct Peer {
   std::atomic<int> calls{0};
   std::vector<DBusMessage *> kept;   /* the peer thread's, until it ends */
   std::atomic<DBusConnection *> connection{nullptr};
   std::atomic<bool> stop{false};
   std::thread thread;

   ~Peer()
   {
      stop = true;
      if (thread.joinable()) {
         thread.join();
      }
      for (DBusMessage *message : kept) {
         dbus_message_unref(message);
      }
      DBusConnection *c = connection.exchange(nullptr);
      if (c != nullptr) {
         dbus_connection_close(c);
         dbus_connection_unref(c);
      }
   }
};

/*
 * Counts the peer's EventAvailable calls and keeps them until the peer
 * ends: let go at once, their buffers would be the ones the caller's next
 * message is made in, not the caller's own first message's.
 */
DBusHandlerResult
CountCalls(DBusConnection *, DBusMessage *message, void *data)
{
   auto *peer = static_cast<Peer *>(data);
   if (dbus_message_is_method_call(message, TOVI_RPC_STUB_INTERFACE, "EventAvailable")) {
      peer->kept.push_back(dbus_message_ref(message));
      peer->calls.fetch_add(1);
      return DBUS_HANDLER_RESULT_HANDLED;
   }
   return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void
PeerConnected(DBusServer *, DBusConnection *connection, void *data)
{
   auto *peer = static_cast<Peer *>(data);
   dbus_connection_set_allow_anonymous(connection, TRUE);
   dbus_connection_ref(connection);
   dbus_connection_add_filter(connection, CountCalls, peer, nullptr);
   peer->thread = std::thread([peer, connection] {
      while (!peer->stop.load() && dbus_connection_read_write_dispatch(connection, 10)) {
      }
   });
   /* Stored last: the test thread that sees it sees the thread too. */
   peer->connection = connection;
}

/* The loop of the process (the calls run in a child process of their own), on a thread. */
struct TestLoop {
   TOVIRpcLoop *loop = TOVIRpcLoop_New();
   std::thread thread;

   TestLoop()
   {
      if (loop != nullptr) {
         thread = std::thread([this] { TOVIRpcLoop_Run(loop); });
         TOVIRpcLoop_WaitUntilRunning(loop);
      }
   }
   ~TestLoop()
   {
      if (thread.joinable()) {
         TOVIRpcLoop_Quit(loop);
         thread.join();
      }
      TOVIRpcLoop_Free(loop);
   }
};

void
CloseOnLoop(TOVIRpcLoop *loop, DBusConnection *connection)
{
   if (connection == nullptr) {
      return;
   }
   TOVIRpc_DetachConnectionFromLoop(connection);
   TOVIRpcLoop_Invoke(loop, [connection] {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
   });
}

/* A failed step: said on standard error, and the child's exit status. */
int
Failed(const char *step)
{
   fprintf(stderr, "failed: %s\n", step);
   return 1;
}

/*
 * The held calls from this thread to a peer; 0 when every call succeeded
 * and reached the peer. Run in a child process, whose loop is the only one.
 */
int
HeldOneWayCalls()
{
   TempRoot root;
   if (!dbus_threads_init_default() || TOVIRpcLoop_Current() != nullptr) {
      return Failed("a process of its own");
   }
   TestLoop own;
   TOVIRpcLoop *loop = own.loop;
   if (loop == nullptr) {
      return Failed("the loop");
   }
   Peer peer;
   DBusError error;
   dbus_error_init(&error);
   std::string address = "unix:dir=" + root.path();
   DBusServer *server = dbus_server_listen(address.c_str(), &error);
   if (server == nullptr) {
      return Failed(error.message);
   }
   static const char *mechanisms[] = {"ANONYMOUS", nullptr};
   dbus_server_set_auth_mechanisms(server, mechanisms);
   dbus_server_set_new_connection_function(server, PeerConnected, &peer, nullptr);
   if (!TOVIRpc_AttachServerToLoop(server, loop)) {
      return Failed("the server on the loop");
   }
   char *serverAddress = dbus_server_get_address(server);
   DBusConnection *caller = dbus_connection_open_private(serverAddress, &error);
   dbus_free(serverAddress);
   if (caller == nullptr) {
      return Failed(error.message);
   }
   dbus_connection_set_exit_on_disconnect(caller, FALSE);
   /* Until authenticated the connection keeps what is sent and writes it later. */
   if (!TOVIRpc_AttachConnectionToLoop(caller, loop) || !TestSupport_WaitUntil([&] {
          return peer.connection.load() != nullptr && dbus_connection_get_is_authenticated(caller);
       })) {
      return Failed("the connection to the peer");
   }

   HeldCalls held;
   held.caller = std::this_thread::get_id();
   held.loop = loop;
   heldCalls = &held;
   LogState *log = Log_ProcessLogState();
   LogMessageHookFn before = log->messageHook;
   log->messageHook = HoldCompletion;
   std::atomic<int> *maySend = &held.maySend;
   int result = 0;
   for (int n = 1; n <= kCalls && result == 0; n++) {
      /* The loop sends the message only once the caller is past its own send. */
      TOVIRpcLoop_Post(loop, [maySend, n] { SpinUntil(*maySend, n); });
      if (TOVIRpc_Call(caller, TOVI_RPC_STUB_PATH, TOVI_RPC_STUB_INTERFACE, "EventAvailable",
                       nullptr, DBUS_TYPE_INVALID) != TOVI_SUCCESS) {
         result = Failed("a call");
      } else if (held.sent.load(std::memory_order_relaxed) != n) {
         result = Failed("a call held until the loop sent it");
      }
   }
   log->messageHook = before;
   heldCalls = nullptr;
   if (result == 0 && !TestSupport_WaitUntil([&] { return peer.calls.load() == kCalls; })) {
      result = Failed("every call at the peer");
   }

   CloseOnLoop(loop, caller);
   TOVIRpc_DetachServerFromLoop(server);
   TOVIRpcLoop_Invoke(loop, [server] {
      dbus_server_disconnect(server);
      dbus_server_unref(server);
   });
   return result;
}

/* In a child process, whose loop is the test's own and whose sanitizer report ends it. */
TEST(RemoteCalls, AOneWayMessageIsLetGoAfterTheLoopSentIt)
{
   EXPECT_EXIT(exit(HeldOneWayCalls()), ::testing::ExitedWithCode(0), "");
}

} // namespace
