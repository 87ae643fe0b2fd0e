/*
 * guestMsg.cpp --
 *
 *    The guest message channels (contract and state machine in
 *    guestMsg.h): the steps of command 30, the bulk transfer of entry 0,
 *    reclaiming idle channels, the checkpoint items and the record/replay
 *    entries of the channels.
 *
 *    Everything here runs under the global device lock; the layer has no
 *    lock of its own.
 */
#include "qor/guestrpc/guestMsg.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/random.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

// One record per channel. The message from the guest and the reply to it are independent: a reply
// can be posted in any state but free, and it waits until the guest asks for its size. A zeroed
// record is a valid free channel, which is how GuestMsg_Shutdown leaves it.
struct GuestMsgChannel {
   // The order of the states matters: the checkpoint code takes everything from RECEIVING up to
   // GIVEN as an exchange under way, and anything above GIVEN as invalid.
   uint32_t state;
   uint32_t protocol;        // index into the protocol table
   // Set by the checkpoint functions on a channel caught in mid-exchange. The guest's next
   // transfer step consumes it through TakeCancel and answers with a restart.
   uint8_t cancelled;
   // In microseconds of GuestMsg_Now. Reclaim compares these times to find the idlest channel.
   uint64_t lastActivity;
   uint32_t messageLength;
   // Bytes still to come. The next byte goes to offset messageLength - messageRemaining, and the
   // reply's pair of counters works the same way.
   uint32_t messageRemaining;
   char *message;            // owned; the message and its NUL
   // Includes the byte for the NUL. The buffer is kept from one message to the next and grows when
   // a longer one is announced; FreeMessage sets it back to 0 together with the pointer.
   uint32_t messageCapacity;
   uint32_t replyLength;
   uint32_t replyRemaining;
   const uint8_t *reply;     // the poster's; set exactly when a reply is pending
   GuestMsgReplyDoneFn done;
   void *doneData;
   uint8_t cookiesOn;
   uint32_t cookies[2];
};

// A slot of the protocol table. Channels hold the slot's index and reach its handlers directly,
// without looking at enabled; enabled decides which slots GuestMsg_FindProtocol finds and which
// may be registered.
struct GuestMsgProtocol {
   bool enabled;
   uint32_t number;
   GuestMsgReceiveFn receive;
   void *receiveData;
   GuestMsgCloseFn close;
   void *closeData;
};

GuestMsgChannel guestMsgChannels[GUESTMSG_NUM_CHANNELS];
GuestMsgProtocol guestMsgProtocols[GUESTMSG_NUM_PROTOCOL_SLOTS];
uint8_t guestMsgBusy[GUESTMSG_NUM_CHANNELS];   // mirrors of the state record's bytes
uint8_t guestMsgReplyByte[GUESTMSG_NUM_CHANNELS];
// Replaces the system clock in GuestMsg_Now while it is set; null means the system clock.
GuestMsgClockFn guestMsgClock = nullptr;
bool guestMsgNoSizeLimit = false;
// Added to the answers of the two size steps to tell the guest that the bulk entry may be used.
// GuestMsg_Init sets it to 0 when the setting is off, and then does not register the bulk entry
// either.
uint32_t guestMsgHighBandwidth = GUESTMSG_STATUS_HIGH_BANDWIDTH;
// Remembers that GuestMsg_Init put the bulk entry in, so that GuestMsg_Shutdown takes out just
// what was registered.
bool guestMsgBulkRegistered = false;
void *guestMsgBulkStream = nullptr;     // recorder module handles
void *guestMsgChannelStream = nullptr;

/* Sizes of the recorded entries (the recorder's header included). */
enum {
   // 32 bytes are the eight words that GuestMsg_ReplayChannel writes, and the 12 below are the
   // three words in front of a bulk piece. A new word needs the size changed with it, because the
   // replay checks sizes exactly.
   CHANNEL_ENTRY_SIZE = MONITOR_RECORD_HEADER_SIZE + 32,
   BULK_ENTRY_SIZE = MONITOR_RECORD_HEADER_SIZE + 12,
   ENTRY_KIND_CHANNEL = MONITOR_RECORD_KIND_SLOT,
   ENTRY_KIND_BULK = MONITOR_RECORD_KIND_SLOT + 1,
};

uint32_t
ModeWord(void)
{
   return Monitor_Get()->modeWord();
}

bool
Recording(void)
{
   return (ModeWord() & MONITOR_MODE_RECORDING) != 0;
}

bool
Replaying(void)
{
   return (ModeWord() & MONITOR_MODE_REPLAYING) != 0;
}

void
SetByte(uint8_t *mirror, bool reply, uint32_t value, int channel)
{
   // Covers callers that pass a channel number unchecked, such as the public flag setters.
   if (channel < 0 || channel >= GUESTMSG_NUM_CHANNELS) {
      return;
   }
   // The mirror is written even when there is no state record, so the getter has an answer in that
   // case too.
   mirror[channel] = (uint8_t)value;
   GuestChanState *s = GuestChan_GetState();
   if (s != nullptr) {
      (reply ? s->replyBytes : s->requestBytes)[channel] = (uint8_t)value;
   }
}

/*
 * Forgets channel c's pending reply, clears its reply byte and calls its
 * completion with status. The channel's record is consistent before the
 * completion runs: a completion that posts again or closes the channel
 * sees it as it now is.
 */
void
GuestMsgEndReply(int c, uint32_t status)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   // Makes a second call harmless: once the reply is forgotten, its completion cannot run again
   // for the same post.
   if (ch->reply == nullptr) {
      return;
   }
   // Copied out first because the fields are cleared before the call, and the completion may post
   // a new reply that fills them again.
   GuestMsgReplyDoneFn done = ch->done;
   void *data = ch->doneData;
   ch->reply = nullptr;
   ch->replyLength = ch->replyRemaining = 0;
   ch->done = nullptr;
   ch->doneData = nullptr;
   // Cleared before the completion runs. Done afterwards, it would wipe out the flag of a reply
   // that the completion has just posted.
   GuestMsg_SetReplyFlag(0, c);
   if (done != nullptr) {
      done(data, c, status);
   }
}

void
FreeMessage(GuestMsgChannel *ch)
{
   // A null pointer is fine for free. The capacity must go to 0 with the pointer, or
   // GuestMsg_SendSize would take the next message without allocating.
   free(ch->message);
   ch->message = nullptr;
   ch->messageCapacity = 0;
   ch->messageLength = ch->messageRemaining = 0;
}

/* Frees channel c (state 0) and ends its pending reply with status; close handlers are the caller's. */
void
GuestMsg_CloseChannel(int c, uint32_t status)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   FreeMessage(ch);
   // Set free before the reply ends, so that a completion which tries to post again is refused by
   // GuestMsg_PostReply instead of leaving a reply on a closed channel.
   ch->state = GUESTMSG_STATE_FREE;
   GuestMsgEndReply(c, status);
}

bool
CallClose(int c)
{
   // Works after GuestMsg_CloseChannel as well, since closing leaves the protocol index in the
   // record. A protocol without a close handler counts as agreeing.
   const GuestMsgProtocol *p = &guestMsgProtocols[guestMsgChannels[c].protocol];
   return p->close == nullptr || p->close(p->closeData, c);
}

int
GuestMsg_FindProtocol(uint32_t number)
{
   // The first enabled slot wins, so of two slots registered with the same number the lower one
   // takes the opens.
   for (int i = 0; i < GUESTMSG_NUM_PROTOCOL_SLOTS; i++) {
      if (guestMsgProtocols[i].enabled && guestMsgProtocols[i].number == number) {
         return i;
      }
   }
   return -1;
}

/* The channel that EDX's high half names, checked against the two cookie registers; -1 none. */
int
GuestMsg_FindChannel(int cookieReg1, int cookieReg2)
{
   // For example, EDX 0x00030000 names channel 3. The value is unsigned, so a single comparison
   // covers the whole range.
   uint32_t c = GuestReg_Get(GUESTREG_EDX) >> 16;
   if (c >= GUESTMSG_NUM_CHANNELS) {
      Log_Message("GuestMsg: no channel %u.\n", c);
      return -1;
   }
   // The state is not looked at here. A free channel can be found, and the check at the start of
   // each step turns it away.
   const GuestMsgChannel *ch = &guestMsgChannels[c];
   if (ch->cookiesOn &&
       (GuestReg_Get(cookieReg1) != ch->cookies[0] || GuestReg_Get(cookieReg2) != ch->cookies[1])) {
      Log_Message("GuestMsg: wrong cookies for channel %u.\n", c);
      return -1;
   }
   return (int)c;
}

bool
CheckState(int c, uint32_t state, const char *step)
{
   // A mismatch is logged and changes nothing: the channel stays in its state and the guest can
   // still go on with the step that fits.
   if (guestMsgChannels[c].state == state) {
      return true;
   }
   Log_Message("GuestMsg: %s on channel %d in state %u.\n", step, c, guestMsgChannels[c].state);
   return false;
}

/* A transfer step on a cancelled channel: back to idle, the guest starts the exchange again. */
bool
TakeCancel(GuestMsgChannel *ch)
{
   if (!ch->cancelled) {
      return false;
   }
   // Neither the buffer nor a pending reply is touched. After the restart answer the guest begins
   // again with a size step, which needs the idle state.
   ch->state = GUESTMSG_STATE_IDLE;
   ch->cancelled = 0;
   return true;
}

/* Runs the protocol's message handler over the complete message; its answer. */
bool
Deliver(int c)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   // There is room for the NUL because GuestMsg_SendSize allocates the length plus one.
   ch->message[ch->messageLength] = '\0';
   // Idle before the handler runs, so that the handler may post a reply or close the channel and
   // its change is not overwritten afterwards.
   ch->state = GUESTMSG_STATE_IDLE;
   const GuestMsgProtocol *p = &guestMsgProtocols[ch->protocol];
   if (p->receive == nullptr) {
      return false;
   }
   // The handler gets the channel's own buffer. The next message overwrites or moves it and
   // closing frees it, so a handler that needs the text later has to copy it.
   return p->receive(p->receiveData, c, ch->message, ch->messageLength);
}

/* Reclaims the idlest channel idle past the time-out; its number, or -1. */
int
Reclaim(void)
{
   int32_t seconds = Config_GetLong(GUESTMSG_DEFAULT_IDLE_TIMEOUT, "%s",
                                    GUESTMSG_SETTING_IDLE_TIMEOUT);
   uint64_t now = GuestMsg_Now();
   // A negative setting counts as 0. With 300 seconds the window is 300000000 us; at a clock of
   // 1000 s the limit is 700 s, so a channel last used at 650 s qualifies and one used at exactly
   // 700 s does not.
   uint64_t window = (uint64_t)(seconds < 0 ? 0 : seconds) * 1000000u;
   if (now < window) {
      return -1;   // nothing can be older than the clock's start
   }
   uint64_t limit = now - window;
   int oldest = -1;
   // No state is checked because GuestMsg_Open calls this after finding no free channel. Of equal
   // times the lower channel number is taken.
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS; i++) {
      uint64_t t = guestMsgChannels[i].lastActivity;
      if (t < limit && (oldest < 0 || t < guestMsgChannels[oldest].lastActivity)) {
         oldest = i;
      }
   }
   if (oldest < 0) {
      return -1;
   }
   Log_Message("GuestMsg: channel %d idle for %llu us is reclaimed.\n", oldest,
               (unsigned long long)(now - guestMsgChannels[oldest].lastActivity));
   // Closed first and the handler told afterwards; its refusal is ignored, since the channel is
   // already free and is about to be used again.
   GuestMsg_CloseChannel(oldest, GUESTMSG_REPLY_RECLAIMED);
   (void)CallClose(oldest);
   return oldest;
}

uint32_t
GuestMsg_Open(void)
{
   // EBX carries the protocol number together with the flag that asks for cookies, so the flag is
   // masked off before the lookup.
   uint32_t ebx = GuestReg_Get(GUESTREG_EBX);
   int proto = GuestMsg_FindProtocol(ebx & ~GUESTMSG_OPEN_COOKIES);
   if (proto < 0) {
      Log_Message("GuestMsg: open for unknown protocol 0x%x.\n", ebx & ~GUESTMSG_OPEN_COOKIES);
      return 0;
   }
   int c = -1;
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS && c < 0; i++) {
      if (guestMsgChannels[i].state == GUESTMSG_STATE_FREE) {
         c = i;
      }
   }
   // Reclaiming is the last resort: an idle channel is taken from its owner when no free one is
   // left.
   if (c < 0 && (c = Reclaim()) < 0) {
      Log_Message("GuestMsg: every channel is in use.\n");
      return 0;
   }
   GuestMsgChannel *ch = &guestMsgChannels[c];
   // Drawn before anything in the record changes, so that a failure leaves the channel free. They
   // are drawn and stored even when the guest did not ask for them; cookiesOn decides whether they
   // are checked.
   uint32_t cookies[2];
   if (!Random_Crypto(sizeof cookies, cookies)) {
      Log_Warning("GuestMsg: no random cookies for channel %d.\n", c);
      return 0;
   }
   memcpy(ch->cookies, cookies, sizeof cookies);
   ch->cookiesOn = (ebx & GUESTMSG_OPEN_COOKIES) != 0;
   ch->protocol = (uint32_t)proto;
   ch->cancelled = 0;
   ch->state = GUESTMSG_STATE_IDLE;
   // Channel 3 gives 0x00030000, the form in which GuestMsg_FindChannel expects it back at each
   // later step. GuestMsg_Dispatch also reads the new channel's number from here.
   GuestReg_Set(GUESTREG_EDX, (uint32_t)c << 16);
   if (ch->cookiesOn) {
      GuestReg_Set(GUESTREG_ESI, ch->cookies[0]);
      GuestReg_Set(GUESTREG_EDI, ch->cookies[1]);
   }
   ch->lastActivity = GuestMsg_Now();
   return GUESTMSG_STATUS_SUCCESS;
}

uint32_t
GuestMsg_SendSize(int c)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   if (!CheckState(c, GUESTMSG_STATE_IDLE, "send size")) {
      return 0;
   }
   uint32_t n = GuestReg_Get(GUESTREG_EBX);
   // 0xFFFFFFFF is refused even without the size limit: with the NUL it would need 2^32 bytes,
   // which messageCapacity cannot hold.
   if ((!guestMsgNoSizeLimit && n > GUESTMSG_MAX_MESSAGE) || n == 0xFFFFFFFFu) {
      Log_Message("GuestMsg: a %u-byte message on channel %d is refused.\n", n, c);
      return 0;
   }
   // Computed in 64 bits so that adding the NUL cannot wrap.
   uint64_t need = (uint64_t)n + 1;
   if (ch->messageCapacity < need) {
      // A failed realloc leaves the old buffer in place, so the pointer and the capacity are
      // changed only after it succeeds.
      char *grown = static_cast<char *>(realloc(ch->message, need));
      if (grown == nullptr) {
         Log_Warning("GuestMsg: no room for a %u-byte message on channel %d.\n", n, c);
         return 0;
      }
      ch->message = grown;
      ch->messageCapacity = (uint32_t)need;
   }
   ch->messageLength = ch->messageRemaining = n;
   // No payload step follows an empty message, so it is delivered here and the channel is idle
   // again without having been in the receiving state.
   if (n == 0) {
      if (!Deliver(c)) {
         return 0;
      }
   } else {
      ch->state = GUESTMSG_STATE_RECEIVING;
   }
   ch->lastActivity = GuestMsg_Now();
   return guestMsgHighBandwidth | GUESTMSG_STATUS_SUCCESS;
}

uint32_t
GuestMsg_SendPayload(int c)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   if (!CheckState(c, GUESTMSG_STATE_RECEIVING, "send payload")) {
      return 0;
   }
   // Comes before the test of the buffer: a channel restored from a checkpoint is cancelled and
   // has no buffer, and the guest must get the restart rather than a failure.
   if (TakeCancel(ch)) {
      return GUESTMSG_STATUS_RESTART;
   }
   if (ch->message == nullptr) {   // a replayed state without the message it was receiving
      Log_Message("GuestMsg: channel %d has no message under way.\n", c);
      return 0;
   }
   uint32_t ebx = GuestReg_Get(GUESTREG_EBX);
   // The bytes come lowest first. For the six bytes "abcdef", EBX 0x64636261 stores "abcd" and
   // leaves 2; the next step stores "ef" from the low half of EBX, leaves 0 and delivers the
   // message.
   uint32_t k = ch->messageRemaining < 4 ? ch->messageRemaining : 4;
   char *at = ch->message + (ch->messageLength - ch->messageRemaining);
   for (uint32_t i = 0; i < k; i++) {
      at[i] = (char)(ebx >> (8 * i));
   }
   ch->messageRemaining -= k;
   if (ch->messageRemaining == 0 && !Deliver(c)) {
      return 0;
   }
   ch->lastActivity = GuestMsg_Now();
   return GUESTMSG_STATUS_SUCCESS;
}

uint32_t
GuestMsg_RecvSize(int c)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   if (!CheckState(c, GUESTMSG_STATE_IDLE, "receive size")) {
      return 0;
   }
   ch->lastActivity = GuestMsg_Now();
   // Success without the reply bit tells the guest that nothing is waiting. The channel stays
   // idle.
   if (ch->reply == nullptr) {
      return GUESTMSG_STATUS_SUCCESS;
   }
   // This overwrites the channel number in EDX. GuestMsg_Dispatch has already taken it, but the
   // guest must load it again for its next step.
   GuestReg_Set(GUESTREG_EDX, 0x10000);
   GuestReg_Set(GUESTREG_EBX, ch->replyLength);
   // An empty reply has no payload to fetch and goes straight to the state that waits for the
   // guest's acknowledgement.
   ch->state = ch->replyRemaining != 0 ? GUESTMSG_STATE_GIVING : GUESTMSG_STATE_GIVEN;
   return guestMsgHighBandwidth | GUESTMSG_STATUS_REPLY | GUESTMSG_STATUS_SUCCESS;
}

uint32_t
GuestMsg_RecvPayload(int c)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   if (!CheckState(c, GUESTMSG_STATE_GIVING, "receive payload")) {
      return 0;
   }
   if (TakeCancel(ch)) {
      return GUESTMSG_STATUS_RESTART;
   }
   // Possible because GuestMsg_EndReply drops a reply without changing the state of the channel.
   if (ch->reply == nullptr) {
      Log_Message("GuestMsg: channel %d has no reply to give.\n", c);
      return 0;
   }
   // Bit 0 of EBX is the guest's word that it wants to go on; without it the reply is given up.
   if ((GuestReg_Get(GUESTREG_EBX) & 1) != 0) {
      // For a reply of the bytes 01 02 03 04 05 the first step gives EBX 0x04030201 and the second
      // 0x00000005. The state then moves to GIVEN, but the reply stays pending until the guest
      // acknowledges it.
      uint32_t k = ch->replyRemaining < 4 ? ch->replyRemaining : 4;
      const uint8_t *at = ch->reply + (ch->replyLength - ch->replyRemaining);
      uint32_t v = 0;
      for (uint32_t i = 0; i < k; i++) {
         v |= (uint32_t)at[i] << (8 * i);
      }
      GuestReg_Set(GUESTREG_EDX, 0x20000);
      GuestReg_Set(GUESTREG_EBX, v);
      ch->replyRemaining -= k;
      if (ch->replyRemaining == 0) {
         ch->state = GUESTMSG_STATE_GIVEN;
      }
   } else {
      Log_Message("GuestMsg: the guest gave up the reply on channel %d.\n", c);
      // Idle before the completion runs, so that it finds a channel on which it can post the next
      // reply.
      ch->state = GUESTMSG_STATE_IDLE;
      GuestMsgEndReply(c, GUESTMSG_REPLY_GAVE_UP);
   }
   ch->lastActivity = GuestMsg_Now();
   return GUESTMSG_STATUS_SUCCESS;
}

uint32_t
GuestMsg_RecvStatus(int c)
{
   GuestMsgChannel *ch = &guestMsgChannels[c];
   if (!CheckState(c, GUESTMSG_STATE_GIVEN, "receive status")) {
      return 0;
   }
   if (TakeCancel(ch)) {
      return GUESTMSG_STATUS_RESTART;
   }
   if (ch->reply == nullptr) {
      Log_Message("GuestMsg: channel %d has no reply to acknowledge.\n", c);
      return 0;
   }
   // Becomes the completion's status, 1 or 0. The reply ends in both cases; sending it again after
   // a failure is up to its poster.
   uint32_t ok = GuestReg_Get(GUESTREG_EBX) & 1;
   if (!ok) {
      Log_Message("GuestMsg: the guest reports a failed reply on channel %d.\n", c);
   }
   ch->state = GUESTMSG_STATE_IDLE;
   ch->lastActivity = GuestMsg_Now();
   GuestMsgEndReply(c, ok);
   return GUESTMSG_STATUS_SUCCESS;
}

uint32_t
GuestMsg_Close(int c)
{
   if (guestMsgChannels[c].state == GUESTMSG_STATE_FREE) {
      Log_Message("GuestMsg: close of free channel %d.\n", c);
      return 0;
   }
   // The channel is free before the close handler is asked. A refusal changes the guest's status
   // to 0 but does not bring the channel back.
   GuestMsg_CloseChannel(c, GUESTMSG_REPLY_CLOSED);
   return CallClose(c) ? (uint32_t)GUESTMSG_STATUS_SUCCESS : 0u;
}

/* ---- record and replay ---- */

void
PutWord(uint8_t *entry, int word, uint32_t value)
{
   MonitorRecord_PutWord(entry + MONITOR_RECORD_HEADER_SIZE + 4 * word, value);
}

uint32_t
GetWord(const uint8_t *entry, int word)
{
   return MonitorRecord_GetWord(entry + MONITOR_RECORD_HEADER_SIZE + 4 * word);
}

void
Diverged(const char *what)
{
   // Reports and returns; the caller has to leave its own work after this. The recorder's failure
   // function is optional.
   Log_Warning("GuestMsg: the replay diverges: %s.\n", what);
   const MonitorRecorderOps *ops = Monitor_GetRecorderOps();
   if (ops->failure != nullptr) {
      ops->failure(GUESTMSG_REPLAY_CHANNELS, what);
   }
}

/*
 * Recording: writes channel c's state entry. Replaying: reads the next
 * one and restores the channel it names (a pending reply pointer is
 * forgotten: the replayed run never gave it).
 */
void
GuestMsg_ReplayChannel(int c)
{
   const MonitorRecorderOps *ops = Monitor_GetRecorderOps();
   // In recording, c chooses the channel. In replay c is not used, because the entry itself names
   // the channel.
   if (Recording() && c >= 0 && c < GUESTMSG_NUM_CHANNELS) {
      const GuestMsgChannel *ch = &guestMsgChannels[c];
      uint8_t entry[CHANNEL_ENTRY_SIZE] = {};
      PutWord(entry, 0, (uint32_t)c);
      PutWord(entry, 1, ch->state);
      // The protocol is recorded by number and not by table index, so the replay can look up
      // whichever slot holds it there.
      PutWord(entry, 2, guestMsgProtocols[ch->protocol].number);
      PutWord(entry, 3, (uint32_t)ch->lastActivity);
      PutWord(entry, 4, (uint32_t)(ch->lastActivity >> 32));
      PutWord(entry, 5, ch->cookiesOn);
      PutWord(entry, 6, ch->cookies[0]);
      PutWord(entry, 7, ch->cookies[1]);
      (void)ops->writeEntry(guestMsgChannelStream, ENTRY_KIND_CHANNEL, entry, sizeof entry);
   } else if (Replaying()) {
      size_t size = 0;
      const uint8_t *e = ops->readEntry(guestMsgChannelStream, ENTRY_KIND_CHANNEL, &size);
      if (e == nullptr) {
         return;
      }
      if (size != CHANNEL_ENTRY_SIZE) {
         Diverged("a channel entry of another size");
         return;
      }
      // All values are checked before the record is touched, so a bad entry leaves the channels as
      // they were.
      uint32_t n = GetWord(e, 0);
      uint32_t state = GetWord(e, 1);
      int proto = GuestMsg_FindProtocol(GetWord(e, 2));
      if (n >= GUESTMSG_NUM_CHANNELS || state > GUESTMSG_STATE_GIVEN ||
          (state != GUESTMSG_STATE_FREE && proto < 0)) {
         Diverged("a channel entry that names no channel or protocol");
         return;
      }
      GuestMsgChannel *ch = &guestMsgChannels[n];
      ch->messageLength = ch->messageRemaining = 0;
      ch->state = state;
      // A free channel may name a protocol that is not registered now. Index 0 keeps the field
      // within the table.
      ch->protocol = proto < 0 ? 0 : (uint32_t)proto;
      ch->lastActivity = (uint64_t)GetWord(e, 4) << 32 | GetWord(e, 3);
      ch->cookiesOn = GetWord(e, 5) != 0;
      ch->cookies[0] = GetWord(e, 6);
      ch->cookies[1] = GetWord(e, 7);
      ch->reply = nullptr;
      ch->done = nullptr;
      ch->doneData = nullptr;
   }
}

/* The record function of the channel object: the recorder asks for slot c. */
void
GuestMsg_ReplayCallback(void *, int32_t slot)
{
   GuestMsg_ReplayChannel(slot);
}

void
NoteChannel(int c)
{
   // c is -1 when the step found or opened no channel. The entry is not written here: the recorder
   // is told that the slot changed and gets the state through GuestMsg_ReplayCallback.
   if (c >= 0 && Recording() && guestMsgChannelStream != nullptr) {
      Monitor_GetRecorderOps()->slotChanged(guestMsgChannelStream, c, 0);
   }
}

/* Recording: the bulk entries of one transfer (data: the bytes given to the guest, or none). */
void
RecordBulk(uint32_t ebx, const uint8_t *data, uint32_t given, bool changed)
{
   const MonitorRecorderOps *ops = Monitor_GetRecorderOps();
   uint32_t done = 0;
   // Runs at least once, so a send or a failed read leaves one entry without data that still
   // carries EBX. Longer data is cut: two and a half pieces give three entries, each repeating
   // EBX, the total and the changed flag.
   do {
      uint32_t piece = std::min<uint32_t>(given - done, GUESTMSG_REPLAY_PIECE);
      uint8_t entry[(size_t)BULK_ENTRY_SIZE + (size_t)GUESTMSG_REPLAY_PIECE] = {};
      PutWord(entry, 0, ebx);
      PutWord(entry, 1, given);
      PutWord(entry, 2, changed ? 1 : 0);
      if (piece > 0) {
         memcpy(entry + BULK_ENTRY_SIZE, data + done, piece);
      }
      (void)ops->writeEntry(guestMsgBulkStream, ENTRY_KIND_BULK, entry, BULK_ENTRY_SIZE + piece);
      done += piece;
   } while (done < given);
}

/* Replaying: the recorded outcome of a transfer of count bytes (read: into buffer). */
void
ReplayBulk(uint32_t count, bool read, uint8_t *buffer)
{
   const MonitorRecorderOps *ops = Monitor_GetRecorderOps();
   uint32_t done = 0;
   bool changed = false;
   for (;;) {
      size_t size = 0;
      const uint8_t *e = ops->readEntry(guestMsgBulkStream, ENTRY_KIND_BULK, &size);
      if (e == nullptr) {
         Diverged("no bulk entry left");
         return;
      }
      if (size < BULK_ENTRY_SIZE) {
         Diverged("a bulk entry too short");
         return;
      }
      uint32_t given = GetWord(e, 1);
      // Works out the piece length as RecordBulk cut it, so the size of the entry can be checked
      // exactly.
      uint32_t want = 0;
      if (read && given > done) {
         want = std::min<uint32_t>(given - done, GUESTMSG_REPLAY_PIECE);
      }
      // The total is held against count before any copy. Since done plus want cannot exceed the
      // total, the copy below stays inside the guest's buffer.
      if (size != BULK_ENTRY_SIZE + want || (read && given > count)) {
         Diverged("a bulk entry whose size does not match its piece");
         return;
      }
      GuestReg_Set(GUESTREG_EBX, GetWord(e, 0));
      changed = changed || GetWord(e, 2) != 0;
      if (want > 0) {
         memcpy(buffer + done, e + BULK_ENTRY_SIZE, want);
         done += want;
      }
      // A send has a single entry; a read goes on until the recorded total is reached.
      if (!read || done >= given) {
         break;
      }
   }
   // A failed read was recorded with a total of 0, so a read of 512 bytes gets 512 bytes of 0xFF
   // here, as GuestMsg_BulkTransfer gave them.
   if (read && done < count) {
      memset(buffer + done, 0xFF, count - done);   // the recorded run gave all ones
   }
   // The recording wrote a channel entry after such a transfer. It must be read at the same point,
   // or the channel stream would fall out of step.
   if (changed) {
      GuestMsg_ReplayChannel((int)(GuestReg_Get(GUESTREG_EDX) >> 16));
   }
}

/* ---- checkpoints ---- */

int
GuestMsg_CheckpointItems(CheckpointCtx *ctx, void *)
{
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      return 1;
   }
   // The same calls serve both directions: saving writes the values passed in, restoring fills
   // them.
   bool saving = ctx->phase == CHECKPOINT_PHASE_SAVING;
   uint32_t count = GUESTMSG_NUM_CHANNELS;
   if (!Checkpoint_Item32(ctx, GUESTMSG_ITEM_COUNT, -1, -1, &count) && !saving) {
      count = 0;   // no channel was saved
   }
   if (count > GUESTMSG_NUM_CHANNELS) {
      Log_Warning("GuestMsg: the saved state has %u channels.\n", count);
      return 0;
   }
   for (uint32_t i = 0; i < count; i++) {
      GuestMsgChannel *ch = &guestMsgChannels[i];
      if (!saving) {
         // Restoring replaces the live channel, so its message is freed and the poster of its
         // reply is told. It also leaves the state free in case no state item is read.
         GuestMsg_CloseChannel((int)i, GUESTMSG_REPLY_RESET);
      }
      (void)Checkpoint_Item32(ctx, GUESTMSG_ITEM_STATE, (int32_t)i, -1, &ch->state);
      if (ch->state == GUESTMSG_STATE_FREE) {
         continue;
      }
      if (ch->state > GUESTMSG_STATE_GIVEN) {
         Log_Warning("GuestMsg: saved channel %u has state %u.\n", i, ch->state);
         ch->state = GUESTMSG_STATE_FREE;
         return 0;
      }
      // Saved by number, since the slot that holds the protocol may differ when the state is
      // restored.
      uint32_t number = guestMsgProtocols[ch->protocol].number;
      (void)Checkpoint_Item32(ctx, GUESTMSG_ITEM_PROTOCOL, (int32_t)i, -1, &number);
      if (!saving) {
         int proto = GuestMsg_FindProtocol(number);
         if (proto < 0) {
            Log_Warning("GuestMsg: saved channel %u has unknown protocol 0x%x.\n", i, number);
            ch->state = GUESTMSG_STATE_FREE;
            return 0;
         }
         ch->protocol = (uint32_t)proto;
      } else {
         // A reply is a pointer into its poster's memory and is not part of the saved state. The
         // poster gets the reset status and may post again.
         GuestMsgEndReply((int)i, GUESTMSG_REPLY_RESET);
      }
      // Applies to saving and restoring alike: a machine that goes on after the save and one
      // restored from it both answer the next transfer step with a restart.
      ch->cancelled = ch->state >= GUESTMSG_STATE_RECEIVING ? 1 : 0;
      if (!saving) {
         // A default set ahead of the item, as with cookiesOn below: without a saved value the
         // channel counts as just used and has no cookies to check.
         ch->lastActivity = GuestMsg_Now();
      }
      (void)Checkpoint_Item64(ctx, GUESTMSG_ITEM_ACTIVITY, (int32_t)i, -1, &ch->lastActivity);
      if (!saving) {
         ch->cookiesOn = 0;
      }
      (void)Checkpoint_Item8(ctx, GUESTMSG_ITEM_COOKIES_ON, (int32_t)i, -1, &ch->cookiesOn);
      (void)Checkpoint_Block(ctx, GUESTMSG_ITEM_COOKIES, (int32_t)i, -1, ch->cookies,
                             sizeof ch->cookies, -1);
   }
   return 1;
}

int
GuestMsg_CheckpointPhase(CheckpointCtx *ctx, void *)
{
   // In this phase nothing is saved or restored; it resets replies and cancels exchanges as the
   // items function does when the monitor's mode asks for replies to be posted again.
   if (ctx == nullptr || ctx->phase != CHECKPOINT_PHASE_FINISHING ||
       (ModeWord() & MONITOR_MODE_REPOST_AT_FINISH) == 0) {
      return 1;
   }
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS; i++) {
      GuestMsgChannel *ch = &guestMsgChannels[i];
      if (ch->state == GUESTMSG_STATE_FREE) {
         continue;
      }
      GuestMsgEndReply(i, GUESTMSG_REPLY_RESET);
      ch->cancelled = ch->state >= GUESTMSG_STATE_RECEIVING ? 1 : 0;
   }
   return 1;
}

void
OpenRecorderModules(void)
{
   const MonitorRecorderOps *ops = Monitor_GetRecorderOps();
   int32_t number = 0;
   // A handle that is already open is kept. A failed registration leaves null, and the recording
   // side tests for that before it uses the stream. The bulk module's callback is empty because
   // its entries are written during the transfer itself.
   if (guestMsgBulkStream == nullptr &&
       !ops->registerModule(GUESTMSG_REPLAY_BULK, [](void *, int32_t) {}, nullptr,
                            &guestMsgBulkStream, &number)) {
      guestMsgBulkStream = nullptr;
   }
   if (guestMsgChannelStream == nullptr &&
       !ops->registerModule(GUESTMSG_REPLAY_CHANNELS, GuestMsg_ReplayCallback, nullptr,
                            &guestMsgChannelStream, &number)) {
      guestMsgChannelStream = nullptr;
   }
}

void
CloseRecorderModules(void)
{
   const MonitorRecorderOps *ops = Monitor_GetRecorderOps();
   // Setting the handles to null makes a second call do nothing and lets OpenRecorderModules
   // register again.
   for (void **h : {&guestMsgBulkStream, &guestMsgChannelStream}) {
      if (*h != nullptr) {
         ops->unregisterModule(*h);
         *h = nullptr;
      }
   }
}

}  // namespace

uint64_t
GuestMsg_Now(void)
{
   if (guestMsgClock != nullptr) {
      return guestMsgClock();
   }
   /*
    * Every step of command 30 stamps its channel, and the fine clock would
    * cost about half of a four-byte step. The clock's readers measure
    * seconds (idle channels, take-over, keep-alive, command time-outs), so
    * the coarse clock's few milliseconds of resolution lose them nothing.
    */
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
   // Microseconds: 5 s and 250000000 ns give 5250000.
   return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void
GuestMsg_SetClock(GuestMsgClockFn clock)
{
   guestMsgClock = clock;
}

bool
GuestMsg_Init(void)
{
   UserRecMutex *global = Main_GetPollLock();
   UserRecMutex_Lock(global);
   // Allows a second initialisation: channels, commands and recorder modules of the first are
   // taken down before they are set up again.
   GuestMsg_Shutdown();
   // Empties every slot, so protocols have to be registered after this function has run.
   for (GuestMsgProtocol &p : guestMsgProtocols) {
      p = GuestMsgProtocol{};
   }
   guestMsgNoSizeLimit = Config_GetBool(false, "%s", GUESTMSG_SETTING_NO_SIZE_LIMIT);
   guestMsgHighBandwidth =
      Config_GetBool(true, "%s", GUESTMSG_SETTING_HIGH_BANDWIDTH) ? (uint32_t)GUESTMSG_STATUS_HIGH_BANDWIDTH
                                                                 : 0u;
   GuestChan_RegisterCmd(GUESTMSG_CMD, GUESTMSG_SETTING_DISABLE, GuestMsg_Dispatch, nullptr, global,
                         0);
   if (guestMsgHighBandwidth != 0) {
      GuestChan_RegisterHbCmd(GUESTMSG_BULK_ENTRY, GUESTMSG_SETTING_DISABLE, GuestMsg_BulkTransfer,
                              nullptr, global);
      guestMsgBulkRegistered = true;
   }
   // The device outlives GuestMsg_Shutdown, so a later initialisation finds it and does not
   // register another.
   if (Device_FindByName(GUESTMSG_DEVICE_NAME) == nullptr) {
      auto *desc = static_cast<DeviceDesc *>(calloc(1, sizeof(DeviceDesc)));
      if (desc == nullptr) {
         Log_Warning("GuestMsg: no device for the message channels.\n");
         GuestMsg_Shutdown();
         UserRecMutex_Unlock(global);
         return false;
      }
      desc->name = GUESTMSG_DEVICE_NAME;
      desc->lock = global;
      // Removing the device ends the whole layer: GuestMsg_Exit shuts it down and then frees this
      // descriptor.
      desc->remove = GuestMsg_Exit;
      desc->checkpoint.checkpoint = GuestMsg_CheckpointItems;
      desc->checkpoint.phase = GuestMsg_CheckpointPhase;
      Device_Register(desc);
   }
   OpenRecorderModules();
   UserRecMutex_Unlock(global);
   return true;
}

void
GuestMsg_Shutdown(void)
{
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS; i++) {
      // Must come before the record is zeroed, which would otherwise leak the message and lose the
      // completion of a pending reply. The protocols' close handlers are not called on this path.
      GuestMsg_CloseChannel(i, GUESTMSG_REPLY_SHUTDOWN);
      guestMsgChannels[i] = GuestMsgChannel{};
      guestMsgBusy[i] = 0;
   }
   if (GuestChan_IsRegistered(GUESTMSG_CMD)) {
      // Registering a null handler takes the command out again.
      GuestChan_RegisterCmd(GUESTMSG_CMD, GUESTMSG_SETTING_DISABLE, nullptr, nullptr, nullptr, 0);
   }
   if (guestMsgBulkRegistered) {
      GuestChan_RegisterHbCmd(GUESTMSG_BULK_ENTRY, GUESTMSG_SETTING_DISABLE, nullptr, nullptr,
                              nullptr);
      guestMsgBulkRegistered = false;
   }
   CloseRecorderModules();
}

void
GuestMsg_Exit(DeviceDesc *desc)
{
   GuestMsg_Shutdown();
   Device_Free(desc);
}

bool
GuestMsg_RegisterProtocol(int slot, uint32_t protocol, GuestMsgReceiveFn receive, void *context,
                          GuestMsgCloseFn close, void *closeData)
{
   // A slot in use is not replaced; it has to be unregistered first.
   if (slot < 0 || slot >= GUESTMSG_NUM_PROTOCOL_SLOTS || guestMsgProtocols[slot].enabled) {
      return false;
   }
   guestMsgProtocols[slot] = GuestMsgProtocol{true, protocol, receive, context, close, closeData};
   return true;
}

void
GuestMsg_UnregisterProtocol(int slot)
{
   if (slot >= 0 && slot < GUESTMSG_NUM_PROTOCOL_SLOTS) {
      // The number and the handlers stay in the slot, because channels opened earlier still refer
      // to it.
      guestMsgProtocols[slot].enabled = false;
   }
}

bool
GuestMsg_PostReply(int channel, const void *buffer, size_t length, GuestMsgReplyDoneFn done,
                   void *data)
{
   // The counters are 32 bits wide, so a longer reply is refused rather than cut.
   if (channel < 0 || channel >= GUESTMSG_NUM_CHANNELS || length > 0xFFFFFFFFu) {
      return false;
   }
   GuestMsgChannel *ch = &guestMsgChannels[channel];
   // A channel holds one reply at a time; the poster has to wait for the completion or cancel
   // before posting the next.
   if (ch->state == GUESTMSG_STATE_FREE || ch->reply != nullptr) {
      return false;
   }
   // A null reply pointer means that none is pending, so a reply without a buffer needs an address
   // of its own. Its length must be 0, as there is nothing behind the address to give.
   static const uint8_t empty = 0;
   // The bytes are not copied. The buffer must stay valid until the completion has been called.
   ch->reply = buffer != nullptr ? static_cast<const uint8_t *>(buffer) : &empty;
   ch->replyLength = ch->replyRemaining = (uint32_t)length;
   ch->done = done;
   ch->doneData = data;
   GuestMsg_SetReplyFlag(1, channel);
   return true;
}

bool
GuestMsg_CancelReply(int channel)
{
   if (channel < 0 || channel >= GUESTMSG_NUM_CHANNELS) {
      return false;
   }
   if (guestMsgChannels[channel].reply == nullptr) {
      if (guestMsgChannels[channel].state != GUESTMSG_STATE_FREE) {
         Log_Message("GuestMsg: no reply to cancel on channel %d.\n", channel);
      }
      return false;
   }
   /* A reply being given ends as a finished one does: the channel is idle again. */
   GuestMsgChannel *ch = &guestMsgChannels[channel];
   // A channel that is receiving a message keeps its state, because the waiting reply has no part
   // in that exchange.
   if (ch->state == GUESTMSG_STATE_GIVING || ch->state == GUESTMSG_STATE_GIVEN) {
      ch->state = GUESTMSG_STATE_IDLE;
   }
   GuestMsgEndReply(channel, GUESTMSG_REPLY_DROPPED);
   return true;
}

void
GuestMsg_EndReply(int channel, uint32_t status)
{
   if (channel >= 0 && channel < GUESTMSG_NUM_CHANNELS) {
      // Leaves the channel's state alone, unlike GuestMsg_CancelReply. The receive steps therefore
      // test for a missing reply.
      GuestMsgEndReply(channel, status);
   }
}

void
GuestMsg_CloseFromHost(int channel)
{
   if (channel < 0 || channel >= GUESTMSG_NUM_CHANNELS ||
       guestMsgChannels[channel].state == GUESTMSG_STATE_FREE) {
      return;
   }
   // The same order as when the guest closes, but a refusal by the handler can only be logged
   // here.
   GuestMsg_CloseChannel(channel, GUESTMSG_REPLY_CLOSED);
   if (!CallClose(channel)) {
      Log_Message("GuestMsg: the close handler of channel %d refused.\n", channel);
   }
}

void
GuestMsg_SetBusyFlag(uint32_t value, int channel)
{
   SetByte(guestMsgBusy, false, value, channel);
}

uint32_t
GuestMsg_GetBusyFlag(int channel)
{
   return channel >= 0 && channel < GUESTMSG_NUM_CHANNELS ? guestMsgBusy[channel] : 0;
}

void
GuestMsg_SetReplyFlag(uint32_t value, int channel)
{
   SetByte(guestMsgReplyByte, true, value, channel);
}

uint64_t
GuestMsg_GetActivityTime(int channel)
{
   return channel >= 0 && channel < GUESTMSG_NUM_CHANNELS ? guestMsgChannels[channel].lastActivity
                                                         : 0;
}

uint32_t
GuestMsg_GetProtocol(int channel)
{
   // A free channel still holds the index of its last protocol, so its state is tested before the
   // table is read.
   if (channel < 0 || channel >= GUESTMSG_NUM_CHANNELS ||
       guestMsgChannels[channel].state == GUESTMSG_STATE_FREE) {
      return 0;
   }
   return guestMsgProtocols[guestMsgChannels[channel].protocol].number;
}

int
GuestMsg_GetState(int channel)
{
   return channel >= 0 && channel < GUESTMSG_NUM_CHANNELS ? (int)guestMsgChannels[channel].state
                                                         : 0;
}

uint32_t
GuestMsg_Dispatch(void *)
{
   uint32_t ecx = GuestReg_Get(GUESTREG_ECX);
   // The subcommand is ECX's high half: 0x00030000 gives 3. It is extended with its sign, so
   // 0xFFFF0000 becomes 0xFFFFFFFF, fails the single comparison and is logged as -1.
   uint32_t sub = (uint32_t)((int32_t)ecx >> 16);
   if (sub > GUESTMSG_CLOSE) {
      Log_Message("GuestMsg: unknown subcommand %d.\n", (int32_t)sub);
      return GUESTCHAN_NO_ANSWER;
   }
   uint32_t status = 0;
   int c = -1;
   // Opening is the one subcommand without a channel to look up; its number is read back from EDX
   // once the open has succeeded.
   if (sub == GUESTMSG_OPEN) {
      status = GuestMsg_Open();
      if (status != 0) {
         c = (int)(GuestReg_Get(GUESTREG_EDX) >> 16);
      }
   } else if ((c = GuestMsg_FindChannel(GUESTREG_ESI, GUESTREG_EDI)) >= 0) {
      switch (sub) {
      case GUESTMSG_SEND_SIZE: status = GuestMsg_SendSize(c); break;
      case GUESTMSG_SEND_PAYLOAD: status = GuestMsg_SendPayload(c); break;
      case GUESTMSG_RECV_SIZE: status = GuestMsg_RecvSize(c); break;
      case GUESTMSG_RECV_PAYLOAD: status = GuestMsg_RecvPayload(c); break;
      case GUESTMSG_RECV_STATUS: status = GuestMsg_RecvStatus(c); break;
      default: status = GuestMsg_Close(c); break;
      }
   }
   // The status goes into the high half of ECX and the low half is cleared. A channel that was not
   // found leaves the status 0, the same answer as a failed step.
   GuestReg_Set(GUESTREG_ECX, status << 16);
   // After the step, so that the recorder gets the state the step has left behind.
   NoteChannel(c);
   return 0;
}

void
GuestMsg_BulkTransfer(void *, uint32_t count, uint32_t direction, void *buffer)
{
   bool read = (direction & GUESTCHAN_DIR_READ) != 0;
   uint8_t *bytes = static_cast<uint8_t *>(buffer);
   // A replayed transfer comes wholly from the recorded entries; the channels are not consulted.
   if (Replaying()) {
      ReplayBulk(count, read, bytes);
      return;
   }
   uint32_t ebx = GuestReg_Get(GUESTREG_EBX);
   // The answer to a failed transfer: the low half of EBX is kept and the high half, where the
   // status goes, is 0.
   uint32_t low = ebx & 0xFFFF;
   bool changed = false;
   const uint8_t *given = nullptr;
   uint32_t givenCount = 0;
   // The cookies lie in other registers than for command 30: ESI and EBP when the guest reads, EBP
   // and EDI when it sends.
   int c = read ? GuestMsg_FindChannel(GUESTREG_ESI, GUESTREG_EBP)
                : GuestMsg_FindChannel(GUESTREG_EBP, GUESTREG_EDI);
   bool fill = read;   // a failed read gives the guest all ones
   if (c < 0) {
      ebx = low;
   } else if ((ebx & GUESTMSG_BULK_REQUEST) == 0) {
      // Not a transfer: EBX as the guest gave it.
   } else if (read) {
      GuestMsgChannel *ch = &guestMsgChannels[c];
      if (!CheckState(c, GUESTMSG_STATE_GIVING, "bulk receive")) {
         ebx = low;
      } else if (TakeCancel(ch)) {
         ebx = GUESTMSG_STATUS_RESTART << 16 | low;
         changed = true;
      } else if (ch->reply == nullptr || count > ch->replyRemaining) {
         Log_Message("GuestMsg: a %u-byte bulk read of %u reply bytes on channel %d.\n", count,
                     ch->replyRemaining, c);
         ebx = low;
      } else {
         // Taken before the counter moves. The pointer is still good for RecordBulk at the end,
         // because the reply stays pending until the guest acknowledges it.
         given = ch->reply + (ch->replyLength - ch->replyRemaining);
         givenCount = count;
         if (count > 0) {
            memcpy(bytes, given, count);
         }
         fill = false;
         // A reply may be fetched in parts. Of 1000 bytes, a read of 600 leaves 400 and EBX as it
         // was; a read of 400 then finishes with the success status, while one of 500 would be
         // refused and filled with 0xFF.
         ch->replyRemaining -= count;
         ch->lastActivity = GuestMsg_Now();
         if (ch->replyRemaining == 0) {
            ch->state = GUESTMSG_STATE_GIVEN;
            ebx = GUESTMSG_STATUS_SUCCESS << 16 | low;
         }
      }
   } else {
      GuestMsgChannel *ch = &guestMsgChannels[c];
      if (!CheckState(c, GUESTMSG_STATE_RECEIVING, "bulk send")) {
         ebx = low;
      } else if (TakeCancel(ch)) {
         ch->messageRemaining = ch->messageLength = 0;   // the partial message is dropped
         ebx = GUESTMSG_STATUS_RESTART << 16 | low;
         changed = true;
      } else if (ch->message == nullptr || count > ch->messageRemaining) {
         Log_Message("GuestMsg: a %u-byte bulk send of %u message bytes on channel %d.\n", count,
                     ch->messageRemaining, c);
         ebx = low;
      } else {
         if (count > 0) {
            memcpy(ch->message + (ch->messageLength - ch->messageRemaining), bytes, count);
         }
         ch->messageRemaining -= count;
         // A part that does not complete the message leaves EBX as the guest gave it; the success
         // status comes with the last part, once the handler has accepted the message.
         if (ch->messageRemaining != 0) {
            ch->lastActivity = GuestMsg_Now();
         } else if (!Deliver(c)) {
            ebx = low;
         } else {
            ch->lastActivity = GuestMsg_Now();
            ebx = GUESTMSG_STATUS_SUCCESS << 16 | low;
         }
      }
   }
   if (fill && count > 0) {
      memset(bytes, 0xFF, count);
   }
   GuestReg_Set(GUESTREG_EBX, ebx);
   // The replay depends on this order: the bulk entries first, then a channel entry when the
   // transfer took a cancel. ReplayBulk reads them back in the same way.
   if (Recording() && guestMsgBulkStream != nullptr) {
      RecordBulk(ebx, given, givenCount, changed);
      if (changed) {
         GuestMsg_ReplayChannel(c);
      }
   }
}
