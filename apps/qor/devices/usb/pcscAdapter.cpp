/*
 * pcscAdapter.cpp --
 *
 *    The PC/SC interface over pcsc-lite (contracts in pcscAdapter.h).
 */
#include "qor/devices/usb/pcscAdapter.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <atomic>
#include <cstdio>
#include <cstring>

static_assert(PCSC_E_INVALID_HANDLE == SCARD_E_INVALID_HANDLE, "PC/SC codes");
static_assert(PCSC_E_NO_SERVICE == SCARD_E_NO_SERVICE, "PC/SC codes");
static_assert(PCSC_E_SERVICE_STOPPED == SCARD_E_SERVICE_STOPPED, "PC/SC codes");
static_assert(PCSC_E_TIMEOUT == SCARD_E_TIMEOUT, "PC/SC codes");
static_assert(PCSC_E_CANCELLED == SCARD_E_CANCELLED, "PC/SC codes");
static_assert(PCSC_E_READER_UNAVAILABLE == SCARD_E_READER_UNAVAILABLE, "PC/SC codes");
static_assert(PCSC_E_NO_READERS_AVAILABLE == SCARD_E_NO_READERS_AVAILABLE, "PC/SC codes");
static_assert(PCSC_F_COMM_ERROR == SCARD_F_COMM_ERROR, "PC/SC codes");
static_assert(PCSC_W_RESET_CARD == SCARD_W_RESET_CARD, "PC/SC codes");
static_assert(PCSC_STATE_PRESENT == SCARD_STATE_PRESENT, "PC/SC states");
static_assert(PCSC_STATE_EMPTY == SCARD_STATE_EMPTY, "PC/SC states");
static_assert(PCSC_SHARE_SHARED == SCARD_SHARE_SHARED, "PC/SC share modes");
static_assert(PCSC_PROTOCOL_T1 == SCARD_PROTOCOL_T1, "PC/SC protocols");

namespace {

class PcscLite final : public PcscApi {
public:
   long Establish(uint64_t *context) override
   {
      SCARDCONTEXT c = 0;
      LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
      *context = rc == SCARD_S_SUCCESS ? (uint64_t)c : 0;
      return rc;
   }
   long Release(uint64_t context) override { return SCardReleaseContext((SCARDCONTEXT)context); }
   long ListReaders(uint64_t context, std::vector<std::string> *readers) override
   {
      readers->clear();
      DWORD length = 0;
      LONG rc = SCardListReaders((SCARDCONTEXT)context, nullptr, nullptr, &length);
      if (rc == SCARD_E_NO_READERS_AVAILABLE) {
         return SCARD_S_SUCCESS;
      }
      if (rc != SCARD_S_SUCCESS) {
         return rc;
      }
      std::vector<char> buffer(length + 2, '\0');
      rc = SCardListReaders((SCARDCONTEXT)context, nullptr, buffer.data(), &length);
      if (rc == SCARD_E_NO_READERS_AVAILABLE) {
         return SCARD_S_SUCCESS;
      }
      if (rc != SCARD_S_SUCCESS) {
         return rc;
      }
      for (const char *p = buffer.data(); *p != '\0'; p += strlen(p) + 1) {
         readers->emplace_back(p);
      }
      return SCARD_S_SUCCESS;
   }
   long GetStatusChange(uint64_t context, unsigned long timeoutMs,
                        std::vector<PcscReaderState> *states) override
   {
      std::vector<SCARD_READERSTATE> records(states->size());
      for (size_t i = 0; i < states->size(); i++) {
         memset(&records[i], 0, sizeof records[i]);
         records[i].szReader = (*states)[i].reader.c_str();
         records[i].dwCurrentState = (*states)[i].currentState;
      }
      LONG rc = SCardGetStatusChange((SCARDCONTEXT)context, timeoutMs, records.data(),
                                     (DWORD)records.size());
      for (size_t i = 0; i < states->size(); i++) {
         PcscReaderState &s = (*states)[i];
         s.eventState = records[i].dwEventState;
         s.atrLength = std::min<uint32_t>((uint32_t)records[i].cbAtr, PCSC_ATR_MAX);
         s.atrLength = std::min<uint32_t>(s.atrLength, (uint32_t)sizeof records[i].rgbAtr);
         memcpy(s.atr, records[i].rgbAtr, s.atrLength);
      }
      return rc;
   }
   long Cancel(uint64_t context) override { return SCardCancel((SCARDCONTEXT)context); }
   long Connect(uint64_t context, const std::string &reader, unsigned long share,
                unsigned long protocols, uint64_t *card, unsigned long *protocol) override
   {
      SCARDHANDLE h = 0;
      DWORD active = 0;
      LONG rc = SCardConnect((SCARDCONTEXT)context, reader.c_str(), share, protocols, &h, &active);
      *card = rc == SCARD_S_SUCCESS ? (uint64_t)h : 0;
      *protocol = active;
      return rc;
   }
   long Reconnect(uint64_t card, unsigned long share, unsigned long protocols,
                  unsigned long initialization, unsigned long *protocol) override
   {
      DWORD active = 0;
      LONG rc = SCardReconnect((SCARDHANDLE)card, share, protocols, initialization, &active);
      *protocol = active;
      return rc;
   }
   long Disconnect(uint64_t card, unsigned long disposition) override
   {
      return SCardDisconnect((SCARDHANDLE)card, disposition);
   }
   long BeginTransaction(uint64_t card) override
   {
      return SCardBeginTransaction((SCARDHANDLE)card);
   }
   long EndTransaction(uint64_t card, unsigned long disposition) override
   {
      return SCardEndTransaction((SCARDHANDLE)card, disposition);
   }
   long Status(uint64_t card) override
   {
      char name[100];
      DWORD nameLength = sizeof name;
      DWORD state = 0;
      DWORD protocol = 0;
      BYTE atr[MAX_ATR_SIZE];
      DWORD atrLength = sizeof atr;
      return SCardStatus((SCARDHANDLE)card, name, &nameLength, &state, &protocol, atr, &atrLength);
   }
   long Transmit(uint64_t card, unsigned long protocol, const uint8_t *send, size_t sendLength,
                 uint8_t *receive, size_t *receiveLength) override
   {
      const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0   ? SCARD_PCI_T0
                                    : protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1
                                                                    : SCARD_PCI_RAW;
      DWORD room = (DWORD)*receiveLength;
      LONG rc = SCardTransmit((SCARDHANDLE)card, pci, send, (DWORD)sendLength, nullptr, receive,
                              &room);
      *receiveLength = rc == SCARD_S_SUCCESS ? std::min<size_t>(room, *receiveLength) : 0;
      return rc;
   }
};

std::atomic<PcscApi *> installed{nullptr};

}  // namespace

PcscApi *
Pcsc_Get(void)
{
   static PcscLite lite;
   PcscApi *api = installed.load();
   return api != nullptr ? api : &lite;
}

PcscApi *
Pcsc_Install(PcscApi *api)
{
   return installed.exchange(api);
}

std::string
Pcsc_ErrorText(long code)
{
   if (code == PCSC_BROKEN_PIPE) {
      return "Broken pipe.";
   }
   const char *text = pcsc_stringify_error(code);
   if (code == SCARD_S_SUCCESS ||
       (text != nullptr && strncmp(text, "Unknown error", 13) != 0)) {
      return text;
   }
   char number[27];
   snprintf(number, sizeof number, "0x%lX", (unsigned long)code);
   return number;
}

bool
Pcsc_IsServiceLoss(long code)
{
   return code == PCSC_E_INVALID_HANDLE || code == PCSC_E_NO_SERVICE ||
          code == PCSC_E_SERVICE_STOPPED;
}
