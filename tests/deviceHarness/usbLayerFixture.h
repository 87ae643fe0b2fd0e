/*
 * usbLayerFixture.h --
 *
 *    The fixture of the virtual USB device tests: a machine configuration
 *    with USB (plus the test's own lines), the poll loop, the connection
 *    layer started with the scripted backend, and a controller double
 *    whose root hub has the given full-speed ports (or, when a test asks,
 *    the machine's own root hubs through their power-on step). Devices
 *    left attached are removed at the end.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "disklib/diskLib.h"
#include "pollDefault/poll.h"
#include "qor/input/usbHost.h"
#include "qor/machine/machineTables.h"
#include "qor/poll/qorPoll.h"
#include "qor/usb/usb.h"
#include "qor/usb/usbRootHub.h"
#include "sync/userlock.h"
#include "testsupport/usbDouble.h"

class UsbLayerFixture : public ConfigFixture {
protected:
   explicit UsbLayerFixture(int ports = 3) : ports_(ports) {}
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nusb.present = \"TRUE\"\n" +
               SmartCardLine() +
               ExtraConfig());
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      ASSERT_TRUE(DiskLib_Init());
      Poll_InitWithImpl(&qorPollImpl);
      gUsbScript = UsbScript{};
      /* The host's own USB devices stay out: the built-in host service lists an empty tree. */
      UsbHost_SetSysfsRoot(root_.path("sys").c_str(), root_.path("dev").c_str());
      /* As the process's start does: the machine's USB backends in the framework. */
      (void)MachineTables_Register();
      if (ScriptedBackend()) {
         (void)UsbDev_InstallBackend(UsbScript::kIndex, UsbScriptDesc());
      }
      if (RootHubs()) {
         ASSERT_TRUE(UsbRootHub_PowerOn());
         return;
      }
      ASSERT_TRUE(Usb_Init());
      ctl_ = new UsbControllerDouble(std::vector<uint32_t>((size_t)ports_, 2));
      Usb_AddController(ctl_->get());
   }
   void TearDown() override
   {
      if (ctl_ != nullptr) {
         while (ctl_->get()->devices != nullptr) {
            Usb_RemoveDevice(ctl_->get()->devices);
         }
         Usb_RemoveController(ctl_->get());
         delete ctl_;
      }
      if (RootHubs()) {
         UsbRootHub_PowerOff();
      } else {
         Usb_Shutdown();
      }
      (void)UsbDev_InstallBackend(UsbScript::kIndex, nullptr);
      UsbHost_SetSysfsRoot(nullptr, nullptr);
      Poll_Exit();
      DiskLib_Exit();
      ConfigFixture::TearDown();
   }
   /* The host's PC/SC service stays out of the tests that do not ask for it. */
   virtual std::string SmartCardLine() { return "usb.virtual.smartcard.present = \"FALSE\"\n"; }
   /* Lines added to the machine's configuration. */
   virtual std::string ExtraConfig() { return ""; }
   /* Whether the scripted backend takes the place of backend 0 (host pass-through). */
   virtual bool ScriptedBackend() const { return true; }
   /* Whether the machine's own root hubs (their power-on step) take the double's place. */
   virtual bool RootHubs() const { return false; }

   UsbControllerDouble *ctl_ = nullptr;

private:
   int ports_;
};
