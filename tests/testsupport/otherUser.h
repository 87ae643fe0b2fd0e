/*
 * otherUser.h --
 *
 *    Test support for tests that run as root: a child process that becomes
 *    the account "nobody" (uid and gid 65534) with the supplementary
 *    groups given, runs a function there and exits with its result, and
 *    a machine root that such a child can reach. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/tempRoot.h"

/*
 * Runs fn (returning 0..253) in a child that is nobody with groups; its
 * exit status, 254 when the child could not change its identity, -1 when
 * it did not exit.
 */
template <typename Fn>
int
TestSupport_RunAsNobody(const std::vector<gid_t> &groups, Fn fn)
{
   pid_t child = fork();
   if (child == 0) {
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
          setuid(65534) != 0) {
         _exit(254);
      }
      _exit(fn());
   }
   int status = 0;
   if (child < 0 || waitpid(child, &status, 0) != child) {
      return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/*
 * Lets other accounts reach the root's pipes directory (made by mkdir),
 * so that nothing but a pipe's own security keeps them out. Only its
 * owner may make pipes there: a pipes directory others may write to is
 * refused.
 */
inline void
TestSupport_OpenPipesToOthers(const TempRoot &root, const std::function<void()> &mkdir)
{
   ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
   mkdir();
   ASSERT_EQ(chmod(root.path("pipes").c_str(), 0755), 0);
}
