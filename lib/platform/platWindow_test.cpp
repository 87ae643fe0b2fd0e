/*
 * platWindow_test.cpp --
 *
 *    The headless window model: creation and refusal through WM_CREATE,
 *    destruction by the owner thread only, dispatch and send, and the
 *    hot-key table's refusals and its key source.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"

namespace {

// Messages the procedure has received, in arrival order. The vector has no lock, so windows of
// this class have to be driven from the test's own thread.
std::vector<uint32_t> gSeen;

intptr_t
Proc(PlatHwnd, uint32_t message, uintptr_t, intptr_t lParam)
{
   // Recorded before the answer is chosen, so a refused creation still leaves its WM_CREATE here.
   gSeen.push_back(message);
   if (message == WM_CREATE) {
      // The third argument of PlatWnd_Create comes back as lParam: -1 refuses the window, 0
      // accepts it.
      return lParam;   /* the creation parameter decides */
   }
   return message == WM_USER ? 42 : 0;
}

class PlatWindowTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The record is global and would otherwise still hold the previous test's messages.
      gSeen.clear();
      ASSERT_TRUE(PlatWnd_RegisterClass("PlatWindowTest", Proc));
   }
   // A class left registered would make the next SetUp fail, since a second registration of the
   // same name is refused.
   void TearDown() override { PlatWnd_UnregisterClass("PlatWindowTest"); }
};

TEST_F(PlatWindowTest, AWindowLivesFromCreateToDestroyOnItsThread)
{
   EXPECT_FALSE(PlatWnd_RegisterClass("PlatWindowTest", Proc));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_CLASS_ALREADY_EXISTS));
   EXPECT_EQ(PlatWnd_Create("NoSuchClass", "", 0), 0u);
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_CANNOT_FIND_WND_CLASS));

   EXPECT_EQ(PlatWnd_Create("PlatWindowTest", "", -1), 0u);   /* refused: destroyed at once */
   // The comparison is exact: a refused window sees WM_DESTROY but no WM_NCDESTROY, unlike the
   // full destruction checked further down.
   EXPECT_EQ(gSeen, (std::vector<uint32_t>{WM_CREATE, WM_DESTROY}));

   gSeen.clear();
   PlatHwnd hwnd = PlatWnd_Create("PlatWindowTest", "", 0);
   ASSERT_NE(hwnd, 0u);
   EXPECT_TRUE(PlatWnd_IsWindow(hwnd));
   EXPECT_EQ(PlatWnd_Send(hwnd, WM_USER, 0, 0), 42);
   // A posted message reaches the procedure only through the peek and dispatch below, so it is
   // recorded after the WM_USER that was sent.
   ASSERT_TRUE(PlatWnd_Post(hwnd, WM_USER + 1, 0, 0));
   PlatMsg msg;
   ASSERT_TRUE(PlatMsg_Peek(&msg, hwnd, 0, 0, PM_REMOVE));
   PlatWnd_Dispatch(&msg);
   EXPECT_EQ(gSeen, (std::vector<uint32_t>{WM_CREATE, WM_USER, WM_USER + 1}));

   /* Another thread may not destroy it. */
   bool destroyed = true;
   uint32_t error = 0;
   // The error is read on the thread whose call failed, right after it; the join makes both values
   // visible here.
   std::thread([&] {
      destroyed = PlatWnd_Destroy(hwnd);
      error = PlatError_GetLast();
   }).join();
   EXPECT_FALSE(destroyed);
   EXPECT_EQ(error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));

   // Registered only so that the unregister after the destruction can show that the entry is gone.
   ASSERT_TRUE(PlatHotKey_Register(hwnd, 7, MOD_ALT, 0x41));
   EXPECT_TRUE(PlatWnd_Destroy(hwnd));
   // Keeps the size() - 2 index below from wrapping when too few messages were recorded.
   ASSERT_GE(gSeen.size(), 2u);
   EXPECT_EQ(gSeen[gSeen.size() - 2], static_cast<uint32_t>(WM_DESTROY));
   EXPECT_EQ(gSeen.back(), static_cast<uint32_t>(WM_NCDESTROY)) << "the last message of a window";
   EXPECT_FALSE(PlatWnd_IsWindow(hwnd));
   EXPECT_FALSE(PlatHotKey_Unregister(hwnd, 7)) << "its hot keys went with it";
   EXPECT_FALSE(PlatWnd_Destroy(hwnd));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_WINDOW_HANDLE));

   EXPECT_NE(PlatWnd_GetDesktopWindow(), 0u);
   EXPECT_TRUE(PlatWnd_IsWindow(PlatWnd_GetDesktopWindow()));
}

TEST_F(PlatWindowTest, TheHotKeyTableRefusesBadIdsAndTakenPairs)
{
   PlatHwnd hwnd = PlatWnd_Create("PlatWindowTest", "", 0);
   ASSERT_NE(hwnd, 0u);
   // Valid ids run from 0 to 0xBFFF: -1 and 0xC000 fall just outside, and 0xBFFF is accepted
   // below.
   EXPECT_FALSE(PlatHotKey_Register(hwnd, -1, 0, 0x41));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
   EXPECT_FALSE(PlatHotKey_Register(hwnd, 0xC000, 0, 0x41));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
   ASSERT_TRUE(PlatHotKey_Register(hwnd, 0xBFFF, MOD_CONTROL, 0x41));
   // MOD_NOREPEAT does not make a different pair: Control with 0x41 is already taken, even though
   // the id differs.
   EXPECT_FALSE(PlatHotKey_Register(hwnd, 5, MOD_CONTROL | MOD_NOREPEAT, 0x41));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_HOTKEY_ALREADY_REGISTERED));
   ASSERT_TRUE(PlatHotKey_Register(hwnd, 5, MOD_SHIFT, 0x41));

   EXPECT_FALSE(PlatHotKey_Press(MOD_ALT, 0x41));
   ASSERT_TRUE(PlatHotKey_Press(MOD_SHIFT, 0x41));
   PlatMsg msg;
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE));
   EXPECT_EQ(msg.hwnd, hwnd);
   EXPECT_EQ(msg.message, static_cast<uint32_t>(WM_HOTKEY));
   EXPECT_EQ(msg.wParam, 5u);
   // The modifiers are in the low word and the key in the high one: MOD_SHIFT (4) with 0x41 gives
   // 0x410004.
   EXPECT_EQ(msg.lParam, static_cast<intptr_t>(MOD_SHIFT | (0x41 << 16)));

   EXPECT_TRUE(PlatHotKey_Unregister(hwnd, 5));
   EXPECT_FALSE(PlatHotKey_Unregister(hwnd, 5));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_HOTKEY_NOT_REGISTERED));
   EXPECT_TRUE(PlatHotKey_Unregister(hwnd, 0xBFFF));
   EXPECT_TRUE(PlatWnd_Destroy(hwnd));

   EXPECT_TRUE(PlatWnd_AllowSetForegroundWindow(1234));
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_REMOTESESSION), 0);
   PlatSys_SetRemoteSession(1);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_REMOTESESSION), 1);
   PlatSys_SetRemoteSession(0);
}

}  // namespace
