/*
 * hidInputPs2_test.cpp --
 *
 *    Host input through the virtual input devices into the keyboard
 *    controller, with the input and display side started as the VM
 *    process starts it: a key typed through HidInput_SendKey comes out of
 *    port 0x60 as the scan codes of the guest's set, a relative pointer
 *    report as one PS/2 mouse packet, and an absolute desktop position
 *    reaches the absolute pointing device scaled to the host screen.
 */
#include <gtest/gtest.h>

#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/input/hidInput.h"
#include "qor/display/inputGlue.h"
#include "qor/input/screenView.h"

namespace {

typedef std::vector<uint8_t> Bytes;

uint64_t clockUs = 0;

uint64_t
MouseClock(void)
{
   return clockUs;
}

class HidInputPs2Test : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      clockUs = 1 << 20;
      PS2Mouse_SetClock(MouseClock);
      HostScreen_SetSize(0, 0);
      ASSERT_TRUE(PS2Ctrl_Init());
      ASSERT_TRUE(AbsPointerChan_Create());
      Out(PS2_COMMAND_PORT, 1, 0xAE);   // the keyboard interface starts disabled
      ASSERT_TRUE(InputDisplay_Start());
   }
   void TearDown() override
   {
      InputDisplay_Stop();
      Device_UnlinkAll();
      PS2Mouse_SetClock(nullptr);
      HostScreen_SetSize(0, 0);
      DeviceHarness::TearDown();
   }
   Bytes ReadAll()
   {
      Bytes out;
      for (int i = 0; i < 10000 && (In(PS2_COMMAND_PORT, 1) & 1) != 0; i++) {
         out.push_back((uint8_t)In(PS2_DATA_PORT, 1));
      }
      return out;
   }
   void Type(uint16_t scan)
   {
      KeyStroke k = {scan, 1};
      HidInput_SendKey(&k, HID_FLAG_AUTOMATION);
      k.pressed = 0;
      HidInput_SendKey(&k, HID_FLAG_AUTOMATION);
   }
};

TEST_F(HidInputPs2Test, KeysComeOutOfTheDataPort)
{
   Type(0x1E);
   EXPECT_EQ(ReadAll(), (Bytes{0x1E, 0x9E}));
   /* Translation off: the keyboard's own set 2. */
   Out(PS2_COMMAND_PORT, 1, 0x60);
   Out(PS2_DATA_PORT, 1, 0x24);
   Type(0x1E);
   EXPECT_EQ(ReadAll(), (Bytes{0x1C, 0xF0, 0x1C}));
   /* An extended key and one held with a modifier. */
   Out(PS2_COMMAND_PORT, 1, 0x60);
   Out(PS2_DATA_PORT, 1, 0x64);
   KeyStroke shift = {0x2A, 1};
   HidInput_SendKey(&shift, HID_FLAG_AUTOMATION);
   Type(0x11D);
   shift.pressed = 0;
   HidInput_SendKey(&shift, HID_FLAG_AUTOMATION);
   EXPECT_EQ(ReadAll(), (Bytes{0x2A, 0xE0, 0x1D, 0xE0, 0x9D, 0xAA}));
}

TEST_F(HidInputPs2Test, RelativeMoveIsOnePacket)
{
   Out(PS2_COMMAND_PORT, 1, 0xD4);
   Out(PS2_DATA_PORT, 1, 0xF4);
   EXPECT_EQ(ReadAll(), (Bytes{0xFA}));
   PointerState p = {};
   p.dx = 10;
   p.dy = 3;
   p.left = 1;
   EXPECT_TRUE(HidInput_SendPointer(&p, HID_FLAG_REMOTE));
   /* Positive dy is down on the host, up for the mouse. */
   EXPECT_EQ(ReadAll(), (Bytes{0x29, 0x0A, 0xFD}));
}

TEST_F(HidInputPs2Test, DesktopPositionReachesTheAbsolutePointer)
{
   HostScreen_SetSize(1001, 501);
   GuestScreen screen = {0, SCREEN_IN_DESKTOP, 1000, 500, 0, 0};
   ASSERT_NE(Screen_Define(&screen), nullptr);
   GuestRegFile regs{};
   regs.r[GUESTREG_EBX] = ABSPOINTER_CMD_ON;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_COMMAND, regs));
   PointerState p = {};
   p.x = 500;
   p.y = 250;
   p.absolute = 1;
   EXPECT_TRUE(HidInput_SendPointer(&p, HID_FLAG_AUTOMATION | HID_FLAG_DESKTOP));
   regs = GuestRegFile{};
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_STATUS, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 4u);
   regs = GuestRegFile{};
   regs.r[GUESTREG_EBX] = 4;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_DATA, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 0u);       // no button
   EXPECT_EQ(regs.r[GUESTREG_EBX], 32767u);   // the middle of the host screen
   EXPECT_EQ(regs.r[GUESTREG_ECX], 32767u);
}

}  // namespace
