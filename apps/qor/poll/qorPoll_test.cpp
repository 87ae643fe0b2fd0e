/*
 * qorPoll_test.cpp --
 *
 *    Tests of the VM process's poll implementation over real handles and
 *    sockets: timer order on a clock the tests step by hand, the early
 *    periodic rule, removal from inside a pass and while a call waits for
 *    its lock, the per-class handle limit, time-source timers and the
 *    deadline hook, socket callbacks against poll(2), the power-off sweep,
 *    the machine lock, the multithreaded mode with bound classes, calls
 *    handed to the thread that polls the real-time class, and the wait for
 *    a change that runs its class's callbacks.
 */
#include "qor/poll/qorPoll.h"

#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "qor/poll/mainCall.h"
#include "qor/locks/qorLocks.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const PollClassSet kMain = PollClassSet_Singleton(POLL_CS_MAIN);

int64_t fakeNow;
int64_t FakeClock() { return fakeNow; }
int64_t fakeSource;
int64_t FakeSource() { return fakeSource; }

std::vector<std::string> calls;

/* A callback whose client data is its name. */
void
Named(void *data)
{
   calls.push_back(static_cast<const char *>(data));
}

class QorPoll : public ::testing::Test {
protected:
   void SetUp() override
   {
      VThread_Init(0, "qor");
      UserSync_Init();
      fakeNow = 1000000;
      fakeSource = 5000000;
      calls.clear();
      QorPollSetClock(FakeClock);
      Poll_InitWithImpl(&qorPollImpl);
   }
   void TearDown() override
   {
      Poll_Exit();
      QorPollSetClock(nullptr);
      for (PlatHandle h : handles_) {
         PlatHandle_Close(h);
      }
      for (int fd : fds_) {
         close(fd);
      }
   }
   PlatHandle Event(bool signalled)
   {
      PlatHandle h = PlatEvent_Create(true, signalled, nullptr);
      handles_.push_back(h);
      return h;
   }
   /* One pass of class 0 that does not wait. */
   static void Pass(int pollClass = POLL_CS_MAIN) { Poll_LoopOnce(pollClass, 0, nullptr); }

   TempRoot root_;
   std::vector<PlatHandle> handles_;
   std::vector<int> fds_;
};

TEST_F(QorPoll, TimersWithOneDeadlineFireInReverseOrderOfRegistration)
{
   for (const char *name : {"a", "b", "c"}) {
      Poll_AddCallback(kMain, 0, Named, (void *)name, POLL_REALTIME, 100, nullptr);
   }
   Poll_AddCallback(kMain, 0, Named, (void *)"later", POLL_REALTIME, 101, nullptr);
   Pass();
   EXPECT_TRUE(calls.empty());
   fakeNow += 100;
   Pass();
   EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), calls);
   fakeNow += 1;
   Pass();
   Pass();
   EXPECT_EQ((std::vector<std::string>{"c", "b", "a", "later"}), calls);
}

TEST_F(QorPoll, APeriodicTimerFiresUpToTwoMillisecondsEarlyAndAOneShotDoesNot)
{
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"periodic", POLL_REALTIME, 10000,
                    nullptr);
   Poll_AddCallback(kMain, 0, Named, (void *)"once", POLL_REALTIME, 10000, nullptr);
   fakeNow += 8500;   /* both are due in 1.5 ms */
   Pass();
   EXPECT_EQ(std::vector<std::string>{"periodic"}, calls);
   fakeNow += 1500;
   Pass();
   EXPECT_EQ((std::vector<std::string>{"periodic", "once"}), calls);
   /* The period counts from the early call; a short period still fires once a pass. */
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"short", POLL_REALTIME, 500,
                    nullptr);
   calls.clear();
   Pass();
   EXPECT_EQ(std::vector<std::string>{"short"}, calls);
   EXPECT_TRUE(Poll_RemoveCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"short",
                                   POLL_REALTIME));
   EXPECT_TRUE(Poll_RemoveCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"periodic",
                                   POLL_REALTIME));
   EXPECT_FALSE(Poll_RemoveCallback(kMain, 0, Named, (void *)"once", POLL_REALTIME));
}

int reregistered;

void
RegisterAgain(void *)
{
   reregistered++;
   Poll_AddCallback(kMain, 0, RegisterAgain, nullptr, POLL_REALTIME, 10, nullptr);
}

TEST_F(QorPoll, AOneShotThatRegistersItselfAgainStaysRegistered)
{
   reregistered = 0;
   Poll_AddCallback(kMain, 0, RegisterAgain, nullptr, POLL_REALTIME, 10, nullptr);
   for (int i = 1; i <= 3; i++) {
      fakeNow += 10;
      Pass();
      EXPECT_EQ(i, reregistered);
   }
   EXPECT_TRUE(Poll_RemoveCallback(kMain, 0, RegisterAgain, nullptr, POLL_REALTIME));
   fakeNow += 10;
   Pass();
   EXPECT_EQ(3, reregistered);
}

/*
 * A script of one-shot timers of both clocks in class 0, many of one
 * deadline, added and removed between passes and from inside the callbacks
 * of a pass. What each timer does when it fires follows from its number
 * alone, so a plain model can play the same script: in each pass the
 * time-source timers fire before the real-time ones, each set by deadline
 * and, among equal deadlines, the later addition first; only timers added
 * before the pass began fire in it, and a removal stops any later call.
 */
struct ScriptStep {
   std::vector<std::pair<bool, int64_t>> adds;   /* (time source, delay) */
   int remove = -1;                               /* a timer's number, or -1 */
};

ScriptStep
ScriptPlan(int id, int count)
{
   uint32_t h = (uint32_t)id * 2654435761u;
   ScriptStep step;
   if ((h >> 4) % 3 == 0) {
      step.adds.push_back({((h >> 8) & 1) != 0, (int64_t)((h >> 12) % 4) * 100});
   }
   if ((h >> 6) % 5 == 0) {
      step.adds.push_back({((h >> 9) & 1) != 0, (int64_t)((h >> 14) % 3) * 100});
   }
   if ((h >> 16) % 3 == 0) {
      step.remove = (int)((h >> 18) % (uint32_t)count);
   }
   return step;
}

/* The log: a firing as its number, a removal as -1 - 2 * number - (whether it was registered). */
int
RemovalMark(int id, bool found)
{
   return -1 - 2 * id - (found ? 1 : 0);
}

struct ScriptTimer {
   int id;
   bool source;
   int64_t deadline;
   bool live;   /* registered and not yet fired or removed */
};

std::deque<ScriptTimer> scriptTimers;
std::vector<int> scriptLog;

void ScriptFire(void *data);

void
ScriptAdd(bool source, int64_t delay)
{
   scriptTimers.push_back({(int)scriptTimers.size(), source, 0, true});
   ScriptTimer *t = &scriptTimers.back();
   if (source) {
      t->deadline = fakeSource + delay;
      Poll_AddSourceTimer(ScriptFire, t, delay, false, nullptr);
   } else {
      t->deadline = fakeNow + delay;
      Poll_AddCallback(kMain, 0, ScriptFire, t, POLL_REALTIME, delay, nullptr);
   }
}

void
ScriptRemove(int id)
{
   ScriptTimer *t = &scriptTimers[id];
   bool found = t->source ? Poll_RemoveSourceTimer(ScriptFire, t, false)
                          : Poll_RemoveCallback(kMain, 0, ScriptFire, t, POLL_REALTIME);
   scriptLog.push_back(RemovalMark(id, found));
}

void
ScriptFire(void *data)
{
   auto *t = static_cast<ScriptTimer *>(data);
   scriptLog.push_back(t->id);
   ScriptStep step = ScriptPlan(t->id, (int)scriptTimers.size());
   for (auto [source, delay] : step.adds) {
      ScriptAdd(source, delay);
   }
   if (step.remove >= 0) {
      ScriptRemove(step.remove);
   }
}

/* The model's run of the same script. */
struct ScriptModel {
   std::vector<ScriptTimer> timers;
   std::vector<int> log;
   int64_t now;
   int64_t source;

   void Add(bool isSource, int64_t delay)
   {
      timers.push_back({(int)timers.size(), isSource, (isSource ? source : now) + delay, true});
   }
   void Remove(int id)
   {
      log.push_back(RemovalMark(id, timers[id].live));
      timers[id].live = false;
   }
   void Pass()
   {
      const int before = (int)timers.size();
      for (bool isSource : {true, false}) {
         for (;;) {
            int best = -1;
            for (int i = 0; i < before; i++) {
               const ScriptTimer &t = timers[i];
               if (t.live && t.source == isSource && t.deadline <= (isSource ? source : now) &&
                   (best < 0 || t.deadline <= timers[best].deadline)) {
                  best = i;   /* the later of equal deadlines */
               }
            }
            if (best < 0) {
               break;
            }
            timers[best].live = false;
            log.push_back(best);
            ScriptStep step = ScriptPlan(best, (int)timers.size());
            for (auto [s, delay] : step.adds) {
               Add(s, delay);
            }
            if (step.remove >= 0) {
               Remove(step.remove);
            }
         }
      }
   }
};

TEST_F(QorPoll, TimersAddedAndRemovedAroundAndDuringPassesFireByDeadlineAndNewestFirst)
{
   ASSERT_TRUE(Poll_SetTimeSourceHooks(FakeSource, nullptr, nullptr));
   scriptTimers.clear();
   scriptLog.clear();
   ScriptModel model{{}, {}, fakeNow, fakeSource};
   auto add = [&](int i) {
      uint32_t h = (uint32_t)i * 2246822519u;
      bool source = (h >> 7) % 3 == 0;
      int64_t delay = (int64_t)((h >> 11) % 8) * 100;
      ScriptAdd(source, delay);
      model.Add(source, delay);
   };
   for (int i = 0; i < 300; i++) {
      add(i);
   }
   auto anyLive = [&] {
      return std::any_of(model.timers.begin(), model.timers.end(),
                         [](const ScriptTimer &t) { return t.live; });
   };
   for (int pass = 0; pass < 30 || (pass < 200 && anyLive()); pass++) {
      fakeNow += 100;
      fakeSource += 100;
      model.now = fakeNow;
      model.source = fakeSource;
      /* Between passes: newer timers of deadlines already placed, and removals of either kind. */
      if (pass < 30) {
         for (int i = 0; i < 6; i++) {
            add(1000 + pass * 6 + i);
         }
         int victim = (int)(((uint32_t)pass * 40503u) % (uint32_t)scriptTimers.size());
         ScriptRemove(victim);
         model.Remove(victim);
      }
      Pass();
      model.Pass();
      ASSERT_EQ(model.timers.size(), scriptTimers.size());
      auto [ours, theirs] = std::mismatch(scriptLog.begin(), scriptLog.end(), model.log.begin(),
                                          model.log.end());
      ASSERT_TRUE(ours == scriptLog.end() && theirs == model.log.end())
         << "pass " << pass << ": entry " << (ours - scriptLog.begin()) << " of the log is "
         << (ours != scriptLog.end() ? std::to_string(*ours) : "missing") << ", expected "
         << (theirs != model.log.end() ? std::to_string(*theirs) : "nothing");
   }
   /* The script did what it is for: ties, additions and removals inside passes, and an end. */
   int fired = (int)std::count_if(model.log.begin(), model.log.end(), [](int v) { return v >= 0; });
   int removed = (int)std::count_if(model.log.begin(), model.log.end(),
                                    [](int v) { return v < 0 && (-1 - v) % 2 == 1; });
   EXPECT_GT(model.timers.size(), 600u);
   EXPECT_GT(fired, 400);
   EXPECT_GT(removed, 50);
   EXPECT_FALSE(anyLive());
}

/*
 * Classes 0 and 1 are both unbound; class 1 is not polled while class 0's
 * passes run. Meanwhile a timer of class 1 is removed (class 0's passes
 * drop it from class 1's pending list, and its memory serves class 0's next
 * timer), and a periodic timer of both classes fires in class 0, which
 * moves its deadline while its node in class 1 is still pending. Class 1's
 * passes fire what is left of its own, the periodic one by its new deadline.
 */
TEST_F(QorPoll, TimersPendingInAClassThatIsNotPolledKeepTheirOrder)
{
   const PollClassSet busy = PollClassSet_Singleton(QORPOLL_CS_BUSY);
   Poll_AddCallback(busy, 0, Named, (void *)"removed", POLL_REALTIME, 100, nullptr);
   Poll_AddCallback(busy, 0, Named, (void *)"kept", POLL_REALTIME, 100, nullptr);
   EXPECT_TRUE(Poll_RemoveCallback(busy, 0, Named, (void *)"removed", POLL_REALTIME));
   Pass();
   Poll_AddCallback(kMain, 0, Named, (void *)"main", POLL_REALTIME, 50, nullptr);
   fakeNow += 100;
   Pass(QORPOLL_CS_BUSY);
   EXPECT_EQ(std::vector<std::string>{"kept"}, calls);
   Pass();
   EXPECT_EQ((std::vector<std::string>{"kept", "main"}), calls);

   calls.clear();
   PollClassSet both = kMain;
   both.bits[0] |= 1u << QORPOLL_CS_BUSY;
   Poll_AddCallback(both, POLL_FLAG_PERIODIC, Named, (void *)"periodic", POLL_REALTIME, 1000,
                    nullptr);
   Poll_AddCallback(busy, 0, Named, (void *)"1500", POLL_REALTIME, 1500, nullptr);
   Poll_AddCallback(busy, 0, Named, (void *)"2500", POLL_REALTIME, 2500, nullptr);
   fakeNow += 1000;
   Pass();   /* the periodic timer now falls due at +2000 */
   EXPECT_EQ(std::vector<std::string>{"periodic"}, calls);
   calls.clear();
   fakeNow += 2000;
   Pass(QORPOLL_CS_BUSY);
   EXPECT_EQ((std::vector<std::string>{"1500", "periodic", "2500"}), calls);
   EXPECT_TRUE(Poll_RemoveCallback(both, POLL_FLAG_PERIODIC, Named, (void *)"periodic",
                                   POLL_REALTIME));
}

/* A timer that one of several threads adds while the main thread polls. */
struct RaceTimer {
   int thread;
   int seq;            /* its place among its thread's additions */
   int64_t deadline;
   bool removed;       /* its thread's removal found it */
   int firedPass;
   int fired;
};

int racePass;
std::vector<RaceTimer *> raceLog;

void
RaceFire(void *data)
{
   auto *t = static_cast<RaceTimer *>(data);
   t->firedPass = racePass;
   t->fired++;
   raceLog.push_back(t);
}

/*
 * Threads add due timers of a few deadlines to class 0 and remove some of
 * their own while the main thread polls it in multithreaded mode: each timer
 * either fires once or was removed, and each pass fires by deadline, a
 * thread's later addition first among its equal deadlines.
 */
TEST_F(QorPoll, TimersAddedAndRemovedFromOtherThreadsFireOnceAndInOrder)
{
   Poll_StartMultithreaded();
   constexpr int kThreads = 4;
   constexpr int kPerThread = 400;
   std::vector<RaceTimer> timers(kThreads * kPerThread);
   std::atomic<int> running{kThreads};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kPerThread; i++) {
            RaceTimer *timer = &timers[t * kPerThread + i];
            int64_t delay = -100 * (int64_t)(((uint32_t)(t * kPerThread + i) * 2654435761u >> 20) % 4);
            *timer = {t, i, fakeNow + delay, false, -1, 0};
            Poll_AddCallback(kMain, QORPOLL_FLAG_NO_MACHINE_LOCK, RaceFire, timer, POLL_REALTIME,
                             delay, nullptr);
            if (i % 5 == 4) {
               RaceTimer *victim = &timers[t * kPerThread + i - 3];
               victim->removed = Poll_RemoveCallback(kMain, QORPOLL_FLAG_NO_MACHINE_LOCK,
                                                     RaceFire, victim, POLL_REALTIME);
            }
         }
         running--;
      });
   }
   racePass = 0;
   raceLog.clear();
   while (running.load() > 0) {
      Pass();
      racePass++;
   }
   for (std::thread &t : threads) {
      t.join();
   }
   Pass();
   racePass++;
   Pass();
   int removed = 0;
   for (const RaceTimer &t : timers) {
      EXPECT_EQ(t.removed ? 0 : 1, t.fired) << "thread " << t.thread << " timer " << t.seq;
      removed += t.removed ? 1 : 0;
   }
   EXPECT_GT(removed, 0);
   for (size_t i = 1; i < raceLog.size(); i++) {
      const RaceTimer *a = raceLog[i - 1];
      const RaceTimer *b = raceLog[i];
      if (a->firedPass != b->firedPass) {
         continue;
      }
      ASSERT_LE(a->deadline, b->deadline) << "entry " << i << " of pass " << a->firedPass;
      if (a->deadline == b->deadline && a->thread == b->thread) {
         ASSERT_GT(a->seq, b->seq) << "entry " << i << " of pass " << a->firedPass;
      }
   }
   Poll_StopMultithreaded();
}

struct Removal {
   int type;
   const char *victim;
   std::vector<bool> results;
};

void
RemoveVictim(void *data)
{
   auto *r = static_cast<Removal *>(data);
   calls.push_back("remover");
   int flags = r->type == POLL_MAIN_LOOP ? POLL_FLAG_PERIODIC : 0;
   r->results.push_back(Poll_RemoveCallback(kMain, flags, Named, (void *)r->victim, r->type));
}

TEST_F(QorPoll, ARemovalInsideAPassPreventsALaterCallOfTheSamePass)
{
   const int types[] = {POLL_REALTIME, POLL_MAIN_LOOP};
   for (int type : types) {
      SCOPED_TRACE(type);
      calls.clear();
      Removal r = {type, "victim", {}};
      int flags = type == POLL_MAIN_LOOP ? POLL_FLAG_PERIODIC : 0;
      /* Timers: the later registration fires first; every-pass entries: the list head. */
      Poll_AddCallback(kMain, flags, Named, (void *)"victim", type, 5, nullptr);
      Poll_AddCallback(kMain, flags, RemoveVictim, &r, type, 5, nullptr);
      fakeNow += 5;
      Pass();
      Pass();
      EXPECT_EQ(std::vector<std::string>{"remover"}, std::vector<std::string>(
                                                        calls.begin(), calls.begin() + 1));
      EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "victim"));
      ASSERT_FALSE(r.results.empty());
      EXPECT_TRUE(r.results[0]);
      Poll_RemoveCallback(kMain, flags, RemoveVictim, &r, type);
   }
}

/* The lock a call in flight waits for, and what the other thread saw. */
UserRecMutex inFlightLock;
std::atomic<bool> acquiring{false};
std::thread::id pollingThread;
constexpr uint32_t kInFlightRank = 4242;

void
SeeAcquire(int event, uint32_t, uint32_t rank)
{
   if (event == USERLOCK_EVENT_ACQUIRING && rank == kInFlightRank &&
       std::this_thread::get_id() == pollingThread) {
      acquiring = true;
   }
}

std::atomic<int> inFlightCalls{0};

void
CountCall(void *)
{
   inFlightCalls++;
}

TEST_F(QorPoll, ARemovalWhileTheCallWaitsForItsLockPreventsTheCall)
{
   Poll_StartMultithreaded();
   UserRecMutex_Init(&inFlightLock, kInFlightRank);
   pollingThread = std::this_thread::get_id();
   UserLockStatsFn previous = UserSync_SetLockStatsHook(SeeAcquire);
   Poll_AddCallback(kMain, 0, CountCall, nullptr, POLL_REALTIME, 0, &inFlightLock);
   std::atomic<bool> held{false};
   std::atomic<bool> removed{false};
   std::thread other([&] {
      UserRecMutex_Lock(&inFlightLock);
      held = true;
      while (!acquiring.load()) {
         std::this_thread::yield();
      }
      removed = Poll_RemoveCallback(kMain, 0, CountCall, nullptr, POLL_REALTIME);
      UserRecMutex_Unlock(&inFlightLock);
   });
   while (!held.load()) {
      std::this_thread::yield();
   }
   Pass();
   other.join();
   UserSync_SetLockStatsHook(previous);
   EXPECT_TRUE(removed.load());
   EXPECT_EQ(0, inFlightCalls.load());
   Pass();
   EXPECT_EQ(0, inFlightCalls.load());
   UserRecMutex_Destroy(&inFlightLock);
}

TEST_F(QorPoll, ASixtySecondDistinctHandleInAClassStopsTheProcess)
{
   PlatHandle first = Event(false);
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"first", POLL_DEVICE, first,
                    nullptr);
   /* The same handle again, for writing: still one handle. */
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE, Named, (void *)"again",
                    POLL_DEVICE, first, nullptr);
   for (int i = 1; i < QORPOLL_MAX_HANDLES; i++) {
      Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"more", POLL_DEVICE, Event(false),
                       nullptr);
   }
   Pass();
   EXPECT_TRUE(calls.empty());
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"62nd", POLL_DEVICE, Event(false),
                    nullptr);
   EXPECT_DEATH(Pass(), "NOT_REACHED");
}

TEST_F(QorPoll, ASignalledHandleFiresItsCallbackAndARemovedOneNoLonger)
{
   PlatHandle quiet = Event(false);
   PlatHandle ready = Event(true);
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"quiet", POLL_DEVICE, quiet,
                    nullptr);
   Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"ready", POLL_DEVICE, ready,
                    nullptr);
   Pass();
   Pass();
   EXPECT_EQ((std::vector<std::string>{"ready", "ready"}), calls);
   EXPECT_TRUE(Poll_RemoveCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"ready",
                                   POLL_DEVICE));
   PlatEvent_Set(quiet);
   Pass();
   EXPECT_EQ((std::vector<std::string>{"ready", "ready", "quiet"}), calls);
}

std::vector<int64_t> deadlinesTold;

void
TellDeadline(int64_t deadline)
{
   deadlinesTold.push_back(deadline);
}

TEST_F(QorPoll, SourceTimersRunOnTheTimeSourceAndTheHookHearsEachNewEarliestDeadline)
{
   deadlinesTold.clear();
   EXPECT_FALSE(Poll_SetTimeSourceHooks(nullptr, nullptr, nullptr));
   EXPECT_TRUE(Poll_SetTimeSourceHooks(FakeSource, nullptr, nullptr));
   Poll_SetDeadlineHook(TellDeadline);
   EXPECT_EQ(std::vector<int64_t>{0}, deadlinesTold);

   Poll_AddSourceTimer(Named, (void *)"500", 500, false, nullptr);
   Poll_AddSourceTimer(Named, (void *)"300", 300, false, nullptr);
   Poll_AddSourceTimer(Named, (void *)"900", 900, false, nullptr);
   EXPECT_EQ((std::vector<int64_t>{0, fakeSource + 500, fakeSource + 300}), deadlinesTold);

   fakeNow += 1000000;   /* the real clock does not matter */
   Pass();
   EXPECT_TRUE(calls.empty());
   fakeSource += 300;
   Pass();
   EXPECT_EQ(std::vector<std::string>{"300"}, calls);
   EXPECT_EQ(fakeSource + 200, deadlinesTold.back());
   EXPECT_TRUE(Poll_RemoveSourceTimer(Named, (void *)"500", false));
   EXPECT_EQ(fakeSource + 600, deadlinesTold.back());
   fakeSource += 600;
   Pass();
   EXPECT_EQ((std::vector<std::string>{"300", "900"}), calls);
   EXPECT_EQ(0, deadlinesTold.back());
}

int64_t deferBy;
std::vector<int64_t> noted;

int64_t
Defer(int64_t cookie, int64_t)
{
   return cookie == 7 ? deferBy : 0;
}

void
Note(int64_t cookie, int64_t, int64_t)
{
   noted.push_back(cookie);
}

TEST_F(QorPoll, ADeferredCookieTimerMovesOntoTheTimeSource)
{
   noted.clear();
   deferBy = 50;
   ASSERT_TRUE(Poll_SetTimeSourceHooks(FakeSource, Note, Defer));
   Poll_AddCookieTimer(Named, (void *)"seven", 10, false, nullptr, 7);
   Poll_AddCookieTimer(Named, (void *)"eight", 10, false, nullptr, 8);
   fakeNow += 10;
   Pass();
   EXPECT_EQ(std::vector<std::string>{"eight"}, calls);
   fakeSource += 50;
   Pass();
   EXPECT_EQ((std::vector<std::string>{"eight", "seven"}), calls);
   EXPECT_EQ(std::vector<int64_t>{7}, noted);
}

/* ---- Sockets ---- */

struct SocketPair {
   int mine;
   int peer;
};

SocketPair
UnixPair()
{
   int fds[2];
   EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
   return {fds[0], fds[1]};
}

SocketPair
TcpPair()
{
   int listener = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   EXPECT_EQ(0, bind(listener, (sockaddr *)&addr, sizeof addr));
   EXPECT_EQ(0, listen(listener, 1));
   EXPECT_EQ(0, getsockname(listener, (sockaddr *)&addr, &len));
   int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   connect(client, (sockaddr *)&addr, sizeof addr);
   int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
   close(listener);
   /* A small send buffer fills quickly. */
   int size = 4096;
   setsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
   return {server, client};
}

int readCalls;
int writeCalls;

void SocketRead(void *) { readCalls++; }
void SocketWrite(void *) { writeCalls++; }

TEST_F(QorPoll, SocketCallbacksFireWhenPollSaysTheSocketIsReady)
{
   struct Kind {
      const char *name;
      SocketPair (*make)();
   };
   const Kind kinds[] = {{"socketpair", UnixPair}, {"tcp loopback", TcpPair}};
   for (const Kind &k : kinds) {
      SCOPED_TRACE(k.name);
      SocketPair p = k.make();
      fds_.push_back(p.mine);
      readCalls = writeCalls = 0;
      const int rflags = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
      const int wflags = POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET;
      Poll_AddCallback(kMain, rflags, SocketRead, nullptr, POLL_DEVICE, p.mine, nullptr);
      Poll_AddCallback(kMain, wflags, SocketWrite, nullptr, POLL_DEVICE, p.mine, nullptr);

      /* One pass, compared with what poll(2) says of the same descriptor just before. */
      auto check = [&](const char *step) {
         SCOPED_TRACE(step);
         pollfd pfd = {p.mine, POLLIN | POLLOUT, 0};
         ASSERT_GE(poll(&pfd, 1, 0), 0);
         int r0 = readCalls, w0 = writeCalls;
         Pass();
         EXPECT_EQ((pfd.revents & (POLLIN | POLLHUP)) != 0, readCalls > r0);
         EXPECT_EQ((pfd.revents & POLLOUT) != 0, writeCalls > w0);
      };
      Pass();   /* registration; the write side fires at once */
      EXPECT_EQ(1, writeCalls);
      EXPECT_EQ(0, readCalls);
      check("writable, nothing to read");
      ASSERT_EQ(3, write(p.peer, "abc", 3));
      check("data from the peer");
      char buf[65536];
      while (read(p.mine, buf, sizeof buf) > 0) {
      }
      check("drained");
      while (send(p.mine, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      check("send buffer full");
      while (read(p.peer, buf, sizeof buf) > 0 || errno == EINTR) {
      }
      check("the peer read it all");
      close(p.peer);
      check("the peer closed");
      EXPECT_TRUE(Poll_RemoveCallback(kMain, rflags, SocketRead, nullptr, POLL_DEVICE));
      EXPECT_TRUE(Poll_RemoveCallback(kMain, wflags, SocketWrite, nullptr, POLL_DEVICE));
      Pass();
   }
}

TEST_F(QorPoll, AWriteRegisteredStreamSocketFiresOnTheNextPass)
{
   SocketPair p = UnixPair();
   fds_.push_back(p.mine);
   fds_.push_back(p.peer);
   writeCalls = 0;
   Poll_AddCallback(kMain, POLL_FLAG_WRITE | POLL_FLAG_SOCKET, SocketWrite, nullptr, POLL_DEVICE,
                    p.mine, nullptr);
   Pass();
   EXPECT_EQ(1, writeCalls);
   Pass();
   EXPECT_EQ(1, writeCalls);   /* one-shot */
}

TEST_F(QorPoll, ThePowerOffSweepRemovesExactlyTheFlaggedEntries)
{
   PlatHandle ready = Event(true);
   struct Case {
      const char *name;
      int type;
      int flags;
      intptr_t info;
   };
   const int off = POLL_FLAG_REMOVE_AT_POWEROFF;
   const int per = POLL_FLAG_PERIODIC;
   const Case cases[] = {
      {"timer", POLL_REALTIME, per, 0},         {"timer-off", POLL_REALTIME, per | off, 0},
      {"device", POLL_DEVICE, per, ready},      {"device-off", POLL_DEVICE, per | off, ready},
      {"pass", POLL_MAIN_LOOP, per, 0},         {"pass-off", POLL_MAIN_LOOP, per | off, 0},
   };
   for (const Case &c : cases) {
      Poll_AddCallback(kMain, c.flags | (c.type == POLL_DEVICE && (c.flags & off) ? POLL_FLAG_WRITE : 0),
                       Named, (void *)c.name, c.type, c.info, nullptr);
   }
   Poll_MachineStarting();
   EXPECT_TRUE(Poll_IsMachineRunning());
   Poll_PowerOffSweep();
   EXPECT_FALSE(Poll_IsMachineRunning());
   Pass();
   std::sort(calls.begin(), calls.end());
   EXPECT_EQ((std::vector<std::string>{"device", "pass", "timer"}), calls);
}

bool sawMachineLock;

void
NoteMachineLock(void *)
{
   UserRecMutex *lock = Main_GetMachineLock();
   sawMachineLock = lock != nullptr && UserRecMutex_IsLockedByCaller(lock);
}

TEST_F(QorPoll, CallbacksRunUnderTheMachineLockUnlessTheyOptOut)
{
   Main_SetMachineLockLive(true);
   const struct {
      int flags;
      bool locked;
   } cases[] = {{0, true}, {QORPOLL_FLAG_NO_MACHINE_LOCK, false}};
   for (const auto &c : cases) {
      sawMachineLock = !c.locked;
      Poll_AddCallback(kMain, c.flags, NoteMachineLock, nullptr, POLL_MAIN_LOOP, 0, nullptr);
      Pass();
      EXPECT_EQ(c.locked, sawMachineLock);
      EXPECT_FALSE(UserRecMutex_IsLockedByCaller(Main_GetMachineLock()));
   }
   Main_SetMachineLockLive(false);
   EXPECT_EQ(nullptr, Main_GetMachineLock());
}

/* ---- Multithreaded mode ---- */

struct Worker {
   int pollClass = -1;
   bool exit = false;
   std::atomic<int> calls{0};
   std::atomic<int> wrongThread{0};
   std::thread::id thread;
};

void
WorkerCall(void *data)
{
   auto *w = static_cast<Worker *>(data);
   if (std::this_thread::get_id() != w->thread) {
      w->wrongThread++;
   }
   w->calls++;
}

void
WorkerExit(void *data)
{
   static_cast<Worker *>(data)->exit = true;
}

void
Shared(void *)
{
}

TEST_F(QorPoll, BoundClassesRunTheirCallbacksOnTheirOwnThreadsWhenWoken)
{
   QorPollSetClock(nullptr);   /* real time: the workers wait on their wake events */
   Poll_StartMultithreaded();
   constexpr int kWorkers = 4;
   constexpr int kRounds = 200;
   Worker workers[kWorkers];
   for (int i = 0; i < kWorkers; i++) {
      workers[i].pollClass = Poll_AddThreadClass(10 + i);
      EXPECT_EQ(QORPOLL_FIXED_CLASSES + i, workers[i].pollClass);
   }
   std::atomic<int> started{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < kWorkers; i++) {
      threads.emplace_back([&, i] {
         workers[i].thread = std::this_thread::get_id();
         started++;
         /* Without a bound on the wait, only the wake event ends it. */
         qorPollImpl.loopTimeout(true, &workers[i].exit, workers[i].pollClass, -1);
      });
   }
   while (started.load() < kWorkers) {
      std::this_thread::yield();
   }
   PollClassSet pair = {};
   pair.bits[0] = (1u << workers[0].pollClass) | (1u << workers[1].pollClass);
   for (int round = 0; round < kRounds; round++) {
      for (Worker &w : workers) {
         Poll_AddCallback(PollClassSet_Singleton(w.pollClass), 0, WorkerCall, &w, POLL_REALTIME,
                          0, nullptr);
      }
      /* Entries spanning two bound classes come and go while those classes poll. */
      Poll_AddCallback(pair, POLL_FLAG_PERIODIC | QORPOLL_FLAG_NO_MACHINE_LOCK, Shared, nullptr,
                       POLL_MAIN_LOOP, 0, nullptr);
      Poll_AddCallback(kMain, 0, Shared, nullptr, POLL_REALTIME, 0, nullptr);
      Pass();
      EXPECT_TRUE(Poll_RemoveCallback(pair, POLL_FLAG_PERIODIC | QORPOLL_FLAG_NO_MACHINE_LOCK,
                                      Shared, nullptr, POLL_MAIN_LOOP));
   }
   for (Worker &w : workers) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (w.calls.load() < kRounds && std::chrono::steady_clock::now() < end) {
         std::this_thread::yield();
      }
      Poll_AddCallback(PollClassSet_Singleton(w.pollClass), 0, WorkerExit, &w, POLL_REALTIME, 0,
                       nullptr);
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (Worker &w : workers) {
      EXPECT_EQ(kRounds, w.calls.load());
      EXPECT_EQ(0, w.wrongThread.load());
   }
   Poll_DropThreadClasses();
   Poll_StopMultithreaded();
}

/*
 * Threads hand calls to the thread that polls the real-time class and wait
 * for each (MainCall_Run): every call runs once, on that thread, before its
 * caller returns; a record that failed runs nothing and refuses.
 */
TEST_F(QorPoll, MainThreadCallsRunOnThePollingThreadBeforeTheirCallersReturn)
{
   QorPollSetClock(nullptr);   /* real time: the poller waits on its wake event */
   Poll_StartMultithreaded();
   MainCall call{};
   MainCall_Init(&call, 80);
   Worker work;   /* its calls count the calls' runs */
   std::atomic<bool> ready{false};
   std::atomic<bool> stop{false};
   std::thread poller([&] {
      VThread_GetCurrentId();
      work.thread = std::this_thread::get_id();
      ready = true;
      while (!stop.load()) {
         Poll_LoopOnce(QORPOLL_CS_REALTIME, 1000, nullptr);
      }
   });
   while (!ready.load()) {
      std::this_thread::yield();
   }
   constexpr int kCallers = 3;
   constexpr int kRounds = 300;
   std::atomic<int> ran{0};
   std::atomic<int> early{0};
   std::vector<std::thread> callers;
   for (int c = 0; c < kCallers; c++) {
      callers.emplace_back([&] {
         VThread_GetCurrentId();
         for (int r = 0; r < kRounds; r++) {
            int before = work.calls.load();
            if (MainCall_Run(&call, WorkerCall, &work, 0)) {
               ran++;
               early += work.calls.load() > before ? 0 : 1;
            }
         }
      });
   }
   for (std::thread &t : callers) {
      t.join();
   }
   EXPECT_EQ(kCallers * kRounds, ran.load());
   EXPECT_EQ(kCallers * kRounds, work.calls.load());
   EXPECT_EQ(0, early.load());
   EXPECT_EQ(0, work.wrongThread.load());

   MainCall_SetFailed(&call);
   EXPECT_FALSE(MainCall_Run(&call, WorkerCall, &work, 0));
   EXPECT_EQ(kCallers * kRounds, work.calls.load());
   stop = true;
   poller.join();
   MainCall_Destroy(&call);
   Poll_StopMultithreaded();
}

TEST_F(QorPoll, TheUserInterfaceThreadsWaitEndsOnAMessageAndLeavesItQueued)
{
   QorPollSetClock(nullptr);
   std::atomic<uint32_t> uiNative{0};
   std::atomic<bool> returned{false};
   bool stillQueued = false;
   uint32_t seen = 0;
   std::thread ui([&] {
      VThread_ReinitializeThread(1, "ui");   // the user-interface thread's id
      ASSERT_TRUE(PlatMsg_EnsureQueue());
      uiNative = PlatThread_GetCurrentId();
      /* Class 4 has no handle: only the message queue (or the bound) ends the wait. */
      Poll_LoopOnce(POLL_CS_MAIN + 4, 60000000, nullptr);
      returned = true;
      PlatMsg msg;
      stillQueued = PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE);
      seen = msg.message;
   });
   while (uiNative.load() == 0) {
      std::this_thread::yield();
   }
   auto start = std::chrono::steady_clock::now();
   /* Posted before or during the wait: either way the wait sees the queue. */
   ASSERT_TRUE(PlatMsg_PostThreadMessage(uiNative.load(), WM_USER + 7, 0, 0));
   ui.join();
   EXPECT_TRUE(returned.load());
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
   /* The loop only peeked: the message is still there for the thread's own handling. */
   EXPECT_TRUE(stillQueued);
   EXPECT_EQ(seen, (uint32_t)WM_USER + 7);
}

/* A real-time callback that changes the word its class's waiter waits for. */
struct WaitedWord {
   alignas(4) int32_t word = 0;
   UserRecMutex lock;
   std::atomic<int> runs{0};
   std::thread::id thread;
   bool lockHeld = false;
};

void
ChangeWaitedWord(void *data)
{
   auto *w = static_cast<WaitedWord *>(data);
   w->thread = std::this_thread::get_id();
   w->lockHeld = UserRecMutex_IsLockedByCaller(&w->lock);
   __atomic_store_n(&w->word, 1, __ATOMIC_RELEASE);
   QorPoll_NotifyChange(QORPOLL_CS_REALTIME, &w->word);
   w->runs++;
}

TEST_F(QorPoll, AWaitForAChangeRunsItsClassesDueCallbacksOnTheWaitingThread)
{
   QorPollSetClock(nullptr);
   Poll_StartMultithreaded();
   WaitedWord w;
   UserRecMutex_Init(&w.lock, 0);
   std::atomic<bool> waiting{false};
   std::thread::id waiterId;
   int unchanged = 0;
   bool changed = false;
   std::thread waiter([&] {
      waiterId = std::this_thread::get_id();
      waiting = true;
      /* Each wait is bounded by a second; the callback's change ends one of them. */
      while (!changed && unchanged < 60) {
         changed = QorPoll_WaitForChange(QORPOLL_CS_REALTIME, &w.word, sizeof w.word);
         unchanged += changed ? 0 : 1;
      }
   });
   while (!waiting.load()) {
      std::this_thread::yield();
   }
   /* Added from this thread, due a little later: the waiter's pass runs it. */
   ASSERT_EQ(0, Poll_AddRealTimeCallback(POLL_FLAG_REMOVE_AT_POWEROFF, ChangeWaitedWord, &w,
                                         POLL_REALTIME, 20000, &w.lock));
   waiter.join();
   EXPECT_TRUE(changed);
   EXPECT_EQ(1, w.runs.load());
   EXPECT_EQ(waiterId, w.thread);
   EXPECT_TRUE(w.lockHeld);
   Poll_StopMultithreaded();
   UserRecMutex_Destroy(&w.lock);
}

} // namespace
