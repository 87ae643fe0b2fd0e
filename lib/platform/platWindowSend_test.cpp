/*
 * platWindowSend_test.cpp --
 *
 *    SendMessage beyond the calling thread: a send to another thread's
 *    window is served at that thread's next peek or get, two threads
 *    sending to each other both finish, a thread that ends unserved
 *    fails its senders; and across processes, a published window is
 *    found by another process, which hands it a WM_COPYDATA block and
 *    gets the procedure's result, while a peer of another user is refused
 *    before anything is read.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

std::atomic<uint32_t> gServedOn{0};
std::atomic<bool> gPeeking{false};
std::atomic<PlatHwnd> gOther{0};

intptr_t
SendProc(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   switch (message) {
   case WM_USER:
      gServedOn = PlatThread_GetCurrentId();
      return gPeeking ? static_cast<intptr_t>(wParam) + 1 : -1;
   case WM_USER + 1:
      /* Sends on to the other thread's window while its own sender waits. */
      return PlatWnd_Send(gOther, WM_USER + 2, wParam, 0) * 10;
   case WM_USER + 2:
      return static_cast<intptr_t>(wParam) + 7;
   case WM_COPYDATA: {
      const auto *cds = reinterpret_cast<const PlatCopyData *>(lParam);
      std::string text(static_cast<const char *>(cds->lpData), cds->cbData);
      return text == "hand-off" && cds->dwData == 5 && wParam == 3 ? 77 : 1;
   }
   default:
      return 0;
   }
}

class PlatWindowSendTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(PlatWnd_RegisterClass("PlatSendTest", SendProc)); }
   void TearDown() override { PlatWnd_UnregisterClass("PlatSendTest"); }

   /* A thread that owns a window and serves until WM_QUIT. */
   struct Owner {
      std::atomic<PlatHwnd> hwnd{0};
      std::atomic<uint32_t> threadId{0};
      std::thread thread;
      void Start(const char *title)
      {
         thread = std::thread([this, title] {
            PlatHwnd h = PlatWnd_Create("PlatSendTest", title, 0);
            threadId = PlatThread_GetCurrentId();
            hwnd = h;
            PlatMsg msg;
            while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
               PlatWnd_Dispatch(&msg);
            }
            PlatWnd_Destroy(h);
         });
         while (hwnd == 0) {
            std::this_thread::yield();
         }
      }
      void Stop()
      {
         PlatMsg_PostThreadMessage(threadId, WM_QUIT, 0, 0);
         thread.join();
      }
   };

   TempRoot root;
};

TEST_F(PlatWindowSendTest, ASendToAnotherThreadIsServedThereAtItsNextPeek)
{
   std::atomic<bool> created{false};
   std::atomic<PlatHwnd> hwnd{0};
   std::atomic<bool> go{false};
   uint32_t ownerId = 0;
   std::thread owner([&] {
      hwnd = PlatWnd_Create("PlatSendTest", "", 0);
      ownerId = PlatThread_GetCurrentId();
      created = true;
      /* Input arrives: the sent message, which the wait does not serve. */
      EXPECT_EQ(PlatMsg_WaitForMultiple(0, nullptr, INFINITE, QS_SENDMESSAGE, 0), WAIT_OBJECT_0);
      gPeeking = true;
      PlatMsg msg;
      EXPECT_FALSE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) << "a sent message is not posted";
      while (!go) {
         std::this_thread::yield();
      }
      PlatWnd_Destroy(hwnd);
   });
   while (!created) {
      std::this_thread::yield();
   }
   EXPECT_EQ(PlatWnd_Send(hwnd, WM_USER, 41, 0), 42) << "served only once the owner peeked";
   EXPECT_EQ(gServedOn.load(), ownerId);
   go = true;
   owner.join();
   gPeeking = false;
}

TEST_F(PlatWindowSendTest, ManySendersAndMutualSendsAllFinish)
{
   Owner a, b;
   a.Start("");
   b.Start("");
   gPeeking = true;
   std::vector<std::thread> senders;
   std::atomic<int> wrong{0};
   for (int s = 0; s < 8; s++) {
      senders.emplace_back([&, s] {
         for (int i = 0; i < 200; i++) {
            if (PlatWnd_Send(a.hwnd, WM_USER, (uintptr_t)(s * 1000 + i), 0) != s * 1000 + i + 1) {
               wrong++;
            }
         }
      });
   }
   for (std::thread &t : senders) {
      t.join();
   }
   EXPECT_EQ(wrong.load(), 0);

   /* a's procedure sends to b while b's sends to a are waiting on a. */
   gOther = b.hwnd.load();
   std::thread ab([&] { EXPECT_EQ(PlatWnd_Send(a.hwnd, WM_USER + 1, 1, 0), 80); });
   EXPECT_EQ(PlatWnd_Send(a.hwnd, WM_USER + 1, 2, 0), 90);
   ab.join();
   gPeeking = false;
   a.Stop();
   b.Stop();
}

TEST_F(PlatWindowSendTest, AThreadThatEndsUnservedFailsItsSender)
{
   std::atomic<PlatHwnd> hwnd{0};
   std::thread owner([&] {
      hwnd = PlatWnd_Create("PlatSendTest", "", 0);
      EXPECT_EQ(PlatMsg_WaitForMultiple(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
      /* Ends without a peek, its window still in the table. */
   });
   while (hwnd == 0) {
      std::this_thread::yield();
   }
   EXPECT_EQ(PlatWnd_Send(hwnd, WM_USER, 1, 0), 0);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_WINDOW_HANDLE));
   owner.join();
}

/* Serves the calling thread's queue until the child ends; its exit status. */
int
ServeUntilExit(pid_t child)
{
   int status = 0;
   while (waitpid(child, &status, WNOHANG) == 0) {
      PlatMsg_WaitForMultiple(0, nullptr, 50, QS_ALLINPUT, 0);
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         PlatWnd_Dispatch(&msg);
      }
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PlatWindowSendTest, AnotherProcessFindsThePublishedWindowAndHandsItABlock)
{
   PlatHwnd hwnd = PlatWnd_Create("PlatSendTest", "Shared Title", 0);
   ASSERT_NE(hwnd, 0u);
   EXPECT_EQ(PlatWnd_Find("platsendtest", "Shared Title"), hwnd) << "its own process finds it";
   uint32_t pid = 0;
   EXPECT_EQ(PlatWnd_GetThreadProcessId(hwnd, &pid), PlatThread_GetCurrentId());
   EXPECT_EQ(pid, (uint32_t)getpid());
   struct stat st;
   ASSERT_EQ(stat(root.path("windows/platsendtest%5Cshared%20title").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   std::string pidText = std::to_string(getpid());
   std::string threadText = std::to_string(PlatThread_GetCurrentId());
   pid_t child = fork();
   if (child == 0) {
      execl(PLATWND_PEER, PLATWND_PEER, "PlatSendTest", "Shared Title", pidText.c_str(),
            threadText.c_str(), (char *)nullptr);
      _exit(127);
   }
   ASSERT_GT(child, 0);
   EXPECT_EQ(ServeUntilExit(child), 0);

   EXPECT_TRUE(PlatWnd_Destroy(hwnd));
   EXPECT_NE(stat(root.path("windows/platsendtest%5Cshared%20title").c_str(), &st), 0)
      << "the socket goes with the window";
}

TEST_F(PlatWindowSendTest, APeerOfAnotherUserIsRefusedBeforeAnythingIsRead)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to run a peer as another user";
   }
   PlatHwnd hwnd = PlatWnd_Create("PlatSendTest", "Guarded", 0);
   ASSERT_NE(hwnd, 0u);
   std::string sock = root.path("windows/platsendtest%5Cguarded");
   /* Let the stranger reach the socket at all: only the peer check stops it. */
   ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
   ASSERT_EQ(chmod(root.path("windows").c_str(), 0755), 0);
   ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
   pid_t child = fork();
   if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(20);
      }
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (sock.size() >= sizeof a.sun_path || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
         _exit(21);
      }
      char hello[4];
      ssize_t n = read(fd, hello, sizeof hello);
      _exit(n == 0 ? 0 : 22);   /* closed without the hello */
   }
   ASSERT_GT(child, 0);
   EXPECT_EQ(ServeUntilExit(child), 0);
   EXPECT_TRUE(PlatWnd_Destroy(hwnd));
}

}  // namespace
