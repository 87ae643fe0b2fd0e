/*
 * platShell_test.cpp --
 *
 *    The batch interpreter over small scripts, and ShellExecuteW starting
 *    one in a detached process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platError.h"
#include "platform/platShell.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

void
Write(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

std::string
Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

TEST(PlatShell, TheInterpreterRunsTheCommandsBatchFilesUse)
{
   TempRoot root;
   ScopedEnv name("PQ_BATCH_DIR", root.path().c_str());
   Write(root.path("a"), "x");
   Write(root.path("b 50%"), "x");
   Write(root.path("keep"), "x");
   mkdir(root.path("dir").c_str(), 0700);
   Write(root.path("run.bat"),
         "@REM the labels and tests\r\n"
         ":: a comment\r\n"
         "IF NOT EXIST \"%PQ_BATCH_DIR%\\a\" GOTO none\r\n"
         "DEL /Q /F \"%pq_batch_dir%\\a\" \"%PQ_BATCH_DIR%\\b 50%%\"\r\n"
         "DEL /Q \"%PQ_BATCH_DIR%\\dir\"\r\n"
         "ECHO first line> %PQ_BATCH_DIR%\\out.txt\r\n"
         "ECHO 100%% and %NO_SUCH_VARIABLE_HERE%done >> \"%PQ_BATCH_DIR%\\out.txt\"\r\n"
         "IF EXIST \"%PQ_BATCH_DIR%\\a\" ECHO never >> %PQ_BATCH_DIR%\\out.txt\r\n"
         "GOTO :end\r\n"
         ":none\r\n"
         "ECHO not reached >> %PQ_BATCH_DIR%\\out.txt\r\n"
         ":end\r\n"
         "GOTO :EOF\r\n"
         "DEL \"%PQ_BATCH_DIR%\\keep\"\n");
   ASSERT_TRUE(PlatShell_RunBatch(root.path("run.bat").c_str()));
   EXPECT_FALSE(Exists(root.path("a")));
   EXPECT_FALSE(Exists(root.path("b 50%")));
   EXPECT_TRUE(Exists(root.path("dir"))) << "DEL deletes files only";
   EXPECT_TRUE(Exists(root.path("keep"))) << "nothing runs after GOTO :EOF";
   EXPECT_EQ(Read(root.path("out.txt")), "first line\r\n100% and done \r\n");

   /* A loop that never ends by itself stops at the statement bound; a
    * GOTO to a missing label ends the run. */
   Write(root.path("loop.bat"), ":again\r\nECHO x>>%PQ_BATCH_DIR%\\loop.txt\r\nGOTO again\r\n");
   ASSERT_TRUE(PlatShell_RunBatch(root.path("loop.bat").c_str()));
   /* The label once, then ECHO and GOTO (to the statement after it) in turn. */
   EXPECT_EQ(Read(root.path("loop.txt")).size(), PLATSHELL_MAX_STATEMENTS / 2 * 3u);
   Write(root.path("missing.bat"), "GOTO nowhere\r\nDEL %PQ_BATCH_DIR%\\keep\r\n");
   ASSERT_TRUE(PlatShell_RunBatch(root.path("missing.bat").c_str()));
   EXPECT_TRUE(Exists(root.path("keep")));
   EXPECT_FALSE(PlatShell_RunBatch(root.path("none.bat").c_str()));
}

TEST(PlatShell, ExecuteStartsABatchThatOutlivesTheCallAndNothingElse)
{
   TempRoot root;
   Write(root.path("target"), "x");
   Write(root.path("note.txt"), "x");
   std::string script = ":try\r\nIF NOT EXIST \"" + root.path("target") + "\" GOTO done\r\n" +
                        "DEL \"" + root.path("target") + "\"\r\nGOTO try\r\n:done\r\n" +
                        "ECHO finished> \"" + root.path("done.txt") + "\"\r\n";
   Write(root.path("job.CMD"), script);
   EXPECT_GT(PlatShell_Execute(nullptr, nullptr, root.path("job.CMD").c_str(), "", nullptr, 0),
             32u);
   /* The detached process ends on its own; its last act is the note. */
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (Read(root.path("done.txt")) != "finished\r\n" &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   EXPECT_EQ(Read(root.path("done.txt")), "finished\r\n");
   EXPECT_FALSE(Exists(root.path("target")));

   EXPECT_EQ(PlatShell_Execute(nullptr, "open", root.path("note.txt").c_str(), "", nullptr, 0),
             (uintptr_t)PLAT_SE_ERR_NOASSOC);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NO_ASSOCIATION);
   EXPECT_EQ(PlatShell_Execute(nullptr, "print", root.path("job.CMD").c_str(), "", nullptr, 0),
             (uintptr_t)PLAT_SE_ERR_NOASSOC);
   EXPECT_EQ(PlatShell_Execute(nullptr, nullptr, root.path("gone.bat").c_str(), "", nullptr, 0),
             (uintptr_t)PLAT_SE_ERR_FNF);
   EXPECT_EQ(PlatShell_Execute(nullptr, "open", root.path("gone.txt").c_str(), "", nullptr, 0),
             (uintptr_t)PLAT_SE_ERR_FNF);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

/*
 * A batch in a directory everyone writes to, as another user meets it:
 * what that user could have written is not run, and output redirections
 * never go into a file that is not the runner's own.
 */
TEST(PlatShell, OnlyABatchOfTheRunnersOwnRunsAndWritesOnlyItsOwnFiles)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "another user's files are made only by a test that runs as root";
   }
   TempRoot root;
   std::string keep = root.path("keep");
   std::string script = "DEL \"" + keep + "\"\r\n";
   struct Row {
      const char *what;
      std::function<void(const std::string &)> make;
   } rows[] = {
      {"another user's",
       [&](const std::string &p) {
          Write(p, script);
          EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
      {"writable by the group",
       [&](const std::string &p) {
          Write(p, script);
          chmod(p.c_str(), 0620);
       }},
      {"writable by others",
       [&](const std::string &p) {
          Write(p, script);
          chmod(p.c_str(), 0602);
       }},
      {"a link to our own",
       [&](const std::string &p) {
          Write(root.path("real.bat"), script);
          EXPECT_EQ(symlink(root.path("real.bat").c_str(), p.c_str()), 0);
       }},
      {"a FIFO", [&](const std::string &p) { EXPECT_EQ(mkfifo(p.c_str(), 0600), 0); }},
   };
   for (const Row &row : rows) {
      Write(keep, "x");
      std::string batch = root.path("job.bat");
      unlink(batch.c_str());
      row.make(batch);
      EXPECT_FALSE(PlatShell_RunBatch(batch.c_str())) << row.what;
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED) << row.what;
      EXPECT_EQ(PlatShell_Execute(nullptr, nullptr, batch.c_str(), "", nullptr, 0),
                (uintptr_t)PLAT_SE_ERR_ACCESSDENIED)
         << row.what;
      EXPECT_TRUE(Exists(keep)) << row.what;
   }

   /* Redirections: into our own file (made 0600), never through a link or into another's. */
   std::string victim = root.path("victim");
   Write(victim, "root's");
   chmod(victim.c_str(), 0600);
   ASSERT_EQ(symlink(victim.c_str(), root.path("link.txt").c_str()), 0);
   ASSERT_EQ(symlink(victim.c_str(), root.path("link2.txt").c_str()), 0);
   Write(root.path("theirs.txt"), "theirs");
   ASSERT_EQ(chown(root.path("theirs.txt").c_str(), 65534, 65534), 0);
   Write(root.path("echo.bat"), "ECHO a> \"" + root.path("link.txt") + "\"\r\n" +
                                   "ECHO b>> \"" + root.path("link2.txt") + "\"\r\n" +
                                   "ECHO c> \"" + root.path("theirs.txt") + "\"\r\n" +
                                   "ECHO d>> \"" + root.path("theirs.txt") + "\"\r\n" +
                                   "ECHO e>> \"" + root.path("own.txt") + "\"\r\n");
   ASSERT_TRUE(PlatShell_RunBatch(root.path("echo.bat").c_str()));
   EXPECT_EQ(Read(victim), "root's");
   EXPECT_EQ(Read(root.path("theirs.txt")), "theirs");
   EXPECT_EQ(Read(root.path("own.txt")), "e\r\n");
   struct stat st;
   ASSERT_EQ(stat(root.path("own.txt").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
}

/*
 * The self-delete batch's log line ("ECHO ... >> %temp%\pqDeleteOnExit.log")
 * where something not to be written stands at the name: a second link to
 * a file of ours kept elsewhere (as another user makes one where the kernel
 * lets links to others' files be made), a file of ours that others may
 * write, a symbolic link. Nothing behind the name changes; the line goes to
 * the next free name, a file of ours, 0600.
 */
TEST(PlatShell, ARedirectionPassesByWhatMayNotBeWrittenToTheNextFreeName)
{
   TempRoot root;
   std::string victim = root.path("victim");
   struct Row {
      const char *what;
      std::function<int(const std::string &)> plant;
   } rows[] = {
      {"a hard link", [&](const std::string &p) { return link(victim.c_str(), p.c_str()); }},
      {"a file others may write",
       [&](const std::string &p) {
          Write(p, "victim's");
          return chmod(p.c_str(), 0666);
       }},
      {"a symbolic link", [&](const std::string &p) { return symlink(victim.c_str(), p.c_str()); }},
   };
   int n = 0;
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      Write(victim, "victim's");
      ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
      std::string dir = root.path("t" + std::to_string(n++));
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      std::string planted = dir + "/pqDeleteOnExit.log";
      ASSERT_EQ(row.plant(planted), 0);
      Write(dir + "/job.bat", "ECHO file still exists >> \"" + planted + "\"\r\n");
      ASSERT_TRUE(PlatShell_RunBatch((dir + "/job.bat").c_str()));
      EXPECT_EQ(Read(victim), "victim's");
      EXPECT_EQ(Read(planted), "victim's");
      std::string next = dir + "/pqDeleteOnExit_1.log";
      EXPECT_EQ(Read(next), "file still exists \r\n");
      struct stat st;
      ASSERT_EQ(lstat(next.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_nlink, 1u);
   }
}

}  // namespace
