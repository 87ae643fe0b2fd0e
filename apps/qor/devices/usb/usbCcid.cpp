/*
 * usbCcid.cpp --
 *
 *    The USB smart-card reader: a slot's CCID replies over PC/SC, the
 *    status changes, and the family of virtual readers (contracts in
 *    usbCcid.h).
 */
#include "qor/devices/usb/usbCcid.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace {

// The top byte is cast to uint32_t before its shift, since a promoted int would overflow for
// values of 0x80 and up. The bytes 0F 01 00 00 read as 271.
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

}  // namespace

// Bit 0 says a card is present and bit 1 that the state changed. A reported card gives 3, and any
// other state, unknown included, gives 2.
void
Ccid_NotifyBytes(uint32_t reportedState, uint8_t out[2])
{
   out[0] = CCID_NOTIFY_SLOT_CHANGE;
   out[1] = (uint8_t)((reportedState == CCID_CARD ? 1 : 0) | 2);
}

// Disconnecting here calls into the PC/SC API through env_, so the environment has to outlive the
// slots built on it.
CcidSlot::~CcidSlot()
{
   DisconnectCard();
}

// Builds one CCID answer: a header followed by length bytes of data, with the length stored
// little-endian in bytes 1 to 4. Slot and sequence number (bytes 5 and 6) are copied from the
// request m, which is how the guest pairs an answer with its command. The meaning of third depends
// on the answer type; Parameters and SetParameters put the protocol number there.
std::vector<uint8_t>
CcidSlot::Reply(const uint8_t *m, uint8_t type, uint8_t status, uint8_t error, uint8_t third,
                const uint8_t *data, size_t length) const
{
   std::vector<uint8_t> r(CCID_HEADER + length, 0);
   r[0] = type;
   r[1] = (uint8_t)length;
   r[2] = (uint8_t)(length >> 8);
   r[3] = (uint8_t)(length >> 16);
   r[4] = (uint8_t)(length >> 24);
   r[5] = m[5];
   r[6] = m[6];
   r[7] = status;
   r[8] = error;
   r[9] = third;
   // Callers without data pass a null pointer, which must not reach memcpy.
   if (length > 0) {
      memcpy(r.data() + CCID_HEADER, data, length);
   }
   return r;
}

// Answers from reportedState, not slotState, so a card hidden through Ccid_SetCardVisible looks
// absent here although it is still in the reader. It makes no PC/SC call.
std::vector<uint8_t>
CcidSlot::SlotStatus(const uint8_t *m) const
{
   return Reply(m, CCID_SLOT_STATUS, reportedState == CCID_CARD ? CCID_ICC_ACTIVE : CCID_ICC_NONE,
                0, 0, nullptr, 0);
}

// Callers may pass any failure code: nothing happens unless recovery is on and the code means the
// service went away. The context belongs to the shared environment, not to this slot, and it is
// zeroed so that a later ConnectCard or Enumerate establishes a new one.
void
CcidSlot::LoseService(long code)
{
   if (env_->recoverService && Pcsc_IsServiceLoss(code)) {
      env_->usable = false;
      // The handle is dropped without a Disconnect because it belongs to the context that is
      // released just below.
      card = 0;
      inTransaction = false;
      if (env_->context != 0) {
         (void)env_->api->Release(env_->context);
         env_->context = 0;
      }
   }
}

// Connects on first use and reuses the handle afterwards; card != 0 is the mark of a live
// connection. On success protocol holds what was negotiated, which Parameters, SetParameters and
// Transfer depend on, so they call this before reading it.
bool
CcidSlot::ConnectCard()
{
   if (card != 0) {
      return true;
   }
   // With recovery on, a context lost earlier is replaced on demand. Without recovery a missing
   // context is final for this call.
   if (env_->context == 0) {
      if (!env_->recoverService) {
         return false;
      }
      long rc = env_->api->Establish(&env_->context);
      if (rc != PCSC_SUCCESS) {
         Log_Message("Smart card: no PC/SC context: %s\n", Pcsc_ErrorText(rc).c_str());
         LoseService(rc);
         return false;
      }
   }
   unsigned long share = env_->sharedAccess ? PCSC_SHARE_SHARED : PCSC_SHARE_EXCLUSIVE;
   long rc = env_->api->Connect(env_->context, reader_, share,
                                PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, &protocol);
   if (rc != PCSC_SUCCESS) {
      Log_Message("Smart card: \"%s\" does not connect: %s\n", reader_.c_str(),
                  Pcsc_ErrorText(rc).c_str());
      // The handle must be 0 after a failure, or the next call would take it for a connection and
      // skip the connect.
      card = 0;
      LoseService(rc);
      return false;
   }
   Log_Message("Smart card: \"%s\" connected, %s.\n", reader_.c_str(),
               protocol == PCSC_PROTOCOL_T0 ? "T=0" : protocol == PCSC_PROTOCOL_T1 ? "T=1" : "raw");
   return true;
}

// Does nothing when no transaction is held, so callers need not check first. The disposition
// decides what happens to the card: Transfer asks for a reset after a failed command, the other
// callers leave the card as it is.
void
CcidSlot::EndTransaction(unsigned long disposition)
{
   if (!inTransaction) {
      return;
   }
   inTransaction = false;
   // A delay of 0 asks for the hold timer to be cancelled; ArmTimer records the request and
   // ApplyTimer carries it out later.
   if (env_->armTimer != nullptr) {
      env_->armTimer(this, 0);
   }
   if (card != 0) {
      (void)env_->api->EndTransaction(card, disposition);
   }
}

// Entry point for the expired hold timer, reached from EndHeldWork. The card stays connected and
// is not reset, so the next command only has to begin a new transaction.
void
CcidSlot::EndHeldTransaction()
{
   EndTransaction(PCSC_LEAVE_CARD);
}

// Takes the card for this slot and starts the hold timer. If another program reset the card in the
// meantime, PC/SC reports PCSC_W_RESET_CARD until the handle is reconnected, so the first attempt
// may reconnect and try once more; a second reset report is treated as failure. Needs a connected
// card.
bool
CcidSlot::BeginTransaction()
{
   for (int attempt = 0; attempt < 2; attempt++) {
      long rc = env_->api->BeginTransaction(card);
      if (rc == PCSC_SUCCESS) {
         // A transaction can begin although the card was reset before it, so the status is asked
         // as well. Only the reset code counts here; other status errors do not undo the
         // transaction.
         rc = env_->api->Status(card);
         if (rc != PCSC_W_RESET_CARD) {
            inTransaction = true;
            if (env_->armTimer != nullptr) {
               env_->armTimer(this, env_->transactionHoldUs);
            }
            return true;
         }
         (void)env_->api->EndTransaction(card, PCSC_LEAVE_CARD);
      }
      if (rc != PCSC_W_RESET_CARD || attempt == 1) {
         Log_Message("Smart card: no transaction on \"%s\": %s\n", reader_.c_str(),
                     Pcsc_ErrorText(rc).c_str());
         LoseService(rc);
         return false;
      }
      unsigned long share = env_->sharedAccess ? PCSC_SHARE_SHARED : PCSC_SHARE_EXCLUSIVE;
      // Reconnecting acknowledges the reset. It leaves the card alone, since resetting it again
      // would gain nothing, and it may change protocol.
      rc = env_->api->Reconnect(card, share, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1,
                                PCSC_LEAVE_CARD, &protocol);
      if (rc != PCSC_SUCCESS) {
         Log_Message("Smart card: \"%s\" does not reconnect: %s\n", reader_.c_str(),
                     Pcsc_ErrorText(rc).c_str());
         LoseService(rc);
         return false;
      }
   }
   return false;
}

// Ends a held transaction first, while the handle is still valid, and then resets the card on the
// way out, so that no state such as a verified PIN stays behind for the next user of the card.
// Calling it without a connection is harmless.
void
CcidSlot::DisconnectCard()
{
   EndTransaction(PCSC_LEAVE_CARD);
   if (card != 0) {
      (void)env_->api->Disconnect(card, PCSC_RESET_CARD);
      card = 0;
   }
}

// Reports the values the guest stored with SetParameters, or else defaults derived from the
// negotiated protocol and the card's ATR. The answer carries 5 bytes for T=0, 7 for T=1 and none
// for a raw connection.
std::vector<uint8_t>
CcidSlot::Parameters(const uint8_t *m)
{
   if (slotState == CCID_NO_CARD) {
      return Reply(m, CCID_PARAMETERS, CCID_FAILED | CCID_ICC_NONE, CCID_ERROR_MUTE, 0, nullptr, 0);
   }
   if (!ConnectCard()) {
      return Reply(m, CCID_PARAMETERS, CCID_FAILED | CCID_ICC_INACTIVE, CCID_ERROR_MUTE, 0,
                   nullptr, 0);
   }
   uint8_t bytes[7] = {};
   if (paramsSet) {
      memcpy(bytes, params, sizeof bytes);
   } else if (protocol == PCSC_PROTOCOL_T0) {
      // An ATR starting with 0x3B means direct bit convention; any other first byte is taken as
      // inverse and sets bit 1. Without an ATR the direct convention is assumed.
      if (atrLength > 0 && atr[0] != 0x3B) {
         bytes[1] = 2;
      }
   } else if (protocol == PCSC_PROTOCOL_T1) {
      // Same convention rule as for T=0, on top of the base value 0x10: a card whose ATR starts
      // with 0x3F gets 0x12.
      bytes[1] = atrLength == 0 || atr[0] == 0x3B ? 0x10 : 0x12;
      // Index 7 is read only when the ATR has at least 8 bytes; a shorter one leaves 0 here.
      bytes[5] = atrLength > 7 ? atr[7] : 0;
   }
   if (protocol == PCSC_PROTOCOL_T0) {
      return Reply(m, CCID_PARAMETERS, CCID_ICC_ACTIVE, 0, 0, bytes, 5);
   }
   if (protocol == PCSC_PROTOCOL_T1) {
      return Reply(m, CCID_PARAMETERS, CCID_ICC_ACTIVE, 0, 1, bytes, 7);
   }
   return Reply(m, CCID_PARAMETERS, CCID_ICC_ACTIVE, 0, 0, nullptr, 0);
}

// Accepts a block only if its protocol number, its length and the negotiated protocol agree: 0
// with 5 bytes on T=0, or 1 with 7 bytes on T=1. The values are stored and echoed but not passed
// on to the reader; their effect is on what Parameters answers later.
std::vector<uint8_t>
CcidSlot::SetParameters(const uint8_t *m, const uint8_t *data, size_t length)
{
   if (slotState == CCID_NO_CARD) {
      return Reply(m, CCID_PARAMETERS, CCID_FAILED | CCID_ICC_NONE, CCID_ERROR_MUTE, 0, nullptr, 0);
   }
   if (!ConnectCard()) {
      return Reply(m, CCID_PARAMETERS, CCID_FAILED | CCID_ICC_INACTIVE, CCID_ERROR_MUTE, 0,
                   nullptr, 0);
   }
   uint8_t number = m[7];
   bool t0 = number == 0 && length == 5 && protocol == PCSC_PROTOCOL_T0;
   bool t1 = number == 1 && length == 7 && protocol == PCSC_PROTOCOL_T1;
   if (!t0 && !t1) {
      return Reply(m, CCID_PARAMETERS, CCID_FAILED | CCID_ICC_ACTIVE, CCID_ERROR_PROTOCOL, 0,
                   nullptr, 0);
   }
   // A T=0 block fills 5 bytes, so the rest is cleared to keep bytes of an earlier T=1 block from
   // surviving.
   memset(params, 0, sizeof params);
   memcpy(params, data, length);
   paramsSet = true;
   return Reply(m, CCID_PARAMETERS, CCID_ICC_ACTIVE, 0, number, data, length);
}

// Sends one short command APDU to the card and wraps the answer in a data block. The length is
// checked before the card is touched, so a malformed command neither connects nor opens a
// transaction. In shared mode the command runs inside a transaction that stays open afterwards,
// which keeps other programs from mixing their commands into a sequence of the guest's.
std::vector<uint8_t>
CcidSlot::Transfer(const uint8_t *m, const uint8_t *data, size_t length)
{
   // The card status in a failure comes from slotState: a present card is reported active even
   // though the command failed.
   auto failed = [&](uint8_t error) {
      uint8_t icc = slotState == CCID_CARD ? CCID_ICC_ACTIVE : CCID_ICC_NONE;
      return Reply(m, CCID_DATA_BLOCK, CCID_FAILED | icc, error, 0, nullptr, 0);
   };
   size_t sendLength = 0;
   size_t le = 0;
   // Four bytes are a bare header: no data is sent and none is expected, so le stays 0 and the
   // answer has room for the status words alone.
   if (length == 4) {
      sendLength = 4;
   } else if (length == 5) {
      sendLength = 5;
      // The fifth byte is the expected length, where 0 stands for 256. The largest answer is
      // therefore 256 + 2 = 258 bytes.
      le = data[4] == 0 ? 256 : data[4];
   } else if (length > 5 && data[4] != 0 && length == (size_t)data[4] + 5) {
      // Header, a length byte and exactly that many data bytes, with no expected length. With
      // data[4] = 2 the command is 7 bytes long.
      sendLength = length;
   } else if (length > 6 && data[4] != 0 && length == (size_t)data[4] + 6) {
      // One byte more than header and data is the expected length; it sizes the buffer and is not
      // sent to the card. For 00 A4 04 00 02 3F 00 00, data[4] is 2 and the length 8 equals 2 + 6,
      // so 7 bytes are sent and le becomes 256.
      sendLength = length - 1;
      le = data[length - 1] == 0 ? 256 : data[length - 1];
   } else {
      Log_Message("Smart card: a command APDU of %zu bytes is not valid.\n", length);
      return failed(0);
   }
   if (!ConnectCard()) {
      return failed(CCID_ERROR_MUTE);
   }
   // In exclusive mode no other program can reach the card, so no transaction is needed.
   if (env_->sharedAccess) {
      // Each further command asks for a fresh hold time, so a busy guest keeps the card and an
      // idle one gives it up when the timer fires.
      if (inTransaction) {
         if (env_->armTimer != nullptr) {
            env_->armTimer(this, env_->transactionHoldUs);
         }
      } else if (!BeginTransaction()) {
         return failed(CCID_ERROR_MUTE);
      }
   }
   // The two extra bytes are for the status words SW1 and SW2 that end every card answer.
   std::vector<uint8_t> received(le + 2, 0);
   size_t receivedLength = received.size();
   long rc = env_->api->Transmit(card, protocol, data, sendLength, received.data(),
                                 &receivedLength);
   if (rc != PCSC_SUCCESS) {
      Log_Message("Smart card: the command to \"%s\" failed: %s\n", reader_.c_str(),
                  Pcsc_ErrorText(rc).c_str());
      // After a service loss the handle is worthless and is just forgotten. For other errors the
      // transaction ends with a card reset, so that the next command meets a card in a known
      // state.
      if (env_->recoverService && Pcsc_IsServiceLoss(rc)) {
         LoseService(rc);
      } else {
         EndTransaction(PCSC_RESET_CARD);
      }
      return failed(CCID_ERROR_MUTE);
   }
   // The reported length is capped at the buffer, so a larger value from the API cannot make Reply
   // read past it.
   return Reply(m, CCID_DATA_BLOCK, CCID_ICC_ACTIVE, 0, 0, received.data(),
                std::min(receivedLength, received.size()));
}

// Answers one complete message. The caller must pass at least CCID_HEADER bytes, because the
// subtraction below is unsigned; BulkOut checks this before it queues the work. It can block in
// PC/SC calls and changes slot state, so CommandWork runs it on a worker with the slot mutex held.
std::vector<uint8_t>
CcidSlot::Respond(const uint8_t *m, size_t length)
{
   size_t dataLength = Le32(m + 1);
   const uint8_t *data = m + CCID_HEADER;
   if (dataLength > length - CCID_HEADER) {
      /* Claims more bytes than arrived: refused as an APDU of invalid length. */
      uint8_t icc = slotState == CCID_CARD ? CCID_ICC_ACTIVE : CCID_ICC_NONE;
      // The answer type has to match the command even in a refusal, since the guest expects a data
      // block after a transfer and a parameter block after a parameter command.
      uint8_t type = m[0] == CCID_XFR_BLOCK || m[0] == CCID_ICC_POWER_ON ? CCID_DATA_BLOCK
                     : m[0] == CCID_GET_PARAMETERS || m[0] == CCID_SET_PARAMETERS
                        ? CCID_PARAMETERS
                        : CCID_SLOT_STATUS;
      return Reply(m, type, CCID_FAILED | icc, 0, 0, nullptr, 0);
   }
   switch (m[0]) {
   case CCID_GET_SLOT_STATUS:
      return SlotStatus(m);
   case CCID_ICC_POWER_ON:
      // The checks run from cheap to costly, so the connection is tried only for a card that is
      // present and whose ATR is known. The ATR itself comes from the last status change and not
      // from the connect.
      if (slotState != CCID_NO_CARD && atrLength > 0 && ConnectCard()) {
         return Reply(m, CCID_DATA_BLOCK, CCID_ICC_ACTIVE, 0, 0, atr, atrLength);
      }
      return Reply(m, CCID_DATA_BLOCK,
                   CCID_FAILED | (slotState == CCID_CARD ? CCID_ICC_INACTIVE : CCID_ICC_NONE),
                   CCID_ERROR_MUTE, 0, nullptr, 0);
   case CCID_ICC_POWER_OFF:
      if (slotState == CCID_NO_CARD) {
         return Reply(m, CCID_SLOT_STATUS, CCID_FAILED | CCID_ICC_NONE, CCID_ERROR_MUTE, 0,
                      nullptr, 0);
      }
      // Powering off resets the card and drops the handle; the next power-on or command connects
      // again.
      DisconnectCard();
      return Reply(m, CCID_SLOT_STATUS, CCID_ICC_INACTIVE, 0, 0, nullptr, 0);
   case CCID_GET_PARAMETERS:
      return Parameters(m);
   case CCID_SET_PARAMETERS:
      return SetParameters(m, data, dataLength);
   case CCID_XFR_BLOCK:
      return Transfer(m, data, dataLength);
   default:
      return {};
   }
}

// Takes over the result of one status wait. slots and records run in parallel, index by index, and
// the caller holds the slot mutex. The returned indexes name the slots whose reported state
// differs from before, which are the ones a waiting guest must hear of at once.
std::vector<size_t>
Ccid_ProcessChanges(std::vector<CcidSlot *> &slots, std::vector<PcscReaderState> &records)
{
   std::vector<size_t> notify;
   bool changed = false;
   for (size_t i = 0; i < slots.size() && i < records.size(); i++) {
      CcidSlot *s = slots[i];
      PcscReaderState &r = records[i];
      unsigned long e = r.eventState;
      // An event without a card counts as a change if a card was there or if nothing was known
      // yet. The first report for an unknown slot is thus announced even when it is empty.
      if (e & PCSC_STATE_EMPTY) {
         changed |= s->slotState == CCID_CARD || s->slotState == CCID_UNKNOWN;
         s->slotState = CCID_NO_CARD;
      } else if (e & PCSC_STATE_PRESENT) {
         changed |= s->slotState == CCID_NO_CARD || s->slotState == CCID_UNKNOWN;
         s->slotState = CCID_CARD;
         // The length is capped at the ATR buffer before the copy. The ATR is refreshed on each
         // event with a card, because a different card may be in the reader by then.
         s->atrLength = std::min<uint32_t>(r.atrLength, PCSC_ATR_MAX);
         memcpy(s->atr, r.atr, s->atrLength);
      } else if (e & 0x0D) {
         changed |= s->slotState == CCID_CARD || s->slotState == CCID_UNKNOWN;
         s->slotState = CCID_NO_CARD;
      }
      // Catches an event where the slot state did not move, such as a card present before and
      // after. It is left out if bits 7, 8 or 10 (mask 0x580) differ: going from 0x020 to 0x122
      // changes bit 8, so it does not count.
      if (!(e & PCSC_STATE_EMPTY) && (e & PCSC_STATE_CHANGED) &&
          ((e ^ r.currentState) & 0x580) == 0 && !s->skipNextChange) {
         changed = true;
      }
      if (changed) {
         if (s->slotState == CCID_NO_CARD) {
            // The card is gone, so its handle and any transaction are released at once instead of
            // at the next command.
            s->DisconnectCard();
         }
         uint32_t before = s->reportedState;
         // The reported state follows the real one again at this point, which also ends an earlier
         // hiding through Ccid_SetCardVisible.
         s->reportedState = s->slotState;
         s->notifyPending = true;
         // Parameters belong to the card they were set for; the next card starts from defaults
         // again.
         if (s->slotState != CCID_CARD) {
            s->paramsSet = false;
         }
         if (s->reportedState != before) {
            notify.push_back(i);
         }
      }
      // The request to skip covers a single event and is used up here whether or not it had an
      // effect.
      s->skipNextChange = false;
      // PC/SC returns from the next wait when the state differs from currentState, so without this
      // the same event would be reported again and again.
      r.currentState = e;
   }
   return notify;
}

/* ---- the family of virtual readers ---- */

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/deviceRegistry/device.h"
#include "qor/guestos/guestOS.h"
#include "qor/workerPool.h"
#include "qor/usb/usb.h"
#include "sync/userlock.h"

namespace {

const char *const kNames[] = {"smartcard", nullptr};

constexpr uint8_t kClassDescriptor[54] = {
   54, 0x21, 0x10, 0x01, 0, 0x07,
   0x03, 0, 0, 0,                 /* T=0 and T=1 */
   0xFC, 0x0D, 0, 0,              /* 3.58 MHz */
   0xFC, 0x0D, 0, 0,
   0,
   0x80, 0x25, 0, 0,              /* 9600 bps */
   0x00, 0xC2, 0x01, 0,           /* 115200 bps */
   0,
   0xFE, 0, 0, 0,                 /* IFSD 254 */
   0, 0, 0, 0,
   0, 0, 0, 0,
   0xFE, 0x00, 0x04, 0x00,        /* automatic parameters, short APDU exchange */
   0x0F, 0x01, 0, 0,              /* messages of up to 271 bytes */
   0xFF, 0xFF, 0, 0, 0, 1,
};

std::vector<uint8_t>
ConfigDescriptor()
{
   // The total length 93 is written by hand: 9 for the configuration, 9 for the interface, 54 for
   // the class descriptor and 21 for three endpoints. Changing any part means changing this number
   // too.
   std::vector<uint8_t> c = {9, 2, 93, 0, 1, 1, 0, 0x80, 50,
                             9, 4, 0, 0, 3, 0x0B, 0, 0, 0};
   c.insert(c.end(), kClassDescriptor, kClassDescriptor + sizeof kClassDescriptor);
   const uint8_t endpoints[21] = {7, 5, CCID_OUT_ENDPOINT, 2, 64, 0, 0,
                                  7, 5, CCID_IN_ENDPOINT, 2, 64, 0, 0,
                                  7, 5, CCID_INTERRUPT_ENDPOINT, 3, 8, 0, 0xFF};
   c.insert(c.end(), endpoints, endpoints + sizeof endpoints);
   return c;
}

struct CcidFamily;

// One attached reader, shared by the USB device, its worker jobs and its timer. The USB lock
// guards jobs and dead: Destroy sets dead, and whoever finds jobs at 0 with dead set deletes the
// object.
struct CcidReader {
   CcidFamily *family = nullptr;
   UsbDevice *device = nullptr;
   uint64_t id = 0;
   std::unique_ptr<CcidSlot> slot;
   std::deque<UsbTransfer *> parked;       /* interrupt IN */
   // At most one command is outstanding; BulkOut refuses another while this is set.
   UsbTransfer *command = nullptr;          /* the bulk OUT a worker answers */
   std::vector<uint8_t> response;
   // How much of response the guest has read so far; stays at or below response.size().
   size_t sent = 0;
   int jobs = 0;
   bool dead = false;
   int64_t timerRequest = -1;               /* -1 none, 0 cancel, else arm */
   bool timerArmed = false;
};

// A reader the host lists, attached or not. reader keeps the full PC/SC name for matching and
// connecting, while the name in locator may be cut to fit. bit is its place in CcidFamily::bits,
// from which the id is made.
struct KnownReader {
   RuxDeviceLocator locator;
   std::string reader;
   uint32_t bit;
};

// State shared by the poll loop, the status thread and the workers. Where locks nest, the USB lock
// comes first and mutex or slotMutex inside it. Code holding slotMutex must not wait for the USB
// lock, which is why ArmTimer leaves a request instead of touching the timer.
struct CcidFamily {
   UsbBackend *backend = nullptr;
   UserRecMutex *usbLock = nullptr;
   std::mutex mutex;                        /* known readers, thread flags */
   std::condition_variable cond;
   std::mutex slotMutex;                    /* slot states and PC/SC card calls */
   CcidEnv env;
   uint64_t enumContext = 0;
   std::atomic<uint64_t> statusContext{0};   /* the status thread's; Stop cancels it */
   std::vector<KnownReader> known;
   // Marks the reader numbers in use; Rebuild hands out the lowest free one.
   std::vector<bool> bits = std::vector<bool>(32, false);
   std::thread status;
   bool stop = false;
   std::atomic<bool> rebuild{false};
   std::vector<CcidReader *> attached;
   WorkerQueue *queue = nullptr;
   bool firstPassDone = false;
};
CcidFamily *family;

void Dispatch(UsbTransfer *t);
void Cancel(UsbDevice *d, uint8_t endpoint);
void Destroy(UsbDevice *d);
const UsbDeviceClass kClass = {"smartcard", Dispatch, Cancel, nullptr, Destroy};

// The class is compared before the cast, so a device of another family yields null instead of a
// misread state pointer.
CcidReader *Of(UsbDevice *d)
{
   return d->deviceClass == &kClass ? static_cast<CcidReader *>(d->classState) : nullptr;
}

// Releases the card and enumeration contexts. The status context is left out because the status
// thread may be waiting on it and releases it itself.
void
ReleaseContexts(CcidFamily *f)
{
   PcscApi *api = f->env.api;
   {
      std::lock_guard<std::mutex> g(f->slotMutex);
      if (f->env.context != 0) {
         (void)api->Release(f->env.context);
         f->env.context = 0;
      }
   }
   if (f->enumContext != 0) {
      (void)api->Release(f->enumContext);
      f->enumContext = 0;
   }
}

/* ---- timers of held transactions (under the USB lock) ---- */

void TimerFired(void *data);

// Called with the USB lock held at the end of every job. It may delete r, so callers fetch the
// lock pointer beforehand and do not touch r afterwards.
void
JobEnd(CcidReader *r)
{
   if (--r->jobs == 0 && r->dead) {
      delete r;
   }
}

// Runs on a worker because ending a transaction is a PC/SC call that may block. The slot mutex is
// released before the USB lock is taken, in keeping with the lock order.
void
EndHeldWork(void *data)
{
   auto *r = static_cast<CcidReader *>(data);
   {
      std::lock_guard<std::mutex> g(r->family->slotMutex);
      r->slot->EndHeldTransaction();
   }
   UserRecMutex *lock = r->family->usbLock;
   UserRecMutex_Lock(lock);
   // Ending the transaction left a cancel request for a timer that has already fired, so the
   // request is dropped.
   r->timerRequest = -1;
   JobEnd(r);
   UserRecMutex_Unlock(lock);
}

// The timer's own callback does no card work. It counts a job, which keeps r alive, and queues
// EndHeldWork under the reader's id.
void
TimerFired(void *data)
{
   auto *r = static_cast<CcidReader *>(data);
   UserRecMutex_Lock(r->family->usbLock);
   r->timerArmed = false;
   if (!r->dead) {
      r->jobs++;
      WorkerPool_Submit(r->family->queue, r->id, EndHeldWork, r, nullptr, nullptr);
   }
   UserRecMutex_Unlock(r->family->usbLock);
}

// Carries out the request ArmTimer left, with the USB lock held. An armed timer is removed first,
// so a new delay replaces the old one instead of adding a second callback. A request of 0 stops
// after the removal.
void
ApplyTimer(CcidReader *r)
{
   if (r->timerRequest < 0) {
      return;
   }
   if (r->timerArmed) {
      (void)Poll_RemoveEventCallback(TimerFired, r, false);
      r->timerArmed = false;
   }
   if (r->timerRequest > 0 && !r->dead) {
      r->timerArmed = Poll_AddEventCallback(TimerFired, r, false, r->timerRequest, nullptr) == 0;
   }
   r->timerRequest = -1;
}

void
ArmTimer(void *slot, uint64_t delay)
{
   /* Called with the slot mutex held; the USB lock applies the request. */
   if (family == nullptr) {
      return;
   }
   for (CcidReader *r : family->attached) {
      if (r->slot.get() == slot) {
         r->timerRequest = (int64_t)delay;
      }
   }
}

/* ---- notifications (under the USB lock) ---- */

void
Notify(CcidReader *r)
{
   if (r->parked.empty()) {
      return;
   }
   UsbTransfer *t = r->parked.front();
   r->parked.pop_front();
   uint8_t bytes[2];
   Ccid_NotifyBytes(r->slot->reportedState, bytes);
   // The guest may offer fewer than 2 bytes, so the copy is cut to its buffer.
   size_t n = std::min<size_t>(2, t->data.size());
   memcpy(t->data.data(), bytes, n);
   r->slot->notifyPending = false;
   UsbFamily_Complete(t, USBDEV_STATUS_DONE, (uint32_t)n);
}

void
PublishCardState(CcidReader *r)
{
   std::lock_guard<std::mutex> g(family->mutex);
   for (KnownReader &k : family->known) {
      if (k.locator.id == r->id) {
         k.locator.familyWord = (r->slot->slotState != CCID_NO_CARD ? 1u : 0u) |
                                (r->slot->reportedState == CCID_CARD ? 2u : 0u);
      }
   }
}

/* ---- the status thread ---- */

void
StatusThread(CcidFamily *f)
{
   PcscApi *api = f->env.api;
   // Without recovery Start has already established this context; with recovery it is made here,
   // and a failure is retried in the loop below.
   if (f->statusContext == 0) {
      uint64_t context = 0;
      long rc = api->Establish(&context);
      f->statusContext = context;
      if (rc != PCSC_SUCCESS) {
         Log_Message("Smart card: the status context failed: %s\n", Pcsc_ErrorText(rc).c_str());
         if (!f->env.recoverService) {
            return;
         }
         if (Pcsc_IsServiceLoss(rc)) {
            f->env.usable = false;
         }
      }
   }
   for (;;) {
      std::vector<PcscReaderState> records;
      std::vector<uint64_t> ids;
      {
         std::unique_lock<std::mutex> g(f->mutex);
         // Sleeps while there is nothing to watch or the service is down. Connect wakes it through
         // WakeStatus, and Enumerate when the service is back.
         f->cond.wait(g, [&] {
            return f->stop || (f->attached.size() > 0 && f->env.usable);
         });
         if (f->stop) {
            break;
         }
      }
      UserRecMutex_Lock(f->usbLock);
      for (CcidReader *r : f->attached) {
         PcscReaderState s;
         s.reader = r->slot->reader();
         records.push_back(s);
         // Ids are kept in place of pointers because a reader can be destroyed while the wait runs
         // without a lock. They stay in the same order as records.
         ids.push_back(r->id);
      }
      UserRecMutex_Unlock(f->usbLock);
      f->rebuild = false;
      uint64_t context = f->statusContext;
      if (context == 0 && api->Establish(&context) != PCSC_SUCCESS) {
         f->statusContext = 0;
         std::unique_lock<std::mutex> g(f->mutex);
         // Waits a second between attempts, and ends the wait early when Stop sets the flag.
         f->cond.wait_for(g, std::chrono::seconds(1), [&] { return f->stop; });
         continue;
      }
      f->statusContext = context;
      for (;;) {
         long rc = api->GetStatusChange(f->statusContext, 5000, &records);
         UserRecMutex_Lock(f->usbLock);
         bool again = false;
         // Checked before the result is used: a list marked for rebuilding may name readers that
         // are already gone.
         if (f->stop || f->rebuild) {
            /* Stop or a new watch list. */
         } else if (rc == PCSC_SUCCESS) {
            std::vector<CcidSlot *> slots;
            std::vector<CcidReader *> readers;
            for (uint64_t id : ids) {
               CcidReader *found = nullptr;
               for (CcidReader *r : f->attached) {
                  if (r->id == id) {
                     found = r;
                  }
               }
               readers.push_back(found);
            }
            // If a watched reader has disappeared, indexes and slots no longer match, so the
            // result is not applied and the list is built anew.
            bool complete = std::find(readers.begin(), readers.end(), nullptr) == readers.end();
            if (complete) {
               for (CcidReader *r : readers) {
                  slots.push_back(r->slot.get());
               }
               std::vector<size_t> changed;
               {
                  std::lock_guard<std::mutex> g(f->slotMutex);
                  changed = Ccid_ProcessChanges(slots, records);
               }
               // Processing may have ended transactions and left timer requests, so these are
               // applied for every watched reader before the guest is told of changes.
               for (CcidReader *r : readers) {
                  ApplyTimer(r);
                  PublishCardState(r);
               }
               for (size_t i : changed) {
                  Notify(readers[i]);
               }
               again = true;
            }
         } else if (rc == PCSC_E_TIMEOUT) {
            // A timeout is normal: the same list and its stored states are used for another wait.
            again = true;
         } else if (Pcsc_IsServiceLoss(rc)) {
            if (f->env.recoverService) {
               // Clearing usable parks this thread in the outer wait until Enumerate reaches the
               // service again.
               f->env.usable = false;
               if (f->statusContext != 0) {
                  (void)api->Release(f->statusContext);
                  f->statusContext = 0;
               }
            }
         } else if (rc != PCSC_E_CANCELLED && rc != PCSC_E_READER_UNAVAILABLE &&
                    rc != PCSC_E_NO_READERS_AVAILABLE) {
            Log_Message("Smart card: waiting for card events failed: %s\n",
                        Pcsc_ErrorText(rc).c_str());
         }
         UserRecMutex_Unlock(f->usbLock);
         if (!again) {
            break;
         }
      }
      std::this_thread::yield();
   }
   if (f->statusContext != 0) {
      (void)api->Release(f->statusContext);
      f->statusContext = 0;
   }
}

// Makes the status thread build a new watch list after a reader was added or removed. The flag is
// set before the cancel, so that the interrupted wait finds it when it returns.
void
WakeStatus(CcidFamily *f)
{
   {
      std::lock_guard<std::mutex> g(f->mutex);
      f->rebuild = true;
   }
   f->cond.notify_all();
   if (f->statusContext != 0) {
      (void)f->env.api->Cancel(f->statusContext);
   }
}

/* ---- guest commands ---- */

void
CommandWork(void *data)
{
   auto *r = static_cast<CcidReader *>(data);
   std::vector<uint8_t> message;
   UserRecMutex_Lock(r->family->usbLock);
   if (r->command != nullptr) {
      message = r->command->data;
   }
   UserRecMutex_Unlock(r->family->usbLock);
   std::vector<uint8_t> reply;
   if (!message.empty()) {
      std::lock_guard<std::mutex> g(r->family->slotMutex);
      reply = r->slot->Respond(message.data(), message.size());
   }
   UserRecMutex_Lock(r->family->usbLock);
   ApplyTimer(r);
   // The OUT transfer completes only now that response is filled, so a bulk IN issued after that
   // completion finds the answer ready.
   if (r->command != nullptr && !r->dead) {
      UsbTransfer *t = r->command;
      r->command = nullptr;
      r->response = std::move(reply);
      r->sent = 0;
      UsbFamily_Complete(t, USBDEV_STATUS_DONE, (uint32_t)t->data.size());
   }
   UserRecMutex *lock = r->family->usbLock;
   JobEnd(r);
   UserRecMutex_Unlock(lock);
}

// Takes a command message from the guest. A new message discards what was left unread of the
// previous answer. Messages shorter than a header are refused here, which Respond relies on.
void
BulkOut(CcidReader *r, UsbTransfer *t)
{
   r->response.clear();
   r->sent = 0;
   if (t->data.size() < CCID_HEADER || r->command != nullptr) {
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
   uint8_t type = t->data[0];
   // The slot status needs no card call, so it is answered on the spot. Guests may ask for it
   // often, and therefore it is logged once per process.
   if (type == CCID_GET_SLOT_STATUS) {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) {
         Log_Message("Smart card: the guest asks for the slot status.\n");
      }
      std::lock_guard<std::mutex> g(family->slotMutex);
      r->response = r->slot->SlotStatus(t->data.data());
      UsbFamily_Complete(t, USBDEV_STATUS_DONE, (uint32_t)t->data.size());
      return;
   }
   switch (type) {
   case CCID_SET_PARAMETERS:
   case CCID_ICC_POWER_ON:
   case CCID_ICC_POWER_OFF:
   case CCID_GET_PARAMETERS:
   case CCID_XFR_BLOCK:
      r->command = t;
      // The job is counted before it is queued, so that Destroy cannot free the reader under it.
      r->jobs++;
      WorkerPool_Submit(family->queue, r->id, CommandWork, r, nullptr, nullptr);
      return;
   default:
      Log_Message("Smart card: an unknown message 0x%02x.\n", type);
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
}

// Hands out the answer in pieces as large as the guest's buffers: 100 bytes read through 64-byte
// transfers go out as 64 and then 36. With nothing to read it completes at once with 0 bytes and
// does not wait, so bulk IN transfers are never parked.
void
BulkIn(CcidReader *r, UsbTransfer *t)
{
   size_t n = std::min(t->data.size(), r->response.size() - r->sent);
   if (n > 0) {
      memcpy(t->data.data(), r->response.data() + r->sent, n);
   }
   r->sent += n;
   if (r->sent >= r->response.size()) {
      r->response.clear();
      r->sent = 0;
   }
   UsbFamily_Complete(t, USBDEV_STATUS_DONE, (uint32_t)n);
}

// Answers requests on the control pipe and returns the number of bytes written to data, or -1 for
// a request it refuses. Type and request are joined into one key, so type 0x80 with request 6
// becomes 0x8006.
int
Control(CcidReader *r, const UsbSetup *u, uint8_t *data, size_t room)
{
   UsbDevice *d = r->device;
   // Limited by the buffer as well as by the length the guest asked for.
   size_t want = std::min<size_t>(room, u->length);
   switch ((u->type << 8) | u->request) {
   case 0x8000:
   case 0x8100:
   case 0x8200:
      if (want >= 2) {
         data[0] = data[1] = 0;
         return 2;
      }
      return 0;
   case 0x0005:
   case 0x010B:
      return 0;
   case 0x0001: case 0x0101: case 0x0201: case 0x2001:
   case 0x0003: case 0x0103: case 0x0203: case 0x2003:
      Log_Message("Smart card: feature request %02x %02x %04x ignored.\n", u->type, u->request,
                  u->value);
      return 0;
   case 0x8006: {
      int n = UsbDesc_Get(d, (uint8_t)(u->value >> 8), (uint8_t)u->value, u->index, want, data);
      return n;
   }
   case 0xA006:
      return UsbDesc_Get(d, 0x21, 0, 0, want, data);
   case 0x8008:
      if (want == 0) {
         return 0;
      }
      data[0] = (uint8_t)d->configuration;
      return 1;
   case 0x0009:
      UsbDev_SetConfiguration(d, u->value);
      return 0;
   case 0x810A:
      if (want == 0) {
         return 0;
      }
      data[0] = 0;
      return 1;
   default:
      Log_Message("Smart card: control request %02x %02x %04x %04x %04x refused.\n", u->type,
                  u->request, u->value, u->index, u->length);
      return -1;
   }
}

// Entry point for guest transfers. While the service is lost in recovery mode, every transfer
// fails here before it reaches a slot.
void
Dispatch(UsbTransfer *t)
{
   CcidReader *r = Of(t->pipe->device);
   if (r == nullptr || family == nullptr ||
       (family->env.recoverService && !family->env.usable)) {
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
   switch (t->pipe->attributes & 3) {
   case 0:
      UsbFamily_CompleteControl(t, Control(r, &t->setup, t->data.data(), t->data.size()),
                                USBDEV_STATUS_FAILED);
      return;
   case 2:
      if (t->pipe->endpointAddress == CCID_OUT_ENDPOINT) {
         BulkOut(r, t);
      } else if (t->pipe->endpointAddress == CCID_IN_ENDPOINT) {
         BulkIn(r, t);
      } else {
         UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      }
      return;
   case 3:
      // The transfer is parked first, so that a change that came while nothing was waiting can be
      // delivered through it right away.
      r->parked.push_back(t);
      if (r->slot->notifyPending) {
         Notify(r);
      }
      return;
   default:
      Log_Message("Smart card: a transfer of type %u.\n", t->pipe->attributes & 3);
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
}

// Gives back the transfers that can be outstanding: all parked interrupt transfers, or the one
// command on the OUT endpoint. Bulk IN needs no case because BulkIn completes its transfers
// immediately.
void
Cancel(UsbDevice *d, uint8_t endpoint)
{
   CcidReader *r = Of(d);
   if (r == nullptr) {
      return;
   }
   if (endpoint == CCID_INTERRUPT_ENDPOINT) {
      while (!r->parked.empty()) {
         UsbTransfer *t = r->parked.front();
         r->parked.pop_front();
         UsbFamily_Complete(t, USBDEV_STATUS_CANCELLED, 0);
      }
   } else if (endpoint == CCID_OUT_ENDPOINT && r->command != nullptr) {
      /* Its worker still runs; the answer is dropped. */
      UsbTransfer *t = r->command;
      r->command = nullptr;
      UsbFamily_Complete(t, USBDEV_STATUS_CANCELLED, 0);
   }
}

// Detaches the reader from the device, the timer and the family, and then frees it or leaves that
// to the last job.
void
Destroy(UsbDevice *d)
{
   CcidReader *r = Of(d);
   if (r == nullptr) {
      return;
   }
   // Must come before classState is cleared, because Cancel finds the reader through it.
   Cancel(d, CCID_INTERRUPT_ENDPOINT);
   Cancel(d, CCID_OUT_ENDPOINT);
   d->classState = nullptr;
   UsbFamily_ReleaseRecord(d);
   if (r->timerArmed) {
      (void)Poll_RemoveEventCallback(TimerFired, r, false);
      r->timerArmed = false;
   }
   if (family != nullptr) {
      {
         std::lock_guard<std::mutex> g(family->mutex);
         auto &a = family->attached;
         // The reader leaves the list before the status thread is woken, so the next watch list no
         // longer contains it.
         a.erase(std::remove(a.begin(), a.end(), r), a.end());
      }
      WakeStatus(family);
   }
   r->dead = true;
   r->device = nullptr;
   if (r->jobs == 0) {
      delete r;
   } else {
      /* The last job frees it; its card goes with it. */
   }
}

/* ---- enumeration (the poll loop) ---- */

KnownReader *
FindKnown(uint64_t id)
{
   return UsbFamily_FindEntry(family->known, id);
}

CcidReader *
AttachedOf(uint64_t id)
{
   for (CcidReader *r : family->attached) {
      if (r->id == id) {
         return r;
      }
   }
   return nullptr;
}

/* Rebuilds the known list from names; true when it changed. Under the USB lock. */
bool
Rebuild(const std::vector<std::string> &names)
{
   std::vector<KnownReader> next;
   std::vector<uint64_t> gone;
   bool changed = false;
   {
      std::lock_guard<std::mutex> g(family->mutex);
      for (KnownReader &k : family->known) {
         // A reader that is still listed keeps its entry and so its id; freed numbers can be
         // reused by new readers in the same pass. With numbers 0 and 1 taken, losing reader 0 and
         // gaining another gives the new one number 0.
         if (std::find(names.begin(), names.end(), k.reader) != names.end()) {
            next.push_back(k);
         } else {
            gone.push_back(k.locator.id);
            family->bits[k.bit] = false;
            changed = true;
         }
      }
      for (const std::string &name : names) {
         // Names are compared with the list built so far, so a name that occurs twice in names
         // yields one entry.
         bool have = std::any_of(next.begin(), next.end(),
                                 [&](const KnownReader &k) { return k.reader == name; });
         if (have) {
            continue;
         }
         size_t bit = 0;
         while (bit < family->bits.size() && family->bits[bit]) {
            bit++;
         }
         if (bit == family->bits.size()) {
            family->bits.resize(family->bits.size() + 32, false);
         }
         family->bits[bit] = true;
         KnownReader k{};
         memset(&k.locator, 0, sizeof k.locator);
         std::string full = CCID_NAME_PREFIX + name;
         // The locator was zeroed and one byte is held back, so a name that is too long is cut and
         // still ends in a zero.
         strncpy(k.locator.name, full.c_str(), sizeof k.locator.name - 1);
         k.locator.flags = RUXLOC_KIND_VIRTUAL << RUXLOC_KIND_SHIFT;
         k.locator.families = 4096;
         k.locator.speeds = 2;
         uint32_t key1 = UsbFamily_Key1(UsbFamily_VendorId(),
                                        UsbFamily_ProductId("smartcard",
                                                            USBFAMILY_PRODUCT_SMARTCARD));
         // The high word holds the family and the reader number counted from 1, the low word the
         // vendor and product key. Connect takes the number for the record name from the high
         // word.
         k.locator.id =
            ((uint64_t)UsbFamily_Key2(USBFAMILY_SMARTCARD, (uint32_t)bit + 1) << 32) | key1;
         k.reader = name;
         k.bit = (uint32_t)bit;
         next.push_back(k);
         changed = true;
      }
      family->known.swap(next);
   }
   // Done after the mutex is released: removing a device leads to Destroy, which takes the same
   // non-recursive mutex.
   for (uint64_t id : gone) {
      if (CcidReader *r = AttachedOf(id)) {
         if (r->device != nullptr) {
            Usb_RemoveDevice(r->device);
         }
      }
   }
   return changed;
}

// One pass of the reader poll: restores the service connection if needed, lists the readers and
// reports a change to the USB layer. Start runs it once directly and then every second;
// Ccid_EnumerateNow runs it on request.
void
Enumerate(void *)
{
   UserRecMutex_Lock(Main_GetPollLock());
   CcidFamily *f = family;
   if (f == nullptr) {
      UserRecMutex_Unlock(Main_GetPollLock());
      return;
   }
   PcscApi *api = f->env.api;
   bool changed = false;
   bool skip = false;
   if (f->env.recoverService && f->enumContext == 0) {
      long rc = api->Establish(&f->enumContext);
      if (rc == PCSC_SUCCESS) {
         f->env.usable = true;
         f->cond.notify_all();
      } else {
         f->enumContext = 0;
         if (rc == PCSC_E_NO_SERVICE || rc == PCSC_E_SERVICE_STOPPED) {
            f->env.usable = false;
         } else {
            // An error other than a missing or stopped service says nothing about the readers, so
            // the known list stays untouched in this pass.
            skip = true;
         }
      }
   }
   if (!skip && !f->env.usable) {
      // With the contexts gone, enumContext is 0 and the next pass tries to establish a new one.
      // All readers are dropped until then.
      ReleaseContexts(f);
      changed = Rebuild({});
   } else if (!skip) {
      std::vector<std::string> names;
      long rc = api->ListReaders(f->enumContext, &names);
      // An empty host is an ordinary result, not an error; it leads to an empty list.
      if (rc == PCSC_E_NO_READERS_AVAILABLE) {
         names.clear();
         rc = PCSC_SUCCESS;
      }
      if (rc != PCSC_SUCCESS) {
         if (Pcsc_IsServiceLoss(rc)) {
            f->env.usable = false;
            ReleaseContexts(f);
         } else {
            Log_Message("Smart card: listing the readers failed: %s\n", Pcsc_ErrorText(rc).c_str());
         }
         // In recovery mode a passing error keeps the current readers; a lost service, or any
         // error without recovery, removes them.
         if (!f->env.recoverService || !f->env.usable) {
            changed = Rebuild({});
         }
      } else {
         changed = Rebuild(names);
      }
   }
   // The first pass is reported even when it found nothing.
   if (!f->firstPassDone || changed) {
      f->firstPassDone = true;
      Usb_ClearPending(f->backend);
   }
   UserRecMutex_Unlock(Main_GetPollLock());
}

/* ---- the backend ---- */

bool
Start(UsbBackend *instance, UserRecMutex *lock, int, int)
{
   if (!Config_GetBool(true, "%s", CCID_SETTING_ENABLED)) {
      Log_Message("Smart card: the virtual readers are switched off.\n");
      return false;
   }
   auto *f = new CcidFamily();
   f->backend = instance;
   f->usbLock = lock != nullptr ? lock : Main_GetPollLock();
   f->env.api = Pcsc_Get();
   f->env.recoverService = Config_GetBool(true, "%s", CCID_SETTING_RECOVER);
   f->env.sharedAccess = Config_GetBool(true, "%s", CCID_SETTING_SHARED);
   // The hold time is in microseconds; the default of 3000000 is 3 seconds.
   f->env.transactionHoldUs =
      (uint32_t)Config_GetLongGuestDefault(nullptr, CCID_SETTING_HOLD, 3000000);
   f->env.armTimer = ArmTimer;
   if (!f->env.recoverService) {
      uint64_t context = 0;
      long rc = f->env.api->Establish(&context);
      f->statusContext = context;
      if (rc != PCSC_SUCCESS) {
         Log_Message("Smart card: no PC/SC context: %s\n", Pcsc_ErrorText(rc).c_str());
         delete f;
         return false;
      }
   }
   long rc = f->env.api->Establish(&f->enumContext);
   if (rc != PCSC_SUCCESS) {
      f->enumContext = 0;
      bool goOn = f->env.recoverService &&
                  (rc == PCSC_E_NO_SERVICE || rc == PCSC_E_SERVICE_STOPPED);
      Log_Message("Smart card: the PC/SC service is not reachable: %s\n",
                  Pcsc_ErrorText(rc).c_str());
      if (!goOn) {
         if (f->statusContext != 0) {
            (void)f->env.api->Release(f->statusContext);
         }
         delete f;
         return false;
      }
      f->env.usable = false;
   }
   if (!WorkerPool_Init() || (f->queue = WorkerPool_OpenQueue(1)) == nullptr) {
      Log_Warning("Smart card: no worker queue.\n");
      ReleaseContexts(f);
      delete f;
      return false;
   }
   // Set before the first Enumerate and before any slot exists, because Enumerate and ArmTimer
   // work on this global.
   family = f;
   f->status = std::thread(StatusThread, f);
   Enumerate(nullptr);
   (void)Poll_AddEventCallback(Enumerate, nullptr, true, 1000000, nullptr);
   return true;
}

// Takes the family down in an order that matters: no more polling, then the status thread, then
// the queued jobs, and last the contexts and the object they all use.
void
Stop(UsbBackend *)
{
   CcidFamily *f = family;
   if (f == nullptr) {
      return;
   }
   (void)Poll_RemoveEventCallback(Enumerate, nullptr, true);
   {
      std::lock_guard<std::mutex> g(f->mutex);
      f->stop = true;
   }
   f->cond.notify_all();
   if (f->statusContext != 0) {
      (void)f->env.api->Cancel(f->statusContext);
   }
   /* The status thread takes the USB lock; let it go while it ends. */
   int depth = 0;
   // The lock is recursive, so it is released as often as the caller holds it and the count is
   // kept. The status thread and the jobs need it to finish; joining or draining with it held
   // would deadlock. It is taken again the same number of times below.
   while (UserRecMutex_IsLockedByCaller(f->usbLock)) {
      UserRecMutex_Unlock(f->usbLock);
      depth++;
   }
   if (f->status.joinable()) {
      f->status.join();
   }
   WorkerPool_Drain(f->queue);
   for (int i = 0; i < depth; i++) {
      UserRecMutex_Lock(f->usbLock);
   }
   WorkerPool_CloseQueue(f->queue);
   ReleaseContexts(f);
   family = nullptr;
   delete f;
}

int
List(UsbBackend *, RuxDeviceLocator *out, int max)
{
   std::lock_guard<std::mutex> g(family->mutex);
   return UsbFamily_ListLocators(family->known, out, max);
}

void
SetDescriptors(UsbDevice *d)
{
   uint8_t device[18];
   UsbFamily_DeviceDescriptor("smartcard", USBFAMILY_PRODUCT_SMARTCARD, device);
   UsbDesc_Set(d, USBDESC_DEVICE, 0, 0, device, sizeof device);
   std::vector<uint8_t> config = ConfigDescriptor();
   UsbDesc_Set(d, USBDESC_CONFIG, 0, 0, config.data(), config.size());
   UsbDesc_Set(d, 0x21, 0, 0, kClassDescriptor, sizeof kClassDescriptor);
   UsbDesc_SetString(d, 1, USBDESC_LANG_US, USBFAMILY_MAKER);
   UsbDesc_SetString(d, 2, USBDESC_LANG_US, CCID_NAME);
}

// Attaches the known reader with the requested id as a USB device. The card itself is not touched;
// the slot connects when the guest first needs it.
int
Connect(UsbBackend *instance, const UsbConnectBackendRequest *request)
{
   if (!family->env.usable) {
      return CCID_UNUSABLE;
   }
   RuxDeviceLocator locator;
   std::string reader;
   {
      std::lock_guard<std::mutex> g(family->mutex);
      KnownReader *k = FindKnown(request->locator->id);
      if (k == nullptr) {
         return CCID_NO_READER;
      }
      // Both values are copied because Rebuild may replace the known list once the mutex is
      // released.
      locator = k->locator;
      reader = k->reader;
   }
   UsbAttachRequest attach{&locator, 0, 0};
   UsbDevice *d = nullptr;
   int rc = Usb_AttachDevice(instance, &attach, true, nullptr, &d);
   if (rc != 0) {
      return rc;
   }
   auto *r = new CcidReader();
   r->family = family;
   r->device = d;
   r->id = locator.id;
   r->slot = std::make_unique<CcidSlot>(&family->env, reader);
   SetDescriptors(d);
   d->deviceClass = &kClass;
   d->classState = r;
   Usb_Kick(&locator, request->updateList);
   {
      std::lock_guard<std::mutex> g(family->mutex);
      family->attached.push_back(r);
   }
   // The status thread has to watch the new reader as well, and its first event tells the slot
   // whether a card is present.
   WakeStatus(family);
   char name[32];
   (void)snprintf(name, sizeof name, "usbSmartCard%u",
                  (uint32_t)(locator.id >> 32) & USBFAMILY_INDEX_MASK);
   UsbFamily_RegisterRecord(d, name, false, false);
   return 0;
}

}  // namespace

const UsbBackendDesc *
Ccid_Backend(void)
{
   static const UsbBackendDesc desc = UsbFamily_BackendDesc(kNames, Start, Stop, Connect, List);
   return &desc;
}

// Shows or hides the card from the guest without touching the card itself: reportedState changes
// and slotState stays. The two halves of the id are joined as Rebuild made them. Returns CCID_OK
// for a reader that was found, even if nothing changed, and CCID_NO_READER otherwise, also while
// the service is unusable.
int
Ccid_SetCardVisible(uint32_t idLow, uint32_t idHigh, bool visible)
{
   UserRecMutex_Lock(Main_GetPollLock());
   int rc = CCID_NO_READER;
   CcidReader *r = family != nullptr ? AttachedOf(((uint64_t)idHigh << 32) | idLow) : nullptr;
   if (family != nullptr && !family->env.usable) {
      ReleaseContexts(family);
   } else if (r == nullptr) {
      Log_Message("Smart card: no reader %08x%08x.\n", idHigh, idLow);
   } else {
      uint32_t before;
      {
         std::lock_guard<std::mutex> g(family->slotMutex);
         CcidSlot *s = r->slot.get();
         before = s->reportedState;
         if (visible) {
            // A card can be shown only if one is really in the reader and it is hidden at present.
            if (s->slotState == CCID_CARD && s->reportedState != CCID_CARD) {
               s->reportedState = CCID_CARD;
            } else {
               Log_Message("Smart card: the card of \"%s\" is not shown.\n", s->reader().c_str());
            }
         } else {
            if (s->reportedState == CCID_NO_CARD) {
               Log_Message("Smart card: the card of \"%s\" is already hidden.\n",
                           s->reader().c_str());
            }
            s->reportedState = CCID_NO_CARD;
         }
         if (s->reportedState != before) {
            s->notifyPending = true;
         }
      }
      PublishCardState(r);
      // Done after the slot mutex is released. If no interrupt transfer is waiting, notifyPending
      // keeps the change for the next one.
      if (r->slot->reportedState != before) {
         Notify(r);
      }
      rc = CCID_OK;
   }
   UserRecMutex_Unlock(Main_GetPollLock());
   return rc;
}

void
Ccid_EnumerateNow(void)
{
   Enumerate(nullptr);
}

// Returns null for a device of another class. The slot belongs to the reader and goes away with
// it, so the pointer must not be kept beyond the device's life.
CcidSlot *
Ccid_SlotOf(UsbDevice *device)
{
   CcidReader *r = Of(device);
   return r != nullptr ? r->slot.get() : nullptr;
}
