// Tests of the passthrough parameters (read once, with their defaults)
// and of the USB connection state record.
#include "qor/passthrough.h"
#include "qor/usbState.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "misc/bitset.h"

#include <gtest/gtest.h>

namespace {

// The parameters live in a process-wide static, so each test drops what an earlier one read, after
// the base fixture and the configuration layers are in place.
class PassthroughTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      Config_InstallLayers(nullptr);
      Passthrough_ResetForTest();  // read once per process: start from nothing
   }
};

TEST_F(PassthroughTest, SettingsAreReadOnceWithTheirDefaults)
{
   // One setting is overridden before the first read, so the test covers both a configured value
   // (3 instead of 12) and the defaults of the rest.
   Config_ParseSetting("passthrough.retries=3", true);
   Passthrough_ReadSettings();
   const PassthroughParams *p = Passthrough_GetParams();
   EXPECT_EQ(nullptr, p->devicePrefix);
   EXPECT_EQ(8, p->maxRequests);
   EXPECT_EQ(64, p->maxSgEntries);
   EXPECT_EQ(64, p->maxTransferKB);
   EXPECT_EQ(3, p->retries);
   EXPECT_EQ(60, p->timeoutSec);
   EXPECT_EQ(600, p->longTimeoutSec);
   EXPECT_EQ(200000u, p->pollIntervalUs);
   EXPECT_EQ(2000000u, p->idleIntervalUs);
   EXPECT_TRUE(p->enabled);
   EXPECT_FALSE(p->logCommands);
   // The second read returns early because the flag is set: retries stays 3 although the
   // configuration now says 5.
   Config_ParseSetting("passthrough.retries=5", true);
   Passthrough_ReadSettings();
   EXPECT_EQ(3, Passthrough_GetParams()->retries);
}

TEST_F(PassthroughTest, UsbStateHasItsAddressSetAndTheAutoConnectBit)
{
   struct Case {
      const char *setting;
      bool value;
      uint8_t flags;
   } cases[] = {
      {nullptr, true, USB_FLAG_AUTOCONNECT},  // the value is the setting's default
      {USB_AUTOCONNECT_SETTING "=FALSE", true, 0},
      {USB_AUTOCONNECT_SETTING "=TRUE", false, USB_FLAG_AUTOCONNECT},
   };
   // Settings parsed in one pass stay for the next, so the case without a setting has to come
   // first to see the default.
   for (const Case &c : cases) {
      if (c.setting != nullptr) {
         Config_ParseSetting(c.setting, true);
      }
      UsbState state;
      // A non-zero start value shows that Usb_InitState itself clears the counter.
      state.pendingTransfers = 9;
      Usb_InitState(&state, c.value);
      ASSERT_NE(nullptr, state.addresses);
      EXPECT_EQ(4u, state.addresses->numWords);
      EXPECT_EQ(c.flags, state.flags);
      EXPECT_EQ(0u, state.pendingTransfers);
      Usb_ExitState(&state);
   }
}

} // namespace
