/*
 * usbCcid_test.cpp --
 *
 *    The smart-card reader's slot over a scripted PC/SC double: the reply
 *    of each CCID command, the three APDU forms, the held transaction on
 *    a virtual clock, and the status changes with their notifications.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor/devices/usb/pcscAdapter.h"
#include "qor/devices/usb/usbCcid.h"

namespace {

/* A scripted PC/SC service with one card in every reader. */
class PcscDouble : public PcscApi {
public:
   // The handle is written even when establishResult is a failure. Counting up from 1 keeps
   // handles distinct and nonzero.
   long Establish(uint64_t *c) override { *c = ++contexts; return establishResult; }
   long Release(uint64_t) override { return 0; }
   long ListReaders(uint64_t, std::vector<std::string> *r) override
   {
      *r = readers;
      return listResult;
   }
   long GetStatusChange(uint64_t, unsigned long, std::vector<PcscReaderState> *) override
   {
      // A wait ends at once with a timeout, so no change reaches a slot by this path; the status
      // test hands its records straight to Ccid_ProcessChanges.
      return PCSC_E_TIMEOUT;
   }
   long Cancel(uint64_t) override { return 0; }
   long Connect(uint64_t, const std::string &, unsigned long share, unsigned long,
                uint64_t *card, unsigned long *p) override
   {
      // The share mode is kept for the transaction test to check. A failed connect gives card
      // handle 0 but still reports the protocol.
      lastShare = share;
      *card = connectResult == 0 ? 77 : 0;
      *p = protocol;
      return connectResult;
   }
   long Reconnect(uint64_t, unsigned long, unsigned long, unsigned long, unsigned long *p) override
   {
      *p = protocol;
      return 0;
   }
   long Disconnect(uint64_t, unsigned long) override { disconnects++; return 0; }
   long BeginTransaction(uint64_t) override { begins++; return 0; }
   long EndTransaction(uint64_t, unsigned long) override { ends++; return 0; }
   long Status(uint64_t) override { return 0; }
   long Transmit(uint64_t, unsigned long, const uint8_t *send, size_t n, uint8_t *,
                 size_t *room) override
   {
      // The room the caller offers is read before it is overwritten with the reply length, 2. The
      // reply buffer is left untouched, so tests may check only the length of the answer, not its
      // bytes.
      sent.assign(send, send + n);
      lastRoom = *room;
      *room = 2;
      return transmitResult;
   }

   std::vector<std::string> readers;
   long establishResult = 0, listResult = 0, connectResult = 0, transmitResult = 0;
   unsigned long protocol = PCSC_PROTOCOL_T1;
   unsigned long lastShare = 0;
   uint64_t contexts = 0;
   int disconnects = 0, begins = 0, ends = 0;
   std::vector<uint8_t> sent;
   size_t lastRoom = 0;
};

/* The virtual clock of the hold timers. */
struct Clock {
   uint64_t now = 0;
   uint64_t deadline = 0;   /* 0: not armed */
   CcidSlot *slot = nullptr;
   void Advance(uint64_t us)
   {
      now += us;
      // The deadline is cleared before the callback runs, so a timer armed from inside the
      // callback would survive. A step past the deadline fires once, with now already at the end
      // of the step.
      if (deadline != 0 && now >= deadline) {
         deadline = 0;
         slot->EndHeldTransaction();
      }
   }
};
// The timer callback receives only the slot, so it finds the running test's clock through this
// pointer, which SetUp sets for each test.
Clock *gClock;

// Delay 0 disarms. Any other delay counts from the current virtual time and replaces the earlier
// deadline, so a new command pushes the end of the hold back.
void
ArmTimer(void *slot, uint64_t delay)
{
   gClock->slot = static_cast<CcidSlot *>(slot);
   gClock->deadline = delay == 0 ? 0 : gClock->now + delay;
}

// Builds one CCID message: type in byte 0, data length in bytes 1 to 4 (copied in host order,
// which must be little-endian), sequence number in byte 6. Byte 7 depends on the command; for 0x61
// it is the protocol number, 0 for T=0 and 1 for T=1.
std::vector<uint8_t>
Command(uint8_t type, std::vector<uint8_t> data, uint8_t b7 = 0)
{
   std::vector<uint8_t> m(CCID_HEADER, 0);
   m[0] = type;
   uint32_t n = (uint32_t)data.size();
   memcpy(&m[1], &n, 4);
   m[6] = 0x2A;
   m[7] = b7;
   m.insert(m.end(), data.begin(), data.end());
   return m;
}

class CcidSlotTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gClock = &clock_;
      env_.api = &pcsc_;
      env_.armTimer = ArmTimer;
      slot_ = std::make_unique<CcidSlot>(&env_, "Reader 0");
   }
   // Current and reported state are set alike, so the card counts as already announced and no
   // change is pending. With an empty ATR only the length changes, to 0.
   void Insert(std::vector<uint8_t> atr)
   {
      slot_->slotState = slot_->reportedState = CCID_CARD;
      slot_->atrLength = (uint32_t)atr.size();
      if (!atr.empty()) {
         memcpy(slot_->atr, atr.data(), atr.size());
      }
   }
   std::vector<uint8_t> Send(const std::vector<uint8_t> &m) { return slot_->Respond(m.data(), m.size()); }

   PcscDouble pcsc_;
   CcidEnv env_;
   Clock clock_;
   // Declared last so that it is destroyed first, while the environment, clock and PC/SC double it
   // works with still exist.
   std::unique_ptr<CcidSlot> slot_;
};

TEST_F(CcidSlotTest, ResponseTable)
{
   const std::vector<uint8_t> t1Atr = {0x3F, 0x96, 0x18, 0x80, 0x01, 0x80, 0x51, 0x00};
   struct Case {
      const char *label;
      uint32_t slot;               /* CCID_NO_CARD, or CCID_CARD with atr */
      std::vector<uint8_t> atr;
      unsigned long protocol;
      std::vector<uint8_t> command;
      // In byte 7 the low two bits give the card state (0 active, 1 inactive, 2 absent) and 0x40
      // marks a failed command, so 0x42 is a failure with no card. Byte 8 is the error: 0xFE for a
      // mute card, or the offset of the offending byte, such as 7 for a wrong protocol number.
      // Byte 9 carries the protocol in the 0x82 replies.
      std::vector<uint8_t> header;  /* bytes 0, 7, 8, 9 of the reply */
      // In the default parameters an ATR starting with 3F (inverse convention) sets bit 1 of the
      // second byte: 0x12 against 0x10 for T=1, 2 against 0 for T=0. The last byte of the
      // eight-byte T=1 ATR, 0x45 in one row, comes back as the sixth data byte.
      std::vector<uint8_t> data;
   } cases[] = {
      {"slot status with a card", CCID_CARD, t1Atr, 2, Command(0x65, {}), {0x81, 0, 0, 0}, {}},
      {"slot status without", CCID_NO_CARD, {}, 2, Command(0x65, {}), {0x81, 2, 0, 0}, {}},
      {"power on", CCID_CARD, t1Atr, 2, Command(0x62, {}), {0x80, 0, 0, 0}, t1Atr},
      {"power on without an ATR", CCID_CARD, {}, 2, Command(0x62, {}), {0x80, 0x41, 0xFE, 0}, {}},
      {"power on without a card", CCID_NO_CARD, {}, 2, Command(0x62, {}), {0x80, 0x42, 0xFE, 0}, {}},
      {"power off", CCID_CARD, t1Atr, 2, Command(0x63, {}), {0x81, 1, 0, 0}, {}},
      {"power off without a card", CCID_NO_CARD, {}, 2, Command(0x63, {}), {0x81, 0x42, 0xFE, 0}, {}},
      {"T=1 defaults, ATR 3F", CCID_CARD, t1Atr, 2, Command(0x6C, {}), {0x82, 0, 0, 1},
       {0, 0x12, 0, 0, 0, 0x00, 0}},
      {"T=1 defaults, ATR 3B", CCID_CARD, {0x3B, 1, 2, 3, 4, 5, 6, 0x45}, 2, Command(0x6C, {}),
       {0x82, 0, 0, 1}, {0, 0x10, 0, 0, 0, 0x45, 0}},
      {"T=0 defaults, ATR 3F", CCID_CARD, {0x3F, 0}, 1, Command(0x6C, {}), {0x82, 0, 0, 0},
       {0, 2, 0, 0, 0}},
      {"T=0 defaults, ATR 3B", CCID_CARD, {0x3B, 0}, 1, Command(0x6C, {}), {0x82, 0, 0, 0},
       {0, 0, 0, 0, 0}},
      {"parameters without a card", CCID_NO_CARD, {}, 2, Command(0x6C, {}), {0x82, 0x42, 0xFE, 0}, {}},
      {"set T=1 on a T=0 card", CCID_CARD, {0x3B}, 1, Command(0x61, {1, 2, 3, 4, 5, 6, 7}, 1),
       {0x82, 0x40, 7, 0}, {}},
      {"set T=0 of 7 bytes", CCID_CARD, {0x3B}, 1, Command(0x61, {1, 2, 3, 4, 5, 6, 7}, 0),
       {0x82, 0x40, 7, 0}, {}},
      {"set T=1", CCID_CARD, {0x3B}, 2, Command(0x61, {1, 2, 3, 4, 5, 6, 7}, 1),
       {0x82, 0, 0, 1}, {1, 2, 3, 4, 5, 6, 7}},
      {"set without a card", CCID_NO_CARD, {}, 2, Command(0x61, {1, 2, 3, 4, 5}, 0),
       {0x82, 0x42, 0xFE, 0}, {}},
      {"dwLength beyond the bytes", CCID_CARD, t1Atr, 2,
       [] { auto m = Command(0x6F, {0, 0xA4, 0, 0}); m[1] = 9; return m; }(), {0x80, 0x40, 0, 0}, {}},
      {"APDU of 3 bytes", CCID_CARD, t1Atr, 2, Command(0x6F, {0, 0xA4, 0}), {0x80, 0x40, 0, 0}, {}},
   };
   for (const Case &c : cases) {
      // Each row gets a new slot, because power off and set parameters leave state behind that
      // would change the next row's reply.
      SCOPED_TRACE(c.label);
      slot_ = std::make_unique<CcidSlot>(&env_, "Reader 0");
      pcsc_.protocol = c.protocol;
      if (c.slot == CCID_CARD) {
         Insert(c.atr);
      } else {
         slot_->slotState = slot_->reportedState = CCID_NO_CARD;
      }
      std::vector<uint8_t> r = Send(c.command);
      ASSERT_GE(r.size(), (size_t)CCID_HEADER);
      EXPECT_EQ((std::vector<uint8_t>{r[0], r[7], r[8], r[9]}), c.header);
      EXPECT_EQ(r[6], 0x2A);   /* bSeq copied */
      EXPECT_EQ(std::vector<uint8_t>(r.begin() + CCID_HEADER, r.end()), c.data);
      uint32_t n;
      // The length field must agree with the bytes that really follow the header.
      memcpy(&n, &r[1], 4);
      EXPECT_EQ(n, c.data.size());
   }
   /* The parameters the guest set are what it gets back. */
   Insert(t1Atr);
   pcsc_.protocol = 2;
   // Had the slot not kept these seven bytes, the next reply would be the defaults of the table,
   // beginning 0, 0x12.
   Send(Command(0x61, {9, 8, 7, 6, 5, 4, 3}, 1));
   std::vector<uint8_t> r = Send(Command(0x6C, {}));
   EXPECT_EQ(std::vector<uint8_t>(r.begin() + CCID_HEADER, r.end()),
             (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3}));
}

TEST_F(CcidSlotTest, ApduCases)
{
   Insert({0x3B, 0});
   struct Case {
      const char *label;
      std::vector<uint8_t> apdu;
      size_t sent;
      // Room is the expected data plus two status bytes: Le 16 gives 18, Le 0 means 256 and gives
      // 258, and no Le gives 2. In case 4 the trailing Le is counted in the room but not sent, so
      // 5 + 3 = 8 of the 9 bytes go to the card.
      size_t room;
   } cases[] = {
      {"case 1", {0, 0xA4, 4, 0}, 4, 2},
      {"case 2, Le 0", {0, 0xB0, 0, 0, 0}, 5, 258},
      {"case 2, Le 16", {0, 0xB0, 0, 0, 16}, 5, 18},
      {"case 3", {0, 0xA4, 4, 0, 3, 1, 2, 3}, 8, 2},
      {"case 4, Lc 3 in 9 bytes", {0, 0xA4, 4, 0, 3, 1, 2, 3, 0}, 8, 258},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      std::vector<uint8_t> r = Send(Command(0x6F, c.apdu));
      EXPECT_EQ(r[7], 0);
      EXPECT_EQ(pcsc_.sent.size(), c.sent);
      EXPECT_EQ(pcsc_.lastRoom, c.room);
      EXPECT_EQ(r.size(), CCID_HEADER + 2u);
   }
   /* A card that does not connect: ICC mute. */
   slot_ = std::make_unique<CcidSlot>(&env_, "Reader 0");
   // A new slot has no connection yet, so the next command must call Connect and meets the failure
   // set below.
   Insert({0x3B});
   pcsc_.connectResult = PCSC_E_NO_SMARTCARD;
   std::vector<uint8_t> r = Send(Command(0x6F, {0, 0xA4, 4, 0}));
   EXPECT_EQ(r[7], 0x40);
   EXPECT_EQ(r[8], 0xFE);
   /* A lost service marks it unusable. */
   pcsc_.connectResult = PCSC_E_NO_SERVICE;
   r = Send(Command(0x6F, {0, 0xA4, 4, 0}));
   EXPECT_EQ(r[8], 0xFE);
   // The guest sees the same mute-card error for both failures. The lost service shows only in the
   // environment, which the slots share.
   EXPECT_FALSE(env_.usable);
}

TEST_F(CcidSlotTest, TransactionHeldAfterTheLastCommand)
{
   Insert({0x3B, 0});
   const auto apdu = Command(0x6F, {0, 0xA4, 4, 0});
   Send(apdu);
   EXPECT_EQ(pcsc_.begins, 1);
   EXPECT_EQ(pcsc_.lastShare, (unsigned long)PCSC_SHARE_SHARED);
   clock_.Advance(1000000);
   Send(apdu);
   // The clock now stands at 3.5 s. A hold still counted from the first command would have to
   // outlast 3.5 s, yet the next step shows that it ends within 3 s of the second one.
   clock_.Advance(2500000);
   EXPECT_TRUE(slot_->inTransaction);
   EXPECT_EQ(pcsc_.begins, 1);
   EXPECT_EQ(pcsc_.ends, 0);
   // At 4.0 s the hold is over: it lasts more than 2.5 s and at most 3 s after the last command.
   clock_.Advance(500000);
   EXPECT_FALSE(slot_->inTransaction);
   EXPECT_EQ(pcsc_.ends, 1);
   Send(apdu);
   EXPECT_EQ(pcsc_.begins, 2);
   /* A failed transmit ends it at once. */
   pcsc_.transmitResult = PCSC_E_TIMEOUT;
   Send(apdu);
   EXPECT_FALSE(slot_->inTransaction);
   EXPECT_EQ(pcsc_.ends, 2);
   // The timer must be disarmed as well, or it would later fire for a transaction that has already
   // ended.
   EXPECT_EQ(clock_.deadline, 0u);
}

TEST_F(CcidSlotTest, StatusChanges)
{
   CcidSlot a(&env_, "A"), b(&env_, "B"), c(&env_, "C");
   std::vector<CcidSlot *> slots = {&a, &b, &c};
   // Records and slots are matched by position, so record 1 describes reader B.
   std::vector<PcscReaderState> records(3);
   records[0].eventState = PCSC_STATE_EMPTY;
   records[1].eventState = PCSC_STATE_PRESENT;
   records[1].atrLength = 2;
   records[1].atr[0] = 0x3B;
   records[2].eventState = PCSC_STATE_EMPTY;
   // No record carries the CHANGED flag here; the new slots count as changed because their
   // reported state does not yet match the reader.
   EXPECT_EQ(Ccid_ProcessChanges(slots, records), (std::vector<size_t>{0, 1, 2}));
   EXPECT_EQ(a.reportedState, (uint32_t)CCID_NO_CARD);
   EXPECT_EQ(b.reportedState, (uint32_t)CCID_CARD);
   EXPECT_EQ(b.atrLength, 2u);
   // The flags are cleared by hand, so that one found set later must come from a later call.
   for (CcidSlot *s : slots) {
      s->notifyPending = false;
   }
   /* Nothing new: no change. */
   EXPECT_TRUE(Ccid_ProcessChanges(slots, records).empty());
   EXPECT_FALSE(c.notifyPending);
   /* A change on the first reader: the later ones are processed as changed. */
   records[0].eventState = PCSC_STATE_PRESENT | PCSC_STATE_CHANGED;
   // The result names only the reader that really changed, while the notifications also cover the
   // slots after it.
   EXPECT_EQ(Ccid_ProcessChanges(slots, records), (std::vector<size_t>{0}));
   EXPECT_TRUE(b.notifyPending);
   EXPECT_TRUE(c.notifyPending);
   EXPECT_EQ(c.reportedState, (uint32_t)CCID_NO_CARD);
   /* A card replaced in the same state: a change. */
   a.notifyPending = b.notifyPending = c.notifyPending = false;
   records[1].eventState = PCSC_STATE_PRESENT | PCSC_STATE_CHANGED;
   records[0].eventState = PCSC_STATE_PRESENT;
   records[0].currentState = PCSC_STATE_PRESENT;
   Ccid_ProcessChanges(slots, records);
   // Reader A comes before the changed one and has no news itself, so it stays quiet: a change
   // spreads only to later slots.
   EXPECT_FALSE(a.notifyPending);
   EXPECT_TRUE(b.notifyPending);
   uint8_t bytes[2];
   Ccid_NotifyBytes(CCID_CARD, bytes);
   // Bit 0 says a card is present and bit 1 that the state changed, so 3 is an inserted card and 2
   // a removed one.
   EXPECT_EQ(bytes[1], 3);
   Ccid_NotifyBytes(CCID_NO_CARD, bytes);
   EXPECT_EQ(bytes[1], 2);
}

TEST(PcscAdapter, ErrorTexts)
{
   EXPECT_EQ(Pcsc_ErrorText(PCSC_BROKEN_PIPE), "Broken pipe.");
   // The first letter is left out so that either capitalisation matches.
   EXPECT_NE(Pcsc_ErrorText(PCSC_E_NO_SERVICE).find("ervice"), std::string::npos);
   // A code without a text of its own is shown in hexadecimal: 12345 is 0x3039.
   EXPECT_EQ(Pcsc_ErrorText(12345), "0x3039");
   EXPECT_TRUE(Pcsc_IsServiceLoss(PCSC_E_SERVICE_STOPPED));
   // A timeout is an ordinary end of a wait and must not count as losing the service.
   EXPECT_FALSE(Pcsc_IsServiceLoss(PCSC_E_TIMEOUT));
}

}  // namespace
