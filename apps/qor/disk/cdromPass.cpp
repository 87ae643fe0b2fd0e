/*
 * cdromPass.cpp --
 *
 *    Media tracking of pass-through CD/DVD drives (contracts in
 *    cdromPass.h).
 */
#include "qor/disk/cdromPass.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskSlots.h"
#include "qor/scsiPass.h"

namespace {

// Null selects the host's system timer in Now(). One clock serves every backing, and both
// removeStartUs and disconnectUs are measured with it.
uint64_t (*clockFn)(void);
// Shared by all drives, so the log line in AnswerGesn appears once per process and names whichever
// drive asked first.
bool gesnLogged;

// The GESN_CLASS values are request bits in CDB byte 4, while a reply carries the class as a
// number in the low three bits of byte 2. Class 4 (media) is therefore bit 0x10, and class 6
// (busy) is bit 0x40.
enum : uint8_t {
   OP_TEST_UNIT_READY = 0x00,
   OP_START_STOP = 0x1B,
   OP_PREVENT_ALLOW = 0x1E,
   OP_GESN = 0x4A,
   KEY_NOT_READY = 2,
   KEY_ILLEGAL = 5,
   KEY_UNIT_ATTENTION = 6,
   ASC_NO_MEDIUM = 0x3A,
   ASC_BECOMING_READY = 0x04,
   ASC_MEDIUM_CHANGED = 0x28,
   ASC_BAD_OPCODE = 0x20,
   ASC_BAD_FIELD = 0x24,
   ASC_REMOVAL_PREVENTED = 0x53,
   GESN_CLASS_MEDIA = 0x10,
   GESN_CLASS_BUSY = 0x40,
};

/* The commands answered here while there is no ready medium. */
const uint8_t kMediaCommands[] = {0x00, 0x08, 0x25, 0x28, 0x42, 0x43, 0x45,
                                  0x47, 0x4B, 0x88, 0xA8, 0xB9, 0xBE};

uint64_t
Now(void)
{
   return clockFn != nullptr ? clockFn() : Hostinfo_SystemTimerUs();
}

// A backing without a handle counts as having no medium, so callers need no null check of their
// own before asking.
bool
Medium(const CdromBacking *b)
{
   return b->handle != nullptr && b->handle->mediaPresent;
}

// Logs real transitions and stays silent when the state is unchanged. It leaves removeStartUs and
// newMediaPending alone; code that changes state must maintain those itself.
void
SetState(CdromBacking *b, uint32_t state)
{
   if (b->mediaState != state) {
      Log_Message("CD/DVD %s: media state %u -> %u.\n", b->driveName, b->mediaState, state);
      b->mediaState = state;
   }
}

// Lives on the heap from CdromPass_Command until Finish deletes it. The CDB is copied, but sense,
// data and length still belong to the caller and must stay valid until done has run.
struct Request {
   CdromBacking *backing;
   uint8_t cdb[16];
   size_t cdbLength;
   uint8_t *sense;
   uint8_t *data;
   uint32_t *length;
   CdromPassDoneFn done;
   void *doneData;
};

// Fixed-format sense: the key is the low nibble of byte 2, and the additional sense code is byte
// 12.
uint8_t Key(const uint8_t *sense) { return sense[2] & 0xF; }
bool Is(const uint8_t *sense, uint8_t key, uint8_t asc)
{
   return Key(sense) == key && sense[12] == asc;
}

// Every path through CdromPass_Complete and CdromPass_ProbeDone ends in one call of this, which is
// what makes done run once. The request is gone afterwards, so callers return without touching it.
void
Finish(Request *r, int code)
{
   r->done(r->doneData, code);
   delete r;
}

/* The probe after a media-class event reply: the senseState from its sense and the reply. */
void
CdromPass_ProbeDone(Request *r, int probeCode, const uint8_t *probeSense)
{
   CdromBacking *b = r->backing;
   uint32_t length = *r->length;
   if (length >= 2) {
      // The first two bytes are a big-endian count of the bytes after them. A header of 00 06
      // gives 6 + 2 = 8, so of 12 returned bytes just 8 are examined; a larger claim is cut to
      // what really came back.
      length = std::min<uint32_t>(length, (uint32_t)((r->data[0] << 8 | r->data[1]) + 2));
   }
   uint8_t cls = length >= 3 ? r->data[2] & 7 : 0;
   // A media-class reply needs byte 4, the event code. A shorter one is passed on as it is and
   // leaves senseState alone.
   if (length < 3 || (cls == 4 && length < 5)) {
      Finish(r, SCSIPASS_GOOD);
      return;
   }
   uint8_t event = length >= 5 ? r->data[4] & 0xF : 0;
   bool changed = false;
   // senseState holds what the guest was last told. An event in the reply already carries the
   // news, so the state just follows it; when the probe alone shows that the medium is gone, the
   // reply must be rewritten to say so.
   if (b->senseState == 1) {
      if (cls == 4 && event == 3) {
         b->senseState = 4;
      } else if (probeCode == SCSIPASS_CHECK && Is(probeSense, KEY_NOT_READY, ASC_NO_MEDIUM)) {
         b->senseState = 4;
         changed = true;
      }
   } else if (b->senseState == 4) {
      if (cls == 4 && event == 2) {
         b->senseState = 1;
      } else if (probeCode == SCSIPASS_CHECK &&
                 Is(probeSense, KEY_UNIT_ATTENTION, ASC_MEDIUM_CHANGED)) {
         b->senseState = 1;
      } else if (probeCode == SCSIPASS_GOOD) {
         // The probe succeeds although the guest still believes there is no medium, and the reply
         // holds no new-media event. Marking it changed puts one in.
         b->senseState = 1;
         changed = true;
      }
   }
   if (changed) {
      bool seen = b->senseState == 1;
      // Event 2 with status 2 announces a new medium that is present; event 3 with status 1
      // announces a removal with the tray open. The drive's own supported-class byte is kept when
      // it was returned.
      uint8_t reply[8] = {0x00, 0x06, 0x04, length >= 4 ? r->data[3] : (uint8_t)0x12,
                          (uint8_t)(seen ? 2 : 3), (uint8_t)(seen ? 2 : 1), 0, 0};
      // CDB bytes 7 and 8 hold the guest's allocation length. The copy is also limited by the
      // bytes the drive returned: an allocation of 4 yields the 4-byte header alone.
      uint32_t room = (uint32_t)(r->cdb[7] << 8 | r->cdb[8]);
      uint32_t n = std::min<uint32_t>({8u, room, *r->length});
      memcpy(r->data, reply, n);
      *r->length = n;
   }
   Finish(r, SCSIPASS_GOOD);
}

/* The tracking of a reply, then the completion. */
void
CdromPass_Complete(Request *r, int code)
{
   CdromBacking *b = r->backing;
   // Replies built by Filter come through here too. Tracking is skipped for a drive that reports
   // media events itself, and whenever no medium is present, so those results reach the guest
   // unchanged.
   if (b->handle == nullptr || b->handle->reportsMediaEvents || !Medium(b)) {
      Finish(r, code);
      return;
   }
   // The length test comes before the reads of data[2], since a refused or truncated event request
   // may have returned no bytes there.
   bool mediaGesn = r->cdb[0] == OP_GESN && (r->cdb[4] & GESN_CLASS_MEDIA) != 0 &&
                    *r->length > 2 && (r->data[2] & 7) >= 1 && (r->data[2] & 7) <= 4;
   if (mediaGesn) {
      // An event reply can miss a medium change on such a drive, so a good one is checked against
      // a TEST UNIT READY (six zero bytes) before the guest sees it.
      if (b->mediaState == CDROMPASS_READY && code == SCSIPASS_GOOD && Key(r->sense) == 0) {
         const uint8_t tur[6] = {};
         uint8_t sense[SCSIPASS_SENSE_SIZE];
         uint32_t none = 0;
         // The probe context and its sense buffer are on this stack frame. That relies on
         // ScsiPass_Send running the callback before it returns; an asynchronous transport would
         // need them on the heap. CdromPass_ProbeDone reads the sense just for a check result, so
         // it needs no clearing.
         struct Probe {
            Request *r;
            const uint8_t *sense;
         } probe{r, sense};
         ScsiPass_Send(
            b->handle, tur, sizeof tur, sense, nullptr, &none, SCSIPASS_DIR_NONE, 0,
            [](void *context, int probeCode) {
               auto *p = static_cast<Probe *>(context);
               CdromPass_ProbeDone(p->r, probeCode, p->sense);
            },
            &probe);
         return;
      }
      Finish(r, code);
      return;
   }
   if (b->mediaState == CDROMPASS_READY) {
      const uint8_t *s = r->sense;
      bool check = code == SCSIPASS_CHECK;
      switch (b->senseState) {
      case 1:
         // The guest is being told about the missing medium by this very reply, so nothing is
         // altered except the record of it.
         if (check && Is(s, KEY_NOT_READY, ASC_NO_MEDIUM)) {
            b->senseState = 4;
         }
         break;
      case 4:
         if (check && Is(s, KEY_UNIT_ATTENTION, ASC_MEDIUM_CHANGED)) {
            b->senseState = 1;
         } else if (r->cdb[0] == OP_TEST_UNIT_READY && code == SCSIPASS_GOOD) {
            /* A medium the guest has not heard of: a unit attention first. */
            b->senseState = 1;
            ScsiPass_StoreSense(r->sense, KEY_UNIT_ATTENTION, ASC_MEDIUM_CHANGED, 0);
            // The good status becomes a check condition, since the guest reads sense data only
            // after one. With senseState now 1, its next TEST UNIT READY passes through as good.
            code = SCSIPASS_CHECK;
         }
         break;
      // Nothing has been told to the guest since the backing was created or disconnected, so the
      // first clear answer sets the record without an invented unit attention.
      case 6:
         if (code == SCSIPASS_GOOD) {
            b->senseState = 1;
         } else if (check && Is(s, KEY_NOT_READY, ASC_NO_MEDIUM)) {
            b->senseState = 4;
         }
         break;
      default:
         break;
      }
   }
   Finish(r, code);
}

/* Answers with a sense triple (none: good status) and no data. */
int
AnswerSense(Request *r, uint8_t key, uint8_t asc, uint8_t ascq)
{
   ScsiPass_StoreSense(r->sense, key, asc, ascq);
   *r->length = 0;
   // A zero triple doubles as the plain success answer, which the eject paths of Filter use.
   return key == 0 && asc == 0 ? SCSIPASS_GOOD : SCSIPASS_CHECK;
}

// Asking for the sense also advances the media state, so this must run once per guest command.
int
AnswerMediaSense(Request *r)
{
   uint8_t key, asc, ascq;
   CdromPass_MediaSense(r->backing, &key, &asc, &ascq);
   return AnswerSense(r, key, asc, ascq);
}

int
AnswerGesn(Request *r)
{
   uint8_t classes = r->cdb[4];
   if (!gesnLogged) {
      gesnLogged = true;
      Log_Message("CD/DVD %s: event status requested for classes %#x.\n", r->backing->driveName,
                  classes);
   }
   uint8_t reply[8] = {};
   // Media wins when several classes are requested: 0x50 asks for media and busy and gets the
   // media event.
   if ((classes & GESN_CLASS_MEDIA) != 0) {
      CdromPass_MediaEvent(r->backing, reply);
   } else if ((classes & GESN_CLASS_BUSY) != 0) {
      // A busy-class reply (class 6) whose event bytes are zero: nothing has changed and the drive
      // is not busy.
      const uint8_t busy[8] = {0x00, 0x06, 0x06, 0x40, 0, 0, 0, 0};
      memcpy(reply, busy, sizeof reply);
   } else {
      Log_Message("CD/DVD %s: no event class of %#x is kept.\n", r->backing->driveName, classes);
      return AnswerSense(r, KEY_ILLEGAL, ASC_BAD_FIELD, 0);
   }
   uint32_t room = (uint32_t)(r->cdb[7] << 8 | r->cdb[8]);
   // The reply is cut to the guest's allocation length and to the buffer's room, so the length
   // handed back may be below 8.
   uint32_t n = std::min<uint32_t>({8u, room, *r->length});
   memcpy(r->data, reply, n);
   *r->length = n;
   ScsiPass_StoreSense(r->sense, 0, 0, 0);
   return SCSIPASS_GOOD;
}

/* The filter: true and *code when the command is answered here. */
bool
Filter(Request *r, int *code)
{
   CdromBacking *b = r->backing;
   bool medium = Medium(b);
   // The first command that finds a handle settles the initial state. A medium already there
   // starts as ready, without a unit attention.
   if (b->mediaState == CDROMPASS_UNKNOWN) {
      SetState(b, medium ? CDROMPASS_READY : CDROMPASS_NO_MEDIUM);
   }
   // After a disconnect the drive stays ejected until more than the reconnect delay has passed, so
   // a quick reconnect still shows the guest an empty drive. With a delay of 3 s, a command at 2 s
   // sees ejected and one at 4 s moves on. A medium then becomes new, not ready, so the guest is
   // told of the change.
   if (b->mediaState == CDROMPASS_EJECTED &&
       (!b->disconnectValid ||
        Now() - b->disconnectUs > ScsiPass_GetSettings()->reconnectDelayUs)) {
      SetState(b, medium ? CDROMPASS_NEW_MEDIUM : CDROMPASS_NO_MEDIUM);
   }
   uint8_t op = r->cdb[0];
   // Commands that need a medium reach the host drive only in the ready state. Others, such as
   // INQUIRY, are not in the list and fall through to the checks below.
   if (!medium || b->mediaState != CDROMPASS_READY) {
      for (uint8_t m : kMediaCommands) {
         if (m == op) {
            *code = AnswerMediaSense(r);
            return true;
         }
      }
   }
   if (op == OP_PREVENT_ALLOW && medium) {
      // Noted here and still forwarded, so the virtual lock and the host drive's lock change
      // together.
      b->preventRemoval = r->cdb[4] != 0;
      return false;
   }
   // The low two bits are start (1) and load/eject (2). The value 2 is an eject; 3 loads a medium
   // and is forwarded.
   if (op == OP_START_STOP && (r->cdb[4] & 3) == 2) {
      if (!medium) {
         // The lock must go before the sense is built. CdromPass_MediaSense then answers 02/3A/02
         // for the ejected state and moves straight on to removing; with the lock still set it
         // would stay ejected.
         b->preventRemoval = false;
         SetState(b, CDROMPASS_EJECTED);
         *code = AnswerMediaSense(r);
         return true;
      }
      // The medium has not been reported as ready yet, so the eject is played out in the state
      // machine alone and the host drive is not touched.
      if (b->mediaState != CDROMPASS_READY) {
         SetState(b, CDROMPASS_REMOVING);
         b->preventRemoval = false;
         *code = AnswerSense(r, 0, 0, 0);
         return true;
      }
      if (b->handle->answersEjects) {
         // A locked drive refuses with 05/53/02, medium removal prevented, and keeps its state.
         if (b->preventRemoval) {
            *code = AnswerSense(r, KEY_ILLEGAL, ASC_REMOVAL_PREVENTED, 2);
            return true;
         }
         // The eject runs later from the poll loop, because the disconnect it leads to gives up
         // the handle, which CdromPass_Complete still reads for this request.
         b->ejectQueued =
            Poll_AddEventCallback(CdromPass_RunEject, b, false, 0, Main_GetPollLock()) >= 0;
         *code = AnswerSense(r, 0, 0, 0);
         return true;
      }
      return false;
   }
   // The host drive answers event requests itself only if it reports media events and guest and
   // host agree that the medium is ready. In any other case the event comes from the state
   // machine.
   if (op == OP_GESN &&
       !(medium && b->handle->reportsMediaEvents && b->mediaState == CDROMPASS_READY)) {
      *code = AnswerGesn(r);
      return true;
   }
   return false;
}

void
StartPoll(CdromBacking *b)
{
   if (!b->pollRunning && !b->remote) {
      // The cast comes before the multiplication so that the product is formed in 64 bits; a
      // period of 2 s becomes 2000000 microseconds.
      int64_t period = (int64_t)ScsiPass_GetSettings()->pollPeriodSec * 1000000;
      b->pollRunning =
         Poll_AddEventCallback(CdromPass_PollTick, b, true, period, Main_GetPollLock()) >= 0;
   }
}

void
StopPoll(CdromBacking *b)
{
   // The removal repeats the function, data and periodic flag of the registration in StartPoll.
   // Change the two together.
   if (b->pollRunning) {
      (void)Poll_RemoveEventCallback(CdromPass_PollTick, b, true);
      b->pollRunning = false;
   }
}

/* The host drive's name: the detected drive, the file-name setting, or the default. */
char *
ResolveName(const CdromBacking *b, bool flag1)
{
   // The result is heap text owned by the caller, or null when detection finds no drive. flag1
   // rules out detection; a setting equal to the automatic name then falls back to
   // CDROMPASS_DEFAULT_NODE.
   char *file = Config_GetString(nullptr, DISK_SLOT_FILE_FMT, b->driveName);
   bool detect = Config_GetBool(false, CDROMPASS_SETTING_AUTODETECT, b->driveName) ||
                 (file != nullptr && strcasecmp(file, DISK_CDROM_FILE_DEFAULT) == 0);
   if (!flag1 && detect) {
      free(file);
      return ScsiPass_DetectDrive();
   }
   if (file == nullptr || *file == '\0' || strcasecmp(file, DISK_CDROM_FILE_DEFAULT) == 0) {
      free(file);
      return strdup(CDROMPASS_DEFAULT_NODE);
   }
   char *path = nullptr;
   // A relative name is looked up first. If the lookup fails, the name is used as written, and
   // opening it decides.
   if (file[0] != '/' && Disk_FindFile(file, &path)) {
      free(file);
      return path;
   }
   free(path);
   return file;
}

}  // namespace

CdromBacking *
CdromPass_NewBacking(const char *driveName)
{
   // Zeroed memory supplies the null pointers, cleared flags and zero removeStartUs that the other
   // functions take as "not set".
   auto *b = static_cast<CdromBacking *>(calloc(1, sizeof(CdromBacking)));
   snprintf(b->driveName, sizeof b->driveName, "%s", driveName);
   b->mediaState = CDROMPASS_UNKNOWN;
   b->senseState = CDROMPASS_UNKNOWN;
   return b;
}

void
CdromPass_FreeBacking(CdromBacking *b)
{
   if (b != nullptr) {
      CdromPass_Destroy(b);
      free(b);
   }
}

// A successful connect leaves mediaState alone on purpose: after a disconnect it is still ejected,
// and Filter leads the guest from there through the reconnect delay to a new medium.
int
CdromPass_Connect(CdromBacking *b, bool flag1, bool flag2, bool remote)
{
   ScsiPass_Setup();
   if (remote) {
      b->remote = true;
      Log_Message("CD/DVD %s: no remote path serves this host.\n", b->driveName);
      return DEVICE_CONNECT_REFUSED;
   }
   if (b->connected) {
      return DEVICE_CONNECT_OK;
   }
   char *name = ResolveName(b, flag1);
   if (name == nullptr) {
      Log_Message("CD/DVD %s: no host drive is found.\n", b->driveName);
      SetState(b, CDROMPASS_EJECTED);
      return DEVICE_CONNECT_REFUSED;
   }
   Log_Message("CD/DVD %s: connecting host drive \"%s\" (%d, %d).\n", b->driveName, name,
               flag1, flag2);
   ScsiPassHandle *h = nullptr;
   if (ScsiPass_Open(name, flag1, flag2, &h) != SCSIPASS_OPENED) {
      Log_Message("CD/DVD %s: host drive \"%s\" does not open.\n", b->driveName, name);
      free(name);
      // A failed open counts as an ejected drive, so the guest sees an empty tray. The name was
      // not handed to the backing and is freed here.
      SetState(b, CDROMPASS_EJECTED);
      return flag1 ? DEVICE_CONNECT_FAILED : DEVICE_CONNECT_REFUSED;
   }
   b->handle = h;
   b->connected = true;
   // From here the backing owns the name; the one from an earlier connection is released first.
   free(b->backingName);
   b->backingName = name;
   StartPoll(b);
   return DEVICE_CONNECT_OK;
}

int
CdromPass_Disconnect(CdromBacking *b)
{
   if (!b->connected) {
      ScsiPass_Close(b->handle, 3);
      b->handle = nullptr;
      return DEVICE_CONNECT_OK;
   }
   if (b->remote) {
      return DEVICE_CONNECT_REFUSED;
   }
   // The poll stops before the close so that no tick uses a handle on its way out.
   StopPoll(b);
   bool busy = false;
   int rc = ScsiPass_CloseForReuse(b->handle, b->preventRemoval, &busy);
   // The drive is still in use, so the backing keeps its handle and stays connected, and polling
   // resumes as if nothing had been asked.
   if (busy) {
      StartPoll(b);
      return DEVICE_CONNECT_REPORTED;
   }
   b->handle = nullptr;
   b->connected = false;
   Log_Message("CD/DVD %s: host drive \"%s\" disconnected.\n", b->driveName,
               b->backingName != nullptr ? b->backingName : "");
   free(b->backingName);
   b->backingName = nullptr;
   // The guest sees the disconnect as an eject. senseState starts over because the next medium may
   // be another one, and the time recorded below starts the reconnect delay.
   SetState(b, CDROMPASS_EJECTED);
   b->senseState = CDROMPASS_UNKNOWN;
   b->disconnectUs = Now();
   b->disconnectValid = true;
   // The handle has been given up whatever the close returned; its result changes just the code
   // reported.
   return rc == SCSIPASS_OPENED ? DEVICE_CONNECT_OK : DEVICE_CONNECT_REFUSED;
}

void
CdromPass_Destroy(CdromBacking *b)
{
   if (b->remote) {
      (void)Device_ConnectByName(b->driveName, false);
      return;
   }
   // Both callbacks carry this backing as their data, so they must be unregistered before
   // CdromPass_FreeBacking releases it.
   StopPoll(b);
   if (b->ejectQueued) {
      (void)Poll_RemoveEventCallback(CdromPass_RunEject, b, false);
      b->ejectQueued = false;
   }
   ScsiPass_Close(b->handle, 3);
   b->handle = nullptr;
   b->connected = false;
   free(b->backingName);
   b->backingName = nullptr;
}

void
CdromPass_Abort(CdromBacking *)
{
   /* Commands complete before CdromPass_Command returns: nothing is outstanding. */
}

int
CdromPass_Command(CdromBacking *b, const uint8_t *cdb, size_t cdbLength, uint8_t *sense,
                  uint8_t *data, uint32_t *length, uint32_t flags, void *, CdromPassDoneFn done,
                  void *doneData)
{
   Log_Message("CD/DVD %s: command %#04x (%zu bytes).\n", b->driveName, cdbLength > 0 ? cdb[0] : 0,
               cdbLength);
   // Accepts 6 to 16 bytes: the shortest SCSI command block, and the size of the array in Request.
   // Anything else gets 05/20/00 before a request exists.
   if (cdbLength <= 5 || cdbLength > 16) {
      ScsiPass_StoreSense(sense, KEY_ILLEGAL, ASC_BAD_OPCODE, 0);
      *length = 0;
      done(doneData, SCSIPASS_CHECK);
      return 1;
   }
   // Answered without advancing the state, so an ejected drive stays ejected until a handle is
   // back. Past this point Filter and ScsiPass_Send can count on a handle.
   if (b->handle == nullptr) {
      /* No host drive behind the backing: the media sense of its state. */
      ScsiPass_StoreSense(sense, KEY_NOT_READY, ASC_NO_MEDIUM, b->mediaState == CDROMPASS_EJECTED ? 2 : 0);
      *length = 0;
      done(doneData, SCSIPASS_CHECK);
      return 1;
   }
   auto *r = new Request{b, {}, cdbLength, sense, data, length, done, doneData};
   memcpy(r->cdb, cdb, cdbLength);
   int code = 0;
   if (Filter(r, &code)) {
      // Local answers take the same completion as forwarded ones, so senseState also follows what
      // the guest was told from here.
      CdromPass_Complete(r, code);
      return 1;
   }
   ScsiPass_Send(
      b->handle, r->cdb, cdbLength, sense, data, length, (int)(flags & 3), flags,
      [](void *context, int forwarded) { CdromPass_Complete(static_cast<Request *>(context), forwarded); },
      r);
   return 1;
}

CdromBacking *
CdromPass_GuestBacking(const DiskCdrom *c)
{
   return c != nullptr && c->pass != nullptr && !c->fileOpen ? c->pass : nullptr;
}

int
CdromPass_RunGuest(CdromBacking *b, const uint8_t *cdb, size_t cdbLength, uint8_t *sense,
                   uint8_t *data, uint32_t *length, int direction)
{
   // Overwritten by the completion, which writes through a pointer to this local.
   int code = -1;
   // Cleared first so that a command that stores no sense leaves zeros instead of old bytes.
   memset(sense, 0, SCSIPASS_SENSE_SIZE);
   (void)CdromPass_Command(b, cdb, cdbLength, sense, data, length, (uint32_t)direction & 3,
                           nullptr, [](void *d, int done) { *static_cast<int *>(d) = done; },
                           &code);
   /* The transport is synchronous: the completion ran before the call returned. */
   return code;
}

// Each call reports the current state and may move it one step. A medium arriving in an empty
// drive therefore reads 02/04/01 (becoming ready), then 06/28/00 (medium changed), then nothing.
void
CdromPass_MediaSense(CdromBacking *b, uint8_t *key, uint8_t *asc, uint8_t *ascq)
{
   bool medium = Medium(b);
   *key = *asc = *ascq = 0;
   switch (b->mediaState) {
   case CDROMPASS_READY:
      if (!medium) {
         *key = KEY_NOT_READY;
         *asc = ASC_NO_MEDIUM;
      }
      break;
   case CDROMPASS_EJECTED:
      *key = KEY_NOT_READY;
      *asc = ASC_NO_MEDIUM;
      *ascq = 2;
      // While the guest holds the removal lock, the state stays ejected and this answer repeats.
      if (!b->preventRemoval) {
         SetState(b, CDROMPASS_REMOVING);
      }
      break;
   case CDROMPASS_REMOVING: {
      *key = KEY_NOT_READY;
      *asc = ASC_NO_MEDIUM;
      uint64_t now = Now();
      // Zero means the removal has not been timed yet. The first query starts the clock, and the
      // first one after the delay moves to no medium, clearing the field for the next removal.
      if (b->removeStartUs == 0) {
         b->removeStartUs = now;
      } else if (now - b->removeStartUs >= ScsiPass_GetSettings()->removalDelayUs) {
         b->removeStartUs = 0;
         SetState(b, CDROMPASS_NO_MEDIUM);
      }
      break;
   }
   case CDROMPASS_NO_MEDIUM:
      *key = KEY_NOT_READY;
      if (medium) {
         *asc = ASC_BECOMING_READY;
         *ascq = 1;
         SetState(b, CDROMPASS_NEW_MEDIUM);
      } else {
         *asc = ASC_NO_MEDIUM;
      }
      break;
   case CDROMPASS_NEW_MEDIUM:
      *key = KEY_UNIT_ATTENTION;
      *asc = ASC_MEDIUM_CHANGED;
      // The sense path has used up the new-medium state, but a guest that polls events has not
      // heard of it. The flag keeps one event back for CdromPass_MediaEvent.
      b->newMediaPending = true;
      SetState(b, CDROMPASS_READY);
      break;
   default:
      *key = KEY_NOT_READY;
      *asc = ASC_NO_MEDIUM;
      break;
   }
}

// The event counterpart of CdromPass_MediaSense on the same state: each call reports and may
// advance, so a guest using both methods drives one sequence.
void
CdromPass_MediaEvent(CdromBacking *b, uint8_t out[8])
{
   bool medium = Medium(b);
   uint32_t state = b->mediaState;
   // Changes the local copy only: the event is reported as new media while mediaState remains
   // ready.
   if (state == CDROMPASS_READY && b->newMediaPending) {
      state = CDROMPASS_NEW_MEDIUM;
   }
   uint8_t code = 0, status = 0;
   switch (state) {
   case CDROMPASS_READY:
      status = medium ? 2 : 0;
      break;
   case CDROMPASS_EJECTED:
      code = 1;
      // Status bit 1 is an open tray and bit 2 a medium present. A locked drive reports the eject
      // request with its medium still in place.
      status = b->preventRemoval ? 2 : 1;
      if (!b->preventRemoval) {
         SetState(b, CDROMPASS_REMOVING);
      }
      break;
   case CDROMPASS_REMOVING:
      code = 3;
      status = 1;
      // Reporting the removal event ends the removal at once, without the delay of the sense path,
      // so its timer is cleared here as well.
      b->removeStartUs = 0;
      SetState(b, CDROMPASS_NO_MEDIUM);
      break;
   case CDROMPASS_NO_MEDIUM:
      status = 1;
      b->newMediaPending = true;
      if (medium) {
         SetState(b, CDROMPASS_NEW_MEDIUM);
      }
      break;
   case CDROMPASS_NEW_MEDIUM:
      code = 2;
      status = 2;
      // Cleared so that the new-media event is delivered once; the next call reports no change
      // with a medium present.
      b->newMediaPending = false;
      SetState(b, CDROMPASS_READY);
      break;
   default:
      status = medium ? 2 : 0;
      break;
   }
   // Layout: 00 06 counts the bytes after it, 04 is the media class, 0x10 its bit as the only
   // supported class, then event code and status.
   const uint8_t event[8] = {0x00, 0x06, 0x04, 0x10, code, status, 0, 0};
   memcpy(out, event, sizeof event);
}

void
CdromPass_RunEject(void *data)
{
   auto *b = static_cast<CdromBacking *>(data);
   // The one-shot callback has fired, so the flag is cleared before the action runs; otherwise a
   // CdromPass_Destroy reached from it would try to remove a registration that is gone.
   b->ejectQueued = false;
   b->ejecting = true;
   if (b->ejectAction != nullptr) {
      // The action may disconnect the backing but must not free it, because ejecting is written
      // after it returns.
      b->ejectAction(b);
   } else {
      (void)Device_ConnectByName(b->driveName, false);
   }
   b->ejecting = false;
}

void
CdromPass_PollTick(void *data)
{
   auto *b = static_cast<CdromBacking *>(data);
   // The handle can be null between connections, and there is then nothing to poll.
   if (b->handle != nullptr) {
      ScsiPass_PollMedia(b->handle);
   }
}

// The drive name is put into the setting name, for example "ide1:0.passthrough.vendor". The caller
// frees both texts.
void
CdromPass_ReadNames(const CdromBacking *b, char **first, char **second)
{
   *first = Config_GetString(CDROMPASS_DEFAULT_FIRST, CDROMPASS_SETTING_FIRST, b->driveName);
   *second = Config_GetString(CDROMPASS_DEFAULT_SECOND, CDROMPASS_SETTING_SECOND, b->driveName);
}

bool
CdromConfig_FixHostTypes(void)
{
   bool changed = false;
   auto check = [&changed](const char *slot) {
      // Absent slots are skipped, so their stored type is never rewritten.
      if (!Config_GetBool(false, DISK_SLOT_PRESENT_FMT, slot)) {
         return;
      }
      char *type = Config_GetString("", DISK_SLOT_TYPE_FMT, slot);
      bool host = type != nullptr && strcasecmp(type, DISK_CDROM_TYPE_ATAPI) == 0;
      free(type);
      if (!host) {
         return;
      }
      char *file = Config_GetString("", DISK_SLOT_FILE_FMT, slot);
      if (ScsiPass_NeedsRawAccess(file)) {
         Log_Warning("CD/DVD %s: \"%s\" is no block device; it is used as \"%s\".\n", slot, file,
                     DISK_CDROM_TYPE_RAW);
         // Stored in the configuration itself, so whoever reads the slot's type afterwards gets
         // the raw one. The true result tells the caller that settings were altered.
         Config_SetString(DISK_CDROM_TYPE_RAW, DISK_SLOT_TYPE_FMT, slot);
         changed = true;
      }
      free(file);
   };
   char slot[16];
   // Covers 2 x 2 IDE and 4 x 16 SCSI slots, 68 in all. The longest name, "scsi3:15", fits easily
   // in the 16-byte buffer.
   for (int c = 0; c <= 1; c++) {
      for (int u = 0; u <= 1; u++) {
         snprintf(slot, sizeof slot, "ide%d:%d", c, u);
         check(slot);
      }
   }
   for (int c = 0; c <= 3; c++) {
      for (int t = 0; t <= 15; t++) {
         snprintf(slot, sizeof slot, "scsi%d:%d", c, t);
         check(slot);
      }
   }
   return changed;
}

// Times already stored in a backing are not converted, so switch clocks before a disconnect or
// removal is being timed; otherwise the unsigned differences mix two time bases.
void
CdromPass_SetClock(uint64_t (*now)(void))
{
   clockFn = now;
}
