/*
 * cdromPass.h --
 *
 *    Media tracking of a virtual CD/DVD drive backed by a host optical
 *    drive through SCSI pass-through (qor/scsiPass.h): connect and
 *    disconnect of the host backing, a filter that answers some guest
 *    commands from a media state machine and forwards the rest, and the
 *    tracking of the host's replies, so that the guest sees ejects,
 *    removals, not-ready periods, unit attentions and media events that
 *    agree, also across a disconnect and a reconnect.
 *
 *    mediaState: 1 ready, 2 ejected or disconnected, 3 being removed,
 *    4 no medium, 5 new medium to report, 6 not yet evaluated.
 *    senseState: 1 medium seen, 4 no medium seen, 6 unknown.
 *
 *       connect (state kept) ... disconnect / failed connect --> 2
 *       2 --(no disconnect time, or the reconnect delay passed)--> 5 or 4
 *       2 --eject request--> 3 --removal (delay)--> 4 --medium--> 5 --> 1
 *
 *    Everything runs on the main thread under the process-wide lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ScsiPassHandle;

enum {
   CDROMPASS_READY = 1,
   CDROMPASS_EJECTED = 2,
   CDROMPASS_REMOVING = 3,
   CDROMPASS_NO_MEDIUM = 4,
   CDROMPASS_NEW_MEDIUM = 5,
   CDROMPASS_UNKNOWN = 6,
};

#define CDROMPASS_SETTING_AUTODETECT "%s.autodetect"
#define CDROMPASS_SETTING_FIRST "%s.passthrough.vendor"
#define CDROMPASS_SETTING_SECOND "%s.passthrough.product"
#define CDROMPASS_DEFAULT_FIRST "Pelqar"
#define CDROMPASS_DEFAULT_SECOND "Host optical drive"
/* The host drive used when the slot names none. */
#define CDROMPASS_DEFAULT_NODE "/dev/cdrom"

struct CdromBacking {
   ScsiPassHandle *handle;
   char *backingName;
   char driveName[16];
   bool connected;
   bool remote;
   bool preventRemoval;
   bool newMediaPending;
   bool ejecting;
   bool ejectQueued;           /* the eject's one-shot callback is registered */
   uint32_t mediaState;
   uint32_t senseState;
   uint64_t removeStartUs;
   uint64_t disconnectUs;
   bool disconnectValid;
   bool pollRunning;
   /* The eject's action (NULL: the drive is disconnected through the device registry). */
   void (*ejectAction)(CdromBacking *backing);
};

/* A new backing of drive (mediaState 6, senseState 6). */
CdromBacking *CdromPass_NewBacking(const char *driveName);
void CdromPass_FreeBacking(CdromBacking *backing);

int CdromPass_Connect(CdromBacking *backing, bool flag1, bool flag2, bool remote);
int CdromPass_Disconnect(CdromBacking *backing);
void CdromPass_Destroy(CdromBacking *backing);
void CdromPass_Abort(CdromBacking *backing);

typedef void (*CdromPassDoneFn)(void *data, int code);
/*
 * A guest command: answered here (data length what was built; code 1975,
 * or 1983 with sense) or forwarded to the host drive; done(doneData,
 * code) runs once. Always 1.
 */
int CdromPass_Command(CdromBacking *backing, const uint8_t *cdb, size_t cdbLength,
                      uint8_t *sense, uint8_t *data, uint32_t *length, uint32_t flags,
                      void *context, CdromPassDoneFn done, void *doneData);
/*
 * The host backing a virtual drive's guest commands go to: the drive's
 * tracking when a host drive backs it (connected or not), NULL when an
 * image does or it never had a host drive.
 */
struct DiskCdrom;
CdromBacking *CdromPass_GuestBacking(const DiskCdrom *drive);
/*
 * A guest command of a virtual drive run through CdromPass_Command to its
 * end: direction SCSIPASS_DIR_*, data of *length bytes (in: the room, out:
 * the bytes to send), *length the bytes that came back; 18 bytes of fixed
 * sense are written. The completion code (1975 good, 1983 with sense).
 */
int CdromPass_RunGuest(CdromBacking *backing, const uint8_t *cdb, size_t cdbLength,
                       uint8_t *sense, uint8_t *data, uint32_t *length, int direction);
/* The media sense of the state (and its transition); sense 0/0/0 when there is none. */
void CdromPass_MediaSense(CdromBacking *backing, uint8_t *key, uint8_t *asc, uint8_t *ascq);
/* The media event of the state (and its transition) into 8 bytes. */
void CdromPass_MediaEvent(CdromBacking *backing, uint8_t out[8]);
/* The eject's one-shot poll callback (data: the backing). */
void CdromPass_RunEject(void *data);
/* The media poll's periodic callback (data: the backing). */
void CdromPass_PollTick(void *data);
/* The two name settings of the drive, each a new text (their defaults when unset). */
void CdromPass_ReadNames(const CdromBacking *backing, char **first, char **second);
/* Present host optical slots whose node needs raw access get the raw type; whether any changed. */
bool CdromConfig_FixHostTypes(void);

/* Tests: the clock in microseconds (NULL: the system timer). */
void CdromPass_SetClock(uint64_t (*now)(void));
