/*
 * scsiDeviceCmds.cpp --
 *
 *    The common commands every target of the SCSI device layer answers
 *    itself, the sense data helpers, and the tables of data directions,
 *    common opcodes and opcode names. See scsiDevice.h.
 */

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "qor/devices/storage/scsiDevice.h"
#include "qor/devices/storage/scsiDeviceInt.h"

namespace {

void
Reply(ScsiRequest *r, const uint8_t *bytes, uint64_t n)
{
   ScsiDevReply(r, bytes, n);
}

uint8_t
Op(const ScsiRequest *r)
{
   // A request without CDB bytes reads as opcode 0 and so takes the TEST UNIT READY path.
   return r->cdbLength > 0 ? r->cdb[0] : 0;
}

uint8_t
Cdb(const ScsiRequest *r, uint32_t i)
{
   // Bytes past the end of the CDB read as zero, so the handlers can test fixed positions without
   // checking the length first.
   return i < r->cdbLength ? r->cdb[i] : 0;
}

/* The control byte (byte 1 of a variable-length CDB, else the last); false after answering. */
bool
ControlByteOk(ScsiDevTarget *t, ScsiRequest *r)
{
   // A 6-byte CDB has its control byte at 5, a 10-byte one at 9. With an empty CDB the position is
   // 0, which Cdb reads as zero, so the check passes.
   uint32_t at = Op(r) == 0x7F ? 1 : (r->cdbLength > 0 ? r->cdbLength - 1 : 0);
   if (Cdb(r, at) != 0) {
      Log_Message("SCSI %s: %s with control byte 0x%x\n", t->name, Scsi_OpcodeName(Op(r)),
                  Cdb(r, at));
      Scsi_InvalidField(r, true, (uint16_t)at);
      return false;
   }
   return true;
}

void
Inquiry(ScsiDevTarget *t, ScsiRequest *r)
{
   uint8_t b1 = Cdb(r, 1);
   // Bits 1 to 4 must be clear. Bit 0 is left to the vital product data check below, and bits 5 to
   // 7 are not looked at.
   if ((b1 & 0x02) || (b1 & 0x1C)) {
      Log_Message("SCSI %s: INQUIRY byte 1 is 0x%x\n", t->name, b1);
      Scsi_InvalidField(r, true, 1);
      return;
   }
   // Byte 3 has to be zero, which leaves byte 4 as the whole allocation length.
   if (Cdb(r, 3) != 0) {
      Log_Message("SCSI %s: INQUIRY byte 3 is 0x%x\n", t->name, Cdb(r, 3));
      Scsi_InvalidField(r, true, 3);
      return;
   }
   if (!ControlByteOk(t, r)) {
      return;
   }
   // Only standard data is served. The sense points at byte 1 when the product data bit is set,
   // else at byte 2, whose page code means nothing without that bit.
   if ((b1 & 1) || Cdb(r, 2) != 0) {
      Log_Message("SCSI %s: INQUIRY of vital product data page 0x%x\n", t->name, Cdb(r, 2));
      Scsi_InvalidField(r, true, (b1 & 1) ? 1 : 2);
      return;
   }
   uint8_t d[96] = {};
   // The LUN is bounded before it is used as a shift count. With a lunMask of 0x5, LUNs 0 and 2
   // report the target's type; another LUN still gets a good reply, with qualifier 3 (0x60) saying
   // no unit is there.
   if (t->type != SCSI_TYPE_NONE && r->lun < 16 && (t->lunMask >> r->lun & 1)) {
      d[0] = t->type;
   } else {
      d[0] = 0x60 | SCSI_TYPE_NONE;
   }
   if (t->type == SCSI_TYPE_CDROM) {
      d[1] = 0x80;
   }
   d[2] = 2;
   d[3] = 2;
   // Counts the bytes after this one: 5 + 31 gives the 36 bytes of the reply.
   d[4] = 31;
   d[7] = 0x73;
   if (t->type == SCSI_TYPE_DISK || t->type == SCSI_TYPE_CDROM) {
      memcpy(d + 32, SCSI_REVISION, 4);
   } else {
      memset(d + 8, ' ', 28);
   }
   // A short allocation cuts the data without an error, and byte 4 of the data still tells the
   // full length.
   uint64_t n = Cdb(r, 4) < 36 ? Cdb(r, 4) : 36;
   Reply(r, d, n);
}

// Asks the target's hooks for each wanted page in turn, lays the pages behind the header and fills
// in the header's length last, once the sum is known.
void
ModeSense(ScsiDevTarget *t, ScsiRequest *r, bool ten)
{
   uint8_t pc = Cdb(r, 2) >> 6;
   uint8_t code = Cdb(r, 2) & 0x3F;
   // The top two bits of byte 2 choose the values: 1 is changeable, 3 is saved. Saved values are
   // refused with code 0x39, saving not supported; 0 and 2 get the same data.
   if (pc == 3) {
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, 0x39, 0);
      return;
   }
   uint32_t alloc = ten ? (uint32_t)Cdb(r, 7) << 8 | Cdb(r, 8) : Cdb(r, 4);
   uint32_t header = ten ? 8 : 4;
   // Room for the longer header and 64 pages of 255 bytes. The loop adds at most 63 pages, each
   // clamped to 255, so it can't run past the end.
   uint8_t out[8 + 64 * 255] = {};
   uint32_t bytes = 0;
   for (uint8_t page = 1; page < 64; page++) {
      if (code != 0x3F && page != code) {
         continue;
      }
      // A missing page is an error only when it was asked for by number; a request for all pages
      // (0x3F) passes over it.
      if (!(t->pageMask >> page & 1)) {
         if (code != 0x3F) {
            Log_Message("SCSI %s: MODE SENSE of page 0x%x\n", t->name, page);
            Scsi_InvalidField(r, true, 2);
            return;
         }
         continue;
      }
      uint32_t len = t->ops.modePageLength(t, page);
      if (len > 255) {
         len = 255;
      }
      uint8_t *p = out + header + bytes;
      if (!t->ops.modePage(t, r, page, p, len)) {
         Scsi_InvalidField(r, true, 2);
         return;
      }
      // The changeable form is a mask: zeros after the two-byte page header say that no field can
      // be changed. A 20-byte page gets the length byte 18.
      if (pc == 1) {
         memset(p + 2, 0, len > 2 ? len - 2 : 0);
         p[0] = page;
         p[1] = (uint8_t)(len > 2 ? len - 2 : 0);
      }
      bytes += len;
   }
   // Page code 0 is not visited by the loop, so it is judged here: refused unless bit 0 of
   // pageMask is set, in which case the reply is a bare header.
   if (code != 0x3F && bytes == 0 && !(t->pageMask >> code & 1)) {
      Scsi_InvalidField(r, true, 2);
      return;
   }
   if (ten) {
      // The length leaves out its own field: one 20-byte page gives 26 here (8 + 20 - 2), and 23
      // in the 6-byte form (4 + 20 - 1).
      uint32_t l = bytes + 6;
      out[0] = (uint8_t)(l >> 8);
      out[1] = (uint8_t)l;
   } else {
      out[0] = (uint8_t)(bytes + 3);
   }
   uint32_t total = header + bytes;
   Reply(r, out, total < alloc ? total : alloc);
}

}  // namespace

// The copy starts at what has been moved so far, so successive calls append: with a transferLength
// of 4096, a second reply after one of 2048 bytes lands at offset 2048. CdRead relies on this to
// send its data in pieces.
void
ScsiDevReply(ScsiRequest *r, const uint8_t *bytes, uint64_t n)
{
   if (n > r->dev.remaining) {
      n = r->dev.remaining;
   }
   r->dev.remaining -= Scsi_CopyData(r, r->dev.transferLength - r->dev.remaining,
                                     (void *)bytes, n, true);
}

void
Scsi_DefaultSense(uint8_t out[18])
{
   memset(out, 0, 18);
   out[0] = 0xF0;
   out[7] = 10;
   out[9] = 0xAA;
   out[10] = 0x55;
   out[11] = 0x40;
}

// Builds fixed-format sense and marks the request with a check condition. Clearing the 18 bytes
// also drops an earlier field pointer, so Scsi_InvalidField has to add its bytes after this call.
void
Scsi_SetSense(ScsiRequest *r, uint8_t key, uint8_t code, uint8_t qualifier)
{
   memset(r->sense, 0, 18);
   r->sense[0] = 0x70;
   r->sense[2] = key & 0xF;
   r->sense[7] = 10;
   r->sense[12] = code;
   r->sense[13] = qualifier;
   r->senseLength = 18;
   r->targetStatus = SCSI_STATUS_CHECK;
   // A request not tied to a target still gets its sense but is not counted.
   if (r->dev.target != nullptr) {
      ScsiDev_Count(r->dev.target, SCSI_DEV_COUNT_SENSE);
   }
}

void
Scsi_InvalidField(ScsiRequest *r, bool inCdb, uint16_t field)
{
   Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD, 0);
   // 0x80 marks the field pointer as valid and 0x40 says it points into the CDB, so a bad CDB byte
   // gives 0xC0 and bad parameter data 0x80.
   r->dev.sksFlags = (uint8_t)(0x80 | (inCdb ? 0x40 : 0));
   r->dev.fieldPointer = field;
   r->sense[15] = r->dev.sksFlags;
   r->sense[16] = (uint8_t)(field >> 8);
   r->sense[17] = (uint8_t)field;
}

// The sense stays with the target until a REQUEST SENSE fetches it. A second call replaces the
// first, and a length of 0 clears it.
void
Scsi_SetPendingSense(ScsiDevTarget *t, const uint8_t *bytes, uint32_t length)
{
   if (length > SCSI_SENSE_SIZE) {
      length = SCSI_SENSE_SIZE;
   }
   memcpy(t->sense, bytes, length);
   t->senseLength = length;
}

// Takes finished sense bytes as they are. Unlike Scsi_SetSense it counts nothing, so the caller
// does the counting.
void
Scsi_SetRequestSense(ScsiRequest *r, const uint8_t *bytes, uint32_t length)
{
   if (length > SCSI_SENSE_SIZE) {
      length = SCSI_SENSE_SIZE;
   }
   memcpy(r->sense, bytes, length);
   r->senseLength = length;
   r->targetStatus = SCSI_STATUS_CHECK;
}

void
ScsiDevAnswerPendingSense(ScsiDevTarget *t, ScsiRequest *r)
{
   uint64_t n = t->senseLength;
   if (n > Cdb(r, 4)) {
      n = Cdb(r, 4);
   }
   Reply(r, t->sense, n);
   // Dropped even when the allocation length cut the reply: after 8 of 18 bytes were fetched, the
   // other 10 are gone.
   t->senseLength = 0;
}

// Each case leaves its outcome in the request and breaks, so the single call at the end reports
// success and failure alike. A case must not call the completion itself.
int
Scsi_CommonCommand(ScsiDevTarget *t, ScsiRequest *r, ScsiDevCompletionFn completion, void *data)
{
   uint8_t op = Op(r);
   switch (op) {
   case 0x00:
      ScsiDev_Count(t, SCSI_DEV_COUNT_OTHER);
      if (Cdb(r, 1) & 0x1F) {
         Scsi_InvalidField(r, true, 1);
      } else if (Cdb(r, 2) || Cdb(r, 3) || Cdb(r, 4)) {
         Scsi_InvalidField(r, true, Cdb(r, 2) ? 2 : Cdb(r, 3) ? 3 : 4);
      } else {
         ControlByteOk(t, r);
      }
      break;
   case 0x03:
      ScsiDev_Count(t, SCSI_DEV_COUNT_OTHER);
      if (t->senseLength > 0) {
         ScsiDevAnswerPendingSense(t, r);
      } else {
         uint8_t d[18];
         Log_Message("SCSI %s: REQUEST SENSE without pending sense\n", t->name);
         Scsi_DefaultSense(d);
         Reply(r, d, Cdb(r, 4) < 18 ? Cdb(r, 4) : 18);
      }
      break;
   case 0x12:
      ScsiDev_Count(t, SCSI_DEV_COUNT_OTHER);
      Inquiry(t, r);
      break;
   case 0x15:
   case 0x55:
      Log_Message("SCSI %s: %s is not supported\n", t->name, Scsi_OpcodeName(op));
      Scsi_InvalidField(r, true, 0);
      break;
   case 0x16:
   case 0x17:
   case 0x56:
   case 0x57:
      // Bit 0 asks for an extent reservation, which is refused. A third-party request (bit 4)
      // succeeds without a call to the adapter.
      if (Cdb(r, 1) & 1) {
         Scsi_InvalidField(r, true, 1);
      } else if (!(Cdb(r, 1) & 0x10) && t->adapter->ops->reserve != nullptr) {
         t->adapter->ops->reserve(t->adapter->adapter);
      }
      break;
   case 0x1A:
      ModeSense(t, r, false);
      break;
   case 0x5A:
      ModeSense(t, r, true);
      break;
   case 0x1D:
      // Only the self-test form is accepted, and it succeeds without a test being run.
      if (!(Cdb(r, 1) & 0x04)) {
         Scsi_InvalidField(r, true, 1);
      }
      break;
   case 0x40:
      Scsi_InvalidField(r, true, 0);
      break;
   default:
      Log_Message("SCSI %s: %s is not supported\n", t->name, t->ops.opcodeName(t, op));
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
      break;
   }
   return completion != nullptr ? completion(r, data) : 0;
}

uint8_t
Scsi_CommandDirection(ScsiDevTarget *, uint8_t op)
{
   switch (op) {
   case 0x00: case 0x16: case 0x17: case 0x1B: case 0x1E: case 0x40:
      return SCSI_DIR_NONE;
   case 0x03: case 0x12: case 0x1A: case 0x25: case 0x3C: case 0x4D: case 0x5A: case 0xA0:
      return SCSI_DIR_IN;
   case 0x15: case 0x1D: case 0x3B: case 0x4C: case 0x55:
      return SCSI_DIR_OUT;
   default:
      Log_Message("SCSI: no data direction known for %s\n", Scsi_OpcodeName(op));
      return SCSI_DIR_NONE;
   }
}

// Lists the same opcodes that have their own case in Scsi_CommonCommand; the two change together.
int
Scsi_IsCommonCommand(uint8_t op)
{
   switch (op) {
   case 0x00: case 0x03: case 0x12: case 0x15: case 0x16: case 0x17: case 0x1A:
   case 0x1D: case 0x40: case 0x55: case 0x56: case 0x57: case 0x5A:
      return 1;
   default:
      return 0;
   }
}

const char *
Scsi_OpcodeName(uint8_t op)
{
   static const struct {
      uint8_t op;
      const char *name;
   } kNames[] = {
      {0x00, "TEST UNIT READY"}, {0x01, "REZERO UNIT"}, {0x03, "REQUEST SENSE"},
      {0x04, "FORMAT UNIT"}, {0x05, "READ BLOCK LIMITS"}, {0x07, "REASSIGN BLOCKS"},
      {0x08, "READ(6)"}, {0x0A, "WRITE(6)"}, {0x0B, "SEEK(6)"}, {0x0F, "READ REVERSE"},
      {0x10, "WRITE FILEMARKS"}, {0x12, "INQUIRY"}, {0x15, "MODE SELECT(6)"},
      {0x16, "RESERVE(6)"}, {0x17, "RELEASE(6)"}, {0x18, "COPY"}, {0x1A, "MODE SENSE(6)"},
      {0x1B, "START STOP UNIT"}, {0x1C, "RECEIVE DIAGNOSTIC RESULTS"},
      {0x1D, "SEND DIAGNOSTIC"}, {0x1E, "PREVENT ALLOW MEDIUM REMOVAL"},
      {0x25, "READ CAPACITY(10)"}, {0x28, "READ(10)"}, {0x2A, "WRITE(10)"},
      {0x2B, "SEEK(10)"}, {0x2E, "WRITE AND VERIFY(10)"}, {0x2F, "VERIFY(10)"},
      {0x30, "SEARCH DATA HIGH"}, {0x31, "SEARCH DATA EQUAL"}, {0x32, "SEARCH DATA LOW"},
      {0x33, "SET LIMITS"}, {0x35, "SYNCHRONIZE CACHE(10)"}, {0x36, "LOCK UNLOCK CACHE"},
      {0x37, "READ DEFECT DATA"}, {0x39, "COMPARE"}, {0x3A, "COPY AND VERIFY"},
      {0x3B, "WRITE BUFFER"}, {0x3C, "READ BUFFER"}, {0x3E, "READ LONG"},
      {0x3F, "WRITE LONG"}, {0x40, "CHANGE DEFINITION"}, {0x41, "WRITE SAME"},
      {0x4C, "LOG SELECT"}, {0x4D, "LOG SENSE"}, {0x55, "MODE SELECT(10)"},
      {0x56, "RESERVE(10)"}, {0x57, "RELEASE(10)"}, {0x5A, "MODE SENSE(10)"},
      {0x5E, "PERSISTENT RESERVE IN"}, {0x5F, "PERSISTENT RESERVE OUT"},
      {0xA0, "REPORT LUNS"}, {0xA5, "MOVE MEDIUM"}, {0xA7, "MOVE MEDIUM"},
      {0xA6, "EXCHANGE MEDIUM"}, {0xB4, "READ ELEMENT STATUS"}, {0xB8, "READ ELEMENT STATUS"},
      {0xB5, "REQUEST VOLUME ELEMENT ADDRESS"}, {0xB6, "SEND VOLUME TAG"},
   };
   for (const auto &n : kNames) {
      if (n.op == op) {
         return n.name;
      }
   }
   // Unknown opcodes share this one buffer, and the next such call overwrites it, so use or copy
   // the text before asking again.
   static char unknown[32];
   snprintf(unknown, sizeof unknown, "opcode 0x%02x", op);
   return unknown;
}
