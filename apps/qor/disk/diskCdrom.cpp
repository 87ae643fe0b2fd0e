/*
 * diskCdrom.cpp --
 *
 *    The CD/DVD drives' host backing (see diskPace.h): connect and
 *    disconnect with the connect record that recording writes and
 *    replaying reads back, the image-file backing (a raw host drive is not
 *    served by this host), and the drive's checkpoint phase, which
 *    reconnects the backing after a replayed checkpoint.
 */
#include "qor/disk/diskPace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/monitor/monitor.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"

namespace {

const char *const kCdromTypes[] = {DISK_CDROM_TYPE_IMAGE, DISK_CDROM_TYPE_RAW,
                                   DISK_CDROM_TYPE_ATAPI, DISK_CDROM_TYPE_SCSI};

bool
KnownType(const char *type)
{
   for (const char *t : kCdromTypes) {
      if (type != nullptr && strcasecmp(t, type) == 0) {
         return true;
      }
   }
   return false;
}

bool
IsImage(const char *type)
{
   return type != nullptr && strcasecmp(type, DISK_CDROM_TYPE_IMAGE) == 0;
}

void *
CdromRecorder(void)
{
   static void *handle = nullptr;
   static bool open = false;
   if (!open) {
      int32_t number = 0;
      open = Monitor_GetRecorderOps()->registerModule("cdrom", nullptr, nullptr, &handle,
                                                      &number);
   }
   return handle;
}

void
Mismatch(const char *device, const char *what)
{
   Log_Message("DISK: %s: %s.\n", device, what);
   Pace_RecordingMismatch("cdrom", what);
}

void
WriteRecord(int32_t result, const char *type, const char *file)
{
   size_t nameLen = file != nullptr ? strlen(file) : 0;
   if (DISK_CDROM_RECORD_SIZE + nameLen + 1 > DISK_CDROM_RECORD_MAX) {
      nameLen = DISK_CDROM_RECORD_MAX - DISK_CDROM_RECORD_SIZE - 1;
   }
   std::string record(DISK_CDROM_RECORD_SIZE + nameLen + 1, '\0');
   memcpy(&record[32], &result, 4);
   if (type != nullptr) {
      strncpy(&record[36], type, DISK_CDROM_TYPE_SIZE - 1);
   }
   if (nameLen > 0) {
      memcpy(&record[DISK_CDROM_RECORD_SIZE], file, nameLen);
   }
   (void)Monitor_GetRecorderOps()->writeEntry(CdromRecorder(), DISK_RECORD_KIND_CDROM,
                                              reinterpret_cast<uint8_t *>(&record[0]),
                                              record.size());
}

/* The recorded connect: its result, and when connecting its type and file (terminated). */
bool
ReadRecord(const char *device, bool connect, int32_t *result, std::string *type,
           std::string *file)
{
   size_t size = 0;
   const uint8_t *r =
      Monitor_GetRecorderOps()->readEntry(CdromRecorder(), DISK_RECORD_KIND_CDROM, &size);
   if (r == nullptr || size < DISK_CDROM_RECORD_SIZE) {
      Mismatch(device, "no connect record");
      return false;
   }
   memcpy(result, r + 32, 4);
   if (!connect) {
      return true;
   }
   const char *t = reinterpret_cast<const char *>(r + 36);
   const char *f = reinterpret_cast<const char *>(r + DISK_CDROM_RECORD_SIZE);
   size_t fileRoom = size - DISK_CDROM_RECORD_SIZE;
   if (memchr(t, '\0', DISK_CDROM_TYPE_SIZE) == nullptr || fileRoom == 0 ||
       memchr(f, '\0', fileRoom) == nullptr) {
      Mismatch(device, "a connect record without its terminators");
      return false;
   }
   *type = t;
   *file = f;
   return true;
}

DiskDevice *
DeviceOf(DeviceDesc *desc)
{
   return reinterpret_cast<DiskDevice *>(desc);
}

}  // namespace

int
CdromBacking_Connect(DiskDevice *d, const char *type, const char *fileName)
{
   DiskCdrom &c = d->cdrom;
   if (c.connected) {
      return DEVICE_CONNECT_OK;
   }
   if (!IsImage(type)) {
      /* A host drive through SCSI pass-through, with its media tracking. */
      bool fresh = c.pass == nullptr;
      if (fresh) {
         c.pass = CdromPass_NewBacking(d->name);
      }
      int rc = CdromPass_Connect(c.pass, false, false, false);
      if (rc != DEVICE_CONNECT_OK && fresh) {
         /* Nothing was tracked yet: the next connect starts afresh. */
         CdromPass_FreeBacking(c.pass);
         c.pass = nullptr;
      }
      if (rc == DEVICE_CONNECT_OK) {
         c.connected = true;
         free(c.fileName);
         c.fileName = fileName != nullptr ? strdup(fileName) : nullptr;
         snprintf(c.backingName, sizeof c.backingName, "%s",
                  c.pass->backingName != nullptr ? c.pass->backingName : "");
      }
      return rc;
   }
   char *path = nullptr;
   if (fileName == nullptr || !Disk_FindFile(fileName, &path)) {
      free(path);
      path = fileName != nullptr ? strdup(fileName) : nullptr;
   }
   int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
   if (fd < 0) {
      Log_Message("DISK: %s: cannot open the image \"%s\".\n", d->name,
                  path != nullptr ? path : "");
      free(path);
      return DEVICE_CONNECT_REFUSED;
   }
   free(path);
   c.fd = fd;
   c.fileOpen = true;
   c.connected = true;
   free(c.fileName);
   c.fileName = strdup(fileName);
   snprintf(c.backingName, sizeof c.backingName, "%s", fileName);
   return DEVICE_CONNECT_OK;
}

int
CdromBacking_Disconnect(DiskDevice *d)
{
   DiskCdrom &c = d->cdrom;
   if (!c.connected) {
      return DEVICE_CONNECT_OK;
   }
   if (c.pass != nullptr && c.pass->connected) {
      int rc = CdromPass_Disconnect(c.pass);
      c.connected = c.pass->connected;
      return rc;
   }
   if (c.fileOpen && close(c.fd) != 0) {
      Log_Message("DISK: %s: the image cannot be closed.\n", d->name);
      return DEVICE_CONNECT_REPORTED;
   }
   c.fileOpen = false;
   c.connected = false;
   return DEVICE_CONNECT_OK;
}

int
Cdrom_Connect(DeviceDesc *desc, bool connect)
{
   DiskDevice *d = DeviceOf(desc);
   std::string file, type;
   if (connect) {
      char *f = Config_GetString(DISK_CDROM_FILE_DEFAULT, DISK_SLOT_FILE_FMT, d->name);
      file = f != nullptr ? f : "";
      free(f);
   }
   bool replaying = Monitor_IsReplaying();
   int32_t result;
   if (replaying) {
      result = DEVICE_CONNECT_REFUSED;
   } else if (!connect) {
      result = CdromBacking_Disconnect(d);
   } else {
      char *t = Config_GetString("", DISK_SLOT_TYPE_FMT, d->name);
      type = t != nullptr ? t : "";
      free(t);
      if (!KnownType(type.c_str())) {
         Msg_Append(DISK_MSG_CDROM_TYPE, d->name, type.c_str(), kCdromTypes[0], kCdromTypes[1],
                    kCdromTypes[2], kCdromTypes[3]);
         return DEVICE_CONNECT_REFUSED;
      }
      result = CdromBacking_Connect(d, type.c_str(), file.c_str());
   }
   int runState = Pace_GetRunState();
   if (runState != 4) {
      if (Monitor_IsRecording()) {
         WriteRecord(result, connect ? type.c_str() : nullptr, connect ? file.c_str() : nullptr);
      } else if (replaying) {
         if (!ReadRecord(d->name, connect, &result, &type, &file)) {
            return DEVICE_CONNECT_REFUSED;
         }
         if (connect) {
            Config_SetString(file.c_str(), DISK_SLOT_FILE_FMT, d->name);
            Config_SetString(type.c_str(), DISK_SLOT_TYPE_FMT, d->name);
            (void)Config_Save();
            VmVmdb_PublishConfig();
         }
      }
   } else if (replaying && connect) {
      char *t = Config_GetString("", DISK_SLOT_TYPE_FMT, d->name);
      type = t != nullptr ? t : "";
      free(t);
   }
   if (result != DEVICE_CONNECT_OK) {
      return result;
   }
   if (d->status != nullptr) {
      d->status->enabled = connect;
   }
   if (d->cdrom.onConnect != nullptr) {
      d->cdrom.onConnect(d, connect ? type.c_str() : nullptr);
   }
   if (!connect) {
      free(d->cdrom.fileName);
      d->cdrom.fileName = nullptr;
   }
   return DEVICE_CONNECT_OK;
}

int
Cdrom_CheckpointPhase(CheckpointCtx *ctx, void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   int phase = ctx != nullptr ? ctx->phase : 0;
   if (phase == CHECKPOINT_PHASE_PREPARE) {
      (void)Disk_Flush(d);
      d->cdrom.replayWhenCheckpointed = Monitor_IsReplaying();
   } else if (phase == CHECKPOINT_PHASE_FINISHING && Monitor_IsReplaying() &&
              (Monitor_Get()->modeWord() & MONITOR_MODE_REPOST_AT_FINISH) != 0 &&
              d->cdrom.fileName != nullptr) {
      char *t = Config_GetString("", DISK_SLOT_TYPE_FMT, d->name);
      std::string type = t != nullptr ? t : "";
      free(t);
      std::string file = d->cdrom.fileName;
      if (strcasecmp(type.c_str(), DISK_CDROM_TYPE_RAW) != 0) {
         (void)CdromBacking_Disconnect(d);
      }
      (void)CdromBacking_Connect(d, IsImage(type.c_str()) ? DISK_CDROM_TYPE_IMAGE
                                                          : DISK_CDROM_TYPE_RAW,
                                 file.c_str());
   }
   return Pace_CheckpointPhase(d, phase);
}
