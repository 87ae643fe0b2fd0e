/*
 * toviExec.cpp --
 *
 *    Control of the debuggee once a session is prepared: the execution
 *    direction, continue, step and interrupt; breakpoints and watchpoints,
 *    kept in two lists so that they can be installed again whenever the
 *    stub's debugger session is new; the registers of the current thread;
 *    guest memory, from the recording and, for memory the recording lacks,
 *    through a temporary go-live of the guest (states 32 and 64).
 *
 *    Each call checks the state and takes the state lock
 *    (TOVIStateCheckAndLock), talks to the stub, moves the state and
 *    leaves through TOVIStateUnlock.
 */

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/tovi/toviInt.h"
#include "log/log.h"

namespace {

// Turns the debugger's requests into packets for the stub and keeps the session state in step with
// the guest. With a stub connection an exported call is handed over to it; otherwise the work is
// done under the state lock, which nested helpers take again on the same thread. Outside a
// discovery callback, registers and memory of a stopped session are read only after the guest has
// been moved to the client's position, which TOVI_Interrupt records. Each TOVIStateCheckAndLock is
// paired with a TOVIStateUnlock even when the state is refused.
constexpr uint32_t kMaxMemoryRead = 0x20000;
// The longest read, 0x20000 or 131072 bytes, takes 257 packets of 510 bytes and a last one of 2.
constexpr uint32_t kMaxMemoryChunk = 510;
// Clears the low 12 bits, which gives the start of a 4 KiB page: 0x401234 becomes 0x401000.
constexpr uint64_t kPageMask = ~static_cast<uint64_t>(0xfff);
constexpr int kClientPositionBudgetMs = 10000;
constexpr int kInterruptPositionBudgetMs = 30000;
constexpr uint32_t kMaxWatchLength = 8;
constexpr int kLastGeneralRegister = 15;
// The one register number accepted outside 0 to 15; in hex it goes out as "p48".
constexpr int kExtraRegister = 72;

/* Sends a plain packet; its reply (caller frees with TOVIFreeEventText). */
int
TOVISendPacket(const char *packet, char **reply, size_t *replyLen)
{
   // The length comes from strlen, so a packet must be text without embedded null bytes.
   return TOVICommSyncSendCommand(packet, strlen(packet), reply, replyLen, 3000);
}

void
TOVIFreeReply(char *reply, size_t replyLen)
{
   // A null reply leaves nothing to free: the send gave none, or the event queue has taken the
   // text over. The length plus one covers the terminating null.
   if (reply != nullptr) {
      TOVIFreeEventText(reply, static_cast<uint32_t>(replyLen + 1));
   }
}

/* Moves 4 or 16 to 8 (continue, step, start of a reverse run). */
void
TOVISetRunning()
{
   // Any other state is left alone, so a call while already running changes nothing.
   int state = TOVICoreGet().state.load();
   if (state == TOVI_STATE_PREPARED || state == TOVI_STATE_STOPPED) {
      TOVIStateSet(TOVI_STATE_RUNNING);
   }
}

/* Continue ('c') or step ('s'): the common body. */
int
TOVIExecForward(char letter, uint64_t address, const char *name)
{
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling %s(%" PRIx64 ").\n", name, address);
   // The lock is held from here on even if the state is refused, so every branch runs down to the
   // single unlock at the end. An early return would leave it locked.
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED, false, nullptr);
   if (result != TOVI_SUCCESS) {
      result = TOVI_WRONG_STATE;
   } else if (TOVIReverseIsRunning()) {
      result = TOVI_REVERSE_RUNNING;
   } else {
      // The guest is about to move, so the page remembered as unreadable may become readable.
      core.failingPage = 0;
      if (ch.direction.load() == TOVI_DIRECTION_FORWARD) {
         // Cached events belong to the position the client is leaving, so they are dropped before
         // the guest runs on.
         TOVIReverseFlushCaches();
         // The run has to start where the client believes the guest to be; if the move fails, no
         // command is sent.
         result = TOVIBringGuestToClientPosition();
         if (result == TOVI_SUCCESS) {
            char packet[64];
            // Address 0 means resume where the guest stands and is left out of the packet. With
            // 0x401000 and 'c' the packet is "c 401000".
            if (address != 0) {
               snprintf(packet, sizeof packet, "%c %" PRIx64, letter, address);
            } else {
               snprintf(packet, sizeof packet, "%c", letter);
            }
            result = TOVICommSendExecCommand(packet, strlen(packet));
         }
         // Only a command that was sent successfully makes the session running; after a failure it
         // stays stopped.
         if (result == TOVI_SUCCESS) {
            TOVIRemoteResetPosition();
            TOVISetRunning();
         }
      } else if (letter == 's') {
         Log_Message("Reverse stepping is not supported.\n");
         result = TOVI_FAILURE;
      } else {
         // Continuing backwards sends no 'c' packet here but starts a discovery run from the
         // client's position. Moving the guest to a known position is the final phase, used by
         // TOVIBringGuestToClientPosition.
         result = TOVIReverseExec(false, TOVI_REVERSE_PHASE_DISCOVERY, false,
                                  core.clientPosition);
         if (result == TOVI_SUCCESS) {
            TOVISetRunning();
         }
      }
   }
   TOVIStateUnlock();
   TOVILogResult(name, result);
   return result;
}

int
TOVIInstallOne(const TOVIBWPEntry *e, bool breakpoint)
{
   // The last argument, false, leaves the lists alone: the entry is already in one, and the caller
   // is walking it.
   int result = TOVI_ClearSetBreakpointWatchpoint(e->address, e->length, true, breakpoint, false);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVIUtilInstallBWPs() unable to install bp/wp (%d).\n", result);
   }
   return result;
}

/* A monitor command whose hex-number answer is read into *value. */
int
TOVIQueryHex(const char *command, uint64_t *value, const char *badText)
{
   char output[TOVI_MONITOR_OUTPUT_SIZE];
   int result = TOVICommQrcmdCommand(command, output);
   // badText serves as a format string and must hold exactly one %s, for the output that did not
   // parse.
   if (result == TOVI_SUCCESS && TOVICommParseHexNumber(output, value) != TOVI_SUCCESS) {
      Log_Warning(badText, output);
      result = TOVI_FAILURE;
   }
   return result;
}

} // namespace

/* ---- The breakpoint and watchpoint lists ---- */

void
TOVIBWPList_Append(TOVIBWPList *list, uint64_t address, uint32_t length)
{
   // Entries join at the tail, so reinstalling follows the order in which they were set.
   // Duplicates are not looked for here; TOVI_ClearSetBreakpointWatchpoint calls TOVIBWPList_Find
   // first.
   auto *entry = new TOVIBWPEntry{nullptr, address, length};
   TOVIBWPEntry **at = &list->head;
   while (*at != nullptr) {
      at = &(*at)->next;
   }
   *at = entry;
}

// Walks the links and not the entries, so unlinking the first one needs no special case. Only the
// first match is removed. Watchpoints match on length too, so 4 and 8 bytes at one address are two
// entries; breakpoints match on address alone.
bool
TOVIBWPList_Remove(TOVIBWPList *list, uint64_t address, uint32_t length, bool matchLength)
{
   for (TOVIBWPEntry **at = &list->head; *at != nullptr; at = &(*at)->next) {
      TOVIBWPEntry *e = *at;
      if (e->address == address && (!matchLength || e->length == length)) {
         *at = e->next;
         delete e;
         return true;
      }
   }
   return false;
}

// Leaves head null, so the list is empty and can be filled again.
void
TOVIBWPList_Free(TOVIBWPList *list)
{
   while (list->head != nullptr) {
      TOVIBWPEntry *e = list->head;
      list->head = e->next;
      delete e;
   }
}

size_t
TOVIBWPList_Count(const TOVIBWPList *list)
{
   size_t n = 0;
   for (const TOVIBWPEntry *e = list->head; e != nullptr; e = e->next) {
      n++;
   }
   return n;
}

// The list keeps ownership: the returned pointer is good only until that entry is removed or the
// list is freed.
const TOVIBWPEntry *
TOVIBWPList_Find(const TOVIBWPList *list, uint64_t address, uint32_t length, bool matchLength)
{
   for (const TOVIBWPEntry *e = list->head; e != nullptr; e = e->next) {
      if (e->address == address && (!matchLength || e->length == length)) {
         return e;
      }
   }
   return nullptr;
}

// Reads the lists without changing them. An entry the stub refuses is logged, stays listed and is
// tried again at the next installation, and the entries after it are still installed.
void
TOVIUtilInstallBWPs()
{
   TOVICore &core = TOVICoreGet();
   for (const TOVIBWPEntry *e = core.breakpoints.head; e != nullptr; e = e->next) {
      TOVIInstallOne(e, true);
   }
   for (const TOVIBWPEntry *e = core.watchpoints.head; e != nullptr; e = e->next) {
      TOVIInstallOne(e, false);
   }
}

/* ---- Go-live mode and the client's position ---- */

int
TOVIEnterGoLiveMode()
{
   TOVIChannel &ch = TOVIChannelGet();
   // TOVIReadMemoryWork already holds the state lock when it calls this function, so the lock has
   // to be recursive.
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED, false, nullptr);
   if (result != TOVI_SUCCESS) {
      result = TOVI_NOT_PAUSED;
   } else {
      // Raised before the command goes out, so that it is already set while the stub acts on it,
      // and lowered again if the command fails.
      ch.goingLive = true;
      result = TOVICommQrcmdCommand("int-temp-go-live", nullptr);
      if (result != TOVI_SUCCESS) {
         ch.goingLive = false;
      } else {
         // An intermediate state: TOVIReadMemoryWork turns it into the live state once its read is
         // over.
         TOVIStateSet(TOVI_STATE_GOING_LIVE);
      }
   }
   TOVIStateUnlock();
   return result;
}

// Ends a go-live by replacing the stub's session. The process id and the guest info are fetched
// while the old session still answers, then written into the new one, and breakpoints and
// watchpoints are installed again. A failed step is logged and remembered, but the later steps
// still run, so the state ends as stopped either way and the caller learns of the failure as
// TOVI_LOST_CONNECTION.
int
TOVILeaveGoLiveMode()
{
   TOVIChannel &ch = TOVIChannelGet();
   bool failed = false;
   uint64_t pid = 0;
   int result = TOVIRemoteGetTargetPid(&pid);
   bool havePid = result == TOVI_SUCCESS;
   if (!havePid) {
      Log_Warning("TOVIRemoteGetTargetPid() failed with %d.\n", result);
      failed = true;
   }
   // A failed allocation counts as missing guest info and does not stop the sequence.
   char *info = static_cast<char *>(calloc(1, TOVI_MONITOR_OUTPUT_SIZE));
   result = info != nullptr ? TOVIRemoteGetGuestInfo(info, TOVI_MONITOR_OUTPUT_SIZE)
                            : TOVI_FAILURE;
   bool haveInfo = result == TOVI_SUCCESS;
   if (!haveInfo) {
      Log_Warning("TOVIRemoteGetGuestInfo() failed with %d.\n", result);
      failed = true;
   }
   if (TOVICommQrcmdCommand("int-temp-go-live-done", nullptr) != TOVI_SUCCESS) {
      Log_Warning("TOVIReadMemoryWork(): Could not finish go live in guest.\n");
      failed = true;
   }
   result = TOVICommDestroy(false);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommDestroy(FALSE) failed with %d.\n", result);
      failed = true;
   }
   result = TOVICommInit(nullptr);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommInit() failed with %d.\n", result);
      failed = true;
   }
   // Written back only if it was read; otherwise the initial 0 could be set as the target.
   if (havePid) {
      result = TOVIRemoteSetTargetPid(pid);
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVIRemoteSetTargetPid() failed with %d.\n", result);
         failed = true;
      }
   }
   if (haveInfo) {
      result = TOVIRemoteSetGuestInfo(info);
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVIRemoteSetGuestInfo() failed with %d.\n", result);
         failed = true;
      }
   }
   if (info != nullptr) {
      TOVIFreeEventText(info, TOVI_MONITOR_OUTPUT_SIZE);
   }
   // The new session knows none of the entries, so this has to come after TOVICommInit.
   TOVIUtilInstallBWPs();
   ch.goingLive = false;
   TOVIStateSet(TOVI_STATE_STOPPED);
   return failed ? TOVI_LOST_CONNECTION : TOVI_SUCCESS;
}

// Makes the guest stand where the client was last told it is. An equal position needs no run; any
// other starts a final-phase run to core.clientPosition. With the guest at branch count 120 and
// the client at 100, the order is 1 and the guest is taken back to 100. A guest that is behind is
// handled the same way, with a log line.
int
TOVIBringGuestToClientPosition()
{
   TOVICore &core = TOVICoreGet();
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED, false, nullptr);
   if (result == TOVI_SUCCESS) {
      TOVIPosition guest{};
      result = TOVIRemoteWaitForPosition(kClientPositionBudgetMs, &guest);
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem getting the guest's position.\n");
      } else {
         int order = TOVIPositionCompare(guest, core.clientPosition);
         if (order < 0) {
            Log_Message("Guest is earlier in execution than client; reverting anyways.\n");
         }
         if (order != 0) {
            // The session counts as running while the guest is moved, and as stopped again
            // afterwards whether or not the move succeeded.
            TOVISetRunning();
            result = TOVIReverseExec(true, TOVI_REVERSE_PHASE_FINAL, false, core.clientPosition);
            // The guest may have moved, so the remembered page no longer applies.
            core.failingPage = 0;
            TOVIStateSet(TOVI_STATE_STOPPED);
            if (result != TOVI_SUCCESS) {
               Log_Warning("Problem bringing the guest to the client's position.\n");
            }
         }
      }
   }
   TOVIStateUnlock();
   return result;
}

/* ---- Direction and execution ---- */

TOVI_EXPORT int
TOVI_SetExecutionDirection(int direction)
{
   Log_Message("Calling TOVI_SetExecutionDirection(%d).\n", direction);
   // Tested ahead of the stub connection, so a bad value is refused on either path.
   if (direction != TOVI_DIRECTION_FORWARD && direction != TOVI_DIRECTION_REVERSE) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubSetExecutionDirection(direction);
   }
   // The direction may change only while stopped and with no reversal under way, because
   // TOVIExecForward and TOVI_Interrupt choose their path by it.
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED, false, nullptr);
   if (result != TOVI_SUCCESS) {
      result = TOVI_WRONG_STATE;
   } else if (TOVIReverseIsRunning()) {
      result = TOVI_REVERSE_RUNNING;
   } else {
      TOVIChannelGet().direction = direction;
      Log_Message("Execution direction set to %s.\n",
                  direction == TOVI_DIRECTION_FORWARD ? "FORWARD" : "REVERSE");
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_SetExecutionDirection", result);
   return result;
}

TOVI_EXPORT int
TOVI_GetExecutionDirection(void)
{
   Log_Message("Calling TOVI_GetExecutionDirection().\n");
   if (TOVIStub_IsConnected()) {
      return TOVIStubGetExecutionDirection();
   }
   // A plain load with no state check, so this answers in any state.
   return TOVIChannelGet().direction.load();
}

TOVI_EXPORT int
TOVI_ExecContinue(uint64_t address)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddress("ExecContinue", address);
   }
   return TOVIExecForward('c', address, "TOVI_ExecContinue");
}

TOVI_EXPORT int
TOVI_ExecStep(uint64_t address)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddress("ExecStep", address);
   }
   // Shares its path with continue; in the reverse direction the letter 's' is what gets the call
   // refused.
   return TOVIExecForward('s', address, "TOVI_ExecStep");
}

// Stops a running guest and records where it stopped. Going forward, it sends the interrupt, waits
// for the guest's position, stores it as the client's and moves to stopped. In the reverse
// direction it only raises cancelRequest and returns TOVI_REVERSE_RUNNING, before the state lock
// is asked for. The flag argument is used only over a stub connection.
TOVI_EXPORT int
TOVI_Interrupt(int flag)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubInterrupt(flag);
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVI_Interrupt().\n");
   if (TOVIReverseIsRunning() || ch.direction.load() == TOVI_DIRECTION_REVERSE) {
      Log_Message("TOVI_Interrupt(): Cancelling reversal.\n");
      ch.cancelRequest = true;
      TOVILogResult("TOVI_Interrupt", TOVI_REVERSE_RUNNING);
      return TOVI_REVERSE_RUNNING;
   }
   int result = TOVIStateCheckAndLock(TOVI_STATE_RUNNING, false, nullptr);
   if (result != TOVI_SUCCESS) {
      result = TOVI_FAILURE;
   } else {
      TOVIReverseFlushCaches();
      char *reply = nullptr;
      size_t replyLen = 0;
      result = TOVISendPacket("qIntr;", &reply, &replyLen);
      if (result == TOVI_SUCCESS) {
         // An empty reply does not confirm the interrupt, so the state stays running and the
         // caller gets an error of its own.
         if (replyLen == 0) {
            result = TOVI_EMPTY_INTERRUPT_REPLY;
         } else if (strncmp(reply, "OK", 2) != 0) {
            Log_Warning("Unexpected event.\n");
            // A reply other than OK is treated as an event for the debugger. The queue keeps the
            // pointer, so reply is nulled to stop TOVIFreeReply from freeing text the queue now
            // owns; if the enqueue fails, the text is still ours and is freed below. The interrupt
            // goes on in both cases.
            if (TOVIEventQueue_Enqueue(&ch.queue, reply, static_cast<uint32_t>(replyLen + 1)) ==
                TOVI_SUCCESS) {
               reply = nullptr;
            }
         }
      }
      TOVIFreeReply(reply, replyLen);
      if (result == TOVI_SUCCESS) {
         // Stopped is set only once the position is known, because later register and memory reads
         // move a stopped guest to core.clientPosition.
         result = TOVIRemoteWaitForPosition(kInterruptPositionBudgetMs, &core.clientPosition);
         if (result != TOVI_SUCCESS) {
            Log_Warning("Problem getting the guest's position.\n");
         } else {
            TOVIStateSet(TOVI_STATE_STOPPED);
         }
      }
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_Interrupt", result);
   return result;
}

/* ---- Breakpoints and watchpoints ---- */

int
TOVI_ClearSetBreakpointWatchpoint(uint64_t address, uint32_t length, bool set, bool breakpoint,
                                  bool update)
{
   TOVICore &core = TOVICoreGet();
   Log_Message("Calling TOVI_ClearSetBreakpointWatchpoint(%" PRIx64 ", %x, %d, %d, %d).\n",
               address, length, set, breakpoint, update);
   TOVIBWPList *list = breakpoint ? &core.breakpoints : &core.watchpoints;
   // Clearing something that is not listed is answered here, without a packet. Breakpoints are
   // looked up by address, watchpoints by address and length.
   if (!set && TOVIBWPList_Find(list, address, length, !breakpoint) == nullptr) {
      TOVILogResult("TOVI_ClearSetBreakpointWatchpoint", TOVI_NOT_SET);
      return TOVI_NOT_SET;
   }
   char packet[64];
   // 'Z' sets and 'z' clears; in the GDB remote protocol type 1 is a hardware breakpoint and type
   // 2 a write watchpoint. Setting a breakpoint at 0x401000 gives "Z1,401000,1"; clearing a 4-byte
   // watchpoint at 0x12ff80 gives "z2,12ff80,4".
   snprintf(packet, sizeof packet, "%c%c,%" PRIx64 ",%x", set ? 'Z' : 'z', breakpoint ? '1' : '2',
            address, breakpoint ? 1u : length);
   char *reply = nullptr;
   size_t replyLen = 0;
   int result = TOVISendPacket(packet, &reply, &replyLen);
   if (result != TOVI_SUCCESS) {
      Log_Message("TOVI_ClearSetBreakpointWatchpoint(): TOVICommSyncSendCommand() failed.\n");
   } else if (strncmp(reply, "OK", 2) != 0) {
      result = TOVI_FAILURE;
      Log_Message("TOVI_ClearSetBreakpointWatchpoint(): couldn't %s %s (error = %d)\n",
                  set ? "set" : "clear", breakpoint ? "breakpoint" : "watchpoint", result);
      Log_Message("Resulting event: '%s'.\n", reply);
   }
   TOVIFreeReply(reply, replyLen);
   // The list changes only after the stub's OK, so a refused set leaves no entry behind.
   // Reinstalling passes update as false and never gets here.
   if (result == TOVI_SUCCESS && update) {
      // Breakpoints are stored with length 0: their length is not compared, and the packet carries
      // a fixed 1.
      uint32_t kept = breakpoint ? 0 : length;
      if (set) {
         // The packet has already gone out by now; this test only keeps a second entry off the
         // list, so that one clear is enough to remove it.
         if (TOVIBWPList_Find(list, address, kept, !breakpoint) != nullptr) {
            Log_Message(breakpoint
                           ? "TOVI: Attempting to install duplicate breakpoint (ignoring)."
                           : "TOVI: Attepmting to install duplicate watchpoint (ingoring).");
         } else {
            TOVIBWPList_Append(list, address, kept);
         }
      } else if (!TOVIBWPList_Remove(list, address, kept, !breakpoint)) {
         Log_Message("TOVI: Attempting to delete absent breakpoint/watchpoint at address %" PRIx64
                     ".\n",
                     address);
      }
   }
   TOVILogResult("TOVI_ClearSetBreakpointWatchpoint", result);
   return result;
}

namespace {

/*
 * The four exported sets and clears: state check, the note of a change
 * made while the guest runs, the reverse-execution refusal (a clear still
 * drops its entry), and a clear the stub refuses drops its entry too.
 */
int
TOVISetOrClear(const char *name, uint32_t mask, const char *runningNote, bool set,
               bool breakpoint, uint64_t address, uint32_t length)
{
   TOVICore &core = TOVICoreGet();
   TOVIBWPList *list = breakpoint ? &core.breakpoints : &core.watchpoints;
   int result = TOVIStateCheckAndLock(mask, false, nullptr);
   if (result == TOVI_SUCCESS) {
      // A breakpoint change while running is noted only after the loader exception has been
      // handled; a watchpoint change is noted either way.
      if (core.state.load() == TOVI_STATE_RUNNING &&
          (!breakpoint || core.loaderExceptionHandled.load())) {
         Log_Message("%s", runningNote);
      }
      // Nothing is sent to the stub during a reversal. A clear still drops its entry, or the next
      // TOVIUtilInstallBWPs would bring it back, and the caller gets TOVI_REVERSE_RUNNING all the
      // same.
      if (TOVIReverseIsRunning()) {
         if (!set) {
            TOVIBWPList_Remove(list, address, length, !breakpoint);
         }
         result = TOVI_REVERSE_RUNNING;
      } else {
         result = TOVI_ClearSetBreakpointWatchpoint(address, length, set, breakpoint, true);
         // The entry goes even though the stub refused, so it is not installed again later.
         // TOVI_NOT_SET means there was none to drop.
         if (!set && result != TOVI_SUCCESS && result != TOVI_NOT_SET) {
            TOVIBWPList_Remove(list, address, length, !breakpoint);
         }
      }
   }
   TOVIStateUnlock();
   TOVILogResult(name, result);
   return result;
}

} // namespace

// Allowed in the prepared state as well, so breakpoints can be placed before the session first
// runs. Clearing one, and setting or clearing watchpoints, needs a running or stopped session.
TOVI_EXPORT int
TOVI_SetBreakpoint(uint64_t address)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddress("SetBreakpoint", address);
   }
   Log_Message("Calling TOVI_SetBreakpoint(%" PRIx64 ").\n", address);
   return TOVISetOrClear("TOVI_SetBreakpoint",
                         TOVI_STATE_PREPARED | TOVI_STATE_RUNNING | TOVI_STATE_STOPPED,
                         "TOVI_SetBreakpoint() called while running.\n", true, true, address, 0);
}

TOVI_EXPORT int
TOVI_ClearBreakpoint(uint64_t address)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddress("ClearBreakpoint", address);
   }
   Log_Message("Calling TOVI_ClearBreakpoint(%" PRIx64 ").\n", address);
   return TOVISetOrClear("TOVI_ClearBreakpoint", TOVI_STATE_RUNNING | TOVI_STATE_STOPPED,
                         "TOVI_ClearBreakpoint() called while running.\n", false, true, address,
                         0);
}

TOVI_EXPORT int
TOVI_SetWatchpoint(uint64_t address, uint32_t length)
{
   // Applies to the local path and the stub connection alike: 8 bytes pass, 9 do not.
   if (length > kMaxWatchLength) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddressAndLength("SetWatchpoint", address, length);
   }
   Log_Message("Calling TOVI_SetWatchpoint(%" PRIx64 ", %d).\n", address, length);
   return TOVISetOrClear("TOVI_SetWatchpoint", TOVI_STATE_RUNNING | TOVI_STATE_STOPPED,
                         "TOVI_SetWatchpoint() called while running.\n", true, false, address,
                         length);
}

TOVI_EXPORT int
TOVI_ClearWatchpoint(uint64_t address, uint32_t length)
{
   // The length has to be the one given when the watchpoint was set, since the lookup compares it.
   if (length > kMaxWatchLength) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddressAndLength("ClearWatchpoint", address, length);
   }
   Log_Message("TOVI_ClearWatchpoint(%" PRIx64 ", %d).\n", address, length);
   return TOVISetOrClear("TOVI_ClearWatchpoint", TOVI_STATE_RUNNING | TOVI_STATE_STOPPED,
                         "TOVI_ClearWatchpoint() called while not suspended.\n", false, false,
                         address, length);
}

namespace {

/* Clears every entry of a list; a failed clear drops its entry too. */
int
TOVIClearAll(bool breakpoint, const char *failNote, const char *leftNote)
{
   TOVICore &core = TOVICoreGet();
   TOVIBWPList *list = breakpoint ? &core.breakpoints : &core.watchpoints;
   /* Bounded: a refused state leaves every entry where it is. */
   for (size_t n = TOVIBWPList_Count(list); n > 0 && list->head != nullptr; n--) {
      // A clear normally deletes this entry, so its address and length are passed by value and e
      // is not touched afterwards.
      const TOVIBWPEntry *e = list->head;
      int result = breakpoint ? TOVI_ClearBreakpoint(e->address)
                              : TOVI_ClearWatchpoint(e->address, e->length);
      if (result != TOVI_SUCCESS) {
         Log_Warning("%s", failNote);
      }
   }
   // Success is judged by what is left, not by the single results. During a reversal, three
   // breakpoints give three warnings but are all dropped, and the answer is success; in a refused
   // state, three tries leave three entries, and the answer is failure.
   size_t left = TOVIBWPList_Count(list);
   if (left != 0) {
      // leftNote is a format string and needs one %zu for the count.
      Log_Warning(leftNote, left);
      return TOVI_FAILURE;
   }
   return TOVI_SUCCESS;
}

} // namespace

TOVI_EXPORT int
TOVI_ClearAllBreakpoints(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubNoArgs("ClearAllBreakpoints");
   }
   Log_Message("Calling TOVI_ClearAllBreakpoints().\n");
   return TOVIClearAll(true, "TOVI: failed to clear breakpoint in TOVICleaBreakpoint().\n",
                       "TOVI: Failed to clear all breakpoints (%zu left).\n");
}

TOVI_EXPORT int
TOVI_ClearAllWatchpoints(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubNoArgs("ClearAllWatchpoints");
   }
   Log_Message("Calling TOVI_ClearAllWatchpoints().\n");
   return TOVIClearAll(false, "TOVI: failed to clear breakpoint in TOVIClearWatchpoint().\n",
                       "TOVI: Failed to clear all watchpoints (%zu left).\n");
}

/* ---- Threads and registers ---- */

TOVI_EXPORT int
TOVI_SetTid(uint64_t tid)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubAddress("SetTid", tid);
   }
   Log_Message("Calling TOVI_SetTid(%" PRIu64 ").\n", tid);
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED | TOVI_STATE_LIVE, false, nullptr);
   if (result == TOVI_SUCCESS) {
      char command[64];
      // The thread id goes out in decimal, unlike the addresses in packets. The guest is not moved
      // for this command.
      snprintf(command, sizeof command, "int-tid %" PRIu64, tid);
      result = TOVICommQrcmdCommand(command, nullptr);
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVICommQrcmdCommand(int-tid...) failed with %d.\n", result);
      }
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_SetTid", result);
   return result;
}

TOVI_EXPORT int
TOVI_ReadRegister(int reg, uint64_t *value)
{
   if ((reg < 0 || reg > kLastGeneralRegister) && reg != kExtraRegister) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (value == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubReadRegister(reg, value);
   }
   Log_Message("Calling TOVI_ReadRegister(%d, ...).\n", reg);
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED | TOVI_STATE_LIVE, false, nullptr);
   if (result != TOVI_SUCCESS) {
      result = TOVI_WRONG_STATE;
   } else if (!TOVIReverseInDiscoveryCallback()) {
      result = TOVIReverseIsRunning() ? TOVI_REVERSE_RUNNING : TOVIBringGuestToClientPosition();
   }
   if (result == TOVI_SUCCESS) {
      char packet[8];
      // Two hex digits: register 10 gives "p0a". The mask keeps the number within two digits, so 8
      // bytes are enough.
      snprintf(packet, sizeof packet, "p%02x", static_cast<unsigned>(reg) & 0xffu);
      char *reply = nullptr;
      size_t replyLen = 0;
      result = TOVISendPacket(packet, &reply, &replyLen);
      if (result == TOVI_SUCCESS) {
         result = TOVICommParseRegisterReply(reply, value);
      }
      TOVIFreeReply(reply, replyLen);
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_ReadRegister", result);
   return result;
}

TOVI_EXPORT int
TOVI_ReadAllRegisters(uint64_t *registers, FLOATING_SAVE_AREA *fp)
{
   if (registers == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubReadAllRegisters(registers);
   }
   TOVICore &core = TOVICoreGet();
   Log_Message("Calling TOVI_ReadAllRegisters(...).\n");
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED | TOVI_STATE_LIVE, false, nullptr);
   if (result != TOVI_SUCCESS) {
      result = TOVI_WRONG_STATE;
   } else if (!TOVIReverseInDiscoveryCallback()) {
      if (TOVIReverseIsRunning()) {
         result = TOVI_REVERSE_RUNNING;
      } else if (core.state.load() == TOVI_STATE_STOPPED) {
         // Only a stopped guest is moved, as TOVIBringGuestToClientPosition accepts no other
         // state; in the live state the registers are read where the guest stands.
         result = TOVIBringGuestToClientPosition();
      }
   }
   if (result == TOVI_SUCCESS) {
      char *reply = nullptr;
      size_t replyLen = 0;
      result = TOVISendPacket("g", &reply, &replyLen);
      if (result == TOVI_SUCCESS) {
         Log_Message("TOVI_ReadAllRegisters(): eventSize = %zu\n", replyLen);
         result = TOVICommParseAllRegistersReply(reply, registers, fp);
      }
      TOVIFreeReply(reply, replyLen);
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_ReadAllRegisters", result);
   return result;
}

int
TOVI_GetThreadInfo(uint64_t tid, uint64_t *threadLocalBase, uint64_t *startAddress)
{
   if (threadLocalBase == nullptr || startAddress == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubGetThreadInfo(tid, threadLocalBase, startAddress);
   }
   TOVICore &core = TOVICoreGet();
   Log_Message("Calling TOVI_GetThreadInfo(%" PRIu64 ", ...).\n", tid);
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED | TOVI_STATE_LIVE, false, nullptr);
   // A live guest, or one inside a discovery callback, is queried where it stands; a stopped one
   // is first moved to the client's position.
   if (result == TOVI_SUCCESS && core.state.load() == TOVI_STATE_STOPPED &&
       !TOVIReverseInDiscoveryCallback()) {
      result = TOVIReverseIsRunning() ? TOVI_REVERSE_RUNNING : TOVIBringGuestToClientPosition();
   }
   if (result == TOVI_SUCCESS) {
      char command[64];
      snprintf(command, sizeof command, "thread-info %" PRIu64, tid);
      char output[TOVI_MONITOR_OUTPUT_SIZE];
      result = TOVICommQrcmdCommand(command, output);
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem retrieving the thread info.\n");
      } else if (TOVICommParseThreadInfo(output, threadLocalBase, startAddress) !=
                 TOVI_SUCCESS) {
         Log_Warning("Bad thread info delivered by the qor: '%s'\n", output);
         // A command that succeeds but answers with text that does not parse still counts as a
         // failure.
         result = TOVI_FAILURE;
      }
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_GetThreadInfo", result);
   return result;
}

TOVI_EXPORT int
TOVI_GetLoaderBreakpointXIP(uint64_t *address)
{
   if (address == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubGet64("GetLoaderBreakpointXIP", address);
   }
   Log_Message("Calling TOVI_GetLoaderBreakpoint(...).\n");
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED, false, nullptr);
   if (result == TOVI_SUCCESS) {
      // The last argument is the log format for an answer that is not a hex number; such an answer
      // comes back as TOVI_FAILURE.
      result = TOVIQueryHex("int-ldrbrkaddr", address,
                            "Bad loader breakpoint XIP delivered by winStub: '%s'.\n");
   }
   TOVIStateUnlock();
   if (result == TOVI_SUCCESS) {
      Log_Message("TOVI_GetLoaderBreakpointXIP() succeeded.\n");
   } else {
      Log_Message("TOVI_GetLoaderBreaekpointXIP() failed: %d.\n", result);
   }
   return result;
}

int
TOVI_GetHighestUserAddress(uint64_t *address)
{
   if (address == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubGet64("GetHighestUserAddress", address);
   }
   Log_Message("Calling TOVI_GetHighestUserAddress(...).\n");
   // The prepared state is accepted too, and the guest is not moved for this query.
   int result = TOVIStateCheckAndLock(TOVI_STATE_PREPARED | TOVI_STATE_STOPPED, false, nullptr);
   if (result == TOVI_SUCCESS) {
      result = TOVIQueryHex("int-highuseraddr", address,
                            "Bad address delivered by winStub: '%s'.\n");
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_GetHighestUserAddress", result);
   return result;
}

/* ---- Memory ---- */

int
TOVIReadMemoryWork(uint32_t length, bool goLive, uint64_t address, uint8_t *buffer,
                   uint32_t *lengthRead)
{
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVIReadMemoryWork(%u, %" PRIx64 ", %d, ...).\n", length, address,
               goLive);
   *lengthRead = 0;
   // A read made inside a discovery callback is exempt from the move to the client's position and
   // from the refusal during a reversal.
   bool inDiscovery = TOVIReverseInDiscoveryCallback();
   int result = TOVIStateCheckAndLock(TOVI_STATE_RUNNING | TOVI_STATE_STOPPED | TOVI_STATE_LIVE,
                                      false, nullptr);
   if (result == TOVI_SUCCESS) {
      int state = core.state.load();
      if (state == TOVI_STATE_STOPPED && !inDiscovery) {
         result = TOVIBringGuestToClientPosition();
      } else if (state == TOVI_STATE_RUNNING && core.loaderExceptionHandled.load() &&
                 length != 1) {
         // Once the loader exception has been handled, a running guest allows only one-byte reads;
         // before that, any length passes.
         result = TOVI_NOT_PAUSED;
      } else if (state == TOVI_STATE_LIVE) {
         Log_Message("Reusing go-live state.\n");
      } else if (state == TOVI_STATE_RUNNING && ch.direction.load() == TOVI_DIRECTION_FORWARD) {
         Log_Message("Allowing ReadMemory while running.\n");
      }
   }
   // A go-live is refused until the loader exception has been handled.
   if (result == TOVI_SUCCESS && goLive && !core.loaderExceptionHandled.load()) {
      result = TOVI_GO_LIVE_TOO_EARLY;
   }
   if (result == TOVI_SUCCESS && TOVIReverseIsRunning() && !inDiscovery) {
      result = TOVI_REVERSE_RUNNING;
   }
   // Fails at once, without a packet, if the read starts in the page that last gave "E00": with
   // 0x7ffe0000 remembered, a read at 0x7ffe0123 stops here. Zero means no page is remembered. The
   // test comes after the move to the client's position, which may have cleared the page.
   if (result == TOVI_SUCCESS && core.failingPage != 0 &&
       (address & kPageMask) == core.failingPage) {
      result = TOVI_FAILURE;
   }
   bool entered = false;
   // A session that is already live is reused. entered notes that this call began the go-live and
   // so has to finish the state change after the loop.
   if (result == TOVI_SUCCESS && goLive && core.state.load() != TOVI_STATE_LIVE) {
      result = TOVIEnterGoLiveMode();
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVIEnterGoLiveMode() failed (%d).\n", result);
      } else {
         entered = true;
      }
   }
   uint32_t remaining = length;
   /* Two log lines a packet, up to 258 packets: written a burst at a time. */
   Log_BeginBurst();
   // A read of 1200 bytes goes out as 510, 510 and 180. Failures leave by break and not by return,
   // so the log burst is closed and the lock released below.
   while (result == TOVI_SUCCESS && remaining > 0) {
      uint32_t chunk = remaining < kMaxMemoryChunk ? remaining : kMaxMemoryChunk;
      /* "m<address>,<length>" in hex, as "m%" PRIx64 ",%x" gives it. */
      char packet[64] = "m";
      // TOVIUtilFormatHex returns the place where its digits end, and the comma goes there.
      // Address 0x401000 with a chunk of 510 gives "m401000,1fe".
      char *comma = TOVIUtilFormatHex(address, packet + 1);
      *comma = ',';
      TOVIUtilFormatHex(chunk, comma + 1);
      char *reply = nullptr;
      size_t replyLen = 0;
      result = TOVISendPacket(packet, &reply, &replyLen);
      if (result != TOVI_SUCCESS) {
         break;
      }
      uint32_t n = 0;
      bool ended = false;
      // Bytes land behind those already read, so the pieces join up in the buffer. n may be
      // smaller than the chunk, and ended tells that no further packet is to be sent.
      result = TOVICommParseMemoryReply(reply, chunk, buffer + *lengthRead, &n, &ended);
      if (result == TOVI_FAILURE && replyLen == 3) {
         /* "E00": the stub cannot read this page until the guest moves. */
         core.failingPage = address & kPageMask;
      }
      TOVIFreeReply(reply, replyLen);
      *lengthRead += n;
      // Moves on by the bytes received and not by the chunk asked for, so after a short reply the
      // next packet starts at the first byte still missing. *lengthRead keeps its count when a
      // later packet fails, so the caller can tell how much of the buffer is filled.
      address += n;
      remaining -= n;
      if (ended) {
         break;
      }
   }
   Log_EndBurst();
   // Done even if the read itself failed, since the guest has gone live by then; the next read
   // finds the live state and skips the go-live.
   if (entered && core.state.load() == TOVI_STATE_GOING_LIVE) {
      TOVIStateSet(TOVI_STATE_LIVE);
   }
   TOVIStateUnlock();
   // The client is told only after this call has released its hold on the state lock.
   if (result == TOVI_LOST_CONNECTION) {
      Log_Warning("Lost connection.  Informing client.\n");
      if (ch.callbacks.lostQorConnection != nullptr) {
         ch.callbacks.lostQorConnection();
      }
   }
   TOVILogResult("TOVIReadMemoryWork", result);
   return result;
}

TOVI_EXPORT int
TOVI_ReadMemory(int flags, uint64_t address, uint32_t length, void *buffer,
                uint32_t *lengthRead)
{
   // At least one of the two low flag bits is required: 1 reads as the session stands, 2 permits a
   // go-live. The longest read allowed is 0x20000 bytes.
   if ((flags & 3) == 0 || length == 0 || length > kMaxMemoryRead || buffer == nullptr ||
       lengthRead == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubReadMemory(flags, address, length, buffer, lengthRead);
   }
   Log_Message("Calling TOVIReadMemory(%d, %" PRIx64 ", %u, ...).\n", flags, address, length);
   auto *out = static_cast<uint8_t *>(buffer);
   // Starting from this result lets flags of 2 alone go straight to the go-live read.
   int result = TOVI_MEMORY_NOT_PRESENT;
   *lengthRead = 0;
   if (flags & 1) {
      result = TOVIReadMemoryWork(length, false, address, out, lengthRead);
   }
   // With flags of 3, the go-live is tried only if the first read reported the memory as not
   // present; success or any other error is returned as it is. The second read starts again at the
   // original address and resets *lengthRead.
   if ((flags & 2) && result == TOVI_MEMORY_NOT_PRESENT) {
      // With unsafeMemory set there is no go-live, and the caller gets TOVI_MEMORY_NOT_PRESENT.
      if (!TOVICoreGet().unsafeMemory.load()) {
         result = TOVIReadMemoryWork(length, true, address, out, lengthRead);
      }
   }
   TOVILogResult("TOVIReadMemory", result);
   return result;
}
