/*
 * toviRoad_test.cpp --
 *
 *    The core on the system's own road: "rux.dll" of this build as the
 *    implementation library of the installed product (the registry names
 *    the product and its install directory), a sample machine made by
 *    qorHost. TOVI_Init connects to the local host; the machine has no
 *    recordings, so TOVI_PrepareToDebug fails at the recording's lookup
 *    with the automation error in its out argument, and the session stays
 *    initialised.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruxConfig/ruxConfig.h"
#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "lib/tovi/toviInt.h"
#include "lib/ruxWrapper/ruxWrapperTestHelpers.h"
#include "tamblor/ruxError.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(ToviRoadTest, PrepareFailsAtTheRecordingLookup)
{
   TempRoot root;
   UserSync_Init();
   RuxWrapperResetForTest();
   unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
   std::string machineDir = root.path("machine");
   ASSERT_EQ(mkdir(machineDir.c_str(), 0755), 0);
   ASSERT_EQ(RunToEnd({QOR_HOST, "make", machineDir}, root.path("qorHost.out")), 0);
   std::string config = machineDir + "/sample.qor";
   std::string install = root.path("install");
   for (const char *dir : {"", "/bnx_server_keln-4", "/bnx_server_keln-4/32bit"}) {
      ASSERT_EQ(mkdir((install + dir).c_str(), 0755), 0);
   }
   ASSERT_EQ(symlink(RUX_DLL, (install + "/bnx_server_keln-4/32bit/rux.dll").c_str()), 0);
   SetMachineValue(RUX_WRAPPER_INSTALL_KEY, "InstallPath", install);
   SetMachineValue(RUX_CONFIG_COMPANY_KEY, RUX_CONFIG_CORE_VALUE, RUX_CONFIG_CORE_BENCHRA);
   SetMachineValue(RUX_CONFIG_BENCHRA_KEY, RUX_CONFIG_VERSION_VALUE, "6.5.0.1234");

   /* A host of an earlier test of this process would be reused. */
   TOVICoreGet().host = RUX_INVALID_HANDLE;
   ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
   RuxWrapperLibrary *client = RuxWrapper_CurrentLibrary();
   ASSERT_NE(client, nullptr);
   EXPECT_EQ(std::string(client->path), install + "\\bnx_server_keln-4\\32bit\\rux.dll");
   int64_t err = 0;
   EXPECT_EQ(TOVI_PrepareToDebug(0, 0, 0, config.c_str(), "recording1", nullptr, &err),
             TOVI_FAILURE);
   EXPECT_EQ(err, RUX_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_INITIALIZED);
   EXPECT_EQ(TOVI_Terminate(), TOVI_SUCCESS);
   TOVICoreGet().host = RUX_INVALID_HANDLE;
   TOVIChannelGet().vm = RUX_INVALID_HANDLE;
   RuxWrapperResetForTest();
}

} // namespace
