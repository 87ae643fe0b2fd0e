/*
 * rdebugCommUnmarshal.cpp --
 *
 *    Reads rdebugComm debug-event messages into RDebugCommEvent records.
 *    Each reader takes the message, its length and a read position, and
 *    never reads past the length; the record's own limits (15 exception
 *    parameters, 8 watchpoint hits, 32 time-stamp bytes) reject a message
 *    that asks for more. Nested exception records are read in a loop, so a
 *    long chain costs heap, bounded by the message, and no stack.
 */

#include "rdebugComm/rdebugComm.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"

// Same shape as the macro in the marshalling file but with this file's own prefix, which the tests
// look for to tell the two sources apart. It must stay a macro so that __func__ and __LINE__
// belong to the failing reader.
#define RDC_LOG(text, ...)                                                    \
   Log_Message("%s, %s(), line %d: " text, "lib/rdebugComm/rdebugCommUnmarshal", \
               __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

/* Reads the size word at *pos without consuming it. */
bool
RDebugCommPeekSize(const uint8_t *msg, size_t len, size_t pos, uint16_t *size)
{
   // The first test has to precede the subtraction: both values are unsigned, so len - pos would
   // wrap to a huge number if pos were past len. On false, *size is left unset.
   if (pos > len || len - pos < 2) {
      return false;
   }
   *size = static_cast<uint16_t>(msg[pos] | (msg[pos + 1] << 8));
   return true;
}

/*
 * A fixed field of its own type's size, read little-endian as it lies.
 * The usual case (the size word says the type's size and the bytes are
 * there) is read here; every other one, with its log line, is
 * RDebugComm_UnmarshalFundamental's.
 */
template <typename T>
bool
RDebugCommFixed(const uint8_t *msg, size_t len, size_t *pos, T *dest)
{
   // Works on a copy of the position, so that *pos is unchanged if the fast path does not apply
   // and the slow path can start again from the size word.
   size_t at = *pos;
   // For a uint32_t this asks for 6 remaining bytes and a size word of 4. The absent marker 0xFFFF
   // never equals the size of these small types, so absent fields take the slow path too.
   if (at <= len && len - at >= 2 + sizeof *dest &&
       static_cast<size_t>(msg[at] | (msg[at + 1] << 8)) == sizeof *dest) {
      // memcpy rather than a cast, because a field can start at any offset and may be misaligned
      // for T. The bytes are taken in the host's order, which therefore has to be little-endian.
      memcpy(dest, msg + at + 2, sizeof *dest);
      *pos = at + 2 + sizeof *dest;
      return true;
   }
   // Not necessarily a failure: an absent field ends here, is zeroed and returns true. A wrong
   // size or a truncated message is logged and returns false.
   return RDebugComm_UnmarshalFundamental(msg, len, pos, dest, sizeof *dest, nullptr);
}

// Releases a chain from its first heap block on; NULL is an empty chain. The link is saved before
// each free because it lies inside the block being released.
void
RDebugCommFreeRecordChain(RDebugCommExceptionRecord *rec)
{
   while (rec != nullptr) {
      RDebugCommExceptionRecord *next = rec->nested;
      free(rec);
      rec = next;
   }
}

/* The four fixed fields, then the parameters blob of one record. */
bool
RDebugCommUnmarshalOneRecord(const uint8_t *msg, size_t len, size_t *pos,
                             RDebugCommExceptionRecord *rec)
{
   // The || chain evaluates left to right, so the order of these calls is the order of the fields
   // in the message. Swapping two of them would misread it, in the case of the two 32-bit fields
   // at the front without any size mismatch to reveal it.
   if (!RDebugCommFixed(msg, len, pos, &rec->exceptionCode) ||
       !RDebugCommFixed(msg, len, pos, &rec->exceptionFlags) ||
       !RDebugCommFixed(msg, len, pos, &rec->exceptionAddress) ||
       !RDebugCommFixed(msg, len, pos, &rec->numberParameters)) {
      RDC_LOG("Problem unmarshalling fixed-size exception record fields.");
      return false;
   }
   // Keeps the rule that an accepted record's count can index exceptionInformation directly. It
   // also runs before the blob is read, so an excessive count gets its own log message.
   if (rec->numberParameters > RDEBUGCOMM_MAX_PARAMS) {
      RDC_LOG("Number of exception parameters (%u) exceeds the record's %u.",
              rec->numberParameters, RDEBUGCOMM_MAX_PARAMS);
      return false;
   }
   // The blob reader accepts anything up to 15 * 8 = 120 bytes and reports the actual size in
   // found, which still has to be matched with the count.
   size_t found = 0;
   if (!RDebugComm_UnmarshalFundamental(msg, len, pos, rec->exceptionInformation,
                                        sizeof rec->exceptionInformation, &found)) {
      RDC_LOG("Problem unmarshalling ExceptionInformation.");
      return false;
   }
   // Three parameters need exactly 24 bytes; a 16-byte blob with a count of 3 is rejected. An
   // absent blob reports 0 bytes and so passes only with a count of 0.
   if (found != rec->numberParameters * sizeof(uint64_t)) {
      RDC_LOG("Expected size of ExceptionInformation != actual size.");
      return false;
   }
   return true;
}

} // namespace

// The general field reader behind every other one. After a false return *pos may already lie
// beyond the size word, so the caller has to give up on the message rather than retry from there.
bool
RDebugComm_UnmarshalFundamental(const uint8_t *msg, size_t len, size_t *pos,
                                void *dest, size_t destSize, size_t *blobSize)
{
   uint16_t size;
   if (!RDebugCommPeekSize(msg, len, *pos, &size)) {
      RDC_LOG("Message ends before a field's size.");
      return false;
   }
   *pos += 2;
   // Absence is tested before any size comparison, since 0xFFFF would otherwise be taken as a
   // length. This leaves 0xFFFE as the largest size a field can state.
   if (size == RDEBUGCOMM_ABSENT) {
      memset(dest, 0, destSize);
      if (blobSize != nullptr) {
         *blobSize = 0;
      }
      return true;
   }
   // A fixed field has no way to report a shorter length, so any difference is an error; a blob
   // only has to fit its destination.
   if (blobSize == nullptr) {
      if (size != destSize) {
         RDC_LOG("Expected data size (%d) != data size in buffer (%d).\n",
                 static_cast<int>(destSize), static_cast<int>(size));
         return false;
      }
   } else if (size > destSize) {
      RDC_LOG("Field of %d bytes exceeds its room of %d bytes.",
              static_cast<int>(size), static_cast<int>(destSize));
      return false;
   }
   // The subtraction cannot wrap: the peek proved that two bytes were there, so *pos is at most
   // len after the size word was skipped.
   if (len - *pos < size) {
      RDC_LOG("Message ends inside a field of %d bytes.", static_cast<int>(size));
      return false;
   }
   // Writes just the bytes present. The tail of a shorter blob's destination keeps its old
   // contents, which are zeros in an event fresh from calloc.
   memcpy(dest, msg + *pos, size);
   *pos += size;
   if (blobSize != nullptr) {
      *blobSize = size;
   }
   return true;
}

// Lets a caller look at the type before choosing a reader. Position is a local variable, so the
// message can afterwards be read from its start.
bool
RDebugComm_PeekMessageType(const uint8_t *msg, size_t len, uint8_t *type)
{
   size_t pos = 0;
   uint16_t size;
   if (!RDebugCommPeekSize(msg, len, pos, &size)) {
      RDC_LOG("Message ends before its type.");
      return false;
   }
   // Accepts the absent marker or a one-byte field and refuses the rest before *type is touched.
   if (size != RDEBUGCOMM_ABSENT && size != 1) {
      RDC_LOG("Expected data size (%d) != data size in buffer (%d).\n", 1,
              static_cast<int>(size));
      return false;
   }
   // pos is still 0, so the size word is read again here. This call also catches a message such as
   // {1, 0}, whose size word is complete but whose type byte is missing.
   return RDebugComm_UnmarshalFundamental(msg, len, &pos, type, 1, nullptr);
}

// Reads the one-byte type field without judging it; RDebugComm_UnmarshalDebugEvent compares the
// value.
bool
RDebugCommUnmarshalMessageHeader(const uint8_t *msg, size_t len, size_t *pos, uint8_t *type)
{
   return RDebugCommFixed(msg, len, pos, type);
}

// The && chain fixes the wire order and stops at the first bad field. The event code comes fourth
// and must be known before the body can be read, because it decides the body's layout.
bool
RDebugCommUnmarshalDebugEventCommon(const uint8_t *msg, size_t len, size_t *pos,
                                    RDebugCommEvent *event)
{
   return RDebugCommFixed(msg, len, pos, &event->xip) &&
          RDebugCommFixed(msg, len, pos, &event->branchCount) &&
          RDebugCommFixed(msg, len, pos, &event->fake) &&
          RDebugCommFixed(msg, len, pos, &event->debugEventCode) &&
          RDebugCommFixed(msg, len, pos, &event->processId) &&
          RDebugCommFixed(msg, len, pos, &event->threadId);
}

/*
 * Reads a record and every nested record that follows it. On failure the
 * nested records read so far are freed and record->nested is NULL.
 */
bool
RDebugCommUnmarshalExceptionRecord(const uint8_t *msg, size_t len, size_t *pos,
                                   RDebugCommExceptionRecord *record)
{
   // Cleared before the first read, so that the cleanup after the loop finds a valid, possibly
   // empty chain even when the outermost record fails.
   record->nested = nullptr;
   RDebugCommExceptionRecord *cur = record;
   for (;;) {
      if (!RDebugCommUnmarshalOneRecord(msg, len, pos, cur)) {
         break;
      }
      // The word after a record has two meanings: 0xFFFF ends the chain, anything else is already
      // the size word of the next record's exception code. It is therefore peeked at and consumed
      // only when it is the end marker. It follows that a nested record cannot have an absent
      // exception code.
      uint16_t next;
      if (!RDebugCommPeekSize(msg, len, *pos, &next)) {
         RDC_LOG("Message ends before the nested exception record marker.");
         break;
      }
      if (next == RDEBUGCOMM_ABSENT) {
         *pos += 2;
         return true;
      }
      // Zeroed memory gives the new record a NULL nested pointer, so the chain is terminated at
      // every moment.
      auto *nested = static_cast<RDebugCommExceptionRecord *>(calloc(1, sizeof(RDebugCommExceptionRecord)));
      if (nested == nullptr) {
         RDC_LOG("Problem allocating memory for new exception record.");
         break;
      }
      // Linked in before it is read, so a failure inside this record still lets the cleanup reach
      // and free it.
      cur->nested = nested;
      cur = nested;
   }
   // Frees the heap blocks but not record itself, which belongs to the caller. Resetting the
   // pointer keeps RDebugComm_FreeEvent from freeing the chain a second time.
   RDebugCommFreeRecordChain(record->nested);
   record->nested = nullptr;
   return false;
}

bool
RDebugCommUnmarshalExceptionDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                       RDebugCommEvent *event)
{
   RDebugCommExceptionInfo *info = &event->u.exception;
   // If the chain reads well but firstChance does not, the nested records stay attached to the
   // event; the caller must release them through RDebugComm_FreeEvent.
   if (!RDebugCommUnmarshalExceptionRecord(msg, len, pos, &info->record) ||
       !RDebugCommFixed(msg, len, pos, &info->firstChance)) {
      RDC_LOG("Problem unmarshalling exception debug event.");
      return false;
   }
   if (!RDebugCommFixed(msg, len, pos, &event->numWptHits)) {
      RDC_LOG("Problem unmarshalling num WPTs.");
      return false;
   }
   // Must come before the loop: wptHits has 8 slots, and a larger count would write past them.
   if (event->numWptHits > RDEBUGCOMM_MAX_WPT_HITS) {
      RDC_LOG("Number of WPT hits (%u) exceeds %u.", event->numWptHits,
              RDEBUGCOMM_MAX_WPT_HITS);
      return false;
   }
   // Each hit is a field with its own size word, 10 bytes when present, so 2 hits take 20 bytes. A
   // count larger than the message can supply fails at the first missing field.
   for (uint32_t i = 0; i < event->numWptHits; i++) {
      if (!RDebugCommFixed(msg, len, pos, &event->extra.wptHits[i])) {
         RDC_LOG("Problem unmarshalling a WPT.");
         return false;
      }
   }
   return true;
}

// Three 64-bit fields, 30 bytes when all are present. An absent handle or address is accepted and
// reads as 0.
bool
RDebugCommUnmarshalCreateThreadDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                          RDebugCommEvent *event)
{
   RDebugCommCreateThreadInfo *info = &event->u.createThread;
   if (!RDebugCommFixed(msg, len, pos, &info->thread) ||
       !RDebugCommFixed(msg, len, pos, &info->threadLocalBase) ||
       !RDebugCommFixed(msg, len, pos, &info->startAddress)) {
      RDC_LOG("Problem unmarshalling create thread debug event.");
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalCreateProcessDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                           RDebugCommEvent *event)
{
   // Field widths differ (64, 32 and 16 bits), and RDebugCommFixed takes each expected size from
   // the member's type. Changing a member's type in the header therefore changes the accepted
   // message format.
   RDebugCommCreateProcessInfo *info = &event->u.createProcess;
   if (!RDebugCommFixed(msg, len, pos, &info->file) ||
       !RDebugCommFixed(msg, len, pos, &info->process) ||
       !RDebugCommFixed(msg, len, pos, &info->thread) ||
       !RDebugCommFixed(msg, len, pos, &info->baseOfImage) ||
       !RDebugCommFixed(msg, len, pos, &info->debugInfoFileOffset) ||
       !RDebugCommFixed(msg, len, pos, &info->debugInfoSize) ||
       !RDebugCommFixed(msg, len, pos, &info->threadLocalBase) ||
       !RDebugCommFixed(msg, len, pos, &info->startAddress) ||
       !RDebugCommFixed(msg, len, pos, &info->imageName) ||
       !RDebugCommFixed(msg, len, pos, &info->unicode)) {
      RDC_LOG("Problem unmarshalling create process debug event.");
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalExitThreadDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                        RDebugCommEvent *event)
{
   // The exit code is the whole body; the process and thread it belongs to were read with the
   // common fields.
   if (!RDebugCommFixed(msg, len, pos, &event->u.exitThread.exitCode)) {
      RDC_LOG("Problem unmarshalling exit thread debug event.");
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalExitProcessDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                         RDebugCommEvent *event)
{
   if (!RDebugCommFixed(msg, len, pos, &event->u.exitProcess.exitCode)) {
      RDC_LOG("Problem unmarshalling exit process debug event.");
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalLoadDllDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                     RDebugCommEvent *event)
{
   // The image name is a 64-bit value to be passed on, not the text itself; nothing here follows
   // it.
   RDebugCommLoadDllInfo *info = &event->u.loadDll;
   if (!RDebugCommFixed(msg, len, pos, &info->file) ||
       !RDebugCommFixed(msg, len, pos, &info->baseOfDll) ||
       !RDebugCommFixed(msg, len, pos, &info->debugInfoFileOffset) ||
       !RDebugCommFixed(msg, len, pos, &info->debugInfoSize) ||
       !RDebugCommFixed(msg, len, pos, &info->imageName) ||
       !RDebugCommFixed(msg, len, pos, &info->unicode)) {
      RDC_LOG("Problem unmarshalling load dll event.");
      return false;
   }
   size_t found = 0;
   // The time stamp precedes its own size field in the message, so the length found is kept for
   // the comparison below.
   if (!RDebugComm_UnmarshalFundamental(msg, len, pos, event->extra.dll.timeStamp,
                                        sizeof event->extra.dll.timeStamp, &found)) {
      RDC_LOG("Problem unmarshalling load dll extra info.");
      return false;
   }
   if (!RDebugCommFixed(msg, len, pos, &event->extra.dll.timeStampSize)) {
      RDC_LOG("Problem unmarshalling load dll extra info.");
      return false;
   }
   // A 4-byte stamp with an absent size field gives 0 != 4 and is rejected, while both absent
   // gives 0 == 0 and is accepted. The comparison uses all 64 bits; the int casts affect just the
   // log text.
   if (event->extra.dll.timeStampSize != static_cast<uint64_t>(found)) {
      RDC_LOG("The timeStampSize field (%d) != dataSize for the timeStamp field (%d).",
              static_cast<int>(event->extra.dll.timeStampSize), static_cast<int>(found));
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalUnloadDllDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                       RDebugCommEvent *event)
{
   if (!RDebugCommFixed(msg, len, pos, &event->u.unloadDll.baseOfDll)) {
      RDC_LOG("Problem unmarshalling unload dll debug event.");
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalOutputDebugStringEvent(const uint8_t *msg, size_t len, size_t *pos,
                                          RDebugCommEvent *event)
{
   // Carries the string's address, a 16-bit Unicode flag and a 16-bit length; the characters are
   // not part of the message.
   RDebugCommDebugStringInfo *info = &event->u.debugString;
   if (!RDebugCommFixed(msg, len, pos, &info->debugStringData) ||
       !RDebugCommFixed(msg, len, pos, &info->unicode) ||
       !RDebugCommFixed(msg, len, pos, &info->debugStringLength)) {
      RDC_LOG("Problem unmarshalling output debug string event.");
      return false;
   }
   return true;
}

bool
RDebugCommUnmarshalRipEvent(const uint8_t *msg, size_t len, size_t *pos,
                            RDebugCommEvent *event)
{
   if (!RDebugCommFixed(msg, len, pos, &event->u.rip.error) ||
       !RDebugCommFixed(msg, len, pos, &event->u.rip.type)) {
      RDC_LOG("Problem unmarshalling rip event.");
      return false;
   }
   return true;
}

// Runs header, common fields and body in that order with one shared position. On success the
// caller owns *out and must pass it to RDebugComm_FreeEvent; on failure *out is not written.
bool
RDebugComm_UnmarshalDebugEvent(const uint8_t *msg, size_t len, RDebugCommEvent **out)
{
   // The zeroing is relied on later: fields that an event type does not carry read as 0, and the
   // nested pointer is NULL if reading stops between the event code and the exception body.
   auto *event = static_cast<RDebugCommEvent *>(calloc(1, sizeof(RDebugCommEvent)));
   if (event == nullptr) {
      RDC_LOG("Problem allocating memory for new debug event.");
      return false;
   }
   size_t pos = 0;
   uint8_t type = 0;
   bool ok = false;
   // An absent type field reads successfully as 0 and is then refused by the comparison with 1.
   if (!RDebugCommUnmarshalMessageHeader(msg, len, &pos, &type) ||
       type != RDEBUGCOMM_MSG_DEBUG_EVENT) {
      RDC_LOG("Problem unmarshalling message header or message is of the wrong type.");
   } else if (!RDebugCommUnmarshalDebugEventCommon(msg, len, &pos, event)) {
      RDC_LOG("Problem getting common debug event fields.");
   } else {
      // The code read from the message picks the union member, and the same code must later be
      // used to interpret u.
      switch (event->debugEventCode) {
      case EXCEPTION_DEBUG_EVENT:
         ok = RDebugCommUnmarshalExceptionDebugEvent(msg, len, &pos, event);
         break;
      case CREATE_THREAD_DEBUG_EVENT:
         ok = RDebugCommUnmarshalCreateThreadDebugEvent(msg, len, &pos, event);
         break;
      case CREATE_PROCESS_DEBUG_EVENT:
         ok = RDebugCommUnmarshalCreateProcessDebugEvent(msg, len, &pos, event);
         break;
      case EXIT_THREAD_DEBUG_EVENT:
         ok = RDebugCommUnmarshalExitThreadDebugEvent(msg, len, &pos, event);
         break;
      case EXIT_PROCESS_DEBUG_EVENT:
         ok = RDebugCommUnmarshalExitProcessDebugEvent(msg, len, &pos, event);
         break;
      case LOAD_DLL_DEBUG_EVENT:
         ok = RDebugCommUnmarshalLoadDllDebugEvent(msg, len, &pos, event);
         break;
      case UNLOAD_DLL_DEBUG_EVENT:
         ok = RDebugCommUnmarshalUnloadDllDebugEvent(msg, len, &pos, event);
         break;
      case OUTPUT_DEBUG_STRING_EVENT:
         ok = RDebugCommUnmarshalOutputDebugStringEvent(msg, len, &pos, event);
         break;
      case RIP_EVENT:
         ok = RDebugCommUnmarshalRipEvent(msg, len, &pos, event);
         break;
      // ok stays false, so an unknown code is rejected here, whereas RDebugComm_VM64ToNativeEvent
      // copies the common fields and carries on.
      default:
         RDC_LOG("Unknown event type.");
         break;
      }
   }
   // Common exit for all failures after the allocation. Going through RDebugComm_FreeEvent instead
   // of free also releases nested records of a half-read exception event.
   if (!ok) {
      RDebugComm_FreeEvent(event);
      return false;
   }
   *out = event;
   return true;
}

void
RDebugComm_FreeEvent(RDebugCommEvent *event)
{
   if (event == nullptr) {
      return;
   }
   // The code has to be checked because nested shares its storage with the other union members. In
   // a create-thread event the same bytes hold threadLocalBase, which would be freed as if it were
   // a pointer.
   if (event->debugEventCode == EXCEPTION_DEBUG_EVENT) {
      RDebugCommFreeRecordChain(event->u.exception.record.nested);
   }
   free(event);
}
