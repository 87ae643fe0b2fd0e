/*
 * pollDefault_test.cpp --
 *
 *    Tests of the poll loop with its default implementation: timers in due
 *    order (on a clock the tests step by hand where exact times matter),
 *    handle callbacks fired from other threads, socket callbacks, window
 *    messages met while waiting, removal from inside callbacks, the wait
 *    array's limit and the slave wait threads.
 */
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "pollDefault/pollDefaultInt.h"

#include "log/log.h"
#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "testsupport/sanitizer.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "thread/vthreadInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing::ExitedWithCode;

namespace {

const PollClassSet kMain = PollClassSet_Singleton(POLL_CS_MAIN);

// Each word of the set holds 32 classes: class 33 would be bit 1 of bits[1]. A class named twice
// just sets its bit again. Nothing checks the range, so a class must lie within the bits array.
PollClassSet
Classes(std::initializer_list<int> classes)
{
   PollClassSet set = {};
   for (int c : classes) {
      set.bits[c / 32] |= 1u << (c % 32);
   }
   return set;
}

/* What the callbacks did, in order. */
std::vector<std::string> events;

// Appends to the one list that the tests compare. Callbacks run on the thread that turns the loop,
// so the order in the list is the order in which they ran.
void
Note(const std::string &what)
{
   events.push_back(what);
}

/* A callback whose client data is its name. */
void
Named(void *clientData)
{
   Note(static_cast<const char *>(clientData));
}

/* Hand-stepped time for the timer tests. */
int64_t fakeNow;

// Stands still until a test moves fakeNow, so timers added one after another are counted from
// exactly the same time, and a turn takes none.
int64_t
FakeClock(void)
{
   return fakeNow;
}

/*
 * Each test: the main thread is id 3, a fresh machine root with the
 * process log in it (shared with a death test's child through the
 * environment), the default poll implementation set up.
 */
class PollTest : public testing::Test {
protected:
   // The log file lies inside the temporary root, so the root comes first, and the log is open
   // before the poll code that writes to it is set up. The event list is global and would
   // otherwise carry over from the test before.
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      root_ = std::make_unique<SharedTempRoot>();
      dir_ = root_->path();
      ASSERT_TRUE(Log_Init(LogPath().c_str(), nullptr, nullptr, "poll_test", "1.0"));
      events.clear();
      Poll_InitDefault();
   }
   // Poll_Exit comes before the clock is restored, because the clock may change only while no
   // timer is registered and tests leave timers behind. It may also write to the log, so the root
   // goes last. A test may have called Poll_Exit itself already; the call here then finds nothing
   // set up.
   void TearDown() override
   {
      Poll_Exit();
      PollDefaultSetClock(nullptr);
      root_.reset();
   }
   std::string LogPath() const { return dir_ + "/poll-test.log"; }
   std::string LogText() const { return TestSupport_ReadFile(LogPath()); }
   // Reads the file anew at each call, so a count covers what has been logged so far in this test.
   // Callers that end the text with a newline pin the end of the log line as well.
   size_t LogCount(const std::string &text) const
   {
      std::string log = LogText();
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
         n++;
      }
      return n;
   }

   /* One turn of class 0 that does not wait. */
   void Turn(int pollClass = POLL_CS_MAIN)
   {
      PollDefault_LoopTimeout(false, nullptr, pollClass, 0);
   }

   std::unique_ptr<SharedTempRoot> root_;
   std::string dir_;
};

class PollFakeClockTest : public PollTest {
protected:
   // The clock is exchanged before the base SetUp sets up polling, so every timer of these tests
   // is measured on the hand-stepped time, which starts at 1000000 us.
   void SetUp() override
   {
      fakeNow = 1000000;
      PollDefaultSetClock(FakeClock);
      PollTest::SetUp();
   }
};

// Owns the handle and closes it at the end of its scope. By default the event resets itself when a
// wait takes it, so one Set gives one callback; a manual one stays signalled and can fire turn
// after turn. A copy would close the same handle a second time, so tests with many events hold
// them by pointer.
struct Event {
   PlatHandle h;
   explicit Event(bool manual = false) : h(PlatEvent_Create(manual, false, nullptr)) {}
   ~Event() { PlatHandle_Close(h); }
};

// Both ends are non-blocking, which the callbacks below depend on: they read or write until the
// call fails, and on a blocking socket that last call would hang the loop. A test that closes an
// end itself must set it to -1, or the destructor would close a number that may by then belong to
// something else.
struct Pair {
   int fd[2] = {-1, -1};
   explicit Pair(int type = SOCK_STREAM)
   {
      EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, fd), 0);
   }
   ~Pair()
   {
      for (int f : fd) {
         if (f >= 0) {
            close(f);
         }
      }
   }
};

}  // namespace

/*
 *----------------------------------------------------------------------
 * Timers
 *----------------------------------------------------------------------
 */

namespace {

bool stopLoop;
int periodicLeft;

// Stops the loop through the flag that was handed to Poll_Loop. With periodicLeft at 2 the first
// call leaves 1 and the second reaches 0 and sets the flag; the loop sees it after the callback
// has returned.
void
PeriodicUntilDone(void *clientData)
{
   Note(static_cast<const char *>(clientData));
   if (--periodicLeft == 0) {
      stopLoop = true;
   }
}

}  // namespace

// The timers are added out of due order, so the expected list can't come from the order of
// registration. A periodic timer may fire up to 2000 us early: the 20 ms one can run from 18 ms
// and again from 36 ms, which still leaves the 30 ms one-shot between its two runs.
TEST_F(PollTest, TimersFireInDueOrderOnTheRealClock)
{
   stopLoop = false;
   periodicLeft = 2;
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"once-30ms", false, 30000, nullptr), 0);
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"once-10ms", false, 10000, nullptr), 0);
   ASSERT_EQ(Poll_AddEventCallback(PeriodicUntilDone, (void *)"every-20ms", true, 20000,
                                   nullptr), 0);
   Poll_Loop(true, &stopLoop, POLL_CS_MAIN);
   EXPECT_EQ(events, (std::vector<std::string>{"once-10ms", "every-20ms", "once-30ms",
                                               "every-20ms"}));
   /* One-shots are gone, the periodic one stays until removed. */
   EXPECT_FALSE(Poll_RemoveEventCallback(Named, (void *)"once-10ms", false));
   // The last argument must repeat whether the timer was periodic. The first removal succeeds
   // because firing does not use a periodic timer up; the second fails because nothing is left to
   // match.
   EXPECT_TRUE(Poll_RemoveEventCallback(PeriodicUntilDone, (void *)"every-20ms", true));
   EXPECT_FALSE(Poll_RemoveEventCallback(PeriodicUntilDone, (void *)"every-20ms", true));
}

// The clock does not move between the three calls, so all are due at exactly 1005000 and only the
// rule for ties decides: the newest goes first.
TEST_F(PollFakeClockTest, SameDueTimeFiresInReverseRegistrationOrder)
{
   for (const char *name : {"first", "second", "third"}) {
      ASSERT_EQ(Poll_AddEventCallback(Named, (void *)name, false, 5000, nullptr), 0);
   }
   fakeNow += 5000;
   Turn();
   EXPECT_EQ(events, (std::vector<std::string>{"third", "second", "first"}));
}

// A one-shot has no early margin: added at 1000000 with 5000 us, it is still silent at 1004999 and
// fires at 1005000. The extra turn at the same time shows that it was removed when it fired.
TEST_F(PollFakeClockTest, OneShotFiresWhenDueOnly)
{
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"once", false, 5000, nullptr), 0);
   fakeNow += 4999;
   Turn();
   EXPECT_TRUE(events.empty());
   fakeNow += 1;
   Turn();
   Turn();
   EXPECT_EQ(events, (std::vector<std::string>{"once"}));
}

// The next due time counts from the turn that fired, not from the old due time. Firing at +8000
// makes the next one +18000 rather than +20000, and a long gap leads to one late call instead of a
// burst that catches up.
TEST_F(PollFakeClockTest, PeriodicIsDueAtTheTurnsTimePlusThePeriod)
{
   int64_t start = fakeNow;
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"tick", true, 10000, nullptr), 0);
   struct {
      int64_t at;
      size_t fired;
   } steps[] = {
      {start + 7999, 0},    /* 2001 us early: not yet */
      {start + 8000, 1},    /* within 2000 us: fires, next due 8000 + 10000 */
      {start + 15999, 1},
      {start + 16000, 2},   /* 2000 us before 18000 */
      {start + 40000, 3},   /* late: fires once, next due 50000 */
      {start + 47999, 3},
      {start + 48000, 4},
   };
   for (auto &s : steps) {
      fakeNow = s.at;
      Turn();
      // The count is cumulative over the steps, so a step that repeats the number before it means
      // that this turn fired nothing.
      EXPECT_EQ(events.size(), s.fired) << "at +" << (s.at - start);
   }
}

// Fired at 1000500, the 500 us timer is next due at 1001000, already inside the 2000 us margin
// that reaches to 1002500. A turn that went on until no timer was due would therefore never end;
// each timer must get one call per turn, even with a period of 0 and a clock that stands still.
TEST_F(PollFakeClockTest, PeriodShorterThanTheMarginFiresOncePerTurn)
{
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"fast", true, 500, nullptr), 0);
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"zero", true, 0, nullptr), 0);
   fakeNow += 500;
   Turn();
   EXPECT_EQ(events.size(), 2u);
   Turn();
   EXPECT_EQ(events.size(), 4u);
}

// The timer is due at once, yet a turn of class 1 must leave it pending rather than fire or drop
// it; the later turn of class 0 then finds it.
TEST_F(PollFakeClockTest, TimersRunInClassZeroOnly)
{
   ASSERT_EQ(Poll_AddEventCallback(Named, (void *)"t", false, 0, nullptr), 0);
   Turn(1);
   EXPECT_TRUE(events.empty());
   Turn(0);
   EXPECT_EQ(events.size(), 1u);
}

/*
 *----------------------------------------------------------------------
 * Main-loop callbacks and removal from inside callbacks
 *----------------------------------------------------------------------
 */

namespace {

// Removal finds an entry by class set, flags, function, client data and type together, so these
// repeat the registration exactly. The entry must still be there while its own callback runs, or
// the removal would return false.
void
RemoveMyself(void *clientData)
{
   Note("removing");
   EXPECT_TRUE(Poll_RemoveCallback(Classes({2}), POLL_FLAG_PERIODIC, RemoveMyself, clientData,
                                   POLL_MAIN_LOOP));
}

// The victim is registered with PERIODIC alone, while READ is named here too; the two match
// because a device entry without READ or WRITE counts as READ. The expectation holds for one run
// only, since afterwards there is no victim left to remove.
void
RemoveTheOtherDevice(void *)
{
   Note("remover");
   EXPECT_TRUE(Poll_RemoveCallback(kMain, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Named,
                                   (void *)"victim", POLL_DEVICE));
}

// Shared by the registration and the removal inside the callback, so that the flags of both stay
// equal, as removal demands.
const int kSocketWrite = POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET;

void
ReadRemovesWrite(void *)
{
   Note("read");
   EXPECT_TRUE(Poll_RemoveCallback(kMain, kSocketWrite, Named, (void *)"write", POLL_DEVICE));
}

// A timer is looked up by function, client data and the periodic flag; it has to be findable while
// its callback runs, though the turn is just then handling it.
void
TimerRemovesItself(void *)
{
   Note("timer");
   EXPECT_TRUE(Poll_RemoveEventCallback(TimerRemovesItself, nullptr, true));
}

}  // namespace

TEST_F(PollTest, MainLoopCallbackThatRemovesItselfRunsOnce)
{
   ASSERT_EQ(Poll_AddCallback(Classes({2}), POLL_FLAG_PERIODIC, RemoveMyself, nullptr,
                              POLL_MAIN_LOOP, 0, nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(Classes({2, 3}), POLL_FLAG_PERIODIC, Named, (void *)"every",
                              POLL_MAIN_LOOP, 0, nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(Classes({2}), 0, Named, (void *)"once", POLL_MAIN_LOOP, 0,
                              nullptr), 0);
   // The first turn of class 2 gives once, every and removing. The second gives only every: the
   // one-shot is used up and RemoveMyself is gone. The turn of class 3 reaches the same every
   // entry through its other class, which makes five events.
   Turn(2);
   Turn(2);
   Turn(3);
   /* The newest registration runs first. */
   EXPECT_EQ(events, (std::vector<std::string>{"once", "every", "removing", "every", "every"}));
}

TEST_F(PollFakeClockTest, PeriodicTimerThatRemovesItselfRunsOnce)
{
   // The removal happens between the timer's firing and its next due time. If the turn put the
   // timer back after the callback had returned, it would fire again at the second step, when
   // another full period has passed.
   ASSERT_EQ(Poll_AddEventCallback(TimerRemovesItself, nullptr, true, 1000, nullptr), 0);
   fakeNow += 1000;
   Turn();
   fakeNow += 1000;
   Turn();
   EXPECT_EQ(events, (std::vector<std::string>{"timer"}));
}

TEST_F(PollTest, RemovedDeviceDoesNotFireAfterwards)
{
   /* Manual-reset: both stay signalled, so both would fire turn after turn. */
   Event remover(true), victim(true);
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, RemoveTheOtherDevice, nullptr,
                              POLL_DEVICE, (intptr_t)remover.h, nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"victim", POLL_DEVICE,
                              (intptr_t)victim.h, nullptr), 0);
   PlatEvent_Set(remover.h);
   Turn();
   ASSERT_EQ(events, (std::vector<std::string>{"remover"}));
   // The remover's event is still signalled. Left registered, it would run again in the turns
   // below and fail its own expectation, as the victim is already gone.
   EXPECT_TRUE(Poll_RemoveCallback(kMain, POLL_FLAG_PERIODIC, RemoveTheOtherDevice, nullptr,
                                   POLL_DEVICE));
   PlatEvent_Set(victim.h);
   Turn();
   Turn();
   EXPECT_EQ(events, (std::vector<std::string>{"remover"}));
}

// One wait reports the socket as both readable and writable, and the read callback runs first. The
// loop must look again before it calls the write callback, instead of relying on what was
// registered when the wait ended.
TEST_F(PollTest, WriteCallbackRemovedByTheReadCallbackOfTheSameTurnDoesNotRun)
{
   Pair p;
   const int read = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
   ASSERT_EQ(Poll_AddCallback(kMain, read, ReadRemovesWrite, nullptr, POLL_DEVICE, p.fd[0],
                              nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(kMain, kSocketWrite, Named, (void *)"write", POLL_DEVICE,
                              p.fd[0], nullptr), 0);
   /* Readable and writable at once: one turn has both to fire. */
   ASSERT_EQ(write(p.fd[1], "x", 1), 1);
   Turn();
   EXPECT_EQ(events, (std::vector<std::string>{"read"}));
   // The removal inside the callback was complete, so a second one finds nothing; the read entry
   // on the same socket is untouched by it.
   EXPECT_FALSE(Poll_RemoveCallback(kMain, kSocketWrite, Named, (void *)"write", POLL_DEVICE));
   EXPECT_TRUE(Poll_RemoveCallback(kMain, read, ReadRemovesWrite, nullptr, POLL_DEVICE));
}

// Each refused attempt differs from the registration in one respect: flags, classes, client data
// or type. None may take the entry away, which the removal that succeeds at the end confirms.
// Naming only class 0 of an entry in classes 0 and 1 does not shrink it either.
TEST_F(PollTest, RemovalMustMatchFlagsClassesAndData)
{
   Event ev;
   ASSERT_EQ(Poll_AddCallback(Classes({0, 1}), POLL_FLAG_PERIODIC, Named, (void *)"a",
                              POLL_DEVICE, (intptr_t)ev.h, nullptr), 0);
   EXPECT_FALSE(Poll_RemoveCallback(Classes({0, 1}), 0, Named, (void *)"a", POLL_DEVICE));
   EXPECT_FALSE(Poll_RemoveCallback(Classes({0}), POLL_FLAG_PERIODIC, Named, (void *)"a",
                                    POLL_DEVICE));
   EXPECT_FALSE(Poll_RemoveCallback(Classes({0, 1}), POLL_FLAG_PERIODIC, Named, (void *)"b",
                                    POLL_DEVICE));
   EXPECT_FALSE(Poll_RemoveCallback(Classes({0, 1}), POLL_FLAG_PERIODIC, Named, (void *)"a",
                                    POLL_MAIN_LOOP));
   /* No READ or WRITE means READ, on removal as on adding. */
   EXPECT_TRUE(Poll_RemoveCallback(Classes({0, 1}), POLL_FLAG_PERIODIC, Named, (void *)"a",
                                   POLL_DEVICE));
   EXPECT_FALSE(Poll_RemoveCallback(Classes({0, 1}), POLL_FLAG_PERIODIC | POLL_FLAG_READ, Named,
                                    (void *)"a", POLL_DEVICE));
}

TEST_F(PollTest, AskedToReturnBeforeStarting)
{
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"main",
                              POLL_MAIN_LOOP, 0, nullptr), 0);
   // A main-loop callback would run in the very first turn, so an empty event list proves that no
   // turn was begun.
   bool exitNow = true;
   Poll_LoopTimeout(true, &exitNow, POLL_CS_MAIN);
   EXPECT_TRUE(events.empty());
   EXPECT_EQ(LogCount("Poll: Asked to return before even starting!\n"), 1u);
}

/*
 *----------------------------------------------------------------------
 * Devices: handles and sockets
 *----------------------------------------------------------------------
 */

namespace {

// The address of stop serves as the loop's exit flag, so the object must outlive both the loop
// call and the registration's last use.
struct Stopper {
   bool stop = false;
   int fired = 0;
};

void
CountAndStop(void *clientData)
{
   Stopper *s = static_cast<Stopper *>(clientData);
   s->fired++;
   s->stop = true;
}

}  // namespace

TEST_F(PollTest, EventSetFromAnotherThreadFiresItsCallback)
{
   Event ev;
   Stopper s;
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC | POLL_FLAG_READ, CountAndStop, &s,
                              POLL_DEVICE, (intptr_t)ev.h, nullptr), 0);
   // The event may be set before the loop waits or during the wait. Both work, because it stays
   // signalled until a wait takes it.
   std::thread setter([&] { PlatEvent_Set(ev.h); });
   /* Turns of up to a second each until the callback has run. */
   PollDefault_LoopTimeout(true, &s.stop, POLL_CS_MAIN, 1000000);
   setter.join();
   EXPECT_EQ(s.fired, 1);
   /* The automatic-reset event was taken: nothing more. */
   Turn();
   EXPECT_EQ(s.fired, 1);

   /* Without PERIODIC the callback fires once and is gone. */
   Event once;
   Stopper t;
   ASSERT_EQ(Poll_AddCallback(kMain, 0, CountAndStop, &t, POLL_DEVICE, (intptr_t)once.h,
                              nullptr), 0);
   PlatEvent_Set(once.h);
   Turn();
   // The handle is signalled again after its one-shot has fired. The count stays at 1, since no
   // wait includes this handle any more.
   PlatEvent_Set(once.h);
   Turn();
   EXPECT_EQ(t.fired, 1);
   EXPECT_FALSE(Poll_RemoveCallback(kMain, 0, CountAndStop, &t, POLL_DEVICE));
}

namespace {

struct Reader {
   explicit Reader(int f) : fd(f) {}
   int fd;
   std::string got;
   bool stop = false;
   int calls = 0;
};

// Reads until nothing is left. After "hello" the first read returns 5 and the next fails for want
// of data, which ends the loop without a mark; only a return of 0, the peer's close, adds "<eof>".
// The descriptor is borrowed and not closed here.
void
ReadSome(void *clientData)
{
   Reader *r = static_cast<Reader *>(clientData);
   r->calls++;
   char buf[64];
   ssize_t n;
   while ((n = read(r->fd, buf, sizeof buf)) > 0) {
      r->got.append(buf, (size_t)n);
   }
   if (n == 0) {
      r->got += "<eof>";
   }
   r->stop = true;
}

}  // namespace

TEST_F(PollTest, SocketCallbackRunsOnReadableData)
{
   Pair p;
   Reader r(p.fd[0]);
   const int flags = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
   ASSERT_EQ(Poll_AddCallback(kMain, flags, ReadSome, &r, POLL_DEVICE, p.fd[0], nullptr), 0);
   Turn();
   EXPECT_EQ(r.calls, 0);

   std::thread writer([&] { ASSERT_EQ(write(p.fd[1], "hello", 5), 5); });
   PollDefault_LoopTimeout(true, &r.stop, POLL_CS_MAIN, 1000000);
   writer.join();
   EXPECT_EQ(r.got, "hello");
   EXPECT_EQ(r.calls, 1);
   Turn();
   EXPECT_EQ(r.calls, 1);

   /* The peer's close fires the read callback once more. */
   close(p.fd[1]);
   p.fd[1] = -1;
   r.stop = false;
   PollDefault_LoopTimeout(true, &r.stop, POLL_CS_MAIN, 1000000);
   EXPECT_EQ(r.got, "hello<eof>");
   // At end of file a read would succeed at once every time, but the close is reported once: two
   // more turns leave the count at 2.
   Turn();
   Turn();
   EXPECT_EQ(r.calls, 2);
   EXPECT_TRUE(Poll_RemoveCallback(kMain, flags, ReadSome, &r, POLL_DEVICE));
}

namespace {

struct Writer {
   explicit Writer(int f) : fd(f) {}
   int fd;
   int calls = 0;
   bool fill = false;
};

// With fill set, writes until the socket takes no more. The peer does not read meanwhile, so the
// buffer stays full and the socket is no longer writable when the callback returns.
void
WriteSome(void *clientData)
{
   Writer *w = static_cast<Writer *>(clientData);
   w->calls++;
   if (w->fill) {
      char block[4096] = {};
      while (write(w->fd, block, sizeof block) > 0) {
      }
   }
}

}  // namespace

TEST_F(PollTest, WritableSocketFiresEveryTurnWhileTheProbeSucceeds)
{
   Pair p;
   Writer w(p.fd[0]);
   const int flags = POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET;
   ASSERT_EQ(Poll_AddCallback(kMain, flags, WriteSome, &w, POLL_DEVICE, p.fd[0], nullptr), 0);
   Turn();
   EXPECT_EQ(w.calls, 1);
   Turn();
   Turn();
   EXPECT_EQ(w.calls, 3);

   /* Full: no more write callbacks until the peer makes room. */
   w.fill = true;
   // This fourth call is the one that fills the socket; it still runs because there was room when
   // the turn began.
   Turn();
   EXPECT_EQ(w.calls, 4);
   Turn();
   Turn();
   EXPECT_EQ(w.calls, 4);
   char buf[65536];
   while (read(p.fd[1], buf, sizeof buf) > 0) {
   }
   // Cleared before the next turn so that the fifth call leaves the socket writable. That turn may
   // wait up to a second for the room the peer has just made.
   w.fill = false;
   PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 1000000);
   EXPECT_EQ(w.calls, 5);
   EXPECT_TRUE(Poll_RemoveCallback(kMain, flags, WriteSome, &w, POLL_DEVICE));
}

// Both entries share one descriptor but belong to different classes. Removing the reader of class
// 0 must not end the watch that class 1 still depends on, so its loop has to see the byte.
TEST_F(PollTest, TwoClassesReadTheSameSocket)
{
   Pair p;
   Reader r0(p.fd[0]), r1(p.fd[0]);
   const int flags = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
   ASSERT_EQ(Poll_AddCallback(Classes({0}), flags, ReadSome, &r0, POLL_DEVICE, p.fd[0],
                              nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(Classes({1}), flags, ReadSome, &r1, POLL_DEVICE, p.fd[0],
                              nullptr), 0);
   /* Removing one keeps the events the other still needs selected. */
   EXPECT_TRUE(Poll_RemoveCallback(Classes({0}), flags, ReadSome, &r0, POLL_DEVICE));
   ASSERT_EQ(write(p.fd[1], "x", 1), 1);
   PollDefault_LoopTimeout(true, &r1.stop, 1, 1000000);
   EXPECT_EQ(r1.got, "x");
   EXPECT_EQ(r0.calls, 0);
   EXPECT_TRUE(Poll_RemoveCallback(Classes({1}), flags, ReadSome, &r1, POLL_DEVICE));
}

TEST_F(PollTest, SocketClosedWithItsCallbacksRegisteredLeavesTheLoop)
{
   const int flags = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
   auto p = std::make_unique<Pair>();
   int fd = p->fd[0];
   Reader r0(fd), r1(fd);
   ASSERT_EQ(Poll_AddCallback(Classes({0}), flags, ReadSome, &r0, POLL_DEVICE, fd, nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(Classes({1}), flags, ReadSome, &r1, POLL_DEVICE, fd, nullptr), 0);
   Turn();   /* the thread's own wait handles exist: nothing below takes the descriptor over */
   // Closed behind the poll code's back, with entries in two classes still on it. Setting the
   // Pair's end to -1 keeps its destructor from closing the number again.
   close(fd);
   p->fd[0] = -1;
   /* The closed socket is seen once; nothing of it fires or stays, in either class. */
   PollDefault_LoopTimeout(false, nullptr, 0, 1000000);
   for (int turn = 0; turn < 2; turn++) {
      Turn(0);
      Turn(1);
   }
   EXPECT_EQ(r0.calls + r1.calls, 0);
   // One line is logged for the socket, not one for each entry or class, and later turns don't
   // repeat it. The removals below fail because the loop has already dropped both entries.
   EXPECT_EQ(LogCount("POLL socket " + std::to_string(fd) +
                      " was closed with its callbacks registered; removing them\n"), 1u)
      << LogText();
   EXPECT_FALSE(Poll_RemoveCallback(Classes({0}), flags, ReadSome, &r0, POLL_DEVICE));
   EXPECT_FALSE(Poll_RemoveCallback(Classes({1}), flags, ReadSome, &r1, POLL_DEVICE));

   /* A socket that takes the descriptor over is watched as any other. */
   p.reset();
   Pair q;
   Reader r(q.fd[0]);
   ASSERT_EQ(Poll_AddCallback(kMain, flags, ReadSome, &r, POLL_DEVICE, q.fd[0], nullptr), 0);
   ASSERT_EQ(write(q.fd[1], "again", 5), 5);
   PollDefault_LoopTimeout(true, &r.stop, POLL_CS_MAIN, 1000000);
   EXPECT_EQ(r.got, "again");
   EXPECT_TRUE(Poll_RemoveCallback(kMain, flags, ReadSome, &r, POLL_DEVICE));
}

// The entry would fit in class 1 but clashes with "a" in class 0. A registration is taken for all
// its classes or for none.
TEST_F(PollTest, SecondReadCallbackOnAHandleIsRefused)
{
   Event ev;
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"a", POLL_DEVICE,
                              (intptr_t)ev.h, nullptr), 0);
   EXPECT_EQ(Poll_AddCallback(Classes({1, 0}), POLL_FLAG_PERIODIC, Named, (void *)"b",
                              POLL_DEVICE, (intptr_t)ev.h, nullptr), POLL_STATUS_BADARG);
   /* No trace in class 1 either. */
   EXPECT_FALSE(Poll_RemoveCallback(Classes({1, 0}), POLL_FLAG_PERIODIC, Named, (void *)"b",
                                    POLL_DEVICE));
   // Class 1 turns first: had the refused entry left its handle there, that turn would take the
   // automatic-reset event, and class 0 would have nothing to fire.
   PlatEvent_Set(ev.h);
   Turn(1);
   Turn(0);
   EXPECT_EQ(events, (std::vector<std::string>{"a"}));
}

// Entries 0 to 62 fill class 0, and evs[63] is the one too many. The events are held by pointer,
// because a growing vector of Event objects would copy them and close the handles of the old
// copies.
TEST_F(PollTest, SixtyFourthHandleReachesTheLimit)
{
   std::vector<std::unique_ptr<Event>> evs;
   for (int i = 0; i < 64; i++) {
      evs.push_back(std::make_unique<Event>());
   }
   for (int i = 0; i < 63; i++) {
      ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"h", POLL_DEVICE,
                                 (intptr_t)evs[i]->h, nullptr), 0) << i;
   }
   /* Class 1 has room, class 0 has none: nothing is registered anywhere. */
   EXPECT_EQ(Poll_AddCallback(Classes({0, 1}), POLL_FLAG_PERIODIC, Named, (void *)"late",
                              POLL_DEVICE, (intptr_t)evs[63]->h, nullptr), POLL_STATUS_FULL);
   EXPECT_EQ(LogCount("reached array limit\n"), 1u);
   // Class 1 takes a full 63 handles, which works only if the refused registration left no slot
   // occupied there.
   for (int i = 0; i < 63; i++) {
      ASSERT_EQ(Poll_AddCallback(Classes({1}), POLL_FLAG_PERIODIC, Named, (void *)"c1",
                                 POLL_DEVICE, (intptr_t)evs[i]->h, nullptr), 0) << i;
   }
   /* Every handle still fires, whatever its place in the array. */
   PlatEvent_Set(evs[62]->h);
   Turn();
   PlatEvent_Set(evs[0]->h);
   Turn();
   EXPECT_EQ(events, (std::vector<std::string>{"h", "h"}));
}

// A wait on several signalled handles reports the one earliest in the array. With a fixed order
// the first handle would win all four turns; since the order rotates, each gets two.
TEST_F(PollTest, RotationKeepsABusyHandleFromStarvingOthers)
{
   /* Both manual-reset and always signalled: each must get turns. */
   Event a(true), b(true);
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"a", POLL_DEVICE,
                              (intptr_t)a.h, nullptr), 0);
   ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"b", POLL_DEVICE,
                              (intptr_t)b.h, nullptr), 0);
   PlatEvent_Set(a.h);
   PlatEvent_Set(b.h);
   for (int i = 0; i < 4; i++) {
      Turn();
   }
   EXPECT_EQ(std::count(events.begin(), events.end(), "a"), 2);
   EXPECT_EQ(std::count(events.begin(), events.end(), "b"), 2);
}

/*
 *----------------------------------------------------------------------
 * Window messages
 *----------------------------------------------------------------------
 */

TEST_F(PollTest, WindowMessageIsPumpedWhileWaiting)
{
   // The queue must exist before the other thread posts, or there would be nothing to post to. The
   // thread id is taken here too, as inside the lambda it would be the poster's own.
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   uint32_t me = PlatThread_GetCurrentId();
   std::thread poster([&] { PlatMsg_PostThreadMessage(me, WM_USER + 1, 7, 9); });
   /* A turn that would wait half a minute ends for the message. */
   PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 30000000);
   poster.join();
   EXPECT_EQ(LogCount("Ignoring windows message posted to non-UI thread. hwnd 0 msg 1025 "
                      "wp 00000007 lp 00000009\n"), 1u) << LogText();
   // WM_USER is 1024, so the posted message is the 1025 in the log. The loop removed it from the
   // queue as well as logging it, so nothing is left to peek at.
   PlatMsg m;
   EXPECT_FALSE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(PollTest, OneWindowMessageIsRemovedPerTurn)
{
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   uint32_t me = PlatThread_GetCurrentId();
   PlatMsg_PostThreadMessage(me, WM_USER + 2, 1, 1);
   PlatMsg_PostThreadMessage(me, WM_USER + 3, 2, 2);
   /* Turns that may wait (a turn without handles and time ends at once). */
   PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 1000000);
   EXPECT_EQ(LogCount("msg 1026 wp 00000001"), 1u);
   EXPECT_EQ(LogCount("msg 1027"), 0u);
   /* The one left is not new input; the next post wakes the loop for it. */
   PlatMsg_PostThreadMessage(me, WM_USER + 4, 3, 3);
   PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 1000000);
   EXPECT_EQ(LogCount("msg 1027 wp 00000002"), 1u);
   // The second wake was caused by message 1028, but messages leave in the order they came: the
   // turn took 1027, and 1028 is the one still queued.
   PlatMsg m;
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
   EXPECT_EQ(m.message, WM_USER + 4);
}

// The new thread takes on thread id 1, for which the loop neither logs nor removes messages. A
// peek after the turn must therefore still find the posted one.
TEST_F(PollTest, UserInterfaceThreadKeepsItsMessages)
{
   std::thread ui([&] {
      // Claims entry 1 only if it is free; the exchange fails if something already holds the id.
      // An ASSERT that fails in here leaves the lambda, not the test.
      uint32_t expected = VTHREAD_STATE_FREE;
      ASSERT_TRUE(VThreadGetEntry(1)->state.compare_exchange_strong(expected,
                                                                    VTHREAD_STATE_IN_USE));
      ASSERT_EQ(VThread_ReinitializeThread(1, "ui"), 1);
      ASSERT_TRUE(PlatMsg_EnsureQueue());
      PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), WM_USER + 5, 0, 0);
      PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 1000000);
      PlatMsg m;
      EXPECT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
      EXPECT_EQ(m.message, WM_USER + 5);
      // Undone in the reverse order of the set-up: the thread lets go of the id before the id is
      // given back for others to claim.
      VThread_DestroyThread(1);
      VThread_FreeId(1);
   });
   ui.join();
   EXPECT_EQ(LogCount("Ignoring windows message"), 0u);
}

/*
 *----------------------------------------------------------------------
 * Slave wait threads
 *----------------------------------------------------------------------
 */

TEST_F(PollTest, SlavesWaitOnMoreThanSixtyThreeHandles)
{
   // SetUp has already set up polling without slaves, so that is taken down first. TearDown's
   // Poll_Exit then belongs to this second set-up.
   Poll_Exit();
   PollDefault_InitWithSlaves();
   std::vector<std::unique_ptr<Event>> evs;
   // The capacity is 60 handles in the main array and 3 times 60 in the slaves, 240 in all; the
   // extra event is for the registration that must be refused.
   for (int i = 0; i < 241; i++) {
      evs.push_back(std::make_unique<Event>());
   }
   // All names are made before the first is registered. The callbacks keep the c_str() pointers,
   // and a vector that grew later could move the strings away from them.
   std::vector<std::string> names;
   for (int i = 0; i < 241; i++) {
      names.push_back("h" + std::to_string(i));
   }
   for (int i = 0; i < 240; i++) {
      ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)names[i].c_str(),
                                 POLL_DEVICE, (intptr_t)evs[i]->h, nullptr), 0) << i;
   }
   EXPECT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)names[240].c_str(),
                              POLL_DEVICE, (intptr_t)evs[240]->h, nullptr), POLL_STATUS_FULL);

   /* One handle of the main array and one of each slave, one after another. */
   for (int i : {5, 70, 150, 239, 70}) {
      PlatEvent_Set(evs[i]->h);
      // A turn may end without having fired a callback, so this takes up to 100 turns of at most a
      // second and stops at the first event. Handle 70 comes twice in the list, to show that a
      // slave waits again after it has reported one.
      for (int turns = 0; events.size() < 1 && turns < 100; turns++) {
         PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 1000000);
      }
      EXPECT_EQ(events, (std::vector<std::string>{names[i]}));
      events.clear();
   }

   /* A removed handle of a slave no longer fires; its neighbours still do. */
   EXPECT_TRUE(Poll_RemoveCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)names[150].c_str(),
                                   POLL_DEVICE));
   PlatEvent_Set(evs[150]->h);
   // Handles 150 and 151 are neighbours, so they are watched by the same slave. The removed one is
   // signalled first and stays so; a slave still waiting on it would report it, and the single
   // expected name would not match.
   PlatEvent_Set(evs[151]->h);
   for (int turns = 0; events.size() < 1 && turns < 100; turns++) {
      PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 1000000);
   }
   EXPECT_EQ(events, (std::vector<std::string>{names[151]}));
   /* Poll_Exit in TearDown stops the slaves. */
}

TEST_F(PollTest, ASlaveThatDoesNotEndIsTerminatedAndLogged)
{
   /*
    * ThreadSanitizer loses sight of a thread cancelled inside a blocking
    * wait: it sees neither the locks the thread takes while it unwinds nor
    * the end it signals, so it reports every later use of what the thread
    * touched, and the unwinding outlasts the short stop bound below.
    */
   if (PQ_TSAN_BUILD) {
      GTEST_SKIP() << "thread cancellation is tested without ThreadSanitizer";
   }
   Poll_Exit();
   PollDefault_InitWithSlaves();
   std::vector<std::unique_ptr<Event>> evs;
   // Sixty handles fit in the class's own array, so 61 is the smallest number that brings a slave
   // into play.
   for (int i = 0; i < 61; i++) {
      evs.push_back(std::make_unique<Event>());
      ASSERT_EQ(Poll_AddCallback(kMain, POLL_FLAG_PERIODIC, Named, (void *)"s", POLL_DEVICE,
                                 (intptr_t)evs.back()->h, nullptr), 0) << i;
   }
   /* The 61st handle started a slave; it is never asked to exit, so it waits on. */
   PollDefaultSetSlaveStop(50, false);
   Poll_Exit();
   // These settings are global and outlast the test, so the usual values are put back before any
   // later test stops a slave.
   PollDefaultSetSlaveStop(15000, true);
   EXPECT_EQ(LogCount("POLL slave thread 0, class 0 did not end in 50 ms, terminating it\n"), 1u)
      << LogText();
   // The newline right after "end" keeps this text from matching the line counted above, where "in
   // 50 ms" follows.
   EXPECT_EQ(LogCount("did not end\n"), 0u) << LogText();
   /* Its handles were released: they can be closed and waited on as usual. */
   PlatEvent_Set(evs[60]->h);
   EXPECT_EQ(PlatWait_One(evs[60]->h, 0), WAIT_OBJECT_0);
}

/*
 *----------------------------------------------------------------------
 * Stops
 *----------------------------------------------------------------------
 */

TEST_F(PollTest, UnsupportedRegistrationsStopTheProcess)
{
   Event ev;
   EXPECT_DEATH(Poll_AddCallback(kMain, 0, Named, nullptr, POLL_VIRTUALREALTIME, 0, nullptr),
                "NOT_IMPLEMENTED .*pollDefault.cpp");
   EXPECT_DEATH(Poll_AddCallback(kMain, 0, Named, nullptr, POLL_TYPE_NONE, 0, nullptr),
                "NOT_IMPLEMENTED .*pollDefault.cpp");
   EXPECT_DEATH(Poll_AddCallback(kMain, 0, Named, nullptr, 4, 0, nullptr),
                "NOT_REACHED .*pollDefault.cpp");
   EXPECT_DEATH(Poll_AddCallback(Classes({1}), 0, Named, nullptr, POLL_REALTIME, 10, nullptr),
                "NOT_IMPLEMENTED .*pollDefault.cpp");
   EXPECT_DEATH(Poll_AddCallback(Classes({0, 1}), 0, Named, nullptr, POLL_REALTIME, 10,
                                 nullptr),
                "NOT_IMPLEMENTED .*pollDefault.cpp");
   EXPECT_DEATH(
      {
         Pair dgram(SOCK_DGRAM);
         Poll_AddCallback(kMain, POLL_FLAG_WRITE | POLL_FLAG_SOCKET, Named, nullptr,
                          POLL_DEVICE, dgram.fd[0], nullptr);
      },
      "NOT_IMPLEMENTED .*pollDefault.cpp");
   // The Poll_Exit happens in the child only, so this test's own set-up stays intact for TearDown.
   // The add goes directly to the default implementation, so the check that stops it is the one in
   // pollDefault.cpp.
   EXPECT_DEATH(
      {
         Poll_Exit();
         PollDefault_CallbackAdd(kMain, 0, Named, nullptr, POLL_MAIN_LOOP, 0, nullptr);
      },
      "ASSERT .*pollDefault.cpp:[0-9]+ bugNr=0");
}

namespace {

/* Reads a four-byte header per call, then the body that came with it on the next. */
struct FrameReader {
   explicit FrameReader(int f, int fl) : fd(f), flags(fl) {}
   int fd;
   int flags;
   std::vector<std::string> parts;
   bool stop = false;
};

// Makes one read per call and leaves the rest in the socket on purpose. The size is chosen before
// the part is stored: 4 bytes while parts is empty, up to 64 afterwards, so "HDR!body" gives
// "HDR!" and then "body". A failed read is recorded as "<again>", which exposes a call made
// without data.
void
ReadOnePart(void *clientData)
{
   FrameReader *r = static_cast<FrameReader *>(clientData);
   char buf[64];
   size_t want = r->parts.empty() ? 4 : sizeof buf;
   ssize_t n = read(r->fd, buf, want);
   r->parts.push_back(n > 0 ? std::string(buf, (size_t)n) : n == 0 ? "<eof>" : "<again>");
   // A one-shot entry is already gone when its callback runs, so the same socket can be registered
   // again from inside it without being refused as a duplicate. This happens after the first and
   // second part; the limit of 3 ends the chain.
   if ((r->flags & POLL_FLAG_PERIODIC) == 0 && r->parts.size() < 3) {
      EXPECT_EQ(Poll_AddCallback(kMain, r->flags, ReadOnePart, r, POLL_DEVICE, r->fd, nullptr), 0);
   }
   r->stop = true;
}

}  // namespace

// No bytes arrive between the two loop calls, so the second callback must come from data that was
// there all along. The periodic and the re-registered one-shot reader must both get it, and with
// the peer already closed the body still comes before the end of file.
TEST_F(PollTest, BodyThatCameWithItsHeaderIsReadOnTheNextTurn)
{
   for (int flags : {POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET,
                     POLL_FLAG_READ | POLL_FLAG_SOCKET}) {
      for (bool closeAfter : {false, true}) {
         SCOPED_TRACE(testing::Message() << "flags " << flags << " close " << closeAfter);
         Pair p;
         FrameReader r(p.fd[0], flags);
         ASSERT_EQ(Poll_AddCallback(kMain, flags, ReadOnePart, &r, POLL_DEVICE, p.fd[0], nullptr),
                   0);
         ASSERT_EQ(write(p.fd[1], "HDR!body", 8), 8);
         if (closeAfter) {
            close(p.fd[1]);
            p.fd[1] = -1;
         }
         PollDefault_LoopTimeout(true, &r.stop, POLL_CS_MAIN, 1000000);
         // A flag left set would make the next loop call return before its first turn.
         r.stop = false;
         PollDefault_LoopTimeout(true, &r.stop, POLL_CS_MAIN, 1000000);
         ASSERT_EQ(r.parts.size(), 2u);
         EXPECT_EQ(r.parts[0], "HDR!");
         EXPECT_EQ(r.parts[1], "body");
         // Clears the entry before the pair is closed at the end of this round. In the one-shot
         // case the second call has registered it again, so here too there is one to remove.
         Poll_RemoveCallback(kMain, flags, ReadOnePart, &r, POLL_DEVICE);
      }
   }
}
