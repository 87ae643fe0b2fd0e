/*
 * testMain.cpp --
 *
 *    The main of every test program that has none of its own. Death tests
 *    re-execute the test program ("threadsafe" style), so that a child
 *    never inherits another thread's state.
 *
 *    Tests run as members of the product's user group (they open devices
 *    and start VM processes themselves): the group that stands for it is
 *    the process's own primary group unless PELQAR_USER_GROUP names
 *    another. A test that needs the authorization service points it at a
 *    group that does not exist.
 *
 *    Everything a test program and its children leave in the temporary
 *    directory goes with the program: the program makes a directory of
 *    its own there and points TMPDIR at it (the children, death tests'
 *    included, inherit it and make theirs inside), removes it when it
 *    ends, and a small watcher outside its session removes it when the
 *    program is killed instead (a time-out, a signal, a crash).
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/tempRoot.h"

namespace {

const char kOwnTmpVar[] = "PQ_TEST_TMPDIR";
std::string ownTmpDir;

void
RemoveOwnTmpDir()
{
   TestSupport_RemoveTree(ownTmpDir);
}

/*
 * Starts the watcher of dir: a grandchild in a session of its own (a
 * time-out's kill of the program's process group does not reach it), with
 * its standard streams on /dev/null (the test runner does not wait for
 * it), that waits until the last copy of the write end of a close-on-exec
 * pipe goes, that is until this program ends however it ends, and then
 * removes dir. False when it could not be started.
 */
bool
StartWatcher(const std::string &dir)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
   }
   pid_t middle = fork();
   if (middle < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   if (middle == 0) {
      if (fork() != 0) {
         _exit(0);   /* the watcher is nobody's child of this program */
      }
      setsid();
      close(fds[1]);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
         dup2(null, 0);
         dup2(null, 1);
         dup2(null, 2);
         close(null);
      }
      char c;
      ssize_t n;
      do {
         n = read(fds[0], &c, 1);
      } while (n > 0 || (n < 0 && errno == EINTR));
      TestSupport_RemoveTree(dir);
      _exit(0);
   }
   close(fds[0]);
   int status;
   while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
   }
   /* fds[1] stays open, unwatched, until the program ends. */
   return true;
}

/* The program's own temporary directory, unless it runs under another test program's. */
void
MakeOwnTmpDir()
{
   if (getenv(kOwnTmpVar) != nullptr) {
      return;
   }
   const char *tmp = getenv("TMPDIR");
   std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pqt-XXXXXX";
   if (mkdtemp(dir.data()) == nullptr) {
      return;   /* the tests then use TMPDIR itself */
   }
   if (!StartWatcher(dir)) {
      rmdir(dir.c_str());
      return;
   }
   ownTmpDir = dir;
   setenv("TMPDIR", dir.c_str(), 1);
   setenv(kOwnTmpVar, dir.c_str(), 1);
   atexit(RemoveOwnTmpDir);
}

}  // namespace

int
main(int argc, char **argv)
{
   MakeOwnTmpDir();
   struct group *own = getgrgid(getegid());
   if (own != nullptr) {
      setenv("PELQAR_USER_GROUP", own->gr_name, 0);
   }
   ::testing::InitGoogleTest(&argc, argv);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   return RUN_ALL_TESTS();
}
