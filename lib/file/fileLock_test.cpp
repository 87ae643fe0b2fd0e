/*
 * fileLock_test.cpp --
 *
 *    Tests of the lock protocol between real processes: shared and
 *    exclusive locks, the wait (each sleep of the waiting process handed
 *    to the test, so that the test decides when the holder lets go),
 *    stale members of crashed processes, live members kept, damaged and
 *    foreign entries, members of other hosts, the member record byte for
 *    byte, lock removal, and physical-drive locks shared by two users.
 */
#include "file/fileLock.h"
#include "file/fileInt.h"
#include "file/fileTestUtil.h"

#include "platform/platFile.h"
#include "platform/platProcInfo.h"
#include "platform/platRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<std::string>
Names(const std::string &dir)
{
   std::vector<std::string> out;
   char **names = nullptr;
   int n = File_ListDir(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      out.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   std::sort(out.begin(), out.end());
   return out;
}

bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

/* A member record as the protocol writes it: one line, zeros to 512 bytes. */
void
WriteMember(const std::string &path, const std::string &line, size_t size = 512)
{
   std::string bytes = line;
   bytes.resize(size, '\0');
   ASSERT_TRUE(TestSupport_WriteFile(path, bytes));
}

std::string
OwnStart(void)
{
   uint64_t start = 0;
   PlatProcInfo_GetOwnCreationTime(&start);
   return std::to_string(start);
}

std::string
Checksum(const std::string &lockDir)
{
   uint32_t h = 5381;
   for (char c : lockDir) {
      h = h * 33 + (uint32_t)(int32_t)(signed char)tolower((unsigned char)c);
   }
   return std::to_string(h);
}

/* A pid that no process has now: a child that has been waited for. */
pid_t
DeadPid(void)
{
   pid_t pid = fork();
   if (pid == 0) {
      _exit(0);
   }
   int status;
   waitpid(pid, &status, 0);
   return pid;
}

/*
 * Sends a lock command to a step-gated helper and answers its sleeps:
 * onSleep(step, ms) runs before each "go". Returns the final answer;
 * *sleptMs gets the total the helper slept.
 */
std::string
DriveLock(LockHelper &helper, const std::string &command, uint64_t *sleptMs,
          const std::function<void(int, uint32_t)> &onSleep = nullptr)
{
   helper.Send(command);
   *sleptMs = 0;
   for (int step = 0;; step++) {
      std::string line = helper.Read();
      if (line.compare(0, 6, "sleep ") != 0) {
         return line;
      }
      uint32_t ms = (uint32_t)atoi(line.c_str() + 6);
      *sleptMs += ms;
      if (onSleep) {
         onSleep(step, ms);
      }
      helper.Send("go");
   }
}

const char *const kOtherHost = "AAAAAAAAAAAAAAAA";

}  // namespace

class FileLockTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path("vm.pqdk");
      lockDir_ = path_ + ".lck";
      ASSERT_TRUE(TestSupport_WriteFile(path_, "disk"));
   }

   void *Lock(bool readOnly, uint32_t wait, int *err)
   {
      return FileLock_Lock(path_.c_str(), readOnly, wait, err);
   }

   TempRoot root_;
   LogCapture log_{root_};
   std::string path_;
   std::string lockDir_;
};

TEST_F(FileLockTest, MemberRecordByteForByte)
{
   int err = -1;
   void *token = Lock(false, 0, &err);
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(err, 0);
   std::vector<std::string> names = Names(lockDir_);
   ASSERT_EQ(names.size(), 1u);
   const std::string &name = names[0];
   EXPECT_TRUE(FileLockValidName(name.c_str()));
   EXPECT_EQ(name[0], 'M');
   EXPECT_EQ(std::string((const char *)token), lockDir_ + "/" + name);

   std::string expected = std::string(FileMachineId()) + " " + std::to_string(getpid()) +
                          " 1 X " + OwnStart() + " lc=" + Checksum(lockDir_);
   expected.resize(512, '\0');
   EXPECT_EQ(TestSupport_ReadFile(lockDir_ + "/" + name), expected);

   EXPECT_EQ(FileLock_Unlock(path_.c_str(), token), 0);
   EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockTest, HostIds)
{
   const char *legacy = FileMachineIdLegacy();
   EXPECT_EQ(strlen(legacy), 16u);
   EXPECT_EQ(strchr(legacy, '/'), nullptr);
   EXPECT_STREQ(FileMachineId(), FileMachineId());
   EXPECT_TRUE(FileMachineIdsMatch("uuid=12-34", "uuid=12-34"));
   EXPECT_FALSE(FileMachineIdsMatch("uuid=12-34", "uuid=12-35"));
   EXPECT_TRUE(FileMachineIdsMatch("uuid=12-34", legacy));
   EXPECT_FALSE(FileMachineIdsMatch("uuid=12-34", kOtherHost));
   EXPECT_FALSE(FileMachineIdsMatch(legacy, "uuid=12-34"));
   EXPECT_TRUE(FileMachineIdsMatch(legacy, legacy));
   EXPECT_FALSE(FileMachineIdsMatch(legacy, kOtherHost));
}

TEST_F(FileLockTest, SharedLocksCoexistAndExclusiveWaitsBehindThem)
{
   LockHelper helper;
   ASSERT_TRUE(helper.ok());
   ASSERT_EQ(helper.Call("lock " + path_ + " S 0"), "locked");

   int err = -1;
   void *shared = Lock(true, 0, &err);
   ASSERT_NE(shared, nullptr);
   EXPECT_EQ(Names(lockDir_).size(), 2u);
   EXPECT_EQ(FileLock_Unlock(path_.c_str(), shared), 0);

   /* No wait: at once, without a token and without an error. */
   EXPECT_EQ(Lock(false, 0, &err), nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(Names(lockDir_).size(), 1u);   /* ours went with the failure */

   /* The other way round: the helper waits, step by step, until we let go. */
   ASSERT_EQ(helper.Call("unlock " + path_), "unlocked 0");
   void *mine = Lock(true, 0, &err);
   ASSERT_NE(mine, nullptr);
   ASSERT_EQ(helper.Call("stepgate"), "stepgate");
   uint64_t slept = 0;
   int released = -1;
   std::string reply = DriveLock(helper, "lock " + path_ + " X 2500", &slept,
                                 [&](int step, uint32_t) {
      if (step == 4) {
         EXPECT_EQ(Names(lockDir_).size(), 2u);   /* both members are there */
         EXPECT_EQ(FileLock_Unlock(path_.c_str(), mine), 0);
         released = step;
      }
   });
   EXPECT_EQ(reply, "locked");
   EXPECT_EQ(released, 4);
   EXPECT_EQ(slept, 500u);   /* five steps of 100 ms */
   EXPECT_EQ(Lock(true, 0, &err), nullptr);
   EXPECT_EQ(err, 0);
}

TEST_F(FileLockTest, WaiterGivesUpAfterTheWholeWait)
{
   int err = -1;
   void *mine = Lock(false, 0, &err);
   ASSERT_NE(mine, nullptr);
   LockHelper helper;
   ASSERT_TRUE(helper.ok());
   ASSERT_EQ(helper.Call("stepgate"), "stepgate");
   uint64_t slept = 0;
   int steps = 0;
   std::string reply = DriveLock(helper, "lock " + path_ + " S 2500", &slept,
                                 [&](int, uint32_t) { steps++; });
   EXPECT_EQ(reply, "nolock 0");
   /* 21 steps of 100 ms, one of 200, one of 300: the wait is past 2500 ms. */
   EXPECT_EQ(steps, 23);
   EXPECT_EQ(slept, 2600u);
   EXPECT_EQ(Names(lockDir_).size(), 1u);
   EXPECT_EQ(FileLock_Unlock(path_.c_str(), mine), 0);
}

/*
 * Three processes take the exclusive lock in turn as fast as they can and
 * each adds one to a counter under it: no update may be lost. Their
 * sleeps are real: an entry directory counts as abandoned after 8000 ms
 * of counted sleep, and sleeps shortened to 1 ms would make that some
 * 40 ms, which a live process descheduled under load outlasts; its
 * entry would be cleared while it chooses.
 */
TEST_F(FileLockTest, ExclusiveLockKeepsThreeProcessesApart)
{
   ASSERT_TRUE(TestSupport_WriteFile(path_, "0"));
   LockHelper a, b, c;
   for (LockHelper *h : {&a, &b, &c}) {
      ASSERT_TRUE(h->ok());
   }
   for (LockHelper *h : {&a, &b, &c}) {
      h->Send("count " + path_ + " 40");
   }
   for (LockHelper *h : {&a, &b, &c}) {
      EXPECT_EQ(h->Read(), "counted");
   }
   EXPECT_EQ(TestSupport_ReadFile(path_), "120");
   EXPECT_FALSE(Exists(lockDir_));
}

/*
 * The member a waiter waits for lets go, and a newer member takes the same
 * name (entry numbers are drawn again): the newer one comes after the
 * waiter, which must not wait for it (the two would wait for each other).
 */
TEST_F(FileLockTest, WaiterIsNotFooledByANameTakenAgain)
{
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   std::string name = lockDir_ + "/M00050.lck";
   WriteMember(name, std::string(kOtherHost) + " 4242 1 X 7 lc=1");
   LockHelper helper;
   ASSERT_TRUE(helper.ok());
   ASSERT_EQ(helper.Call("stepgate"), "stepgate");
   uint64_t slept = 0;
   std::string reply = DriveLock(helper, "lock " + path_ + " X 2500", &slept,
                                 [&](int step, uint32_t) {
      if (step == 2) {
         WriteMember(name, std::string(kOtherHost) + " 4343 3 X 8 lc=1");
      }
   });
   EXPECT_EQ(reply, "locked");
   EXPECT_EQ(slept, 300u);
   EXPECT_TRUE(Exists(name));
}

TEST_F(FileLockTest, CrashedOwnerIsCleanedLiveOwnerIsKept)
{
   {
      LockHelper crasher;
      ASSERT_TRUE(crasher.ok());
      ASSERT_EQ(crasher.Call("lock " + path_ + " X 0"), "locked");
      crasher.Send("crash");
      EXPECT_EQ(crasher.Wait(), 9);
   }
   std::vector<std::string> left = Names(lockDir_);
   ASSERT_EQ(left.size(), 1u);   /* the crashed process's member stayed behind */

   LockHelper live;
   ASSERT_TRUE(live.ok());
   /* The live helper's request meets the dead member and clears it. */
   ASSERT_EQ(live.Call("lock " + path_ + " X 0"), "locked");
   std::vector<std::string> now = Names(lockDir_);
   ASSERT_EQ(now.size(), 1u);
   EXPECT_NE(now[0], left[0]);

   /* A live member of this host is kept, by lockers and by the clean-up. */
   int err = -1;
   EXPECT_EQ(Lock(false, 0, &err), nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(FileLock_CleanupLock(path_.c_str(), false), 16);
   EXPECT_EQ(Names(lockDir_), now);

   live.Send("crash");
   EXPECT_EQ(live.Wait(), 9);
   EXPECT_EQ(FileLock_CleanupLock(path_.c_str(), false), 0);
   EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockTest, ReusedProcessIdIsNotTheOwner)
{
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   /* This very process, but with another start time: an owner that is gone. */
   std::string member = lockDir_ + "/M00010.lck";
   WriteMember(member, std::string(FileMachineId()) + " " + std::to_string(getpid()) +
                          " 5 X 12345 lc=" + Checksum(lockDir_));
   int err = -1;
   void *token = Lock(false, 0, &err);
   ASSERT_NE(token, nullptr);
   EXPECT_FALSE(Exists(member));
   EXPECT_TRUE(log_.Has("discarding M00010.lck from " + lockDir_ + "': invalid executionID."));
   FileLock_Unlock(path_.c_str(), token);
}

TEST_F(FileLockTest, MovedLockDirectoryIsNotMistakenForOurs)
{
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   std::string member = lockDir_ + "/M00020.lck";
   WriteMember(member, std::string(FileMachineId()) + " " + std::to_string(getpid()) + " 3 X " +
                          OwnStart() + " lc=" + Checksum("/elsewhere/vm.pqdk.lck"));
   int err = -1;
   void *token = Lock(false, 0, &err);
   ASSERT_NE(token, nullptr);
   EXPECT_FALSE(Exists(member));
   EXPECT_TRUE(log_.Has("': lock file has been moved."));
   FileLock_Unlock(path_.c_str(), token);
}

TEST_F(FileLockTest, DamagedMembersAndStrayNamesAreRemoved)
{
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   std::string pid = std::to_string(getpid());
   std::string host = FileMachineId();
   WriteMember(lockDir_ + "/M00001.lck", host + " " + pid + " 1 X", 100);     /* short */
   WriteMember(lockDir_ + "/M00002.lck", host + " " + pid + " 1 Y " + OwnStart());
   WriteMember(lockDir_ + "/M00003.lck", host + " " + pid + " 1x X " + OwnStart());
   WriteMember(lockDir_ + "/M00004.lck", host + " " + pid + " 1 X " + OwnStart() + " =v");
   WriteMember(lockDir_ + "/M00005.lck", "a b c");
   ASSERT_TRUE(TestSupport_WriteFile(lockDir_ + "/lock.txt", "stray"));

   int err = -1;
   void *token = Lock(false, 0, &err);
   ASSERT_NE(token, nullptr) << err;
   std::vector<std::string> names = Names(lockDir_);
   ASSERT_EQ(names.size(), 1u);
   EXPECT_EQ(lockDir_ + "/" + names[0], (const char *)token);
   EXPECT_TRUE(log_.Has("FILE: ScanDirectory discarding lock.txt from " + lockDir_ +
                        "'; invalid file name.\n"));
   EXPECT_TRUE(log_.Has("file '" + lockDir_ + "/M00001.lck': size 100, required size 512\n"));
   EXPECT_TRUE(log_.Has("removing problematic lock file '" + lockDir_ + "/M00002.lck'\n"));
   EXPECT_TRUE(log_.Has("FILE: FileLockMemberValues M00002.lck argv[3]: 'Y'\n"));
   EXPECT_EQ(log_.Count("removing problematic lock file"), 5u);
   FileLock_Unlock(path_.c_str(), token);
}

TEST_F(FileLockTest, AbandonedEntryDirectoryDelaysThenGoes)
{
   SleepLedger ledger;
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   ASSERT_EQ(mkdir((lockDir_ + "/D00007.lck").c_str(), 0755), 0);
   WriteMember(lockDir_ + "/E00007.lck", "half");
   WriteMember(lockDir_ + "/M00007.lck", std::string(kOtherHost) + " 1 1 X [");

   int err = -1;
   void *token = Lock(false, 0, &err);
   ASSERT_NE(token, nullptr) << err;
   /* 41 scans 200 ms apart before the entry directory counts as abandoned. */
   EXPECT_EQ(SleepLedger::count.load(), 42u);
   EXPECT_EQ(SleepLedger::totalMs.load(), 8400u);
   EXPECT_FALSE(Exists(lockDir_ + "/D00007.lck"));
   EXPECT_FALSE(Exists(lockDir_ + "/E00007.lck"));
   EXPECT_FALSE(Exists(lockDir_ + "/M00007.lck"));
   EXPECT_TRUE(log_.Has("FILE: Scanner discarding D00007.lck data from '" + lockDir_ + "'.\n"));
   FileLock_Unlock(path_.c_str(), token);
}

TEST_F(FileLockTest, OtherHostsMembersAreNeverJudgedDead)
{
   SleepLedger ledger;
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   std::string foreign = lockDir_ + "/M00031.lck";
   /* Its process id names no process here: that says nothing about its host. */
   std::string foreignPid = std::to_string(DeadPid());
   WriteMember(foreign, std::string(kOtherHost) + " " + foreignPid + " 4 X 1 lc=1");

   int err = -1;
   EXPECT_EQ(Lock(true, 1000, &err), nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_TRUE(Exists(foreign));
   EXPECT_TRUE(log_.Has("due to another machine (" + std::string(kOtherHost) + ")\n"));
   /* The thread's last wait names the holder for a message to the user. */
   FileLockHolder holder;
   FileLock_GetLastHolder(&holder);
   EXPECT_TRUE(holder.known);
   EXPECT_FALSE(holder.thisHost);
   EXPECT_STREQ(holder.executionId, foreignPid.c_str());
   EXPECT_STREQ(holder.hostId, kOtherHost);

   /*
    * The clean-up of stale members keeps it too, and touches no other
    * file's lock: neither a sibling's lock directory with a member of the
    * same host nor a sibling's old-style lock file.
    */
   std::string sibling = root_.path("other.pqdk.lck");
   ASSERT_EQ(mkdir(sibling.c_str(), 0755), 0);
   WriteMember(sibling + "/M00032.lck", std::string(kOtherHost) + " 7 1 S [");
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("old.pqdk.lck"), ""));
   WriteMember(lockDir_ + "/M00033.lck", std::string(FileMachineId()) + " " +
                                            std::to_string(DeadPid()) + " 2 S 1 lc=1");
   EXPECT_EQ(FileLock_CleanupLock(path_.c_str(), false), 0);
   EXPECT_TRUE(Exists(foreign));
   EXPECT_FALSE(Exists(lockDir_ + "/M00033.lck"));   /* ours, and dead */
   EXPECT_TRUE(Exists(sibling + "/M00032.lck"));
   EXPECT_TRUE(Exists(root_.path("old.pqdk.lck")));
}

TEST_F(FileLockTest, MemberHeldWithoutSharingIsRetriedFiveTimes)
{
   SleepLedger ledger;
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   std::string member = lockDir_ + "/M00040.lck";
   WriteMember(member, std::string(kOtherHost) + " 1 1 S [");
   /* Somebody (a scanner of another program, say) holds it and shares nothing. */
   PlatFile *held = PlatFile_Create(member.c_str(), PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(held, nullptr);
   int err = -1;
   EXPECT_EQ(Lock(true, 0, &err), nullptr);
   EXPECT_EQ(err, 5);   /* the sharing violation, mapped */
   EXPECT_EQ(SleepLedger::count.load(), 5u);
   EXPECT_EQ(SleepLedger::totalMs.load(), 500u);
   EXPECT_TRUE(log_.Has("FILE: FileLockMemberValues open failure on '" + member +
                        "': Input/output error\n"));
   PlatFile_Close(held);
   void *token = Lock(true, 0, &err);
   EXPECT_NE(token, nullptr);
   FileLock_Unlock(path_.c_str(), token);
}

TEST_F(FileLockTest, RemovingLocks)
{
   EXPECT_EQ(FileLock_DeleteLock(path_.c_str()), 0);   /* none there */

   ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
   ASSERT_EQ(mkdir((lockDir_ + "/D00001.lck").c_str(), 0755), 0);
   WriteMember(lockDir_ + "/M00002.lck", std::string(kOtherHost) + " 1 1 X [");
   WriteMember(lockDir_ + "/M00003.lck", std::string(FileMachineId()) + " 1 2 S [");
   EXPECT_EQ(FileLock_DeleteLock(path_.c_str()), 0);
   EXPECT_FALSE(Exists(lockDir_));

   /* An old-style lock file: removed whole, and a lock is refused while it is there. */
   ASSERT_TRUE(TestSupport_WriteFile(lockDir_, "old"));
   int err = -1;
   EXPECT_EQ(Lock(true, 0, &err), nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_TRUE(log_.Has("exists; an old style lock file?\n"));
   EXPECT_EQ(FileLock_CleanupLock(path_.c_str(), false), 0);
   EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockTest, ReadOnlyLocationGrantsTheImplicitReadLock)
{
   std::string dir = root_.path("ro");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   std::string file = dir + "/disk.pqdk";
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
   chmod(dir.c_str(), 0555);
   std::string verdict = RunUnprivileged(root_, [&]() -> std::string {
      SleepLedger ledger;   /* creating the lock directory is retried: count, do not wait */
      int err = -1;
      void *token = FileLock_Lock(file.c_str(), true, 0, &err);
      if (SleepLedger::totalMs < 2000) {
         return "access denied was not retried for 2000 ms";
      }
      if (token == nullptr || err != 0) {
         return "shared: " + std::to_string(err);
      }
      if (FileLock_Unlock(file.c_str(), token) != 0) {
         return "unlock";
      }
      token = FileLock_Lock(file.c_str(), false, 0, &err);
      if (token != nullptr || err != 13) {
         return "exclusive: " + std::to_string(err);
      }
      return "";
   });
   EXPECT_EQ(verdict, "");
   /* The child wrote to the log it inherited, which is this user's only: read here. */
   EXPECT_TRUE(log_.Has("FILE: FileLockIntrinsic implicit S lock succeeded on '" + file + "'.\n"));
   EXPECT_FALSE(Exists(file + ".lck"));
}

TEST_F(FileLockTest, PhysicalDrivesShareOneLockDirectoryForAllUsers)
{
   char *resolved = FileLock_ResolvePath("\\\\.\\PhysicalDrive1");
   ASSERT_NE(resolved, nullptr);
   EXPECT_EQ(std::string(resolved), root_.path("locks/pd1"));
   free(resolved);
   resolved = FileLock_ResolvePath("\\\\.\\physicaldrive12");
   EXPECT_EQ(std::string(resolved), root_.path("locks/pd12"));
   free(resolved);
   struct stat st;
   ASSERT_EQ(stat(root_.path("locks").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 01777u);

   if (geteuid() != 0) {
      GTEST_SKIP() << "two users are needed";
   }
   chmod(root_.path().c_str(), 0755);
   const std::string drive = "\\\\.\\PhysicalDrive1";
   LockHelper first, second;
   ASSERT_TRUE(first.ok() && second.ok());
   ASSERT_EQ(first.Call("setuid 65534"), "setuid 0");
   ASSERT_EQ(second.Call("setuid 65533"), "setuid 0");
   ASSERT_EQ(first.Call("lock " + drive + " X 0"), "locked");
   ASSERT_EQ(stat(root_.path("locks/pd1.lck").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0777u);
   /* The second user sees the first user's lock, and its own attempt leaves nothing. */
   EXPECT_EQ(second.Call("lock " + drive + " X 0"), "nolock 0");
   EXPECT_EQ(second.Call("lock " + drive + " S 0"), "nolock 0");
   EXPECT_EQ(Names(root_.path("locks/pd1.lck")).size(), 1u);
   ASSERT_EQ(first.Call("unlock " + drive), "unlocked 0");
   EXPECT_EQ(second.Call("lock " + drive + " X 0"), "locked");
   EXPECT_EQ(first.Call("lock " + drive + " S 0"), "nolock 0");
   EXPECT_EQ(second.Call("unlock " + drive), "unlocked 0");
}
