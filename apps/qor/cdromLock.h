/*
 * cdromLock.h --
 *
 *    Tray lock and eject of passthrough CD/DVD drives: PREVENT ALLOW
 *    MEDIUM REMOVAL (0x1E) with the prevent bits cleared, then for an
 *    eject START STOP UNIT (0x1B) with the load-eject bit. A command goes
 *    through the drive's direct path (SCSI pass-through on the host
 *    device) or its relay path; a test gives the drive a fake path.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   CDROM_CDB_SIZE = 12,
   CDROM_SENSE_SIZE = 18,
   CDROM_OP_PREVENT_ALLOW = 0x1E,
   CDROM_OP_START_STOP = 0x1B,
   CDROM_NOT_LOCKED = 1975,  // the drive was not locked: nothing was sent
   CDROM_COMMAND_FAILED = 1,
};

struct CdromDrive;

/* Sends one command block; 0 on success, else fills sense (key, ASC, ASCQ ...) and answers non-zero. */
typedef int (*CdromSendFn)(CdromDrive *drive, const uint8_t cdb[CDROM_CDB_SIZE],
                           uint8_t sense[CDROM_SENSE_SIZE]);

struct CdromDrive {
   const char *name;
   bool locked;        // the guest holds the medium locked
   bool relay;         // commands go through the relay path
   int fd;             // the host device, for the direct path
   CdromSendFn direct; // NULL: SCSI pass-through (SG_IO) on fd
   CdromSendFn relaySend;
   bool connectFlag;   // CdromLock_SetConnectState's value
   int (*relayRelease)(CdromDrive *drive, int stage);  // the relay lets the drive go; 0 on success
};

typedef void (*CdromDoneFn)(CdromDrive *drive, int code, void *data);

/*
 * When the drive is locked, sends PREVENT ALLOW MEDIUM REMOVAL with the
 * prevent bits cleared and clears the lock on success; done gets 0 or an
 * error code. A drive that is not locked gets done(CDROM_NOT_LOCKED) at once.
 */
void CdromLock_SetRemovable(CdromDrive *drive, CdromDoneFn done, void *data);

/* Unlocks as above, then sends START STOP UNIT with the load-eject bit; not on the relay path. */
void CdromLock_Eject(CdromDrive *drive);

/* The direct path: the command through SCSI pass-through on fd. */
int CdromLock_SendSgIo(CdromDrive *drive, const uint8_t cdb[CDROM_CDB_SIZE],
                       uint8_t sense[CDROM_SENSE_SIZE]);

struct StorageDevice;

/* Releases the lock of every passthrough drive of the VM and clears its flag. */
void CdromLock_ReleaseAll(void);

/* Stores value as the connect flag of every passthrough drive. */
void CdromLock_SetConnectState(bool value);

/*
 * Before disconnecting a passthrough drive: when its disk is busy and the
 * guest holds it locked, asks the user (yes/no) and answers 0 with
 * *answer the choice of yes; otherwise asks the drive's relay to release
 * it (stage 1, then stage 2) and answers 1 with *answer whether both
 * stages succeeded.
 */
int CdromLock_AskDisconnect(StorageDevice *dev, bool *answer);

/*
 * The removable-media eject of the storage devices: index 0 ejects the
 * medium of the first passthrough drive that is not busy and that the
 * guest has not locked; any other index ejects nothing. 0 when a medium
 * was ejected, -1 otherwise.
 */
int Storage_EjectMedia(int32_t index);

/* With state 0, starts the eject of the first passthrough drive the guest holds that is not busy. */
void CdromLock_OnPowerChange(int state);

/*
 * Reconnects a device (its own named reconnection, else
 * Device_ConnectByName), marked busy meanwhile; the connect result.
 */
int CdromLock_Reconnect(StorageDevice *dev);
