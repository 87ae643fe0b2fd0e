/*
 * toviRemote.cpp --
 *
 *    Event packets of the debug stub: the text header that carries a
 *    packet's replay position ("VEvent;<branch count>;<xip hex>:" before
 *    the hex digits of an rdebugComm message, or "VSAEvent;" for a stop at
 *    a requested position), and the conversion of a body into an event.
 */

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "log/log.h"
#include "lib/tovi/toviInt.h"

namespace {

constexpr char kStopPrefix[] = "VSAEvent;";
// sizeof counts the terminating NUL, so one is taken off to leave the 9 visible characters that
// memcmp has to match.
constexpr size_t kStopPrefixLen = sizeof kStopPrefix - 1;

} // namespace

// Splits a packet into kind, position and body, and replaces the entry's text with a fresh buffer
// holding only the body. On failure the entry still owns the original text, which the caller must
// free. For "VEvent;12;1f:ab" with length 16, the position becomes {12, 0x1f}, the offset 13 and
// the body "ab" plus its NUL, length 3.
int
TOVIRemoteParseEventHeader(TOVIEventCacheEntry *entry)
{
   char *text = entry->event.text;
   uint32_t length = entry->event.length;
   /* The text must end within its length; a packet always carries its NUL. */
   if (text == nullptr || length == 0 || memchr(text, '\0', length) == nullptr) {
      Log_Warning("Problem parsing TOVI header in event packet.\n");
      return TOVI_FAILURE;
   }
   size_t textLen = strlen(text);
   size_t offset;
   if (textLen >= kStopPrefixLen && memcmp(text, kStopPrefix, kStopPrefixLen) == 0) {
      entry->kind = TOVI_EVENT_KIND_STOP;
      // A stop header carries no position, so the entry gets zeros here.
      entry->position = {0, 0};
      offset = kStopPrefixLen;
   } else {
      entry->kind = TOVI_EVENT_KIND_EVENT;
      uint64_t branchCount = 0;
      uint64_t xip = 0;
      if (sscanf(text, "VEvent;%" SCNu64 ";%" SCNx64 ":", &branchCount, &xip) < 2) {
         Log_Warning("Problem parsing TOVI header in event packet.\n");
         return TOVI_FAILURE;
      }
      // sscanf returns 2 once both numbers are read, whether or not the colon followed them, so
      // the end of the header has to be found separately.
      const char *colon = static_cast<const char *>(memchr(text, ':', textLen));
      if (colon == nullptr) {
         Log_Warning("End of TOVI header not found.\n");
         return TOVI_FAILURE;
      }
      entry->position = {branchCount, xip};
      offset = static_cast<size_t>(colon - text) + 1;
   }
   // The NUL lies within length and the offset never passes it, so the subtraction cannot wrap and
   // the body is at least one byte long.
   uint32_t bodyLen = length - static_cast<uint32_t>(offset);
   auto *body = static_cast<char *>(malloc(bodyLen));
   if (body == nullptr) {
      return TOVI_FAILURE;
   }
   memcpy(body, text + offset, bodyLen);
   // The old text can go only now, since the body was copied out of it.
   TOVIFreeEventText(text, length);
   entry->event.text = body;
   entry->event.length = bodyLen;
   return TOVI_SUCCESS;
}

/*
 * The scratch of a conversion: a message of the usual kinds (a few hundred
 * bytes at most) decodes on the stack, a longer one into a heap block.
 */
constexpr uint32_t kScratchOnStack = 512;

// Decodes the hex digits into scratch bytes, checks the message type, then unmarshals the debug
// event. Success is returned only when all of these checks pass.
int
TOVIWinConvertRawEvent(const char *body, uint32_t length, RDebugCommEvent **event)
{
   // Two digits make one byte, and the division drops an odd NUL: a length of 1025, being 1024
   // digits and the NUL, gives 512 bytes and still fits on the stack.
   uint32_t n = length / 2;
   uint8_t local[kScratchOnStack];
   uint8_t *scratch = local;
   if (n > sizeof local) {
      scratch = static_cast<uint8_t *>(malloc(n));
      if (scratch == nullptr) {
         return TOVI_FAILURE;
      }
   }
   TOVIUtil_HexArrayToString(body, n, scratch);
   int result = TOVI_FAILURE;
   uint8_t type = 0;
   if (!RDebugComm_PeekMessageType(scratch, n, &type)) {
      Log_Message("Problem retrieving message type.\n");
   } else if (type != RDEBUGCOMM_MSG_DEBUG_EVENT) {
      Log_Warning("Unexepected event received.\n");
   } else if (!RDebugComm_UnmarshalDebugEvent(scratch, n, event)) {
      Log_Warning("Problem unmarshalling event.\n");
   } else {
      result = TOVI_SUCCESS;
   }
   // Both outcomes come through here, so the decoded bytes are cleaned up after a failure too.
   // explicit_bzero is used because a plain memset of a dying local may be optimized away.
   if (scratch == local) {
      explicit_bzero(local, n);
   } else {
      TOVIFreeEventText(reinterpret_cast<char *>(scratch), n);
   }
   return result;
}

int
TOVIRemoteGetEvent(int timeoutMs, TOVIEventCacheEntry *entry)
{
   *entry = TOVIEventCacheEntry{};
   int result = TOVICommWaitForEvent(timeoutMs, &entry->event);
   if (result != TOVI_SUCCESS) {
      // A timeout is passed on without a log line, as it only means that no event came in time.
      if (result != TOVI_TIMEOUT) {
         Log_Warning("Failed to get an event from TOVIComm.\n");
      }
      return result;
   }
   if (TOVIRemoteParseEventHeader(entry) != TOVI_SUCCESS) {
      Log_Warning("Problem processing TOVI event header.\n");
      // The parser leaves the text in place when it fails, so it is released here and the event
      // cleared, leaving the caller no dangling pointer.
      TOVIFreeEventText(entry->event.text, entry->event.length);
      entry->event = {};
      return TOVI_FAILURE;
   }
   return TOVI_SUCCESS;
}

// Asks the stub for the position and falls back on the cached one when the query or its parsing
// fails. With no cached position the error is returned and *pos stays untouched.
int
TOVIRemoteGetPosition(TOVIPosition *pos)
{
   TOVIChannel &ch = TOVIChannelGet();
   char output[TOVI_MONITOR_OUTPUT_SIZE];
   int result = TOVICommQrcmdCommand("position", output);
   TOVIPosition answer{};
   if (result == TOVI_SUCCESS) {
      result = TOVICommParsePosition(output, &answer);
   }
   // Not being paused is an expected answer while TOVIRemoteWaitForPosition polls, so it is not
   // logged.
   if (result != TOVI_SUCCESS && result != TOVI_NOT_PAUSED) {
      Log_Message("Problem retrieving the guest's position.\n");
   }
   bool cacheValid = TOVIPositionCompare(ch.positionCache, kTOVIPositionUnset) != 0;
   if (result != TOVI_SUCCESS) {
      if (cacheValid) {
         *pos = ch.positionCache;
         return TOVI_SUCCESS;
      }
      return result;
   }
   // The cache keeps the first position obtained since the last reset; later answers go to the
   // caller without replacing it.
   if (!cacheValid) {
      ch.positionCache = answer;
   }
   *pos = answer;
   return TOVI_SUCCESS;
}

// Polls until the result is anything but TOVI_NOT_PAUSED, so other errors end the wait at once.
// The budget counts only the sleeps, not the time spent in queries: 25 allows three attempts, at
// 25, 15 and 5, and zero or less times out without asking.
int
TOVIRemoteWaitForPosition(int budgetMs, TOVIPosition *pos)
{
   while (budgetMs > 0) {
      int result = TOVIRemoteGetPosition(pos);
      if (result != TOVI_NOT_PAUSED) {
         return result;
      }
      usleep(10 * 1000);
      budgetMs -= 10;
   }
   return TOVI_TIMEOUT;
}

void
TOVIRemoteResetPosition()
{
   TOVIChannelGet().positionCache = kTOVIPositionUnset;
}

int
TOVIRemoteContinue()
{
   int result = TOVICommSendExecCommand("c", 1);
   if (result != TOVI_SUCCESS) {
      Log_Message("Problem continuing the guest.\n");
      return result;
   }
   // The cached position must be dropped once the guest runs, or TOVIRemoteGetPosition would
   // answer with it while the guest is not paused and a wait would end early. A failed continue
   // leaves the cache alone.
   TOVIRemoteResetPosition();
   return TOVI_SUCCESS;
}

int
TOVIRemoteGetTargetPid(uint64_t *pid)
{
   char output[TOVI_MONITOR_OUTPUT_SIZE];
   int result = TOVICommQrcmdCommand("int-pid", output);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   if (TOVICommParseDecimalNumber(output, pid) != TOVI_SUCCESS) {
      Log_Message("Bad pid delivered by winStub: '%s'.\n", output);
      return TOVI_FAILURE;
   }
   return TOVI_SUCCESS;
}

int
TOVIRemoteSetTargetPid(uint64_t pid)
{
   char command[64];
   snprintf(command, sizeof command, "int-pid %" PRIu64, pid);
   char output[TOVI_MONITOR_OUTPUT_SIZE];
   int result = TOVICommQrcmdCommand(command, output);
   // The command can go through and still be refused in its answer text, so an output of exactly
   // "E00" is turned into a failure.
   if (result == TOVI_SUCCESS && strcmp(output, "E00") == 0) {
      return TOVI_FAILURE;
   }
   return result;
}

// Copies at most size - 1 characters and terminates them, cutting a longer answer silently. A size
// of 0 writes nothing but still returns the command's result.
int
TOVIRemoteGetGuestInfo(char *buffer, size_t size)
{
   char output[TOVI_MONITOR_OUTPUT_SIZE];
   int result = TOVICommQrcmdCommand("int-guestinfo", output);
   if (result == TOVI_SUCCESS && size > 0) {
      size_t n = strnlen(output, size - 1);
      memcpy(buffer, output, n);
      buffer[n] = '\0';
   }
   return result;
}

int
TOVIRemoteSetGuestInfo(const char *text)
{
   char command[TOVI_MONITOR_OUTPUT_SIZE];
   int n = snprintf(command, sizeof command, "int-guestinfo %s", text);
   // snprintf returns the length the full command would have had, so a value at or above the
   // buffer size means it was cut; it is then rejected rather than sent incomplete.
   if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
      return TOVI_COMMAND_TOO_LONG;
   }
   return TOVICommQrcmdCommand(command, nullptr);
}

int
TOVIRemoteSetPhase(int phase, int stepping)
{
   char command[64];
   snprintf(command, sizeof command, "int-state %d %d", phase, stepping);
   int result = TOVICommQrcmdCommand(command, nullptr);
   if (result != TOVI_SUCCESS) {
      Log_Message("Problem setting the phase and stepping.\n");
   }
   return result;
}
