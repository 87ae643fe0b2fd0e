/*
 * floppyInt.h --
 *
 *    The floppy controller's records, shared by its files: floppyCtrl.cpp
 *    (ports and phases), floppyCmd.cpp (the command table and its
 *    execution) and floppyDrive.cpp (operations on the drives' back ends,
 *    completion, media, replay, state changes, checkpoint, creation).
 *
 *    The helpers' records (qor/devices/legacy/floppy.h) are the base: the device
 *    record starts with a FloppyDevice, whose FloppyController holds the
 *    port base, line, DMA channel, DOR, MSR, the interrupt-pending byte and
 *    the SENSE INTERRUPT STATUS state (resetStatus is its ST0, senseDue its
 *    count), and whose FloppyDrive slots are the drives' connectable
 *    descriptors. What the controller adds is here.
 */
#pragma once

#include <cstdint>

#include "qor/devices/legacy/floppy.h"
#include "qor/devices/legacy/floppyCtrl.h"
#include "qor/devices/legacy/floppyImg.h"

struct CheckpointCtx;
struct DevStatusEntry;
struct FloppyImgDrive;
struct ReplayEvent;
struct FloppyDev;

enum {
   FLOPPY_BUFFER_SIZE = 0x9000,     /* 72 sectors of 512 bytes */
   FLOPPY_CMD_BYTES = 16,

   /* doneFlags */
   FLOPPY_DONE_STARTED = 0x01,
   FLOPPY_DONE_BACKEND = 0x02,
   FLOPPY_DONE_DELIVER = 0x04,
   FLOPPY_DONE_ADVANCE = 0x08,
   FLOPPY_DONE_FATAL = 0x10,
   FLOPPY_DONE_OPEN_FAILED = 0x20,
   FLOPPY_DONE_REFUSED = 0x40,

   /* op */
   FLOPPY_OP_NONE = 0,
   FLOPPY_OP_READ = 1,
   FLOPPY_OP_WRITE = 2,
   FLOPPY_OP_READ_ID = 3,
   FLOPPY_OP_SENSE = 4,
   FLOPPY_OP_OTHER = 5,

   FLOPPY_KIND_VERIFY = 0,
   FLOPPY_KIND_TO_MEMORY = 1,
   FLOPPY_KIND_FROM_MEMORY = 2,
   FLOPPY_KIND_NONE = 3,

   /* MSR */
   FLOPPY_MSR_RQM = 0x80,
   FLOPPY_MSR_DIO = 0x40,
   FLOPPY_MSR_NDMA = 0x20,
   FLOPPY_MSR_CB = 0x10,

   FLOPPY_RESULT_DELAY_US = 1000,
   FLOPPY_WAIT_HOST_US = 25000,

   /* replayEventMask */
   FLOPPY_EVENT_COMPLETE = 0x01,
   FLOPPY_EVENT_DELAYED = 0x02,
   FLOPPY_EVENT_GEOMETRY = 0x10,
   FLOPPY_EVENT_POSTED = 0x80,

   /* replay log entry kinds */
   FLOPPY_ENTRY_CONNECT = 0,
   FLOPPY_ENTRY_COMPLETE = 1,
   FLOPPY_ENTRY_MSR = 2,
   FLOPPY_ENTRY_RESULT = 3,
   FLOPPY_ENTRY_DIR = 4,
   FLOPPY_ENTRY_DELAYED = 5,
   FLOPPY_ENTRY_DATA = 6,
   FLOPPY_ENTRY_EARLY = 7,

   FLOPPY_NAME_SIZE = 512,
   FLOPPY_TYPE_SIZE = 16,
};

struct FloppyCmdDesc {
   uint8_t code;                 /* 0xFF: the invalid-command entry */
   uint32_t paramCount;          /* command bytes, the first included */
   uint32_t resultCount;
   uint8_t noMediaOk;
};

/* A drive slot as the controller sees it. */
struct FloppyUnit {
   FloppyDrive *slot;            /* the helpers' record: descriptor, name, connected */
   uint32_t index;
   uint8_t passThrough;          /* a host floppy drive backs the slot (pass, not img) */
   DevStatusEntry *statusNode;
   uint16_t activity;            /* the status entry's counters */
   uint8_t active;
   uint8_t statusConnected;
   FloppyImgDrive *img;
   struct FloppyPassDrive *pass; /* the host-drive back end (qor/devices/legacy/floppyPass.h) */
   int32_t backendStatus;
   uint8_t inFlight;
   uint8_t present;
   uint8_t mediaPresent;
   uint8_t imageFlag;            /* the image's write protection */
   char backingType[FLOPPY_TYPE_SIZE];
   char backingName[FLOPPY_NAME_SIZE];
   int32_t sectorsPerTrack, heads, cylinders;
   int32_t geom[2];              /* the medium's type index, 0 */
   int32_t sector, head, cylinder;
   uint8_t mediaChanged;         /* 0 none, 1 connected since the last command, 2 initial */
   uint8_t trackCache;
   int32_t pendingWindow;
   int32_t guestOsType;
   FloppyDev *device;
   FloppyImgDoneFn opDone;       /* the running operation's completion */
};

struct FloppyCtrl {
   alignas(4096) uint8_t buffer[FLOPPY_BUFFER_SIZE];
   uint32_t doneFlags;
   uint32_t op;
   uint32_t opDrive;
   uint32_t backendOp;
   uint32_t opValue;
   uint32_t dmaKind;
   uint32_t expectedKind;
   uint32_t dmaAddress;
   uint32_t dmaLength;
   FloppyCmdDesc *desc;
   uint8_t cmd[FLOPPY_CMD_BYTES];
   uint8_t res[FLOPPY_CMD_BYTES];
   uint8_t rateSet;
   uint8_t effectiveRate;
   FloppyUnit *curDrive;
   FloppyDev *device;
   FloppyController *hw;         /* the helpers' part (in the device record) */
   uint8_t lastData;
   uint32_t pos;
   uint32_t sensePcn;
   const char *opName;
   uint8_t specify1, specify2, perpendicular, config2, config3;
   uint8_t opTimerPending;
   uint8_t dsrWritten, dsr;
   uint8_t replayEventMask;
   ReplayEvent *replayEvent;
   uint32_t geometryDrive;       /* the drive whose geometry event is due */
};

struct FloppyPollTimer {
   FloppyDev *device;
   uint32_t sequence;
   FloppyPollTimer *next;
};

struct FloppyDev {
   FloppyDevice base;            /* first: the descriptor and the helpers' controller */
   FloppyCtrl *ctrl;
   uint8_t busy;
   uint8_t settling;
   uint8_t synchronousCompletion;
   uint8_t allowRemovable;
   uint32_t pollPeriodMs;
   FloppyPollTimer *freeTimers;
   FloppyPollTimer *liveTimers;  /* armed, for the teardown */
   uint32_t sequence;
   int32_t minOpUs, minReadIdUs;
   int64_t opStartUs;
   FloppyUnit drives[FLOPPY_DRIVES];
   int32_t lastBackendStatus;
   uint16_t replayStream;
   uint8_t timerSaved;           /* a save took the minimum-duration timer: re-armed at resume */
   int64_t savedRemainingUs;
};

/* ---- floppyCtrl.cpp ---- */
void Floppy_ControllerReset(FloppyCtrl *c);
void Floppy_RecomputeRate(FloppyCtrl *c);
/* Raises the interrupt once (pending set; the line pulsed when DOR bit 3 allows). */
void Floppy_InterruptOnce(FloppyCtrl *c);
/* The command's end: the result phase when it has result bytes, else idle. */
void Floppy_EnterResultPhase(FloppyCtrl *c);
/* One byte to or from the device's stream while recording or replaying. */
void Floppy_ReplayByte(FloppyDev *d, uint32_t kind, uint8_t *value);

/* ---- floppyCmd.cpp ---- */
FloppyCmdDesc *Floppy_LookupCommand(uint8_t first);
FloppyCmdDesc *Floppy_InvalidCommand(void);
void Floppy_DecodeCommand(FloppyCtrl *c);
void Floppy_ExecuteCommand(FloppyCtrl *c);
void Floppy_ScheduleResult(FloppyCtrl *c);
void Floppy_ResultTimer(void *context);
void Floppy_FinishDelayed(FloppyCtrl *c);

/* ---- floppyDrive.cpp ---- */
void Floppy_PollDrives(FloppyDev *d);
void Floppy_FinishAll(FloppyDev *d);
void Floppy_ReadData(FloppyCtrl *c);
void Floppy_WriteData(FloppyCtrl *c);
void Floppy_ReadId(FloppyCtrl *c);
void Floppy_StartDataOp(FloppyCtrl *c, uint32_t code, uint32_t kind, uint32_t value);
void Floppy_SenseDriveStatus(FloppyCtrl *c);
void Floppy_RefreshMedia(FloppyDev *d, FloppyUnit *u);
void Floppy_BackendDone(int32_t status, void *device);
void Floppy_OpComplete(FloppyDev *d);
void FloppyImg_SetErrorResult(FloppyCtrl *c);
void FloppyImg_SetSuccessResult(FloppyCtrl *c, uint32_t sectors);
void Floppy_EmptyCache(FloppyUnit *u);
bool Floppy_CacheFilled(const FloppyUnit *u);
int Floppy_DriveConnect(DeviceDesc *desc, bool connect);
int Floppy_StateChange(CheckpointCtx *ctx, void *data);
int Floppy_Checkpoint(CheckpointCtx *ctx, void *data);
void Floppy_Destroy(DeviceDesc *desc);
/* The device (NULL when not created). */
FloppyDev *Floppy_Get(void);
