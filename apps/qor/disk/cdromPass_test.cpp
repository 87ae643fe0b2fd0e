/*
 * cdromPass_test.cpp --
 *
 *    The media tracking of a pass-through CD/DVD drive against a fake host
 *    drive (scripted medium, eject and event properties, replies): the
 *    sense sequences across a disconnect and a reconnect on a virtual
 *    clock, ejects under a removal lock, event polling after an eject, the
 *    probe after a media-class event, refused command blocks, failed
 *    connects and the configuration check of host optical slots.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskPace.h"
#include "qor/disk/testHelpers/fakeOpticalDrive.h"
#include "qor/poll/qorPoll.h"
#include "qor/scsiPass.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"

namespace {

FakeOpticalDrive &drive = fakeOptical;
uint64_t now = 1000000000;

struct Answer {
   int code = -1;
   uint8_t key = 0, asc = 0, ascq = 0;
   std::vector<uint8_t> data;
};

class CdromPassTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteQor("config.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitWithImpl(&qorPollImpl);
      drive = FakeOpticalDrive{};
      oldOpener_ = ScsiPass_SetOpener(FakeOptical_Open);
      CdromPass_SetClock([] { return now; });
      Config_SetString("/dev/fake-drive", "ide1:0.fileName");
      b_ = CdromPass_NewBacking("ide1:0");
      ASSERT_EQ(CdromPass_Connect(b_, true, false, false), DEVICE_CONNECT_OK);
   }
   void TearDown() override
   {
      CdromPass_FreeBacking(b_);
      CdromPass_SetClock(nullptr);
      (void)ScsiPass_SetOpener(oldOpener_);
      Poll_Exit();
      ConfigFixture::TearDown();
   }
   Answer Command(std::vector<uint8_t> cdb, uint32_t room = 0)
   {
      Answer a;
      uint8_t sense[SCSIPASS_SENSE_SIZE] = {};
      std::vector<uint8_t> data(room, 0xEE);
      uint32_t length = room;
      EXPECT_EQ(CdromPass_Command(b_, cdb.data(), cdb.size(), sense, data.data(), &length,
                                  SCSIPASS_DIR_IN, nullptr,
                                  [](void *d, int code) { static_cast<Answer *>(d)->code = code; },
                                  &a),
                1);
      a.key = sense[2] & 0xF;
      a.asc = sense[12];
      a.ascq = sense[13];
      a.data.assign(data.begin(), data.begin() + length);
      return a;
   }
   static std::vector<uint8_t> Tur() { return {0x00, 0, 0, 0, 0, 0}; }
   static std::vector<uint8_t> Gesn(uint8_t classes = 0x10)
   {
      return {0x4A, 0x01, 0, 0, classes, 0, 0, 0, 8, 0};
   }
   void Poll() { CdromPass_PollTick(b_); }

   CdromBacking *b_ = nullptr;
   ScsiPassOpenFn oldOpener_ = nullptr;
};

struct SenseStep {
   uint64_t atMs;   /* since the reconnect */
   uint8_t key, asc, ascq;
   bool forwarded;
};

TEST_F(CdromPassTest, AReconnectWithAMediumRunsThroughRemovalBeforeTheNewMedium)
{
   /* First contact: the medium is seen and the command reaches the drive. */
   Answer first = Command(Tur());
   EXPECT_EQ(first.code, SCSIPASS_GOOD);
   EXPECT_EQ(b_->mediaState, (uint32_t)CDROMPASS_READY);
   ASSERT_EQ(CdromPass_Disconnect(b_), DEVICE_CONNECT_OK);
   EXPECT_EQ(b_->mediaState, (uint32_t)CDROMPASS_EJECTED);
   ASSERT_EQ(CdromPass_Connect(b_, true, false, false), DEVICE_CONNECT_OK);
   const uint64_t start = now;
   const SenseStep steps[] = {
      {0, 2, 0x3A, 2, false},     {10, 2, 0x3A, 0, false},  {100, 2, 0x3A, 0, false},
      {209, 2, 0x3A, 0, false},   {210, 2, 0x3A, 0, false}, {211, 2, 0x04, 1, false},
      {212, 6, 0x28, 0, false},   {213, 0, 0, 0, true},
   };
   for (const SenseStep &s : steps) {
      now = start + s.atMs * 1000;
      drive.forwarded.clear();
      Answer a = Command(Tur());
      EXPECT_EQ(a.key, s.key) << s.atMs;
      EXPECT_EQ(a.asc, s.asc) << s.atMs;
      EXPECT_EQ(a.ascq, s.ascq) << s.atMs;
      EXPECT_EQ(a.code, s.key == 0 ? SCSIPASS_GOOD : SCSIPASS_CHECK) << s.atMs;
      EXPECT_EQ(!drive.forwarded.empty(), s.forwarded) << s.atMs;
   }
}

TEST_F(CdromPassTest, AReconnectAfterTheDelayReportsTheNewMediumAtOnce)
{
   ASSERT_EQ(CdromPass_Disconnect(b_), DEVICE_CONNECT_OK);
   now += 2500000;
   ASSERT_EQ(CdromPass_Connect(b_, true, false, false), DEVICE_CONNECT_OK);
   Answer a = Command(Tur());
   EXPECT_EQ(a.code, SCSIPASS_CHECK);
   EXPECT_EQ(std::vector<uint8_t>({a.key, a.asc, a.ascq}), std::vector<uint8_t>({6, 0x28, 0}));
   drive.forwarded.clear();
   EXPECT_EQ(Command(Tur()).code, SCSIPASS_GOOD);
   EXPECT_EQ(drive.forwarded, std::vector<uint8_t>{0x00});
}

TEST_F(CdromPassTest, AnEjectUnderTheRemovalLockIsRefusedAndPollingFollowsTheEject)
{
   (void)Command(Tur());
   /* The lock is forwarded and noted; the eject is refused with 0x53. */
   EXPECT_EQ(Command({0x1E, 0, 0, 0, 1, 0}).code, SCSIPASS_GOOD);
   EXPECT_TRUE(b_->preventRemoval);
   Answer refused = Command({0x1B, 0, 0, 0, 0x02, 0});
   EXPECT_EQ(refused.code, SCSIPASS_CHECK);
   EXPECT_EQ(refused.key, 5);
   EXPECT_EQ(refused.asc, 0x53);
   EXPECT_FALSE(Poll_RemoveEventCallback(CdromPass_RunEject, b_, false));
   /* Unlocked, the eject is answered here and disconnects the backing. */
   EXPECT_EQ(Command({0x1E, 0, 0, 0, 0, 0}).code, SCSIPASS_GOOD);
   drive.forwarded.clear();
   EXPECT_EQ(Command({0x1B, 0, 0, 0, 0x02, 0}).code, SCSIPASS_GOOD);
   EXPECT_TRUE(drive.forwarded.empty());
   ASSERT_TRUE(b_->ejectQueued);
   ASSERT_TRUE(Poll_RemoveEventCallback(CdromPass_RunEject, b_, false));
   b_->ejectAction = [](CdromBacking *b) { (void)CdromPass_Disconnect(b); };
   CdromPass_RunEject(b_);
   EXPECT_FALSE(b_->connected);

   /* The drive comes back empty; event polling reports the eject step by step. */
   drive.medium = false;
   ASSERT_EQ(CdromPass_Connect(b_, true, false, false), DEVICE_CONNECT_OK);
   struct Event {
      bool disc;
      uint8_t code, status;
   } events[] = {{false, 1, 1}, {false, 3, 1}, {false, 0, 1}, {true, 0, 1}, {true, 2, 2},
                 {true, 0, 2}};
   for (const Event &e : events) {
      drive.medium = e.disc;
      Poll();
      Answer a = Command(Gesn(), 8);
      ASSERT_EQ(a.code, SCSIPASS_GOOD);
      ASSERT_EQ(a.data.size(), 8u);
      EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 4),
                std::vector<uint8_t>({0x00, 0x06, 0x04, 0x10}));
      EXPECT_EQ(a.data[4], e.code);
      EXPECT_EQ(a.data[5], e.status);
   }
}

TEST_F(CdromPassTest, EventRepliesAndRefusedCommandBlocks)
{
   (void)Command(Tur());
   /* Five bytes are too short for the drive. */
   Answer shortCdb = Command({0x00, 0, 0, 0, 0});
   EXPECT_EQ(shortCdb.code, SCSIPASS_CHECK);
   EXPECT_EQ(shortCdb.key, 5);
   EXPECT_EQ(shortCdb.asc, 0x20);
   /* The busy class; an unkept class; an allocation of 4 bytes. */
   EXPECT_EQ(Command(Gesn(0x40), 8).data, std::vector<uint8_t>({0, 6, 6, 0x40, 0, 0, 0, 0}));
   Answer unkept = Command(Gesn(0x02), 8);
   EXPECT_EQ(unkept.key, 5);
   EXPECT_EQ(unkept.asc, 0x24);
   std::vector<uint8_t> cdb = Gesn();
   cdb[8] = 4;
   EXPECT_EQ(Command(cdb, 8).data.size(), 4u);
}

TEST_F(CdromPassTest, TheProbeAfterAMediaEventRewritesTheReplyOnAChange)
{
   (void)Command(Tur());
   /* The disc left without the drive saying so: the probe sees it and the reply tells. */
   drive.medium = false;
   drive.forwarded.clear();
   Answer gone = Command(Gesn(), 8);
   EXPECT_EQ(drive.forwarded, std::vector<uint8_t>{0x00});
   EXPECT_EQ(gone.data, std::vector<uint8_t>({0, 6, 4, 0x10, 3, 1, 0, 0}));
   EXPECT_EQ(b_->senseState, 4u);
   /* A disc again: the next media event's probe reports it as new. */
   drive.medium = true;
   Poll();
   Answer back = Command(Gesn(), 8);
   EXPECT_EQ(back.data, std::vector<uint8_t>({0, 6, 4, 0x10, 2, 2, 0, 0}));
   EXPECT_EQ(b_->senseState, 1u);
   /* No change: the reply stays the drive's state. */
   Answer same = Command(Gesn(), 8);
   EXPECT_EQ(same.data, std::vector<uint8_t>({0, 6, 4, 0x10, 0, 2, 0, 0}));
}

TEST_F(CdromPassTest, AHostDriveThatDoesNotOpen)
{
   ASSERT_EQ(CdromPass_Disconnect(b_), DEVICE_CONNECT_OK);
   drive.opens = false;
   EXPECT_EQ(CdromPass_Connect(b_, true, false, false), DEVICE_CONNECT_FAILED);
   EXPECT_EQ(CdromPass_Connect(b_, false, false, false), DEVICE_CONNECT_REFUSED);
   EXPECT_EQ(b_->mediaState, (uint32_t)CDROMPASS_EJECTED);
   EXPECT_FALSE(b_->connected);
   Answer a = Command(Tur());
   EXPECT_EQ(a.code, SCSIPASS_CHECK);
   EXPECT_EQ(a.asc, 0x3A);
}

/* The drive's backing connect takes a host drive type through the media tracking. */
TEST_F(CdromPassTest, TheDrivesBackingConnectsAHostDrive)
{
   DiskDevice *cd = new DiskDevice();
   snprintf(cd->name, sizeof cd->name, "%s", "ide1:0");
   cd->isCdrom = true;
   ASSERT_EQ(CdromBacking_Connect(cd, DISK_CDROM_TYPE_ATAPI, "/dev/fake-drive"), DEVICE_CONNECT_OK);
   EXPECT_TRUE(cd->cdrom.connected);
   ASSERT_NE(cd->cdrom.pass, nullptr);
   EXPECT_STREQ(cd->cdrom.backingName, "/dev/fake-drive");
   EXPECT_EQ(CdromBacking_Disconnect(cd), DEVICE_CONNECT_OK);
   EXPECT_FALSE(cd->cdrom.connected);
   EXPECT_EQ(cd->cdrom.pass->mediaState, (uint32_t)CDROMPASS_EJECTED);
   CdromPass_FreeBacking(cd->cdrom.pass);
   cd->cdrom.pass = nullptr;
   /* A host drive that does not open: refused, nothing kept. */
   drive.opens = false;
   EXPECT_EQ(CdromBacking_Connect(cd, DISK_CDROM_TYPE_SCSI, "/dev/fake-drive"),
             DEVICE_CONNECT_REFUSED);
   EXPECT_FALSE(cd->cdrom.connected);
   EXPECT_EQ(cd->cdrom.pass, nullptr);
   free(cd->cdrom.fileName);
   delete cd;
}

TEST_F(CdromPassTest, HostOpticalSlotsThatNeedRawAccessChangeType)
{
   std::string file = root_.path("not-a-block-device");
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
   Config_SetBool(true, "ide1:1.present");
   Config_SetString(DISK_CDROM_TYPE_ATAPI, "ide1:1.deviceType");
   Config_SetString(file.c_str(), "ide1:1.fileName");
   Config_SetBool(true, "scsi0:1.present");
   Config_SetString(DISK_CDROM_TYPE_ATAPI, "scsi0:1.deviceType");
   Config_SetString(root_.path("missing").c_str(), "scsi0:1.fileName");
   EXPECT_TRUE(CdromConfig_FixHostTypes());
   char *type = Config_GetString("", "ide1:1.deviceType");
   EXPECT_STREQ(type, DISK_CDROM_TYPE_RAW);
   free(type);
   type = Config_GetString("", "scsi0:1.deviceType");
   EXPECT_STREQ(type, DISK_CDROM_TYPE_ATAPI);
   free(type);
   EXPECT_FALSE(CdromConfig_FixHostTypes());
}

}  // namespace
