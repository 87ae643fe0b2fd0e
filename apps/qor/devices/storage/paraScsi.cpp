/*
 * paraScsi.cpp --
 *
 *    The paravirtual SCSI adapter's rings and requests: the monitor's
 *    messages (reset, single request, ring set-up, kick, bus and device
 *    reset, abort, configuration pages, register access, unplug), the
 *    validation and mapping of the rings, the request descriptors handed
 *    to the SCSI layer with their scatter-gather lists, the completions
 *    written into the completion ring or out of band, and the three
 *    configuration pages (contract in paraScsi.h, states in
 *    paraScsiInt.h).
 *
 *    The completion ring's size is the one the set-up configured (the
 *    log2 word in guest memory is the guest's to overwrite); a
 *    scatter-gather list above 1,024 entries fails its request; a
 *    completion while the rings are not mapped maps them for the
 *    completion, as while recording.
 */
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/panic.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/storage/paraScsiInt.h"
#include "qor/devices/storage/scsiCtl.h"
#include "unicode/unicode.h"
#include "user/util.h"

namespace {

ParaScsiAdapter *
Of(void *adapter)
{
   return static_cast<ParaScsiAdapter *>(adapter);
}

ParaScsiRequest *
Req(ScsiRequest *r)
{
   return reinterpret_cast<ParaScsiRequest *>(r);
}

uint64_t
CmdData64(const ParaScsiAdapter *a, uint32_t word)
{
   return (uint64_t)a->shared->cmdData[word + 1] << 32 | a->shared->cmdData[word];
}

uint32_t *
StateWords(ParaScsiAdapter *a)
{
   return reinterpret_cast<uint32_t *>(a->state);
}

bool
IsPowerOfTwo(uint32_t v)
{
   return (v & (v - 1)) == 0;
}

uint32_t
Log2(uint32_t v)
{
   uint32_t n = 0;
   while ((1u << (n + 1)) <= v) {
      n++;
   }
   return n;
}

void *
MapPage(uint32_t ppn, uint32_t access, GuestMemMapping **h)
{
   uint64_t address = (uint64_t)ppn * PARASCSI_PAGE;
   return GuestMem_Map((uint32_t)address, (uint32_t)(address >> 32), PARASCSI_PAGE, 0, access, h);
}

/* Validates the set-up's ring configuration in cmdData and copies it; false logged. */
bool
ParaScsi_CheckRings(ParaScsiAdapter *a)
{
   uint32_t q = a->shared->cmdData[0], c = a->shared->cmdData[1];
   uint64_t statePage = CmdData64(a, 2);
   const char *fault = nullptr;
   int faultIndex = -1;
   if (!IsPowerOfTwo(q)) {
      fault = "the request page count is not a power of two";
   } else if (!IsPowerOfTwo(c)) {
      fault = "the completion page count is not a power of two";
   } else if (q > PS_MAX_RING_PAGES) {
      fault = "too many request pages";
   } else if (c > PS_MAX_RING_PAGES) {
      fault = "too many completion pages";
   } else if (statePage >> 32 != 0) {
      fault = "the ring-state page is above 32 bits";
   } else {
      for (uint32_t i = 0; i < q && fault == nullptr; i++) {
         if (CmdData64(a, 4 + 2 * i) >> 32 != 0) {
            fault = "a request page is above 32 bits";
            faultIndex = (int)i;
         }
      }
      for (uint32_t i = 0; i < c && fault == nullptr; i++) {
         if (CmdData64(a, 68 + 2 * i) >> 32 != 0) {
            fault = "a completion page is above 32 bits";
            faultIndex = (int)i;
         }
      }
   }
   if (fault == nullptr && (q == 0 || c == 0)) {
      fault = "a ring without pages";
   }
   if (fault != nullptr) {
      Log_Message("ParaScsi: %s: ring set-up refused: %s (%u, %u, index %d).\n", a->name, fault,
                  q, c, faultIndex);
      ParaScsi_ClearRingConfig(a);
      return false;
   }
   a->ringStatePage = (uint32_t)statePage;
   a->reqPages = q;
   a->cmpPages = c;
   for (uint32_t i = 0; i < q; i++) {
      a->reqPageNums[i] = (uint32_t)CmdData64(a, 4 + 2 * i);
   }
   for (uint32_t i = 0; i < c; i++) {
      a->cmpPageNums[i] = (uint32_t)CmdData64(a, 68 + 2 * i);
   }
   return true;
}

void
ParaScsi_Submit(ParaScsiAdapter *a, const uint8_t *d, uint64_t oob)
{
   ParaScsiRequest *r = ParaScsi_NewRequest(a);
   memcpy(r->cdb, d + 40, 16);
   r->scsi.cdb = r->cdb;
   r->scsi.cdbLength = std::min<uint32_t>(d[56], 16);
   uint32_t flags = ByteOrder_GetLE32(d + 36);
   r->flags = (uint8_t)flags;
   r->dataAddress = ByteOrder_GetLE64(d + 8);
   r->dataLength = ByteOrder_GetLE64(d + 16);
   r->senseAddress = ByteOrder_GetLE64(d + 24);
   r->senseLength = ByteOrder_GetLE32(d + 32);
   r->targetId = d[66] != 0 ? 0xFF : d[67];   // one bus
   r->oobAddress = oob;
   r->scsi.context = ByteOrder_GetLE64(d);
   r->scsi.tag = d[65];
   r->scsi.lun = d[58];
   r->scsi.lock = &a->shared->lock;
   ScsiTargetDev *t = ScsiBus_GetTarget(a->bus, r->targetId);
   if ((flags & 0x4) != 0) {
      r->scsi.direction = SCSI_DIR_NONE;
   } else if ((flags & 0x8) != 0) {
      r->scsi.direction = SCSI_DIR_IN;
   } else if ((flags & 0x10) != 0) {
      r->scsi.direction = SCSI_DIR_OUT;
   } else {
      r->scsi.direction = t != nullptr ? ScsiTarget_Direction(t, r->cdb[0]) : (uint8_t)SCSI_DIR_NONE;
   }
   ScsiBus_Submit(a->bus, &r->scsi, r->targetId);
}

void
ParaScsi_ProcessRequests(ParaScsiAdapter *a)
{
   if (!a->ringsMapped) {
      return;
   }
   uint32_t entries = a->reqPages * PS_REQ_PER_PAGE;
   uint32_t prod = StateWords(a)[RS_REQ_PROD];
   for (uint32_t taken = 0; taken < entries && a->ringsMapped; taken++) {
      uint32_t cons = StateWords(a)[RS_REQ_CONS];
      if (cons == prod) {
         break;
      }
      uint32_t slot = cons & (entries - 1);
      uint8_t d[PS_DESC_SIZE];
      memcpy(d, a->req[slot / PS_REQ_PER_PAGE] + (slot % PS_REQ_PER_PAGE) * PS_DESC_SIZE,
             PS_DESC_SIZE);
      StateWords(a)[RS_REQ_CONS] = cons + 1;
      ParaScsi_Submit(a, d, 0);
   }
}

/* Writes a completion descriptor at p. */
void
PutCompletion(uint8_t *p, uint64_t context, uint64_t transferred, uint32_t senseLength,
              uint16_t h, uint16_t s)
{
   memset(p, 0, PS_CMP_SIZE);
   ByteOrder_PutLE64(p, context);
   ByteOrder_PutLE64(p + 8, transferred);
   ByteOrder_PutLE32(p + 16, senseLength);
   ByteOrder_PutLE16(p + 20, h);
   ByteOrder_PutLE16(p + 22, s);
}

void
OutOfBand(ParaScsiAdapter *a, uint64_t address, uint64_t transferred, uint32_t senseLength,
          uint16_t h, uint16_t s)
{
   GuestMemMapping *m = nullptr;
   void *p = GuestMem_Map((uint32_t)address, (uint32_t)(address >> 32), PS_CMP_SIZE, 0,
                          GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &m);
   if (GuestMem_MapFailed(p)) {
      Log_Message("ParaScsi: %s: the completion at 0x%llx cannot be written.\n", a->name,
                  (unsigned long long)address);
      return;
   }
   PutCompletion(static_cast<uint8_t *>(p), 0, transferred, senseLength, h, s);
   GuestMem_Unmap(&m);
}

void
RingCompletion(ParaScsiAdapter *a, uint64_t context, uint64_t transferred, uint32_t senseLength,
               uint16_t h, uint16_t s)
{
   bool mappedHere = false;
   if (!a->ringsMapped) {
      if (a->reqPages == 0 || !ParaScsi_MapRings(a, false)) {
         Log_Message("ParaScsi: %s: a completion (context 0x%llx) without rings is dropped.\n",
                     a->name, (unsigned long long)context);
         return;
      }
      mappedHere = true;
   }
   uint32_t *w = StateWords(a);
   uint32_t prod = w[RS_CMP_PROD], cons = w[RS_CMP_CONS];
   uint32_t n = a->cmpEntries;
   if (prod - cons >= n) {
      Log_Message("ParaScsi: %s: the completion ring is full; context 0x%llx dropped.\n",
                  a->name, (unsigned long long)context);
   } else {
      uint32_t slot = prod & (n - 1);
      if (slot >= a->cmpPages * PS_CMP_PER_PAGE) {
         a->droppedCompletions++;
         if (Util_IsRoundDecimal(a->droppedCompletions)) {
            Log_Message("ParaScsi: %s: completion slot %u beyond the ring (%u dropped).\n",
                        a->name, slot, a->droppedCompletions);
         }
      } else {
         PutCompletion(a->cmp[slot / PS_CMP_PER_PAGE] + (slot % PS_CMP_PER_PAGE) * PS_CMP_SIZE,
                       context, transferred, senseLength, h, s);
         w[RS_CMP_PROD] = prod + 1;
      }
   }
   if (mappedHere) {
      ParaScsi_UnmapRings(a);
   }
}

void
ParaScsi_CompleteRequest(ParaScsiAdapter *a, ParaScsiRequest *r, uint32_t h, uint32_t s)
{
   uint32_t senseLength = 0;
   if (s == SCSI_STATUS_CHECK) {
      if (r->senseLength != 0) {
         senseLength = ScsiReq_CopySense(&r->scsi, r->senseAddress, 0,
                                         std::min(r->senseLength, r->scsi.senseLength));
      } else {
         ScsiTarget_KeepSense(r->scsi.target, r->scsi.sense, r->scsi.senseLength);
      }
   }
   uint64_t transferred = 0;
   if (h == 0) {
      transferred = r->dataLength > r->scsi.residual ? r->dataLength - r->scsi.residual : 0;
      if ((r->flags & 0x4) != 0) {
         transferred = 0;
      }
   }
   if (r->oobAddress != 0) {
      OutOfBand(a, r->oobAddress, transferred, senseLength, (uint16_t)h, (uint16_t)s);
   } else {
      RingCompletion(a, r->scsi.context, transferred, senseLength, (uint16_t)h, (uint16_t)s);
   }
   ParaScsi_UpdateInterrupt(a);
}

/* Fills a UTF-16 field of size bytes with text (cut, with its zero); false when it cannot. */
bool
PutText(ParaScsiAdapter *a, uint8_t *field, uint32_t size, const char *text)
{
   char16_t *u = Unicode_ToUtf16(text);
   if (u == nullptr) {
      return false;
   }
   uint32_t n = 0;
   while (u[n] != 0) {
      n++;
   }
   uint32_t room = size / 2 - 1;
   if (n > room) {
      Log_Message("ParaScsi: %s: a configuration text of %u characters is cut to %u.\n", a->name,
                  n, room);
      n = room;
   }
   memset(field, 0, size);
   memcpy(field, u, n * 2);
   free(u);
   return true;
}

void
ParaScsi_ConfigPage(ParaScsiAdapter *a)
{
   if (!a->shared->enabled) {
      Log_Message("ParaScsi: %s: a configuration page while disabled.\n", a->name);
      return;
   }
   uint64_t result = CmdData64(a, 0);
   uint64_t pageAddress = CmdData64(a, 2);
   uint32_t number = a->shared->cmdData[4];
   uint32_t low = (uint32_t)pageAddress, type = (uint32_t)(pageAddress >> 32);
   GuestMemMapping *m = nullptr;
   void *mapped = GuestMem_Map((uint32_t)result, (uint32_t)(result >> 32), PARASCSI_PAGE, 0,
                               GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &m);
   if (GuestMem_MapFailed(mapped)) {
      Log_Message("ParaScsi: %s: the configuration page at 0x%llx cannot be mapped.\n", a->name,
                  (unsigned long long)result);
      return;
   }
   uint8_t *p = static_cast<uint8_t *>(mapped);
   uint16_t length = 4, host = SCSI_HOST_INVALID_PARAMETER;
   switch (number) {
   case 0x1958:
      memset(p + 16, 0, 480);
      host = PS_HOST_SOFTWARE_ERROR;
      if (type != 0x2120) {
         host = SCSI_HOST_INVALID_PARAMETER;
         break;
      }
      {
         char serial[24], hw[16];
         snprintf(serial, sizeof serial, "%016llx", (unsigned long long)a->sasAddress);
         snprintf(hw, sizeof hw, "%d", (int)Config_GetLong(1, PARASCSI_HW_VERSION_SETTING));
         ByteOrder_PutLE64(p + 16, a->sasAddress);
         if (PutText(a, p + 24, 128, PARASCSI_MANUFACTURER) && PutText(a, p + 152, 128, serial) &&
             PutText(a, p + 280, 64, a->romVersion) && PutText(a, p + 344, 64, hw) &&
             PutText(a, p + 408, 64, a->fwVersion)) {
            ByteOrder_PutLE32(p + 472, a->maxTargets);
            p[476] = 1;
            length = 120;
            host = 0;
         }
      }
      break;
   case 0x1959: {
      memset(p + 16, 0, 40);
      uint64_t target = 0;
      if (type != 0x2122 || low >= a->maxTargets ||
          !ParaScsi_TargetSasAddress(a, low, &target)) {
         break;
      }
      ByteOrder_PutLE64(p + 16, a->sasAddress + low + 1);
      ByteOrder_PutLE64(p + 24, target);
      p[32] = target != 0 ? 1 : 0;
      length = 10;
      host = 0;
      break;
   }
   case 0x195A: {
      memset(p + 16, 0, 40);
      if (type != 0x2122 && !(type == 0x2121 && (low >> 16) == 0)) {
         break;
      }
      uint32_t target = low & 0xFFFF;
      uint64_t address = 0;
      if (target >= a->maxTargets || target >= SCSI_BUS_TARGETS ||
          ScsiBus_GetTarget(a->bus, target) == nullptr) {
         host = SCSI_HOST_SELECTION_TIMEOUT;
         break;
      }
      (void)ParaScsi_TargetSasAddress(a, target, &address);
      ByteOrder_PutLE64(p + 16, address);
      ByteOrder_PutLE64(p + 24, a->sasAddress + target + 1);
      ByteOrder_PutLE32(p + 32, target);
      p[36] = (uint8_t)target;
      p[37] = 0;
      length = 10;
      host = 0;
      break;
   }
   default:
      break;
   }
   memset(p, 0, 16);
   ByteOrder_PutLE32(p, number);
   ByteOrder_PutLE16(p + 4, length);
   ByteOrder_PutLE16(p + 6, host);
   GuestMem_Unmap(&m);
}

void
ParaScsi_IssueScsi(ParaScsiAdapter *a)
{
   uint64_t descAddress = CmdData64(a, 0), completion = CmdData64(a, 2);
   GuestMemMapping *m = nullptr;
   void *p = GuestMem_Map((uint32_t)descAddress, (uint32_t)(descAddress >> 32), PS_DESC_SIZE, 0,
                          GUESTMEM_ACCESS_READ, &m);
   if (GuestMem_MapFailed(p)) {
      Log_Message("ParaScsi: %s: the descriptor at 0x%llx cannot be read.\n", a->name,
                  (unsigned long long)descAddress);
      OutOfBand(a, completion, 0, 0, SCSI_HOST_INVALID_PARAMETER, 0);
      ParaScsi_UpdateInterrupt(a);
      return;
   }
   uint8_t d[PS_DESC_SIZE];
   memcpy(d, p, PS_DESC_SIZE);
   GuestMem_Unmap(&m);
   ParaScsi_Submit(a, d, completion);
   ScsiBus_RunTarget(a->bus, d[67]);
}

void
ParaScsi_Abort(ParaScsiAdapter *a)
{
   uint64_t context = CmdData64(a, 0);
   uint32_t target = a->shared->cmdData[2];
   if (!ScsiBus_Abort(a->bus, (uint32_t)context, (uint32_t)(context >> 32))) {
      Log_Message("ParaScsi: %s: abort of context 0x%llx on target %u: not outstanding.\n",
                  a->name, (unsigned long long)context, target);
      if (a->ringsMapped) {
         uint32_t *w = StateWords(a);
         Log_Message("ParaScsi: %s: rings %u %u %u %u %u %u.\n", a->name, w[0], w[1], w[2], w[3],
                     w[4], w[5]);
      }
   }
}

}  // namespace

void
ParaScsi_ClearRingConfig(ParaScsiAdapter *a)
{
   a->ringStatePage = 0;
   a->reqPages = 0;
   a->cmpPages = 0;
   a->cmpEntries = 0;
   for (uint32_t i = 0; i < PS_MAX_RING_PAGES; i++) {
      a->reqPageNums[i] = 0xFFFFFFFFu;
      a->cmpPageNums[i] = 0xFFFFFFFFu;
   }
}

bool
ParaScsi_MapRings(ParaScsiAdapter *a, bool clear)
{
   ParaScsi_UnmapRings(a);
   void *p = MapPage(a->ringStatePage, GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE,
                     &a->stateHandle);
   bool ok = !GuestMem_MapFailed(p);
   a->state = ok ? static_cast<uint8_t *>(p) : nullptr;
   if (!ok) {
      a->stateHandle = nullptr;
      Log_Message("ParaScsi: %s: the ring-state page 0x%x cannot be mapped (%ld).\n", a->name,
                  a->ringStatePage, (long)(intptr_t)p);
   }
   for (uint32_t i = 0; ok && i < a->reqPages; i++) {
      p = MapPage(a->reqPageNums[i], GUESTMEM_ACCESS_READ, &a->reqHandles[i]);
      ok = !GuestMem_MapFailed(p);
      a->req[i] = ok ? static_cast<uint8_t *>(p) : nullptr;
      if (!ok) {
         a->reqHandles[i] = nullptr;
         Log_Message("ParaScsi: %s: request page 0x%x cannot be mapped (%ld).\n", a->name,
                     a->reqPageNums[i], (long)(intptr_t)p);
      }
   }
   for (uint32_t i = 0; ok && i < a->cmpPages; i++) {
      p = MapPage(a->cmpPageNums[i], GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE,
                  &a->cmpHandles[i]);
      ok = !GuestMem_MapFailed(p);
      a->cmp[i] = ok ? static_cast<uint8_t *>(p) : nullptr;
      if (!ok) {
         a->cmpHandles[i] = nullptr;
         Log_Message("ParaScsi: %s: completion page 0x%x cannot be mapped (%ld).\n", a->name,
                     a->cmpPageNums[i], (long)(intptr_t)p);
      }
   }
   if (!ok) {
      ParaScsi_UnmapRings(a);
      return false;
   }
   a->ringsMapped = true;
   if (clear) {
      memset(a->state, 0, PARASCSI_PAGE);
      for (uint32_t i = 0; i < a->reqPages; i++) {
         memset(a->req[i], 0, PARASCSI_PAGE);   // mapped read-only for the device's reads
      }
      for (uint32_t i = 0; i < a->cmpPages; i++) {
         memset(a->cmp[i], 0, PARASCSI_PAGE);
      }
   }
   return true;
}

void
ParaScsi_UnmapRings(ParaScsiAdapter *a)
{
   GuestMem_Unmap(&a->stateHandle);
   a->state = nullptr;
   for (uint32_t i = 0; i < PS_MAX_RING_PAGES; i++) {
      GuestMem_Unmap(&a->reqHandles[i]);
      a->req[i] = nullptr;
      GuestMem_Unmap(&a->cmpHandles[i]);
      a->cmp[i] = nullptr;
   }
   a->ringsMapped = false;
}

void
ParaScsi_Reset(ParaScsiAdapter *a)
{
   ScsiBus_CancelAll(a->bus, 1);
   ParaScsi_UnmapRings(a);
   ParaScsi_SetSharedState(a->shared, PS_STATE_RESET);
   ParaScsi_ClearRingConfig(a);
}

void
ParaScsi_ResetShared(ParaScsiAdapter *a)
{
   ParaScsi_ClearRingConfig(a);
   memset(a->shared->cmdData, 0, sizeof a->shared->cmdData);
   a->shared->monitorReset[0] = 0;
   a->shared->monitorReset[1] = 0;
   a->shared->monitorReset[2] = 0xFFFFFFFFu;
   ByteOrder_PutLE32(a->page + 12, 0);
   a->shared->monitorKept[0] = 0;
   a->shared->monitorKept[1] = 0;
}

void
ParaScsi_SetSharedState(ParaScsiShared *shared, uint32_t state)
{
   shared->sharedState = state;
}

void
ParaScsi_UpdateInterrupt(ParaScsiAdapter *a)
{
   /* The monitor's register file recomputes the line from the status word. */
   uint32_t status = ByteOrder_GetLE32(a->page + 12) | 1u;
   ByteOrder_PutLE32(a->page + 12, status);
   MonChannel_Send(a->channelId, PARASCSI_MSG_INTERRUPT, &status, 4, 0);
}

bool
ParaScsi_TargetSasAddress(ParaScsiAdapter *a, uint32_t n, uint64_t *out)
{
   if (n >= a->maxTargets) {
      return false;
   }
   *out = 0;
   if (ScsiBus_GetTarget(a->bus, n) != nullptr &&
       !ScsiTarget_GetSasAddress(a->index, (int)n, out)) {
      *out = a->sasAddress + n + 1;
   }
   return true;
}

uint32_t
ParaScsi_ChannelMessage(void *context, uint16_t code, void *body)
{
   ParaScsiAdapter *a = static_cast<ParaScsiAdapter *>(context);
   uint8_t *b = static_cast<uint8_t *>(body);
   switch (code) {
   case PARASCSI_CMD_RESET:
      ParaScsi_Reset(a);
      ParaScsi_ResetShared(a);
      return 0;
   case PARASCSI_CMD_ISSUE:
      ParaScsi_IssueScsi(a);
      return 0;
   case PARASCSI_CMD_SETUP_RINGS: {
      ParaScsi_Reset(a);
      uint64_t result = 0;
      if (ParaScsi_CheckRings(a)) {
         if (ParaScsi_MapRings(a, true)) {
            StateWords(a)[RS_REQ_LOG2] = Log2(a->reqPages * PS_REQ_PER_PAGE);
            StateWords(a)[RS_CMP_LOG2] = Log2(a->cmpPages * PS_CMP_PER_PAGE);
            a->cmpEntries = a->cmpPages * PS_CMP_PER_PAGE;
            Log_Message("ParaScsi: %s: rings of %u requests and %u completions.\n", a->name,
                        a->reqPages * PS_REQ_PER_PAGE, a->cmpEntries);
            result = 1;
         } else {
            ParaScsi_ClearRingConfig(a);
         }
      }
      ByteOrder_PutLE64(b, result);
      return 8;
   }
   case PARASCSI_CMD_KICK:
      ParaScsi_ProcessRequests(a);
      return 0;
   case PARASCSI_CMD_RESET_BUS:
      ScsiBus_Reset(a->bus);
      return 0;
   case PARASCSI_CMD_RESET_DEVICE:
      ScsiBus_ResetTarget(a->bus, b[0], 1);
      return 0;
   case PARASCSI_CMD_ABORT:
      ParaScsi_Abort(a);
      return 0;
   case PARASCSI_CMD_CONFIG_PAGE:
      ParaScsi_ConfigPage(a);
      return 0;
   case PARASCSI_CMD_REGISTER: {
      /* The device-configuration area: PCI configuration reads, writes ignored. */
      uint32_t offset = ByteOrder_GetLE32(b), size = ByteOrder_GetLE32(b + 4), direction = ByteOrder_GetLE32(b + 8);
      if (offset >= 0x6000 && offset < 0x6000 + sizeof a->pciConfig &&
          (direction & 2) != 0 && size <= 4 && offset - 0x6000 + size <= sizeof a->pciConfig) {
         uint32_t v = 0;
         memcpy(&v, a->pciConfig + (offset - 0x6000), size);
         ByteOrder_PutLE32(b + 12, v);
      } else if ((direction & 2) != 0) {
         ByteOrder_PutLE32(b + 12, 0);
      }
      return 16;
   }
   case PARASCSI_CMD_UNPLUG:
      (void)ScsiCtl_DetachTarget(&a->ctl.table, (int)ByteOrder_GetLE32(b));
      return 0;
   default:
      Panic("ParaScsi: %s: message code %u from the monitor.\n", a->name, code);
   }
}

static_assert(std::is_trivially_copyable_v<ParaScsiRequest>, "a record is cleared with memset");
static_assert(offsetof(ParaScsiRequest, cdb) >= sizeof(ScsiRequest), "the own fields follow");

ParaScsiRequest *
ParaScsi_NewRequest(ParaScsiAdapter *a)
{
   if (a->spareRequests.empty()) {
      return new ParaScsiRequest();
   }
   ParaScsiRequest *r = a->spareRequests.back().release();
   a->spareRequests.pop_back();
   ScsiReq_Clear(&r->scsi);
   uint8_t *own = reinterpret_cast<uint8_t *>(r) + offsetof(ParaScsiRequest, cdb);
   memset(own, 0, sizeof *r - offsetof(ParaScsiRequest, cdb));
   return r;
}

void
ParaScsi_FreeRequest(ParaScsiAdapter *a, ParaScsiRequest *r)
{
   if (a->spareRequests.size() < PS_SPARE_REQUESTS) {
      a->spareRequests.emplace_back(r);
   } else {
      delete r;
   }
}

void
ParaScsi_RequestDone(void *adapter, ScsiRequest *r)
{
   ParaScsi_CompleteRequest(Of(adapter), Req(r), 0, 0);
   ParaScsi_FreeRequest(Of(adapter), Req(r));
}

void
ParaScsi_RequestFailed(void *adapter, ScsiRequest *r)
{
   ParaScsi_CompleteRequest(Of(adapter), Req(r), r->hostStatus, r->targetStatus);
   ParaScsi_FreeRequest(Of(adapter), Req(r));
}

void
ParaScsi_RequestAborted(void *adapter, ScsiRequest *r)
{
   Log_Message("ParaScsi: %s: request 0x%llx aborted.\n", Of(adapter)->name,
               (unsigned long long)r->context);
   r->residual = Req(r)->dataLength;
   ParaScsi_CompleteRequest(Of(adapter), Req(r), 0, SCSI_STATUS_TASK_ABORTED);
   ParaScsi_FreeRequest(Of(adapter), Req(r));
}

void
ParaScsi_ReleaseRequest(void *adapter, ScsiRequest *r)
{
   ParaScsi_FreeRequest(Of(adapter), Req(r));
}

uint32_t
ParaScsi_GetScsiId(void *)
{
   return 7;
}

bool
ParaScsi_GetDataList(void *adapter, ScsiRequest *r, ScsiDataList *list)
{
   ParaScsiAdapter *a = Of(adapter);
   ParaScsiRequest *pr = Req(r);
   list->extra = 0;
   list->entries = list->inlineEntries;
   if ((pr->flags & 0x1) == 0) {
      list->entries[0] = {pr->dataAddress, pr->dataLength};
      list->count = 1;
      return true;
   }
   std::vector<ScsiDataEntry> entries;
   uint64_t address = pr->dataAddress;
   uint64_t remaining = pr->dataLength;
   uint32_t chains = 0;
   while (remaining != 0) {
      uint32_t inPage = PARASCSI_PAGE - (uint32_t)(address % PARASCSI_PAGE);
      GuestMemMapping *m = nullptr;
      void *p = GuestMem_Map((uint32_t)address, (uint32_t)(address >> 32), inPage, 0,
                             GUESTMEM_ACCESS_READ, &m);
      if (GuestMem_MapFailed(p)) {
         Log_Message("ParaScsi: %s: the list at 0x%llx cannot be mapped.\n", a->name,
                     (unsigned long long)address);
         return false;
      }
      const uint8_t *e = static_cast<const uint8_t *>(p);
      uint32_t at = 0;
      bool chained = false;
      while (remaining != 0) {
         if (at + 16 > inPage) {
            Log_Message("ParaScsi: %s: a list element crosses its page at 0x%llx.\n", a->name,
                        (unsigned long long)(address + at));
            GuestMem_Unmap(&m);
            return false;
         }
         uint64_t elementAddress = ByteOrder_GetLE64(e + at);
         uint32_t length = ByteOrder_GetLE32(e + at + 8), flags = ByteOrder_GetLE32(e + at + 12);
         at += 16;
         if ((flags & 1) != 0) {
            if (++chains > PS_MAX_CHAIN) {
               Log_Message("ParaScsi: %s: more than %u chained list pages.\n", a->name,
                           (unsigned)PS_MAX_CHAIN);
               GuestMem_Unmap(&m);
               return false;
            }
            address = elementAddress;
            chained = true;
            break;
         }
         if (entries.size() == PS_MAX_SG) {
            Log_Message("ParaScsi: %s: a list of more than %u entries.\n", a->name,
                        (unsigned)PS_MAX_SG);
            GuestMem_Unmap(&m);
            return false;
         }
         uint64_t n = std::min<uint64_t>(length, remaining);
         entries.push_back({elementAddress, n});
         remaining -= n;
      }
      GuestMem_Unmap(&m);
      if (!chained) {
         break;
      }
   }
   if (entries.size() > SCSI_DATA_INLINE) {
      list->allocated = static_cast<ScsiDataEntry *>(calloc(PS_MAX_SG, sizeof(ScsiDataEntry)));
      if (list->allocated == nullptr) {
         return false;
      }
      list->entries = list->allocated;
   }
   std::copy(entries.begin(), entries.end(), list->entries);
   list->count = (uint32_t)entries.size();
   return true;
}
