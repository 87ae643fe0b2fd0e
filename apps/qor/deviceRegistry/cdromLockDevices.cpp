/*
 * cdromLockDevices.cpp --
 *
 *    The passthrough CD/DVD drives among the VM's storage devices: their
 *    locks released at once, the connect flag, the question before a
 *    disconnect, the eject on a power change and the reconnection of a
 *    device (contracts in cdromLock.h).
 */
#include "qor/cdromLock.h"

#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"

#include "log/log.h"
#include "user/msg.h"

namespace {

// One step of StorageDevice_ForEach: true goes on to the next device, false ends the walk.
// Releasing wants every drive, so this returns true even after a release.
bool
CdromReleaseOne(StorageDevice *dev, void *data)
{
   (void)data;
   // A device without a passthrough drive has a NULL drive, and an unlocked drive is sent no
   // command.
   if (dev->drive != nullptr && dev->drive->locked) {
      CdromLock_SetRemovable(dev->drive, nullptr, nullptr);
      dev->drive->locked = false;
   }
   return true;
}

bool
CdromSetConnectOne(StorageDevice *dev, void *data)
{
   if (dev->drive != nullptr) {
      dev->drive->connectFlag = *static_cast<const bool *>(data);
   }
   return true;
}

// Counterpart of CdromEjectFirstFree for drives the guest holds locked; the false return limits a
// power change to one eject.
bool
CdromEjectFirstHeld(StorageDevice *dev, void *data)
{
   (void)data;
   if (dev->drive == nullptr || !dev->drive->locked || StorageDevice_IsBusy(dev)) {
      return true;
   }
   CdromLock_Eject(dev->drive);
   return false;
}

bool
CdromEjectFirstFree(StorageDevice *dev, void *data)
{
   if (dev->drive == nullptr || dev->drive->locked || StorageDevice_IsBusy(dev)) {
      return true;
   }
   CdromLock_Eject(dev->drive);
   *static_cast<bool *>(data) = true;
   return false;
}

}  // namespace

// Index 0 alone reaches a drive; any other index logs and returns -1. The result is 0 once a drive
// was picked, whatever CdromLock_Eject made of it.
int
Storage_EjectMedia(int32_t index)
{
   bool ejected = false;
   if (index == 0) {
      StorageDevice_ForEach(CdromEjectFirstFree, &ejected);
   }
   Log_Message("CDROM: eject of removable device %d: %s.\n", index,
               ejected ? "ejected" : "no usable removable medium");
   return ejected ? 0 : -1;
}

void
CdromLock_ReleaseAll(void)
{
   StorageDevice_ForEach(CdromReleaseOne, nullptr);
}

void
CdromLock_SetConnectState(bool value)
{
   StorageDevice_ForEach(CdromSetConnectOne, &value);
}

// Returns 0 when the user was asked and 1 when the relay decided; the verdict itself is in
// *answer. Without a relay hook that verdict is false.
int
CdromLock_AskDisconnect(StorageDevice *dev, bool *answer)
{
   CdromDrive *drive = dev->drive;
   if (StorageDevice_IsBusy(dev) && drive->locked) {
      static const char *const names[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No",
                                          nullptr};
      int choice = Msg_QuestionF(names, 1,
                                 "@&!*@*@(qor.cdrom.lockedBusy)The guest operating system has "
                                 "locked the CD-ROM door of \"%s\" and is using it. Disconnect "
                                 "it anyway?\n",
                                 drive->name);
      *answer = choice == 0;
      return 0;
   }
   bool released = false;
   if (drive->relayRelease != nullptr) {
      released = drive->relayRelease(drive, 1) == 0;
      Log_Message("CDROM: %s: asking the relay to release the drive.\n", drive->name);
      // The call stands left of the && so that stage 2 runs even when stage 1 failed; the answer
      // is true only if both returned 0.
      released = drive->relayRelease(drive, 2) == 0 && released;
   }
   *answer = released;
   return 1;
}

void
CdromLock_OnPowerChange(int state)
{
   if (state == 0) {
      StorageDevice_ForEach(CdromEjectFirstHeld, nullptr);
   }
}

// The busy flag covers the whole reconnection, so the eject walks above pass over this device
// meanwhile.
int
CdromLock_Reconnect(StorageDevice *dev)
{
   dev->busy = true;
   int result = dev->reconnect != nullptr ? dev->reconnect(dev)
                                          : Device_ConnectByName(dev->name, true);
   dev->busy = false;
   return result;
}
