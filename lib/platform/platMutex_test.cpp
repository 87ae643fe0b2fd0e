/*
 * platMutex_test.cpp --
 *
 *    Named mutexes: the first creator holds the name, later creators get
 *    183, an opener finds it only while it is held, and it goes with its
 *    creating handle or its process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/platError.h"
#include "platform/platMutex.h"
#include "testsupport/tempRoot.h"

namespace {

int
ChildStatus(pid_t child)
{
   int status = 0;
   waitpid(child, &status, 0);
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
      _exit(m != nullptr && PlatError_GetLast() == 0 ? 0 : 1);
   }
   EXPECT_EQ(ChildStatus(child), 0);
   PlatMutex *again = PlatMutex_Create("Kiosk", true);
   ASSERT_NE(again, nullptr);
   EXPECT_EQ(PlatError_GetLast(), 0u);
   PlatMutex_Close(again);
}

}  // namespace
