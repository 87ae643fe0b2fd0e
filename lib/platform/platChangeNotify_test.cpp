/*
 * platChangeNotify_test.cpp --
 *
 *    Tests of directory change notifications: argument errors, the
 *    signal on a change, the re-arm, and a change between signal and
 *    re-arm that must not be lost, and a process that ends with one open. Every wait that expects a signal has a
 *    generous bound; no test waits for something not to happen except
 *    with a zero timeout after the state it checks is settled.
 */
#include "platform/platChangeNotify.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platError.h"
#include "testsupport/tempRoot.h"

namespace {

const uint32_t SIGNAL_BOUND_MS = 20000;
const uint32_t PREF_FILTER = PLAT_FILE_NOTIFY_CHANGE_FILE_NAME | PLAT_FILE_NOTIFY_CHANGE_SIZE |
                             PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE |
                             PLAT_FILE_NOTIFY_CHANGE_CREATION;

TEST(PlatChangeNotify, RefusesWhatItCannotWatch)
{
   TempRoot root;
   std::string file = root.path("plain");
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));

   struct Case {
      std::string path;
      bool subtree;
      uint32_t filter;
      uint32_t error;
   } cases[] = {
      {root.path("missing"), false, PREF_FILTER, ERROR_FILE_NOT_FOUND},
      {file, false, PREF_FILTER, ERROR_DIRECTORY},
      {root.path(), true, PREF_FILTER, ERROR_NOT_SUPPORTED},
      {root.path(), false, 0, ERROR_INVALID_PARAMETER},
      {root.path(), false, 0x200, ERROR_INVALID_PARAMETER},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(PlatChangeNotify_FindFirst(c.path.c_str(), c.subtree, c.filter), 0u) << c.path;
      EXPECT_EQ(PlatError_GetLast(), c.error) << c.path;
   }
   EXPECT_FALSE(PlatChangeNotify_FindNext(12345));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
   EXPECT_FALSE(PlatChangeNotify_FindClose(12345));
}

/* Creates an empty file: with a file-name filter exactly one matching change. */
void
CreateEmpty(const std::string &path)
{
   int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(fd, 0) << path;
   close(fd);
}

TEST(PlatChangeNotify, SignalsOnAChangeUntilReArmed)
{
   TempRoot root;
   PlatHandle h = PlatChangeNotify_FindFirst(root.path().c_str(), false,
                                             PLAT_FILE_NOTIFY_CHANGE_FILE_NAME);
   ASSERT_NE(h, 0u);
   EXPECT_EQ(PlatWait_One(h, 0), (uint32_t)WAIT_TIMEOUT);

   CreateEmpty(root.path("a"));
   ASSERT_EQ(PlatWait_One(h, SIGNAL_BOUND_MS), WAIT_OBJECT_0);
   /* A wait does not re-arm it. */
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_OBJECT_0);
   ASSERT_TRUE(PlatChangeNotify_FindNext(h));
   EXPECT_EQ(PlatWait_One(h, 0), (uint32_t)WAIT_TIMEOUT);

   CreateEmpty(root.path("b"));
   EXPECT_EQ(PlatWait_One(h, SIGNAL_BOUND_MS), WAIT_OBJECT_0);
   EXPECT_TRUE(PlatChangeNotify_FindClose(h));
   EXPECT_FALSE(PlatHandle_IsValid(h));
}

/* A notification left open when the process ends goes with it: the exit
 * runs the static destructors and ends cleanly. */
void
ExitWithANotificationOpen(const std::string &dir)
{
   if (PlatChangeNotify_FindFirst(dir.c_str(), false, PLAT_FILE_NOTIFY_CHANGE_FILE_NAME) == 0) {
      _exit(2);
   }
   exit(0);
}

TEST(PlatChangeNotify, AProcessEndsCleanlyWithANotificationOpen)
{
   TempRoot root;
   EXPECT_EXIT(ExitWithANotificationOpen(root.path()), ::testing::ExitedWithCode(0), "");
}

TEST(PlatChangeNotify, AChangeBeforeTheReArmIsKept)
{
   TempRoot root;
   PlatHandle h = PlatChangeNotify_FindFirst(root.path().c_str(), false,
                                             PLAT_FILE_NOTIFY_CHANGE_FILE_NAME);
   ASSERT_NE(h, 0u);
   CreateEmpty(root.path("first"));
   ASSERT_EQ(PlatWait_One(h, SIGNAL_BOUND_MS), WAIT_OBJECT_0);

   /* The waiter looks at the directory, then a change comes, then it re-arms. */
   CreateEmpty(root.path("second"));
   ASSERT_TRUE(PlatChangeNotify_FindNext(h));
   EXPECT_EQ(PlatWait_One(h, SIGNAL_BOUND_MS), WAIT_OBJECT_0);
   EXPECT_TRUE(PlatChangeNotify_FindClose(h));
}

TEST(PlatChangeNotify, ARewriteOfAFileSignals)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("preferences.ini"), "a = 1\n"));
   PlatHandle h = PlatChangeNotify_FindFirst(root.path().c_str(), false, PREF_FILTER);
   ASSERT_NE(h, 0u);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("preferences.ini"), "a = 2\n"));
   EXPECT_EQ(PlatWait_One(h, SIGNAL_BOUND_MS), WAIT_OBJECT_0);
   EXPECT_TRUE(PlatChangeNotify_FindClose(h));
}

TEST(PlatChangeNotify, DirectoryNamesNeedTheirOwnFilter)
{
   TempRoot root;
   PlatHandle h = PlatChangeNotify_FindFirst(root.path().c_str(), false,
                                             PLAT_FILE_NOTIFY_CHANGE_FILE_NAME);
   ASSERT_NE(h, 0u);
   /* The directory is queued before the file: once the file's change is in, both are. */
   ASSERT_EQ(mkdir(root.path("sub").c_str(), 0700), 0);
   CreateEmpty(root.path("file"));
   ASSERT_EQ(PlatWait_One(h, SIGNAL_BOUND_MS), WAIT_OBJECT_0);
   /* Had the directory counted, the file's change would have been kept for the re-arm. */
   ASSERT_TRUE(PlatChangeNotify_FindNext(h));
   EXPECT_EQ(PlatWait_One(h, 0), (uint32_t)WAIT_TIMEOUT);
   EXPECT_TRUE(PlatChangeNotify_FindClose(h));
}

}  // namespace
