/*
 * impersonate_test.cpp --
 *
 *    The impersonation layer leaves the thread as it is: the real and
 *    effective user and group ids before and after every call, in any
 *    order and nesting, and from several threads at once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "impersonate/impersonate.h"

namespace {

struct Identity {
   uid_t uid, euid;
   gid_t gid, egid;
   bool operator==(const Identity &o) const
   {
      return uid == o.uid && euid == o.euid && gid == o.gid && egid == o.egid;
   }
};

Identity
Now()
{
   return {getuid(), geteuid(), getgid(), getegid()};
}

TEST(ImpersonateTest, EveryCallSucceedsAndTheThreadKeepsTheProcessIdentity)
{
   Identity before = Now();
   EXPECT_TRUE(Impersonate_Undo());   /* without a preceding Do */
   EXPECT_TRUE(Impersonate_Do("someoneElse", nullptr));
   EXPECT_TRUE(Impersonate_Do("nested", nullptr));
   EXPECT_TRUE(Now() == before);
   EXPECT_TRUE(Impersonate_Undo());
   EXPECT_TRUE(Impersonate_Undo());
   EXPECT_TRUE(Impersonate_ForceRoot());
   EXPECT_TRUE(Now() == before);
   EXPECT_TRUE(Impersonate_UnforceRoot());
   /* A machine with a stored run-as account: the store is never read. */
   EXPECT_TRUE(Impersonate_RunAsForVM("/nonexistent/machine.qor", "fallback", nullptr));
   EXPECT_TRUE(Impersonate_RunAsForVM(nullptr, nullptr, nullptr));
   EXPECT_TRUE(Now() == before);
}

TEST(ImpersonateTest, ThreadsShareNothing)
{
   Identity before = Now();
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; i++) {
      threads.emplace_back([] {
         for (int j = 0; j < 1000; j++) {
            EXPECT_TRUE(Impersonate_Do("user", nullptr));
            EXPECT_TRUE(Impersonate_Undo());
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_TRUE(Now() == before);
}

} // namespace
