/*
 * platEvent_test.cpp --
 *
 *    Tests of events, semaphores and waits: reset semantics, time-outs,
 *    wait-any over 64 handles, waits woken from other threads, descriptors
 *    for poll(), sockets tied to events and named events in one process.
 *    Named events across processes are tested with the sync mutexes.
 */
#include "platform/platEvent.h"
#include "platform/platError.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* Closes the handles it holds when it goes. */
struct Handles {
   // Holds one entry per open, so a duplicated or reopened object appears once for each of its
   // handles and each entry is closed separately.
   std::vector<PlatHandle> list;
   // Tests declare this object before their threads, and locals go in reverse order, so on the
   // normal path the threads are joined before their handles are closed here.
   ~Handles()
   {
      for (PlatHandle h : list) {
         PlatHandle_Close(h);
      }
   }
   PlatHandle add(PlatHandle h)
   {
      // EXPECT and not ASSERT, because ASSERT needs a function returning void. A 0 is therefore
      // recorded and returned too, and the test goes on with it.
      EXPECT_NE(h, 0u);
      list.push_back(h);
      return h;
   }
};

bool
FdReadable(int fd)
{
   // A zero time-out makes this a pure test of the moment, and since nothing is read from fd it
   // can be repeated without changing the result.
   struct pollfd p = {fd, POLLIN, 0};
   // poll() also returns 1 for POLLERR, POLLHUP or POLLNVAL alone, so the POLLIN bit is tested
   // separately.
   return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::vector<std::string>
DirEntries(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   // A directory that cannot be opened gives the same empty list as one without entries; a caller
   // that must tell them apart has to expect at least one name.
   if (d == nullptr) {
      return names;
   }
   // Names come in whatever order readdir() gives them. Sort them before comparing with a list of
   // more than one name.
   while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
         names.push_back(n);
      }
   }
   closedir(d);
   return names;
}

} // namespace

TEST(PlatEvent, ManualResetStaysSignalledUntilReset)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(true, false, nullptr));
   EXPECT_EQ(PlatWait_One(ev, 0), WAIT_TIMEOUT);
   EXPECT_EQ(WAIT_TIMEOUT, 258u);
   ASSERT_TRUE(PlatEvent_Set(ev));
   ASSERT_TRUE(PlatEvent_Set(ev));
   // Repeated waits show that none of them takes a manual-reset event; an automatic-reset one
   // would time out from the second on.
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(PlatWait_One(ev, 0), WAIT_OBJECT_0);
   }
   ASSERT_TRUE(PlatEvent_Reset(ev));
   // A non-zero limit here makes the wait really run out its time, where the zero-time tests only
   // look at the state.
   EXPECT_EQ(PlatWait_One(ev, 10), WAIT_TIMEOUT);

   PlatHandle on = h.add(PlatEvent_Create(true, true, nullptr));
   // Returns at once because the event was created signalled; if initialState were ignored, this
   // would block forever.
   EXPECT_EQ(PlatWait_One(on, INFINITE), WAIT_OBJECT_0);
}

TEST(PlatEvent, AutoResetIsTakenByOneWait)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(false, false, nullptr));
   ASSERT_TRUE(PlatEvent_Set(ev));
   ASSERT_TRUE(PlatEvent_Set(ev));   /* signals while signalled are one */
   EXPECT_EQ(PlatWait_One(ev, 0), WAIT_OBJECT_0);
   EXPECT_EQ(PlatWait_One(ev, 0), WAIT_TIMEOUT);

   PlatHandle on = h.add(PlatEvent_Create(false, true, nullptr));
   EXPECT_EQ(PlatWait_One(on, 0), WAIT_OBJECT_0);
   EXPECT_EQ(PlatWait_One(on, 0), WAIT_TIMEOUT);
   ASSERT_TRUE(PlatEvent_Set(on));
   // The signal is withdrawn before any wait has seen it, so the next wait finds nothing to take.
   ASSERT_TRUE(PlatEvent_Reset(on));
   EXPECT_EQ(PlatWait_One(on, 0), WAIT_TIMEOUT);
}

TEST(PlatEvent, TimeOutIs258AfterTheTime)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(true, false, nullptr));
   // Read before the wait begins, from a clock that never steps back. Only a lower bound is
   // checked, as a busy machine may wake the thread any amount later.
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(PlatWait_One(ev, 30), 258u);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

/* One automatic-reset signal wakes exactly one of many blocked waiters. */
TEST(PlatEvent, AutoResetWakesOneWaiterPerSignal)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(false, false, nullptr));
   // Paces the signals: the main thread sets ev again only after a waiter has acknowledged the
   // last one. Without it, two sets could fall together while ev is still signalled and count as
   // one, leaving taken below 400.
   PlatHandle ack = h.add(PlatSemaphore_Create(0, 1000));
   PlatHandle quit = h.add(PlatEvent_Create(true, false, nullptr));
   constexpr int kThreads = 8, kSignals = 400;
   std::atomic<int> taken{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         // The order matters: quit has the lower index, so it wins when both are signalled, and
         // result 1 means that ev was taken. Any other result, a failure included, ends the loop.
         PlatHandle both[2] = {quit, ev};
         while (PlatWait_Any(2, both, INFINITE) == WAIT_OBJECT_0 + 1) {
            // Counted before ack is released, so once the main thread has its acknowledgement for
            // signal i it must read i + 1. A second thread woken by the same signal would push the
            // number too high.
            taken++;
            PlatSemaphore_Release(ack, 1, nullptr);
         }
      });
   }
   for (int i = 0; i < kSignals; i++) {
      ASSERT_TRUE(PlatEvent_Set(ev));
      ASSERT_EQ(PlatWait_One(ack, 10000), WAIT_OBJECT_0);
      ASSERT_EQ(taken.load(), i + 1);
   }
   // One set ends all eight threads, because quit is manual-reset and stays signalled for those
   // that look at it later.
   PlatEvent_Set(quit);
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(taken.load(), kSignals);
}

TEST(PlatEvent, ManualResetWakesEveryWaiter)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(true, false, nullptr));
   std::atomic<int> woken{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 10; t++) {
      threads.emplace_back([&] {
         if (PlatWait_One(ev, INFINITE) == WAIT_OBJECT_0) {
            woken++;
         }
      });
   }
   // Some threads may not have reached their wait yet. The event stays signalled, so late ones
   // return at once and the count is 10 in either case.
   ASSERT_TRUE(PlatEvent_Set(ev));
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(woken.load(), 10);
}

TEST(PlatWait, AnyOf64ReturnsLowestSignalledIndex)
{
   Handles h;
   PlatHandle evs[MAXIMUM_WAIT_OBJECTS];
   for (uint32_t i = 0; i < MAXIMUM_WAIT_OBJECTS; i++) {
      // Even indices are manual-reset and odd ones automatic-reset, which gives the two events
      // used below, 38 and 51, different kinds.
      evs[i] = h.add(PlatEvent_Create(i % 2 == 0, false, nullptr));
   }
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_TIMEOUT);
   EXPECT_EQ(PlatWait_Any(64, evs, 5), WAIT_TIMEOUT);

   PlatEvent_Set(evs[51]);   /* automatic reset */
   PlatEvent_Set(evs[38]);   /* manual reset */
   // Index 51 was set first, but the lowest index decides, not the order of signalling. The wait
   // must also leave 51 untaken, which shows once 38 is reset.
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_OBJECT_0 + 38);
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_OBJECT_0 + 38);   /* manual: not taken */
   PlatEvent_Reset(evs[38]);
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_OBJECT_0 + 51);
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_TIMEOUT);        /* automatic: taken */
}

TEST(PlatWait, AnyWokenFromAnotherThread)
{
   Handles h;
   PlatHandle evs[MAXIMUM_WAIT_OBJECTS];
   for (uint32_t i = 0; i < MAXIMUM_WAIT_OBJECTS; i++) {
      evs[i] = h.add(PlatEvent_Create(false, false, nullptr));
   }
   // The last, the first and a middle index, so that a wake-up is matched to the right handle at
   // both ends of the array.
   for (uint32_t target : {63u, 0u, 17u}) {
      // The set may come before or after the wait begins, and both orders must pass. The lambda
      // refers to the loop's target, so the join has to stay inside the loop body.
      std::thread setter([&] { PlatEvent_Set(evs[target]); });
      EXPECT_EQ(PlatWait_Any(64, evs, INFINITE), WAIT_OBJECT_0 + target);
      setter.join();
   }
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_TIMEOUT);
}

/*
 * Two threads hand a turn back and forth many times through waits on
 * anonymous objects alone (which sleep instead of polling), each turn also
 * signalling a second object of the waiter's: no turn is lost or doubled,
 * whichever of the two objects a wake-up finds first.
 */
TEST(PlatWait, HandOffThroughWaitsOnAnonymousObjects)
{
   struct Case {
      const char *name;
      bool semaphore;
   };
   for (const Case &c : {Case{"automatic-reset events", false}, Case{"semaphores", true}}) {
      SCOPED_TRACE(c.name);
      Handles h;
      auto make = [&] {
         // The maximum of 1048576 is far above the 2000 releases of a run, so no release can fail
         // for exceeding it.
         return h.add(c.semaphore ? PlatSemaphore_Create(0, 1 << 20)
                                  : PlatEvent_Create(false, false, nullptr));
      };
      auto signal = [&](PlatHandle x) {
         return c.semaphore ? PlatSemaphore_Release(x, 1, nullptr) : PlatEvent_Set(x);
      };
      PlatHandle ping = make(), pong = make(), extra = make();
      constexpr int kRounds = 2000;
      std::thread other([&] {
         for (int i = 0; i < kRounds; i++) {
            // The limit keeps a lost turn from hanging the test: this thread gives up after ten
            // seconds.
            if (PlatWait_One(ping, 10000) != WAIT_OBJECT_0) {
               return;
            }
            // Signalled ahead of pong, so the main thread may wake for extra alone, before its
            // turn has come, and must then go back to sleep without losing pong.
            signal(extra);
            signal(pong);
         }
      });
      PlatHandle both[2] = {pong, extra};
      int pongs = 0, extras = 0;
      for (int i = 0; i < kRounds && pongs == i; i++) {
         ASSERT_TRUE(signal(ping));
         for (;;) {
            uint32_t r = PlatWait_Any(2, both, 10000);
            ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) << r;
            // Only pong ends a round. It has the lower index, so when both are signalled extra
            // stays behind for a later wait or for the drain after the loop.
            if (r == WAIT_OBJECT_0) {
               pongs++;
               break;
            }
            extras++;
         }
      }
      other.join();
      // Done after the join, when no further signal can arrive, so this collects exactly what the
      // rounds left behind.
      while (PlatWait_One(extra, 0) == WAIT_OBJECT_0) {
         extras++;
      }
      EXPECT_EQ(pongs, kRounds);
      EXPECT_EQ(PlatWait_Any(2, both, 0), WAIT_TIMEOUT);
      // A semaphore keeps every release, so the total is exact. Sets of an event merge: if two
      // rounds both end on pong while extra is still signalled, their two sets are taken as one.
      // Hence only a range from 1 to 2000 holds for events.
      if (c.semaphore) {
         EXPECT_EQ(extras, kRounds);
      } else {
         EXPECT_GE(extras, 1);
         EXPECT_LE(extras, kRounds);
      }
   }
}

TEST(PlatWait, BadArgumentsAndHandles)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(true, true, nullptr));
   // One entry more than a wait accepts, so that a count of 65 is refused for its size while the
   // array really has 65 valid handles.
   PlatHandle evs[MAXIMUM_WAIT_OBJECTS + 1];
   for (auto &e : evs) {
      e = ev;   /* the same handle may appear more than once */
   }
   EXPECT_EQ(PlatWait_Any(64, evs, 0), WAIT_OBJECT_0);
   EXPECT_EQ(PlatWait_Any(65, evs, 0), WAIT_FAILED);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_EQ(PlatWait_Any(0, evs, 0), WAIT_FAILED);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);

   // Kept out of h, because it is closed here by hand and the test needs its number to be stale.
   PlatHandle gone = PlatEvent_Create(true, true, nullptr);
   ASSERT_TRUE(PlatHandle_Close(gone));
   EXPECT_FALSE(PlatHandle_IsValid(gone));
   EXPECT_FALSE(PlatHandle_Close(gone));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
   EXPECT_EQ(PlatWait_One(gone, 0), WAIT_FAILED);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
   PlatHandle pair[2] = {ev, gone};
   // The first handle is signalled, yet the stale second one fails the whole call instead of index
   // 0 being returned.
   EXPECT_EQ(PlatWait_Any(2, pair, 0), WAIT_FAILED);
   EXPECT_FALSE(PlatEvent_Set(gone));
   EXPECT_FALSE(PlatEvent_Set(0));
   EXPECT_FALSE(PlatEvent_Set((PlatHandle)-1));
   EXPECT_EQ(PlatHandle_GetFd(gone), -1);
}

TEST(PlatHandle, DuplicateKeepsTheObject)
{
   // Neither handle goes into a Handles object, as the order in which the two are closed is what
   // is tested.
   PlatHandle ev = PlatEvent_Create(true, false, nullptr);
   PlatHandle dup = PlatHandle_Duplicate(ev);
   ASSERT_NE(dup, 0u);
   EXPECT_NE(dup, ev);
   ASSERT_TRUE(PlatHandle_Close(ev));
   // WAIT_TIMEOUT and not WAIT_FAILED: the object is still there, unsignalled, after the handle it
   // was created with is closed.
   EXPECT_EQ(PlatWait_One(dup, 0), WAIT_TIMEOUT);
   std::thread setter([&] { PlatEvent_Set(dup); });
   EXPECT_EQ(PlatWait_One(dup, INFINITE), WAIT_OBJECT_0);
   setter.join();
   EXPECT_TRUE(PlatHandle_Close(dup));
}

TEST(PlatEvent, DescriptorIsReadableExactlyWhileSignalled)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(false, false, nullptr));
   int fd = PlatHandle_GetFd(ev);
   ASSERT_GE(fd, 0);
   EXPECT_FALSE(FdReadable(fd));
   PlatEvent_Set(ev);
   // Two sets followed by one wait must leave the descriptor unreadable, so it has to follow the
   // event's state and not the number of sets.
   PlatEvent_Set(ev);
   EXPECT_TRUE(FdReadable(fd));
   EXPECT_TRUE(FdReadable(fd));   /* poll() does not take the event */
   EXPECT_EQ(PlatWait_One(ev, 0), WAIT_OBJECT_0);
   EXPECT_FALSE(FdReadable(fd));

   // With a count of 2, the first wait leaves 1 and the descriptor stays readable; the second
   // leaves 0 and it no longer is.
   PlatHandle sem = h.add(PlatSemaphore_Create(2, 5));
   int semFd = PlatHandle_GetFd(sem);
   EXPECT_TRUE(FdReadable(semFd));
   EXPECT_EQ(PlatWait_One(sem, 0), WAIT_OBJECT_0);
   EXPECT_TRUE(FdReadable(semFd));
   EXPECT_EQ(PlatWait_One(sem, 0), WAIT_OBJECT_0);
   EXPECT_FALSE(FdReadable(semFd));
}

/*
 * A state set while nobody held or polled the descriptor shows on it once
 * it is taken; a wait from another thread still wakes on a later set.
 */
TEST(PlatEvent, DescriptorTakenLaterShowsTheStateSetBefore)
{
   Handles h;
   PlatHandle ev = h.add(PlatEvent_Create(true, false, nullptr));
   PlatEvent_Set(ev);
   PlatEvent_Reset(ev);
   PlatEvent_Set(ev);
   // Asked for only after set, reset and set, so the descriptor has to start from the current
   // state, and from here on follow later changes such as the reset below.
   int fd = PlatHandle_GetFd(ev);
   EXPECT_TRUE(FdReadable(fd));
   PlatEvent_Reset(ev);
   EXPECT_FALSE(FdReadable(fd));

   PlatHandle sem = h.add(PlatSemaphore_Create(0, 3));
   ASSERT_TRUE(PlatSemaphore_Release(sem, 2, nullptr));
   int semFd = PlatHandle_GetFd(sem);
   EXPECT_TRUE(FdReadable(semFd));

   // This event's descriptor is never asked for, so the waits are tested without one. The rounds
   // show that a wake-up leaves the event ready to be used again.
   PlatHandle quiet = h.add(PlatEvent_Create(false, false, nullptr));
   for (int round = 0; round < 3; round++) {
      std::thread setter([&] { PlatEvent_Set(quiet); });
      EXPECT_EQ(PlatWait_One(quiet, INFINITE), WAIT_OBJECT_0);
      setter.join();
      EXPECT_EQ(PlatWait_One(quiet, 0), WAIT_TIMEOUT);
   }
}

TEST(PlatSemaphore, CountsAndMaximum)
{
   Handles h;
   // An initial count above the maximum, and below a maximum of 0, are both refused; these results
   // are not added to h, since add() expects a real handle.
   EXPECT_EQ(PlatSemaphore_Create(2, 1), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_EQ(PlatSemaphore_Create(0, 0), 0u);
   PlatHandle sem = h.add(PlatSemaphore_Create(1, 3));
   int32_t previous = -1;
   // The count goes from 1 to 3, exactly the maximum, and previous receives the 1 from before the
   // release.
   ASSERT_TRUE(PlatSemaphore_Release(sem, 2, &previous));
   EXPECT_EQ(previous, 1);
   // 3 + 1 would pass the maximum of 3. The count must stay at 3 after this failure, which the
   // three successful waits and the time-out below confirm.
   EXPECT_FALSE(PlatSemaphore_Release(sem, 1, &previous));
   EXPECT_EQ(PlatError_GetLast(), ERROR_TOO_MANY_POSTS);
   EXPECT_FALSE(PlatSemaphore_Release(sem, 0, nullptr));
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(PlatWait_One(sem, 0), WAIT_OBJECT_0);
   }
   EXPECT_EQ(PlatWait_One(sem, 0), WAIT_TIMEOUT);
   EXPECT_FALSE(PlatEvent_Set(sem));   /* not an event */
}

/* Every released count is taken exactly once by contending consumers. */
TEST(PlatSemaphore, ProducersAndConsumers)
{
   Handles h;
   PlatHandle sem = h.add(PlatSemaphore_Create(0, 1 << 30));
   constexpr int kProducers = 4, kConsumers = 6, kEach = 3000;
   std::atomic<int> consumed{0};
   std::vector<std::thread> threads;
   for (int c = 0; c < kConsumers; c++) {
      threads.emplace_back([&] {
         // All consumers stop by the shared total of 4 * 3000 = 12000, not by a share of their
         // own, since how the counts fall among them is not fixed.
         while (consumed.load() < kProducers * kEach) {
            // The short limit lets a consumer look at the total again. With an endless wait, those
            // asleep when another takes the last count would never finish.
            if (PlatWait_One(sem, 20) == WAIT_OBJECT_0) {
               consumed++;
            }
         }
      });
   }
   for (int p = 0; p < kProducers; p++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kEach; i++) {
            PlatSemaphore_Release(sem, 1, nullptr);
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(consumed.load(), kProducers * kEach);
   // Together with the exact total, this shows that no count was taken twice and none was left
   // over.
   EXPECT_EQ(PlatWait_One(sem, 0), WAIT_TIMEOUT);
}

TEST(PlatEvent, TiedSocketEndsTheWaitWithoutChangingTheEvent)
{
   Handles h;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   PlatHandle ev = h.add(PlatEvent_Create(false, false, nullptr));
   PlatHandle other = h.add(PlatEvent_Create(false, false, nullptr));
   ASSERT_TRUE(PlatEvent_TieFd(ev, sv[0], POLLIN));
   // The tied event is at index 1, so the result also shows that the socket's readiness is
   // reported at its event's index.
   PlatHandle both[2] = {other, ev};
   EXPECT_EQ(PlatWait_Any(2, both, 0), WAIT_TIMEOUT);

   std::thread writer([&] { ASSERT_EQ(write(sv[1], "x", 1), 1); });
   EXPECT_EQ(PlatWait_Any(2, both, INFINITE), WAIT_OBJECT_0 + 1);
   writer.join();
   // The byte was never read, so the socket is still ready and even an automatic-reset event ends
   // a second wait.
   EXPECT_EQ(PlatWait_One(ev, 0), WAIT_OBJECT_0);   /* still readable */
   // Untied before the socket is closed below, so the event does not keep a descriptor number that
   // may be given to another file.
   ASSERT_TRUE(PlatEvent_TieFd(ev, -1, 0));
   EXPECT_EQ(PlatWait_One(ev, 0), WAIT_TIMEOUT);    /* the event itself never was set */

   PlatHandle sem = h.add(PlatSemaphore_Create(0, 1));
   EXPECT_FALSE(PlatEvent_TieFd(sem, sv[0], POLLIN));
   close(sv[0]);
   close(sv[1]);
}

TEST(PlatWait, ExtraDescriptorsComeAfterHandles)
{
   Handles h;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   PlatHandle ev = h.add(PlatEvent_Create(true, false, nullptr));
   // In a fresh socket pair, sv[1] can be written at once, while sv[0] becomes readable only when
   // something is written to sv[1].
   PlatWaitFd fds[2] = {{sv[0], POLLIN, 0}, {sv[1], POLLOUT, 0}};

   EXPECT_EQ(PlatWait_AnyOrFds(1, &ev, 1, fds, 0), WAIT_TIMEOUT);
   uint32_t r = PlatWait_AnyOrFds(1, &ev, 2, fds, 0);
   // One handle plus descriptor index 1 gives 1 + 1 = 2; sv[0] has nothing to read yet and is
   // passed over.
   EXPECT_EQ(r, WAIT_OBJECT_0 + 2);
   EXPECT_TRUE(fds[1].revents & POLLOUT);
   EXPECT_EQ(fds[0].revents, 0);

   ASSERT_EQ(write(sv[1], "x", 1), 1);
   // Without handles the result is the descriptor's own index. Both are ready now, and the lower
   // one is returned.
   EXPECT_EQ(PlatWait_AnyOrFds(0, nullptr, 2, fds, INFINITE), WAIT_OBJECT_0 + 0);
   EXPECT_TRUE(fds[0].revents & POLLIN);
   PlatEvent_Set(ev);
   // Both descriptors are still ready, since nothing was read, but the handle comes first.
   EXPECT_EQ(PlatWait_AnyOrFds(1, &ev, 2, fds, INFINITE), WAIT_OBJECT_0);
   close(sv[0]);
   close(sv[1]);
}

TEST(PlatEventNamed, CreateTwiceOpensTheSameEvent)
{
   // Declared before h and so destroyed after it: the named events are closed while their root
   // still exists.
   TempRoot root;
   Handles h;
   PlatHandle a = h.add(PlatEvent_Create(false, false, "Local\\lock.1a"));
   // Has to be read directly after the create, before another call replaces the thread's last
   // error.
   EXPECT_EQ(PlatError_GetLast(), ERROR_SUCCESS);
   /* The second creator's mode and state are ignored: it is the same event. */
   PlatHandle b = h.add(PlatEvent_Create(true, true, "Local\\lock.1a"));
   EXPECT_EQ(PlatError_GetLast(), ERROR_ALREADY_EXISTS);
   // If the second create had applied its initialState of true, this wait would succeed.
   EXPECT_EQ(PlatWait_One(a, 0), WAIT_TIMEOUT);
   PlatHandle c = h.add(PlatEvent_Open("Local\\lock.1a"));

   // Set through b, taken through c and then gone for a: the three handles share one state, and
   // the mode is still the automatic reset of the first create.
   ASSERT_TRUE(PlatEvent_Set(b));
   EXPECT_EQ(PlatWait_One(c, 0), WAIT_OBJECT_0);   /* automatic reset: taken */
   EXPECT_EQ(PlatWait_One(a, 0), WAIT_TIMEOUT);

   std::thread setter([&] { PlatEvent_Set(c); });
   EXPECT_EQ(PlatWait_One(a, INFINITE), WAIT_OBJECT_0);
   setter.join();

   /* A different name is a different event. */
   PlatHandle d = h.add(PlatEvent_Create(true, false, "Local\\lock.1b"));
   PlatEvent_Set(a);
   EXPECT_EQ(PlatWait_One(d, 0), WAIT_TIMEOUT);
}

TEST(PlatEventNamed, ForgottenWhenTheLastHandleCloses)
{
   TempRoot root;
   EXPECT_EQ(PlatEvent_Open("nobody"), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);

   // The name holds a slash and a space, which must not keep it from being created, found again
   // and removed.
   PlatHandle a = PlatEvent_Create(true, true, "gen/x y");
   ASSERT_NE(a, 0u);
   PlatHandle b = PlatEvent_Open("gen/x y");
   ASSERT_NE(b, 0u);
   EXPECT_EQ(PlatWait_One(b, 0), WAIT_OBJECT_0);
   PlatHandle_Close(a);
   EXPECT_EQ(PlatWait_One(b, 0), WAIT_OBJECT_0);   /* b still holds it */
   PlatHandle_Close(b);
   // With b closed, nothing of the event is left in the directory; only the .lock entry remains.
   EXPECT_EQ(DirEntries(root.path("events")), std::vector<std::string>{".lock"});

   EXPECT_EQ(PlatEvent_Open("gen/x y"), 0u);
   PlatHandle again = PlatEvent_Create(true, false, "gen/x y");
   EXPECT_EQ(PlatError_GetLast(), ERROR_SUCCESS);
   // The old event was signalled when it went. Had its state survived, this wait would succeed.
   EXPECT_EQ(PlatWait_One(again, 0), WAIT_TIMEOUT);   /* a new event, not signalled */
   PlatHandle_Close(again);
}

TEST(PlatEventNamed, LongNamesStayDistinct)
{
   TempRoot root;
   Handles h;
   // At 401 characters the names exceed the 255 bytes Linux file systems commonly allow for a file
   // name, and they differ only in the last one, so merely cutting them short would make them the
   // same event.
   std::string base(400, 'n');
   PlatHandle a = h.add(PlatEvent_Create(true, false, (base + "a").c_str()));
   PlatHandle b = h.add(PlatEvent_Create(true, false, (base + "b").c_str()));
   // Success and not ERROR_ALREADY_EXISTS: the second create did not find the first event.
   EXPECT_EQ(PlatError_GetLast(), ERROR_SUCCESS);
   PlatEvent_Set(a);
   EXPECT_EQ(PlatWait_One(b, 0), WAIT_TIMEOUT);
   EXPECT_EQ(PlatWait_One(a, 0), WAIT_OBJECT_0);
   EXPECT_EQ(PlatEvent_Create(true, false, ""), 0u);
}

TEST(PlatEventNamed, WaitAnyMixesNamedAndAnonymous)
{
   TempRoot root;
   Handles h;
   PlatHandle evs[3] = {h.add(PlatEvent_Create(false, false, nullptr)),
                        h.add(PlatEvent_Create(false, false, "mixed")),
                        h.add(PlatEvent_Create(true, false, nullptr))};
   // A second handle to the event at index 1, so the set reaches the waiter through another handle
   // than the one it waits on.
   PlatHandle other = h.add(PlatEvent_Open("mixed"));
   std::thread setter([&] { PlatEvent_Set(other); });
   EXPECT_EQ(PlatWait_Any(3, evs, INFINITE), WAIT_OBJECT_0 + 1);
   setter.join();
   // The wait above took the named event, and the two anonymous ones were never set.
   EXPECT_EQ(PlatWait_Any(3, evs, 0), WAIT_TIMEOUT);
}
