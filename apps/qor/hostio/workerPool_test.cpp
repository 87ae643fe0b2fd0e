/*
 * workerPool_test.cpp --
 *
 *    Tests of the worker queue: items run off the caller's thread, in
 *    priority order and then in submission order, each followed by its
 *    completion; draining waits for all of them.
 */
#include "qor/hostio/workerPool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Log {
   std::mutex lock;
   std::vector<int> order;
   std::vector<std::thread::id> threads;
};

struct Item {
   Log *log;
   int id;
};

void
RunItem(void *data)
{
   Item *i = static_cast<Item *>(data);
   std::lock_guard<std::mutex> hold(i->log->lock);
   i->log->order.push_back(i->id);
   i->log->threads.push_back(std::this_thread::get_id());
}

void
CompleteItem(void *data)
{
   Item *i = static_cast<Item *>(data);
   std::lock_guard<std::mutex> hold(i->log->lock);
   i->log->order.push_back(-i->id);
}

/* Holds the worker until released, so that later items queue up behind it. */
struct Gate {
   std::mutex lock;
   std::condition_variable cv;
   bool open = false;
};

void
Wait(void *data)
{
   Gate *g = static_cast<Gate *>(data);
   std::unique_lock<std::mutex> hold(g->lock);
   g->cv.wait(hold, [g] { return g->open; });
}

}  // namespace

TEST(WorkerPool, ItemsRunByPriorityThenInOrderWithTheirCompletions)
{
   WorkerQueue *q = WorkerPool_OpenQueue(1);
   ASSERT_NE(q, nullptr);
   Gate gate;
   ASSERT_TRUE(WorkerPool_Submit(q, 0, 0, Wait, &gate, nullptr, nullptr));
   Log log;
   std::vector<Item> items = {{&log, 1}, {&log, 2}, {&log, 3}, {&log, 4}};
   const int priorities[] = {0, 5, 0, 5};
   for (size_t i = 0; i < items.size(); i++) {
      ASSERT_TRUE(WorkerPool_Submit(q, priorities[i], 7, RunItem, &items[i], CompleteItem,
                                    &items[i]));
   }
   {
      std::lock_guard<std::mutex> hold(gate.lock);
      gate.open = true;
   }
   gate.cv.notify_all();
   WorkerPool_Drain(q);
   EXPECT_EQ(log.order, (std::vector<int>{2, -2, 4, -4, 1, -1, 3, -3}));
   for (std::thread::id t : log.threads) {
      EXPECT_NE(t, std::this_thread::get_id());
   }
   WorkerPool_CloseQueue(q);
}
