/*
 * busLogicMbx.cpp --
 *
 *    The bus-master SCSI adapter's request path: the extended mailboxes
 *    (command 0x81), the start-mailbox scan that reads CCBs and hands
 *    their requests to the SCSI layer, the host operations through which
 *    the layer ends them (CCB status, residual and sense written back, an
 *    incoming mailbox filled), and the direct command 0x83.
 *
 *    Requests: free -> submitted (context = CCB address) -> ended through
 *    one host operation -> free. A completion finding every incoming
 *    mailbox occupied waits in a FIFO and is posted, in order, once the
 *    guest frees one (the next scan or interrupt reset looks); none is
 *    lost. A mailbox array or CCB that cannot be mapped fails the CCB
 *    with host adapter status 0x1A; the array is mapped again at the next
 *    scan. Scatter-gather lists above the advertised limit (0x2000
 *    entries) fail the same way.
 */
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/byteOrder.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/storage/busLogicInt.h"
#include "qor/qorState.h"

namespace {

BusLogicAdapter *
Of(void *adapter)
{
   return static_cast<BusLogicAdapter *>(adapter);
}

BusLogicRequest *
Req(ScsiRequest *r)
{
   // Valid only while scsi is the first member of BusLogicRequest, since the SCSI layer hands back
   // the address of that member.
   return reinterpret_cast<BusLogicRequest *>(r);
}

/* Whether [address, address + length) is guest memory (empty ranges are). */
bool
InGuest(uint64_t address, uint32_t length)
{
   if (length == 0) {
      return true;
   }
   GuestMemMapping *h = nullptr;
   // The range is tested by mapping it for reading and unmapping it at once; no data is touched.
   void *p = GuestMem_Map((uint32_t)address, (uint32_t)(address >> 32), length, 0,
                          GUESTMEM_ACCESS_READ, &h);
   if (GuestMem_MapFailed(p)) {
      return false;
   }
   GuestMem_Unmap(&h);
   return true;
}

/* The mapped mailbox array, mapping it on first use; NULL when it cannot be mapped. */
uint8_t *
Mailboxes(BusLogicAdapter *a)
{
   if (a->mbxMap != nullptr) {
      return a->mbxMap;
   }
   if (a->mailboxCount == 0) {
      return nullptr;
   }
   // Each mailbox takes 8 bytes and there are as many incoming as outgoing ones, hence 16 bytes
   // per count: 32 mailboxes need 512 bytes, with the incoming ones from byte 256.
   void *p = GuestMem_Map(a->mailboxAddr, 0, 16u * a->mailboxCount, 0,
                          GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &a->mbxHandle);
   if (GuestMem_MapFailed(p)) {
      // The handle and mbxMap stay NULL after a failure, so the next call tries the mapping again.
      a->mbxHandle = nullptr;
      Log_Message("BusLogic: %s: the mailboxes at 0x%x cannot be mapped.\n", a->name,
                  a->mailboxAddr);
      return nullptr;
   }
   a->mbxMap = static_cast<uint8_t *>(p);
   return a->mbxMap;
}

void
PutFree(BusLogicAdapter *a, BusLogicRequest *r)
{
   // The direct command's record is not part of the pool. On the free list it could be handed out
   // for a mailbox CCB while a direct command uses it.
   if (r == a->directRequest) {
      return;
   }
   r->next = a->freeList;
   a->freeList = r;
}

/* Tries to fill a free incoming mailbox; false when none is free (or none can be mapped). */
bool
TryPost(BusLogicAdapter *a, const BusLogicHeld &h)
{
   uint32_t n = a->mailboxCount;
   uint8_t *m = Mailboxes(a);
   // Indexes below N are outgoing mailboxes, so a nextIn outside [N, 2N) is refused rather than
   // written through.
   if (m == nullptr || a->nextIn < n || a->nextIn >= 2 * n) {
      return false;
   }
   // One full turn at most. If no mailbox is free, nextIn is back where it started.
   for (uint32_t tries = 0; tries < n; tries++) {
      uint8_t *in = m + 8u * a->nextIn;
      // Wraps to the first incoming mailbox, not to 0: with 32 mailboxes, 63 is followed by 32.
      a->nextIn = (uint16_t)(a->nextIn + 1u == 2 * n ? n : a->nextIn + 1);
      // Byte 7 holds the completion code and doubles as the occupied mark, 0 meaning free. It is
      // written after the address and the statuses, so a non-zero code goes with a filled mailbox.
      if (in[7] == 0) {
         memcpy(in, &h.ccbAddress, 4);
         in[4] = h.hostStatus;
         in[5] = h.targetStatus;
         in[7] = h.code;
         BusLogic_RaiseInterrupt(a, BL_INTR_IMBL);
         return true;
      }
   }
   return false;
}

void
BusLogic_PostIncomingMailbox(BusLogicAdapter *a, uint8_t code, uint32_t ccbAddress, uint8_t h,
                             uint8_t s)
{
   if (a->mailboxCount == 0) {
      Log_Warning("BusLogic: %s: a completion with no mailboxes (N %u, next %u, 2N %u).\n",
                  a->name, a->mailboxCount, a->nextIn, 2u * a->mailboxCount);
      Log_Message("BusLogic: %s: the completion of CCB 0x%x is dropped.\n", a->name, ccbAddress);
      return;
   }
   BusLogicHeld held{ccbAddress, code, h, s};
   // If older completions are waiting, this one joins them without trying a mailbox, otherwise it
   // could overtake them.
   if (!a->held.empty() || !TryPost(a, held)) {
      // Logged only when the queue goes from empty to waiting, so a long wait does not repeat the
      // message.
      if (a->held.empty()) {
         Log_Message("BusLogic: %s: every incoming mailbox is occupied; completions wait.\n",
                     a->name);
      }
      a->held.push_back(held);
   }
}

void
RunOwedScan(BusLogicAdapter *a)
{
   // Called after a record has been freed, because StartCcb leaves scanDeferred set when it runs
   // out of them.
   if (a->scanDeferred) {
      BusLogic_ScanMailboxes(a);
   }
}

/* The direction from the CCB, or the target's answer for the command. */
void
BusLogic_SetTransferDirection(BusLogicAdapter *a, BusLogicRequest *r)
{
   // Bits 3 and 4 of CCB byte 1 carry the direction: 0x08 gives 1 and 0x10 gives 2.
   uint8_t direction = (uint8_t)(r->ccb[1] >> 3 & 3);
   ScsiTargetDev *t = ScsiBus_GetTarget(a->bus, r->ccb[16]);
   if (t != nullptr) {
      r->reportedDirection = ScsiTarget_Direction(t, r->ccb[18]);
      // The target's answer is used only when the CCB gives 0. A direction set by the guest wins,
      // though the target's answer is still kept in reportedDirection.
      if (direction == 0) {
         direction = (uint8_t)r->reportedDirection;
      }
   }
   r->scsi.direction = direction;
}

void
BusLogic_CompleteRequest(BusLogicAdapter *a, BusLogicRequest *r, uint8_t code, uint8_t h, uint8_t s)
{
   uint8_t *ccb = r->ccb;
   ccb[14] = h;
   ccb[15] = s;
   // For these two operation codes the data length field is overwritten with the residual, which
   // reaches the guest in the write-back below.
   if (ccb[0] == 0x03 || ccb[0] == 0x04) {
      uint32_t residual = (uint32_t)r->scsi.residual;
      memcpy(ccb + 4, &residual, 4);
   }
   if (s == SCSI_STATUS_CHECK) {
      // A length of 0 means the default of 14 bytes, and 8 or more is copied to the address at CCB
      // offset 36. Lengths 1 to 7 copy nothing and leave the sense with the target; of these, 2 to
      // 7 also change the host status to auto-sense failed.
      uint8_t senseLength = ccb[3];
      if (senseLength >= 2 && senseLength <= 7) {
         Log_Warning("BusLogic: %s: sense length %u for %s.\n", a->name, senseLength,
                     Scsi_CommandName(a->bus, ccb[16], ccb[18]));
         ccb[14] = BL_HOST_AUTOSENSE_FAILED;
      }
      if (senseLength >= 1 && senseLength <= 7) {
         ScsiTarget_KeepSense(r->scsi.target, r->scsi.sense, r->scsi.senseLength);
      } else {
         ScsiReq_CopySense(&r->scsi, ByteOrder_GetLE32(ccb + 36), 0, senseLength == 0 ? 14 : senseLength);
      }
   }
   // The CCB is written back before its incoming mailbox is filled, so the guest finds the final
   // statuses once it sees the completion.
   uint32_t address = (uint32_t)r->scsi.context;
   if (!GuestMem_Write(BL_CCB_SIZE, address, 0, ccb)) {
      Log_Message("BusLogic: %s: the CCB at 0x%x cannot be written back.\n", a->name, address);
   }
   // Read before the record is freed, since ccb points into it. This may differ from h if the
   // sense handling changed it.
   uint8_t hostStatus = ccb[14];
   PutFree(a, r);
   a->mbxUse++;
   BusLogic_PostIncomingMailbox(a, code, address, hostStatus, s);
   a->mbxUse--;
   // Comes last, because the scan may hand the record just freed to another CCB.
   RunOwedScan(a);
}

/* Ends a CCB that never reached the SCSI layer. */
void
FailCcb(BusLogicAdapter *a, BusLogicRequest *r, uint8_t hostStatus)
{
   // The residual is set to 0, so for operation codes 0x03 and 0x04 the guest reads back a data
   // length of 0.
   r->scsi.hostStatus = hostStatus;
   r->scsi.targetStatus = 0;
   r->scsi.residual = 0;
   BusLogic_CompleteRequest(a, r, BL_MBI_ERROR, hostStatus, 0);
}

/* The scan's deferral decision, through the replay log. */
bool
ScanDeferred(BusLogicAdapter *a)
{
   uint8_t deferred;
   // A replayed run takes the decision from the log instead of the current run phase. A missing
   // entry counts as not deferred.
   if (ReplayLog_IsReplaying()) {
      ReplayLog_Begin();
      uint8_t *e = ReplayLog_Entry(a->replayStream, REPLAYLOG_HEADER + 1, 0);
      deferred = e != nullptr ? e[REPLAYLOG_HEADER] : 0;
      if (e != nullptr) {
         ReplayLog_EndEntry(e, 0);
      }
      return deferred != 0;
   }
   int phase = Main_GetRunPhase();
   // Phases 0, 5 and 6 let the scan run; any other phase defers it.
   deferred = phase == 0 || phase == 5 || phase == 6 ? 0 : 1;
   if (ReplayLog_IsRecording()) {
      ReplayLog_Begin();
      // The entry has the same size as the one the replay branch asks for, one byte after the
      // header, and the two must stay alike.
      uint8_t *e = ReplayLog_Entry(a->replayStream, REPLAYLOG_HEADER + 1, 0);
      if (e != nullptr) {
         e[REPLAYLOG_HEADER] = deferred;
         ReplayLog_EndEntry(e, 0);
      }
   }
   return deferred != 0;
}

/*
 * Starts the CCB of an outgoing mailbox with action 1 from the bytes read
 * of it; false when no record is free.
 */
bool
StartCcb(BusLogicAdapter *a, uint8_t *out, uint32_t ccbAddress, const uint8_t *bytes)
{
   BusLogicRequest *r = a->freeList;
   if (r == nullptr) {
      // The mailbox's action byte is left untouched, so a later scan finds the same CCB again; the
      // flag makes the next freed record start that scan.
      a->scanDeferred = 1;
      return false;
   }
   a->freeList = r->next;
   r->next = nullptr;
   ScsiReq_Clear(&r->scsi);
   r->scsi.context = ccbAddress;
   // The outgoing mailbox is given back before the request is submitted. A completion inside the
   // submission could unmap the array, after which out must not be used.
   out[7] = 0;
   memcpy(r->ccb, bytes, BL_CCB_SIZE);
   if (a->ombrIrqEnabled) {
      BusLogic_RaiseInterrupt(a, BL_INTR_OMBR);
   }
   uint8_t *ccb = r->ccb;
   // With lunMask 7, a byte of 0x2B gives LUN 3; the bits above the mask serve other purposes,
   // such as the tag below.
   r->scsi.lun = a->lunMask & ccb[17];
   r->scsi.cdb = ccb + 18;
   r->scsi.cdbLength = ccb[2] > 12 ? 12 : ccb[2];
   switch (ccb[0]) {
   case 0x00:
   case 0x02:
   case 0x03:
   case 0x04: {
      // A lunMask of 31 lets the LUN reach into bit 4, and the tag bits are then taken from byte 1
      // instead of byte 17. Bit 5 asks for tagging and bits 6 and 7 give the kind: 0x60 becomes
      // 0x21, while 0x40 has no bit 5 and uses the default tag.
      uint8_t t = a->lunMask == 31 ? ccb[1] : ccb[17];
      r->scsi.tag = (t & 0x20) != 0 ? (uint8_t)((t >> 6) | 0x20) : a->defaultTag;
      r->scsi.lock = &a->slot->lock;
      BusLogic_SetTransferDirection(a, r);
      ScsiBus_Submit(a->bus, &r->scsi, ccb[16]);
      return true;
   }
   case 0x81:
      // A target reset goes through ScsiBus_ResetTarget instead of being submitted, so its CCB is
      // completed right here. A target number of 16 or more, or one with no device, ends as a
      // selection timeout.
      ScsiBus_ResetTarget(a->bus, ccb[16], 1);
      if (ccb[16] < 16 && ScsiBus_GetTarget(a->bus, ccb[16]) != nullptr) {
         BusLogic_CompleteRequest(a, r, BL_MBI_OK, 0, 0);
      } else {
         FailCcb(a, r, SCSI_HOST_SELECTION_TIMEOUT);
      }
      return true;
   default:
      Log_Warning("BusLogic: %s: invalid CCB operation code 0x%02x.\n", a->name, ccb[0]);
      FailCcb(a, r, BL_HOST_INVALID_CCB);
      return true;
   }
}

}  // namespace

void
BusLogic_AllocPool(BusLogicAdapter *a)
{
   BusLogic_FreePool(a);
   a->requestPool = static_cast<BusLogicRequest *>(calloc(BL_POOL_SIZE, sizeof(BusLogicRequest)));
   // Records are pushed from the last to the first, so the list hands out record 0 first.
   for (uint32_t i = 0; i < BL_POOL_SIZE; i++) {
      PutFree(a, &a->requestPool[BL_POOL_SIZE - 1 - i]);
   }
}

void
BusLogic_FreePool(BusLogicAdapter *a)
{
   free(a->requestPool);
   a->requestPool = nullptr;
   // The free list links records inside the pool, so it must be emptied along with it.
   a->freeList = nullptr;
}

void
BusLogic_InitExtendedMailbox(BusLogicAdapter *a)
{
   uint8_t *p = a->cmdBuf + 1;
   // The count is a single byte, so at most 255 mailboxes of each kind. A count of 0 passes the
   // range test and leaves scans with nothing to do.
   uint32_t n = p[0];
   uint32_t address = ByteOrder_GetLE32(p + 1);
   if (InGuest(address, 16 * n)) {
      if (a->requestPool != nullptr) {
         Log_Message("BusLogic: %s: the mailboxes are initialised again.\n", a->name);
      }
      // The mapping and the waiting completions belong to the previous array and must not be used
      // with the new address.
      BusLogic_UnmapMailboxes(a);
      a->held.clear();
      a->mailboxCount = (uint16_t)n;
      a->nextOut = 0;
      // The first incoming mailbox comes directly after the N outgoing ones.
      a->nextIn = (uint16_t)n;
      a->mailboxAddr = address;
      BusLogic_AllocPool(a);
      a->status &= (uint8_t)~BL_STAT_INREQ;
   } else {
      Log_Warning("BusLogic: %s: mailboxes at 0x%x, %u bytes, are not in guest memory.\n",
                  a->name, address, 16 * n);
      a->status |= BL_STAT_CMDINV;
   }
   BusLogic_CommandComplete(a);
}

void
BusLogic_ScanMailboxes(BusLogicAdapter *a)
{
   if (BusLogic_NoGuestActivity()) {
      return;
   }
   bool deferred = ScanDeferred(a);
   // Clearing the flag before the loop keeps completions that happen during this scan from
   // starting a nested one through RunOwedScan, unless records run out and it is set again.
   a->scanDeferred = deferred ? 1 : 0;
   if (deferred) {
      return;
   }
   if ((a->status & BL_STAT_INREQ) != 0) {
      a->status |= BL_STAT_CMDINV;
      BusLogic_RaiseInterrupt(a, BL_INTR_CMDC);
      return;
   }
   // Waiting completions get the free incoming mailboxes before new requests can produce more.
   BusLogic_FlushHeld(a);
   uint32_t n = a->mailboxCount;
   if (n == 0) {
      return;
   }
   uint8_t *m = Mailboxes(a);
   if (m == nullptr) {
      return;
   }
   a->mbxUse++;
   // Remembered so that the loop stops after one turn even when every mailbox is in use or strict
   // round robin skips empty ones.
   uint16_t start = a->nextOut;
   do {
      uint8_t *out = a->mbxMap + 8u * a->nextOut;
      uint8_t action = out[7];
      // Without strict round robin the first empty mailbox ends the scan and nextOut stays on it,
      // so the next scan looks there first. In strict mode empty mailboxes are passed over.
      if (action == 0) {
         if (!a->strictRoundRobin) {
            break;
         }
      } else {
         a->startedCount++;
         uint32_t ccbAddress = ByteOrder_GetLE32(out);
         if (action != 1 && action != 2) {
            Log_Warning("BusLogic: %s: action code %u in outgoing mailbox %u.\n", a->name, action,
                        a->nextOut);
            out[7] = 0;
            BusLogic_PostIncomingMailbox(a, BL_MBI_ERROR, ccbAddress, BL_HOST_INVALID_ACTION, 0);
         } else {
            uint8_t ccb[BL_CCB_SIZE];
            if (!GuestMem_ReadPhys(BL_CCB_SIZE, ccbAddress, 0, ccb)) {
               Log_Warning("BusLogic: %s: CCB at 0x%x, %u bytes, is not in guest memory.\n",
                           a->name, ccbAddress, BL_CCB_SIZE);
               out[7] = 0;
               BusLogic_PostIncomingMailbox(a, BL_MBI_ERROR, ccbAddress,
                                            SCSI_HOST_INVALID_PARAMETER, 0);
            } else if (action == 2) {
               out[7] = 0;
               // A successful abort is reported to the guest through BusLogic_RequestAborted, so a
               // mailbox is posted here only when the CCB was not outstanding.
               if (!ScsiBus_Abort(a->bus, ccbAddress, 0)) {
                  Log_Message("BusLogic: %s: abort of CCB 0x%x: not outstanding.\n", a->name,
                              ccbAddress);
                  BusLogic_PostIncomingMailbox(a, BL_MBI_NOT_FOUND, ccbAddress, 0, 0);
               }
            } else if (!StartCcb(a, out, ccbAddress, ccb)) {
               break;   // no free record: the scan is owed
            }
         }
         // This must come before the next access to the array, and it leaves nextOut as the reset
         // or initialisation set it.
         if (a->mbxMap == nullptr || a->mailboxCount != n) {
            break;   // a completion reset or re-initialised the adapter
         }
      }
      a->nextOut = (uint16_t)(a->nextOut + 1u == n ? 0 : a->nextOut + 1);
   } while (a->nextOut != start);
   // BusLogic_UnmapMailboxes may have set the counter to 0 during the loop, and an unconditional
   // decrement would then go below it.
   if (a->mbxUse > 0) {
      a->mbxUse--;
   }
}

void
BusLogic_FlushHeld(BusLogicAdapter *a)
{
   // Stops at the first completion that finds no mailbox, so the rest keep their order.
   while (!a->held.empty() && TryPost(a, a->held.front())) {
      a->held.pop_front();
   }
}

void
BusLogic_RequestDone(void *adapter, ScsiRequest *r)
{
   BusLogic_CompleteRequest(Of(adapter), Req(r), BL_MBI_OK, 0, 0);
}

void
BusLogic_RequestFailed(void *adapter, ScsiRequest *r)
{
   BusLogic_CompleteRequest(Of(adapter), Req(r), BL_MBI_ERROR, (uint8_t)r->hostStatus,
                            (uint8_t)r->targetStatus);
}

void
BusLogic_RequestAborted(void *adapter, ScsiRequest *r)
{
   BusLogicAdapter *a = Of(adapter);
   BusLogicRequest *br = Req(r);
   // The address is read before PutFree, after which the record may be reused.
   uint32_t address = (uint32_t)r->context;
   GuestMemMapping *h = nullptr;
   void *p = GuestMem_Map(address, 0, BL_CCB_SIZE, 0, GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE,
                          &h);
   PutFree(a, br);
   if (!GuestMem_MapFailed(p)) {
      // Only the host status byte of the guest's CCB is changed. If the CCB cannot be mapped, the
      // incoming mailbox is posted all the same.
      static_cast<uint8_t *>(p)[14] = BL_HOST_ABORTED;
      GuestMem_Unmap(&h);
   }
   BusLogic_PostIncomingMailbox(a, BL_MBI_ABORTED, address, 0, 0);
   RunOwedScan(a);
}

void
BusLogic_ReleaseRequest(void *adapter, ScsiRequest *r)
{
   BusLogicAdapter *a = Of(adapter);
   // The direct record is not pooled, so releasing it frees nothing a waiting scan could use.
   if (Req(r) == a->directRequest) {
      return;
   }
   PutFree(a, Req(r));
   RunOwedScan(a);
}

void
BusLogic_DropRequest(void *adapter, ScsiRequest *r)
{
   BusLogicAdapter *a = Of(adapter);
   Log_Message("BusLogic: %s: request for CCB 0x%llx dropped by the reset.\n", a->name,
               (unsigned long long)r->context);
   // Unlike the other endings, this one starts no owed scan, so the adapter does not pick up new
   // CCBs while it is being reset.
   PutFree(a, Req(r));
}

bool
BusLogic_GetDataList(void *adapter, ScsiRequest *r, ScsiDataList *list)
{
   BusLogicAdapter *a = Of(adapter);
   BusLogicRequest *br = Req(r);
   const uint8_t *ccb = br->ccb;
   uint32_t length = ByteOrder_GetLE32(ccb + 4), address = ByteOrder_GetLE32(ccb + 8);
   list->extra = 0;
   if (r->direction != SCSI_DIR_NONE && (ccb[0] == 0x02 || ccb[0] == 0x04)) {
      // Each list entry takes 8 bytes and a remainder is ignored: a length of 20 gives 2 entries.
      uint32_t n = length / 8;
      if (n > BL_MAX_SG) {
         Log_Warning("BusLogic: %s: a scatter-gather list of %u entries (limit %u).\n", a->name,
                     n, (unsigned)BL_MAX_SG);
         return false;
      }
      if (n == 0) {
         list->count = 0;
         return true;
      }
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map(address, 0, n * 8, 0, GUESTMEM_ACCESS_READ, &h);
      if (GuestMem_MapFailed(p)) {
         return false;
      }
      // Short lists use the array inside list, longer ones a heap block. Both entries and
      // allocated point to that block, so the two cases can be told apart later.
      if (n > SCSI_DATA_INLINE) {
         list->allocated = static_cast<ScsiDataEntry *>(calloc(n, sizeof(ScsiDataEntry)));
         if (list->allocated == nullptr) {
            GuestMem_Unmap(&h);
            return false;
         }
         list->entries = list->allocated;
      } else {
         list->entries = list->inlineEntries;
      }
      const uint8_t *sg = static_cast<const uint8_t *>(p);
      for (uint32_t i = 0; i < n; i++) {
         // In guest memory the length comes first and the address second; ScsiDataEntry is filled
         // by field name here.
         list->entries[i].length = ByteOrder_GetLE32(sg + 8 * i);
         list->entries[i].address = ByteOrder_GetLE32(sg + 8 * i + 4);
      }
      list->count = n;
      GuestMem_Unmap(&h);
      return true;
   }
   // A CCB that gives no length takes the length expected for the command, if there is one.
   if (length == 0 && (uint32_t)r->expectedLength != 0) {
      length = (uint32_t)r->expectedLength;
   }
   list->entries = list->inlineEntries;
   list->entries[0] = {address, length};
   list->count = 1;
   return true;
}

void
BusLogic_UnmapMailboxes(void *adapter)
{
   BusLogicAdapter *a = Of(adapter);
   GuestMem_Unmap(&a->mbxHandle);
   // Callers that hold the array across a completion must look at mbxMap again afterwards, as
   // BusLogic_ScanMailboxes does.
   a->mbxUse = 0;
   a->mbxMap = nullptr;
}

void
BusLogic_ResumeScan(void *adapter)
{
   BusLogicAdapter *a = Of(adapter);
   UserRecMutex_Lock(&a->slot->lock);
   // The bus is resumed before the scan, so requests the scan submits reach a running bus.
   ScsiBus_Resume(a->bus);
   if (a->scanDeferred) {
      BusLogic_ScanMailboxes(a);
   }
   UserRecMutex_Unlock(&a->slot->lock);
}

void
BusLogic_ExecuteDirect(BusLogicAdapter *a)
{
   const uint8_t *p = a->cmdBuf + 1;
   uint32_t length = ByteOrder_GetLE32(p), address = ByteOrder_GetLE32(p + 4);
   // A bad data range ends the command at once with an invalid-command status, before the direct
   // record or the host operations are touched.
   if (!InGuest(address, length)) {
      Log_Warning("BusLogic: %s: direct command data at 0x%x, %u bytes, not in guest memory.\n",
                  a->name, address, length);
      a->status |= BL_STAT_CMDINV;
      BusLogic_CommandComplete(a);
      return;
   }
   BusLogicRequest *r = a->directRequest;
   memset(r, 0, sizeof *r);
   r->scsi.context = BL_DIRECT_CONTEXT;
   // A CCB is built from the command's parameters so that the direction and data list code works
   // as for a mailbox request. The parameters hold the length at 0, the address at 4, then the
   // target, LUN, direction byte, CDB length and the CDB from 12.
   uint8_t *ccb = r->ccb;
   ccb[0] = 0;
   ccb[1] = p[10];
   ccb[2] = p[11];
   ccb[3] = 1;
   memcpy(ccb + 4, &length, 4);
   memcpy(ccb + 8, &address, 4);
   ccb[16] = p[8];
   ccb[17] = p[9];
   memcpy(ccb + 18, p + 12, p[11]);
   r->scsi.lun = a->lunMask & p[9];
   r->scsi.cdb = ccb + 18;
   r->scsi.cdbLength = p[11];
   r->scsi.tag = a->defaultTag;
   r->scsi.lock = &a->slot->lock;
   BusLogic_SetTransferDirection(a, r);
   // The operations and the busy flag are set before the submission, because the request may end
   // inside it.
   a->hostOps.done = BusLogic_DirectDone;
   a->hostOps.failed = BusLogic_DirectDone;
   a->directBusy = 1;
   a->phase = 0;
   a->cursor = nullptr;
   uint32_t target = ccb[16];
   ScsiBus_Submit(a->bus, &r->scsi, target);
   ScsiBus_RunTarget(a->bus, target);
}

void
BusLogic_DirectDone(void *adapter, ScsiRequest *r)
{
   BusLogicAdapter *a = Of(adapter);
   BusLogicRequest *br = Req(r);
   if (br->ccb[0] == 0x03 || br->ccb[0] == 0x04) {
      uint32_t residual = (uint32_t)r->residual;
      memcpy(br->ccb + 4, &residual, 4);
   }
   // The reply is built in the buffer that held the command, whose parameters are no longer
   // needed: two zero bytes, then the host and target status.
   a->cmdBuf[0] = 0;
   a->cmdBuf[1] = 0;
   a->cmdBuf[2] = (uint8_t)r->hostStatus;
   a->cmdBuf[3] = (uint8_t)r->targetStatus;
   // The normal completions are back in place and directBusy is clear before the reply begins, so
   // the adapter is already out of direct mode when the guest can read it.
   a->hostOps.done = BusLogic_RequestDone;
   a->hostOps.failed = BusLogic_RequestFailed;
   a->directBusy = 0;
   BusLogic_BeginReply(a, 4);
}
