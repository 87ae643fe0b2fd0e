/*
 * cpuHotPlug_test.cpp --
 *
 *    The hot-plug capability mask as a table of settings, and the
 *    processor hot plug with the harness as the guest's platform driver:
 *    it reads the head message of the default queue through the window's
 *    memory BAR, acts on it (an eject write at window offset 0x60) and
 *    replies. Hot-plug requests complete as the machine's queue completes
 *    them: with success at the power-on that follows, with -1 when the
 *    queue is reset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "file/file.h"
#include "qor/counters/hostIoStats.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/cpuHotPlug.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/state/checkpoint.h"

namespace {

class HotPlugCapabilities : public DeviceHarness {};

TEST_F(HotPlugCapabilities, TheMaskFollowsTheSettings)
{
   struct Case {
      const char *settings;
      uint32_t mask;
   };
   const Case cases[] = {
      {"", 0},
      {"hotplug.capabilities = \"7\"\nhotplug.devices = \"FALSE\"\n", 7},
      {"virtualHW.version = \"7\"\n", 0x13},
      {"virtualHW.version = \"6\"\n", 0},
      {"cpuHotPlug = \"TRUE\"\n", 0x13},
      {"virtualHW.version = \"7\"\nhotplug.cpu = \"TRUE\"\n", 0x17},
      {"virtualHW.version = \"7\"\nhotplug.cpuRemove = \"TRUE\"\n", 0x13},
      {"virtualHW.version = \"7\"\nhotplug.cpu = \"TRUE\"\nhotplug.cpuRemove = \"TRUE\"\n", 0x1F},
      {"virtualHW.version = \"7\"\nhotplug.cpu = \"TRUE\"\nhotplug.devices = \"FALSE\"\n", 0x15},
      {"virtualHW.version = \"7\"\nhotplug.cpu = \"TRUE\"\ncpuid.coresPerSocket = \"2\"\n", 0x13},
      {"virtualHW.version = \"6\"\ncpuHotPlug = \"TRUE\"\nhotplug.cpu = \"TRUE\"\n"
       "cpuid.coresPerSocket = \"2\"\n",
       0x17},
   };
   for (const Case &c : cases) {
      LoadSettings(c.settings);
      EXPECT_EQ(HotPlug_GetCapabilities(), c.mask) << c.settings;
   }
}

class CpuHotPlugTest : public DeviceHarness {
protected:
   void PowerOn(uint32_t cpus, uint32_t caps = HOTPLUG_CAP_ALL)
   {
      LoadSettings("hotplug.capabilities = \"" + std::to_string(caps) + "\"\nnumvcpus = \"" +
                   std::to_string(cpus) + "\"\nqor.allowVCpuOvercommit = \"TRUE\"\n");
      HotPlug_Reset();
      HotPlug_Init();
      ASSERT_TRUE(CreatePciBus());
      PlatWinDevice *win = PlatWin_Get();
      uint32_t device = (PciFunc_Key(win->function) >> 3) & 31;
      ConfigWrite(0, device, 0, 0x14, 4, kBar);
      cpu_ = CpuHotPlug_Get();
      ASSERT_NE(cpu_, nullptr);
   }
   void TearDown() override
   {
      HotPlug_Reset();
      DeviceHarness::TearDown();
   }
   struct Message {
      uint32_t kind, v, c;
      bool operator==(const Message &o) const { return kind == o.kind && v == o.v && c == o.c; }
   };
   /* The guest's driver: the head message, NULL kind 0 when none. */
   Message Head()
   {
      return {(uint32_t)MmioRead(kBar + 0x104, 4), (uint32_t)MmioRead(kBar + 0x108, 4),
              (uint32_t)MmioRead(kBar + 0x10C, 4)};
   }
   uint32_t Queued() { return PlatQueue_Count(DefaultQueue_Get()); }
   void Reply(uint32_t r = 0) { MmioWrite(kBar + 0x100, 4, r); }
   void Eject(uint32_t bits, uint32_t size = 4) { MmioWrite(kBar + 0x60, size, bits); }
   static int Request(int32_t n)
   {
      int status = 1;
      CpuHotPlug_Request(n, [](int s, void *d) { *static_cast<int *>(d) = s; }, &status);
      return status;
   }
   int32_t Setting() { return Config_GetLong(-1, "numvcpus"); }
   std::string SavedFile() { return TestSupport_ReadFile(QorPath()); }
   void CompleteRequests()
   {
      DeviceDesc *queue = Device_FindByName(HOTPLUG_DEVICE_NAME);
      ASSERT_NE(queue, nullptr);
      queue->powerOn(queue);
   }
   static constexpr uint64_t kBar = 0xE0000000;
   CpuHotPlug *cpu_ = nullptr;
};

TEST_F(CpuHotPlugTest, AShrinkIsAskedOfTheGuestAndTheEjectOfTheHighestLowersTheCount)
{
   PowerOn(4);
   EXPECT_EQ(MmioRead(kBar + 0x60, 4), 0xFu);
   EXPECT_EQ(MmioRead(kBar + 0x80, 4), 0xFFu) << "eight processor slots";
   EXPECT_EQ(Request(2), 0);
   EXPECT_EQ(cpu_->pendingRemove, 0b1100u);
   ASSERT_EQ(Queued(), 1u) << "one eject message, for the highest only";
   EXPECT_EQ(Head(), (Message{CPUHOTPLUG_LISTENER_KIND, CPUHOTPLUG_MSG_EJECT, 3}));
   Reply();

   /* The guest ejects processor 2 first: it is told the processor stays. */
   Eject(0x4);
   ASSERT_EQ(Queued(), 1u);
   EXPECT_EQ(Head(), (Message{CPUHOTPLUG_LISTENER_KIND, CPUHOTPLUG_MSG_PRESENT, 2}));
   Reply();
   EXPECT_EQ(Setting(), 4);

   /* Two bits, or none: nothing. */
   for (uint32_t bits : {0x6u, 0u}) {
      Eject(bits);
      EXPECT_EQ(Queued(), 0u) << bits;
      EXPECT_EQ(Setting(), 4) << bits;
      EXPECT_EQ(HotPlug_PendingCount(), 0u) << bits;
   }

   Eject(0x8);
   EXPECT_EQ(Setting(), 3);
   EXPECT_NE(SavedFile().find("numvcpus = \"3\""), std::string::npos) << SavedFile();
   EXPECT_EQ(MmioRead(kBar + 0x60, 4), 0x7u) << "bit 3 leaves the guest's mask";
   EXPECT_EQ(cpu_->pendingRemove, 0b1100u) << "unchanged by the eject";
   EXPECT_EQ(HotPlug_PendingCount(), 1u);
   EXPECT_FALSE(HotPlug_HasPending(CPUHOTPLUG_REQUEST_NAME)) << "a removal is not forced";
   CompleteRequests();
   EXPECT_EQ(Main_GetVMDevices()->cpuCount, 3u);
   EXPECT_EQ(MmioRead(kBar + 0x40, 4), 0x7u);
}

TEST_F(CpuHotPlugTest, OneProcessorCannotBeEjectedAndACountAsIsClearsTheShrink)
{
   PowerOn(1);
   Eject(0x1);
   EXPECT_EQ(Queued(), 0u);
   EXPECT_EQ(Setting(), 1);
   DeviceHarness::TearDown();
   DeviceHarness::SetUp();
   PowerOn(3);
   EXPECT_EQ(Request(2), 0);
   EXPECT_EQ(cpu_->pendingRemove, 0b100u);
   EXPECT_EQ(Request(3), 0);
   EXPECT_EQ(cpu_->pendingRemove, 0u);
}

TEST_F(CpuHotPlugTest, GrowthQueuesAForcedRequestAndAFailureRollsTheSettingBack)
{
   PowerOn(2);
   EXPECT_EQ(Request(4), 0);
   EXPECT_EQ(Setting(), 4);
   EXPECT_TRUE(HotPlug_HasPending(CPUHOTPLUG_REQUEST_NAME));
   HotPlug_Reset();   /* the queue fails what it holds */
   EXPECT_EQ(Setting(), 2);
   EXPECT_NE(SavedFile().find("numvcpus = \"2\""), std::string::npos);

   HotPlug_Init();
   EXPECT_EQ(Request(3), 0);
   CompleteRequests();
   EXPECT_EQ(Main_GetVMDevices()->cpuCount, 3u);
   ASSERT_EQ(Queued(), 1u);
   EXPECT_EQ(Head(), (Message{CPUHOTPLUG_LISTENER_KIND, CPUHOTPLUG_MSG_PRESENT, 2}));
   EXPECT_EQ(cpu_->pendingAdd, 0b100u);
   Reply();
   EXPECT_EQ(cpu_->pendingAdd, 0u) << "the guest's answer to the arrival";
}

TEST_F(CpuHotPlugTest, RequestsOutsideTheRulesAreRefused)
{
   PowerOn(2, HOTPLUG_CAP_ALL & ~HOTPLUG_CAP_CPU_REMOVE);
   struct Case {
      int32_t n;
      int status;
   } cases[] = {{9, HOTPLUG_BAD_NAME}, {0, HOTPLUG_BAD_NAME}, {1, HOTPLUG_BAD_NAME}};
   for (const Case &c : cases) {
      EXPECT_EQ(Request(c.n), c.status) << c.n;
   }
   cpu_->maximum = 3;
   EXPECT_EQ(Request(4), HOTPLUG_BAD_NAME) << "above the maximum";
   StartRecording();
   EXPECT_EQ(Request(3), HOTPLUG_WRONG_STATE);
   StopRecordReplay();
   EXPECT_EQ(Setting(), 2);
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   Eject(0x2);
   EXPECT_EQ(Queued(), 0u) << "no eject register without hot remove";
}

TEST_F(CpuHotPlugTest, ReadsGiveTheBytesOfTheirWord)
{
   PowerOn(4);
   Main_GetVMDevices()->presentCpuMask = 0xABCD1234;
   EXPECT_EQ(MmioRead(kBar + 0x42, 2), 0xABCDu);
   EXPECT_EQ(MmioRead(kBar + 0x43, 1), 0xABu);
   EXPECT_EQ(MmioRead(kBar + 0x44, 4), 0u);
   EXPECT_EQ(MmioRead(kBar + 0x62, 4), 0u) << "a read stops at the end of its word";
}

TEST_F(CpuHotPlugTest, ARestoreAnnouncesProcessorsPresentButNotOnline)
{
   PowerOn(4);
   auto *online = static_cast<uint32_t *>(SharedArea_AllocNamed(CPUHOTPLUG_ONLINE_BLOCK, 4));
   ASSERT_NE(online, nullptr);
   *online = 0b0011;
   cpu_->pendingRemove = 0b11000;   /* processor 4's removal completed before the save */
   std::string path = root_.path("cpu.chk");
   DeviceDesc *desc = &cpu_->desc;
   auto run = [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   };
   ASSERT_TRUE(SaveCheckpoint(path, "cpu", run));
   cpu_->pendingAdd = 0;
   ASSERT_TRUE(RestoreCheckpoint(path, "cpu", run));
   EXPECT_EQ(cpu_->pendingAdd, 0b1100u);
   EXPECT_EQ(cpu_->pendingRemove, 0b1000u);
   std::vector<Message> got;
   while (Queued() > 0) {
      got.push_back(Head());
      Reply();
   }
   EXPECT_EQ(got, (std::vector<Message>{{2, CPUHOTPLUG_MSG_PRESENT, 2},
                                        {2, CPUHOTPLUG_MSG_PRESENT, 3},
                                        {2, CPUHOTPLUG_MSG_EJECT, 3}}));
   EXPECT_EQ(cpu_->maximum, 8u);
}

}  // namespace
