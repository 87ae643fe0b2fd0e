/*
 * platMsgQueue.cpp --
 *
 *    Per-thread message queues. A queue is a deque of messages under its
 *    own lock plus an anonymous manual-reset event that is signalled
 *    exactly while the queue has input its thread has not looked at yet
 *    ("new input"); the wait puts that event beside the handles. The
 *    process-wide table maps native thread ids to queues and holds the
 *    hooks and the registered message names; a thread_local holder removes
 *    a thread's queue and hooks when the thread ends. A queue is freed (and
 *    its event closed) when the last reference goes, so a poster that found
 *    it just before its thread ended sets a live event.
 */
#include "platform/platMsgQueue.h"
#include "platform/platMsgQueueInt.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platEventInt.h"
#include "platform/platThread.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct PlatMsgHook {
   uint32_t threadId;
   PlatMsgHookFn fn;
};

namespace {

struct Queue;

/*
 * One sent message on its way: the sender waits on its own queue's
 * condition until done is set (under the sender queue's lock).
 */
struct Sent {
   PlatMsgSendFn fn;
   void *ctx;
   std::shared_ptr<Queue> sender;
   bool done = false;
   bool served = false;
   intptr_t result = 0;
};

struct Queue {
   uint32_t threadId = 0;
   PlatHandle input = 0;       /* signalled exactly while newInput */
   std::mutex lock;            /* guards msgs, sent and newInput */
   std::condition_variable cv; /* a send of this thread finished, or one arrived */
   std::deque<PlatMsg> msgs;
   std::deque<std::shared_ptr<Sent>> sent;   /* sent to this thread, not yet served */
   bool newInput = false;
   std::vector<PlatMsgHook *> hooks;   /* oldest first; under the table lock */

   ~Queue()
   {
      if (input != 0) {
         PlatHandle_Close(input);
      }
   }

   /* Input arrived: signal the input event (lock held). */
   void MarkNew()
   {
      if (!newInput) {
         newInput = true;
         (void)PlatEvent_Set(input);
      }
   }

   /* The thread looked at its queue (lock held). */
   void ClearNew()
   {
      if (newInput) {
         newInput = false;
         (void)PlatEvent_Reset(input);
      }
   }
};

struct Table {
   std::mutex lock;
   std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
   std::unordered_set<PlatMsgHook *> hooks;
   std::unordered_map<std::string, uint32_t> registered;
   uint32_t nextRegistered = PLAT_MSG_REGISTERED_FIRST;
};

Table &
Tab(void)
{
   static Table *table = new Table;   /* never freed: threads end at exit */
   return *table;
}

/* Tells the sender that its message was handled (or will never be). */
void
FinishSent(const std::shared_ptr<Sent> &item, bool served, intptr_t result)
{
   std::lock_guard<std::mutex> guard(item->sender->lock);
   item->served = served;
   item->result = result;
   item->done = true;
   item->sender->cv.notify_all();
}

/* Takes the queue and hooks of the calling thread away when it ends. */
struct QueueHolder {
   std::shared_ptr<Queue> queue;
   ~QueueHolder()
   {
      if (!queue) {
         return;
      }
      {
         std::lock_guard<std::mutex> guard(Tab().lock);
         auto it = Tab().queues.find(queue->threadId);
         if (it != Tab().queues.end() && it->second == queue) {
            Tab().queues.erase(it);
         }
         for (PlatMsgHook *hook : queue->hooks) {
            Tab().hooks.erase(hook);
            delete hook;
         }
         queue->hooks.clear();
      }
      /* Senders still waiting on this thread learn that nobody will serve them. */
      std::deque<std::shared_ptr<Sent>> orphans;
      {
         std::lock_guard<std::mutex> guard(queue->lock);
         orphans.swap(queue->sent);
      }
      for (const std::shared_ptr<Sent> &item : orphans) {
         FinishSent(item, false, 0);
      }
   }
};

thread_local QueueHolder holder;

std::atomic<PlatMsgPaintSource> paintSource{nullptr};

/* A WM_PAINT for a window of the calling thread that passes the filters, when one needs it. */
bool
PendingPaint(uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax, PlatMsg *msg)
{
   PlatMsgPaintSource source = paintSource.load();
   if (source == nullptr || hwnd == PLAT_MSG_THREAD_ONLY ||
       (!(filterMin == 0 && filterMax == 0) && (WM_PAINT < filterMin || WM_PAINT > filterMax))) {
      return false;
   }
   uintptr_t window = 0;
   if (!source(PlatThread_GetCurrentId(), hwnd, &window)) {
      return false;
   }
   *msg = PlatMsg{};
   msg->hwnd = window;
   msg->message = WM_PAINT;
   msg->time = (uint32_t)(PlatClock_MonotonicUs() / 1000);
   return true;
}

/*
 * Serves the messages sent to the calling thread's queue, oldest first,
 * outside its lock (a procedure may send, post and peek itself).
 */
void
ServeSent(Queue *queue)
{
   for (;;) {
      std::shared_ptr<Sent> item;
      {
         std::lock_guard<std::mutex> guard(queue->lock);
         if (queue->sent.empty()) {
            return;
         }
         item = std::move(queue->sent.front());
         queue->sent.pop_front();
      }
      intptr_t result = item->fn(item->ctx);
      FinishSent(item, true, result);
   }
}

/* The calling thread's queue, created when missing; NULL (error 8) on failure. */
Queue *
OwnQueue(void)
{
   if (holder.queue) {
      return holder.queue.get();
   }
   /* Making the event leaves the thread's last error as it was. */
   uint32_t error = PlatError_GetLast();
   PlatHandle input = PlatEvent_Create(true, false, nullptr);
   if (input == 0) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   PlatError_SetLast(error);
   auto queue = std::make_shared<Queue>();
   queue->input = input;
   queue->threadId = PlatThread_GetCurrentId();
   {
      std::lock_guard<std::mutex> guard(Tab().lock);
      Tab().queues[queue->threadId] = queue;
   }
   holder.queue = queue;
   return queue.get();
}

bool
Matches(const PlatMsg &m, uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax)
{
   if (hwnd == PLAT_MSG_THREAD_ONLY) {
      if (m.hwnd != 0) {
         return false;
      }
   } else if (hwnd != 0 && m.hwnd != hwnd) {
      return false;
   }
   if (filterMin == 0 && filterMax == 0) {
      return true;
   }
   return m.message >= filterMin && m.message <= filterMax;
}

bool
MaskWantsPosted(uint32_t wakeMask)
{
   return (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_SENDMESSAGE | QS_PAINT)) != 0;
}

/* The newest hook of the calling thread's queue, or NULL. */
PlatMsgHookFn
NewestHook(Queue *queue)
{
   std::lock_guard<std::mutex> guard(Tab().lock);
   return queue->hooks.empty() ? nullptr : queue->hooks.back()->fn;
}

uint32_t
TickCount(void)
{
   return (uint32_t)(PlatClock_MonotonicUs() / 1000);
}

/* Milliseconds left until deadlineUs (-1 = none), as a wait's time-out. */
uint32_t
RemainingMs(int64_t deadlineUs)
{
   if (deadlineUs < 0) {
      return INFINITE;
   }
   int64_t left = deadlineUs - PlatClock_MonotonicUs();
   if (left <= 0) {
      return 0;
   }
   return (uint32_t)((left + 999) / 1000);
}

}  // namespace

void
PlatMsgQueueSetPaintSource(PlatMsgPaintSource source)
{
   paintSource.store(source);
}

void
PlatMsgQueueWakeForPaint(uint32_t threadId)
{
   std::shared_ptr<Queue> queue;
   {
      std::lock_guard<std::mutex> guard(Tab().lock);
      auto it = Tab().queues.find(threadId);
      if (it != Tab().queues.end()) {
         queue = it->second;
      }
   }
   if (queue) {
      std::lock_guard<std::mutex> guard(queue->lock);
      queue->MarkNew();
   }
}

bool
PlatMsg_EnsureQueue(void)
{
   return OwnQueue() != nullptr;
}

bool
PlatMsg_PostToThread(uint32_t threadId, uintptr_t hwnd, uint32_t message, uintptr_t wParam,
                     intptr_t lParam)
{
   std::shared_ptr<Queue> queue;
   {
      std::lock_guard<std::mutex> guard(Tab().lock);
      auto it = Tab().queues.find(threadId);
      if (it != Tab().queues.end()) {
         queue = it->second;
      }
   }
   if (!queue) {
      PlatError_SetLast(ERROR_INVALID_THREAD_ID);
      return false;
   }
   PlatMsg m = {};
   m.hwnd = hwnd;
   m.message = message;
   m.wParam = wParam;
   m.lParam = lParam;
   m.time = TickCount();
   std::lock_guard<std::mutex> guard(queue->lock);
   queue->msgs.push_back(m);
   queue->MarkNew();
   return true;
}

intptr_t
PlatMsg_SendToThread(uint32_t threadId, PlatMsgSendFn fn, void *ctx, bool *served)
{
   if (served != nullptr) {
      *served = false;
   }
   if (fn == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   if (OwnQueue() == nullptr) {
      return 0;
   }
   std::shared_ptr<Queue> self = holder.queue;
   if (threadId == self->threadId) {
      if (served != nullptr) {
         *served = true;
      }
      return fn(ctx);
   }
   std::shared_ptr<Queue> target;
   {
      std::lock_guard<std::mutex> guard(Tab().lock);
      auto it = Tab().queues.find(threadId);
      if (it != Tab().queues.end()) {
         target = it->second;
      }
   }
   if (!target) {
      PlatError_SetLast(ERROR_INVALID_THREAD_ID);
      return 0;
   }
   auto item = std::make_shared<Sent>();
   item->fn = fn;
   item->ctx = ctx;
   item->sender = self;
   {
      std::lock_guard<std::mutex> guard(target->lock);
      target->sent.push_back(item);
      target->MarkNew();
      target->cv.notify_all();   /* the target may itself be waiting in a send */
   }
   /*
    * While waiting, serve what other threads send to this one, so that two
    * threads sending to each other do not wait for ever.
    */
   std::unique_lock<std::mutex> guard(self->lock);
   while (!item->done) {
      if (!self->sent.empty()) {
         guard.unlock();
         ServeSent(self.get());
         guard.lock();
         continue;
      }
      self->cv.wait(guard);
   }
   if (served != nullptr) {
      *served = item->served;
   }
   if (!item->served) {
      PlatError_SetLast(ERROR_INVALID_THREAD_ID);
   }
   return item->result;
}

bool
PlatMsg_PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam,
                          intptr_t lParam)
{
   return PlatMsg_PostToThread(threadId, 0, message, wParam, lParam);
}

void
PlatMsg_PostQuit(int exitCode)
{
   if (OwnQueue() != nullptr) {
      PlatMsg_PostToThread(PlatThread_GetCurrentId(), 0, WM_QUIT, (uintptr_t)(intptr_t)exitCode, 0);
   }
}

bool
PlatMsg_Peek(PlatMsg *msg, uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax,
             uint32_t removeFlags)
{
   if (msg == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Queue *queue = OwnQueue();
   if (queue == nullptr) {
      return false;
   }
   bool found = false;
   for (;;) {
      ServeSent(queue);
      std::lock_guard<std::mutex> guard(queue->lock);
      if (!queue->sent.empty()) {
         continue;   /* sent meanwhile: serve it before clearing "new input" */
      }
      queue->ClearNew();
      for (auto it = queue->msgs.begin(); it != queue->msgs.end(); ++it) {
         if (Matches(*it, hwnd, filterMin, filterMax)) {
            *msg = *it;
            if ((removeFlags & PM_REMOVE) != 0) {
               queue->msgs.erase(it);
            }
            found = true;
            break;
         }
      }
      break;
   }
   if (!found) {
      /* Paint comes after every posted message, and stays until the window is validated. */
      found = PendingPaint(hwnd, filterMin, filterMax, msg);
   }
   if (found) {
      PlatMsgHookFn hook = NewestHook(queue);
      if (hook != nullptr) {
         hook(HC_ACTION, removeFlags & PM_REMOVE, msg);
      }
   }
   return found;
}

int
PlatMsg_Get(PlatMsg *msg, uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax)
{
   if (msg == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return -1;
   }
   Queue *queue = OwnQueue();
   if (queue == nullptr) {
      return -1;
   }
   for (;;) {
      if (PlatMsg_Peek(msg, hwnd, filterMin, filterMax, PM_REMOVE)) {
         return msg->message == WM_QUIT ? 0 : 1;
      }
      /* The peek cleared "new input"; the input event wakes us for the next post. */
      (void)PlatWait_One(queue->input, INFINITE);
   }
}

uint32_t
PlatMsg_Register(const char *name)
{
   if (name == nullptr || name[0] == '\0') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   std::string key(name);
   std::transform(key.begin(), key.end(), key.begin(),
                  [](unsigned char c) { return (char)std::tolower(c); });
   std::lock_guard<std::mutex> guard(Tab().lock);
   auto it = Tab().registered.find(key);
   if (it != Tab().registered.end()) {
      return it->second;
   }
   if (Tab().nextRegistered > PLAT_MSG_REGISTERED_LAST) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
   }
   uint32_t number = Tab().nextRegistered++;
   Tab().registered.emplace(std::move(key), number);
   return number;
}

PlatMsgHookHandle
PlatMsg_SetGetMessageHook(PlatMsgHookFn fn, uint32_t threadId)
{
   if (fn == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if (threadId == 0 || threadId == PlatThread_GetCurrentId()) {
      if (OwnQueue() == nullptr) {
         return nullptr;
      }
      threadId = PlatThread_GetCurrentId();
   }
   std::lock_guard<std::mutex> guard(Tab().lock);
   auto it = Tab().queues.find(threadId);
   if (it == Tab().queues.end()) {
      PlatError_SetLast(ERROR_INVALID_THREAD_ID);
      return nullptr;
   }
   PlatMsgHook *hook = new PlatMsgHook{threadId, fn};
   it->second->hooks.push_back(hook);
   Tab().hooks.insert(hook);
   return hook;
}

intptr_t
PlatMsg_CallNextHook(PlatMsgHookHandle hook, int code, uintptr_t wParam, PlatMsg *msg)
{
   PlatMsgHookFn next = nullptr;
   {
      std::lock_guard<std::mutex> guard(Tab().lock);
      if (Tab().hooks.count(hook) == 0) {
         return 0;
      }
      auto q = Tab().queues.find(hook->threadId);
      if (q == Tab().queues.end()) {
         return 0;
      }
      auto &hooks = q->second->hooks;
      auto it = std::find(hooks.begin(), hooks.end(), hook);
      if (it != hooks.end() && it != hooks.begin()) {
         next = (*(it - 1))->fn;
      }
   }
   return next != nullptr ? next(code, wParam, msg) : 0;
}

bool
PlatMsg_Unhook(PlatMsgHookHandle hook)
{
   std::lock_guard<std::mutex> guard(Tab().lock);
   if (hook == nullptr || Tab().hooks.count(hook) == 0) {
      PlatError_SetLast(ERROR_INVALID_HOOK_HANDLE);
      return false;
   }
   auto q = Tab().queues.find(hook->threadId);
   if (q != Tab().queues.end()) {
      auto &hooks = q->second->hooks;
      hooks.erase(std::remove(hooks.begin(), hooks.end(), hook), hooks.end());
   }
   Tab().hooks.erase(hook);
   delete hook;
   return true;
}

uint32_t
PlatMsg_WaitForMultiple(uint32_t count, const PlatHandle *handles, uint32_t ms,
                        uint32_t wakeMask, uint32_t flags)
{
   if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) ||
       (flags & MWMO_WAITALL) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
   }
   Queue *queue = OwnQueue();
   if (queue == nullptr) {
      return WAIT_FAILED;
   }
   bool wantsInput = MaskWantsPosted(wakeMask);
   int64_t deadlineUs = ms == INFINITE ? -1
                        : ms == 0      ? 0
                                       : PlatClock_MonotonicUs() + (int64_t)ms * 1000;

   for (;;) {
      bool inputReady = false;
      if (wantsInput) {
         std::lock_guard<std::mutex> guard(queue->lock);
         inputReady = queue->newInput ||
                      ((flags & MWMO_INPUTAVAILABLE) != 0 && !queue->msgs.empty());
      }
      if (inputReady) {
         if (count > 0) {
            uint32_t r = PlatWait_Any(count, handles, 0);
            if (r != WAIT_TIMEOUT) {
               return r;
            }
         }
         return WAIT_OBJECT_0 + count;
      }
      if (ms == 0) {
         /* The queue's input event only mirrors the new-input flag just read. */
         return count > 0 ? PlatWait_Any(count, handles, 0) : WAIT_TIMEOUT;
      }

      uint32_t waitMs = RemainingMs(deadlineUs);
      uint32_t r;
      if (wantsInput) {
         r = PlatEvent_WaitAnyWithInput(count, handles, queue->input, waitMs);
      } else if (count > 0) {
         r = PlatWait_Any(count, handles, waitMs);
      } else {
         /* Nothing to wait for but the time. */
         while (waitMs == INFINITE) {
            PlatClock_SleepMs(1000000);
         }
         PlatClock_SleepMs(waitMs);
         r = WAIT_TIMEOUT;
      }
      if (r != WAIT_OBJECT_0 + count) {
         return r;
      }
      /* The queue's input event: look again under its lock. */
   }
}
