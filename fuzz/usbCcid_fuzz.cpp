// The virtual smart-card reader's slot over the guest's CCID bulk
// messages: the input is a card (present or not, its ATR), then a run of
// messages as the guest sends them on the bulk OUT endpoint, each of at
// least the 10-byte header (shorter ones the endpoint refuses before the
// slot sees them). The host's PC/SC service is a double whose answers
// come from the input too. Every reply must be a well-formed CCID
// message that answers the command it replies to.
#include "qor/devices/usb/usbCcid.h"
#include "fuzzInput.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

/* PC/SC as the input scripts it: each call takes one byte, whose low bit fails it. */
class ScriptedPcsc : public PcscApi {
public:
   explicit ScriptedPcsc(FuzzCursor *in) : in_(in) {}
   long Establish(uint64_t *context) override
   {
      *context = 7;
      return Result();
   }
   long Release(uint64_t) override { return PCSC_SUCCESS; }
   long ListReaders(uint64_t, std::vector<std::string> *) override { return PCSC_SUCCESS; }
   long GetStatusChange(uint64_t, unsigned long, std::vector<PcscReaderState> *) override
   {
      return PCSC_E_TIMEOUT;
   }
   long Cancel(uint64_t) override { return PCSC_SUCCESS; }
   long Connect(uint64_t, const std::string &, unsigned long, unsigned long, uint64_t *card,
                unsigned long *protocol) override
   {
      uint8_t b = in_->Byte();
      *card = 9;
      static const unsigned long kProtocols[] = {PCSC_PROTOCOL_T0, PCSC_PROTOCOL_T1, 4 /* raw */};
      *protocol = kProtocols[(b >> 1) % 3];
      return Code(b);
   }
   long Reconnect(uint64_t, unsigned long, unsigned long, unsigned long,
                  unsigned long *protocol) override
   {
      *protocol = PCSC_PROTOCOL_T1;
      return Result();
   }
   long Disconnect(uint64_t, unsigned long) override { return PCSC_SUCCESS; }
   long BeginTransaction(uint64_t) override { return Result(); }
   long EndTransaction(uint64_t, unsigned long) override { return PCSC_SUCCESS; }
   long Status(uint64_t) override
   {
      return (in_->Byte() & 6) == 6 ? PCSC_W_RESET_CARD : PCSC_SUCCESS;
   }
   long Transmit(uint64_t, unsigned long, const uint8_t *send, size_t sendLength, uint8_t *receive,
                 size_t *receiveLength) override
   {
      for (size_t i = 0; i < sendLength; i++) {
         sink_ = sink_ + send[i];   /* every byte it was given is readable */
      }
      uint8_t b = in_->Byte();
      size_t n = std::min<size_t>(in_->Byte() | (size_t)(b & 0xF0) << 4, *receiveLength);
      for (size_t i = 0; i < n; i++) {
         receive[i] = in_->Byte();
      }
      /* A service that claims more than there was room for is cut to the room. */
      *receiveLength = (b & 8) != 0 ? n + 300 : n;
      return Code(b);
   }

private:
   long Result() { return Code(in_->Byte()); }
   static long Code(uint8_t b)
   {
      static const long kFailures[] = {PCSC_E_NO_SMARTCARD, PCSC_E_INVALID_HANDLE,
                                       PCSC_E_NO_SERVICE, PCSC_W_REMOVED_CARD};
      return (b & 1) != 0 ? kFailures[(b >> 1) % 4] : PCSC_SUCCESS;
   }
   FuzzCursor *in_;
   volatile uint8_t sink_ = 0;
};

/* The reply type each command is answered with. */
uint8_t
ReplyType(uint8_t command)
{
   switch (command) {
   case CCID_ICC_POWER_ON:
   case CCID_XFR_BLOCK:
      return CCID_DATA_BLOCK;
   case CCID_GET_PARAMETERS:
   case CCID_SET_PARAMETERS:
      return CCID_PARAMETERS;
   default:
      return CCID_SLOT_STATUS;
   }
}

void
CheckReply(const std::vector<uint8_t> &message, const std::vector<uint8_t> &reply)
{
   uint8_t command = message[0];
   bool known = command == CCID_GET_SLOT_STATUS || command == CCID_ICC_POWER_ON ||
                command == CCID_ICC_POWER_OFF || command == CCID_GET_PARAMETERS ||
                command == CCID_SET_PARAMETERS || command == CCID_XFR_BLOCK;
   uint32_t claimed = message[1] | message[2] << 8 | message[3] << 16 | (uint32_t)message[4] << 24;
   bool overclaimed = claimed > message.size() - CCID_HEADER;   /* refused, whatever the command */
   if (!known && !overclaimed) {
      if (!reply.empty()) {
         abort();
      }
      return;
   }
   if (reply.size() < CCID_HEADER) {
      abort();
   }
   uint32_t length = reply[1] | reply[2] << 8 | reply[3] << 16 | (uint32_t)reply[4] << 24;
   if (length != reply.size() - CCID_HEADER || reply[0] != ReplyType(command) ||
       reply[5] != message[5] || reply[6] != message[6] ||
       (overclaimed && (length != 0 || (reply[7] & CCID_FAILED) == 0))) {
      abort();
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzCursor in{data, size};
   ScriptedPcsc pcsc(&in);
   CcidEnv env;
   env.api = &pcsc;
   uint8_t setup = in.Byte();
   env.sharedAccess = (setup & 1) != 0;
   env.recoverService = (setup & 2) != 0;
   env.context = (setup & 4) != 0 ? 7 : 0;
   {
      CcidSlot slot(&env, "PQ reader 0");
      slot.slotState = (setup & 8) != 0 ? CCID_CARD : (setup & 16) != 0 ? CCID_NO_CARD : CCID_UNKNOWN;
      slot.reportedState = slot.slotState;
      slot.atrLength = in.Byte() % (PCSC_ATR_MAX + 1);
      for (uint32_t i = 0; i < slot.atrLength; i++) {
         slot.atr[i] = in.Byte();
      }
      for (int n = 0; n < 64 && !in.Empty(); n++) {
         size_t length = in.Byte() | (size_t)(in.Byte() & 1) << 8;
         std::vector<uint8_t> message(std::max<size_t>(length, CCID_HEADER));
         for (uint8_t &b : message) {
            b = in.Byte();
         }
         std::vector<uint8_t> reply = slot.Respond(message.data(), message.size());
         CheckReply(message, reply);
         if ((n & 7) == 7) {
            slot.EndHeldTransaction();
         }
      }
   }
   return 0;
}
