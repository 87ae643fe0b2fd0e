/*
 * ghostWin_test.cpp --
 *
 *    The relay window's handlers: generic calls posted from other threads
 *    run on the window's thread with their arguments (a null function
 *    does nothing), the library's log file sent from another thread is
 *    stored before the sender goes on, reverse progress posted from
 *    another thread reaches the status window, and the add-in object is
 *    read from the window property at each message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "halden/ghostWin.h"
#include "halden/haldenTestSupport.h"
#include "halden/propertyItems.h"
#include "halden/reverseDlg.h"
#include "platform/platCodePage.h"
#include "platform/platDialog.h"
#include "platform/platMsgQueue.h"

namespace {

/* An add-in object that records what reached it, and on which thread. */
class Target : public CGhostWinTarget {
public:
   void OnReplayProcessStarted(void *process) override { Note("started", process); }
   void DispatchLibrarySignal(uint32_t code, void *argument) override
   {
      Note("signal " + std::to_string(code), argument);
   }
   void SetLibraryLogPath(const std::u16string &path) override
   {
      logPath = path;
      Note("log", nullptr);
   }
   void OnProcessExited(uint32_t threadId, uint32_t exitCode) override
   {
      Note("exited " + std::to_string(threadId) + " " + std::to_string(exitCode), nullptr);
   }
   void UpdateReverseStatus(int32_t first, int32_t second) override
   {
      Note("progress " + std::to_string(first) + " " + std::to_string(second), nullptr);
      if (reverse != nullptr) {
         reverse->UpdateStatus(first, second);
      }
   }
   void Note(const std::string &what, void *argument)
   {
      calls.push_back(what);
      arguments.push_back(argument);
      threads.push_back(std::this_thread::get_id());
   }

   std::vector<std::string> calls;
   std::vector<void *> arguments;
   std::vector<std::thread::id> threads;
   std::u16string logPath;
   CReverseDlg *reverse = nullptr;
};

class GhostWinTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      ASSERT_NE(ghost_.Create(), 0u);
      ghost_.SetTarget(&target_);
   }
   void TearDown() override
   {
      PlatWnd_Destroy(ghost_.m_hWnd);
      PlatInput_Pump();
      HaldenTest::TearDown();
   }
   /* Serves this thread's messages until done holds (bounded generously). */
   static void ServeUntil(const std::atomic<bool> &done)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done && std::chrono::steady_clock::now() < end) {
         PlatMsg msg;
         while (PlatMsg_Peek(&msg, 0, 0, 0, 1 /* PM_REMOVE */)) {
            PlatWnd_Dispatch(&msg);
         }
         std::this_thread::yield();
      }
      PlatInput_Pump();
   }

   CGhostWin ghost_;
   Target target_;
};

struct Calls {
   std::vector<std::pair<int, std::thread::id>> seen;
};
Calls *currentCalls = nullptr;

void
RecordCall(void *argument)
{
   currentCalls->seen.emplace_back(*static_cast<int *>(argument), std::this_thread::get_id());
}

TEST_F(GhostWinTest, GenericCallsFromOtherThreadsRunHereWithTheirArguments)
{
   const uint32_t messages[] = {0x8002, 0x8003, 0x8005, 0x8006, 0x8007, 0x8008, 0x800D, 0x8018};
   Calls calls;
   currentCalls = &calls;
   std::vector<int> arguments(std::size(messages));
   std::atomic<bool> posted{false};
   std::vector<bool> ok;
   std::thread poster([&] {
      for (size_t i = 0; i < std::size(messages); i++) {
         arguments[i] = static_cast<int>(i) + 100;
         ok.push_back(PlatWnd_Post(ghost_.m_hWnd, messages[i], reinterpret_cast<uintptr_t>(&RecordCall),
                                   reinterpret_cast<intptr_t>(&arguments[i])));
         /* A null function does nothing. */
         ok.push_back(PlatWnd_Post(ghost_.m_hWnd, messages[i], 0, reinterpret_cast<intptr_t>(&arguments[i])));
      }
      posted = true;
   });
   ServeUntil(posted);
   poster.join();
   PlatInput_Pump();
   EXPECT_EQ(ok, std::vector<bool>(2 * std::size(messages), true));
   ASSERT_EQ(calls.seen.size(), std::size(messages));
   for (size_t i = 0; i < calls.seen.size(); i++) {
      EXPECT_EQ(calls.seen[i].first, static_cast<int>(i) + 100);
      EXPECT_EQ(calls.seen[i].second, std::this_thread::get_id());
   }
   EXPECT_TRUE(target_.calls.empty()) << "generic calls do not reach the add-in object";
   /* Sent directly: each answers 0. */
   int argument = 7;
   EXPECT_EQ(PlatWnd_Send(ghost_.m_hWnd, 0x8002, reinterpret_cast<uintptr_t>(&RecordCall),
                          reinterpret_cast<intptr_t>(&argument)),
             0);
   EXPECT_EQ(calls.seen.back().first, 7);
   currentCalls = nullptr;
}

TEST_F(GhostWinTest, TheLibrarysLogFileIsStoredBeforeItsSenderGoesOn)
{
   PlatCodePage_SetAnsi(1252);
   std::atomic<bool> sent{false};
   std::u16string seenBySender;
   intptr_t answer = -1;
   std::thread sender([&] {
      const char path[] = "C:\\Temp\\tovi-caf\xE9.log";   /* 0xE9 is e-acute in 1252 */
      answer = PlatWnd_Send(ghost_.m_hWnd, 0x800C, reinterpret_cast<uintptr_t>(path), 0);
      seenBySender = target_.logPath;   /* written on the window's thread before the send returned */
      sent = true;
   });
   ServeUntil(sent);
   sender.join();
   PlatCodePage_SetAnsi(0);
   EXPECT_EQ(answer, 0);
   EXPECT_EQ(seenBySender, u"C:\\Temp\\tovi-caf\u00E9.log");
   ASSERT_EQ(target_.threads.size(), 1u);
   EXPECT_EQ(target_.threads[0], std::this_thread::get_id());
}

TEST_F(GhostWinTest, ReverseProgressFromTheLibrarysThreadReachesTheStatusWindow)
{
   CReverseDlg reverse;
   ASSERT_NE(reverse.Create(0), 0u);
   target_.reverse = &reverse;
   std::atomic<bool> posted{false};
   std::thread library([&] {
      PlatWnd_Post(ghost_.m_hWnd, 0x8014, static_cast<uintptr_t>(-1), -1);
      PlatWnd_Post(ghost_.m_hWnd, 0x8014, 40, 5);
      PlatWnd_Post(ghost_.m_hWnd, 0x8015, 9, 0);   /* WM_APP+21: the default processing */
      posted = true;
   });
   ServeUntil(posted);
   library.join();
   PlatInput_Pump();
   EXPECT_EQ(target_.calls, (std::vector<std::string>{"progress -1 -1", "progress 40 5"}));
   EXPECT_EQ(reverse.PassCounter(), 1);
   EXPECT_EQ(WindowText16(PlatWnd_GetDlgItem(reverse.m_hWnd, IDC_REVERSE_LINE1)),
             FormatResourceString(IDS_REVERSE_PROGRESS, {40, 5}));
   reverse.DestroyWindow();
}

TEST_F(GhostWinTest, TheAddInObjectIsReadAtEachMessage)
{
   int record = 3;
   EXPECT_EQ(PlatWnd_Send(ghost_.m_hWnd, 0x800A, 0, reinterpret_cast<intptr_t>(&record)), 0);
   EXPECT_EQ(PlatWnd_Send(ghost_.m_hWnd, 0x800B, 8, reinterpret_cast<intptr_t>("C:\\src")), 0);
   EXPECT_EQ(PlatWnd_Send(ghost_.m_hWnd, 0x8013, 1234, 3), 0);
   Target second;
   ghost_.SetTarget(&second);
   PlatWnd_Send(ghost_.m_hWnd, 0x800B, 1, 0);
   ghost_.SetTarget(nullptr);
   EXPECT_EQ(PlatWnd_Send(ghost_.m_hWnd, 0x800B, 0, 0), 0) << "no object: nothing happens";
   EXPECT_EQ(PlatWnd_Send(ghost_.m_hWnd, 0x800C, 0, 0), 0);
   EXPECT_EQ(target_.calls, (std::vector<std::string>{"started", "signal 8", "exited 1234 3"}));
   EXPECT_EQ(target_.arguments[0], &record);
   EXPECT_STREQ(static_cast<const char *>(target_.arguments[1]), "C:\\src");
   EXPECT_EQ(second.calls, std::vector<std::string>{"signal 1"});
}

}  // namespace
