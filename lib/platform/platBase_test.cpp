/*
 * platBase_test.cpp --
 *
 *    Tests of the platform base: last errors, the runtime's open and errno,
 *    the machine root and the debugger-output sink.
 */
#include "platform/crt.h"
#include "platform/platClock.h"
#include "platform/platCom.h"
#include "platform/platDebug.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platProcess.h"
#include "platform/platPipe.h"
#include "platform/platRoot.h"
#include "testsupport/otherUser.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <pwd.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

TEST(PlatError, LastErrorIsPerThread)
{
   PlatError_SetLast(ERROR_SHARING_VIOLATION);
   uint32_t other = 12345;
   std::thread t([&] { other = PlatError_GetLast(); });
   t.join();
   EXPECT_EQ(other, ERROR_SUCCESS);
   EXPECT_EQ(PlatError_GetLast(), 32u);
}

TEST(PlatError, ErrnoMapping)
{
   struct { int posix; uint32_t win; int crt; } rows[] = {
      {ENOENT, 2, 2}, {EACCES, 5, 13}, {EEXIST, 183, 17}, {ENAMETOOLONG, 206, 38},
      {ENOTEMPTY, 145, 41}, {ENOSYS, 50, 40}, {EINVAL, 87, 22}, {ENOSPC, 112, 28},
      {EFBIG, 112, 27},
   };
   for (auto &r : rows) {
      EXPECT_EQ(PlatError_FromErrno(r.posix), r.win) << r.posix;
      EXPECT_EQ(PlatCrt_ErrnoFromPosix(r.posix), r.crt) << r.posix;
   }
   EXPECT_EQ(PlatError_FromErrno(EDQUOT), 112u);
}

/*
 * Writes past a limit of 4096 bytes set in this (child) process, which
 * ignores SIGXFSZ as a program that checks its writes does; exits with the
 * low byte of the failed write's error.
 */
[[noreturn]] void
WriteBeyondTheLimit(const std::string &path)
{
   signal(SIGXFSZ, SIG_IGN);
   struct rlimit limit = {4096, 4096};
   setrlimit(RLIMIT_FSIZE, &limit);
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                    PLAT_CREATE_ALWAYS, 0);
   std::string block(8192, 'x');
   uint32_t done = 0;
   bool ok = file != nullptr && PlatFile_Write(file, block.data(), 4096, &done) &&
             !PlatFile_Write(file, block.data(), (uint32_t)block.size(), &done);
   _exit(ok ? (int)(PlatError_GetLast() & 0xFF) : 1);
}

/* A write that meets the file-size limit fails as one to a full disk (112), not a device fault. */
TEST(PlatError, AWriteBeyondTheFileSizeLimitMeetsAFullDisk)
{
   TempRoot root;
   EXPECT_EXIT(WriteBeyondTheLimit(root.path("limited")), ::testing::ExitedWithCode(112), "");
}

TEST(PlatCrt, OpenTranslatesFlagsAndErrors)
{
   TempRoot root;
   std::string path = root.path("f.txt");
   int fd = PlatCrt_Open(path.c_str(), CRT_O_RDWR | CRT_O_CREAT | CRT_O_EXCL, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, "ab", 2), 2);
   close(fd);

   EXPECT_EQ(PlatCrt_Open(path.c_str(), CRT_O_RDWR | CRT_O_CREAT | CRT_O_EXCL, 0644), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_EEXIST);
   EXPECT_EQ(PlatError_GetLast(), ERROR_ALREADY_EXISTS);

   fd = PlatCrt_Open(path.c_str(), CRT_O_WRONLY | CRT_O_APPEND, 0);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, "c", 1), 1);
   close(fd);
   EXPECT_EQ(TestSupport_ReadFile(path), "abc");

   fd = PlatCrt_Open(path.c_str(), CRT_O_WRONLY | CRT_O_TRUNC, 0);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(TestSupport_ReadFile(path), "");

   fd = PlatCrt_Open(path.c_str(), CRT_O_RDONLY | CRT_O_TEMPORARY, 0);
   ASSERT_GE(fd, 0);
   struct stat st;
   EXPECT_NE(stat(path.c_str(), &st), 0);
   close(fd);

   EXPECT_EQ(PlatCrt_Open(root.path("missing/x").c_str(), CRT_O_RDONLY, 0), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_ENOENT);
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
}

TEST(PlatRoot, FollowsTheEnvironmentOnEveryCall)
{
   TempRoot a;
   char *r = PlatRoot_Get();
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(std::string(r), a.path());
   free(r);
   {
      TempRoot b;
      char *d = PlatRoot_EnsureDir("x/y");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(std::string(d), b.path("x/y"));
      struct stat st;
      EXPECT_EQ(stat(d, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      free(d);
   }
   char *p = PlatRoot_Path("z");
   EXPECT_EQ(std::string(p), a.path("z"));
   free(p);
}

/*
 * Runs fn in a child with PELQAR_ROOT at root and its standard error in
 * the file err: the child's exit status (fn's result), -1 when it did not
 * exit.
 */
template <typename Fn>
static int
InChildWithRoot(const std::string &root, const std::string &err, Fn fn)
{
   pid_t pid = fork();
   if (pid == 0) {
      setenv("PELQAR_ROOT", root.c_str(), 1);
      if (freopen(err.c_str(), "w", stderr) == nullptr) {
         _exit(99);
      }
      _exit(fn());
   }
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

/*
 * Another user (nobody) plants a machine root, or a pipes directory in
 * one, where this user's programs will look: a directory another user
 * owns, a link another user owns (also when it points at a directory of
 * ours), or a directory others may write to (a pipes directory: unless it
 * is sticky), is refused with 5 and a line that names it, and nothing is
 * made inside it. This user's own root is used.
 */
TEST(PlatRoot, ARootOrPipesDirectoryAnotherUserOwnsOrMayWriteToIsRefused)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to plant as another user";
   }
   TempRoot top;
   ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
   std::string shared = top.path("shared");
   ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
   ASSERT_EQ(chmod(shared.c_str(), 01777), 0);

   struct Case {
      const char *name;
      bool byNobody;     /* made by the other user, else by this one */
      mode_t mode;
      bool pipes;        /* the directory is the pipes directory of a root of ours */
      bool refused;
      bool link = false; /* a link to a directory of ours (mode), not a directory */
   };
   const Case cases[] = {
      {"root-nobody-0777", true, 0777, false, true},
      {"root-nobody-0700", true, 0700, false, true},
      {"root-ours-0777", false, 0777, false, true},
      {"root-ours-0770", false, 0770, false, true},
      {"root-ours-01777", false, 01777, false, true},
      {"root-ours-0755", false, 0755, false, false},
      {"pipes-nobody-0755", true, 0755, true, true},
      {"pipes-nobody-01777", true, 01777, true, true},
      {"pipes-ours-0777", false, 0777, true, true},
      {"pipes-ours-0755", false, 0755, true, false},
      {"pipes-ours-01777", false, 01777, true, false},  /* others add pipes, never replace ours */
      /* Its owner could point it at any other directory of ours later. */
      {"root-nobody-link", true, 0755, false, true, true},
      {"root-ours-link", false, 0755, false, false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string root = shared + "/" + c.name;
      std::string dir = c.pipes ? root + "/pipes" : root;
      if (c.pipes) {
         ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
         ASSERT_EQ(chmod(root.c_str(), 0777), 0);  /* for the planting only */
      }
      std::string target = top.path(std::string(c.name) + ".target");
      if (c.link) {
         ASSERT_EQ(mkdir(target.c_str(), c.mode), 0);
         ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
      }
      auto make = [&] {
         if (c.link) {
            return symlink(target.c_str(), dir.c_str()) == 0 ? 0 : 1;
         }
         return mkdir(dir.c_str(), c.mode) == 0 && chmod(dir.c_str(), c.mode) == 0 ? 0 : 1;
      };
      ASSERT_EQ(c.byNobody ? TestSupport_RunAsNobody({}, make) : make(), 0);
      if (c.pipes) {
         ASSERT_EQ(chmod(root.c_str(), 0700), 0);
      }
      std::string err = top.path(std::string(c.name) + ".err");
      int status = InChildWithRoot(root, err, [&] {
         if (c.pipes) {
            PlatPipe *pipe = PlatPipe_Create("\\\\.\\pipe\\pqtest-planted", 1);
            int result = pipe != nullptr ? 0 : (int)(PlatError_GetLast() & 0xFF);
            PlatPipe_Close(pipe);
            return result;
         }
         char *got = PlatRoot_EnsureDir("registry");
         int result = got != nullptr ? 0 : (int)(PlatError_GetLast() & 0xFF);
         free(got);
         return result;
      });
      std::string said = TestSupport_ReadFile(err);
      if (c.refused) {
         EXPECT_EQ(status, (int)ERROR_ACCESS_DENIED);
         EXPECT_NE(said.find("\"" + dir + "\""), std::string::npos) << said;
         struct stat st;
         EXPECT_NE(stat((dir + (c.pipes ? "/pqtest-planted" : "/registry")).c_str(), &st), 0);
         EXPECT_NE(stat((target + "/registry").c_str(), &st), 0);
      } else {
         EXPECT_EQ(status, 0) << said;
         EXPECT_EQ(said, "");
      }
   }
}

/* Without HOME the default root is the account's own, never a shared place. */
TEST(PlatRoot, WithoutHomeTheDefaultIsBelowTheAccountsHomeDirectory)
{
   struct passwd *pw = getpwuid(geteuid());
   ASSERT_NE(pw, nullptr);
   std::string expected = std::string(pw->pw_dir) + "/.local/share/pelqar-root";
   pid_t pid = fork();
   if (pid == 0) {
      unsetenv("PELQAR_ROOT");
      unsetenv("XDG_DATA_HOME");
      unsetenv("HOME");
      char *path = PlatRoot_Path(nullptr);
      _exit(path != nullptr && expected == path ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << expected;
}

static void
CollectDebug(const char *text, void *data)
{
   static_cast<std::string *>(data)->append(text);
}

TEST(PlatDebug, SinkThenFileThenNothing)
{
   TempRoot root;
   std::string got;
   PlatDebug_SetSink(CollectDebug, &got);
   PlatDebug_Output("one\n");
   PlatDebug_SetSink(nullptr, nullptr);
   EXPECT_EQ(got, "one\n");

   std::string file = root.path("dbg.txt");
   ASSERT_TRUE(PlatEnv_Set("PELQAR_DEBUG_OUTPUT", file.c_str()));
   PlatDebug_Output("two\n");
   PlatDebug_Output("three\n");
   ASSERT_TRUE(PlatEnv_Set("PELQAR_DEBUG_OUTPUT", nullptr));
   PlatDebug_Output("dropped\n");
   EXPECT_EQ(TestSupport_ReadFile(file), "two\nthree\n");
   EXPECT_FALSE(PlatDebug_IsDebuggerPresent());
}

TEST(PlatEnv, GetSetUnset)
{
   ASSERT_TRUE(PlatEnv_Set("PQ_PLAT_TEST_VAR", "v1"));
   char *v = PlatEnv_Get("PQ_PLAT_TEST_VAR");
   ASSERT_NE(v, nullptr);
   EXPECT_STREQ(v, "v1");
   free(v);
   ASSERT_TRUE(PlatEnv_Set("PQ_PLAT_TEST_VAR", nullptr));
   EXPECT_EQ(PlatEnv_Get("PQ_PLAT_TEST_VAR"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(PlatProcess, IdAndExePath)
{
   EXPECT_EQ(PlatProcess_GetId(), (uint32_t)getpid());
   char *exe = PlatProcess_GetExePath();
   ASSERT_NE(exe, nullptr);
   EXPECT_NE(std::string(exe).find("pq_platform_test"), std::string::npos);
   free(exe);
}

TEST(PlatClock, MonotonicNeverGoesBack)
{
   int64_t a = PlatClock_MonotonicUs();
   int64_t b = PlatClock_MonotonicUs();
   EXPECT_LE(a, b);
   int64_t wall = PlatClock_WallUs();
   EXPECT_GT(wall, (int64_t)1600000000 * 1000000);
   struct tm tm;
   EXPECT_TRUE(PlatClock_LocalTime(wall / 1000000, &tm));
}

TEST(PlatEnv, ExpandStrings)
{
   PlatEnv_Set("PQ_EXPAND_A", "alpha");
   PlatEnv_Set("PQ_EXPAND_EMPTY", nullptr);
   const struct {
      const char16_t *in;
      const char16_t *out;
   } cases[] = {
      {u"x%PQ_EXPAND_A%y", u"xalphay"},
      {u"%PQ_EXPAND_A%%PQ_EXPAND_A%", u"alphaalpha"},
      {u"%PQ_EXPAND_NONE%\\a", u"%PQ_EXPAND_NONE%\\a"},
      {u"50% and %", u"50% and %"},
      {u"%%", u"%%"},
      {u"%SystemRoot%\\x", u"C:\\Windows\\x"},
      {u"", u""},
   };
   for (const auto &c : cases) {
      char16_t out[64] = {};
      std::u16string expected = c.out;
      EXPECT_EQ(PlatEnv_ExpandStrings(c.in, nullptr, 0), expected.size() + 1);
      EXPECT_EQ(PlatEnv_ExpandStrings(c.in, out, 64), expected.size() + 1);
      EXPECT_EQ(std::u16string(out), expected);
   }
   char16_t small[3] = {u'k', u'k', 0};
   EXPECT_EQ(PlatEnv_ExpandStrings(u"%PQ_EXPAND_A%", small, 3), 6u);
   EXPECT_EQ(small[0], u'k') << "nothing is written when it does not fit";
   EXPECT_EQ(PlatEnv_ExpandStrings(nullptr, small, 3), 0u);
   PlatEnv_Set("PQ_EXPAND_A", nullptr);
}

TEST(PlatCom, TestAnswersForChangedModeAndTooLate)
{
   PlatCom_SetInitializeAnswer(PLATCOM_APARTMENTTHREADED, PLATCOM_RPC_E_CHANGED_MODE);
   int32_t before = PlatCom_ThreadInitCount();
   EXPECT_EQ(PlatCom_InitializeEx(PLATCOM_APARTMENTTHREADED), PLATCOM_RPC_E_CHANGED_MODE);
   EXPECT_EQ(PlatCom_ThreadInitCount(), before);
   EXPECT_EQ(PlatCom_InitializeEx(PLATCOM_MULTITHREADED), PLATCOM_S_OK);
   PlatCom_Uninitialize();
   PlatCom_SetInitializeAnswer(PLATCOM_APARTMENTTHREADED, PLATCOM_S_OK);
   EXPECT_EQ(PlatCom_InitializeEx(PLATCOM_APARTMENTTHREADED), PLATCOM_S_OK);
   PlatCom_Uninitialize();

   PlatCom_SetSecurityAnswer(PLATCOM_RPC_E_TOO_LATE);
   EXPECT_EQ(PlatCom_InitializeSecurity(-1, 3, 3, 0), PLATCOM_RPC_E_TOO_LATE);
   PlatCom_SetSecurityAnswer(PLATCOM_S_OK);
   EXPECT_EQ(PlatCom_InitializeSecurity(-1, 3, 3, 0), PLATCOM_S_OK);
}
