/*
 * scsiPass.h --
 *
 *    SCSI pass-through of host devices (optical drives, disks): open a
 *    host device node, send it command blocks (SG_IO), poll its medium,
 *    and let it go again. A handle carries two properties of the drive:
 *    whether this side answers its ejects (the drive can eject its own
 *    tray) and whether it reports media events itself; in the product both
 *    come from the drive's answer to GET CONFIGURATION (the Removable
 *    Medium feature), a fake drive of a test sets them.
 *
 *    Commands complete at once here (the transport is synchronous), with
 *    SCSIPASS_GOOD, SCSIPASS_CHECK (sense set) or SCSIPASS_FAILED.
 *    Everything runs on the main thread under the process-wide lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   SCSIPASS_GOOD = 1975,
   SCSIPASS_CHECK = 1983,
   SCSIPASS_FAILED = 1977,
   SCSIPASS_OPENED = 2,
   SCSIPASS_SENSE_SIZE = 18,
};

enum { SCSIPASS_DIR_NONE = 0, SCSIPASS_DIR_IN = 1, SCSIPASS_DIR_OUT = 2 };

/* The settings read once (microseconds; the media poll in seconds). */
struct ScsiPassSettings {
   uint64_t removalDelayUs;     /* 200,000 */
   uint64_t reconnectDelayUs;   /* 2,000,000 */
   uint32_t pollPeriodSec;      /* 2, at least 1 */
};
#define SCSIPASS_SETTING_POLL_PERIOD "passthrough.cdromPollPeriod"

void ScsiPass_Setup(void);
const ScsiPassSettings *ScsiPass_GetSettings(void);

/* How a handle reaches its drive: one command; the completion code. */
struct ScsiPassTransport {
   int (*send)(void *data, const uint8_t *cdb, size_t cdbLength, uint8_t *sense,
               uint8_t *buffer, uint32_t *length, int direction);
   void (*close)(void *data);
};

struct ScsiPassHandle {
   char *name;
   const ScsiPassTransport *transport;
   void *data;                  /* the transport's (the host node's descriptor here) */
   int fd;
   bool answersEjects;
   bool reportsMediaEvents;
   bool mediaPresent;           /* kept by ScsiPass_PollMedia and every TEST UNIT READY */
};

/*
 * Opens the host device name (flags as the caller's connect has them):
 * SCSIPASS_OPENED and *out, or 0. A test may put its own opener in place
 * (NULL: the host's).
 */
int ScsiPass_Open(const char *name, bool flag1, bool flag2, ScsiPassHandle **out);
typedef int (*ScsiPassOpenFn)(const char *name, bool flag1, bool flag2, ScsiPassHandle **out);
ScsiPassOpenFn ScsiPass_SetOpener(ScsiPassOpenFn opener);
/* A handle over transport (tests' fake drives). */
ScsiPassHandle *ScsiPass_NewHandle(const char *name, const ScsiPassTransport *transport,
                                   void *data);

typedef void (*ScsiPassDoneFn)(void *context, int code);
/* Sends a command block; done(context, code) runs before it returns. */
void ScsiPass_Send(ScsiPassHandle *handle, const uint8_t *cdb, size_t cdbLength, uint8_t *sense,
                   uint8_t *buffer, uint32_t *length, int direction, uint32_t flags,
                   ScsiPassDoneFn done, void *context);
/* Writes fixed-format sense (18 bytes) with key, ASC and ASCQ; key 0 clears it. */
void ScsiPass_StoreSense(uint8_t *sense, uint8_t key, uint8_t asc, uint8_t ascq);
/* The media poll: a TEST UNIT READY that updates mediaPresent. */
void ScsiPass_PollMedia(ScsiPassHandle *handle);
/*
 * The close for reuse: while the guest prevents medium removal the user
 * is asked first; a declined question sets *busy and closes nothing.
 * SCSIPASS_OPENED when closed.
 */
int ScsiPass_CloseForReuse(ScsiPassHandle *handle, bool preventRemoval, bool *busy);
/* Closes and frees the handle (mode as the caller's; NULL does nothing). */
void ScsiPass_Close(ScsiPassHandle *handle, int mode);
/* The host device test of the configuration check: a node that is not a block device. */
bool ScsiPass_NeedsRawAccess(const char *fileName);
/* The first host optical drive found (a new text), or NULL. */
char *ScsiPass_DetectDrive(void);

/* SG_IO on a host node: the completion code; sense filled on SCSIPASS_CHECK. */
int ScsiPass_SgIo(int fd, const uint8_t *cdb, size_t cdbLength, uint8_t *sense, size_t senseSize,
                  uint8_t *buffer, uint32_t *length, int direction);
