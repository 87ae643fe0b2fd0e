/*
 * guestCmds_test.cpp --
 *
 *    The guest channel's built-in commands through the port harness: the
 *    device answer, the UUID in four registers, the descriptor tables and
 *    selectors, the idle hint by guest type and processor count, the
 *    snapshot subcommands, the firmware's one-shot flag and number, the
 *    device classes and boot lists, the special-guest test, the firmware
 *    phase, and the caller guard of the restricted commands.
 */
#include "qor/guestrpc/guestCmds.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/guestCpu.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"

namespace {

uint32_t gMode;
MonitorOps gMonitor;

class GuestCmdsTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      gMode = 0;
      gMonitor = *Monitor_Get();
      gMonitor.modeWord = [] { return gMode; };
      Monitor_Install(&gMonitor);
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nguestOS = \"winxppro\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitDefault();
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      ASSERT_EQ(VmVmdb_AllocCtx(nullptr, nullptr, &ctx_), 0);
      ASSERT_GE(Vmdb_SetCurrentPath(ctx_, VmVmdb_GetVmRoot()), 0);
      vm_.numVCpus = 1;
      oldVm_ = Main_ReplaceVMMain(&vm_);
      GuestChan_Reset();
      ASSERT_TRUE(GuestChan_Init());
   }
   void TearDown() override
   {
      GuestChan_Reset();
      IOPort_ResetAll();
      SharedArea_Exit();
      Main_ReplaceVMMain(oldVm_);
      Vmdb_FreeCtx(ctx_);
      VmVmdb_Shutdown();
      Poll_Exit();
      Monitor_Install(nullptr);
      ConfigFixture::TearDown();
   }

   /* Command cmd with EBX and ECX's high half as given; the answer. */
   static uint32_t Run(int cmd, uint32_t ebx = 0, uint32_t ecxHigh = 0, GuestRegFile *out = nullptr)
   {
      GuestRegFile regs{};
      regs.r[GUESTREG_EBX] = ebx;
      regs.r[GUESTREG_ECX] = ecxHigh << 16;
      if (out != nullptr) {
         regs.gdtrBase = out->gdtrBase;
         regs.gdtrLimit = out->gdtrLimit;
         regs.idtrBase = out->idtrBase;
         regs.idtrLimit = out->idtrLimit;
         memcpy(regs.selectors, out->selectors, sizeof regs.selectors);
         regs.cpl = out->cpl;
      }
      uint32_t answer = GuestChanHarness_Command(cmd, regs);
      if (out != nullptr) {
         *out = regs;
      }
      return answer;
   }

   void SetFirmware(const char *name, const char *value)
   {
      ASSERT_GE(Vmdb_Set(ctx_, (std::string(GUESTCMD_VMDB_FIRMWARE) + name).c_str(), value), 0)
         << name;
   }

   VmdbCtx *ctx_ = nullptr;
   VMMain vm_;
   VMMain *oldVm_ = nullptr;
};

TEST_F(GuestCmdsTest, TheChannelRegistersItsCommandsAndTheDebugCommandOnlyBehindItsSetting)
{
   for (int cmd : {10, 17, 18, 19, 31, 32, 33, 34, 47, 48, 50, 52, 54, 64}) {
      EXPECT_TRUE(GuestChan_IsRegistered(cmd)) << cmd;
   }
   EXPECT_FALSE(GuestChan_IsRegistered(25));
   Config_SetBool(true, "%s", GUESTCMD_SETTING_DEBUG_CHAR);
   ASSERT_TRUE(GuestChanHarness_SetIsolation(GUESTCMD_DISABLE_19, true));
   GuestChan_Reset();
   ASSERT_TRUE(GuestChan_Init());
   EXPECT_TRUE(GuestChan_IsRegistered(25));
   EXPECT_EQ(GuestChan_GetState()->mask[0] & 1u << 25, 0u);
   EXPECT_FALSE(GuestChan_IsRegistered(19));   // its disabling setting is on
   /* The core's commands are present and answer as empty ones until the core serves them. */
   for (int cmd : {16, 49, 51}) {
      EXPECT_TRUE(GuestChan_IsRegistered(cmd)) << cmd;
      EXPECT_EQ(Run(cmd), 0xFFFFFFFFu) << cmd;
   }
   EXPECT_EQ(Run(19), 0xFFFFFFFFu);
}

TEST_F(GuestCmdsTest, RegisterAndDeviceAnswers)
{
   EXPECT_EQ(Run(17), 3u);
   Config_SetBool(true, "%s", GUESTCMD_DEVICE_17);
   EXPECT_EQ(Run(17), 4u);

   /* Command 19: byte 0 in the low eight bits of EAX; none without a UUID. */
   GuestRegFile regs{};
   EXPECT_EQ(Run(19, 0x55, 0, &regs), 0u);
   EXPECT_EQ(regs.r[GUESTREG_EBX], 0u);
   EXPECT_EQ(regs.r[GUESTREG_EDX], 0u);
   Config_SetString("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", "uuid.bios");
   EXPECT_EQ(Run(19, 0, 0, &regs), 0x33221100u);
   EXPECT_EQ(regs.r[GUESTREG_EBX], 0x77665544u);
   EXPECT_EQ(regs.r[GUESTREG_ECX], 0xBBAA9988u);
   EXPECT_EQ(regs.r[GUESTREG_EDX], 0xFFEEDDCCu);

   /* 31 the GDTR, 32 the IDTR, 33 selectors 6 and 7, each with the magic in EBX. */
   GuestRegFile cpu{};
   cpu.gdtrBase = 0x12340000;
   cpu.gdtrLimit = 0x3FF;
   cpu.idtrBase = 0x56780000;
   cpu.idtrLimit = 0x7FF;
   cpu.selectors[6] = 0x28;
   cpu.selectors[7] = 0x30;
   struct Case {
      int cmd;
      uint32_t eax, ecx;
   };
   for (Case c : {Case{31, 0x12340000, 0x3FF}, Case{32, 0x56780000, 0x7FF}, Case{33, 0x28, 0x30}}) {
      GuestRegFile r = cpu;
      EXPECT_EQ(Run(c.cmd, 0, 0, &r), c.eax) << c.cmd;
      EXPECT_EQ(r.r[GUESTREG_EAX], c.eax) << c.cmd;
      EXPECT_EQ(r.r[GUESTREG_ECX], c.ecx) << c.cmd;
      EXPECT_EQ(r.r[GUESTREG_EBX], (uint32_t)GUESTCHAN_MAGIC) << c.cmd;
   }
}

TEST_F(GuestCmdsTest, TheIdleHintFollowsTheGuestTypeAndOnSeveralProcessorsItsSecondSetting)
{
   struct Case {
      const char *guest;
      int vcpus;
      const char *explicitHint;   // NULL: the table's default
      bool smp;
      uint32_t answer;
   };
   const Case cases[] = {
      {"winxppro", 1, nullptr, false, 0},   // in the table's mask; one CPU ignores the second
      {"other", 1, nullptr, true, 1},       // no entry covers it
      {"other", 1, "TRUE", true, 0},        // an explicit value wins
      {"winxppro", 1, "FALSE", true, 1},    // even one that differs from the table
      {"winxppro", 2, nullptr, false, 1},
      {"winxppro", 2, nullptr, true, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.guest) + " " + std::to_string(c.vcpus));
      vm_.guestOS = -1;
      Config_SetString(c.guest, "guestOS");
      vm_.numVCpus = c.vcpus;
      if (c.explicitHint != nullptr) {
         Config_SetString(c.explicitHint, "%s", GUESTCMD_SETTING_IDLE_HINT);
      } else {
         Config_Unset("%s", GUESTCMD_SETTING_IDLE_HINT);
      }
      Config_SetBool(c.smp, "%s", GUESTCMD_SETTING_IDLE_HINT_SMP);
      EXPECT_EQ(Run(34), c.answer);
   }
   /* The guest type recorded at power-on is the one used. */
   vm_.guestOS = 0x5000;   // "other"
   Config_SetString("winxppro", "guestOS");
   Config_Unset("%s", GUESTCMD_SETTING_IDLE_HINT);
   vm_.numVCpus = 1;
   EXPECT_EQ(Run(34), 1u);
   EXPECT_EQ(Config_GetLongGuestDefault(&vm_, GUESTCMD_SETTING_IDLE_HINT), 0);
   vm_.guestOS = 0x500B;   // "winxppro"
   EXPECT_EQ(Config_GetLongGuestDefault(&vm_, GUESTCMD_SETTING_IDLE_HINT), 1);
}

TEST_F(GuestCmdsTest, SnapshotSubcommands)
{
   EXPECT_EQ(Run(47, 0), 0u);
   ASSERT_GE(Vmdb_SetBool(ctx_, GUESTCMD_VMDB_SNAPSHOT_ALLOWED, true), 0);
   EXPECT_EQ(Run(47, 0), 1u);
   /* While recording: no snapshot is started; nothing completed yet. */
   gMode = MONITOR_MODE_RECORDING;
   EXPECT_EQ(Run(47, 1), 0u);
   EXPECT_EQ(Run(47, 2), 0u);
   EXPECT_EQ(Run(47, 3), 0u);
   EXPECT_EQ(Run(47, 4), 0u);
   gMode = MONITOR_MODE_REPLAYING;
   EXPECT_EQ(Run(47, 1), 0u);
   gMode = 0;
   EXPECT_EQ(Run(47, 3), 0u);
   EXPECT_EQ(Run(47, 99), 0u);
}

TEST_F(GuestCmdsTest, FirmwareOneShotFlagThenNumber)
{
   SetFirmware(GUESTCMD_VMDB_ONE_SHOT, "1");
   SetFirmware(GUESTCMD_VMDB_NUMBER, "7");
   EXPECT_EQ(Run(48), 0u);   // the flag, cleared
   bool once = true;
   ASSERT_GE(Vmdb_GetBool(ctx_, (std::string(GUESTCMD_VMDB_FIRMWARE) + GUESTCMD_VMDB_ONE_SHOT).c_str(),
                          &once),
             0);
   EXPECT_FALSE(once);
   EXPECT_EQ(Run(48), 7u);
   SetFirmware(GUESTCMD_VMDB_NUMBER, "0");
   EXPECT_EQ(Run(48), 0xFFFFFFFFu);
}

TEST_F(GuestCmdsTest, FirmwareDeviceClassesAndBootLists)
{
   /* Subcommand 0: the classes named, their complement behind the deny prefix. */
   struct Case {
      const char *text;
      uint32_t answer;
   };
   for (Case c : {Case{"", 0xFFFFFFFFu}, Case{"allow: floppy", 4u}, Case{"cdrom,HDD", 3u},
                  Case{"deny: cdrom hdd", ~3u}, Case{"DENY:bogus", ~0u}}) {
      SetFirmware(GUESTCMD_VMDB_CLASSES, c.text);
      EXPECT_EQ(Run(50, 0), c.answer) << c.text;
   }
   /* Subcommand 1: ten valid entries keep eight; index 8 answers -1. */
   SetFirmware(GUESTCMD_VMDB_ORDER_A, "cdrom hdd floppy hdd cdrom floppy hdd nosuchdev cdrom hdd floppy");
   const uint32_t expect[8] = {0x80000001, 0x80000002, 0x80000003, 0x80000002,
                               0x80000001, 0x80000003, 0x80000002, 0x80000001};
   for (uint32_t i = 0; i < 8; i++) {
      EXPECT_EQ(Run(50, 1, i), expect[i]) << i;
   }
   EXPECT_EQ(Run(50, 1, 8), 0xFFFFFFFFu);
   /*
    * A change of case only keeps the list: the text is not parsed again (no
    * new line of the parse), while a changed text is; a missing text empties it.
    */
   {
      LogCapture log(root_.path("config-test.log"));
      SetFirmware(GUESTCMD_VMDB_ORDER_A,
                  "CDROM HDD FLOPPY HDD CDROM FLOPPY HDD NOSUCHDEV CDROM HDD FLOPPY");
      EXPECT_EQ(Run(50, 1, 7), 0x80000001u);
      EXPECT_EQ(Run(50, 1, 0), 0x80000001u);
      EXPECT_EQ(log.Count("GuestCmds: the boot list"), 0u) << log.Text();
      SetFirmware(GUESTCMD_VMDB_ORDER_A, "floppy");
      EXPECT_EQ(Run(50, 1, 0), 0x80000003u);
      EXPECT_EQ(Run(50, 1, 0), 0x80000003u);
      EXPECT_EQ(log.Count("GuestCmds: the boot list \"floppy\" gives 1 entries"), 1u)
         << log.Text();
   }
   EXPECT_EQ(Run(50, 1, 1), 0xFFFFFFFFu);

   /* Subcommand 2: a = 2 skipped, a = b = 1 gives 0x40000003, unknown names skipped. */
   SetFirmware(GUESTCMD_VMDB_ORDER_B, "ata2:0 ata1:1 ata0:0 scsi9:0 other");
   EXPECT_EQ(Run(50, 2, 0), 0x40000003u);
   EXPECT_EQ(Run(50, 2, 1), 0x40000000u);
   EXPECT_EQ(Run(50, 2, 2), 0xFFFFFFFFu);

   /* Subcommand 3, and one above 3. */
   SetFirmware(GUESTCMD_VMDB_NUMBER_3, "12");
   EXPECT_EQ(Run(50, 3), 12u);
   EXPECT_EQ(Run(50, 4), 0xFFFFFFFFu);
}

TEST_F(GuestCmdsTest, SpecialGuestsPhaseAndTheCallerGuard)
{
   EXPECT_EQ(Run(52), 0xFFFFFFFFu);
   Config_SetString("darwin", "guestOS");
   EXPECT_EQ(Run(52), 1u);
   EXPECT_TRUE(GuestOS_InSpecialGroup());

   Main_SetGuestPhase(0);
   EXPECT_EQ(Run(54), 0u);
   EXPECT_EQ(Main_GetGuestPhase(), 1);
   EXPECT_EQ(Run(64), 0xFFFFFFFFu);
   EXPECT_EQ(Main_GetGuestPhase(), 0);   // the special guest's installation step ends

   /*
    * Every restricted command answers -1 with one log line when the caller
    * runs as an application (privilege level 3), whichever ring-3 level the
    * guest is at; the kernel's caller (level 0) gets through the guard.
    */
   Main_SetGuestPhase(5);
   for (uint8_t cpl : {1, 2, 3}) {
      for (int cmd : {18, 48, 50, 54, 64}) {
         LogCapture log = LogCapture(root_.path("config-test.log"));
         GuestRegFile caller{};
         caller.cpl = cpl;
         EXPECT_EQ(Run(cmd, 0, 0, &caller), 0xFFFFFFFFu) << cmd << " at level " << (int)cpl;
         EXPECT_EQ(log.Count("may not use this command"), 1u) << cmd;
      }
   }
   EXPECT_EQ(Main_GetGuestPhase(), 5);
   {
      LogCapture log = LogCapture(root_.path("config-test.log"));
      EXPECT_EQ(Run(54), 0u);
      EXPECT_EQ(Main_GetGuestPhase(), 1);
      EXPECT_EQ(log.Count("may not use this command"), 0u);
   }
}

TEST_F(GuestCmdsTest, OsNotFoundPostsItsMessageAndMarksTheTree)
{
   GuestRegFile regs{};
   EXPECT_EQ(Run(18, 0, 0, &regs), (uint32_t)GUESTCHAN_MAGIC);   // the guest's EAX
   char value[32] = "";
   ASSERT_GE(Vmdb_Get(ctx_, GUESTCMD_VMDB_OS_NOT_FOUND, value, sizeof value), 0);
   EXPECT_STREQ(value, GUESTCMD_VMDB_OS_NOT_FOUND_TEXT);
}

}  // namespace
