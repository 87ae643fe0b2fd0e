/*
 * toviRpcLoop.cpp --
 *
 *    The loop of a remote-mode side on the project's poll loop: one thread
 *    runs the poll loop in TOVI_RPC_POLL_CLASS, waiting on the sockets of
 *    libdbus's watches, on a waitable timer for each of libdbus's timeouts
 *    (the poll loop's own timers serve the main class only) and on a wake
 *    event. Other threads hand work to the loop through a locked queue
 *    and the wake event (TOVIRpcLoop_Invoke); a connection whose dispatch
 *    status says data remain is queued the same way and dispatched by the
 *    loop thread.
 *
 *    The poll loop has no lock of its own, so every Poll_* call below is
 *    made on the loop thread: the watch and timeout functions that libdbus
 *    calls are only reached from libdbus calls the loop thread makes
 *    (binding, I/O, dispatch, sends), because the rest of remote mode
 *    hands those calls to it.
 *
 *    States of a loop: made (TOVIRpcLoop_New) --TOVIRpcLoop_Run--> running
 *    --TOVIRpcLoop_Quit--> made again (Run returns after running the work
 *    queued so far) --TOVIRpcLoop_Free--> gone. Work invoked while the
 *    loop does not run runs on the caller's thread at once.
 */

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/tovi/toviRpc.h"
#include "log/log.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"

/* Work handed to the loop; done (when not NULL) is set, under the lock, once it ran. */
struct TOVIRpcJob {
   std::function<void()> fn;
   bool *done;
};

struct TOVIRpcLoop {
   std::mutex lock;
   std::condition_variable done;
   std::deque<TOVIRpcJob> jobs;
   std::vector<DBusConnection *> dispatchQueue;   /* each holds a reference */
   PlatHandle wake = 0;
   bool running = false;
   bool quit = false;
   std::thread::id owner;
   bool exitLoop = false;                          /* the loop thread's own */
};

namespace {

std::atomic<TOVIRpcLoop *> currentLoop{nullptr};

PollClassSet
LoopClass()
{
   return PollClassSet_Singleton(TOVI_RPC_POLL_CLASS);
}

/* A watch as the loop registered it: the poll flags it is waited for with. */
struct WatchRecord {
   DBusWatch *watch;
   int fd;
   bool read;
   bool write;
};

/* A timeout is a waitable timer of its own, waited on like a socket. */
struct TimeoutRecord {
   DBusTimeout *timeout;
   PlatHandle timer;
   bool armed;
   int intervalMs;
};

void WatchReadable(void *data);
void WatchWritable(void *data);
void TimeoutFired(void *data);

void
WatchSync(WatchRecord *rec)
{
   bool enabled = dbus_watch_get_enabled(rec->watch);
   unsigned flags = dbus_watch_get_flags(rec->watch);
   bool wantRead = enabled && (flags & DBUS_WATCH_READABLE) != 0;
   bool wantWrite = enabled && (flags & DBUS_WATCH_WRITABLE) != 0;
   int base = POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET;
   if (wantRead != rec->read) {
      if (wantRead) {
         Poll_AddCallback(LoopClass(), base | POLL_FLAG_READ, WatchReadable, rec, POLL_DEVICE,
                          rec->fd, nullptr);
      } else {
         Poll_RemoveCallback(LoopClass(), base | POLL_FLAG_READ, WatchReadable, rec,
                             POLL_DEVICE);
      }
      rec->read = wantRead;
   }
   if (wantWrite != rec->write) {
      if (wantWrite) {
         Poll_AddCallback(LoopClass(), base | POLL_FLAG_WRITE, WatchWritable, rec, POLL_DEVICE,
                          rec->fd, nullptr);
      } else {
         Poll_RemoveCallback(LoopClass(), base | POLL_FLAG_WRITE, WatchWritable, rec,
                             POLL_DEVICE);
      }
      rec->write = wantWrite;
   }
}

void
WatchReadable(void *data)
{
   auto *rec = static_cast<WatchRecord *>(data);
   dbus_watch_handle(rec->watch, DBUS_WATCH_READABLE);
}

void
WatchWritable(void *data)
{
   auto *rec = static_cast<WatchRecord *>(data);
   dbus_watch_handle(rec->watch, DBUS_WATCH_WRITABLE);
}

dbus_bool_t
AddWatch(DBusWatch *watch, void *)
{
   auto *rec = new WatchRecord{watch, dbus_watch_get_unix_fd(watch), false, false};
   dbus_watch_set_data(watch, rec, nullptr);
   WatchSync(rec);
   return TRUE;
}

void
RemoveWatch(DBusWatch *watch, void *)
{
   auto *rec = static_cast<WatchRecord *>(dbus_watch_get_data(watch));
   if (rec == nullptr) {
      return;
   }
   dbus_watch_set_data(watch, nullptr, nullptr);
   rec->read = rec->read && !Poll_RemoveCallback(LoopClass(), POLL_FLAG_PERIODIC |
                                                    POLL_FLAG_SOCKET | POLL_FLAG_READ,
                                                 WatchReadable, rec, POLL_DEVICE);
   rec->write = rec->write && !Poll_RemoveCallback(LoopClass(), POLL_FLAG_PERIODIC |
                                                      POLL_FLAG_SOCKET | POLL_FLAG_WRITE,
                                                   WatchWritable, rec, POLL_DEVICE);
   delete rec;
}

void
ToggleWatch(DBusWatch *watch, void *)
{
   auto *rec = static_cast<WatchRecord *>(dbus_watch_get_data(watch));
   if (rec != nullptr) {
      WatchSync(rec);
   }
}

void
TimeoutSync(TimeoutRecord *rec)
{
   bool want = dbus_timeout_get_enabled(rec->timeout);
   int interval = dbus_timeout_get_interval(rec->timeout);
   if (rec->armed && (!want || interval != rec->intervalMs)) {
      Poll_RemoveCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, TimeoutFired, rec,
                          POLL_DEVICE);
      rec->armed = false;
   }
   if (want && !rec->armed) {
      rec->intervalMs = interval > 0 ? interval : 1;
      /* Relative due time in 100-nanosecond units, then every interval. */
      PlatTimer_Set(rec->timer, -static_cast<int64_t>(rec->intervalMs) * 10000,
                    static_cast<uint32_t>(rec->intervalMs));
      Poll_AddCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, TimeoutFired, rec,
                       POLL_DEVICE, static_cast<intptr_t>(rec->timer), nullptr);
      rec->armed = true;
   }
}

void
TimeoutFired(void *data)
{
   auto *rec = static_cast<TimeoutRecord *>(data);
   if (!dbus_timeout_handle(rec->timeout)) {
      Log_Message("Unable to handle a timeout!\n");
   }
}

dbus_bool_t
AddTimeout(DBusTimeout *timeout, void *)
{
   PlatHandle timer = PlatTimer_Create(false);
   if (timer == 0) {
      return FALSE;
   }
   auto *rec = new TimeoutRecord{timeout, timer, false, 0};
   dbus_timeout_set_data(timeout, rec, nullptr);
   TimeoutSync(rec);
   return TRUE;
}

void
RemoveTimeout(DBusTimeout *timeout, void *)
{
   auto *rec = static_cast<TimeoutRecord *>(dbus_timeout_get_data(timeout));
   if (rec == nullptr) {
      return;
   }
   dbus_timeout_set_data(timeout, nullptr, nullptr);
   if (rec->armed) {
      Poll_RemoveCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, TimeoutFired, rec,
                          POLL_DEVICE);
   }
   PlatHandle_Close(rec->timer);
   delete rec;
}

void
ToggleTimeout(DBusTimeout *timeout, void *)
{
   auto *rec = static_cast<TimeoutRecord *>(dbus_timeout_get_data(timeout));
   if (rec != nullptr) {
      TimeoutSync(rec);
   }
}

/* Queues the connection for dispatch by the loop thread. */
void
QueueDispatch(TOVIRpcLoop *loop, DBusConnection *connection)
{
   {
      std::lock_guard<std::mutex> guard(loop->lock);
      for (DBusConnection *c : loop->dispatchQueue) {
         if (c == connection) {
            return;
         }
      }
      loop->dispatchQueue.push_back(dbus_connection_ref(connection));
   }
   PlatEvent_Set(loop->wake);
}

void
DispatchStatusChanged(DBusConnection *connection, DBusDispatchStatus status, void *data)
{
   if (status == DBUS_DISPATCH_DATA_REMAINS) {
      QueueDispatch(static_cast<TOVIRpcLoop *>(data), connection);
   }
}

/* Runs the work queued so far; true when there was some. Loop thread only. */
bool
RunJobs(TOVIRpcLoop *loop)
{
   std::deque<TOVIRpcJob> jobs;
   {
      std::lock_guard<std::mutex> guard(loop->lock);
      jobs.swap(loop->jobs);
   }
   bool waited = false;
   for (TOVIRpcJob &job : jobs) {
      job.fn();
      if (job.done != nullptr) {
         std::lock_guard<std::mutex> guard(loop->lock);
         *job.done = true;
         waited = true;
      }
   }
   if (waited) {
      loop->done.notify_all();
   }
   return !jobs.empty();
}

/* The wake event's callback: queued work, then queued dispatches, until none is left. */
void
LoopWake(void *data)
{
   auto *loop = static_cast<TOVIRpcLoop *>(data);
   for (;;) {
      bool worked = RunJobs(loop);
      std::vector<DBusConnection *> dispatch;
      bool quit;
      {
         std::lock_guard<std::mutex> guard(loop->lock);
         dispatch.swap(loop->dispatchQueue);
         quit = loop->quit;
      }
      if (!worked && dispatch.empty()) {
         if (quit) {
            loop->exitLoop = true;
         }
         return;
      }
      for (DBusConnection *c : dispatch) {
         DBusDispatchStatus status;
         while ((status = dbus_connection_dispatch(c)) == DBUS_DISPATCH_DATA_REMAINS) {
         }
         if (status == DBUS_DISPATCH_NEED_MEMORY) {
            Log_Message("Unable to dispatch; waiting for memory.\n");
            QueueDispatch(loop, c);
         }
         dbus_connection_unref(c);
      }
   }
}

} // namespace

TOVIRpcLoop *
TOVIRpcLoop_New()
{
   if (!Poll_IsInitialized()) {
      Poll_InitDefault();
   }
   auto *loop = new TOVIRpcLoop;
   loop->wake = PlatEvent_Create(false, false, nullptr);
   if (loop->wake == 0) {
      delete loop;
      return nullptr;
   }
   currentLoop = loop;
   return loop;
}

void
TOVIRpcLoop_Run(TOVIRpcLoop *loop)
{
   {
      std::lock_guard<std::mutex> guard(loop->lock);
      loop->running = true;
      loop->owner = std::this_thread::get_id();
   }
   loop->done.notify_all();
   loop->exitLoop = false;
   Poll_AddCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, LoopWake, loop,
                    POLL_DEVICE, static_cast<intptr_t>(loop->wake), nullptr);
   PlatEvent_Set(loop->wake);
   while (!loop->exitLoop) {
      Poll_Loop(true, &loop->exitLoop, TOVI_RPC_POLL_CLASS);
   }
   Poll_RemoveCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, LoopWake, loop,
                       POLL_DEVICE);
   {
      std::lock_guard<std::mutex> guard(loop->lock);
      loop->running = false;
      loop->quit = false;
   }
   /* Work handed over before the loop stopped still runs, here. */
   loop->exitLoop = false;
   LoopWake(loop);
   loop->exitLoop = false;
}

void
TOVIRpcLoop_Quit(TOVIRpcLoop *loop)
{
   {
      std::lock_guard<std::mutex> guard(loop->lock);
      loop->quit = true;
   }
   PlatEvent_Set(loop->wake);
}

void
TOVIRpcLoop_Free(TOVIRpcLoop *loop)
{
   if (loop == nullptr) {
      return;
   }
   TOVIRpcLoop *expected = loop;
   currentLoop.compare_exchange_strong(expected, nullptr);
   for (DBusConnection *c : loop->dispatchQueue) {
      dbus_connection_unref(c);
   }
   for (TOVIRpcJob &job : loop->jobs) {
      job.fn();
   }
   PlatHandle_Close(loop->wake);
   delete loop;
}

TOVIRpcLoop *
TOVIRpcLoop_Current()
{
   return currentLoop.load();
}

void
TOVIRpcLoop_Invoke(TOVIRpcLoop *loop, const std::function<void()> &fn)
{
   if (loop == nullptr) {
      fn();
      return;
   }
   std::unique_lock<std::mutex> guard(loop->lock);
   if (!loop->running || loop->owner == std::this_thread::get_id()) {
      guard.unlock();
      fn();
      return;
   }
   bool finished = false;
   loop->jobs.push_back(TOVIRpcJob{fn, &finished});
   PlatEvent_Set(loop->wake);
   loop->done.wait(guard, [&] { return finished; });
}

void
TOVIRpcLoop_Post(TOVIRpcLoop *loop, std::function<void()> fn)
{
   if (loop == nullptr) {
      fn();
      return;
   }
   std::unique_lock<std::mutex> guard(loop->lock);
   if (!loop->running || loop->owner == std::this_thread::get_id()) {
      guard.unlock();
      fn();
      return;
   }
   loop->jobs.push_back(TOVIRpcJob{std::move(fn), nullptr});
   PlatEvent_Set(loop->wake);
}

void
TOVIRpcLoop_WaitUntilRunning(TOVIRpcLoop *loop)
{
   std::unique_lock<std::mutex> guard(loop->lock);
   loop->done.wait(guard, [&] { return loop->running; });
}

bool
TOVIRpcLoop_IsLoopThread(TOVIRpcLoop *loop)
{
   std::lock_guard<std::mutex> guard(loop->lock);
   return loop->running && loop->owner == std::this_thread::get_id();
}

void
TOVIRpcLoop_RunPending(TOVIRpcLoop *loop)
{
   RunJobs(loop);
}

struct TOVIRpcTimer {
   PlatHandle timer;
   std::function<void()> fn;
};

namespace {

void
TimerFired(void *data)
{
   auto *t = static_cast<TOVIRpcTimer *>(data);
   std::function<void()> fn = std::move(t->fn);
   TOVIRpcLoop_CancelTimer(t);
   fn();
}

} // namespace

TOVIRpcTimer *
TOVIRpcLoop_AddTimer(uint32_t delayMs, std::function<void()> fn)
{
   PlatHandle handle = PlatTimer_Create(false);
   if (handle == 0) {
      return nullptr;
   }
   auto *t = new TOVIRpcTimer{handle, std::move(fn)};
   /* Relative due time in 100-nanosecond units, once. */
   if (!PlatTimer_Set(handle, -static_cast<int64_t>(delayMs > 0 ? delayMs : 1) * 10000, 0) ||
       Poll_AddCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, TimerFired, t,
                        POLL_DEVICE, static_cast<intptr_t>(handle), nullptr) != POLL_STATUS_OK) {
      PlatHandle_Close(handle);
      delete t;
      return nullptr;
   }
   return t;
}

void
TOVIRpcLoop_CancelTimer(TOVIRpcTimer *timer)
{
   if (timer == nullptr) {
      return;
   }
   Poll_RemoveCallback(LoopClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, TimerFired, timer,
                       POLL_DEVICE);
   PlatHandle_Close(timer->timer);
   delete timer;
}

bool
TOVIRpc_AttachConnectionToLoop(DBusConnection *connection, TOVIRpcLoop *loop)
{
   bool ok = true;
   TOVIRpcLoop_Invoke(loop, [&] {
      dbus_connection_set_dispatch_status_function(connection, DispatchStatusChanged, loop,
                                                   nullptr);
      if (!dbus_connection_set_watch_functions(connection, AddWatch, RemoveWatch, ToggleWatch,
                                               loop, nullptr)) {
         Log_Warning("Unable to register connection watch functions.\n");
         ok = false;
      } else if (!dbus_connection_set_timeout_functions(connection, AddTimeout, RemoveTimeout,
                                                        ToggleTimeout, loop, nullptr)) {
         Log_Warning("Unable to register connection timeout functions.\n");
         ok = false;
      }
      if (!ok) {
         dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                             nullptr);
         dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
         return;
      }
      if (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
         QueueDispatch(loop, connection);
      }
   });
   return ok;
}

void
TOVIRpc_DetachConnectionFromLoop(DBusConnection *connection)
{
   TOVIRpcLoop_Invoke(TOVIRpcLoop_Current(), [&] {
      dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
      dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
   });
}

bool
TOVIRpc_AttachServerToLoop(DBusServer *server, TOVIRpcLoop *loop)
{
   bool ok = true;
   TOVIRpcLoop_Invoke(loop, [&] {
      if (!dbus_server_set_watch_functions(server, AddWatch, RemoveWatch, ToggleWatch, loop,
                                           nullptr)) {
         Log_Warning("Unable to register server watch functions.\n");
         ok = false;
      } else if (!dbus_server_set_timeout_functions(server, AddTimeout, RemoveTimeout,
                                                    ToggleTimeout, loop, nullptr)) {
         Log_Warning("Unable to register server timeout functions.\n");
         dbus_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
         ok = false;
      }
   });
   return ok;
}

void
TOVIRpc_DetachServerFromLoop(DBusServer *server)
{
   TOVIRpcLoop_Invoke(TOVIRpcLoop_Current(), [&] {
      dbus_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
      dbus_server_set_timeout_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
   });
}
