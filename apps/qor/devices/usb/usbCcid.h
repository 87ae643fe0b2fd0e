/*
 * usbCcid.h --
 *
 *    The USB smart-card reader family: one virtual CCID reader (one slot)
 *    per smart-card reader of the host's PC/SC service. The guest's CCID
 *    bulk messages (bulk OUT 0x01, bulk IN 0x82) become PC/SC calls on the
 *    family's worker queue; card insertions and removals found by the
 *    family's status thread reach the guest as NotifySlotChange on the
 *    interrupt endpoint 0x83. The host readers are enumerated every
 *    second; a reader keeps its identifier while it stays listed.
 *
 *    CcidSlot is one reader's card state over the PC/SC interface: it
 *    builds the response to one CCID command (blocking; a worker runs it)
 *    and holds a PC/SC transaction open for a while after the last command.
 *    Ccid_ProcessChanges applies the result of a status change to the
 *    slots. Both run under the caller's lock.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/devices/usb/pcscAdapter.h"
#include "qor/usb/usbDev.h"

#define CCID_SETTING_ENABLED "usb.virtual.smartcard.present"            /* TRUE */
#define CCID_SETTING_RECOVER "usb.virtual.smartcard.recoverService"     /* TRUE */
#define CCID_SETTING_SHARED "usb.virtual.smartcard.sharedAccess"        /* TRUE */
#define CCID_SETTING_HOLD "usb.virtual.smartcard.transactionHoldUs"     /* 3000000 */
#define CCID_NAME_PREFIX "PQ CCID "
#define CCID_NAME "Pelqar USB Smart Card Reader"

enum : uint8_t {
   CCID_OUT_ENDPOINT = 0x01,
   CCID_IN_ENDPOINT = 0x82,
   CCID_INTERRUPT_ENDPOINT = 0x83,
   CCID_HEADER = 10,
   /* Commands and their replies. */
   CCID_SET_PARAMETERS = 0x61,
   CCID_ICC_POWER_ON = 0x62,
   CCID_ICC_POWER_OFF = 0x63,
   CCID_GET_SLOT_STATUS = 0x65,
   CCID_GET_PARAMETERS = 0x6C,
   CCID_XFR_BLOCK = 0x6F,
   CCID_DATA_BLOCK = 0x80,
   CCID_SLOT_STATUS = 0x81,
   CCID_PARAMETERS = 0x82,
   CCID_NOTIFY_SLOT_CHANGE = 0x50,
   /* bStatus: bit 6 failed; bits 1-0 the card. */
   CCID_FAILED = 0x40,
   CCID_ICC_ACTIVE = 0,
   CCID_ICC_INACTIVE = 1,
   CCID_ICC_NONE = 2,
   CCID_ERROR_MUTE = 0xFE,
   CCID_ERROR_PROTOCOL = 7,
};

/* A slot's card state. */
enum : uint32_t { CCID_NO_CARD = 1, CCID_CARD = 2, CCID_UNKNOWN = 3 };

enum : int { CCID_OK = 0, CCID_NO_READER = 11, CCID_UNUSABLE = 5 };

/* What a slot needs of its family. */
struct CcidEnv {
   PcscApi *api = nullptr;
   bool sharedAccess = true;
   bool recoverService = true;
   uint32_t transactionHoldUs = 3000000;
   /* The operation context (0: none; established on demand with recoverService). */
   uint64_t context = 0;
   /* Cleared when the service was found gone. */
   std::atomic<bool> usable{true};
   /* Asks for (delayUs > 0) or cancels (0) the call of CcidSlot::EndHeldTransaction. */
   void (*armTimer)(void *slot, uint64_t delayUs) = nullptr;
};

class CcidSlot {
public:
   CcidSlot(CcidEnv *env, std::string reader) : env_(env), reader_(std::move(reader)) {}
   ~CcidSlot();

   /* The reply to one command message (its header and data). */
   std::vector<uint8_t> Respond(const uint8_t *message, size_t length);
   /* GetSlotStatus: answered at once, without PC/SC. */
   std::vector<uint8_t> SlotStatus(const uint8_t *message) const;
   /* The hold timer's end: the transaction ends, leaving the card. */
   void EndHeldTransaction();
   /* Drops the card (reset), ending a transaction first. */
   void DisconnectCard();

   const std::string &reader() const { return reader_; }

   uint32_t slotState = CCID_UNKNOWN;
   uint32_t reportedState = CCID_UNKNOWN;
   bool notifyPending = false;
   bool skipNextChange = false;
   uint32_t atrLength = 0;
   uint8_t atr[PCSC_ATR_MAX] = {};
   uint64_t card = 0;
   unsigned long protocol = 0;
   bool paramsSet = false;
   uint8_t params[7] = {};
   bool inTransaction = false;

private:
   bool ConnectCard();
   bool BeginTransaction();
   void EndTransaction(unsigned long disposition);
   void LoseService(long code);
   std::vector<uint8_t> Reply(const uint8_t *message, uint8_t type, uint8_t status,
                              uint8_t error, uint8_t third, const uint8_t *data,
                              size_t length) const;
   std::vector<uint8_t> Parameters(const uint8_t *message);
   std::vector<uint8_t> SetParameters(const uint8_t *message, const uint8_t *data,
                                      size_t length);
   std::vector<uint8_t> Transfer(const uint8_t *message, const uint8_t *data, size_t length);

   CcidEnv *env_;
   std::string reader_;
};

/* The two bytes of NotifySlotChange for a reported state. */
void Ccid_NotifyBytes(uint32_t reportedState, uint8_t out[2]);

/*
 * Applies a status change's records to the slots (records[i] watches
 * slots[i]): the slots that changed get notifyPending and their reported
 * state; once one has changed, every later slot of the same array counts
 * as changed. The indices whose reported state differs from before.
 */
std::vector<size_t> Ccid_ProcessChanges(std::vector<CcidSlot *> &slots,
                                        std::vector<PcscReaderState> &records);

/* The descriptor installed as the "smartcard" backend. */
const UsbBackendDesc *Ccid_Backend(void);
/* Shows or hides the card of the reader with this identifier: 0 or CCID_NO_READER. */
int Ccid_SetCardVisible(uint32_t idLow, uint32_t idHigh, bool visible);
/* Tests: one enumeration pass now (the poll callback's work). */
void Ccid_EnumerateNow(void);
/* Tests: the slot of an attached reader, or NULL. */
CcidSlot *Ccid_SlotOf(UsbDevice *device);
