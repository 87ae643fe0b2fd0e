/*
 * toviComm.cpp --
 *
 *    The command channel to the VM process's debug stub: each command is
 *    one RuxVM_SendDebuggerCommand job whose output property is the reply
 *    text. Execution packets are acknowledged "VNonEventReady;" (an event
 *    can be fetched with "qNoCmd;") or "VNonEvent;" (the stub will push
 *    it); monitor commands go hex-encoded after "qRcmd,". Pushed events
 *    arrive on the automation API's callback thread and land in the event
 *    queue, where TOVICommWaitForEvent polls for them.
 */

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/tovi/toviInt.h"
#include "log/log.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

namespace {

// This is the size of the stack packet in TOVICommQrcmdCommand, which holds the "qRcmd," prefix,
// the hex digits and the NUL.
constexpr size_t kCommandBufferSize = 8192;
// The limit follows from the packet size: 4092 characters become 8184 hex digits, and with the 6
// bytes of "qRcmd," and a NUL that is 8191 of the 8192 bytes. Raise the two constants together.
constexpr size_t kMaxMonitorCommand = 4092;
// Null means nobody counts. TOVICommWaitForEvent loads this pointer once per call, so the counters
// have to outlive a wait that is already running.
std::atomic<TOVICommWaitStats *> waitStats{nullptr};

/* Sends text (with its NUL) and waits for the job: a result code and the reply. */
int
TOVICommRoundTrip(const char *text, char **reply)
{
   TOVIChannel &ch = TOVIChannelGet();
   RuxHandle job = RuxVM_SendDebuggerCommand(ch.vm, 0, RUX_INVALID_HANDLE, text,
                                             static_cast<int32_t>(strlen(text) + 1), nullptr,
                                             nullptr);
   // The wait has no time limit, so the calling thread blocks here, with whatever locks it holds,
   // until the stub has answered or the job fails.
   RuxError err = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   if (err != RUX_OK) {
      Rux_ReleaseHandle(job);
      Log_Message("RuxVM_SendDebuggerCommand() failed: %s.\n", Rux_GetErrorText(err, nullptr));
      // Only a failed job is reported as a lost connection. A job that ends well but yields no
      // output returns TOVI_FAILURE below without telling the client.
      TOVICommMessageDropped();
      return TOVICommMapRuxError(err);
   }
   char *out = nullptr;
   // The property is read while the job handle is still held, and the handle is released straight
   // after on both outcomes. The text outlives the job and is freed later by TOVICommOwnCopy.
   err = Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, &out, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   // A null output counts as a failure even when the call returned RUX_OK, so callers can rely on
   // a non-null reply after TOVI_SUCCESS.
   if (err != RUX_OK || out == nullptr) {
      Log_Message("Rux_GetProperties() failed: %s.\n", Rux_GetErrorText(err, nullptr));
      return TOVI_FAILURE;
   }
   *reply = out;
   return TOVI_SUCCESS;
}

/* A copy of an automation buffer that the library owns (malloc), and its length. */
char *
TOVICommOwnCopy(char *ruxText, size_t *length)
{
   // Takes over ruxText in every case: it is wiped and freed even when malloc fails. Callers
   // therefore test only the returned copy and must not touch ruxText again.
   size_t len = strlen(ruxText);
   char *copy = static_cast<char *>(malloc(len + 1));
   if (copy != nullptr) {
      memcpy(copy, ruxText, len + 1);
   }
   *length = len;
   // The wipe has to come before Rux_FreeBuffer, while the memory still belongs to this code.
   memset(ruxText, 0, len);
   Rux_FreeBuffer(ruxText);
   return copy;
}

} // namespace

TOVIChannel &
TOVIChannelGet()
{
   // The channel is created on first use and never deleted, so no destructor runs at process exit
   // while a callback thread may still be using it.
   static TOVIChannel *channel = new TOVIChannel;
   return *channel;
}

void
TOVICommSetWaitStats(TOVICommWaitStats *stats)
{
   // A change takes effect for waits that start after it. Pass null to stop counting.
   waitStats.store(stats);
}

int
TOVICommMapRuxError(RuxError error)
{
   // The whole value is compared, so a known code with further bits set above it is not
   // recognised: 23003 with bit 32 set ends in the default case as TOVI_FAILURE.
   switch (error) {
   case RUX_OK:
      return TOVI_SUCCESS;
   case RUX_E_DEBUGGER_REPLAYDEBUGGING_NOT_ALLOWED:
      return TOVI_REPLAY_NOT_ALLOWED;
   case RUX_E_DEBUGGER_UNINITIALIZED:
      return TOVI_DEBUGGER_NOT_INITIALIZED;
   case RUX_E_DEBUGGER_COMMAND_TOO_LONG:
      return TOVI_DEBUGGER_COMMAND_TOO_LONG;
   default:
      return TOVI_FAILURE;
   }
}

void
TOVICommMessageDropped()
{
   TOVIChannel &ch = TOVIChannelGet();
   // While the guest goes live, dropped messages are expected and must not reach the client as a
   // lost connection.
   if (ch.goingLive.load()) {
      return;
   }
   // The callback runs on whichever thread noticed the loss: the sender in TOVICommRoundTrip, or
   // the thread that delivers the power event to TOVIPowerStateCallback.
   if (ch.callbacks.lostQorConnection != nullptr) {
      ch.callbacks.lostQorConnection();
   } else {
      Log_Message("TOVICommMessageDropped: no callback function.\n");
   }
}

int
TOVICommInit(RuxError *error)
{
   // Expects ch.vm to be set already, as TOVI_PrepareToDebug does. The raw automation error goes
   // to *error when the caller passes one, and the return value is the mapped one.
   TOVIChannel &ch = TOVIChannelGet();
   // Marks left by an earlier session are cleared before attaching, because a stale eventReady
   // would make the first wait send "qNoCmd;" for an event that does not exist.
   ch.eventReady = false;
   ch.goingLive = false;
   RuxHandle job = RuxVM_AttachDebugger(ch.vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
   RuxError err = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   if (error != nullptr) {
      *error = err;
   }
   if (err != RUX_OK) {
      Log_Message("RuxVM_AttachDebugger() failed: %s.\n", Rux_GetErrorText(err, nullptr));
      return TOVICommMapRuxError(err);
   }
   err = Rux_SubscribeToEvents(ch.vm, RUX_EVENTTYPE_DEBUGSTUB_EVENT, TOVICommTamblorCallback,
                               nullptr);
   // Unlike an attach failure, this one is not mapped to a specific result. The caller learns the
   // cause only through *error.
   if (err != RUX_OK) {
      if (error != nullptr) {
         *error = err;
      }
      Log_Message("Rux_SubscribeToEvents() failed: %s.\n", Rux_GetErrorText(err, nullptr));
      return TOVI_FAILURE;
   }
   // Set last, so TOVICommSendCommand refuses commands until both the attach and the subscription
   // have succeeded.
   ch.open = true;
   return TOVI_SUCCESS;
}

int
TOVICommDestroy(bool detach)
{
   TOVIChannel &ch = TOVIChannelGet();
   // Cleared first, so commands that start from now on are refused while the subscription and the
   // debugger connection are taken down.
   ch.open = false;
   if (ch.vm != RUX_INVALID_HANDLE) {
      // The event type, callback and client data repeat those given to Rux_SubscribeToEvents in
      // TOVICommInit. Change them in both places.
      RuxError err = Rux_CancelEventSubscription(ch.vm, RUX_EVENTTYPE_DEBUGSTUB_EVENT,
                                                 TOVICommTamblorCallback, nullptr);
      // A failure here is only logged, so the teardown goes on and the function still returns
      // TOVI_SUCCESS.
      if (err != RUX_OK) {
         Log_Message("Rux_CancelEventSubscription() failed: %s.\n",
                     Rux_GetErrorText(err, nullptr));
      }
      if (detach) {
         // The handle of the detach job is released without a wait, so the detach may still be in
         // progress when this returns.
         Rux_ReleaseHandle(RuxVM_DetachDebugger(ch.vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
      }
   }
   ch.eventReady = false;
   ch.goingLive = false;
   return TOVI_SUCCESS;
}

int
TOVICommSendCommand(size_t length, const char *command, char **reply, size_t *replyLen)
{
   // The length argument is only logged; what goes out is the text up to its NUL. On success the
   // caller owns *reply and frees it with TOVIFreeEventText and replyLen + 1. On failure *reply
   // and *replyLen are left untouched.
   Log_Message("TOVICommSendCommand('%s',%zu, ...).\n", command, length);
   if (!TOVIChannelGet().open.load()) {
      return TOVI_CHANNEL_NOT_OPEN;
   }
   char *out = nullptr;
   int result = TOVICommRoundTrip(command, &out);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   size_t len = 0;
   char *copy = TOVICommOwnCopy(out, &len);
   if (copy == nullptr) {
      return TOVI_FAILURE;
   }
   Log_Message("Got response: '%s'.\n", copy);
   *reply = copy;
   *replyLen = len;
   return TOVI_SUCCESS;
}

int
TOVICommSyncSendCommand(const char *command, size_t length, char **reply, size_t *replyLen,
                        int /* timeoutMs: the send waits without limit */)
{
   // The command comes before its length here, but after it in TOVICommSendCommand.
   return TOVICommSendCommand(length, command, reply, replyLen);
}

int
TOVICommHandleExecReply(const char *reply)
{
   TOVIChannel &ch = TOVIChannelGet();
   // Both comparisons test a prefix that includes the semicolon, so text after it is accepted
   // while a bare "VNonEvent" is refused. "VNonEventReady;" cannot pass for "VNonEvent;", since
   // its tenth character is 'R' and not ';'.
   if (strncmp(reply, "VNonEventReady;", 15) == 0) {
      // Set before the callback, so a client that asks for the event from inside eventAvailable
      // already finds the mark. In the reverse direction the mark is set but the client is not
      // told.
      ch.eventReady = true;
      if (ch.callbacks.eventAvailable != nullptr &&
          ch.direction.load() == TOVI_DIRECTION_FORWARD) {
         ch.callbacks.eventAvailable();
      }
      return TOVI_SUCCESS;
   }
   if (strncmp(reply, "VNonEvent;", 10) == 0) {
      return TOVI_SUCCESS;
   }
   Log_Message("Unexpected response: %s.\n", reply);
   return TOVI_FAILURE;
}

int
TOVICommSendExecCommand(const char *command, size_t length)
{
   char *reply = nullptr;
   size_t replyLen = 0;
   int result = TOVICommSendCommand(length, command, &reply, &replyLen);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   // The result now becomes that of the acknowledgement, so a packet that was delivered but
   // answered with anything else still fails. The extra byte in the free below is the reply's NUL.
   result = TOVICommHandleExecReply(reply);
   TOVIFreeEventText(reply, static_cast<uint32_t>(replyLen + 1));
   return result;
}

int
TOVICommQrcmdCommand(const char *command, char *output)
{
   // Output may be null when only the result matters, as in TOVI_IgnoreProcess. No size is passed
   // along with it; the callers in toviCore.cpp hand in TOVI_MONITOR_OUTPUT_SIZE bytes.
   Log_Message("Calling TOVICommQrcmdCommand('%s', ...).\n", command);
   int result = TOVI_SUCCESS;
   char *reply = nullptr;
   size_t replyLen = 0;
   // The order of the checks decides the result: an uninitialised library is reported first, then
   // a command that is too long, and a closed channel only when the send is tried.
   if (!TOVIChannelGet().initialized.load()) {
      result = TOVI_NOT_INITIALIZED;
   } else if (strlen(command) > kMaxMonitorCommand) {
      result = TOVI_FAILURE;
   } else {
      char packet[kCommandBufferSize];
      // Only the 6 prefix bytes are copied, without a NUL; the hex text written behind them ends
      // the string. The command "ab" goes out as "qRcmd,6162".
      memcpy(packet, "qRcmd,", 6);
      TOVIUtilStringToHex(command, packet + 6);
      Log_Message("Send command '%s'.\n", command);
      result = TOVICommSendCommand(strlen(packet), packet, &reply, &replyLen);
   }
   if (result == TOVI_SUCCESS) {
      result = TOVICommParseMonitorOutput(reply, output);
   }
   // Reply is still null if a check or the send failed, and it is freed even if parsing its
   // contents failed.
   if (reply != nullptr) {
      TOVIFreeEventText(reply, static_cast<uint32_t>(replyLen + 1));
   }
   if (result == TOVI_SUCCESS) {
      Log_Message("Returning '%s'.\n", output != nullptr ? output : "");
      Log_Message("TOVICommQrcmdCommand() succeeded.\n");
   } else {
      Log_Message("TOVICommQrcmdCommand() failed: %d.\n", result);
   }
   return result;
}

void
TOVICommUpdateEventQueue()
{
   // Fetches at most one event per call, and only after an acknowledgement has marked one as
   // ready. Events pushed by the stub enter the queue through TOVICommHandleStubBlob instead.
   TOVIChannel &ch = TOVIChannelGet();
   // While a reverse operation runs, only its own thread may fetch. Another waiting thread would
   // otherwise take the event away from it.
   if (!ch.open.load() || !ch.eventReady.load() ||
       (TOVIReverseIsRunning() && !TOVIReverseIsReverseThread())) {
      return;
   }
   // Cleared before the send and not after it, so a mark that another thread sets during the round
   // trip is kept.
   ch.eventReady = false;
   char text[] = "qNoCmd;";
   char *out = nullptr;
   if (TOVICommRoundTrip(text, &out) != TOVI_SUCCESS) {
      return;
   }
   size_t len = 0;
   char *copy = TOVICommOwnCopy(out, &len);
   if (copy == nullptr) {
      return;
   }
   Log_Message("TOVICommUpdateEventQueue() got event: '%s'.\n", copy);
   // On success the queue owns the copy, and whoever dequeues it frees it. On failure it still
   // belongs to this function.
   if (TOVIEventQueue_Enqueue(&ch.queue, copy, static_cast<uint32_t>(len + 1)) != TOVI_SUCCESS) {
      TOVIFreeEventText(copy, static_cast<uint32_t>(len + 1));
   }
}

int
TOVICommWaitForEvent(int timeoutMs, TOVIRawEvent *event)
{
   TOVIChannel &ch = TOVIChannelGet();
   // A negative timeout means INT_MAX milliseconds, about 24.8 days, so the wait is very long but
   // not endless.
   int64_t t = timeoutMs < 0 ? 2147483647 : timeoutMs;
   // This is the timeout in steps of 10 ms, at least one. A timeout of 100 gives r = 10 and last =
   // 259: 200 passes without a pause, 50 that yield, 9 that sleep and a last look, about 90 ms of
   // sleep in all.
   int64_t r = t / 10 > 1 ? t / 10 : 1;
   int64_t last = r + 249;
   TOVICommWaitStats *stats = waitStats.load();
   for (int64_t i = 0; i <= last; i++) {
      if (stats != nullptr) {
         stats->passes++;
      }
      TOVICommUpdateEventQueue();
      void *buffer = nullptr;
      uint32_t length = 0;
      // An event is taken out before the cancel request is looked at, so a cancelled wait can free
      // it here instead of leaving it for a later reader.
      int result = TOVIEventQueue_Dequeue(&ch.queue, &buffer, &length);
      if (ch.cancelRequest.load()) {
         if (result == TOVI_SUCCESS) {
            TOVIFreeEventText(static_cast<char *>(buffer), length);
         }
         return TOVI_REVERSE_CANCELED;
      }
      // Any result but an empty queue ends the wait, queue errors included. Only on success is
      // event filled in, and its text then belongs to the caller.
      if (result != TOVI_QUEUE_EMPTY) {
         if (result == TOVI_SUCCESS) {
            event->text = static_cast<char *>(buffer);
            event->length = length;
         }
         return result;
      }
      // The first 200 passes neither yield nor sleep, so a reply that arrives at once is picked up
      // without a scheduling delay.
      if (i < 200) {
         continue;
      }
      if (i < 250) {
         if (stats != nullptr) {
            stats->yields++;
         }
         sched_yield();
      } else if (i != last) {
         if (stats != nullptr) {
            stats->sleeps++;
         }
         usleep(10 * 1000);
      }
   }
   return TOVI_TIMEOUT;
}

void
TOVICommHandleStubBlob(const uint8_t *blob, size_t size)
{
   if (size == 0) {
      /* No signal byte: nothing to act on. */
      return;
   }
   // The first byte is the signal and the rest is its text. The blob stays the caller's; whatever
   // is kept is copied, and the caller may wipe it afterwards.
   TOVIChannel &ch = TOVIChannelGet();
   int signal = blob[0];
   Log_Message("The TOVI received signal %d from the debugStub.\n", signal);
   // Only signals 0 and 1 are dropped while going live. Events, signal 2, are still queued.
   if (ch.goingLive.load() && (signal == 0 || signal == 1)) {
      Log_Message("Ignoring signal.\n");
      return;
   }
   switch (signal) {
   case 0:
      if (ch.callbacks.guestGoingLive != nullptr) {
         ch.callbacks.guestGoingLive();
      } else {
         Log_Message("TOVICommTamblorCallback: no 'guestGoingLive' callback function.\n");
      }
      break;
   case 1:
      if (ch.callbacks.driverIncompatible != nullptr) {
         ch.callbacks.driverIncompatible();
      } else {
         Log_Message("TOVICommTamblorCallback: no 'driverIncompatible' callback function.\n");
      }
      break;
   case 2: {
      /* The text runs to its NUL within the blob, or to the blob's end. */
      const char *start = reinterpret_cast<const char *>(blob + 1);
      // The bound matters when the blob carries no NUL. A blob with only the signal byte gives
      // length 0 and is queued as an empty text of one byte.
      size_t textLen = strnlen(start, size - 1);
      char *copy = static_cast<char *>(malloc(textLen + 1));
      if (copy == nullptr) {
         return;
      }
      memcpy(copy, start, textLen);
      copy[textLen] = '\0';
      /* Logged before it is queued: once queued, the reader may take and free it at once. */
      Log_Message("Got event: '%s'.\n", copy);
      // After this call succeeds the copy may already be gone, so the code below reads from the
      // blob through start and textLen.
      if (TOVIEventQueue_Enqueue(&ch.queue, copy, static_cast<uint32_t>(textLen + 1)) !=
          TOVI_SUCCESS) {
         TOVIFreeEventText(copy, static_cast<uint32_t>(textLen + 1));
         return;
      }
      // The exchange lets just one event through per process, even if two threads arrive together.
      // TOVIStartOrAttach and TOVI_IgnoreProcess clear the flag to arm it again.
      if (!ch.attachReported.exchange(true)) {
         if (ch.callbacks.attach != nullptr) {
            Log_Message("Calling attach callback() function.\n");
            // The attach callback gets a private copy, because parsing changes the event and the
            // queued one still needs its header for TOVIRemoteGetEvent.
            char *second = static_cast<char *>(malloc(textLen + 1));
            if (second != nullptr) {
               memcpy(second, start, textLen);
               second[textLen] = '\0';
               TOVIEventCacheEntry entry{};
               entry.event = {second, static_cast<uint32_t>(strnlen(second, 4096) + 1)};
               if (entry.event.length > textLen + 1) {
                  entry.event.length = static_cast<uint32_t>(textLen + 1);
               }
               // Parsing strips the header from entry.event: "VEvent;12;3f:0100" leaves "0100"
               // with length 5.
               if (TOVIRemoteParseEventHeader(&entry) == TOVI_SUCCESS) {
                  ch.callbacks.attach(0, &entry.event, ch.callbacks.attachClientData);
               } else {
                  Log_Message("TOVICommTamblorCallback: unable to parse event.\n");
               }
               Log_Message("Finished calling attach callback function.\n");
               // The event is only lent to the callback. It is freed as soon as the callback
               // returns, so a client that needs the text later has to copy it.
               TOVIFreeEventText(entry.event.text, entry.event.length);
            }
         } else {
            Log_Message("TOVICommTamblorCallback: no 'attach' callback function.\n");
         }
      }
      // Announced after the event is in the queue, so a client that fetches it from the callback
      // finds it. This happens for the first event as well, in addition to the attach callback.
      if (ch.callbacks.eventAvailable != nullptr &&
          ch.direction.load() == TOVI_DIRECTION_FORWARD) {
         ch.callbacks.eventAvailable();
      }
      break;
   }
   default:
      Log_Message("Signal type unknown.\n");
      break;
   }
}

void
TOVICommTamblorCallback(RuxHandle, int eventType, RuxHandle moreInfo, void *)
{
   if (eventType != RUX_EVENTTYPE_DEBUGSTUB_EVENT) {
      return;
   }
   int size = 0;
   uint8_t *blob = nullptr;
   RuxError err = Rux_GetProperties(moreInfo, RUX_PROPERTY_DEBUGSTUB_EVENT_BLOB, &size, &blob,
                                    RUX_PROPERTY_NONE);
   if (err != RUX_OK) {
      Log_Message("Rux_GetProperties() failed: %s.\n", Rux_GetErrorText(err, nullptr));
      return;
   }
   // The handler has copied what it keeps by the time it returns, so the blob can be wiped and
   // freed here.
   if (blob != nullptr && size > 0) {
      TOVICommHandleStubBlob(blob, static_cast<size_t>(size));
      memset(blob, 0, static_cast<size_t>(size));
   }
   Rux_FreeBuffer(blob);
}

void
TOVIPowerStateCallback(RuxHandle handle, int eventType, RuxHandle, void *)
{
   if (eventType != RUX_EVENTTYPE_POWER_STATE_CHANGED) {
      return;
   }
   int32_t state = 0;
   // The state is read from the VM at this moment and not taken from the event, so it may be newer
   // than the change that caused the call.
   RuxError err = Rux_GetProperties(handle, RUX_PROPERTY_VM_POWER_STATE, &state,
                                    RUX_PROPERTY_NONE);
   if (err != RUX_OK) {
      Log_Message("TOVIPowerStateCallback: Rux_GetProperties failed: %s\n",
                  Rux_GetErrorText(err, nullptr));
      return;
   }
   // A power-off during a reverse operation is not reported as a lost connection.
   if (state == RUX_POWERSTATE_POWERED_OFF && !TOVIReverseIsRunning()) {
      TOVICommMessageDropped();
   }
}
