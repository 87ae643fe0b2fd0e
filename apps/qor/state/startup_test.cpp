/*
 * startup_test.cpp --
 *
 *    The start-up checks: the service check without the service, the
 *    waiting dialog driven from the poll loop (its 180 ticks and its
 *    cancel), the working-set raise, the panic lock, device presence,
 *    the reset of a configuration layer and the log file's name in the
 *    machine's VMDB tree.
 */
#include "qor/state/startup.h"

#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/testHelpers/configFixture.h"
#include "dict/dictionary.h"
#include "misc/panic.h"
#include "platform/platMemory.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "testsupport/scopedEnv.h"
#include "vmdb/vmdb.h"
#include "win32auth/win32auth.h"

#include <gtest/gtest.h>

namespace {

class StartupTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitDefault();
   }
   void TearDown() override
   {
      Poll_Exit();
      ConfigFixture::TearDown();
   }
};

TEST_F(StartupTest, TheServiceCheckGoesOnWithoutTheService)
{
   ScopedEnv noPipe("PELQAR_AUTHD_PIPE", nullptr);
   const char *argv[] = {"pelqar-qor", "vm.qor", nullptr};
   EXPECT_TRUE(Start_CheckService(2, const_cast<char *const *>(argv)));
   /* With the working-set setting the raise must succeed too; here it does. */
   Config_SetBool(true, "%s", START_SETTING_WORKING_SET);
   EXPECT_TRUE(Start_CheckService(2, const_cast<char *const *>(argv)));
   size_t minimum = 0, maximum = 0;
   ASSERT_TRUE(PlatMemory_GetWorkingSet(&minimum, &maximum));
   EXPECT_EQ(minimum, 409600u);
   EXPECT_GT(maximum, minimum);
   /* The service is not reachable without its pipe. */
   char error[64];
   EXPECT_EQ(Win32Auth_ExecVMProcess(2, argv, false, error, sizeof error),
             WIN32AUTH_EXEC_UNREACHABLE);
}

int ticksToRun;
void
Ticker(void *)
{
   for (int i = 0; i < ticksToRun; i++) {
      StartWait_Tick();
   }
   if (ticksToRun == 0) {
      StartWait_Command(START_WAIT_CANCEL);
   }
}

TEST_F(StartupTest, TheWaitingDialogGivesUpAfter180TicksOrOnCancel)
{
   ScopedEnv noPipe("PELQAR_AUTHD_PIPE", nullptr);
   ticksToRun = 200;   // more than it takes
   ASSERT_EQ(Poll_AddEventCallback(Ticker, nullptr, false, 0, nullptr), 0);
   EXPECT_EQ(StartWait_Run(), WIN32AUTH_EXEC_UNREACHABLE);
   const StartWaitDialog *dialog = StartWait_Get();
   EXPECT_FALSE(dialog->open);
   EXPECT_EQ(dialog->ticks, 180);
   EXPECT_EQ(dialog->position, 180);
   EXPECT_EQ(dialog->rangeMax, 180);
   EXPECT_STREQ(dialog->title, ProductState_GetName());

   ticksToRun = 0;   // cancel at once
   ASSERT_EQ(Poll_AddEventCallback(Ticker, nullptr, false, 0, nullptr), 0);
   EXPECT_EQ(StartWait_Run(), 0);
   EXPECT_EQ(StartWait_Get()->ticks, 0);
}

TEST_F(StartupTest, PanicLockAndLayerReset)
{
   PanicLock_Install();
   ASSERT_NE(Panic_GetHook(), nullptr);
   Panic_GetHook()(true);    // taken ...
   Panic_GetHook()(true);    // ... recursively
   Panic_GetHook()(false);
   Panic_GetHook()(false);
   PanicLock_Remove();
   EXPECT_EQ(Panic_GetHook(), nullptr);

   Dictionary *layer = Dictionary_Create();
   Dictionary *old = layer;
   Config_ResetLayerDict(&layer);
   EXPECT_NE(layer, nullptr);
   EXPECT_NE(layer, old);
   Dictionary_Destroy(layer);
}

TEST_F(StartupTest, TheStartHintMayRefuseTheStart)
{
   EXPECT_TRUE(Start_AskAndLog(true));   // the core's flag: no question
   Config_SetString("Cancel", "answer.start.hint");
   EXPECT_FALSE(Start_AskAndLog(false));
   Config_SetString("OK", "answer.start.hint");
   EXPECT_TRUE(Start_AskAndLog(false));
}

TEST_F(StartupTest, DevicePresenceBySettingOrHardwareVersion)
{
   EXPECT_TRUE(Config_IsHWVersion(7));
   EXPECT_FALSE(Config_IsHWVersion(8));
   Config_SetBool(true, "floppy9.present");
   EXPECT_TRUE(Config_IsDevicePresent("floppy9.present"));
   Config_SetBool(false, "floppy9.present");
   EXPECT_FALSE(Config_IsDevicePresent("floppy9.present"));
   /* Not set: the hardware version's table answers (no such device: false). */
   EXPECT_FALSE(Config_IsDevicePresent("noSuchDevice.present"));
}

TEST_F(StartupTest, TheLogFileIsNamedInTheMachinesTree)
{
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   Start_InitLogging();
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx));
   char value[1024] = "";
   ASSERT_GE(Vmdb_Get(ctx, START_VMDB_LOG_PATH, value, sizeof value), 0);
   ASSERT_NE(Log_GetFileName(), nullptr);
   EXPECT_STREQ(value, Log_GetFileName());
   Vmdb_FreeCtx(ctx);
   VmVmdb_Shutdown();
}

}  // namespace
