/*
 * ruxVMPower_test.cpp --
 *
 *    The power-state word against the machine's execution state in VMDB
 *    (a table of cases), the end of a suspend when "suspended" is seen,
 *    a state report without uptime, the tools-state reply of a machine
 *    that is not powered on; the end of the message connection, after
 *    which the device list is read again; hot-plug waits against the configuration
 *    state; the hardware upgrade's request element and its status.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMPower.h"
#include "tamblor/ruxWorkingCopy.h"
#include "testHelpers/ruxDeviceFixture.h"

namespace {

// One counter per event type, indexed by the type number. The callback below is the only writer,
// and the counts run on until a test or the fixture clears them.
int gPosts[40];

void
Count(RuxHandle, int type, RuxHandle, void *)
{
   // Types outside 0 to 39 are dropped here, because they would index past the ends of the array.
   if (type >= 0 && type < 40) {
      gPosts[type]++;
   }
}

class RuxVMPowerTest : public RuxDeviceFixture {
protected:
   // The base fixture has to run first, since the subscriptions need the record it sets up. Only
   // the three types listed here are subscribed, so every other slot of the counters stays 0
   // whatever the code under test posts.
   void SetUp() override
   {
      RuxDeviceFixture::SetUp();
      memset(gPosts, 0, sizeof gPosts);
      for (int type : {RUX_EVENTTYPE_POWER_STATE_CHANGED, RUX_EVENTTYPE_TOOLS_STATE_CHANGED,
                       RUX_EVENTTYPE_VM_DEVICE_CHANGED}) {
         Rux_SubscribeToEvents(record_->handle, type, Count, nullptr);
      }
   }
   /* Writes the execution state and hands its change to the callback. */
   void ExecState(const char *value)
   {
      // The value goes into VMDB before the callback runs, and the change itself carries only a
      // path and an operation, not the new value.
      Set("qor/execState/val", value);
      // The change borrows this string's buffer, so the string has to live until the callback has
      // returned. The path is the full one, from the machine's root down.
      std::string path = std::string(kVm) + "qor/execState/val";
      // Zero-filling leaves the link to a next change null, which makes this a list of exactly one
      // change.
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.path = path.c_str();
      // The callback expects the handle to be locked. In normal running the dispatcher takes the
      // lock; here the test calls the callback directly and takes it itself.
      RuxHandle_Lock(record_);
      RuxVMPower_OnVmdbState(info_, &change);
      RuxHandle_Unlock(record_);
   }
};

TEST_F(RuxVMPowerTest, TheExecutionStateMovesTheWord)
{
   const struct {
      const char *value;
      uint32_t before;
      uint32_t after;
      int posts;
   } cases[] = {
      {"poweredOn", RUX_POWERSTATE_POWERED_ON, RUX_POWERSTATE_POWERED_ON, 0},
      {"fastSuspended", RUX_POWERSTATE_POWERED_OFF, RUX_POWERSTATE_POWERING_ON, 1},
      {"poweredOff", RUX_POWERSTATE_POWERED_ON | RUX_POWERSTATE_TOOLS_RUNNING,
       RUX_POWERSTATE_POWERED_OFF, 1},
      {"suspended", RUX_POWERSTATE_SUSPENDING | RUX_POWERSTATE_POWERED_ON,
       RUX_POWERSTATE_SUSPENDED, 1},
      {"poweredOff", RUX_POWERSTATE_POWERED_OFF, RUX_POWERSTATE_POWERED_OFF, 0},
      {"poweredOn", RUX_POWERSTATE_POWERED_OFF, RUX_POWERSTATE_POWERING_ON, 1},
   };
   /* No connection attempt may start from here: the machine has a connection record. */
   int marker = 0;
   // Only the pointer being non-null matters. It is set back to null after the loop because it
   // points at a local variable that is gone once the test returns.
   info_->live->connectRecord = &marker;
   // In the third case the word starts with both the powered-on and the tools bits, and
   // "poweredOff" must leave powered off alone, with one event. The first and fifth cases report a
   // state the word already shows, so no event may follow.
   for (const auto &c : cases) {
      info_->live->powerState = c.before;
      // Clearing for each case makes the expected number a count for that step alone. Without it
      // the third case would see 2 events, its own and the one from the second case.
      memset(gPosts, 0, sizeof gPosts);
      ExecState(c.value);
      EXPECT_EQ(info_->live->powerState, c.after) << c.value << " from " << c.before;
      EXPECT_EQ(gPosts[RUX_EVENTTYPE_POWER_STATE_CHANGED], c.posts) << c.value;
   }
   info_->live->connectRecord = nullptr;
}

TEST_F(RuxVMPowerTest, ASuspendWaitingForItsStateFinishesWhenSuspendedIsSeen)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(nullptr, nullptr);
   // The start function does nothing, so the operation gets no reply that could finish it.
   // Whatever completes the job later must come from the state change.
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_SUSPEND, [](RuxOp *) {}, RuxOp_CompleteJob, hostRecord_,
                           record_, job);
   ASSERT_NE(op, nullptr);
   // This has to be set before the state arrives, as it marks the operation as one that ends on a
   // power state.
   op->flags |= RUX_OPFLAG_WAIT_POWER_STATE;
   RuxOp_Submit(op);
   ASSERT_FALSE(RuxJob_IsComplete(job));
   // The word of a machine in the middle of a suspend: still powered on, with the suspending bit
   // beside it.
   info_->live->powerState = RUX_POWERSTATE_SUSPENDING | RUX_POWERSTATE_POWERED_ON;
   ExecState("suspended");
   ASSERT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxVMPowerTest, AStateWithoutUptimeTakesNowAsThePowerOnTime)
{
   // Taken before the import, so that the recorded time must lie between this second and the one
   // read at the end, however slowly the test runs.
   time_t before = time(nullptr);
   RuxPropList state{nullptr};
   // The power state is the only property in the list. Leaving out the uptime is what forces the
   // import to choose a time itself.
   ASSERT_EQ(RuxPropList_SetInt(&state, RUX_PROPERTY_VM_POWER_STATE, RUX_POWERSTATE_POWERED_ON),
             RUX_OK);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(RuxPropList_Serialize(&state, &bytes, &length), RUX_OK);
   // The serialized bytes are a buffer of their own, so the list can go before they are imported;
   // they are freed separately after the import.
   RuxPropList_Free(&state);
   RuxHandle_Lock(record_);
   EXPECT_EQ(RuxVMPower_ImportState(info_, bytes, (uint32_t)length), RUX_OK);
   free(bytes);
   EXPECT_NE(info_->live->powerState & RUX_POWERSTATE_POWERED_ON, 0u);
   RuxHandle_Unlock(record_);
   int64_t at = 0;
   // Despite the property's name, the stored value is a point in time in seconds, which is why it
   // can be compared with time().
   ASSERT_EQ(RuxPropList_GetInt64(&record_->properties, RUX_PROPERTY_VM_UPTIME, 0, &at), RUX_OK);
   EXPECT_GE(at, (int64_t)before);
   EXPECT_LE(at, (int64_t)time(nullptr));
}

TEST_F(RuxVMPowerTest, AToolsStateReplyWhileNotPoweredOnStillPostsItsEvent)
{
   info_->live->powerState = RUX_POWERSTATE_POWERED_OFF;
   // This operation has no start function, completion or job and is never submitted. The test
   // hands it straight to the completion routine and frees it itself.
   RuxOp *op = RuxOp_Alloc(62, nullptr, nullptr, hostRecord_, record_, 0);
   ASSERT_NE(op, nullptr);
   RuxHandle_Lock(record_);
   RuxVMPower_OnToolsState(RUX_E_CANNOT_CONNECT_TO_VM, op, 0);
   RuxHandle_Unlock(record_);
   RuxOp_Free(op);
   // The event is expected although the request failed and the tools bit did not change; the error
   // is kept on the live state for whoever handles the event.
   EXPECT_EQ(gPosts[RUX_EVENTTYPE_TOOLS_STATE_CHANGED], 1);
   EXPECT_EQ(info_->live->lastToolsError, RUX_E_CANNOT_CONNECT_TO_VM);
   EXPECT_EQ(info_->live->powerState & RUX_POWERSTATE_TOOLS_RUNNING, 0u);
}

TEST_F(RuxVMPowerTest, TheEndOfTheConnectionReadsTheDeviceListAgainAndEndsACommit)
{
   /* The VM process added a disk while it ran; the handle's list does not show it yet. */
   Device("#_scsi0_0", {{"class", "scsiDev"},
                        {"class/scsiDev/ctlrIx", "0"},
                        {"class/scsiDev/ix", "0"},
                        {"class/scsiDev/subclass", "disk"},
                        {"class/scsiDev/subclass/disk/file", "a.pqdk"},
                        {"class/scsiDev/subclass/disk/hostif", "file"}});
   Set("qor/cfgState/val/generationNo", "3");
   // The socket pair plays the message connection: the first end goes to the handle, and closing
   // the second looks to it like the VM process going away.
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   RuxHandle_Lock(record_);
   EXPECT_EQ(RuxVMConn_StartConnect(info_, false, pair[0]), RUX_OK);
   RuxHandle_Unlock(record_);
   // The connection is set up from the poll loop, so the test has to pump until the socket shows
   // up on the live state.
   ASSERT_TRUE(PumpUntil([&] { return info_->live->socketConnection != nullptr; }));
   // Still 0 although the disk is already in VMDB. This shows that the count of 1 further down
   // comes from the loss of the connection and not from the writes above.
   EXPECT_EQ(info_->devices.count, 0);
   close(pair[1]);
   // Both pointers have to be null before the checks, since the end of the connection is also
   // handled in the poll loop.
   ASSERT_TRUE(PumpUntil([&] {
      return info_->live->socketConnection == nullptr && info_->live->connectRecord == nullptr;
   }));
   EXPECT_NE(info_->live->powerState & RUX_POWERSTATE_POWERED_OFF, 0u);
   EXPECT_EQ(info_->configGeneration, 3);
   ASSERT_EQ(info_->devices.count, 1);
   EXPECT_NE(DeviceWithId(2000), nullptr);

   /* A commit waiting for the host services when the connection ends fails with 3006. */
   RuxHandle copy = 0;
   ASSERT_EQ(RuxHandle_CreateWorkingCopy(record_->handle, false, nullptr, nullptr, &copy), RUX_OK);
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   EXPECT_FALSE(RuxJob_IsComplete(job));
   // The first connection is gone, so a second one is needed to lose while the commit is pending.
   // The same array is reused with fresh descriptors.
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   RuxHandle_Lock(record_);
   EXPECT_EQ(RuxVMConn_StartConnect(info_, false, pair[0]), RUX_OK);
   RuxHandle_Unlock(record_);
   ASSERT_TRUE(PumpUntil([&] { return info_->live->socketConnection != nullptr; }));
   close(pair[1]);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
   EXPECT_EQ(RuxJob_GetError(job), RUX_E_VM_NOT_RUNNING);
   // The record must also let go of its working copy, not just fail the job.
   EXPECT_EQ(record_->workingCopy, nullptr);
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy);
}

TEST_F(RuxVMPowerTest, AWaitForADeviceEndsOnceTheConfigurationHasIt)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(nullptr, nullptr);
   RuxHandle_Lock(record_);
   // The last two arguments, 1 and 0, match the ctlrIx and ix of the drive written below.
   ASSERT_NE(RuxVM_AddDeviceWait(info_, RUX_DEVWAIT_PRESENT_A, job, RUX_DEVICETYPE_CDROM, false,
                                 1, 0),
             nullptr);
   RuxHandle_Unlock(record_);
   RuxVM_OnDeviceWaitChange(info_);
   EXPECT_FALSE(RuxJob_IsComplete(job)) << "the drive is not there yet";
   Device("#_ide1_0", {{"class", "ideDev"},
                       {"class/ideDev/ctlrIx", "1"},
                       {"class/ideDev/ix", "0"},
                       {"class/ideDev/subclass", "cdrom"}});
   // The same call as before, now with the drive in VMDB. It completes the job and takes the wait
   // off the list.
   RuxVM_OnDeviceWaitChange(info_);
   ASSERT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   EXPECT_EQ(info_->deviceWaits, nullptr);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxVMPowerTest, WaitsCompletedWithAnErrorAllEndWithIt)
{
   RuxHandle jobs[2] = {RuxJob_CreateJobWithCallback(nullptr, nullptr),
                        RuxJob_CreateJobWithCallback(nullptr, nullptr)};
   RuxHandle_Lock(record_);
   for (RuxHandle job : jobs) {
      RuxVM_AddDeviceWait(info_, RUX_DEVWAIT_ABSENT_A, job, RUX_DEVICETYPE_CDROM, false, 0, 0);
   }
   /* One without a job posts event 28 instead. */
   RuxVM_AddDeviceWait(info_, RUX_DEVWAIT_PRESENT_B, 0, RUX_DEVICETYPE_CDROM, false, 0, 0);
   RuxHandle_Unlock(record_);
   RuxVM_CompleteDeviceWaits(info_, nullptr, RUX_E_VM_NOT_RUNNING);
   for (RuxHandle job : jobs) {
      ASSERT_TRUE(RuxJob_IsComplete(job));
      EXPECT_EQ(RuxJob_GetError(job), RUX_E_VM_NOT_RUNNING);
      Rux_ReleaseHandle(job);
   }
   // Exactly 1: the two waits that have a job report through it and post no event, so only the one
   // without a job counts.
   EXPECT_EQ(gPosts[RUX_EVENTTYPE_VM_DEVICE_CHANGED], 1);
   EXPECT_EQ(info_->deviceWaits, nullptr);
}

TEST_F(RuxVMPowerTest, TheUpgradeWritesItsRequestAndEndsWithItsStatus)
{
   Set("qor/cfgVersion", "8");
   Set("qor/hwVersion", "7");
   RuxHandle job = RuxJob_CreateJobWithCallback(nullptr, nullptr);
   // A start that fails has to finish the operation itself, or the job would never complete.
   RuxOp *op = RuxOp_Alloc(42, [](RuxOp *o) {
      RuxError err = RuxOp_StartUpgrade(o);
      if (err != RUX_OK) {
         RuxOp_Finish(err, o);
      }
   }, RuxOp_CompleteJob, hostRecord_, record_, job);
   ASSERT_NE(op, nullptr);
   RuxOp_Submit(op);
   ASSERT_FALSE(RuxJob_IsComplete(job));
   ASSERT_NE(op->requestPath, nullptr);
   std::string element = op->requestPath;
   // Searching backwards from position 0 can match only at the start, so this is a test for a
   // prefix. The element must lie below the machine's upgradeJob node.
   EXPECT_EQ(element.rfind(std::string(kVm) + "qor/upgradeJob/", 0), 0u) << element;
   EXPECT_EQ(Dump(element), "run = 1\n");
   // The test answers in place of the side that serves the request. The operation notices the
   // status through the poll loop, hence the pumping on the next line.
   ASSERT_GE(Vmdb_Set(test_, (element + "status").c_str(), "done"), 0);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   Rux_ReleaseHandle(job);
}

}  // namespace
