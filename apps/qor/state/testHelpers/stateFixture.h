/*
 * stateFixture.h --
 *
 *    The fixture of the checkpoint and state-file tests: a machine root
 *    with a loaded ".qor" (the text a test gives), the poll loop, a main
 *    loop runner for checkpoint steps, and the teardown of the device and
 *    participant tables; and a shell command's output for the tests that
 *    read files with the independent Python readers or start a second
 *    process.
 */
#pragma once

#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/checkpointRun.h"

#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "sync/userlock.h"

#include <cstdio>
#include <string>

/* The output (standard output and error) of a shell command. */
inline std::string
StateTest_RunCommand(const std::string &cmd)
{
   FILE *p = popen((cmd + " 2>&1").c_str(), "r");
   std::string out;
   char buf[4096];
   size_t n;
   while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   if (p != nullptr) {
      pclose(p);
   }
   return out;
}

class StateFixture : public ConfigFixture {
protected:
   /* Sets the machine up with the configuration text qor. */
   void SetUpMachine(const std::string &qor)
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteQor(qor);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitDefault();
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      Checkpoint_ClearModules();
      Poll_Exit();
      ConfigFixture::TearDown();
   }

   /* Runs the main loop until no checkpoint step is pending. */
   static void RunSteps() { CheckpointRun_Steps(); }
};
