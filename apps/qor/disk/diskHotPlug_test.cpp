/*
 * diskHotPlug_test.cpp --
 *
 *    Disk hot plug over real disks and the machine's own hot-plug queue:
 *    the refusals as a table (bus, type, mode, presence, reserved unit,
 *    absent controller), a direct add and removal through the emulated
 *    SCSI controller, a failed attach that leaves the slot absent in the
 *    saved configuration, and the guest path whose refusal is taken back.
 */
#include "qor/disk/diskHotPlug.h"

#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/eventQueue.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskScsiAdapter.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/disk/scsiAdapter.h"
#include "testsupport/logCapture.h"

namespace {

/* The posted messages with their texts (the appended reasons come with them). */
std::vector<std::pair<std::string, std::string>> postedTexts;

void
CapturePost(int severity, const char *msgId, const char *text)
{
   ConfigCapturePost(severity, msgId, text);
   postedTexts.emplace_back(msgId != nullptr ? msgId : "", text != nullptr ? text : "");
}

bool
HasTarget(int adapter, int target)
{
   return ScsiAdapter_Exists(adapter) && ScsiAdapter_Get(adapter)->targets[target] != nullptr;
}

struct Outcome {
   int calls = 0;
   int status = 12345;
};

void
Record(int status, void *data)
{
   Outcome *o = static_cast<Outcome *>(data);
   o->calls++;
   o->status = status;
}

class DiskHotPlugTest : public DiskDevicesTest {
protected:
   std::string QorExtra() override
   {
      return "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n";
   }
   void SetUp() override
   {
      /*
       * No poll loop, whatever an earlier test of the process left: a
       * removal then completes at once instead of on a poll turn.
       */
      if (Poll_IsInitialized()) {
         Poll_Exit();
      }
      DiskDevicesTest::SetUp();
      HotPlug_Reset();
      /* The disk layer's entries, as the machine's tables install them at start. */
      HotPlug_SetDiskOps(Disk_HotPlugOps());
      ASSERT_TRUE(DiskScsi_PowerOn());   /* adapter 0; scsi1 has none */
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.post = CapturePost;
      Msg_SetHandlers(&cb);
      postedTexts.clear();
   }
   void TearDown() override
   {
      DiskScsi_PowerOff();
      Disk_FreeAll();
      HotPlug_Reset();
      EventQueue_Reset();
      DiskDevicesTest::TearDown();
   }
   /* A sparse disk in the machine's directory. */
   void MakeDisk(const char *file)
   {
      CreateDisk(root_.path(std::string("vm/") + file), DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
   }
   /* An entry of the configuration file as saved, "(none)" when absent. */
   std::string Saved(const std::string &name)
   {
      std::string r = SavedValue(name);
      for (char &c : r) {
         c = (char)tolower((unsigned char)c);
      }
      return r;
   }
};

TEST_F(DiskHotPlugTest, RefusedRequestsAnswerTheirStatusAndLeaveTheConfigurationAlone)
{
   MakeDisk("a.pqdk");
   Config_SetBool(true, "scsi0:2.present");
   Config_SetString("a.pqdk", "scsi0:2.fileName");
   ASSERT_TRUE(Config_Save());
   std::string before = TestSupport_ReadFile(QorPath());
   struct Case {
      const char *what;
      bool add;
      const char *bus;
      int controller, unit;
      const char *mode, *type;
      int status;
      const char *posted;   /* the posted message, NULL: none */
      const char *reason;   /* a piece of its text */
   };
   const Case cases[] = {
      {"any IDE add", true, "IDE", 0, 1, nullptr, nullptr, HOTPLUG_FAILED, "disk.hotAddFailed",
       "ide0:1"},
      {"a tape drive", true, "scsi", 0, 3, nullptr, "tapeDrive", HOTPLUG_FAILED,
       "disk.hotAddFailed", "scsi0:3"},
      {"an unknown mode", true, "scsi", 0, 3, "sometimes", nullptr, HOTPLUG_FAILED,
       "disk.hotAddFailed", "scsi0:3"},
      {"a present device", true, "scsi", 0, 2, "persistent", "disk", HOTPLUG_FAILED,
       "disk.hotAddFailed", "already present"},
      {"a controller without an adapter", true, "scsi", 1, 0, nullptr, nullptr,
       HOTPLUG_FAILED, "disk.hotAddFailed", "controller scsi1"},
      {"another bus word", true, "usb", 0, 0, nullptr, nullptr, HOTPLUG_BAD_NAME, nullptr, ""},
      {"an IDE removal", false, "ide", 0, 0, nullptr, nullptr, HOTPLUG_NOT_SUPPORTED,
       "disk.hotRemoveFailed", "ide0:0"},
      {"unit 7", false, "scsi", 0, 7, nullptr, nullptr, HOTPLUG_BAD_NAME, "disk.hotRemoveFailed",
       "reserved"},
      {"an absent controller", false, "scsi", 2, 0, nullptr, nullptr, HOTPLUG_NOT_PRESENT,
       "disk.hotRemoveFailed", "controller scsi2 is not present"},
      {"an absent device", false, "scsi", 0, 4, nullptr, nullptr, HOTPLUG_NOT_PRESENT,
       "disk.hotRemoveFailed", "device scsi0:4 is not present"},
      {"another bus word", false, "sata", 0, 0, nullptr, nullptr, HOTPLUG_BAD_NAME, nullptr, ""},
   };
   /* scsi1 is absent: no adapter takes its disks. */
   for (const Case &c : cases) {
      postedTexts.clear();
      Outcome o;
      if (c.add) {
         Disk_RequestHotAdd(c.bus, c.controller, c.unit, "a.pqdk", c.mode, c.type, Record, &o);
      } else {
         Disk_RequestHotRemove(c.bus, c.controller, c.unit, Record, &o);
      }
      EXPECT_EQ(o.calls, 1) << c.what;
      EXPECT_EQ(o.status, c.status) << c.what;
      if (c.posted == nullptr) {
         EXPECT_TRUE(postedTexts.empty()) << c.what;
      } else if (postedTexts.size() != 1) {
         ADD_FAILURE() << c.what << ": " << postedTexts.size() << " messages posted";
      } else {
         EXPECT_EQ(postedTexts[0].first, c.posted) << c.what;
         EXPECT_NE(postedTexts[0].second.find(c.reason), std::string::npos)
            << c.what << ": " << postedTexts[0].second;
      }
      EXPECT_TRUE(TakePending().empty()) << c.what;
      EXPECT_EQ(TestSupport_ReadFile(QorPath()), before) << c.what;
   }
   EXPECT_EQ(Disk_StorageList(), nullptr);
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   EXPECT_EQ(Disk_HotPlugUnsupported("serial0") & 0xFF, 57u);
}

TEST_F(DiskHotPlugTest, ADirectAddOpensAndAttachesTheDiskAndItsRemovalTakesItOut)
{
   MakeDisk("b.pqdk");
   Outcome o;
   Disk_RequestHotAdd("SCSI", 0, 1, "b.pqdk", nullptr, nullptr, Record, &o);
   ASSERT_EQ(o.calls, 1);
   ASSERT_EQ(o.status, HOTPLUG_OK) << ::testing::PrintToString(TakePending());
   DiskDevice *d = Disk_FindDevice("scsi0:1");
   ASSERT_NE(d, nullptr);
   EXPECT_TRUE(d->isOpen);
   EXPECT_NE(DeviceName_Find("scsi0:1"), nullptr);
   EXPECT_TRUE(HasTarget(0, 1));
   EXPECT_EQ(HotPlug_AddedDevices(), std::vector<std::string>{"scsi0:1"});
   EXPECT_EQ(Saved("scsi0:1.present"), "true");
   EXPECT_EQ(Saved("scsi0:1.fileName"), "b.pqdk");
   EXPECT_EQ(HotPlug_PendingCount(), 0u);

   /* The same slot again is refused: it is present. */
   Outcome again;
   Disk_RequestHotAdd("scsi", 0, 1, "b.pqdk", nullptr, nullptr, Record, &again);
   EXPECT_EQ(again.status, HOTPLUG_FAILED);
   posted.clear();

   Outcome removed;
   Disk_RequestHotRemove("scsi", 0, 1, Record, &removed);
   EXPECT_EQ(removed.calls, 1);
   EXPECT_EQ(removed.status, HOTPLUG_OK);
   EXPECT_EQ(Disk_FindDevice("scsi0:1"), nullptr);
   EXPECT_EQ(Device_FindByName("scsi0:1"), nullptr);
   EXPECT_FALSE(HasTarget(0, 1));
   EXPECT_EQ(Saved("scsi0:1.present"), "false");
   EXPECT_TRUE(HotPlug_AddedDevices().empty());
   EXPECT_TRUE(PostedIds().empty());
}

TEST_F(DiskHotPlugTest, AFailedAttachLeavesTheSlotAbsentInTheSavedConfiguration)
{
   MakeDisk("c.pqdk");
   /* Target 7 is the adapter's own: the attach refuses it. */
   Outcome o;
   Disk_RequestHotAdd("scsi", 0, 7, "c.pqdk", "persistent", "disk", Record, &o);
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.status, HOTPLUG_FAILED);
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.hotAddFailed"});
   ASSERT_EQ(postedTexts.size(), 1u);
   EXPECT_NE(postedTexts[0].second.find("adapter's own"), std::string::npos)
      << postedTexts[0].second;
   EXPECT_EQ(Saved("scsi0:7.present"), "false");
   EXPECT_EQ(Disk_FindDevice("scsi0:7"), nullptr);
   EXPECT_EQ(Device_FindByName("scsi0:7"), nullptr);
   EXPECT_EQ(DeviceName_Find("scsi0:7"), nullptr);
   EXPECT_FALSE(HasTarget(0, 7));
   EXPECT_TRUE(HotPlug_AddedDevices().empty());

   /* A file that is not there fails the definition the same way. */
   posted.clear();
   Outcome missing;
   Disk_RequestHotAdd("scsi", 0, 4, "nothere.pqdk", nullptr, nullptr, Record, &missing);
   EXPECT_EQ(missing.status, HOTPLUG_FAILED);
   EXPECT_EQ(Saved("scsi0:4.present"), "false");
   EXPECT_EQ(Device_FindByName("scsi0:4"), nullptr);
   (void)TakePending();
}

TEST_F(DiskHotPlugTest, TheGuestIsToldAndARemovalWaitsUntilTheGuestLetsTheDiskGo)
{
   Poll_InitDefault();   /* the adapter's guest lets a disk go on the next turn */
   MakeDisk("d.pqdk");
   Outcome added;
   Disk_RequestHotAdd("scsi", 0, 5, "d.pqdk", nullptr, nullptr, Record, &added);
   ASSERT_EQ(added.status, HOTPLUG_OK) << ::testing::PrintToString(TakePending());
   const uint16_t queue = ScsiAdapter_Get(0)->eventQueue;
   std::vector<EventQueueEvent> events = EventQueue_Take(queue);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].type, (uint32_t)SCSI_EVENT_TYPE);
   EXPECT_EQ(events[0].bytes, std::vector<uint8_t>({5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

   LogCapture log(root_.path("config-test.log"));
   Outcome removed;
   Disk_RequestHotRemove("scsi", 0, 5, Record, &removed);
   EXPECT_EQ(removed.calls, 0);   /* the event is posted; the disk is still attached */
   EXPECT_TRUE(HasTarget(0, 5));
   events = EventQueue_Take(queue);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].bytes[8], SCSI_EVENT_REMOVING);

   /* A second removal while the first is pending fails. */
   Outcome again;
   Disk_RequestHotRemove("scsi", 0, 5, Record, &again);
   EXPECT_EQ(again.calls, 1);
   EXPECT_EQ(again.status, HOTPLUG_FAILED);
   posted.clear();

   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   EXPECT_EQ(removed.calls, 1);
   EXPECT_EQ(removed.status, HOTPLUG_OK);
   EXPECT_FALSE(HasTarget(0, 5));
   EXPECT_EQ(Disk_FindDevice("scsi0:5"), nullptr);
   EXPECT_EQ(Saved("scsi0:5.present"), "false");
   EXPECT_GE(log.Count("configuration of"), 1u);   /* published */
   Poll_Exit();
   (void)TakePending();
}

}  // namespace
