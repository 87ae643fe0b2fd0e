/*
 * syncMutex_test.cpp --
 *
 *    Tests of the atomic helpers, the wait queue, the sync mutex and its
 *    recursive form: contention from many threads, wake-ups racing with
 *    waiters, the singleton, named queues and a mutex in memory shared with
 *    other processes.
 */
#include "sync/atomic.h"
#include "sync/syncMutex.h"
#include "sync/syncRecMutex.h"
#include "sync/syncWaitQ.h"
#include "sync/testHelpers/sharedCounter.h"
#include "sync/testHelpers/runThreads.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, so a peer runs with this process's environment.
extern char **environ;

namespace {

// Lists what named events have left in the root's "events" directory, apart from ".lock". A
// missing directory counts as empty, so the same check serves anonymous queues, too.
std::vector<std::string>
EventFiles(const TempRoot &root)
{
   std::vector<std::string> names;
   DIR *d = opendir(root.path("events").c_str());
   if (d == nullptr) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != ".lock") {
         names.push_back(n);
      }
   }
   closedir(d);
   return names;
}

pid_t
SpawnPeer(std::vector<std::string> args)
{
   // The path goes in before any pointer is taken, because an insertion can move the strings. From
   // then on args must stay unchanged: argv points into its buffers.
   args.insert(args.begin(), SYNC_PEER_PATH);
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   pid_t pid = -1;
   // posix_spawn returns an error number rather than -1, hence the comparison with 0.
   if (posix_spawn(&pid, SYNC_PEER_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
      return -1;
   }
   return pid;
}

// Blocks until the peer ends. A peer killed by a signal gives -1, which no real exit code (0 to
// 255) can equal.
int
PeerExitCode(pid_t pid)
{
   int status = 0;
   if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}


} // namespace

TEST(Atomic, SixtyFourBitHelpersReturnTheOldValue)
{
   // The low 32 bits are all ones, so adding 1 must carry into the upper half.
   Atomic_uint64 v = {0xFFFFFFFFull};
   EXPECT_EQ(Atomic_FetchAdd64(&v, 1), 0xFFFFFFFFull);
   EXPECT_EQ(Atomic_Read64(&v), 0x100000000ull);
   EXPECT_EQ(Atomic_Exchange64(&v, 0x123456789abcdef0ull), 0x100000000ull);
   // The word does not hold 1, so nothing is stored and the value actually found comes back;
   // callers detect success by comparing it with the expected value.
   EXPECT_EQ(Atomic_ReadIfEqualWrite64(&v, 1, 2), 0x123456789abcdef0ull);
   EXPECT_EQ(Atomic_Read64(&v), 0x123456789abcdef0ull);

   Atomic_uint64 shared = {0};
   RunThreads(8, [&](int) {
      for (int i = 0; i < 10000; i++) {
         // Adds 1 to both halves at once. 80000 additions overflow neither half, so an update lost
         // or torn in either one changes the final sum.
         Atomic_FetchAdd64(&shared, 0x100000001ull);
      }
   });
   EXPECT_EQ(Atomic_Read64(&shared), 80000ull * 0x100000001ull);
}

TEST(SyncWaitQ, WakeUpWithoutWaiterTouchesNoEvent)
{
   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, nullptr));
   uint64_t event = Atomic_Read64(&q.currentEvent);
   ASSERT_TRUE(PlatHandle_IsValid((PlatHandle)event));
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
   // With no registered waiter the wake-up returns true but leaves both the generation and the
   // event alone.
   EXPECT_EQ(Atomic_Read64(&q.generation), 0u);
   EXPECT_EQ(Atomic_Read64(&q.currentEvent), event);

   PlatHandle h = SyncWaitQAddWaiter(&q);
   // A timeout of 0 merely probes the event, which is not signalled yet.
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_TIMEOUT);
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
   // With a waiter present, the wake-up moves to the next generation and puts a new event in place
   // for later waiters, while h still refers to the old, now signalled one.
   EXPECT_EQ(Atomic_Read64(&q.generation), 1u);
   EXPECT_NE(Atomic_Read64(&q.currentEvent), event);
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_OBJECT_0);
   EXPECT_FALSE(PlatHandle_IsValid((PlatHandle)event));   /* the queue's own handle went */
   EXPECT_TRUE(SyncWaitQ_RemoveWaiter(&q, h));
   EXPECT_EQ(Atomic_Read32(&q.waiters), 0u);
   SyncWaitQ_Destroy(&q);
   // h was released above, so a second release reports false.
   EXPECT_FALSE(SyncWaitQ_RemoveWaiter(&q, h));
   SyncWaitQ_Destroy(&q);   /* again: nothing */
}

/*
 * A waiter that registered before a wake-up is always woken by it, also
 * when other wake-ups race with the registration (then it gets an event
 * that is signalled already).
 */
TEST(SyncWaitQ, NoWakeUpIsLostToARacingRegistration)
{
   // The cast gives both list elements the same type, which the braced list needs.
   for (const char *name : {(const char *)nullptr, "racing"}) {
      TempRoot root;
      SyncWaitQ q;
      ASSERT_TRUE(SyncWaitQ_Init(&q, name));
      std::atomic<bool> stop{false};
      // Wake-ups run without pause, so some fall in the middle of a registration below.
      std::thread noise([&] {
         while (!stop) {
            SyncWaitQ_WakeUp(&q);
         }
      });
      int woken = 0;
      for (int i = 0; i < 300; i++) {
         PlatHandle h = SyncWaitQAddWaiter(&q);
         ASSERT_NE(h, SYNC_WAITQ_NO_HANDLE);
         std::thread waker([&] {
            /* Force one real wake-up after the registration. */
            Atomic_Write32(&q.waiters, 1);
            SyncWaitQ_WakeUp(&q);
         });
         // Joining first means the wake-up is complete before the wait starts; a timeout can then
         // only mean that it was lost.
         waker.join();
         if (PlatWait_One(h, 10000) == WAIT_OBJECT_0) {
            woken++;
         }
         SyncWaitQ_RemoveWaiter(&q, h);
      }
      // The noise thread uses q, so it must have ended before the queue is destroyed.
      stop = true;
      noise.join();
      EXPECT_EQ(woken, 300);
      SyncWaitQ_Destroy(&q);
      EXPECT_TRUE(EventFiles(root).empty());
   }
}

TEST(SyncWaitQ, NamedQueueEventIsNamedAfterTheGeneration)
{
   TempRoot root;
   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, "Local\\dbLock"));
   // 26 is 1a in hexadecimal, the suffix expected in the event's name below.
   Atomic_Write64(&q.generation, 26);
   PlatHandle h = SyncWaitQAddWaiter(&q);
   ASSERT_NE(h, SYNC_WAITQ_NO_HANDLE);

   PlatHandle same = PlatEvent_Open("Local\\dbLock.1a");
   ASSERT_NE(same, 0u);
   // The event of the following generation does not exist before a wake-up needs it.
   EXPECT_EQ(PlatEvent_Open("Local\\dbLock.1b"), 0u);
   ASSERT_TRUE(SyncWaitQ_WakeUp(&q));
   EXPECT_EQ(Atomic_Read64(&q.generation), 27u);
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_OBJECT_0);
   // Both handles name one event, and the wait on h did not use up its signal, so every waiter of
   // that generation gets through.
   EXPECT_EQ(PlatWait_One(same, 0), WAIT_OBJECT_0);
   PlatHandle_Close(same);
   EXPECT_TRUE(SyncWaitQ_RemoveWaiter(&q, h));
   SyncWaitQ_Destroy(&q);
   EXPECT_TRUE(EventFiles(root).empty());   /* nobody holds generation 26's event */

   std::string tooLong(SYNC_WAITQ_NAME_SIZE, 'x');
   EXPECT_FALSE(SyncWaitQ_Init(&q, tooLong.c_str()));
}

TEST(SyncMutex, CounterUnderContention)
{
   for (const char *name : {(const char *)nullptr, "counterLock"}) {
      TempRoot root;
      SyncMutex m;
      ASSERT_TRUE(SyncMutex_Init(&m, name));
      // A plain long on purpose: if two threads were ever inside together, increments could be
      // lost and the total would fall short.
      long counter = 0;
      const int kThreads = 8, kEach = name == nullptr ? 20000 : 3000;
      std::atomic<int> failures{0};
      RunThreads(kThreads, [&](int) {
         for (int i = 0; i < kEach; i++) {
            if (!SyncMutex_Lock(&m)) {
               // Failures are counted rather than asserted, since an ASSERT inside the lambda
               // would leave just the lambda. The counter is atomic because it can be raised
               // without the mutex held.
               failures++;
            }
            counter++;
            if (!SyncMutex_Unlock(&m)) {
               failures++;
            }
         }
      });
      EXPECT_EQ(counter, (long)kThreads * kEach) << (name ? name : "anonymous");
      EXPECT_EQ(failures.load(), 0);
      EXPECT_EQ(Atomic_Read32(&m.unlocked), 1u);
      EXPECT_TRUE(SyncMutex_Destroy(&m));
      EXPECT_TRUE(EventFiles(root).empty());
   }
}

TEST(SyncMutex, UnlockWithoutWaiterPerformsNoEventOperation)
{
   SyncMutex m;
   ASSERT_TRUE(SyncMutex_Init(&m, nullptr));
   uint64_t event = Atomic_Read64(&m.queue.currentEvent);
   // Without contention, locking is one compare-and-swap that registers no waiter, so the wake-up
   // in each unlock finds nobody to wake.
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(SyncMutex_Lock(&m));
      EXPECT_EQ(Atomic_Read32(&m.unlocked), 0u);
      ASSERT_TRUE(SyncMutex_Unlock(&m));
   }
   EXPECT_EQ(Atomic_Read64(&m.queue.generation), 0u);
   // The same handle value as before the loop shows that no event was replaced.
   EXPECT_EQ(Atomic_Read64(&m.queue.currentEvent), event);
   SyncMutex_Destroy(&m);
}

TEST(SyncMutex, SingletonIsSharedByRacingThreads)
{
   for (int round = 0; round < 8; round++) {
      // A fresh null slot each round makes the threads compete to install the mutex. A loser
      // destroys its own copy and returns the installed one.
      SyncMutex *slot = nullptr;
      SyncMutex *seen[16];
      // Each thread writes its own element, so the array needs no lock.
      RunThreads(16, [&](int t) { seen[t] = SyncMutex_GetSingleton(&slot); });
      ASSERT_NE(slot, nullptr);
      for (SyncMutex *m : seen) {
         EXPECT_EQ(m, slot);
      }
      EXPECT_EQ(SyncMutex_GetSingleton(&slot), slot);
      ASSERT_TRUE(SyncMutex_Lock(slot));
      ASSERT_TRUE(SyncMutex_Unlock(slot));
      // Nothing in the singleton code releases the installed mutex, so the test destroys and frees
      // it.
      SyncMutex_Destroy(slot);
      free(slot);
   }
}

TEST(SyncRecMutex, HeldUntilTheLastUnlock)
{
   SyncRecMutex m;
   ASSERT_TRUE(SyncRecMutex_Init(&m, nullptr));
   EXPECT_FALSE(SyncRecMutex_Unlock(&m));   /* not held */
   ASSERT_TRUE(SyncRecMutex_Lock(&m));
   // The owner skips the inner mutex and raises the count to 2; taking the inner mutex again would
   // block the thread on itself.
   ASSERT_TRUE(SyncRecMutex_Lock(&m));
   ASSERT_TRUE(SyncRecMutex_Unlock(&m));
   EXPECT_EQ(Atomic_Read32(&m.mutex.unlocked), 0u);
   EXPECT_EQ(m.count, 1);

   // Starts as true, so the check fails unless the other thread really received false.
   bool otherUnlocked = true;
   std::thread other([&] { otherUnlocked = SyncRecMutex_Unlock(&m); });
   other.join();
   EXPECT_FALSE(otherUnlocked);   /* only the owner unlocks */
   EXPECT_EQ(Atomic_Read32(&m.mutex.unlocked), 0u);

   ASSERT_TRUE(SyncRecMutex_Unlock(&m));
   // The last unlock brings the count to 0, clears the owner and then frees the inner mutex. With
   // the reverse order, the next holder's id could be overwritten.
   EXPECT_EQ(Atomic_Read32(&m.mutex.unlocked), 1u);
   EXPECT_EQ(Atomic_Read32(&m.owner), (uint32_t)-1);
   EXPECT_TRUE(SyncRecMutex_Destroy(&m));
}

TEST(SyncRecMutex, NestedLockingUnderContention)
{
   SyncRecMutex m;
   ASSERT_TRUE(SyncRecMutex_Init(&m, nullptr));
   long counter = 0;
   RunThreads(8, [&](int) {
      for (int i = 0; i < 5000; i++) {
         SyncRecMutex_Lock(&m);
         SyncRecMutex_Lock(&m);
         counter++;
         SyncRecMutex_Unlock(&m);
         // Still protected by the outer lock. If the first unlock freed the mutex, this increment
         // would race with other threads and the total of 80000 would be missed.
         counter++;
         SyncRecMutex_Unlock(&m);
      }
   });
   EXPECT_EQ(counter, 8L * 5000 * 2);
   SyncRecMutex_Destroy(&m);
}

/* Processes that map the same record exclude each other through its named mutex. */
TEST(SyncMutexShared, ExcludesOtherProcesses)
{
   TempRoot root;
   std::string file = root.path("shared.bin");
   int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
   ASSERT_GE(fd, 0);
   // The new file is empty, and touching a mapped page beyond its end would raise SIGBUS.
   ASSERT_EQ(ftruncate(fd, sizeof(SharedCounter)), 0);
   void *mem = mmap(nullptr, sizeof(SharedCounter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   // The mapping stays valid without the descriptor.
   close(fd);
   ASSERT_NE(mem, MAP_FAILED);
   SharedCounter *shared = (SharedCounter *)mem;
   // Prepared before any peer starts, so none can meet a half-made mutex; the name lets separate
   // processes wait on the same events.
   ASSERT_TRUE(SyncMutex_Init(&shared->mutex, "Global\\sharedCounter"));
   shared->counter = 0;

   const int kPeers = 3, kEach = 1500;
   std::vector<pid_t> peers;
   for (int i = 0; i < kPeers; i++) {
      pid_t pid = SpawnPeer({"mutex", file, std::to_string(kEach)});
      ASSERT_GT(pid, 0);
      peers.push_back(pid);
   }
   // Two threads here compete with the three peers, so exclusion is tested within a process and
   // across processes at once.
   RunThreads(2, [&](int) {
      for (int i = 0; i < kEach; i++) {
         SyncMutex_Lock(&shared->mutex);
         SharedCounter_SlowIncrement(shared);
         SyncMutex_Unlock(&shared->mutex);
      }
   });
   // The peers must have ended before the counter is read. The expected total is (3 + 2) * 1500 =
   // 7500.
   for (pid_t pid : peers) {
      EXPECT_EQ(PeerExitCode(pid), 0);
   }
   EXPECT_EQ(shared->counter, (long)(kPeers + 2) * kEach);
   EXPECT_EQ(Atomic_Read32(&shared->mutex.unlocked), 1u);
   SyncMutex_Destroy(&shared->mutex);
   munmap(mem, sizeof(SharedCounter));
   EXPECT_TRUE(EventFiles(root).empty());
}

/* A named event set in one process wakes a wait in another, both ways. */
TEST(PlatEventNamedAcrossProcesses, SetAndWaitBothWays)
{
   TempRoot root;
   PlatHandle ready = PlatEvent_Create(true, false, "peer.ready");
   PlatHandle go = PlatEvent_Create(false, false, "peer.go");
   ASSERT_NE(ready, 0u);
   ASSERT_NE(go, 0u);
   pid_t pid = SpawnPeer({"event", "peer.ready", "peer.go"});
   ASSERT_GT(pid, 0);
   // The limit of 20000 ms matters when the peer fails to start or to signal; otherwise the wait
   // ends as soon as the event is set.
   EXPECT_EQ(PlatWait_One(ready, 20000), WAIT_OBJECT_0);
   ASSERT_TRUE(PlatEvent_Set(go));
   EXPECT_EQ(PeerExitCode(pid), 0);
   /* The peer took the automatic-reset event. */
   EXPECT_EQ(PlatWait_One(go, 0), WAIT_TIMEOUT);
   // Closing these handles removes the named events, which both the directory check and the second
   // peer below rely on.
   PlatHandle_Close(ready);
   PlatHandle_Close(go);
   EXPECT_TRUE(EventFiles(root).empty());

   /* Without a waiting peer the named events are gone: the peer cannot open them. */
   pid = SpawnPeer({"event", "peer.ready", "peer.go"});
   EXPECT_EQ(PeerExitCode(pid), 2);
}
