/*
 * pcscAdapter.h --
 *
 *    The thin layer between the virtual smart-card reader and the host's
 *    PC/SC service: one interface whose product implementation calls
 *    pcsc-lite (reader names are UTF-8 and passed as they are), and which
 *    tests replace with a scripted double (Pcsc_Install).
 *
 *    The codes are PC/SC's own values; contexts and card handles are
 *    opaque 64-bit numbers, 0 meaning none. Every call may block and may
 *    come from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : long {
   PCSC_SUCCESS = 0,
   PCSC_E_CANCELLED = 0x80100002L,
   PCSC_E_INVALID_HANDLE = 0x80100003L,
   PCSC_E_TIMEOUT = 0x8010000AL,
   PCSC_E_NO_SERVICE = 0x8010001DL,
   PCSC_E_SERVICE_STOPPED = 0x8010001EL,
   PCSC_E_READER_UNAVAILABLE = 0x80100017L,
   PCSC_E_NO_READERS_AVAILABLE = 0x8010002EL,
   PCSC_F_COMM_ERROR = 0x80100013L,
   PCSC_E_NO_SMARTCARD = 0x8010000CL,
   PCSC_W_REMOVED_CARD = 0x80100069L,
   PCSC_W_RESET_CARD = 0x80100068L,
   /* The system's broken-pipe code, which the service's clients also see. */
   PCSC_BROKEN_PIPE = 109,
};

/* Reader states (the event-state bits of a status change). */
enum : unsigned long {
   PCSC_STATE_IGNORE = 0x1,
   PCSC_STATE_CHANGED = 0x2,
   PCSC_STATE_UNKNOWN = 0x4,
   PCSC_STATE_UNAVAILABLE = 0x8,
   PCSC_STATE_EMPTY = 0x10,
   PCSC_STATE_PRESENT = 0x20,
};

enum : unsigned long {
   PCSC_SHARE_EXCLUSIVE = 1,
   PCSC_SHARE_SHARED = 2,
   PCSC_PROTOCOL_T0 = 1,
   PCSC_PROTOCOL_T1 = 2,
   PCSC_LEAVE_CARD = 0,
   PCSC_RESET_CARD = 1,
   PCSC_ATR_MAX = 36,
};

/* One reader watched by a status change. */
struct PcscReaderState {
   std::string reader;
   unsigned long currentState = 0;
   unsigned long eventState = 0;
   uint32_t atrLength = 0;
   uint8_t atr[PCSC_ATR_MAX] = {};
};

class PcscApi {
public:
   virtual ~PcscApi() = default;
   /* A context of system scope. */
   virtual long Establish(uint64_t *context) = 0;
   virtual long Release(uint64_t context) = 0;
   /* The reader names; an empty list is success. */
   virtual long ListReaders(uint64_t context, std::vector<std::string> *readers) = 0;
   virtual long GetStatusChange(uint64_t context, unsigned long timeoutMs,
                                std::vector<PcscReaderState> *states) = 0;
   virtual long Cancel(uint64_t context) = 0;
   virtual long Connect(uint64_t context, const std::string &reader, unsigned long share,
                        unsigned long protocols, uint64_t *card, unsigned long *protocol) = 0;
   virtual long Reconnect(uint64_t card, unsigned long share, unsigned long protocols,
                          unsigned long initialization, unsigned long *protocol) = 0;
   virtual long Disconnect(uint64_t card, unsigned long disposition) = 0;
   virtual long BeginTransaction(uint64_t card) = 0;
   virtual long EndTransaction(uint64_t card, unsigned long disposition) = 0;
   /* The card's state (name room 100 on the service's side). */
   virtual long Status(uint64_t card) = 0;
   /* Sends send over the protocol's control record; *received in, room out. */
   virtual long Transmit(uint64_t card, unsigned long protocol, const uint8_t *send,
                         size_t sendLength, uint8_t *receive, size_t *receiveLength) = 0;
};

/* The interface in use: the installed one, else pcsc-lite's. */
PcscApi *Pcsc_Get(void);
/* Tests: installs api (NULL: pcsc-lite's again); returns the one it replaced. */
PcscApi *Pcsc_Install(PcscApi *api);
/* The text of a code for the log; numbers for codes it does not know. */
std::string Pcsc_ErrorText(long code);
/* True for the codes of a lost service (invalid handle, no service, service stopped). */
bool Pcsc_IsServiceLoss(long code);
