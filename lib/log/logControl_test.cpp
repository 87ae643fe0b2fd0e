/*
 * logControl_test.cpp --
 *
 *    Tests of the VM process's log control: the counts Log_Sometimes
 *    logs, switching to a new file of its owner's only (0600), removing
 *    the log at exit unless it is kept, backups, and the write hook of
 *    Log_VWrite.
 */
#include "log/log.h"
#include "log/logInt.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

// Each test logs through the one process-wide state into a file in its own temporary directory.
// Settings made by one test outlive it unless SetUp or TearDown puts them back.
class LogControlTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path("control.log");
      ASSERT_TRUE(Log_Init(path_.c_str(), nullptr, nullptr, "logControl_test", "1"));
      LogProcessState()->timeStamps = false;
      LogProcessState()->threadNames = false;
   }
   void TearDown() override
   {
      // The hook of the first test writes through a pointer to a local vector, so it must not
      // outlast that test.
      LogProcessState()->messageHook = nullptr;
      Msg_Reset(false);
   }
   size_t Count(const std::string &text)
   {
      // Reads the file the log uses now, so after a switch only the new file is searched.
      std::string log = TestSupport_ReadFile(Log_GetFileName());
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
         n++;
      }
      return n;
   }
   TempRoot root_;
   std::string path_;
};

TEST_F(LogControlTest, SometimesLogsTheFirstHundredThenRarerCounts)
{
   std::vector<uint32_t> logged;
   // A plain function pointer takes only a lambda without captures; the static pointer lets it
   // reach the local vector.
   static std::vector<uint32_t> *out;
   out = &logged;
   LogProcessState()->messageHook = [](const char *, va_list args) {
      out->push_back(va_arg(args, uint32_t));
      return 0;
   };
   uint32_t counter = 0;
   // The counter starts at 0 and is raised before the check, so it equals i at each call and the
   // logged arguments are the counts themselves.
   for (uint32_t i = 1; i <= 2100000; i++) {
      Log_Sometimes(&counter, "count %u\n", i);
   }
   LogProcessState()->messageHook = nullptr;
   EXPECT_EQ(counter, 2100000u);
   // Three ranges of 99 counts each and the two millions make 299 lines.
   std::vector<uint32_t> expected;
   for (uint32_t n = 1; n < 100; n++) {
      expected.push_back(n);
   }
   for (uint32_t n = 100; n < 10000; n += 100) {
      expected.push_back(n);
   }
   for (uint32_t n = 10000; n < 1000000; n += 10000) {
      expected.push_back(n);
   }
   expected.insert(expected.end(), {1000000, 2000000});
   EXPECT_EQ(logged, expected);

   /* A counter that starts below zero logs its 0 too. */
   uint32_t wrapping = UINT32_MAX;
   // UINT32_MAX plus 1 wraps to 0, which is in the range 0-99. The hook is gone by now, so the
   // line goes to the file.
   Log_Sometimes(&wrapping, "zero\n");
   EXPECT_EQ(wrapping, 0u);
   EXPECT_EQ(Count("zero\n"), 1u);
}

TEST_F(LogControlTest, SwitchingMakesAnOwnerOnlyFileAndKeepsTheOldOneOnFailure)
{
   // A umask of 022 takes nothing from 0600 but would let a wider mode such as 0644 show; a
   // stricter inherited mask could hide it.
   mode_t oldMask = umask(022);
   std::string next = root_.path("next.log");
   ASSERT_TRUE(Log_SwitchToFile(next.c_str()));
   umask(oldMask);
   Log_Printf("into %s\n", "next");
   struct stat st;
   ASSERT_EQ(stat(next.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_STREQ(Log_GetFileName(), next.c_str());
   EXPECT_EQ(Count("into next\n"), 1u);

   // Log_SwitchToFile uses LogOpenOnce, which does not create missing directories as LogOpenFile
   // does, so this open must fail.
   std::string bad = root_.path("missing-dir/x.log");
   EXPECT_FALSE(Log_SwitchToFile(bad.c_str()));
   EXPECT_STREQ(Log_GetFileName(), next.c_str());
   MsgList *pending = Msg_GetAndResetList();
   ASSERT_NE(pending, nullptr);
   EXPECT_STREQ(pending->id, "msg.log.openFailed");
   Msg_FreeList(pending);
}

TEST_F(LogControlTest, RemoveKeepsTheFileWhileOldCopiesAreKept)
{
   static const struct {
      int32_t keepOld;
      bool force;
      bool removed;
   } cases[] = {
      {3, false, false},
      {0, false, true},
      {3, true, true},
   };
   for (const auto &c : cases) {
      // Both values go into the name, giving remove-30, remove-00 and remove-31, so no case meets
      // the file of another.
      std::string path = root_.path("remove-" + std::to_string(c.keepOld) +
                                    std::to_string(c.force) + ".log");
      ASSERT_TRUE(Log_SwitchToFile(path.c_str()));
      Log_SetParams(true, false, c.keepOld, 0, false);
      // A keep of 1 would hold the file in the second case as well; -1 leaves the decision to
      // keepOld.
      LogProcessState()->keep = -1;
      EXPECT_TRUE(Log_RemoveFile(c.force));
      // An existing but empty file does not count as removed, hence the access check.
      EXPECT_EQ(TestSupport_ReadFile(path).empty() && access(path.c_str(), F_OK) != 0, c.removed)
         << c.keepOld << " " << c.force;
   }
   /* Nothing open: nothing to remove. */
   EXPECT_TRUE(Log_RemoveFile(true));
}

TEST_F(LogControlTest, BackupKeepsOlderCopies)
{
   std::string path = root_.path("backed.log");
   ASSERT_TRUE(TestSupport_WriteFile(path, "old\n"));
   // With the default of 3 copies, backed-2 is deleted, backed-1 and backed-0 would each move up
   // one, and the file itself becomes backed-0.
   Log_BackupFile(path.c_str());
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("backed-0.log")), "old\n");
}

TEST_F(LogControlTest, SettersOfTheProcessLog)
{
   Log_SetParams(false, false, 0, 0, false);
   EXPECT_FALSE(Log_IsEnabled());
   // Counted only after logging is on again, which shows that the line was dropped and not kept
   // for later.
   Log_Printf("hidden\n");
   Log_SetParams(true, false, 0, 0, false);
   EXPECT_TRUE(Log_IsEnabled());
   Log_WriteText("shown as it is\n");
   EXPECT_EQ(Count("hidden"), 0u);
   EXPECT_EQ(Count("shown as it is\n"), 1u);
   Log_SetAuxText("aux");
   EXPECT_STREQ(LogProcessState()->auxText, "aux");
   Log_SetAuxText(nullptr);
   EXPECT_EQ(LogProcessState()->auxText, nullptr);
}

}  // namespace
