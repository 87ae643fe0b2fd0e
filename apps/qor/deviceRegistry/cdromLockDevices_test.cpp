// Tests of the passthrough drives among the storage devices: releasing
// every lock, the connect flag, the eject on a power change, the question
// before a disconnect and a reconnection, with fake drives that record
// their command blocks.
#include "qor/cdromLock.h"
#include "qor/deviceRegistry/deviceServices.h"

#include "user/msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Filled by RecordSend in the order of the commands, so a comparison checks the order as well as
// the content.
std::vector<std::string> sent;  // "<drive> <opcode>"

int
RecordSend(CdromDrive *drive, const uint8_t cdb[CDROM_CDB_SIZE], uint8_t *)
{
   char op[8];
   snprintf(op, sizeof op, "%02x", cdb[0]);
   sent.push_back(std::string(drive->name) + " " + op);
   return 0;
}

std::vector<int> relayStages;

// The 0 makes each stage count as a success, so CdromLock_AskDisconnect answers true.
int
RecordRelease(CdromDrive *, int stage)
{
   relayStages.push_back(stage);
   return 0;
}

// Both drives start locked and idle; the disk has no drive, so every walk also has to get past a
// NULL drive.
class CdromDevicesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      sent.clear();
      relayStages.clear();
      // The tests' idea of the first drive rests on this order: cd0 is met before cd1.
      for (StorageDevice *d : {&disk, &cd0, &cd1}) {
         StorageDevice_Add(d);
      }
   }
   void TearDown() override
   {
      // The list holds pointers to members of this fixture, so they have to leave it before the
      // fixture is destroyed.
      for (StorageDevice *d : {&disk, &cd0, &cd1}) {
         StorageDevice_Remove(d);
      }
   }
   CdromDrive drive0 = {"ide1:0", true, false, -1, RecordSend, RecordSend, false, RecordRelease};
   CdromDrive drive1 = {"ide1:1", true, false, -1, RecordSend, RecordSend, false, RecordRelease};
   StorageDevice disk = {"scsi0:0", nullptr, false, nullptr, nullptr};
   StorageDevice cd0 = {"ide1:0", &drive0, false, nullptr, nullptr};
   StorageDevice cd1 = {"ide1:1", &drive1, false, nullptr, nullptr};
};

TEST_F(CdromDevicesTest, ReleaseAllUnlocksEveryPassthroughDriveAndConnectStateIsStored)
{
   // Already unlocked, drive1 must get no command, which leaves the single "ide1:0 1e" expected
   // below.
   drive1.locked = false;
   CdromLock_ReleaseAll();
   EXPECT_EQ(sent, (std::vector<std::string>{"ide1:0 1e"}));
   EXPECT_FALSE(drive0.locked);
   CdromLock_SetConnectState(true);
   EXPECT_TRUE(drive0.connectFlag);
   EXPECT_TRUE(drive1.connectFlag);
   CdromLock_SetConnectState(false);
   EXPECT_FALSE(drive1.connectFlag);
}

TEST_F(CdromDevicesTest, PowerChangeEjectsTheFirstHeldDriveThatIsNotBusy)
{
   // With cd0 busy the eject passes to cd1. A held drive gets 1e before 1b, while the unlocked
   // drives of the next test get 1b alone.
   cd0.busy = true;
   CdromLock_OnPowerChange(1);
   EXPECT_TRUE(sent.empty());
   CdromLock_OnPowerChange(0);
   EXPECT_EQ(sent, (std::vector<std::string>{"ide1:1 1e", "ide1:1 1b"}));
}

TEST_F(CdromDevicesTest, EjectOfIndexZeroTakesTheFirstDriveThatIsFreeAndNotLocked)
{
   const struct {
      const char *what;
      int32_t index;
      bool locked0, busy0, locked1;
      int result;
      std::vector<std::string> sent;
   } cases[] = {
      {"the first free drive", 0, false, false, false, 0, {"ide1:0 1b"}},
      {"the first one is locked", 0, true, false, false, 0, {"ide1:1 1b"}},
      {"the first one is busy", 0, false, true, false, 0, {"ide1:1 1b"}},
      {"every drive locked", 0, true, false, true, -1, {}},
      {"another index", 1, false, false, false, -1, {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      sent.clear();
      drive0.locked = c.locked0;
      cd0.busy = c.busy0;
      drive1.locked = c.locked1;
      EXPECT_EQ(Storage_EjectMedia(c.index), c.result);
      EXPECT_EQ(sent, c.sent);
   }
}

TEST_F(CdromDevicesTest, DisconnectAsksWhenBusyAndLockedElseTheRelayReleasesInTwoStages)
{
   MsgCallback saved;
   Msg_GetHandlers(&saved);
   MsgCallback cb = saved;
   // Static because a lambda that captures nothing, as a plain function pointer needs, cannot
   // reach a local; it is zeroed by hand since it outlives one run of the test.
   static int questions;
   questions = 0;
   cb.question = [](const char *const *, int, const char *, const char *) {
      questions++;
      return 0;  // yes
   };
   Msg_SetHandlers(&cb);
   cd0.busy = true;
   bool answer = false;
   EXPECT_EQ(0, CdromLock_AskDisconnect(&cd0, &answer));
   EXPECT_TRUE(answer);
   EXPECT_EQ(1, questions);
   EXPECT_TRUE(relayStages.empty());

   // cd1 is locked but not busy, so no question is asked and the relay decides.
   EXPECT_EQ(1, CdromLock_AskDisconnect(&cd1, &answer));
   EXPECT_TRUE(answer);
   EXPECT_EQ(1, questions);
   EXPECT_EQ(relayStages, (std::vector<int>{1, 2}));
   Msg_SetHandlers(&saved);
}

TEST_F(CdromDevicesTest, ReconnectMarksTheDeviceBusyMeanwhile)
{
   static bool busyDuring;
   busyDuring = false;
   cd0.reconnect = [](StorageDevice *dev) {
      busyDuring = StorageDevice_IsBusy(dev);
      // An arbitrary value, to show that the hook's result is handed back unchanged.
      return 200;
   };
   EXPECT_EQ(200, CdromLock_Reconnect(&cd0));
   EXPECT_TRUE(busyDuring);
   EXPECT_FALSE(StorageDevice_IsBusy(&cd0));
}

} // namespace
