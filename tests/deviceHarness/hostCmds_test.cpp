/*
 * hostCmds_test.cpp --
 *
 *    The host integration commands through the guest channel: the
 *    clipboard both ways in 4-byte pieces (the cut at 65,436 bytes), copy
 *    and paste off, the option bits read and set, the host screen size,
 *    the absolute pointer of the keyboard controller, the pointer position
 *    while the global lock is held elsewhere, and the save-only checkpoint
 *    of the desktop's screens.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/devices/platform/hostCmds.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/input/pointerSync.h"
#include "qor/input/screenView.h"
#include "qor/locks/qorLocks.h"
#include "qor/screenshot.h"
#include "qor/state/checkpoint.h"
#include "qor/ui/uiGlue.h"
#include "qor/vmValue.h"
#include "sync/userlock.h"

namespace {

std::string hostClipboard;

bool
HostDisplay(UiModeRecord *mode)
{
   *mode = UiModeRecord{};
   mode->width = 1280;
   mode->height = 1024;
   mode->depth = 24;
   mode->bpp = 32;
   mode->stride = 1280 * 4;
   mode->kind = 2;
   return true;
}

class HostCmdsTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      hostClipboard.clear();
      ops_ = UiBackendOps{};
      ops_.setHostClipboard = [](const char *t, size_t n) { hostClipboard.assign(t, n); };
      ops_.getHostClipboard = [](char **text, size_t *length) {
         *text = strdup(hostClipboard.c_str());
         *length = hostClipboard.size();
         return true;
      };
      ops_.hostDisplayMode = HostDisplay;
      previous_ = UiGlue_SetBackend(&ops_);
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      UiGlue_Stop();
      (void)UiGlue_SetBackend(previous_);
      VmValue_ResetAll();
      DeviceHarness::TearDown();
   }
   void Create(const std::string &settings)
   {
      LoadSettings(settings);
      ASSERT_TRUE(HostCmds_Create());
   }
   uint32_t Cmd(int cmd, uint32_t ebx = 0)
   {
      GuestRegFile regs{};
      regs.r[GUESTREG_EBX] = ebx;
      EXPECT_TRUE(GuestCommand(cmd, regs)) << "command " << cmd;
      return regs.r[GUESTREG_EAX];
   }
   UiBackendOps ops_{};
   const UiBackendOps *previous_ = nullptr;
};

TEST_F(HostCmdsTest, GuestTextCutTo65436BytesReachesTheHostClipboard)
{
   Create("hostOptions.copyPaste = \"1\"\n");
   ASSERT_TRUE(UiGlue_Start(true));
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_WRITE_LENGTH, 70000), 0u);
   std::string expected;
   for (uint32_t i = 0; i < 16359; i++) {
      char piece[4];
      for (int b = 0; b < 4; b++) {
         piece[b] = (char)('a' + (i * 4 + b) % 26);
      }
      uint32_t word;
      memcpy(&word, piece, 4);
      expected.append(piece, 4);
      EXPECT_TRUE(hostClipboard.empty()) << "complete after " << i << " pieces";
      EXPECT_EQ(Cmd(HOSTCMDS_CLIP_WRITE, word), 0u);
   }
   ASSERT_EQ(hostClipboard.size(), (size_t)UI_CLIP_MAX);
   EXPECT_EQ(hostClipboard, expected.substr(0, UI_CLIP_MAX));
}

TEST_F(HostCmdsTest, HostTextReadByTheGuestInPieces)
{
   Create("hostOptions.copyPaste = \"1\"\n");
   ASSERT_TRUE(UiGlue_Start(true));
   GuestClip_Offer("hello", 5);
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_READ_LENGTH), 5u);
   uint32_t first = Cmd(HOSTCMDS_CLIP_READ);
   EXPECT_EQ(memcmp(&first, "hell", 4), 0);
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_READ) & 0xFF, (uint32_t)'o');
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_READ_LENGTH), 0xFFFFFFFFu);   // nothing more waiting
}

TEST_F(HostCmdsTest, CopyAndPasteOffRefusesTheClipboard)
{
   Create("hostOptions.copyPaste = \"0\"\n");
   ASSERT_TRUE(UiGlue_Start(true));
   EXPECT_FALSE(HostCmds_ClipboardEnabled());
   GuestClip_Offer("hello", 5);
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_READ_LENGTH), 0xFFFFFFFEu);
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_READ), 0xFFFFFFFEu);
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_WRITE_LENGTH, 4), 0u);
   EXPECT_EQ(Cmd(HOSTCMDS_CLIP_WRITE, 0x64636261), 0u);
   EXPECT_TRUE(hostClipboard.empty());
}

TEST_F(HostCmdsTest, OptionBitsFollowTheTwoValues)
{
   struct Case {
      const char *autoFit;
      const char *copyPaste;
      uint32_t added;
   } cases[] = {
      {"1", "1", 0x410}, {"1", "0", 0x400}, {"0", "1", 0x10},
      {"0", "0", 0},     {"yes", "true", 0}, {nullptr, nullptr, 0},
   };
   Create("");
   uint32_t base = Ui_GetGuiOptions();
   for (const Case &c : cases) {
      VmValue_Set(HOSTCMDS_VALUE_AUTOFIT, c.autoFit);
      VmValue_Set(HOSTCMDS_VALUE_COPYPASTE, c.copyPaste);
      EXPECT_EQ(Cmd(HOSTCMDS_GET_OPTIONS), base | c.added)
         << (c.autoFit ? c.autoFit : "none") << " " << (c.copyPaste ? c.copyPaste : "none");
   }
   EXPECT_EQ(base & 0xA00u, 0xA00u);
   /* Command 14 sets both from its bits. */
   EXPECT_EQ(Cmd(HOSTCMDS_SET_OPTIONS, 0x10), 0u);
   EXPECT_EQ(Cmd(HOSTCMDS_GET_OPTIONS), base | 0x10);
   char *v = VmValue_Get(HOSTCMDS_VALUE_AUTOFIT);
   EXPECT_STREQ(v, "0");
   free(v);
   EXPECT_EQ(Cmd(HOSTCMDS_SET_OPTIONS, 0x400), 0u);
   EXPECT_EQ(Cmd(HOSTCMDS_GET_OPTIONS), base | 0x400);
}

TEST_F(HostCmdsTest, SettingTheOptionsCanBeRefused)
{
   Create("hostCmds.allowSetOptions = \"FALSE\"\nhostOptions.autoFit = \"1\"\n");
   EXPECT_FALSE(GuestChan_IsRegistered(HOSTCMDS_SET_OPTIONS));
   EXPECT_NE(LogText().find("may not set the host options"), std::string::npos);
   GuestRegFile regs{};
   regs.r[GUESTREG_EBX] = 0;
   EXPECT_FALSE(GuestCommand(HOSTCMDS_SET_OPTIONS, regs));
   EXPECT_EQ(Cmd(HOSTCMDS_GET_OPTIONS) & 0x410u, 0x400u);
}

TEST_F(HostCmdsTest, HostScreenSizeWithAndWithoutAScreen)
{
   Create("");
   EXPECT_EQ(Cmd(HOSTCMDS_GET_SCREEN_SIZE), 0xFFFFFFFFu);
   ASSERT_TRUE(UiGlue_Start(true));
   const UiModeRecord *mode = Ui_CurrentMode();
   ASSERT_GT(mode->width, 0u);
   EXPECT_EQ(Cmd(HOSTCMDS_GET_SCREEN_SIZE), mode->width << 16 | mode->height);
   UiGlue_Stop();
   ASSERT_TRUE(UiGlue_Start(false));
   EXPECT_EQ(Cmd(HOSTCMDS_GET_SCREEN_SIZE), 0xFFFFFFFFu);
}

TEST_F(HostCmdsTest, AbsolutePointerOfTheKeyboardController)
{
   Create("");
   EXPECT_EQ(Cmd(HOSTCMDS_ABS_POINTER), 0u);
   ASSERT_TRUE(PS2Ctrl_Init());
   ASSERT_TRUE(AbsPointerChan_Create());
   EXPECT_EQ(Cmd(HOSTCMDS_ABS_POINTER), 0u);
   GuestRegFile regs{};
   regs.r[GUESTREG_EBX] = ABSPOINTER_CMD_ON;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_COMMAND, regs));
   regs = GuestRegFile{};
   regs.r[GUESTREG_EBX] = 7;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_COMMAND, regs));
   ASSERT_TRUE(PS2Ctrl_IsAbsPointerActive());
   EXPECT_EQ(Cmd(HOSTCMDS_ABS_POINTER), 1u);
}

TEST_F(HostCmdsTest, PointerCommandsDoNotWaitForTheGlobalLock)
{
   Create("");
   PointerSync_Reset();
   EXPECT_EQ(Cmd(HOSTCMDS_SET_POINTER, 10u << 16 | 20u), 0u);
   uint32_t live = Cmd(HOSTCMDS_GET_POINTER);
   Main_EnableGlobalLock(true);
   /* Another thread holds the lock while the guest asks. */
   std::mutex m;
   std::condition_variable cv;
   bool held = false;
   bool release = false;
   std::thread holder([&] {
      Main_SetGlobalLock(true);
      {
         std::lock_guard<std::mutex> g(m);
         held = true;
      }
      cv.notify_all();
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return release; });
      Main_SetGlobalLock(false);
   });
   {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return held; }));
   }
   EXPECT_EQ(Cmd(HOSTCMDS_SET_POINTER, 300u << 16 | 400u), 0u);   // dropped
   EXPECT_EQ(Cmd(HOSTCMDS_GET_POINTER), live);                     // the cached answer
   {
      std::lock_guard<std::mutex> g(m);
      release = true;
   }
   cv.notify_all();
   holder.join();
   EXPECT_EQ(Cmd(HOSTCMDS_GET_POINTER), live);   // the dropped position never arrived
   Main_EnableGlobalLock(false);
}

bool
CaptureFill(int screen, ScreenshotImage *image)
{
   for (uint32_t i = 0; i < image->width * image->height; i++) {
      memcpy(image->pixels + i * 4, &screen, 4);
   }
   return true;
}
uint32_t
NoMask(int)
{
   return 0;
}

TEST_F(HostCmdsTest, CheckpointHoldsOneRecordPerDesktopScreen)
{
   Create("");
   Topology_Init();
   GuestScreen a{0, SCREEN_IN_DESKTOP, 4, 2, 0, 0};
   GuestScreen b{1, SCREEN_IN_DESKTOP | SCREEN_ATTR_1, 2, 2, 4, 0};
   GuestScreen off{2, 0, 2, 2, 8, 0};
   ASSERT_NE(Screen_Define(&a), nullptr);
   ASSERT_NE(Screen_Define(&b), nullptr);
   ASSERT_NE(Screen_Define(&off), nullptr);
   ScreenshotDisplayOps display{NoMask, nullptr, CaptureFill, nullptr};
   const ScreenshotDisplayOps *saved = Screenshot_SetDisplay(&display);
   std::string path = root_.path("host.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "hostCmds", [](CheckpointCtx *ctx) {
      return HostCmds_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
   }));
   uint32_t count = 0;
   std::vector<uint8_t> image0(32, 0xEE), image1(16, 0xEE), empty(4, 0xEE);
   uint16_t id1 = 0, flag1 = 9, flag0 = 9;
   uint32_t x1 = 0;
   ASSERT_TRUE(RestoreCheckpoint(path, "hostCmds", [&](CheckpointCtx *ctx) {
      Checkpoint_Item32(ctx, "screenCount", -1, -1, &count);
      Checkpoint_Block(ctx, "screenImage", -1, -1, image0.data(), image0.size(), -1);
      Checkpoint_Block(ctx, "screenImage", 0, -1, empty.data(), empty.size(), -1);
      Checkpoint_Block(ctx, "screenImage", 1, -1, image1.data(), image1.size(), -1);
      Checkpoint_Item16(ctx, "screenId", 1, -1, &id1);
      Checkpoint_Item16(ctx, "screenFlag", 0, -1, &flag0);
      Checkpoint_Item16(ctx, "screenFlag", 1, -1, &flag1);
      Checkpoint_Item32(ctx, "screenX", 1, -1, &x1);
      return !Checkpoint_ItemExists(ctx, "screenId", 2, -1);
   }));
   EXPECT_EQ(count, 2u);
   EXPECT_EQ(image0, std::vector<uint8_t>(32, 0));            // screen 0's pixels
   EXPECT_EQ(empty, std::vector<uint8_t>(4, 0xEE));           // record 0's indexed block is empty
   std::vector<uint8_t> ones;
   for (int i = 0; i < 4; i++) {
      ones.insert(ones.end(), {1, 0, 0, 0});
   }
   EXPECT_EQ(image1, ones);
   EXPECT_EQ(id1, 1u);
   EXPECT_EQ(flag0, 0u);
   EXPECT_EQ(flag1, 1u);
   EXPECT_EQ(x1, 4u);
   /* A quiet snapshot (kinds 4 and 5) saves nothing. */
   for (int kind : {CHECKPOINT_KIND_SNAPSHOT_QUIET, CHECKPOINT_KIND_SNAPSHOT_QUIET2}) {
      std::string quiet = root_.path("quiet" + std::to_string(kind) + ".chk");
      ASSERT_TRUE(SaveCheckpoint(quiet, "hostCmds", [kind](CheckpointCtx *ctx) {
         int32_t saved = ctx->kind;
         ctx->kind = kind;
         int r = HostCmds_Checkpoint(ctx, nullptr);
         ctx->kind = saved;
         return r == CHECKPOINT_DONE;
      }));
      ASSERT_TRUE(RestoreCheckpoint(quiet, "hostCmds", [](CheckpointCtx *ctx) {
         return !Checkpoint_ItemExists(ctx, "screenCount", -1, -1);
      }));
   }
   (void)Screenshot_SetDisplay(saved);
   Screen_RemoveAll();
   Topology_Exit();
}

}  // namespace
