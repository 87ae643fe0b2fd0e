/*
 * workerPool.cpp --
 *
 *    Worker queues (see workerPool.h): one mutex and two condition
 *    variables per queue; items wait in a priority-ordered list.
 */
#include "qor/hostio/workerPool.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"

struct WorkerItem {
   int priority;
   int group;
   WorkerFn run;
   void *runData;
   WorkerFn completion;
   void *completionData;
};

struct WorkerQueue {
   std::mutex lock;
   std::condition_variable work;      /* an item arrived, or closing */
   std::condition_variable idle;      /* an item finished */
   std::list<WorkerItem> items;       /* highest priority first, FIFO within one */
   uint64_t pending = 0;              /* queued or running */
   bool closing = false;
   std::vector<std::thread> threads;
};

namespace {

void
WorkerMain(WorkerQueue *q)
{
   std::unique_lock<std::mutex> hold(q->lock);
   for (;;) {
      q->work.wait(hold, [q] { return q->closing || !q->items.empty(); });
      if (q->items.empty()) {
         return;   /* closing with nothing left */
      }
      WorkerItem item = q->items.front();
      q->items.pop_front();
      hold.unlock();
      if (item.run != nullptr) {
         item.run(item.runData);
      }
      if (item.completion != nullptr) {
         item.completion(item.completionData);
      }
      hold.lock();
      q->pending--;
      q->idle.notify_all();
   }
}

}  // namespace

WorkerQueue *
WorkerPool_OpenQueue(int threads)
{
   WorkerQueue *q = new WorkerQueue;
   for (int i = 0; i < (threads < 1 ? 1 : threads); i++) {
      try {
         q->threads.emplace_back(WorkerMain, q);
      } catch (const std::system_error &e) {
         Log_Message("WORKER: no thread %d: %s\n", i, e.what());
         break;
      }
   }
   if (q->threads.empty()) {
      delete q;
      return nullptr;
   }
   return q;
}

bool
WorkerPool_Submit(WorkerQueue *q, int priority, int group, WorkerFn run, void *runData,
                  WorkerFn completion, void *completionData)
{
   std::lock_guard<std::mutex> hold(q->lock);
   if (q->closing) {
      return false;
   }
   auto at = q->items.begin();
   while (at != q->items.end() && at->priority >= priority) {
      ++at;
   }
   q->items.insert(at, {priority, group, run, runData, completion, completionData});
   q->pending++;
   q->work.notify_one();
   return true;
}

void
WorkerPool_Drain(WorkerQueue *q)
{
   std::unique_lock<std::mutex> hold(q->lock);
   q->idle.wait(hold, [q] { return q->pending == 0; });
}

void
WorkerPool_CloseQueue(WorkerQueue *q)
{
   if (q == nullptr) {
      return;
   }
   WorkerPool_Drain(q);
   {
      std::lock_guard<std::mutex> hold(q->lock);
      q->closing = true;
      q->work.notify_all();
   }
   for (std::thread &t : q->threads) {
      t.join();
   }
   delete q;
}
