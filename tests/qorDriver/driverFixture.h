/*
 * driverFixture.h --
 *
 *    Test support: the fixture of the driver-binding tests. It installs
 *    the configuration layers (with the working-set probe off), counts the
 *    binding's sleeps instead of sleeping, and clears the messages before
 *    and after each test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "config/config.h"
#include "qor/driver/driver.h"
#include "user/msg.h"

class DriverSleepTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "host.skipWorkingSetProbe");
      Driver_SetSleepHook(CountSleep);
      sleeps = 0;
      Msg_Reset(false);
   }
   void TearDown() override
   {
      Driver_SetSleepHook(nullptr);
      Msg_Reset(false);
      Config_Exit();
   }
   static void CountSleep(uint32_t) { sleeps++; }
   static inline int sleeps = 0;
};
