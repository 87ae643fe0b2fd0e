/*
 * floppyDrive.cpp --
 *
 *    The floppy controller's operations on its drives' back ends: the
 *    start of an operation with its poll timer, the track-cache read, the
 *    completion with its minimum duration, DMA and guest-memory delivery,
 *    the connection of media, the replay event and entries, state changes,
 *    the checkpoint, creation and teardown (records in floppyInt.h).
 *
 *    An operation's life:
 *
 *       idle --Floppy_StartOperation--> running (busy, opTimerPending)
 *       running --back end done at a poll: Floppy_BackendDone--> completing
 *       completing --before the minimum duration--> early (timer) --timer--> completing
 *       completing --Floppy_OpComplete--> result phase, interrupt
 *
 *    While recording, completions and the result timer become replay
 *    events, so that they happen at the same place when replayed.
 *
 *    A slot whose backing is a host floppy drive (the device type naming
 *    anything but a regular file) runs on the pass-through back end
 *    (floppyPass.h, passThrough set); every other medium on the image back
 *    end (floppyImg.h).
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "disklib/diskLib.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/dma.h"
#include "qor/devices/legacy/floppyHelpers.h"
#include "qor/devices/legacy/floppyInt.h"
#include "qor/devices/legacy/floppyPass.h"
#include "qor/disk/disk.h"
#include "qor/guestos/guestOS.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

// The machine's one controller, set by Floppy_Init and cleared by Floppy_Destroy; Floppy_Get
// returns null outside that span.
FloppyDev *theFloppy = nullptr;

const uint32_t kSector = 512;
const int kStatusKind = 1;       /* the device status list's kind of a floppy drive */
// The sizes count the header and the kind word: this one leaves four payload bytes, the next one
// eight for a status and its flags. ReplayWords does not compare its payload length with the size,
// so a longer payload needs a larger entry.
const uint32_t kEntryWord = REPLAYLOG_HEADER + 8;
const uint32_t kEntryComplete = REPLAYLOG_HEADER + 12;
const uint32_t kEntryConnect = REPLAYLOG_HEADER + 16;   /* + the name's length */
const uint32_t kEntryData = REPLAYLOG_HEADER + 8;       /* + the data's length */

typedef void (*FloppyStartFn)(FloppyUnit *u, FloppyImgDoneFn done, FloppyDev *d);

// Depth of nested Floppy_PollDrives calls; a value above 1 tells OpCompleteNow that one poll was
// entered from within another.
int pollDepth = 0;

bool
RecordingOrReplaying(void)
{
   return ReplayLog_IsRecording() || ReplayLog_IsReplaying();
}

const char *
NameOf(const FloppyUnit *u)
{
   return u->slot->name != nullptr ? u->slot->name : "floppy";
}

void
Activity(FloppyUnit *u)
{
   u->activity++;
   u->active = 1;
}

// Gathers bits until Floppy_ReplayEvent takes them, so several causes share one event. An event is
// posted when the mask was 0, and FLOPPY_EVENT_POSTED keeps it nonzero even after a completion's
// bit has been withdrawn; without that marker a second event could be posted while the first still
// waits.
void
PostEvent(FloppyCtrl *c, uint8_t bits)
{
   bool empty = c->replayEventMask == 0;
   c->replayEventMask |= (uint8_t)(FLOPPY_EVENT_POSTED | bits);
   if (empty) {
      ReplayEvent_Post(c->replayEvent, 0, 0);
   }
}

/* ---- the poll timers of running operations ---- */

void
PollTimerFired(void *context)
{
   FloppyPollTimer *t = static_cast<FloppyPollTimer *>(context);
   FloppyDev *d = t->device;
   // The record leaves the live list before the poll and joins the free list after it, so a timer
   // armed in between cannot reuse it.
   for (FloppyPollTimer **p = &d->liveTimers; *p != nullptr; p = &(*p)->next) {
      if (*p == t) {
         *p = t->next;
         break;
      }
   }
   // A timer armed for an earlier operation finds a newer sequence and does nothing. If operation
   // 7 ends early and operation 8 arms its own timer, timer 7 is merely recycled.
   if (t->sequence == d->sequence && d->busy != 0 && d->settling == 0) {
      Floppy_PollDrives(d);
   }
   t->next = d->freeTimers;
   d->freeTimers = t;
}

// Takes a record from the free list or allocates one; the records live until Floppy_Destroy. The
// new sequence number makes earlier timers stale, so none has to be cancelled when its operation
// ends.
void
ArmPollTimer(FloppyDev *d)
{
   FloppyPollTimer *t = d->freeTimers;
   if (t != nullptr) {
      d->freeTimers = t->next;
   } else {
      t = static_cast<FloppyPollTimer *>(calloc(1, sizeof *t));
      if (t == nullptr) {
         Panic("FLOPPY: no memory for a poll timer.\n");
      }
   }
   t->device = d;
   t->sequence = ++d->sequence;
   t->next = d->liveTimers;
   d->liveTimers = t;
   (void)Timer_Start(PollTimerFired, t, (int64_t)d->pollPeriodMs * 1000, 0, d->base.desc.lock, 1);
}

// Common start of reads, writes and the other back-end operations; SENSE DRIVE STATUS does without
// it. The caller must have set c->op, the transfer and doneFlags, because fn may complete the
// operation before it returns: a read served from the track cache calls Floppy_BackendDone at
// once.
void
StartOperation(const char *name, FloppyDev *d, FloppyUnit *u, FloppyStartFn fn)
{
   FloppyCtrl *c = d->ctrl;
   Activity(u);
   c->opName = name;
   if (d->synchronousCompletion == 0) {
      ArmPollTimer(d);
   }
   d->opStartUs = Time_NowUs();
   if (d->busy != 0) {
      Panic("FLOPPY: \"%s\" starts while another operation runs.\n", name);
   }
   // busy, opTimerPending and inFlight are set before fn is called. A completion inside fn clears
   // them; set afterwards, they would mark a finished operation as running.
   d->busy = 1;
   c->opTimerPending = 1;
   // A replay does not start the back end; the recorded event ends the operation instead.
   if (!ReplayLog_IsReplaying()) {
      u->inFlight = 1;
      fn(u, Floppy_BackendDone, d);
   }
   if (d->synchronousCompletion != 0) {
      Floppy_PollDrives(d);
   }
}

/* ---- DMA ---- */

/*
 * Takes the floppy channel's programmed transfer, or refuses the command
 * in order (error result, result timer, no transfer): no controller or
 * channel, a masked channel, one counting addresses down, a length beyond
 * the buffer, or another kind than the command needs (wantKind < 0: any).
 */
bool
TakeTransfer(FloppyCtrl *c, int wantKind)
{
   DmaController *dma = Dma_Get();
   uint32_t ch = c->hw->dmaChannel;
   const char *why = nullptr;
   uint32_t address = 0, length = 0, kind = 0;
   if (dma == nullptr || ch >= DMA_CHANNELS) {
      why = "no DMA channel is assigned";
   } else if (Dma_IsMasked(dma, ch)) {
      why = "its DMA channel is masked";
   } else if ((dma->ch[ch].mode & DMA_MODE_DECREMENT) != 0) {
      why = "its DMA channel counts addresses down";
   } else {
      kind = Dma_GetTransfer(dma, ch, &address, &length, nullptr);
      // Checked here because the later copies into c->buffer, from guest memory and from the track
      // cache, rely on dmaLength fitting it.
      if (length > FLOPPY_BUFFER_SIZE) {
         why = "its DMA transfer is longer than the controller's buffer";
      } else if (wantKind >= 0 && kind != (uint32_t)wantKind) {
         why = "its DMA channel is programmed for another transfer";
      }
   }
   if (why != nullptr) {
      Log_Message("FLOPPY: command 0x%02x refused: %s (%u bytes, kind %u).\n", c->cmd[0], why,
                  length, kind);
      // Reads and writes set op before they come here. Left set, it would make OpInProgress report
      // an operation that was never started.
      c->op = FLOPPY_OP_NONE;
      FloppyImg_SetErrorResult(c);
      Floppy_ScheduleResult(c);
      return false;
   }
   c->dmaAddress = address;
   c->dmaLength = length;
   c->dmaKind = kind;
   return true;
}

/* Counts the transfer on the channel, as far as the guest left it programmed for it. */
void
AdvanceDma(FloppyCtrl *c)
{
   DmaController *dma = Dma_Get();
   uint32_t ch = c->hw->dmaChannel;
   // The guest can mask or reprogram the channel while the operation runs, so it is examined
   // again. A channel counting down is passed over unless its mode bits 2 and 3 are 0, the 8237's
   // verify transfer.
   if (dma == nullptr || ch >= DMA_CHANNELS || Dma_IsMasked(dma, ch) ||
       ((dma->ch[ch].mode & DMA_MODE_DECREMENT) != 0 && ((dma->ch[ch].mode >> 2) & 3) != 0)) {
      Log_Message("FLOPPY: the DMA channel changed during the transfer; it is not advanced.\n");
      return;
   }
   uint32_t address, left;
   (void)Dma_GetTransfer(dma, ch, &address, &left, nullptr);
   // Counts no more than the channel has left: if 512 bytes were moved but the channel now holds
   // 256, it advances by 256.
   Dma_Advance(dma, ch, std::min(left, c->dmaLength));
}

// Copies the guest's data into c->buffer before the back end starts, using the address and length
// TakeTransfer stored. A failure ends the command like a refused transfer: an error result, the
// result timer, and no operation started.
bool
FromGuest(FloppyCtrl *c)
{
   if (!GuestMem_ReadPhys(c->dmaLength, c->dmaAddress, 0, c->buffer)) {
      Log_Message("FLOPPY: guest memory 0x%x (%u bytes) cannot be read.\n", c->dmaAddress,
                  c->dmaLength);
      c->op = FLOPPY_OP_NONE;
      FloppyImg_SetErrorResult(c);
      Floppy_ScheduleResult(c);
      return false;
   }
   return true;
}

/* ---- the image back end's operations ---- */

void
UnitDone(FloppyUnit *u, int32_t status, uint32_t flags)
{
   // The flags are stored before the callback, which may complete the operation at once and then
   // reads them. They are added, not assigned, so what the start has set is kept. opDone is
   // emptied before the call so that one start gives one callback.
   FloppyCtrl *c = u->device->ctrl;
   u->inFlight = 0;
   u->backendStatus = status;
   c->doneFlags |= flags;
   FloppyImgDoneFn done = u->opDone;
   u->opDone = nullptr;
   if (done != nullptr) {
      done(status, u->device);
   }
}

void
DirectReadDone(int32_t status, void *data)
{
   FloppyUnit *u = static_cast<FloppyUnit *>(data);
   FloppyCtrl *c = u->device->ctrl;
   uint32_t flags = FLOPPY_DONE_BACKEND;
   if (status >= 0) {
      // A read whose channel is programmed for another kind, such as verify, still counts the
      // channel but has nothing to deliver.
      flags |= FLOPPY_DONE_ADVANCE | (c->dmaKind == FLOPPY_KIND_TO_MEMORY ? FLOPPY_DONE_DELIVER : 0);
   } else {
      Log_Message("FLOPPY: %s: read error %d.\n", NameOf(u), status);
      // After an error the cached window is no longer relied on; the next cached read has to fetch
      // it again.
      Floppy_EmptyCache(u);
   }
   UnitDone(u, status, flags);
}

// Ends writes, READ ID, format and the other operations. It does not set FLOPPY_DONE_DELIVER: for
// those that bring data to memory, OpCompleteNow goes by expectedKind instead.
void
DataOpDone(int32_t status, void *data)
{
   FloppyUnit *u = static_cast<FloppyUnit *>(data);
   uint32_t flags = FLOPPY_DONE_BACKEND;
   if (status >= 0) {
      flags |= FLOPPY_DONE_ADVANCE;
   } else {
      Log_Message("FLOPPY: %s: operation error %d.\n", NameOf(u), status);
      Floppy_EmptyCache(u);
   }
   UnitDone(u, status, flags);
}

// Describes the running operation for either back end. The command, result and data areas are
// passed as pointers into the controller, not as copies. backendOp is handed on for READ ID and
// the other operations; a read or write passes 0, because a code from an earlier command may still
// be stored there.
FloppyImgXfer
XferOf(FloppyCtrl *c, FloppyUnit *u, uint32_t direction)
{
   FloppyImgXfer x{};
   x.cmd = c->cmd;
   x.res = c->res;
   x.buffer = c->buffer;
   x.length = c->dmaKind == FLOPPY_KIND_NONE ? 0 : c->dmaLength;
   x.direction = direction;
   x.cylinder = (uint32_t)u->cylinder;
   x.backendOp = c->op == FLOPPY_OP_OTHER || c->op == FLOPPY_OP_READ_ID ? c->backendOp : 0;
   x.dataRate = c->effectiveRate;
   return x;
}

/* The pass-through back end's kind of the running operation. */
uint32_t
PassKind(const FloppyCtrl *c)
{
   if (c->op == FLOPPY_OP_READ) {
      return FLOPPYPASS_READ;
   }
   if (c->op == FLOPPY_OP_WRITE) {
      return FLOPPYPASS_WRITE;
   }
   // 0x4D is FORMAT TRACK in MFM mode, which the pass-through back end treats as a kind of its
   // own.
   return c->op == FLOPPY_OP_OTHER && c->cmd[0] == 0x4D ? FLOPPYPASS_FORMAT : FLOPPYPASS_OTHER;
}

// Reads without the track cache. opDone is stored before the start because DirectReadDone is given
// the unit alone and finds the waiting callback there.
void
ReadDirectStart(FloppyUnit *u, FloppyImgDoneFn done, FloppyDev *d)
{
   u->opDone = done;
   FloppyImgXfer x = XferOf(d->ctrl, u, FLOPPYIMG_DIR_TO_MEMORY);
   if (u->passThrough != 0) {
      (void)FloppyPass_Start(u->pass, PassKind(d->ctrl), d->ctrl->opName, &x, DirectReadDone, u);
      return;
   }
   (void)FloppyImg_DataOp(u->img, &x, DirectReadDone, u);
}

void
DataOpStart(FloppyUnit *u, FloppyImgDoneFn done, FloppyDev *d)
{
   FloppyCtrl *c = d->ctrl;
   u->opDone = done;
   uint32_t direction = 0;
   if (c->op == FLOPPY_OP_WRITE) {
      direction = FLOPPYIMG_DIR_FROM_MEMORY;
   } else if (c->op == FLOPPY_OP_OTHER && c->expectedKind != FLOPPY_KIND_NONE) {
      // The kind is passed on as the direction unchanged, so the FLOPPY_KIND and FLOPPYIMG_DIR
      // values for both directions have to agree.
      direction = c->expectedKind;
   }
   FloppyImgXfer x = XferOf(c, u, direction);
   if (u->passThrough != 0) {
      (void)FloppyPass_Start(u->pass, PassKind(c), c->opName, &x, DataOpDone, u);
      return;
   }
   (void)FloppyImg_DataOp(u->img, &x, DataOpDone, u);
}

/* ---- the track-cache read ---- */

struct CachedReadReq {
   FloppyUnit *u;
   // 0 looks in the cache, 1 takes up the finished window read and 11 copies out of the cache. 10
   // marks state 0 as under way; a request resumed in it panics.
   int state;                    /* 0, 10, 1, 11 */
   int64_t offset;
   int32_t windowStart;
   // Completion flags gathered on the way; they replace c->doneFlags at the end.
   uint32_t doneValue;
   FloppyImgDoneFn callback;
};

void Floppy_CachedRead(CachedReadReq *r, int32_t status);

void
CachedReadResume(int32_t status, void *data)
{
   Floppy_CachedRead(static_cast<CachedReadReq *>(data), status);
}

// Serves a read from the track cache as a state machine that is entered again with the back end's
// status when a window read finishes. A hit goes through 0 and 11 and calls the callback before
// returning. A miss starts a read in state 0, returns, and goes on through 1 and 11 later.
// Reaching the end frees the request, so a caller must not touch r afterwards.
void
Floppy_CachedRead(CachedReadReq *r, int32_t status)
{
   FloppyUnit *u = r->u;
   FloppyDev *d = u->device;
   FloppyCtrl *c = d->ctrl;
   bool fail = false;
   for (bool more = true; more;) {
      more = false;
      switch (r->state) {
      case 0: {
         r->state = 10;
         r->doneValue = FLOPPY_DONE_BACKEND;
         status = FloppyImg_Refresh(u->img);
         if (status < 0 || status == 2 || status == FLOPPYIMG_MEDIUM_LOST) {
            Log_Message("FLOPPY: %s: the medium cannot be read (%d).\n", NameOf(u), status);
            // FLOPPY_DONE_FATAL makes OpCompleteNow disconnect the drive once the guest has its
            // error result; the other failures leave the drive connected.
            if (status == FLOPPYIMG_MEDIUM_LOST) {
               r->doneValue = FLOPPY_DONE_BACKEND | FLOPPY_DONE_FATAL;
            }
            status = -1;
            fail = true;
            break;
         }
         int64_t spt = u->sectorsPerTrack, heads = u->heads;
         // Sector numbers start at 1, hence the subtraction. With 18 sectors and 2 heads, cylinder
         // 1, head 0, sector 1 gives ((1 * 2 + 0) * 18 + 1) * 512 - 512 = 18432, the first byte of
         // the second cylinder.
         r->offset = ((c->cmd[2] * heads + c->cmd[3]) * spt + c->cmd[4]) * kSector - kSector;
         int32_t start, end;
         FloppyImg_GetCache(u->img, &start, &end);
         // The window runs from start up to but not including end, in bytes of the medium, and a
         // start of -1 means it is empty. Just the first wanted byte is looked for here; state 11
         // checks the length.
         if (start != -1 && r->offset >= start && r->offset < end) {
            r->state = 11;
            more = true;
            break;
         }
         int64_t cylinder = spt * heads * kSector;
         int64_t wstart = c->cmd[2] * cylinder;
         // A miss fetches from the start of the cylinder, as much as FLOPPY_BUFFER_SIZE allows but
         // not past the geometry's end, which is 1474560 for 80 cylinders of 18432 bytes. A
         // cylinder well beyond the last makes wend smaller than wstart, and 0 bytes are then
         // asked for.
         int64_t wend = std::min<int64_t>(wstart + FLOPPY_BUFFER_SIZE, u->cylinders * cylinder);
         r->windowStart = (int32_t)wstart;
         // Goes into the read as the start of the window and is used afterwards as the end of the
         // data obtained.
         u->pendingWindow = (int32_t)wstart;
         r->state = 1;
         uint8_t *buffer = FloppyImg_CacheBuffer(u->img);
         int32_t got = FloppyImg_Read(u->img, &u->pendingWindow, buffer,
                                      (uint32_t)std::max<int64_t>(wend - wstart, 0),
                                      r->callback != nullptr ? CachedReadResume : nullptr, r);
         if (r->callback != nullptr) {
            // With a callback the request now belongs to the pending read, whose completion
            // resumes and frees it. An immediate answer would break that ownership, so it panics.
            if (got != FLOPPYIMG_PENDING) {
               Panic("FLOPPY: a cached read with a completion answered %d.\n", got);
            }
            return;
         }
         status = got;
         more = true;
         break;
      }
      case 1:
         // A short read is good enough if it reaches past the wanted offset: a window from 18432
         // that ended at 20480 serves offset 18944 but not 20480. The part really read is what
         // enters the cache.
         if (status > 0 && r->offset < u->pendingWindow) {
            FloppyImg_SetCache(u->img, r->windowStart, u->pendingWindow);
            r->state = 11;
            more = true;
         } else {
            if (status > 0) {
               /* The medium is smaller than the drive's geometry: no data there. */
               Log_Message("FLOPPY: %s: the medium ends at %d, before offset %lld.\n", NameOf(u),
                           u->pendingWindow, (long long)r->offset);
            } else if (status == 0) {
               Log_Message("FLOPPY: %s: nothing read at %d.\n", NameOf(u), r->windowStart);
            } else {
               Log_Message("FLOPPY: %s: %s at %d (%d).\n", NameOf(u),
                           status == -1 ? "read error" : "host read failure", r->windowStart,
                           status);
            }
            status = -1;
            Floppy_EmptyCache(u);
            fail = true;
         }
         break;
      case 11: {
         int32_t start, end;
         FloppyImg_GetCache(u->img, &start, &end);
         int64_t at = r->offset - start;
         // Other kinds, such as verify, want no data: the range check and the copy are skipped and
         // the command still succeeds.
         if (c->dmaKind == FLOPPY_KIND_TO_MEMORY) {
            // A read that begins in the window but ends beyond it fails; no second window is
            // fetched. At 17920 in a window of 18432 bytes, 512 bytes fit and 1024 do not.
            if (at + c->dmaLength > (int64_t)(end - start)) {
               Log_Message("FLOPPY: %s: a read of %u bytes at %lld runs past the cached window.\n",
                           NameOf(u), c->dmaLength, (long long)r->offset);
               status = -1;
               fail = true;
               break;
            }
            memcpy(c->buffer, FloppyImg_CacheBuffer(u->img) + at, c->dmaLength);
            r->doneValue |= FLOPPY_DONE_DELIVER;
         }
         FloppyImg_SetSuccessResult(c, c->dmaLength / kSector);
         status = (int32_t)c->dmaLength;
         break;
      }
      default:
         Panic("FLOPPY: cached read in state %d.\n", r->state);
      }
   }
   if (fail) {
      FloppyImg_SetErrorResult(c);
   }
   c->doneFlags = r->doneValue | FLOPPY_DONE_ADVANCE;
   u->inFlight = 0;
   u->backendStatus = status;
   // Copied out because the request is freed before the callback runs. The callback can complete
   // the whole command, so the flags and inFlight are settled above it.
   FloppyImgDoneFn cb = r->callback;
   free(r);
   if (cb != nullptr) {
      cb(status, d);
   }
}

void
CachedReadStart(FloppyUnit *u, FloppyImgDoneFn done, FloppyDev *)
{
   CachedReadReq *r = static_cast<CachedReadReq *>(calloc(1, sizeof *r));
   if (r == nullptr) {
      Panic("FLOPPY: no memory for a read.\n");
   }
   r->u = u;
   r->callback = done;
   Floppy_CachedRead(r, 0);
}

/* ---- completion ---- */

void
MinTimerFired(void *context)
{
   Log_Message("FLOPPY: the operation's minimum duration has passed.\n");
   // Goes through Floppy_BackendDone so that, while recording, the delayed completion becomes a
   // logged event too. The first attempt left op and doneFlags in place, so the second one still
   // knows what to deliver.
   Floppy_BackendDone(0, context);
}

// Sends a small value through the log: recording writes the payload, replaying overwrites it in
// place, and with neither active it is left alone. Callers must use the payload after the call,
// not the value they computed before it.
void
ReplayWords(FloppyDev *d, uint32_t kind, uint32_t size, uint8_t *payload, uint32_t length)
{
   bool recording = ReplayLog_IsRecording();
   if (!recording && !ReplayLog_IsReplaying()) {
      return;
   }
   uint8_t *entry = ReplayLog_Entry(d->replayStream, size, 0);
   if (entry == nullptr) {
      return;
   }
   uint8_t *body = entry + REPLAYLOG_HEADER;
   if (recording) {
      MonitorRecord_PutWord(body, kind);
      memcpy(body + 4, payload, length);
   } else if (MonitorRecord_GetWord(body) == kind) {
      memcpy(payload, body + 4, length);
   } else {
      ReplayLog_Mismatch();
   }
   ReplayLog_EndEntry(entry, 0);
}

// Moves the finished data from c->buffer to guest memory. In a replay the back end has not run, so
// the logged bytes are put into the buffer first. The entry is as long as the transfer, so
// recording and replay must agree on dmaLength; another length is a mismatch.
void
DeliverData(FloppyDev *d)
{
   FloppyCtrl *c = d->ctrl;
   if (RecordingOrReplaying()) {
      uint32_t length = c->dmaLength;
      bool recording = ReplayLog_IsRecording();
      uint8_t *entry = ReplayLog_Entry(d->replayStream, kEntryData + length, 0);
      if (entry != nullptr) {
         uint8_t *body = entry + REPLAYLOG_HEADER;
         if (recording) {
            MonitorRecord_PutWord(body, FLOPPY_ENTRY_DATA);
            MonitorRecord_PutWord(body + 4, length);
            memcpy(body + 8, c->buffer, length);
         } else if (MonitorRecord_GetWord(body) == FLOPPY_ENTRY_DATA &&
                    MonitorRecord_GetWord(body + 4) == length) {
            memcpy(c->buffer, body + 8, length);
         } else {
            ReplayLog_Mismatch();
         }
         ReplayLog_EndEntry(entry, 0);
      }
   }
   if (!GuestMem_Write(c->dmaLength, c->dmaAddress, 0, c->buffer)) {
      Log_Message("FLOPPY: guest memory 0x%x (%u bytes) cannot be written.\n", c->dmaAddress,
                  c->dmaLength);
   }
}

void
DisconnectOnFatal(FloppyDev *d, FloppyUnit *u)
{
   (void)Floppy_DisconnectAll(0, &d->base.controller, u->slot, true);
}

// Ends the running operation, or puts its end off until the minimum duration is over. force, used
// by Floppy_FinishAll, skips the wait. For a read or write the data goes to the guest first, then
// the DMA channel is counted, the interrupt raised and the result phase opened.
void
OpCompleteNow(FloppyDev *d, bool force)
{
   FloppyCtrl *c = d->ctrl;
   c->opTimerPending = 0;
   if (pollDepth > 1) {
      Log_Message("FLOPPY: completion while the drives are polled again.\n");
      d->busy = 0;
      return;
   }
   int64_t elapsed = Time_NowUs() - d->opStartUs;
   int64_t minimum = c->op == FLOPPY_OP_READ_ID ? d->minReadIdUs
                     : c->op == FLOPPY_OP_SENSE  ? 0
                                                 : d->minOpUs;
   // With a minimum of 5000 microseconds and 1200 elapsed, the timer is set for the remaining
   // 3800. SENSE has a minimum of 0 and so is not held back.
   uint8_t early = !force && elapsed < minimum ? 1 : 0;
   // Being early depends on the host's clock, so the decision itself is logged and a replay
   // follows the recorded one.
   ReplayWords(d, FLOPPY_ENTRY_EARLY, kEntryWord, &early, 1);
   if (early != 0) {
      // busy, op and doneFlags keep their values for the second attempt. A replay starts no timer,
      // because the recorded event brings that attempt.
      c->opTimerPending = 1;
      if (!ReplayLog_IsReplaying()) {
         (void)Timer_Start(MinTimerFired, d, minimum - elapsed, 0, d->base.desc.lock, 1);
      }
      return;
   }
   d->busy = 0;
   // Taken into locals and cleared before the steps below, so that disconnecting a lost medium,
   // for one, already finds the controller idle.
   uint32_t flags = c->doneFlags;
   uint32_t op = c->op;
   c->doneFlags = 0;
   c->op = FLOPPY_OP_NONE;
   // The drive noted at the start, not curDrive: the guest can select another one through the DOR
   // while the operation runs.
   FloppyUnit *u = &d->drives[c->opDrive % FLOPPY_DRIVES];
   if ((flags & FLOPPY_DONE_DELIVER) != 0 ||
       (op == FLOPPY_OP_OTHER && c->expectedKind == FLOPPY_KIND_TO_MEMORY)) {
      DeliverData(d);
   }
   // A read or write counts the channel by its flag; an operation of the other kind that has a
   // transfer does so even after an error.
   if ((flags & FLOPPY_DONE_ADVANCE) != 0 ||
       (op == FLOPPY_OP_OTHER && c->expectedKind != FLOPPY_KIND_NONE)) {
      AdvanceDma(c);
   }
   if (op == FLOPPY_OP_READ_ID) {
      c->res[3] = (uint8_t)u->cylinder;
      c->hw->senseDue = 0;
      Floppy_ResultTimer(c);
      return;
   }
   // SENSE DRIVE STATUS ends without an interrupt; Floppy_SenseDriveStatus runs it inline and the
   // answer is in res[0]. 0x10 is the track 0 bit of ST3.
   if (op == FLOPPY_OP_SENSE) {
      if (u->cylinder == 0) {
         c->res[0] |= 0x10;
      }
      if ((flags & FLOPPY_DONE_FATAL) != 0) {
         DisconnectOnFatal(d, u);
      }
      return;
   }
   c->hw->senseDue = 0;
   Floppy_InterruptOnce(c);
   // Whatever clears desc must finish the operation first, as the reset paths of the DOR and DSR
   // do.
   if (c->desc == nullptr) {
      Log_Message("FLOPPY: completion without a command (0x%02x 0x%02x, result 0x%02x).\n",
                  c->cmd[0], c->cmd[1], c->res[0]);
      Panic("FLOPPY: an operation completed without its command.\n");
   }
   Floppy_EnterResultPhase(c);
   u->active = 0;
   // Left to the end, so that the result phase is open before the drive is taken away.
   if ((flags & FLOPPY_DONE_FATAL) != 0) {
      DisconnectOnFatal(d, u);
   }
}

/* The replay event: completions, delayed completions and media geometry. */
void
Floppy_ReplayEvent(ReplayToken token, const ReplayEventRecord *record, void *context)
{
   FloppyCtrl *c = static_cast<FloppyCtrl *>(context);
   FloppyDev *d = c->device;
   uint32_t mask;
   // A replay takes the causes from the record. Otherwise the gathered bits are used without bit
   // 7, and the mask is cleared before acting on them, so that a cause posted by the work below
   // gets an event of its own.
   if (ReplayLog_IsReplaying()) {
      mask = record != nullptr ? record->argLow : 0;
   } else {
      mask = c->replayEventMask & 0x7F;
      c->replayEventMask = 0;
      if (ReplayLog_IsRecording()) {
         ReplayEvent_Log(token, mask, 0, 1);
      }
   }
   if ((mask & FLOPPY_EVENT_COMPLETE) != 0) {
      // Both words come from the back end, which does not run in a replay, so they are logged and
      // put back before the completion reads them.
      uint32_t words[2] = {(uint32_t)d->lastBackendStatus, c->doneFlags};
      ReplayWords(d, FLOPPY_ENTRY_COMPLETE, kEntryComplete, reinterpret_cast<uint8_t *>(words),
                  sizeof words);
      d->lastBackendStatus = (int32_t)words[0];
      c->doneFlags = words[1];
      Floppy_OpComplete(d);
   }
   if ((mask & FLOPPY_EVENT_DELAYED) != 0) {
      // The medium state, the descriptor's two values and the first result byte are fixed by the
      // log before the delayed result is finished, so the host's own media state does not steer a
      // replay.
      uint8_t bytes[4] = {c->curDrive->mediaPresent, 0, 0, c->res[0]};
      if (c->desc != nullptr) {
         bytes[1] = c->desc->noMediaOk;
         bytes[2] = (uint8_t)c->desc->resultCount;
      }
      ReplayWords(d, FLOPPY_ENTRY_DELAYED, kEntryWord, bytes, sizeof bytes);
      c->curDrive->mediaPresent = bytes[0];
      if (c->desc != nullptr) {
         c->desc->noMediaOk = bytes[1];
         c->desc->resultCount = bytes[2];
      }
      c->res[0] = bytes[3];
      Floppy_FinishDelayed(c);
   }
   if ((mask & FLOPPY_EVENT_GEOMETRY) != 0) {
      FloppyController *hw = c->hw;
      FloppyUnit *u = &d->drives[c->geometryDrive % FLOPPY_DRIVES];
      uint32_t saved = hw->currentDrive;
      // Floppy_ReplayDriveState is given the controller alone, so the drive concerned is selected
      // for the call and the guest's selection is put back afterwards. The slot's five values
      // carry the geometry there and back.
      hw->currentDrive = u->index;
      FloppyDrive *slot = u->slot;
      slot->values[0] = (uint32_t)u->geom[0];
      slot->values[1] = (uint32_t)u->geom[1];
      slot->values[2] = (uint32_t)u->sectorsPerTrack;
      slot->values[3] = (uint32_t)u->heads;
      slot->values[4] = (uint32_t)u->cylinders;
      Floppy_ReplayDriveState(hw);
      u->geom[0] = (int32_t)slot->values[0];
      u->geom[1] = (int32_t)slot->values[1];
      u->sectorsPerTrack = (int32_t)slot->values[2];
      u->heads = (int32_t)slot->values[3];
      u->cylinders = (int32_t)slot->values[4];
      hw->currentDrive = saved;
   }
}

/* ---- media ---- */

char *
Floppy_ResolveImageName(FloppyUnit *u, const char *type, bool *noneDetected)
{
   // Returns an allocated name that the caller frees, or null. With autodetection slot i takes the
   // host's floppy drive number i counted from 0, so slot 1 needs two drives. Finding too few sets
   // noneDetected, which keeps this case apart from a missing file name.
   uint32_t i = u->index;
   *noneDetected = false;
   if (strcmp(type, FLOPPY_TYPE_DEVICE) == 0 && Config_GetBool(false, FLOPPY_SETTING_AUTODETECT, i)) {
      HostDeviceRecord *list = nullptr;
      char *found = nullptr;
      if (HostDeviceInfo_FindHostFloppies(0, &list)) {
         HostDeviceRecord *r = list;
         for (uint32_t k = 0; r != nullptr && k < i; k++) {
            r = HostDeviceRecord_Next(r);
         }
         if (r != nullptr && r->path != nullptr) {
            found = strdup(r->path);
         }
      }
      HostDeviceInfo_FreeList(list);
      *noneDetected = found == nullptr;
      return found;
   }
   char fallback[32];
   snprintf(fallback, sizeof fallback, FLOPPY_DEFAULT_DEVICE_FMT, i);
   char *name = Config_GetString(fallback, FLOPPY_SETTING_FILE_NAME, i);
   if (name != nullptr && strcmp(type, FLOPPY_TYPE_FILE) == 0 && name[0] != '\0' &&
       name[0] != '/') {
      char *dir = Config_GetDirCopy();
      if (dir != nullptr) {
         // The 2 covers the slash and the terminator: "/vm" and "a.img" need 3 + 5 + 2 = 10 bytes.
         // Without memory for it the relative name is used as it is.
         size_t n = strlen(dir) + strlen(name) + 2;
         char *full = static_cast<char *>(malloc(n));
         if (full != nullptr) {
            snprintf(full, n, "%s/%s", dir, name);
            free(name);
            name = full;
         }
         free(dir);
      }
   }
   return name;
}

/* The replayed connection: type, name and track-cache flag back into the settings. */
bool
ReplayedConnection(FloppyUnit *u, char *type, size_t typeSize, char **name, uint8_t *cache)
{
   size_t size = 0;
   const uint8_t *e = ReplayLog_NextEntry(u->device->replayStream, &size);
   if (e == nullptr || size < kEntryConnect ||
       MonitorRecord_GetWord(e + REPLAYLOG_HEADER) != FLOPPY_ENTRY_CONNECT) {
      ReplayLog_Mismatch();
      return false;
   }
   // This pointer stands four bytes into RecordConnection's body, which has the cache flag at 4,
   // the type at 5 in up to ten bytes and the name at 15. The 15 bytes and the name's terminator
   // make up the 16 in kEntryConnect, so the rest of the size is the length of the name.
   const uint8_t *body = e + REPLAYLOG_HEADER + 4;
   *cache = body[0];
   memset(type, 0, typeSize);
   memcpy(type, body + 1, std::min<size_t>(10, typeSize - 1));
   size_t nameLength = size - kEntryConnect;
   *name = static_cast<char *>(calloc(1, nameLength + 1));
   if (*name == nullptr) {
      return false;
   }
   memcpy(*name, body + 11, nameLength);
   // The settings take the recorded values as well, because a later disconnect reads the type from
   // them again.
   Config_SetString(type, FLOPPY_SETTING_FILE_TYPE, u->index);
   Config_SetString(*name, FLOPPY_SETTING_FILE_NAME, u->index);
   Config_SetBool(*cache != 0, FLOPPY_SETTING_TRACK_CACHE, u->index);
   (void)Config_Save();
   return true;
}

void
RecordConnection(FloppyUnit *u, const char *type, const char *name, uint8_t cache)
{
   size_t length = strlen(name);
   uint8_t *entry = ReplayLog_Entry(u->device->replayStream, kEntryConnect + (uint32_t)length, 0);
   if (entry == nullptr) {
      return;
   }
   uint8_t *body = entry + REPLAYLOG_HEADER;
   MonitorRecord_PutWord(body, FLOPPY_ENTRY_CONNECT);
   body[4] = cache;
   memcpy(body + 5, type, std::min<size_t>(strlen(type), 10));
   memcpy(body + 15, name, length + 1);
   ReplayLog_EndEntry(entry, 0);
}

// Connecting takes type, name and cache flag from the log in a replay, or from the settings when
// there is no usable entry; they are checked before the unit stores them. busy is set throughout
// and has to be cleared on each way out, or OpInProgress would go on reporting a running
// operation. A host drive is let go by DisconnectPass, not here.
int
Floppy_ConnectImage(FloppyUnit *u, FloppyDev *d, bool connect, bool log)
{
   FloppyCtrl *c = d->ctrl;
   uint32_t i = u->index;
   d->busy = 1;
   char type[FLOPPY_TYPE_SIZE] = {};
   char *name = nullptr;
   uint8_t cache = 1;
   bool replayed = false;
   if (ReplayLog_IsReplaying() && connect) {
      replayed = ReplayedConnection(u, type, sizeof type, &name, &cache);
   }
   if (!replayed) {
      char *t = Config_GetString(FLOPPY_TYPE_DEVICE, FLOPPY_SETTING_FILE_TYPE, i);
      snprintf(type, sizeof type, "%s", t != nullptr ? t : "");
      free(t);
      bool noneDetected = false;
      // A disconnect uses the name stored when the medium was connected, as the setting may have
      // changed since.
      name = connect ? Floppy_ResolveImageName(u, type, &noneDetected) : strdup(u->backingName);
      if (noneDetected) {
         Log_Message("FLOPPY: %s: no host floppy drive was detected.\n", NameOf(u));
         free(name);
         d->busy = 0;
         return DEVICE_CONNECT_REFUSED;
      }
      cache = Config_GetBool(true, FLOPPY_SETTING_TRACK_CACHE, i) ? 1 : 0;
   }
   int result = DEVICE_CONNECT_OK;
   if (connect && (name == nullptr || name[0] == '\0')) {
      Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_NO_NAME, NameOf(u));
      result = DEVICE_CONNECT_REFUSED;
   } else if (strcmp(type, FLOPPY_TYPE_FILE) != 0 && strcmp(type, FLOPPY_TYPE_DEVICE) != 0) {
      Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_BAD_TYPE, NameOf(u), type);
      result = DEVICE_CONNECT_REFUSED;
   } else if (name != nullptr && strlen(name) >= FLOPPY_NAME_SIZE) {
      // Refused rather than shortened: a name cut to fit backingName could open another file.
      Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_NAME_LONG, NameOf(u));
      result = DEVICE_CONNECT_FAILED;
   }
   if (result != DEVICE_CONNECT_OK) {
      free(name);
      d->busy = 0;
      return result;
   }
   // Recorded before the medium is opened, so that a replay meets the same attempt even if opening
   // fails. A disconnect, or a call with log false, writes no entry.
   if (ReplayLog_IsRecording() && log && connect) {
      RecordConnection(u, type, name, cache);
   }
   snprintf(u->backingType, sizeof u->backingType, "%s", type);
   snprintf(u->backingName, sizeof u->backingName, "%s", name != nullptr ? name : "");
   free(name);
   u->trackCache = cache;
   if (connect) {
      int32_t spt = 18, heads = 2, typeIndex = 0;
      bool ok;
      if (strcmp(type, FLOPPY_TYPE_DEVICE) == 0 && FloppyPass_IsHostDrive(u->backingName)) {
         char *why = nullptr;
         if (!FloppyPass_Open(u->pass, u->backingName, &spt, &heads, &typeIndex, &why)) {
            Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_HOST_DRIVE, NameOf(u), why != nullptr ? why : "");
            free(why);
            d->busy = 0;
            return DEVICE_CONNECT_REFUSED;
         }
         u->passThrough = 1;
         ok = true;
      } else if (strcmp(type, FLOPPY_TYPE_DEVICE) == 0) {
         /* A regular file named as a device is read as an image. */
         ok = FloppyImg_OpenDevice(u->img, u->backingName, &spt, &heads, &typeIndex);
      } else {
         u->imageFlag = Config_GetBool(false, FLOPPY_SETTING_WRITE_PROTECT, i) ? 1 : 0;
         u->trackCache = 0;   /* image files are read directly */
         ok = FloppyImg_OpenFile(u->img, u->backingName, u->imageFlag != 0, &spt, &heads,
                                 &typeIndex);
      }
      if (!ok) {
         // Turned into a message and a refusal further down, where the flag is cleared again so
         // that no later completion finds it.
         c->doneFlags |= FLOPPY_DONE_OPEN_FAILED;
      } else {
         u->sectorsPerTrack = spt;
         u->heads = heads;
         u->geom[0] = typeIndex;
         u->geom[1] = 0;
         // The geometry found in an image file goes through the log as an event, which gives a
         // replay the recorded numbers.
         if (ReplayLog_IsRecording() && strcmp(type, FLOPPY_TYPE_FILE) == 0) {
            c->geometryDrive = i;
            PostEvent(c, FLOPPY_EVENT_GEOMETRY);
         }
      }
   } else {
      FloppyImg_Close(u->img);
   }
   if ((c->doneFlags & FLOPPY_DONE_OPEN_FAILED) != 0) {
      c->doneFlags = 0;
      Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_OPEN, NameOf(u), u->backingName);
      d->busy = 0;
      return DEVICE_CONNECT_REFUSED;
   }
   d->busy = 0;
   u->mediaPresent = connect ? 1 : 0;
   u->statusConnected = connect ? 1 : 0;
   return DEVICE_CONNECT_OK;
}

/* A host drive let go: the guest sees the slot as never connected. */
void
DisconnectPass(FloppyUnit *u)
{
   FloppyPass_Disconnect(u->pass);
   u->mediaChanged = 2;
   u->passThrough = 0;
   u->statusConnected = 0;
}

/* A drive's medium out, outside the registry (state changes, teardown). */
void
DropMedia(FloppyUnit *u)
{
   FloppyDev *d = u->device;
   if (u->passThrough != 0) {
      DisconnectPass(u);
      u->mediaPresent = 0;
      u->slot->connected = 0;
      d->ctrl->doneFlags = 0;
   } else if (Floppy_ConnectImage(u, d, false, false) == DEVICE_CONNECT_OK) {
      u->mediaPresent = 0;
      u->slot->connected = 0;
      d->ctrl->doneFlags = 0;
   }
}

// Prepares one slot with the geometry of a 1.44 MB disk: 80 * 2 * 18 * 512 = 1474560 bytes. The
// replay stream must be open already, as it is copied into the slot. By default slot 0 alone is
// present.
void
Floppy_InitDrive(FloppyDev *d, uint32_t i)
{
   FloppyUnit *u = &d->drives[i];
   FloppyDrive *slot = &d->base.controller.drives[i];
   u->slot = slot;
   u->index = i;
   u->device = d;
   u->sectorsPerTrack = 18;
   u->heads = 2;
   u->cylinders = 80;
   u->mediaChanged = 2;
   u->trackCache = 1;
   u->guestOsType = GuestOS_GetConfigured();
   // Both back ends are created even for an absent slot: the guest can select any of the four
   // through the DOR, and an error result is then built by that slot's image back end.
   u->img = FloppyImg_Create(i);
   u->pass = FloppyPass_Create(i);
   slot->unit = (uint8_t)i;
   slot->replayStream = d->replayStream;
   u->present = Config_GetBool(i == 0, FLOPPY_SETTING_PRESENT, i) ? 1 : 0;
   if (u->present == 0) {
      return;
   }
   char name[32];
   snprintf(name, sizeof name, FLOPPY_DRIVE_NAME_FMT, i);
   slot->name = strdup(name);
   slot->desc.name = slot->name;
   slot->desc.lock = d->base.desc.lock;
   slot->desc.remove = Floppy_RemoveDrive;
   slot->desc.connect = Floppy_DriveConnect;
   slot->desc.moduleData = u;
   u->statusNode = DevStatus_Add(slot->name, slot->name, kStatusKind, 0);
   // Left to the end, when the descriptor is complete, since the registry may use its operations
   // from here on.
   Device_Register(&slot->desc);
}

}  // namespace

/* ---- the controller's calls ---- */

FloppyDev *
Floppy_Get(void)
{
   return theFloppy;
}

void
FloppyImg_SetErrorResult(FloppyCtrl *c)
{
   FloppyImg_FillResult(c->curDrive->img, c->cmd, c->res, false, 0);
}

void
FloppyImg_SetSuccessResult(FloppyCtrl *c, uint32_t sectors)
{
   FloppyImg_FillResult(c->curDrive->img, c->cmd, c->res, true, sectors);
}

void
Floppy_EmptyCache(FloppyUnit *u)
{
   FloppyImg_SetCache(u->img, -1, -1);
}

bool
Floppy_CacheFilled(const FloppyUnit *u)
{
   int32_t start, end;
   FloppyImg_GetCache(u->img, &start, &end);
   return start != -1;
}

// Gives the back ends the chance to report finished work; completions can run from inside these
// calls. An image drive with an operation in flight is polled even without a medium, so that its
// completion is not lost.
void
Floppy_PollDrives(FloppyDev *d)
{
   pollDepth++;
   for (FloppyUnit &u : d->drives) {
      if (u.passThrough != 0) {
         (void)FloppyPass_Poll(u.pass);
      } else if (u.mediaPresent != 0 || u.inFlight != 0) {
         (void)FloppyImg_Poll(u.img);
      }
   }
   pollDepth--;
}

// Ends the running operation at once, for resets and teardown. settling turns away a nested call
// and keeps poll timers from polling meanwhile. If opTimerPending is still set after the poll,
// whether the operation waited for its back end or for its minimum duration, it is completed by
// force.
void
Floppy_FinishAll(FloppyDev *d)
{
   if (d->settling != 0) {
      return;
   }
   d->settling = 1;
   Floppy_PollDrives(d);
   d->settling = 0;
   FloppyCtrl *c = d->ctrl;
   if (c->opTimerPending != 0) {
      (void)Timer_Cancel(MinTimerFired, d, 0);
      if (RecordingOrReplaying()) {
         // The completion is done right here, so an event already posted must not do it again; the
         // event still runs for its other bits.
         c->replayEventMask &= (uint8_t)~FLOPPY_EVENT_COMPLETE;
      }
      OpCompleteNow(d, true);
   }
}

// Meeting point of the back ends' completions and the minimum-duration timer. Recording puts the
// completion off to the replay event, which gives it a logged place; a replay ignores it, because
// the recorded event drives it; otherwise it happens at once.
void
Floppy_BackendDone(int32_t status, void *device)
{
   FloppyDev *d = static_cast<FloppyDev *>(device);
   d->lastBackendStatus = status;
   if (ReplayLog_IsRecording()) {
      PostEvent(d->ctrl, FLOPPY_EVENT_COMPLETE);
      return;
   }
   if (ReplayLog_IsReplaying()) {
      return;
   }
   Floppy_OpComplete(d);
}

void
Floppy_OpComplete(FloppyDev *d)
{
   OpCompleteNow(d, false);
}

void
Floppy_ReadData(FloppyCtrl *c)
{
   FloppyDev *d = c->device;
   // Bit 0 of the second SPECIFY byte selects non-DMA mode. The data moves by DMA alone here, so
   // the command ends with an error result.
   if ((c->specify2 & 1) != 0) {
      FloppyImg_SetErrorResult(c);
      Floppy_ScheduleResult(c);
      return;
   }
   c->op = FLOPPY_OP_READ;
   c->opDrive = c->curDrive->index;
   // -1 accepts any kind of transfer, so a channel programmed for verify reads without delivering
   // data.
   if (!TakeTransfer(c, -1)) {
      return;
   }
   c->expectedKind = c->dmaKind;
   c->doneFlags = FLOPPY_DONE_STARTED;
   /* A host drive's reads go straight to it: its driver keeps its own track buffer. */
   bool cached = c->curDrive->trackCache != 0 && c->curDrive->passThrough == 0;
   StartOperation("read", d, c->curDrive, cached ? CachedReadStart : ReadDirectStart);
}

void
Floppy_WriteData(FloppyCtrl *c)
{
   FloppyDev *d = c->device;
   if ((c->specify2 & 1) != 0) {
      FloppyImg_SetErrorResult(c);
      Floppy_ScheduleResult(c);
      return;
   }
   c->op = FLOPPY_OP_WRITE;
   c->opDrive = c->curDrive->index;
   // The order matters: TakeTransfer stores and bounds the address and length that FromGuest
   // copies by.
   if (!TakeTransfer(c, FLOPPY_KIND_FROM_MEMORY) || !FromGuest(c)) {
      return;
   }
   c->expectedKind = c->dmaKind;
   c->doneFlags = FLOPPY_DONE_STARTED;
   StartOperation("write", d, c->curDrive, DataOpStart);
}

void
Floppy_ReadId(FloppyCtrl *c)
{
   FloppyUnit *u = c->curDrive;
   // For other formats the answer is built from the drive's own position without asking a back
   // end. The size code 2 stands for 128 << 2 = 512 bytes.
   if (u->sectorsPerTrack != 18) {
      Log_Message("FLOPPY: READ ID of %s with %d sectors per track, %d heads: made up.\n",
                  NameOf(u), u->sectorsPerTrack, u->heads);
      c->res[0] = c->cmd[1] & 7;
      c->res[1] = 0;
      c->res[2] = 0;
      c->res[3] = (uint8_t)u->cylinder;
      c->res[4] = (uint8_t)u->head;
      c->res[5] = (uint8_t)u->sector;
      c->res[6] = 2;
      Floppy_ScheduleResult(c);
      return;
   }
   c->op = FLOPPY_OP_READ_ID;
   c->opDrive = u->index;
   c->backendOp = 72;
   c->opValue = 0;
   // READ ID moves no data; what an earlier command left is cleared so that neither XferOf nor the
   // completion acts on it.
   c->dmaAddress = 0;
   c->dmaLength = 0;
   c->dmaKind = FLOPPY_KIND_NONE;
   c->expectedKind = FLOPPY_KIND_NONE;
   c->doneFlags = FLOPPY_DONE_STARTED;
   StartOperation("read id", c->device, u, DataOpStart);
}

// Starts a command that the back end carries out by its code. kind says which way data must move,
// and the DMA channel has to be programmed to match; with FLOPPY_KIND_NONE the channel is not
// looked at. op is set after these checks, so a refused command leaves no operation behind.
void
Floppy_StartDataOp(FloppyCtrl *c, uint32_t code, uint32_t kind, uint32_t value)
{
   FloppyUnit *u = c->curDrive;
   if (kind == FLOPPY_KIND_NONE) {
      c->dmaKind = FLOPPY_KIND_NONE;
      c->dmaLength = 0;
   } else {
      if ((c->specify2 & 1) != 0) {
         FloppyImg_SetErrorResult(c);
         Floppy_ScheduleResult(c);
         return;
      }
      if (!TakeTransfer(c, (int)kind)) {
         return;
      }
      if (kind == FLOPPY_KIND_FROM_MEMORY && !FromGuest(c)) {
         return;
      }
   }
   c->op = FLOPPY_OP_OTHER;
   c->opDrive = u->index;
   c->opValue = value;
   c->backendOp = code;
   c->expectedKind = kind;
   c->doneFlags = FLOPPY_DONE_STARTED;
   StartOperation(c->cmd[0] == 0x4D ? "format" : "data", c->device, u, DataOpStart);
}

void
Floppy_SenseDriveStatus(FloppyCtrl *c)
{
   FloppyDev *d = c->device;
   FloppyUnit *u = c->curDrive;
   if (u->mediaPresent == 0) {
      // An empty drive is answered without a back end: 0x68, or 0x78 with the head at cylinder 0.
      c->res[0] = (uint8_t)(0x68 | (u->cylinder == 0 ? 0x10 : 0));
      return;
   }
   // This operation runs to its end within the call: busy is not set, no timer is armed, and its
   // minimum duration is 0, so Floppy_OpComplete finishes it at once.
   c->op = FLOPPY_OP_SENSE;
   c->opDrive = u->index;
   d->opStartUs = Time_NowUs();
   Activity(u);
   if (!ReplayLog_IsReplaying()) {
      uint8_t media = u->passThrough != 0 ? FloppyPass_SenseMedia(u->pass)
                                          : FloppyImg_SenseMedia(u->img);
      c->res[0] = (uint8_t)(media | 0x20 | (c->cmd[1] & 7));
   }
   Floppy_OpComplete(d);
}

// Finds out whether the medium was changed or lost on the host. busy is raised for the duration
// and put back to its former value, not to 0, so a call during an operation does not make that
// operation look finished.
void
Floppy_RefreshMedia(FloppyDev *d, FloppyUnit *u)
{
   Activity(u);
   uint8_t busy = d->busy;
   d->busy = 1;
   int32_t status;
   if (u->passThrough != 0) {
      bool changed = false;
      status = FloppyPass_Refresh(u->pass, &changed);
      if (changed || status == FLOPPYPASS_EMPTY) {
         /* The host drive's change line: a new medium, or none in. */
         u->mediaChanged = 1;
         int32_t spt, heads, cylinders;
         // The new medium may have another format, so the slot takes over the geometry the back
         // end reports.
         FloppyPass_Geometry(u->pass, &spt, &heads, &cylinders);
         u->sectorsPerTrack = spt;
         u->heads = heads;
         u->cylinders = cylinders;
      }
   } else {
      status = FloppyImg_Refresh(u->img);
   }
   d->busy = busy;
   d->ctrl->doneFlags = 0;
   if (status == FLOPPYIMG_MEDIUM_LOST) {
      // With an operation in flight the disconnect is left to OpCompleteNow, which acts on the
      // flag after giving the guest its result; otherwise the drive goes now.
      if (u->inFlight != 0) {
         d->ctrl->doneFlags = FLOPPY_DONE_FATAL;
      } else {
         DisconnectOnFatal(d, u);
      }
   }
}

/* ---- the registry's operations ---- */

int
Floppy_DriveConnect(DeviceDesc *desc, bool connect)
{
   FloppyUnit *u = static_cast<FloppyUnit *>(desc->moduleData);
   FloppyDev *d = u->device;
   // The user gets the message here, and the answer says so with REPORTED. A disconnect is allowed
   // even while recording or replaying.
   if (connect && RecordingOrReplaying() && d->allowRemovable == 0) {
      Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_RECORDING, NameOf(u));
      return DEVICE_CONNECT_REPORTED;
   }
   // Asking for the state the drive is already in succeeds and changes nothing, so the guest sees
   // no new media change.
   if (connect == (u->mediaPresent != 0)) {
      Log_Message("FLOPPY: %s is %s already.\n", NameOf(u), connect ? "connected" : "empty");
      return DEVICE_CONNECT_OK;
   }
   if ((d->busy != 0 || d->ctrl->op != FLOPPY_OP_NONE) && u->passThrough == 0) {
      Floppy_PollDrives(d);
   }
   int r;
   if (!connect && u->passThrough != 0) {
      DisconnectPass(u);
      r = DEVICE_CONNECT_OK;
   } else {
      r = Floppy_ConnectImage(u, d, connect, true);
   }
   if (r == DEVICE_CONNECT_OK) {
      if (connect) {
         // With 1 the next DIR read that finds a motor on and no operation running answers 0x80
         // without refreshing the medium first.
         u->mediaChanged = 1;
      }
      u->mediaPresent = connect ? 1 : 0;
      u->slot->connected = connect ? 1 : 0;
      d->ctrl->doneFlags = 0;
   }
   return r;
}

int
Floppy_StateChange(CheckpointCtx *ctx, void *data)
{
   FloppyDev *d = static_cast<FloppyDev *>(data);
   FloppyCtrl *c = d->ctrl;
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      if (d->busy != 0 || c->op != FLOPPY_OP_NONE) {
         Floppy_PollDrives(d);
      }
      // The quiet snapshots leave a running operation alone. For the others the timer is stopped;
      // outside recording and replaying opTimerPending stays set, which tells Floppy_Checkpoint to
      // save the time that is left.
      if (ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET &&
          ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET2 && c->opTimerPending != 0) {
         d->busy = 0;
         (void)Timer_Cancel(MinTimerFired, d, 0);
         if (RecordingOrReplaying()) {
            c->replayEventMask &= (uint8_t)~FLOPPY_EVENT_COMPLETE;
            c->opTimerPending = 0;
         }
      }
   } else if (ctx->phase == CHECKPOINT_PHASE_RESUMING) {
      /* The machine runs on after a save: the operation the save took goes on. */
      if (d->timerSaved != 0) {
         // Goes on with the time that was left at the save, not with a whole new minimum duration.
         d->timerSaved = 0;
         d->busy = 1;
         c->opTimerPending = 1;
         (void)Timer_Start(MinTimerFired, d, d->savedRemainingUs, 0, d->base.desc.lock, 1);
      }
   } else if (ctx->phase == CHECKPOINT_PHASE_FINISHING) {
      if (ReplayLog_IsRecording() && d->allowRemovable == 0) {
         for (FloppyUnit &u : d->drives) {
            if (u.mediaPresent == 0) {
               continue;
            }
            Log_Message("FLOPPY: %s is disconnected for the recording.\n", NameOf(&u));
            DropMedia(&u);
            // DropMedia does not go through the registry, so the registry's own flag has to be
            // cleared here.
            if (u.slot->desc.rt != nullptr) {
               u.slot->desc.rt->connected = 0;
            }
            Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_DISCONNECTED, NameOf(&u), u.backingName);
         }
      }
   }
   return CHECKPOINT_DONE;
}

// One routine saves and restores, with the direction held in ctx. Items that decide whether others
// follow, such as opTimerPending, the MSR and cmd[0], have to come before them. The quiet
// snapshots store nothing here.
int
Floppy_Checkpoint(CheckpointCtx *ctx, void *data)
{
   FloppyDev *d = static_cast<FloppyDev *>(data);
   FloppyCtrl *c = d->ctrl;
   FloppyController *hw = c->hw;
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      return CHECKPOINT_DONE;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   Checkpoint_Block(ctx, "buffer", -1, -1, c->buffer, FLOPPY_BUFFER_SIZE, -1);
   Checkpoint_Item8(ctx, "dor", -1, -1, &hw->dor);
   Checkpoint_Item8(ctx, "msr", -1, -1, &hw->mainStatus);
   Checkpoint_Item32(ctx, "pos", -1, -1, &c->pos);
   Checkpoint_Item32(ctx, "sensePcn", -1, -1, &c->sensePcn);
   Checkpoint_Item8(ctx, "senseSt0", -1, -1, &hw->resetStatus);
   Checkpoint_Item32(ctx, "senseCount", -1, -1, &hw->senseDue);
   Checkpoint_Item8(ctx, "specify1", -1, -1, &c->specify1);
   Checkpoint_Item8(ctx, "specify2", -1, -1, &c->specify2);
   Checkpoint_Item8(ctx, "perpendicular", -1, -1, &c->perpendicular);
   Checkpoint_Item8(ctx, "config2", -1, -1, &c->config2);
   Checkpoint_Item8(ctx, "config3", -1, -1, &c->config3);
   Checkpoint_Item8(ctx, "lastData", -1, -1, &c->lastData);
   Checkpoint_Item8(ctx, "irqPending", -1, -1, &hw->irqPending);
   // Preset before the two items are read, so that rate 2, not marked as written, is the starting
   // point of a restore. The effective rate is not saved: Floppy_RecomputeRate derives it from
   // these two and from perpendicular, which has been read above.
   if (!saving) {
      c->dsrWritten = 0;
      c->dsr = 2;
   }
   Checkpoint_Item8(ctx, "dsrWritten", -1, -1, &c->dsrWritten);
   Checkpoint_Item8(ctx, "dsr", -1, -1, &c->dsr);
   Floppy_RecomputeRate(c);
   Checkpoint_Item8(ctx, "opTimerPending", -1, -1, &c->opTimerPending);
   if (c->opTimerPending != 0) {
      uint64_t remaining = 0;
      if (saving) {
         int64_t elapsed = Time_NowUs() - d->opStartUs;
         int64_t minimum = c->op == FLOPPY_OP_READ_ID ? d->minReadIdUs : d->minOpUs;
         // 1200 of 5000 microseconds elapsed leaves 3800. Once the minimum has passed, 0 is saved
         // and the restored timer is due at once.
         remaining = elapsed < minimum ? (uint64_t)(minimum - elapsed) : 0;
      }
      Checkpoint_Item64(ctx, "opTimerRemaining", -1, -1, &remaining);
      /* What the completion still has to do: deliver, advance, end the command. */
      Checkpoint_Item32(ctx, "op", -1, -1, &c->op);
      Checkpoint_Item32(ctx, "opDrive", -1, -1, &c->opDrive);
      Checkpoint_Item32(ctx, "doneFlags", -1, -1, &c->doneFlags);
      Checkpoint_Item32(ctx, "dmaAddress", -1, -1, &c->dmaAddress);
      Checkpoint_Item32(ctx, "dmaLength", -1, -1, &c->dmaLength);
      Checkpoint_Item32(ctx, "dmaKind", -1, -1, &c->dmaKind);
      Checkpoint_Item32(ctx, "expectedKind", -1, -1, &c->expectedKind);
      if (saving) {
         // The save takes the operation over: timerSaved remembers it, and the resuming phase in
         // Floppy_StateChange starts it again if the machine runs on.
         c->opTimerPending = 0;
         d->timerSaved = 1;
         d->savedRemainingUs = (int64_t)remaining;
      } else {
         d->busy = 1;
         // Dates the start back to match the time left: with a minimum of 5000 and 3800 remaining,
         // the operation counts as begun 1200 microseconds ago. With the start at 0 or now, the
         // completion would judge wrongly whether it is early.
         d->opStartUs = Time_NowUs() - (d->minOpUs - (int64_t)remaining);
         (void)Timer_Start(MinTimerFired, d, (int64_t)remaining, 0, d->base.desc.lock, 1);
      }
   }
   if (!saving) {
      // The selection is not saved by itself; it follows from the two low bits of the restored
      // DOR.
      hw->currentDrive = hw->dor & 3;
      c->curDrive = &d->drives[hw->dor & 3];
   }
   if ((hw->mainStatus & FLOPPY_MSR_CB) != 0) {
      Checkpoint_Item8(ctx, "cmd", 0, -1, &c->cmd[0]);
      if (!saving) {
         // A pointer cannot be restored, so the descriptor is looked up again from the opcode, and
         // its counts then say how many bytes follow. For 0x07, RECALIBRATE, the result timer is
         // started again, as it is not among the saved items.
         FloppyCmdDesc *e = Floppy_LookupCommand(c->cmd[0]);
         c->desc = e != nullptr ? e : Floppy_InvalidCommand();
         if (c->cmd[0] == 0x07) {
            Floppy_ScheduleResult(c);
         }
      }
      if (c->desc != nullptr) {
         for (uint32_t i = 1; i < c->desc->paramCount && i < FLOPPY_CMD_BYTES; i++) {
            Checkpoint_Item8(ctx, "cmd", (int32_t)i, -1, &c->cmd[i]);
         }
         for (uint32_t i = 0; i < c->desc->resultCount && i < FLOPPY_CMD_BYTES; i++) {
            Checkpoint_Item8(ctx, "res", (int32_t)i, -1, &c->res[i]);
         }
      }
   }
   for (FloppyUnit &u : d->drives) {
      if (u.present == 0) {
         continue;
      }
      int32_t idx = (int32_t)u.index;
      Checkpoint_Item32(ctx, "sectorsPerTrack", idx, -1, reinterpret_cast<uint32_t *>(&u.sectorsPerTrack));
      Checkpoint_Item32(ctx, "sector", idx, -1, reinterpret_cast<uint32_t *>(&u.sector));
      Checkpoint_Item32(ctx, "heads", idx, -1, reinterpret_cast<uint32_t *>(&u.heads));
      Checkpoint_Item32(ctx, "head", idx, -1, reinterpret_cast<uint32_t *>(&u.head));
      Checkpoint_Item32(ctx, "cylinders", idx, -1, reinterpret_cast<uint32_t *>(&u.cylinders));
      Checkpoint_Item32(ctx, "cylinder", idx, -1, reinterpret_cast<uint32_t *>(&u.cylinder));
      uint8_t flag = u.imageFlag;
      if (Checkpoint_Item8(ctx, "imageFlag", idx, -1, &flag) && !saving && flag != u.imageFlag) {
         if (flag != 0) {
            u.imageFlag = 1;
         } else {
            Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_IMAGE_FLAG, NameOf(&u), u.backingName);
         }
      }
      /* Whether a host drive backs the slot; its back end's items follow. */
      uint8_t pass = u.passThrough;
      // The flag comes first because it decides, in a save and in a restore, whether the
      // pass-through back end's items follow.
      if (Checkpoint_Item8(ctx, "passThrough", idx, -1, &pass) && pass != 0) {
         (void)FloppyPass_Checkpoint(u.pass, ctx, idx);
      }
   }
   return CHECKPOINT_DONE;
}

// Takes the device apart with the users before what they use: the running operation, the drives
// and their back ends, the timers, the replay event and stream, the ports, and then the memory.
void
Floppy_Destroy(DeviceDesc *desc)
{
   FloppyDev *d = reinterpret_cast<FloppyDev *>(desc);
   FloppyCtrl *c = d->ctrl;
   c->doneFlags = 0;
   Floppy_FinishAll(d);
   d->busy = 1;
   for (FloppyUnit &u : d->drives) {
      // A drive with registry data leaves through its own removal. A medium in a slot without it
      // is let go directly, by the back end that holds it.
      if (u.slot->desc.rt != nullptr) {
         Floppy_RemoveDrive(&u.slot->desc);   /* disconnects, cleans up, frees the name */
      } else if (u.mediaPresent != 0) {
         if (u.present == 0) {
            Panic("FLOPPY: drive %u holds a medium but is not configured.\n", u.index);
         }
         if (u.passThrough != 0) {
            DisconnectPass(&u);
         } else {
            FloppyImg_Close(u.img);
         }
      }
      if (u.statusNode != nullptr) {
         DevStatus_Remove(u.statusNode);
         u.statusNode = nullptr;
      }
      memset(u.backingName, 0, sizeof u.backingName);
      FloppyImg_Free(u.img);
      u.img = nullptr;
      FloppyPass_Free(u.pass);
      u.pass = nullptr;
   }
   (void)Timer_Cancel(Floppy_ResultTimer, c, 0);
   (void)Timer_Cancel(MinTimerFired, d, 0);
   // Each timer holds a pointer to its record, so it is cancelled before the record is freed.
   // Records on the free list have fired already and need no cancelling.
   for (FloppyPollTimer *t = d->liveTimers; t != nullptr;) {
      FloppyPollTimer *next = t->next;
      (void)Timer_Cancel(PollTimerFired, t, 0);
      free(t);
      t = next;
   }
   for (FloppyPollTimer *t = d->freeTimers; t != nullptr;) {
      FloppyPollTimer *next = t->next;
      free(t);
      t = next;
   }
   if (c->replayEvent != nullptr) {
      ReplayEvent_Destroy(c->replayEvent);
   }
   if (d->replayStream != REPLAYLOG_NO_STREAM) {
      ReplayLog_CloseStream(d->replayStream);
   }
   // The port handlers go through ctrl, so the ports are given up before it is freed.
   Floppy_ReleaseResources(&d->base);
   free(c);
   DiskLib_Exit();
   if (theFloppy == d) {
      theFloppy = nullptr;
   }
   d->busy = 0;
   Device_Free(desc);
}

namespace {

/*
 * The controller of a registered device: its data rate as after a reset,
 * the minimum operation times, the replay stream, the four drives (each
 * registered after the device) and the replay event.
 */
void
Floppy_CreateController(FloppyDev *d)
{
   FloppyCtrl *c = static_cast<FloppyCtrl *>(aligned_alloc(4096, sizeof(FloppyCtrl)));
   if (c == nullptr) {
      Panic("FLOPPY: no memory for the controller.\n");
   }
   memset(c, 0, sizeof *c);
   d->ctrl = c;
   c->device = d;
   c->hw = &d->base.controller;
   // These four values match what Floppy_RecomputeRate makes of dsr 2 without perpendicular mode;
   // a change there has to be repeated here.
   c->dsrWritten = 1;
   c->dsr = 2;
   c->rateSet = 1;
   c->effectiveRate = 2;
   // Minimum durations in microseconds; with 0 no operation is held back.
   d->minOpUs = Config_GetLongGuestDefault(Main_GetVMMain(), FLOPPY_SETTING_MIN_OP, 0);
   d->minReadIdUs = Config_GetLongGuestDefault(Main_GetVMMain(), FLOPPY_SETTING_MIN_READ_ID, 0);
   // Opened before the drives, because Floppy_InitDrive copies the stream into each slot.
   d->replayStream = ReplayLog_OpenStream(FLOPPY_DEVICE_NAME);
   for (uint32_t i = 0; i < FLOPPY_DRIVES; i++) {
      Floppy_InitDrive(d, i);
   }
   // Port handlers and error results use curDrive without testing it, so it must point to a drive
   // from the start.
   c->curDrive = &d->drives[0];
   c->replayEvent = ReplayEvent_Create("floppy.event");
   ReplayEvent_SetHandler(c->replayEvent, Floppy_ReplayEvent, c);
}

}  // namespace

// Creates the device without ports. A disk library that cannot start is the one failure answered
// with false; lack of memory panics.
bool
Floppy_Init(void)
{
   FloppyDev *d = static_cast<FloppyDev *>(calloc(1, sizeof *d));
   if (d == nullptr) {
      Panic("FLOPPY: no memory for the device.\n");
   }
   d->synchronousCompletion = Config_GetBool(false, FLOPPY_SETTING_SYNCHRONOUS) ? 1 : 0;
   int32_t period = Config_GetLong(100, FLOPPY_SETTING_POLL_PERIOD);
   // Zero or a negative setting falls back to 100 ms, as the period becomes the delay of the poll
   // timers.
   d->pollPeriodMs = period > 0 ? (uint32_t)period : 100;
   d->allowRemovable = Config_GetBool(false, FLOPPY_SETTING_ALLOW_REMOVABLE) ? 1 : 0;
   /* The image back end's I/O manager (counted: the teardown's exit pairs with it). */
   if (!DiskLib_Init()) {
      Log_Message("FLOPPY: the disk library cannot be started.\n");
      free(d);
      return false;
   }
   FloppyController *hw = &d->base.controller;
   // Marks the controller as unplaced. Floppy_RegisterPorts compares ioBase with this value, and
   // the 0 left by calloc would look like ports that have to be removed first.
   hw->ioBase = FLOPPY_NO_IO_BASE;
   hw->irqLine = FLOPPY_NO_LINE;
   hw->dmaChannel = FLOPPY_NO_DMA;
   d->base.desc.name = FLOPPY_DEVICE_NAME;
   d->base.desc.lock = Main_GetPollLock();
   d->base.desc.remove = Floppy_Destroy;
   d->base.desc.checkpoint.checkpoint = Floppy_Checkpoint;
   d->base.desc.checkpoint.phase = Floppy_StateChange;
   d->base.desc.moduleData = d;
   d->base.desc.checkpointSize = sizeof(FloppyCtrl);
   theFloppy = d;
   // The device is registered before its drives, which Floppy_CreateController adds. No port is
   // placed yet, so the guest cannot reach the controller while ctrl is still null.
   Device_Register(&d->base.desc);
   Floppy_CreateController(d);
   return true;
}
