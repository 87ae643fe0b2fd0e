/*
 * scsiPass.cpp --
 *
 *    SCSI pass-through of host devices over SG_IO (contracts in
 *    scsiPass.h).
 */
#include "qor/scsiPass.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/passthrough.h"
#include "user/msg.h"

namespace {

// Carries SCSI commands to a host device through handles that pair a transport with its private
// data. ScsiPass_Open makes such a handle over SG_IO, asks the drive for its eject and event
// abilities and polls for a medium, unless an installed opener takes over the whole call. Commands
// go through ScsiPass_Send, which runs the transport, updates the handle's media state and calls
// the completion before it returns. ScsiPass_Close ends the handle's life.
ScsiPassSettings settings;
bool setUp;
ScsiPassOpenFn opener;

int
HostSend(void *data, const uint8_t *cdb, size_t cdbLength, uint8_t *sense, uint8_t *buffer,
         uint32_t *length, int direction)
{
   // The host transport's data is the file descriptor itself, cast to a pointer, not an address.
   return ScsiPass_SgIo((int)(intptr_t)data, cdb, cdbLength, sense, SCSIPASS_SENSE_SIZE, buffer,
                        length, direction);
}

void
HostClose(void *data)
{
   (void)close((int)(intptr_t)data);
}

const ScsiPassTransport kHost = {HostSend, HostClose};

/* The Removable Medium feature (0x0003) of GET CONFIGURATION: its eject and event bits. */
void
ReadProperties(ScsiPassHandle *h)
{
   // Asks for this one feature with room for 16 bytes. The reply has an 8-byte header, so the
   // feature code sits in bytes 8 and 9, its version in byte 10 from bit 2 up (0x07 gives 1) and
   // the eject bit in byte 12.
   uint8_t cdb[10] = {0x46, 0x02, 0x00, 0x03, 0, 0, 0, 0, 16, 0};
   uint8_t reply[16] = {};
   uint8_t sense[SCSIPASS_SENSE_SIZE] = {};
   uint32_t length = sizeof reply;
   if (h->transport->send(h->data, cdb, sizeof cdb, sense, reply, &length, SCSIPASS_DIR_IN) !=
          SCSIPASS_GOOD ||
       length < 12 || reply[8] != 0x00 || reply[9] != 0x03) {
      // Both properties stay false, as calloc left them.
      return;
   }
   h->answersEjects = (reply[12] & 0x08) != 0;
   /* A drive of version 1 or later keeps media events of its own. */
   h->reportsMediaEvents = (reply[10] >> 2) >= 1;
}

}  // namespace

void
ScsiPass_Setup(void)
{
   if (setUp) {
      return;
   }
   // The parameters are read first because the two delays are taken from them. Later calls change
   // nothing.
   Passthrough_ReadSettings();
   const PassthroughParams *p = Passthrough_GetParams();
   settings.removalDelayUs = p->pollIntervalUs;
   settings.reconnectDelayUs = p->idleIntervalUs;
   int32_t period = Config_GetLong(2, "%s", SCSIPASS_SETTING_POLL_PERIOD);
   // A period of 0 or below becomes 1 second.
   settings.pollPeriodSec = period < 1 ? 1u : (uint32_t)period;
   setUp = true;
}

const ScsiPassSettings *
ScsiPass_GetSettings(void)
{
   return &settings;
}

ScsiPassOpenFn
ScsiPass_SetOpener(ScsiPassOpenFn fn)
{
   ScsiPassOpenFn old = opener;
   opener = fn;
   return old;
}

ScsiPassHandle *
ScsiPass_NewHandle(const char *name, const ScsiPassTransport *transport, void *data)
{
   auto *h = static_cast<ScsiPassHandle *>(calloc(1, sizeof(ScsiPassHandle)));
   h->name = strdup(name);
   // The table is kept by pointer and must outlive the handle; the name is the handle's own copy.
   h->transport = transport;
   h->data = data;
   h->fd = -1;
   return h;
}

int
ScsiPass_Open(const char *name, bool flag1, bool flag2, ScsiPassHandle **out)
{
   *out = nullptr;
   if (opener != nullptr) {
      return opener(name, flag1, flag2, out);
   }
   // O_NONBLOCK lets an optical drive open with no medium in it.
   int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      Log_Message("SCSI pass-through: \"%s\" does not open (%s).\n", name, strerror(errno));
      return 0;
   }
   ScsiPassHandle *h = ScsiPass_NewHandle(name, &kHost, (void *)(intptr_t)fd);
   h->fd = fd;
   ReadProperties(h);
   ScsiPass_PollMedia(h);
   *out = h;
   return SCSIPASS_OPENED;
}

void
ScsiPass_Send(ScsiPassHandle *h, const uint8_t *cdb, size_t cdbLength, uint8_t *sense,
              uint8_t *buffer, uint32_t *length, int direction, uint32_t, ScsiPassDoneFn done,
              void *context)
{
   // Clears sense left from an earlier command, so the check below cannot misread it.
   ScsiPass_StoreSense(sense, 0, 0, 0);
   int code = h->transport->send(h->data, cdb, cdbLength, sense, buffer, length, direction);
   // Opcode 0 is TEST UNIT READY. Success means a medium is there; sense key 2 with code 0x3A
   // means none. Any other outcome, such as a unit attention, leaves the last known state.
   if (cdb[0] == 0x00) {
      if (code == SCSIPASS_GOOD) {
         h->mediaPresent = true;
      } else if (code == SCSIPASS_CHECK && (sense[2] & 0xF) == 2 && sense[12] == 0x3A) {
         h->mediaPresent = false;
      }
   }
   done(context, code);
}

void
ScsiPass_StoreSense(uint8_t *sense, uint8_t key, uint8_t asc, uint8_t ascq)
{
   memset(sense, 0, SCSIPASS_SENSE_SIZE);
   if (key == 0 && asc == 0 && ascq == 0) {
      return;
   }
   // Fixed-format sense: 10 more bytes follow byte 7, making 18 in all.
   sense[0] = 0x70;
   sense[2] = key;
   sense[7] = 10;
   sense[12] = asc;
   sense[13] = ascq;
}

void
ScsiPass_PollMedia(ScsiPassHandle *h)
{
   const uint8_t cdb[6] = {};
   uint8_t sense[SCSIPASS_SENSE_SIZE];
   uint32_t length = 0;
   // The answer is left in mediaPresent, so the completion has nothing to do.
   ScsiPass_Send(h, cdb, sizeof cdb, sense, nullptr, &length, SCSIPASS_DIR_NONE, 0,
                 [](void *, int) {}, nullptr);
}

int
ScsiPass_CloseForReuse(ScsiPassHandle *h, bool preventRemoval, bool *busy)
{
   *busy = false;
   // An answer of 1 keeps the handle open and reports busy; otherwise the handle is freed and must
   // not be used again.
   if (preventRemoval &&
       Msg_Hint(1, MSG_HINT_OKCANCEL,
                "@&!*@*@(qor.scsiPass.release)The guest keeps the medium of \"%s\" locked. "
                "Let the host drive go anyway?",
                h->name) == 1) {
      *busy = true;
      return 0;
   }
   ScsiPass_Close(h, 3);
   return SCSIPASS_OPENED;
}

void
ScsiPass_Close(ScsiPassHandle *h, int)
{
   if (h == nullptr) {
      return;
   }
   if (h->transport->close != nullptr) {
      // For a host handle this closes the descriptor held in data; closing h->fd as well would
      // close it twice.
      h->transport->close(h->data);
   }
   free(h->name);
   free(h);
}

bool
ScsiPass_NeedsRawAccess(const char *fileName)
{
   struct stat st;
   // True only for an existing path that is not a block device, such as a character node; null or
   // missing names give false.
   return fileName != nullptr && stat(fileName, &st) == 0 && !S_ISBLK(st.st_mode);
}

char *
ScsiPass_DetectDrive(void)
{
   for (int i = 0; i < 8; i++) {
      char name[32];
      snprintf(name, sizeof name, "/dev/sr%d", i);
      struct stat st;
      if (stat(name, &st) == 0 && S_ISBLK(st.st_mode)) {
         // The caller owns the string and releases it with free.
         return strdup(name);
      }
   }
   return nullptr;
}

int
ScsiPass_SgIo(int fd, const uint8_t *cdb, size_t cdbLength, uint8_t *sense, size_t senseSize,
              uint8_t *buffer, uint32_t *length, int direction)
{
   uint8_t block[16] = {};
   if (cdbLength > sizeof block) {
      return SCSIPASS_FAILED;
   }
   memcpy(block, cdb, cdbLength);
   sg_io_hdr_t io = {};
   io.interface_id = 'S';
   io.cmd_len = (unsigned char)cdbLength;
   io.cmdp = block;
   io.dxfer_direction = direction == SCSIPASS_DIR_IN    ? SG_DXFER_FROM_DEV
                        : direction == SCSIPASS_DIR_OUT ? SG_DXFER_TO_DEV
                                                        : SG_DXFER_NONE;
   io.dxferp = buffer;
   io.dxfer_len = length != nullptr && buffer != nullptr ? *length : 0;
   io.sbp = sense;
   io.mx_sb_len = (unsigned char)senseSize;
   // In milliseconds, so 20 seconds.
   io.timeout = 20000;
   if (ioctl(fd, SG_IO, &io) != 0) {
      return SCSIPASS_FAILED;
   }
   // Reports what was really transferred: 16 bytes asked with 4 left over gives 12.
   if (length != nullptr) {
      *length = io.dxfer_len >= (unsigned)io.resid ? io.dxfer_len - (unsigned)io.resid : 0;
   }
   if (io.status == 0 && io.host_status == 0 && io.driver_status == 0) {
      return SCSIPASS_GOOD;
   }
   // Sense bytes written mean the device explained its refusal; without them the command counts as
   // failed.
   return io.sb_len_wr > 0 ? SCSIPASS_CHECK : SCSIPASS_FAILED;
}
