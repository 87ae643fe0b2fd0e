/*
 * debuggerLog_test.cpp --
 *
 *    The numbered add-in log: slots taken by other instances (real
 *    processes holding their logs), all slots held, the saved copy of a
 *    log that grew too large, a smaller log continued, and the form of
 *    every line.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileLock.h"
#include "halden/debuggerLog.h"
#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "halden/utils.h"

// Exercises the log against real files and locks in a temporary tree. LogHolder runs helper
// processes that occupy slots, while the other tests lock slots themselves or prepare a file
// before opening the log. The results are read back from disk and from the message boxes recorded
// by the test base. Since slots are taken in ascending order, the expected file names depend on
// the order in which holders start.
extern char **environ;

namespace {

/* Another instance holding its log: a helper process released by closing its input. */
class LogHolder {
public:
   // The helper reads from a pipe whose write end stays here, and its output goes to a file that
   // TakenLog polls.
   explicit LogHolder(const std::string &outPath) : out_(outPath)
   {
      int in[2];
      EXPECT_EQ(pipe(in), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      // Without this the helper would hold a write end of its own input and never see it close.
      posix_spawn_file_actions_addclose(&actions, in[1]);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      char *argv[] = {const_cast<char *>(HALDEN_LOG_HOLDER), nullptr};
      EXPECT_EQ(posix_spawn(&pid_, HALDEN_LOG_HOLDER, &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      close(in[0]);
      release_ = in[1];
      // Keeps helpers spawned later from inheriting this write end. An inherited copy would hold
      // the pipe open after the destructor closes it, and waitpid could block.
      fcntl(release_, F_SETFD, FD_CLOEXEC);
   }
   ~LogHolder()
   {
      // Closing has to come first: it is the signal to exit that waitpid then waits for.
      close(release_);
      int status = 0;
      waitpid(pid_, &status, 0);
   }
   /* The log file the helper took, once it printed it (within a generous bound). */
   std::string TakenLog() const
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) {
         std::string text = TestSupport_ReadFile(out_);
         // The trailing newline marks a complete answer, so a partly written path is not accepted.
         if (!text.empty() && text.back() == '\n') {
            return text.substr(0, text.size() - 1);
         }
         usleep(10000);   /* polling for the helper's answer, not a timed wait */
      }
      return "<no answer>";
   }

private:
   std::string out_;
   pid_t pid_ = -1;
   int release_ = -1;
};

class DebuggerLogTest : public HaldenTest {
protected:
   // Must match the names LogSlotName builds, with "temp" under the test root as the temporary
   // directory.
   std::string Slot(int n) const { return root_.path("temp/pelqar-halden-" + std::to_string(n) + ".log"); }
   // For tests that place files or locks there before any log is opened.
   void MakeTemp() { mkdir(root_.path("temp").c_str(), 0755); }
};

TEST_F(DebuggerLogTest, OtherInstancesHoldTheFirstSlots)
{
   LogHolder first(root_.path("holder1.out"));
   // Waiting for each answer before starting the next helper ensures that the earlier slot is
   // locked by then, which makes the numbering predictable.
   EXPECT_EQ(first.TakenLog(), Slot(1));
   LogHolder second(root_.path("holder2.out"));
   EXPECT_EQ(second.TakenLog(), Slot(2));
   LogHolder third(root_.path("holder3.out"));
   EXPECT_EQ(third.TakenLog(), Slot(3));
   /* Each started its new log with the header line. */
   EXPECT_EQ(LogTexts(TestSupport_ReadFile(Slot(2)))[0], HaldenUtf8(LoadResourceString(IDS_LOG_HEADER)));
   EXPECT_TRUE(Boxes().empty());
}

// Locks the whole range 1 to 20, so the bound must stay equal to SLOT_COUNT; one free slot would
// let Open succeed.
TEST_F(DebuggerLogTest, AllSlotsHeld)
{
   MakeTemp();
   std::vector<void *> tokens;
   for (int n = 1; n <= 20; n++) {
      int err = 0;
      void *token = FileLock_Lock(Slot(n).c_str(), false, 0, &err);
      ASSERT_NE(token, nullptr) << n;
      tokens.push_back(token);
   }
   // A 10 ms wait per slot keeps the full search near 200 ms.
   CDebuggerLog log(10);
   log.Open();
   EXPECT_EQ(log.GetFileName(), u"");
   log.Write(u"lost\n");
   // One box in total: Open reports the failure once, and the Write after it stays silent.
   ASSERT_EQ(Boxes().size(), 1u);
   EXPECT_EQ(Boxes()[0].text, HaldenUtf8(LoadResourceString(IDS_LOG_OPEN_ERROR)));
   EXPECT_EQ(Boxes()[0].caption, HaldenUtf8(LoadResourceString(IDS_CAPTION)));
   EXPECT_EQ(Boxes()[0].type, (uint32_t)(PLAT_MB_OK | PLAT_MB_ICONERROR));
   for (int n = 1; n <= 20; n++) {
      EXPECT_EQ(TestSupport_ReadFile(Slot(n)).find("lost"), std::string::npos);
      FileLock_Unlock(Slot(n).c_str(), tokens[n - 1]);
   }
}

TEST_F(DebuggerLogTest, LargeLogSavedAndStartedAgain)
{
   MakeTemp();
   // One byte over MAX_SIZE, the smallest size that triggers the copy.
   std::string big(2000001, 'x');
   // A distinct first byte lets the comparison notice a copy whose beginning is lost or shifted.
   big[0] = 'B';
   ASSERT_TRUE(TestSupport_WriteFile(Slot(1), big));
   OpenLog();
   EXPECT_EQ(HaldenUtf8(GetLogFileName()), Slot(1));
   EXPECT_EQ(LogTexts(LogText()), (std::vector<std::string>{HaldenUtf8(LoadResourceString(IDS_LOG_HEADER))}));
   CloseLog();
   char **names = nullptr;
   int count = File_ListDir(root_.path("temp").c_str(), &names);
   // The suffix is pseudo-random, so the copy is found by pattern. The live log
   // "pelqar-halden-1.log" lacks the second number and does not match.
   std::regex copyName("pelqar-halden-1-[0-9]+\\.log");
   int copies = 0;
   for (int i = 0; i < count; i++) {
      if (std::regex_match(names[i], copyName)) {
         copies++;
         // Comparing inside EXPECT_TRUE keeps two million characters out of a failure message.
         EXPECT_TRUE(TestSupport_ReadFile(root_.path("temp/") + names[i]) == big);
      }
      free(names[i]);
   }
   free(names);
   EXPECT_EQ(copies, 1);
}

TEST_F(DebuggerLogTest, SmallLogContinuedAndLinesFormed)
{
   MakeTemp();
   ASSERT_TRUE(TestSupport_WriteFile(Slot(1), "earlier line\n"));
   OpenLog();
   // Covers two-, three- and four-byte UTF-8, the last from a surrogate pair, and so takes Write's
   // conversion path; the next line takes the ASCII one.
   LogMessage(u"first \u00e9\u65e5\U0001F600\n");
   LogMessage(u"second\n");
   std::string log = LogText();
   EXPECT_EQ(log.rfind("earlier line\n", 0), 0u);
   // "earlier line" and its newline are 13 bytes, so the rest is what this run added. Exactly two
   // texts also shows that a continued log gets no new header.
   EXPECT_EQ(LogTexts(log.substr(13)),
             (std::vector<std::string>{"first \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "second"}));
   /* "<date> <time>: <text>": the C locale's short date and the 24-hour time. */
   std::regex line("[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: .*");
   std::string rest = log.substr(13);
   for (size_t start = 0, end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_TRUE(std::regex_match(rest.substr(start, end - start), line)) << rest.substr(start, end - start);
   }
   // iconv exits with a nonzero status on malformed input, which checks the encoding of the whole
   // file independently of the code under test.
   std::string check = "iconv -f UTF-8 -t UTF-8 '" + Slot(1) + "' > /dev/null 2>&1";
   EXPECT_EQ(system(check.c_str()), 0);
   CloseLog();
   EXPECT_EQ(GetLogFileName(), u"");
   LogMessage(u"after close\n");
   EXPECT_EQ(TestSupport_ReadFile(Slot(1)).find("after close"), std::string::npos);
}

}  // namespace
