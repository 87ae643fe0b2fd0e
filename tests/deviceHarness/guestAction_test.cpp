/*
 * guestAction_test.cpp --
 *
 *    Guest actions through the default platform queue (the master switch,
 *    action 0, the feature window, the start-up request, record and
 *    replay), the disk queries of command 3 and the two disk requests, and
 *    the host facility switch with its VMDB value and checkpoint.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/guestAction.h"
#include "qor/devices/platform/hostFacility.h"
#include "qor/devices/platform/platEvents.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "vmdb/vmdb.h"

namespace {

constexpr uint64_t kBar = 0xE0000000;
constexpr uint64_t kQueue = kBar + PLATQUEUE_DEFAULT_START;
constexpr uint64_t kFeatures = kBar + GUESTACTION_WINDOW_START;

class GuestActionTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      Device_UnlinkAll();
      for (DiskDevice *d : disks_) {
         Disk_RemoveFromStorageList(d);
         delete d;
      }
      DeviceHarness::TearDown();
   }
   void PowerOn(const std::string &settings)
   {
      /* The power-on creates the window's function (hot-plug capabilities) and the devices. */
      LoadSettings("hotplug.capabilities = \"31\"\n" + settings);
      ASSERT_TRUE(CreatePciBus());
      PlatWinDevice *win = PlatWin_Get();
      ASSERT_NE(win, nullptr);
      uint32_t device = (PciFunc_Key(win->function) >> 3) & 31;
      ConfigWrite(0, device, 0, 0x10, 4, 0x1001);
      ConfigWrite(0, device, 0, 0x14, 4, (uint32_t)kBar);
   }
   uint32_t Queued() const { return PlatQueue_Count(DefaultQueue_Get()); }
   /* The guest driver takes the head message: its kind and payload word, then replies. */
   std::pair<uint32_t, uint32_t> GuestTakes()
   {
      uint32_t kind = (uint32_t)MmioRead(kQueue + 4, 4);
      uint32_t payload = (uint32_t)MmioRead(kQueue + 8, 4);
      MmioWrite(kQueue, 4, 0);
      return {kind, payload};
   }
   DiskDevice *AddDisk(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                       bool open = true)
   {
      DiskDevice *d = new DiskDevice();
      snprintf(d->name, sizeof d->name, "%s", name);
      d->desc.name = d->name;
      d->cylinders = cylinders;
      d->heads = heads;
      d->sectors = sectors;
      d->isOpen = open;
      Disk_AddToStorageList(d);
      disks_.push_back(d);
      return d;
   }
   std::vector<DiskDevice *> disks_;
};


TEST_F(GuestActionTest, MasterSwitchOffRefusesEveryActionAndTheWindowReadsZero)
{
   PowerOn("guestAction.allow3 = \"TRUE\"\n");
   for (uint32_t a = 1; a <= 11; a++) {
      EXPECT_EQ(GuestAction_Request(a), GUESTACTION_REFUSED) << a;
   }
   EXPECT_EQ(GuestAction_Request(40), GUESTACTION_REFUSED);
   EXPECT_EQ(GuestAction_Request(0), 0);
   EXPECT_EQ(Queued(), 0u);
   EXPECT_EQ(MmioRead(kFeatures, 4), 0u);
   EXPECT_EQ(MmioRead(kFeatures + 0xF8, 4), 0u);
}

TEST_F(GuestActionTest, AnActionReachesTheGuestDriverThroughTheDefaultQueue)
{
   PowerOn("guestAction.enabled = \"TRUE\"\nguestAction.allow3 = \"TRUE\"\n"
           "guestAction.allow5 = \"TRUE\"\nguestAction.allow11 = \"TRUE\"\n");
   /* The feature pairs repeat through the range; a read starts at offset & 7. */
   EXPECT_EQ(MmioRead(kFeatures, 4), 0x828u);
   EXPECT_EQ(MmioRead(kFeatures + 0x40, 4), 0x828u);
   EXPECT_EQ(MmioRead(kFeatures + 1, 1), 0x08u);
   EXPECT_EQ(MmioRead(kFeatures + 4, 4), 0u) << "no host power event waits";
   /* The start-up request of action 3, then action 5. */
   ASSERT_EQ(Queued(), 1u);
   int syncs = SynchronizeCount();
   EXPECT_EQ(GuestAction_Request(5), 0);
   EXPECT_EQ(SynchronizeCount(), syncs + 1);
   EXPECT_EQ(GuestAction_Request(4), GUESTACTION_REFUSED);
   EXPECT_EQ(GuestAction_Request(0), 0);
   EXPECT_EQ(Queued(), 2u);
   EXPECT_EQ(GuestTakes(), std::make_pair(uint32_t{GUESTACTION_QUEUE_KIND}, 3u));
   EXPECT_EQ(GuestTakes(), std::make_pair(uint32_t{GUESTACTION_QUEUE_KIND}, 5u));
   EXPECT_EQ(Queued(), 0u);
   /* While recording an asynchronous request is refused with -43. */
   int status = 1;
   GuestAction_RequestAsync(11, [](void *d, int s) { *static_cast<int *>(d) = s; }, &status);
   EXPECT_EQ(status, 0);
   StartRecording();
   GuestAction_RequestAsync(11, [](void *d, int s) { *static_cast<int *>(d) = s; }, &status);
   EXPECT_EQ(status, GUESTACTION_RECORD_REPLAY);
   StopRecordReplay();
}

TEST_F(GuestActionTest, TheFlagsWordTellsOfAWaitingHostPowerEvent)
{
   std::string ac = root_.path("sysfs/class/power_supply/AC");
   std::filesystem::create_directories(ac);
   std::ofstream(ac + "/type") << "Mains\n";
   std::ofstream(ac + "/online") << "1\n";
   PowerOn("guestAction.enabled = \"TRUE\"\n");
   EXPECT_EQ(MmioRead(kFeatures + 4, 4), 0u);
   std::ofstream(ac + "/online") << "0\n";
   Advance(1000000);
   EXPECT_EQ(MmioRead(kFeatures + 0x14, 4), 1u);
}

TEST_F(GuestActionTest, TheMaskAndReportFlagRoundTripACheckpoint)
{
   PowerOn("guestAction.enabled = \"TRUE\"\nguestAction.allow2 = \"TRUE\"\n"
           "guestAction.reportPowerEvents = \"FALSE\"\n");
   ASSERT_NE(Main_GetVMDevices()->guestAction, nullptr);
   /* Called the way the save and restore drivers call it: with the table's data and lock. */
   DeviceNameEntry *entry = DeviceName_Find(GUESTACTION_DEVICE_NAME);
   ASSERT_NE(entry, nullptr);
   ASSERT_NE(entry->lock, nullptr);
   EXPECT_EQ(entry->lock->lock, Main_GetPollLock());
   auto participant = [entry](CheckpointCtx *ctx) {
      return entry->funcs.checkpoint(ctx, entry->data) == CHECKPOINT_DONE;
   };
   std::string path = root_.path("actions.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "guestAction", participant));
   ASSERT_TRUE(RestoreCheckpoint(path, "guestAction", participant));
   EXPECT_EQ(MmioRead(kFeatures, 4), 0x4u);
   /* The restore wrote into the device, not over its descriptor. */
   EXPECT_EQ(entry->lock->lock, Main_GetPollLock());
   EXPECT_EQ(DeviceName_Find(GUESTACTION_DEVICE_NAME), entry);
   /* A file without the items: mask 0, report flag on. */
   std::string empty = root_.path("empty.chk");
   ASSERT_TRUE(SaveCheckpoint(empty, "guestAction", [](CheckpointCtx *) { return true; }));
   ASSERT_TRUE(RestoreCheckpoint(empty, "guestAction", participant));
   EXPECT_EQ(MmioRead(kFeatures, 4), 0u);
   EXPECT_EQ(GuestAction_Request(2), GUESTACTION_REFUSED);
   EXPECT_EQ(entry->lock->lock, Main_GetPollLock());
}

TEST_F(GuestActionTest, DiskGeometryByIndex)
{
   PowerOn("");
   AddDisk("ide0:1", 2000, 16, 63);
   AddDisk("ide1:0", 500, 4, 32);
   AddDisk("scsi1:2", 10, 255, 63);
   AddDisk("ide1:1", 100, 16, 0);
   AddDisk("scsi0:0", 100, 16, 63, false);
   struct Case {
      uint32_t index;
      uint32_t answer;
   } cases[] = {
      {1, 0x103F0400u},               // 2000 cylinders are reported as 1024
      {2, 0x042001F4u},
      {(1u << 4) | 2, 0xFF3F000Au},   // scsi1:2
      {3, 0xFFFFFFFFu},               // 0 sectors per track
      {4, 0xFFFFFFFFu},               // scsi0:0 is not open
      {0, 0xFFFFFFFFu},               // no disk
      {0x40, 0xFFFFFFFFu},
   };
   for (const Case &c : cases) {
      GuestRegFile regs{};
      regs.r[GUESTREG_ECX] = c.index << 16 | GUESTACTION_DISK_CMD;
      ASSERT_TRUE(GuestCommand(GUESTACTION_DISK_CMD, regs));
      EXPECT_EQ(regs.r[GUESTREG_EAX], c.answer) << "index " << c.index;
   }
}

std::set<const DiskLibHandle *> failing;
std::vector<const DiskLibHandle *> synced;

TEST_F(GuestActionTest, TheTwoDiskRequests)
{
   PowerOn("disks.prepare.notice = \"FALSE\"\n");
   auto call = [](int slot, const char *arg) {
      const NamedCmdSlot *s = NamedCmd_GetSlot(slot);
      EXPECT_TRUE(s != nullptr && s->inUse);
      const char *reply = nullptr;
      size_t length = 0;
      bool ok = s->handler(s->data, 0, arg, strlen(arg), &reply, &length);
      return std::make_pair(ok, std::string(reply, length));
   };
   auto yes = [](const std::string &r) { return std::make_pair(true, r); };
   EXPECT_EQ(call(GUESTACTION_SLOT_DISKS_UNPLUGGED, ""), yes("1"));
   DiskDevice *cd = AddDisk("ide1:0", 1, 1, 1);
   cd->diskTypeFlag = true;
   cd->isCdrom = true;
   EXPECT_EQ(call(GUESTACTION_SLOT_DISKS_UNPLUGGED, ""), yes("1")) << "the flag leaves it out";
   DiskDevice *a = AddDisk("ide0:0", 1, 1, 1);
   DiskDevice *b = AddDisk("scsi0:0", 1, 1, 1);
   EXPECT_EQ(call(GUESTACTION_SLOT_DISKS_UNPLUGGED, ""), yes("0"));
   EXPECT_EQ(call(GUESTACTION_SLOT_DISKS_UNPLUGGED, "x"),
             std::make_pair(false, std::string(GUESTACTION_TEXT_NO_ARGUMENT)));

   a->handle = reinterpret_cast<DiskLibHandle *>(0x10);
   b->handle = reinterpret_cast<DiskLibHandle *>(0x20);
   DiskLibOps ops{};
   ops.sync = [](DiskLibHandle *h) -> DiskLibError {
      synced.push_back(h);
      return failing.count(h) != 0 ? DiskLib_MakeError(DISKLIBERR_FAILED, 0) : DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   };
   const DiskLibOps *saved = Disk_SetLibOps(&ops);
   synced.clear();
   failing.clear();
   EXPECT_EQ(call(GUESTACTION_SLOT_DISKS_PREPARE, ""), yes(""));
   EXPECT_EQ(synced.size(), 2u) << "both hard disks flushed, the drive skipped";
   /* The newest disk fails first: the walk stops there. */
   synced.clear();
   failing.insert(b->handle);
   EXPECT_EQ(call(GUESTACTION_SLOT_DISKS_PREPARE, ""), std::make_pair(false, std::string()));
   EXPECT_EQ(synced, std::vector<const DiskLibHandle *>{b->handle});
   (void)Disk_SetLibOps(saved);
   a->isOpen = b->isOpen = false;
}

/* ---- the host facility ---- */

class HostFacilityTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      Device_UnlinkAll();
      if (vmdb_) {
         VmVmdb_Shutdown();
      }
      DeviceHarness::TearDown();
   }
   void Start(const std::string &settings)
   {
      LoadSettings(settings);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      vmdb_ = true;
   }
   bool VmdbOn()
   {
      bool on = false;
      EXPECT_EQ(0, Vmdb_GetBool(VmVmdb_GetMainCtx(),
                                (std::string(VmVmdb_GetVmRoot()) + HOSTFACILITY_VMDB_PATH).c_str(),
                                &on));
      return on;
   }
   bool vmdb_ = false;
};

TEST_F(HostFacilityTest, SwitchedOnTwiceTouchesVmdbOnce)
{
   Start("hostFacility.disabled = \"FALSE\"\n");
   uint32_t starts = HostFacility_StartCount();
   uint32_t writes = HostFacility_VmdbWrites();
   ASSERT_TRUE(HostFacility_Create());
   EXPECT_TRUE(HostFacility_IsOn());
   EXPECT_TRUE(VmdbOn());
   EXPECT_EQ(HostFacility_StartCount(), starts + 1);
   EXPECT_EQ(HostFacility_VmdbWrites(), writes + 1);
   EXPECT_TRUE(HostFacility_Set(true));
   EXPECT_EQ(HostFacility_VmdbWrites(), writes + 1);
   EXPECT_EQ(HostFacility_StartCount(), starts + 1);
   uint32_t stops = HostFacility_StopCount();
   EXPECT_TRUE(HostFacility_Set(false));
   EXPECT_FALSE(VmdbOn());
   EXPECT_EQ(HostFacility_StopCount(), stops + 1);
   /* A start that fails writes the switch back. */
   HostFacility_FailNextStart(true);
   EXPECT_FALSE(HostFacility_Set(true));
   EXPECT_FALSE(HostFacility_IsOn());
   EXPECT_FALSE(VmdbOn());
   EXPECT_NE(LogText().find("could not be started"), std::string::npos);
}

TEST_F(HostFacilityTest, OffByDefaultAndTheStateWordInACheckpoint)
{
   Start("");
   ASSERT_TRUE(HostFacility_Create());
   EXPECT_FALSE(HostFacility_IsOn());
   HostFacility_SetState(0xA5A50001u);
   std::string path = root_.path("facility.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "hostFacility", [](CheckpointCtx *ctx) {
      return HostFacility_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
   }));
   HostFacility_SetState(0);
   ASSERT_TRUE(RestoreCheckpoint(path, "hostFacility", [](CheckpointCtx *ctx) {
      return HostFacility_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(HostFacility_GetState(), 0xA5A50001u);
   /* A quiet snapshot skips it. */
   std::string quiet = root_.path("quiet.chk");
   ASSERT_TRUE(SaveCheckpoint(quiet, "hostFacility", [](CheckpointCtx *ctx) {
      ctx->kind = CHECKPOINT_KIND_SNAPSHOT_QUIET;
      int r = HostFacility_Checkpoint(ctx, nullptr);
      ctx->kind = CHECKPOINT_KIND_NONE;
      return r == CHECKPOINT_DONE && true;
   }));
   ASSERT_TRUE(RestoreCheckpoint(quiet, "hostFacility", [](CheckpointCtx *ctx) {
      return !Checkpoint_ItemExists(ctx, "state", -1, -1);
   }));
}

TEST_F(HostFacilityTest, WithoutVmdbTheFacilityIsNotCreated)
{
   LoadSettings("");
   EXPECT_FALSE(HostFacility_Create());
   EXPECT_NE(LogText().find("no VMDB context"), std::string::npos);
}

}  // namespace
