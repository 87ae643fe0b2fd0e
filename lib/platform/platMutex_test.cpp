/*
 * platMutex_test.cpp --
 *
 *    Named mutexes: the first creator holds the name, later creators get
 *    183, an opener finds it only while it is held, and it goes with its
 *    creating handle or its process; its files go with its last handle,
 *    also while other threads open and close the same name.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platMutex.h"
#include "testsupport/tempRoot.h"

namespace {

// Exercises the named mutexes through several handles, threads and forked children, and counts the
// lock files left on disk. Each test starts with its own temporary root. Children leave through
// _exit and report by exit code, which the parent collects and checks, while pipes order the steps
// where both processes must be alive together.
int
ChildStatus(pid_t child)
{
   int status = 0;
   waitpid(child, &status, 0);
   // A child ended by a signal gives -1, which matches no expected code, so a crash cannot pass
   // for success.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatMutexTest, TheFirstCreatorHoldsTheNameUntilItsHandleOrProcessGoes)
{
   TempRoot root;
   EXPECT_EQ(PlatMutex_Open("Kiosk"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
   EXPECT_EQ(PlatMutex_Create("", true), nullptr);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_NAME));

   PlatMutex *first = PlatMutex_Create("Kiosk", true);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(PlatError_GetLast(), 0u);
   // The different case is deliberate: the test expects both spellings to lead to one lock file.
   // The handle conflicts with the first even inside one process, because each has its own open
   // file description.
   PlatMutex *second = PlatMutex_Create("kiosk", true);
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
   PlatMutex *opened = PlatMutex_Open("Kiosk");
   EXPECT_NE(opened, nullptr);

   /* Another process sees it too. */
   pid_t child = fork();
   if (child == 0) {
      PlatMutex *m = PlatMutex_Create("Kiosk", true);
      _exit(m != nullptr && PlatError_GetLast() == ERROR_ALREADY_EXISTS ? 0 : 1);
   }
   EXPECT_EQ(ChildStatus(child), 0);

   PlatMutex_Close(opened);
   PlatMutex_Close(second);
   // With the other two handles closed, this succeeds only because the creator's lock on the name
   // byte is untouched by their closing.
   PlatMutex *held = PlatMutex_Open("Kiosk");
   EXPECT_NE(held, nullptr) << "still held by its creator";
   PlatMutex_Close(held);
   PlatMutex_Close(first);
   EXPECT_EQ(PlatMutex_Open("Kiosk"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

   /* A creator that dies without closing leaves the name free. */
   child = fork();
   if (child == 0) {
      PlatMutex *m = PlatMutex_Create("Kiosk", true);
      // _exit skips the exit handlers, so the lock file may stay behind; the name is free because
      // the kernel drops the lock with the child's descriptors.
      _exit(m != nullptr && PlatError_GetLast() == 0 ? 0 : 1);
   }
   EXPECT_EQ(ChildStatus(child), 0);
   PlatMutex *again = PlatMutex_Create("Kiosk", true);
   ASSERT_NE(again, nullptr);
   EXPECT_EQ(PlatError_GetLast(), 0u);
   PlatMutex_Close(again);
}

/* The files of the root's mutexes directory. */
size_t
MutexFiles(const TempRoot &root)
{
   // With the error code form a missing directory throws nothing and counts as 0 files.
   std::error_code ec;
   size_t n = 0;
   for (auto it = std::filesystem::directory_iterator(root.path("mutexes"), ec);
        !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      n++;
   }
   return n;
}

TEST(PlatMutexTest, ANamesFilesGoWithItsLastHandle)
{
   TempRoot root;
   /* A name per run (a log's, say) leaves nothing behind. */
   for (const char *name : {"Log_a", "Log_b", "Log_c"}) {
      PlatMutex *m = PlatMutex_Create(name, false);
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(PlatMutex_Wait(m, INFINITE), WAIT_OBJECT_0);
      EXPECT_TRUE(PlatMutex_Release(m));
      EXPECT_EQ(MutexFiles(root), 2u) << "the name and its ownership file";
      PlatMutex_Close(m);
      EXPECT_EQ(MutexFiles(root), 0u) << name;
   }
   EXPECT_EQ(PlatMutex_Open("Log_a"), nullptr);
   EXPECT_EQ(MutexFiles(root), 0u) << "an open of no mutex leaves none";

   /*
    * While another process's handle is open the files stay. (The child's
    * handle is made after the fork: a forked child shares the handles made
    * before it.)
    */
   int ready[2], done[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(done), 0);
   pid_t child = fork();
   if (child == 0) {
      PlatMutex *m = PlatMutex_Create("Shared", false);
      bool owned = m != nullptr && PlatMutex_Wait(m, INFINITE) == WAIT_OBJECT_0 &&
                   PlatMutex_Release(m);
      (void)!write(ready[1], "x", 1);
      char c;
      (void)!read(done[0], &c, 1);
      PlatMutex_Close(m);
      _exit(owned ? 0 : 1);
   }
   char c;
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   PlatMutex *other = PlatMutex_Create("Shared", false);
   ASSERT_NE(other, nullptr);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
   ASSERT_EQ(write(done[1], "x", 1), 1);
   EXPECT_EQ(ChildStatus(child), 0);
   // The ownership file was made by the child's wait, as this process has not waited yet; the
   // child's close leaves both files because this handle still has its read lock.
   EXPECT_EQ(MutexFiles(root), 2u) << "this process's handle keeps the name's files";
   EXPECT_EQ(PlatMutex_Wait(other, 0), WAIT_OBJECT_0);
   EXPECT_TRUE(PlatMutex_Release(other));
   PlatMutex_Close(other);
   EXPECT_EQ(MutexFiles(root), 0u);
   for (int fd : {ready[0], ready[1], done[0], done[1]}) {
      close(fd);
   }

   /*
    * Threads that create, own and close one name over and over: one
    * owner at a time, as the name's files come and go under them.
    */
   std::atomic<int> owners{0};
   std::atomic<bool> twoOwners{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 200; i++) {
            PlatMutex *m = PlatMutex_Create("Churn", false);
            // An abandoned result would pass here as ownership; only a null handle or a failed
            // wait stops the thread, and the flag then reports that failure too.
            if (m == nullptr || PlatMutex_Wait(m, INFINITE) == WAIT_FAILED) {
               twoOwners = true;
               PlatMutex_Close(m);
               return;
            }
            // fetch_add returns the earlier value, so a sole owner sees 0 and a second one inside
            // sees 1.
            if (owners.fetch_add(1) != 0) {
               twoOwners = true;
            }
            // The count must drop before the release, or the next owner could still read 1 and
            // raise a false alarm.
            owners.fetch_sub(1);
            PlatMutex_Release(m);
            PlatMutex_Close(m);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_FALSE(twoOwners.load());
   EXPECT_EQ(MutexFiles(root), 0u);
}

TEST(PlatMutexTest, OwnershipIsOneThreadsAcrossHandlesAndProcesses)
{
   TempRoot root;
   PlatMutex *a = PlatMutex_Create("Own", false);
   PlatMutex *b = PlatMutex_Create("Own", false);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_FALSE(PlatMutex_Release(a));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_NOT_OWNER));

   EXPECT_EQ(PlatMutex_Wait(a, 0), WAIT_OBJECT_0);
   // Only the count rises, from 1 to 2, so two releases are needed below.
   EXPECT_EQ(PlatMutex_Wait(a, INFINITE), WAIT_OBJECT_0) << "recursion of the owner";
   EXPECT_EQ(PlatMutex_Wait(b, 0), static_cast<uint32_t>(WAIT_TIMEOUT));
   EXPECT_EQ(PlatMutex_Wait(b, 20), static_cast<uint32_t>(WAIT_TIMEOUT));
   uint32_t other = WAIT_FAILED;
   // The handle's gate stops this thread; the file lock would not, since both threads use the same
   // file description.
   std::thread([&] { other = PlatMutex_Wait(a, 0); }).join();
   EXPECT_EQ(other, static_cast<uint32_t>(WAIT_TIMEOUT)) << "another thread on the same handle";

   pid_t child = fork();
   if (child == 0) {
      // The child needs a handle of its own: the inherited one shares the parent's file
      // description and would not conflict with it.
      PlatMutex *m = PlatMutex_Create("Own", false);
      _exit(m != nullptr && PlatMutex_Wait(m, 0) == WAIT_TIMEOUT ? 0 : 1);
   }
   EXPECT_EQ(ChildStatus(child), 0);

   EXPECT_TRUE(PlatMutex_Release(a));
   EXPECT_EQ(PlatMutex_Wait(b, 0), static_cast<uint32_t>(WAIT_TIMEOUT)) << "still owned once";
   EXPECT_TRUE(PlatMutex_Release(a));
   EXPECT_FALSE(PlatMutex_Release(a));
   EXPECT_EQ(PlatMutex_Wait(b, 0), WAIT_OBJECT_0);
   EXPECT_TRUE(PlatMutex_Release(b));
   PlatMutex_Close(b);
   PlatMutex_Close(a);
}

TEST(PlatMutexTest, AnOwnerKilledWhileHoldingLeavesItAbandoned)
{
   TempRoot root;
   PlatMutex *waiter = PlatMutex_Create("Gone", false);
   ASSERT_NE(waiter, nullptr);
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   pid_t child = fork();
   if (child == 0) {
      PlatMutex *m = PlatMutex_Create("Gone", false);
      char c = PlatMutex_Wait(m, INFINITE) == WAIT_OBJECT_0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
   }
   char c = 0;
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   EXPECT_EQ(c, 'y');
   EXPECT_EQ(PlatMutex_Wait(waiter, 0), static_cast<uint32_t>(WAIT_TIMEOUT));
   // SIGKILL lets no release run, so the mark stays '1' while the kernel drops the lock; the
   // waiter then gets the lock and reads the mark.
   kill(child, SIGKILL);
   waitpid(child, nullptr, 0);
   EXPECT_EQ(PlatMutex_Wait(waiter, INFINITE), static_cast<uint32_t>(WAIT_ABANDONED_0));
   EXPECT_TRUE(PlatMutex_Release(waiter));
   // The release wrote '0' over the mark, so this wait reports plain ownership.
   EXPECT_EQ(PlatMutex_Wait(waiter, 0), WAIT_OBJECT_0) << "released cleanly, no longer abandoned";
   EXPECT_TRUE(PlatMutex_Release(waiter));
   PlatMutex_Close(waiter);
   close(ready[0]);
   close(ready[1]);
}

}  // namespace
