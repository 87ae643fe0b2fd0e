/*
 * qorClockFixture.h --
 *
 *    Test support of the VM process's modules that run on its poll loop:
 *    the configuration fixture with the test's ".qor" loaded, and the
 *    VM's poll loop started on a clock that the test moves itself.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/poll/qorPoll.h"
#include "sync/userlock.h"

class QorClockFixture : public ConfigFixture {
protected:
   /*
    * After ConfigFixture::SetUp: loads text as the machine's ".qor" and
    * starts the poll loop with clock as its time. Call it under
    * ASSERT_NO_FATAL_FAILURE, so that a failed load ends the SetUp.
    */
   void LoadOnClock(const std::string &text, int64_t (*clock)(void))
   {
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteQor(text);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      QorPollSetClock(clock);
      Poll_InitWithImpl(&qorPollImpl);
   }

   /* Ends the poll loop and gives it back the real clock (before ConfigFixture::TearDown). */
   static void StopClock()
   {
      Poll_Exit();
      QorPollSetClock(nullptr);
   }
};
