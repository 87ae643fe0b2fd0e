/*
 * cdromLock.cpp --
 *
 *    Tray lock and eject of passthrough CD/DVD drives (contract in
 *    cdromLock.h). A request record carries the command block and its
 *    sense data to the completion, which logs a failure and frees it.
 */
#include "qor/cdromLock.h"
#include "qor/scsiPass.h"

#include "log/log.h"
#include "misc/mem.h"


#include <cstdlib>
#include <cstring>

namespace {

struct CdromRequest {
   CdromDrive *drive;
   uint8_t cdb[CDROM_CDB_SIZE];
   uint8_t sense[CDROM_SENSE_SIZE];
   CdromDoneFn done;
   void *data;
};

int
CdromSend(CdromRequest *req)
{
   CdromDrive *d = req->drive;
   CdromSendFn send = d->relay ? d->relaySend : (d->direct != nullptr ? d->direct : CdromLock_SendSgIo);
   if (send == nullptr) {
      return CDROM_COMMAND_FAILED;
   }
   return send(d, req->cdb, req->sense);
}

void
CdromComplete(CdromRequest *req, int code)
{
   if (code != 0 && code != CDROM_NOT_LOCKED) {
      Log_Warning("CDROM: %s: command 0x%02x failed (%d), sense %02x/%02x/%02x.\n",
                  req->drive->name, req->cdb[0], code, req->sense[2] & 0x0F, req->sense[12],
                  req->sense[13]);
   }
   if (req->done != nullptr) {
      req->done(req->drive, code, req->data);
   }
   free(req);
}

void
CdromEjectAfterUnlock(CdromDrive *drive, int code, void *data)
{
   (void)data;
   (void)code;  // the tray is opened whether or not the drive was locked
   auto *req = static_cast<CdromRequest *>(MEM_CALLOC_OR_DIE(1, sizeof(CdromRequest)));
   req->drive = drive;
   req->cdb[0] = CDROM_OP_START_STOP;
   req->cdb[4] = 0x02;  // load-eject, start clear: open the tray
   CdromComplete(req, CdromSend(req));
}

}  // namespace

int
CdromLock_SendSgIo(CdromDrive *drive, const uint8_t cdb[CDROM_CDB_SIZE],
                   uint8_t sense[CDROM_SENSE_SIZE])
{
   /* Both commands are 6-byte blocks without data. */
   return ScsiPass_SgIo(drive->fd, cdb, 6, sense, CDROM_SENSE_SIZE, nullptr, nullptr,
                        SCSIPASS_DIR_NONE) == SCSIPASS_GOOD
             ? 0
             : CDROM_COMMAND_FAILED;
}

void
CdromLock_SetRemovable(CdromDrive *drive, CdromDoneFn done, void *data)
{
   auto *req = static_cast<CdromRequest *>(MEM_CALLOC_OR_DIE(1, sizeof(CdromRequest)));
   req->drive = drive;
   req->done = done;
   req->data = data;
   if (!drive->locked) {
      CdromComplete(req, CDROM_NOT_LOCKED);
      return;
   }
   req->cdb[0] = CDROM_OP_PREVENT_ALLOW;
   req->cdb[4] = 0;  // prevent bits cleared: allow removal
   int code = CdromSend(req);
   if (code == 0) {
      drive->locked = false;
   }
   CdromComplete(req, code);
}

void
CdromLock_Eject(CdromDrive *drive)
{
   if (drive->relay) {
      Log_Message("CDROM: %s: no eject through the relay.\n", drive->name);
      return;
   }
   Log_Message("CDROM: %s: ejecting.\n", drive->name);
   CdromLock_SetRemovable(drive, CdromEjectAfterUnlock, nullptr);
}
