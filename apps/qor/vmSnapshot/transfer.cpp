/*
 * transfer.cpp --
 *
 *    The VM state transfer channel (see transfer.h for its header and
 *    states): the message table and its handlers on the receiving side,
 *    the synchronous requests of the sending side, the checkpoint buffer
 *    and the page buffer with their copies into and out of guest memory.
 */
#include "qor/vmSnapshot/transfer.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "qor/driver/driver.h"
#include "qor/guestRam/vmMem.h"
#include "qor/roaming/roamingMode.h"
#include "ssl/sockConn.h"

namespace {

typedef bool (*TransferHandler)(const TransferHeader *h, const uint8_t *payload);

struct TransferType {
   const char *name;
   bool reply;
   TransferHandler handler;
};

struct TransferState {
   SockConn *conn = nullptr;
   uint8_t header[TRANSFER_HEADER_SIZE] = {0};
   TransferHeader received = {};
   uint8_t *payload = nullptr;
   bool payloadInPlace = false;   /* payload points into the page buffer */
   bool receiving = false;
   bool sending = false;
   uint8_t *checkpoint = nullptr;
   uint64_t capacity = 0;
   uint8_t *pages = nullptr;
   uint32_t pageCount = 0;
   uint32_t words[4] = {0};
   int32_t inFlight = -1;
};

TransferState tc;

}  // namespace

/*
 *----------------------------------------------------------------------
 * Header
 *----------------------------------------------------------------------
 */

void
Transfer_EncodeHeader(const TransferHeader *h, uint8_t out[TRANSFER_HEADER_SIZE])
{
   memset(out, 0, TRANSFER_HEADER_SIZE);
   ByteOrder_PutLE32(out, h->type);
   ByteOrder_PutLE32(out + 4, h->version);
   ByteOrder_PutLE32(out + 16, (uint32_t)h->offset);
   ByteOrder_PutLE32(out + 20, (uint32_t)(h->offset >> 32));
   ByteOrder_PutLE32(out + 24, h->length);
   ByteOrder_PutLE32(out + 28, h->replyLength);
   for (int i = 0; i < 4; i++) {
      ByteOrder_PutLE32(out + 32 + 4 * i, h->words[i]);
   }
}

void
Transfer_DecodeHeader(const uint8_t in[TRANSFER_HEADER_SIZE], TransferHeader *h)
{
   h->type = ByteOrder_GetLE32(in);
   h->version = ByteOrder_GetLE32(in + 4);
   h->offset = (uint64_t)ByteOrder_GetLE32(in + 16) | (uint64_t)ByteOrder_GetLE32(in + 20) << 32;
   h->length = ByteOrder_GetLE32(in + 24);
   h->replyLength = ByteOrder_GetLE32(in + 28);
   for (int i = 0; i < 4; i++) {
      h->words[i] = ByteOrder_GetLE32(in + 32 + 4 * i);
   }
}

bool
Transfer_VersionAccepted(uint32_t version)
{
   return version >= 0x20000 && version <= 0x2FFFF;
}

/*
 *----------------------------------------------------------------------
 * Receiving side: the handlers
 *----------------------------------------------------------------------
 */

static bool
TransferHello(const TransferHeader *h, const uint8_t *)
{
   Log_Message("Transfer: the sending side says hello (session word 4 %#x).\n", h->words[3]);
   return true;
}

static bool
TransferEnd(const TransferHeader *, const uint8_t *)
{
   Log_Message("Transfer: the sending side is done.\n");
   tc.receiving = false;
   return true;
}

static bool
TransferIgnore(const TransferHeader *, const uint8_t *)
{
   return true;
}

static bool
TransferPageCount(const TransferHeader *h, const uint8_t *payload)
{
   if (h->length < 4) {
      Log_Message("Transfer: a page count of %u bytes.\n", h->length);
      return false;
   }
   uint32_t count = ByteOrder_GetLE32(payload);
   free(tc.pages);
   tc.pages = nullptr;
   tc.pageCount = 0;
   size_t bytes = (size_t)count * TRANSFER_PAGE_SIZE;
   if (bytes > 0) {
      tc.pages = static_cast<uint8_t *>(malloc(bytes));
      if (tc.pages == nullptr) {
         Panic("Transfer: no memory for %u guest pages.\n", count);
      }
   }
   tc.pageCount = count;
   Log_Message("Transfer: %u guest pages follow.\n", count);
   return true;
}

static bool
TransferCheckpointData(const TransferHeader *h, const uint8_t *payload)
{
   uint64_t needed = h->offset + h->length;
   if (needed < h->offset) {
      Log_Message("Transfer: checkpoint data at %#" PRIx64 " overflows.\n", h->offset);
      return false;
   }
   if (needed > tc.capacity) {
      uint64_t capacity = tc.capacity + tc.capacity / 2;
      if (capacity < needed) {
         capacity = needed;
      }
      uint8_t *grown = static_cast<uint8_t *>(realloc(tc.checkpoint, capacity));
      if (grown == nullptr) {
         Panic("Transfer: no memory for a checkpoint of %" PRIu64 " bytes.\n", capacity);
      }
      memset(grown + tc.capacity, 0, capacity - tc.capacity);
      tc.checkpoint = grown;
      tc.capacity = capacity;
      Log_Message("Transfer: the checkpoint buffer holds %" PRIu64 " bytes.\n", capacity);
   }
   if (h->length > 0) {
      memcpy(tc.checkpoint + h->offset, payload, h->length);
   }
   return true;
}

static bool
TransferMemoryBlock(const TransferHeader *h, const uint8_t *payload)
{
   uint64_t size = (uint64_t)tc.pageCount * TRANSFER_PAGE_SIZE;
   const uint32_t page = TRANSFER_PAGE_SIZE;
   uint64_t span = h->length >= page ? h->length : page;   /* a short block zeroes one page */
   if (h->offset >= size || span > size - h->offset) {
      Log_Message("Transfer: a memory block of %u bytes at %#" PRIx64 " is outside the %" PRIu64
                  " bytes of guest memory.\n",
                  h->length, h->offset, size);
      return false;
   }
   if (h->length >= TRANSFER_PAGE_SIZE) {
      /* A block that fits was received in place (TransferPayloadTarget). */
      if (payload != tc.pages + h->offset) {
         memcpy(tc.pages + h->offset, payload, h->length);
      }
   } else {
      memset(tc.pages + h->offset, 0, TRANSFER_PAGE_SIZE);
   }
   return true;
}

static bool
TransferInvalid(const TransferHeader *h, const uint8_t *)
{
   Log_Message("Transfer: message type %u is not one of the channel's.\n", h->type);
   return false;
}

/* Types 0-11, then the entry of every type of 12 or more. */
static const TransferType kTypes[TRANSFER_TYPES + 1] = {
   {"hello", false, TransferHello},
   {"end", false, TransferEnd},
   {"page count", false, TransferPageCount},
   {"pages next", false, TransferIgnore},
   {"checkpoint data", false, TransferCheckpointData},
   {"memory block", false, TransferMemoryBlock},
   {"type 6", false, TransferInvalid},
   {"type 7", false, TransferInvalid},
   {"type 8", false, TransferInvalid},
   {"type 9", false, TransferInvalid},
   {"type 10", false, TransferInvalid},
   {"type 11", false, TransferInvalid},
   {"invalid", false, TransferInvalid},
};

static const TransferType &
TransferTypeOf(uint32_t type)
{
   return kTypes[type < (uint32_t)TRANSFER_TYPES ? type : (uint32_t)TRANSFER_TYPES];
}

bool
Transfer_Dispatch(const TransferHeader *h, const uint8_t *payload, bool *wantsReply)
{
   const TransferType &t = TransferTypeOf(h->type);
   *wantsReply = t.reply;
   return t.handler(h, payload);
}

/*
 *----------------------------------------------------------------------
 * Receiving side: the connection
 *----------------------------------------------------------------------
 */

static void Transfer_OnHeader(void *buffer, int length, SockConn *conn, void *data);

static void
TransferCloseConn(void)
{
   if (tc.conn != nullptr) {
      SockConn_SetErrorFn(tc.conn, nullptr, nullptr);
      SockConn_Close(tc.conn);
      tc.conn = nullptr;
   }
   tc.receiving = false;
   tc.sending = false;
}

static void
Transfer_OnError(int code, SockConn *, void *)
{
   Log_Message("Transfer: the connection failed: %s.\n", Sock_ErrorTextNoMsgId(code));
   TransferCloseConn();
}

static void
TransferArmHeader(SockConn *conn)
{
   if (SockConn_Recv(conn, tc.header, TRANSFER_HEADER_SIZE, Transfer_OnHeader, nullptr) != 0) {
      Log_Message("Transfer: no further header can be received.\n");
      TransferCloseConn();
   }
}

/*
 * Where a payload is received: a memory block of whole pages that fits
 * the page buffer straight into it (its handler then has nothing to
 * copy), any other payload into a buffer of its own. NULL when none can
 * be had.
 */
static uint8_t *
TransferPayloadTarget(const TransferHeader *h)
{
   uint64_t size = (uint64_t)tc.pageCount * TRANSFER_PAGE_SIZE;
   if (h->type == TRANSFER_MSG_MEMORY && tc.pages != nullptr && h->length >= TRANSFER_PAGE_SIZE &&
       h->offset < size && h->length <= size - h->offset) {
      tc.payloadInPlace = true;
      return tc.pages + h->offset;
   }
   tc.payloadInPlace = false;
   return static_cast<uint8_t *>(malloc(h->length));
}

static void
TransferFreePayload(void)
{
   if (!tc.payloadInPlace) {
      free(tc.payload);
   }
   tc.payload = nullptr;
   tc.payloadInPlace = false;
}

static void
TransferRunMessage(SockConn *conn)
{
   bool wantsReply = false;
   bool goOn = Transfer_Dispatch(&tc.received, tc.payload, &wantsReply);
   TransferFreePayload();
   if (!goOn) {
      Log_Message("Transfer: message type %u ends the connection.\n", tc.received.type);
      TransferCloseConn();
      return;
   }
   if (wantsReply) {
      /* No type answers today; a reply is the header sent back. */
      uint8_t reply[TRANSFER_HEADER_SIZE];
      Transfer_EncodeHeader(&tc.received, reply);
      int count = 0;
      if (SockConn_SendBlocking(conn, reply, sizeof reply, -1, &count) != 0) {
         Log_Message("Transfer: the reply cannot be sent.\n");
         TransferCloseConn();
         return;
      }
   }
   if (tc.conn != nullptr) {
      TransferArmHeader(conn);
   }
}

static void
TransferOnPayload(void *, int, SockConn *conn, void *)
{
   TransferRunMessage(conn);
}

static void
Transfer_OnHeader(void *, int, SockConn *conn, void *)
{
   Transfer_DecodeHeader(tc.header, &tc.received);
   if (!Transfer_VersionAccepted(tc.received.version)) {
      Log_Message("Transfer: version %#x of message type %u; this side speaks %#x.\n",
                  tc.received.version, tc.received.type, (unsigned)TRANSFER_VERSION);
      TransferCloseConn();
      return;
   }
   if (tc.received.length == 0) {
      TransferRunMessage(conn);
      return;
   }
   if (tc.received.length > INT32_MAX) {
      Log_Message("Transfer: a payload of %u bytes.\n", tc.received.length);
      TransferCloseConn();
      return;
   }
   tc.payload = TransferPayloadTarget(&tc.received);
   if (tc.payload == nullptr ||
       SockConn_Recv(conn, tc.payload, (int)tc.received.length, TransferOnPayload, nullptr) != 0) {
      Log_Message("Transfer: the payload of %u bytes cannot be received.\n", tc.received.length);
      TransferFreePayload();
      TransferCloseConn();
   }
}

void
Transfer_PrepareReceive(void)
{
   if (tc.checkpoint == nullptr) {
      tc.checkpoint = static_cast<uint8_t *>(calloc(1, TRANSFER_INITIAL_CHECKPOINT));
      if (tc.checkpoint == nullptr) {
         Panic("Transfer: no memory for the checkpoint buffer.\n");
      }
      tc.capacity = TRANSFER_INITIAL_CHECKPOINT;
   }
}

/* The listening connection took its one peer: the listener is gone, no second can connect. */
static void
Transfer_Accepted(SockConn *conn, void *)
{
   SockConn_SetErrorFn(conn, Transfer_OnError, nullptr);
   tc.conn = conn;
   tc.receiving = true;
   Transfer_PrepareReceive();
   TransferArmHeader(conn);
   Log_Message("Transfer: the sending side connected.\n");
}

/*
 *----------------------------------------------------------------------
 * Sending side
 *----------------------------------------------------------------------
 */

bool
Transfer_Call(uint32_t type, const void *payload, uint32_t length, uint64_t offset, void *reply,
              uint32_t replyLength, int timeoutMs)
{
   if (type >= TRANSFER_TYPES) {
      Log_Warning("Transfer: message type %u cannot be sent.\n", type);
      return false;
   }
   const TransferType &t = TransferTypeOf(type);
   if (tc.conn == nullptr) {
      Log_Message("Transfer: no connection for a %s message.\n", t.name);
      return false;
   }
   TransferHeader h = {type, TRANSFER_VERSION, offset, length, replyLength,
                       {tc.words[0], tc.words[1], tc.words[2], tc.words[3]}};
   uint8_t header[TRANSFER_HEADER_SIZE];
   Transfer_EncodeHeader(&h, header);
   tc.inFlight = (int32_t)type;
   int count = 0;
   int rc = SockConn_SendBlocking(tc.conn, header, sizeof header, timeoutMs, &count);
   if (rc == 0 && length > 0) {
      rc = SockConn_SendBlocking(tc.conn, payload, (int)length, timeoutMs, &count);
   }
   if (rc != 0) {
      Log_Message("Transfer: the %s message cannot be sent: %s.\n", t.name,
                  Sock_ErrorTextNoMsgId(rc));
      TransferCloseConn();
      tc.inFlight = -1;
      return false;
   }
   if (t.reply) {
      uint8_t back[TRANSFER_HEADER_SIZE];
      TransferHeader r = {};
      rc = SockConn_ReceiveBlocking(tc.conn, back, sizeof back, timeoutMs, &count);
      if (rc == 0) {
         Transfer_DecodeHeader(back, &r);
      }
      if (rc != 0 || r.replyLength != replyLength || r.type != type ||
          (replyLength > 0 &&
           SockConn_ReceiveBlocking(tc.conn, reply, (int)replyLength, timeoutMs, &count) != 0)) {
         Log_Message("Transfer: the reply to the %s message (type %u, %u bytes) is not the one "
                     "asked for (type %u, %u bytes).\n",
                     t.name, r.type, r.replyLength, type, replyLength);
         TransferCloseConn();
         tc.inFlight = -1;
         return false;
      }
   }
   tc.inFlight = -1;
   return true;
}

static void
Transfer_Connected(SockConn *conn, void *)
{
   tc.conn = conn;
   if (Transfer_Call(TRANSFER_MSG_HELLO, nullptr, 0, 0, nullptr, 0, -1)) {
      Log_Message("Transfer: connected to the receiving side.\n");
      tc.sending = true;
   } else {
      Log_Message("Transfer: the hello to the receiving side failed.\n");
   }
}

int
Transfer_Open(void)
{
   const RoamingSessionRecord *session = RoamingVM_GetSession();
   if (session->state == ROAMINGVM_SESSION_FAILED) {
      Log_Message("Transfer: the session failed; the channel stays closed.\n");
      return -1;
   }
   for (int i = 0; i < 3; i++) {
      tc.words[i] = session->words[i];
   }
   tc.inFlight = -1;
   bool receiving = RoamingVM_IsDestination();
   int error = 0;
   SockConn *conn = nullptr;
   const char *host = receiving ? "every address" : session->peerHost;
   if (receiving) {
      tc.words[3] = 0;
      conn = Sock_ListenAny(TRANSFER_PORT, Transfer_Accepted, nullptr, nullptr, &error);
   } else {
      tc.words[3] = session->word4;
      conn = Sock_ConnectByName(session->peerHost, TRANSFER_PORT, Transfer_Connected, nullptr,
                                nullptr, &error);
   }
   if (conn == nullptr) {
      Log_Message("Transfer: the %s side cannot reach %s port %d: %s (%d).\n",
                  receiving ? "receiving" : "sending", host, (int)TRANSFER_PORT,
                  Sock_ErrorTextNoMsgId(error), error);
      return -1;
   }
   SockConn_SetErrorFn(conn, Transfer_OnError, nullptr);
   int rc = SockConn_WaitConnected(conn, -1);
   if (rc != 0) {
      Log_Message("Transfer: the %s side's connection did not come up: %s.\n",
                  receiving ? "receiving" : "sending", Sock_ErrorTextNoMsgId(rc));
      if (tc.conn == conn) {
         TransferCloseConn();
      } else {
         SockConn_Close(conn);
      }
      return -1;
   }
   return (receiving ? tc.receiving : tc.sending) ? 0 : -1;
}

int
Transfer_WriteCheckpoint(int32_t offset, const void *data, int32_t length)
{
   if (length < 1) {
      return length;
   }
   if (!Transfer_Call(TRANSFER_MSG_CHECKPOINT, data, (uint32_t)length, (uint64_t)(int64_t)offset,
                      nullptr, 0, -1)) {
      Log_Message("Transfer: %d checkpoint bytes at %d were not sent.\n", length, offset);
      return -5;
   }
   return length;
}

int
Transfer_ReadCheckpoint(int32_t offset, void *buffer, int32_t length)
{
   /* Both widened with their sign: a negative one, or a sum past the buffer, reads nothing. */
   int64_t start = offset;
   int64_t count = length;
   if (start < 0 || count < 0 || start + count > (int64_t)tc.capacity) {
      Log_Message("Transfer: a checkpoint read of %d bytes at %d is outside the %" PRIu64
                  " bytes received.\n",
                  length, offset, tc.capacity);
      return -5;
   }
   if (count > 0) {
      memcpy(buffer, tc.checkpoint + start, (size_t)count);
   }
   return length;
}

/* The guest's pages: its memory image, in page order. */
static uint32_t
TransferGuestPages(void)
{
   return (uint32_t)(VmMem_GetImageSize() / TRANSFER_PAGE_SIZE);
}

int
Transfer_SendMemory(void)
{
   uint32_t pages = TransferGuestPages();
   uint8_t count[32] = {0};
   ByteOrder_PutLE32(count, pages);
   if (!Transfer_Call(TRANSFER_MSG_PAGE_COUNT, count, sizeof count, 0, nullptr, 0, -1) ||
       !Transfer_Call(TRANSFER_MSG_PAGES_NEXT, nullptr, 0, 0, nullptr, 0, -1)) {
      Log_Message("Transfer: the page count was not sent.\n");
      return -1;
   }
   const uint8_t *image = VmMem_GetImage();
   for (uint32_t first = 0; first < pages; first += TRANSFER_BLOCK_PAGES) {
      uint32_t n = pages - first < (uint32_t)TRANSFER_BLOCK_PAGES ? pages - first
                                                                  : (uint32_t)TRANSFER_BLOCK_PAGES;
      uint64_t offset = (uint64_t)first * TRANSFER_PAGE_SIZE;
      if (!Transfer_Call(TRANSFER_MSG_MEMORY, image + offset, n * TRANSFER_PAGE_SIZE, offset,
                         nullptr, 0, -1)) {
         Log_Message("Transfer: guest pages %u-%u were not sent.\n", first, first + 15);
         return -1;
      }
   }
   return 0;
}

int
Transfer_ApplyMemory(void)
{
   uint32_t pages = TransferGuestPages();
   if (pages != tc.pageCount) {
      Log_Message("Transfer: the guest has %u pages, the sending side %u.\n", pages,
                  tc.pageCount);
      PlatError_SetLast(12);
      return -12;
   }
   if (pages > 0) {
      memcpy(VmMem_GetImage(), tc.pages, (size_t)pages * TRANSFER_PAGE_SIZE);
   }
   if (tc.payloadInPlace) {
      /* A block still arriving into the page buffer: the connection goes with the buffer. */
      Log_Message("Transfer: the memory is applied while a block arrives; the connection "
                  "closes.\n");
      TransferCloseConn();
      TransferFreePayload();
   }
   free(tc.pages);
   tc.pages = nullptr;
   tc.pageCount = 0;
   return 0;
}

int
Transfer_WaitForEnd(bool *done)
{
   while (tc.receiving) {
      if (tc.conn == nullptr ||
          SockConn_ProcessPending(tc.conn, true, -1) != 0 ||
          (tc.conn == nullptr && tc.receiving)) {
         PlatError_SetLast(9);
         *done = false;
         TransferCloseConn();
         return -9;
      }
   }
   if (tc.conn == nullptr) {
      /* The connection failed before the end message. */
      PlatError_SetLast(9);
      *done = false;
      return -9;
   }
   TransferCloseConn();
   *done = true;
   return 0;
}

/*
 *----------------------------------------------------------------------
 * Source preparation
 *----------------------------------------------------------------------
 */

static int32_t
TransferNoMonitorMode(void)
{
   return 0;
}

static uint32_t
TransferNoMonitorValue(void)
{
   return 0;
}

static bool
TransferNoPrepareStep(const char *name)
{
   Log_Warning("Transfer: the checkpoint has no preparation step \"%s\".\n", name);
   return false;
}

static const TransferSourceOps kDefaultSourceOps = {TransferNoMonitorMode, TransferNoMonitorValue,
                                                    TransferNoPrepareStep};
static TransferSourceOps sourceOps = kDefaultSourceOps;

void
Transfer_SetSourceOps(const TransferSourceOps *ops)
{
   sourceOps = kDefaultSourceOps;
   if (ops != nullptr) {
      sourceOps.monitorMode = ops->monitorMode != nullptr ? ops->monitorMode
                                                          : kDefaultSourceOps.monitorMode;
      sourceOps.monitorValue = ops->monitorValue != nullptr ? ops->monitorValue
                                                            : kDefaultSourceOps.monitorValue;
      sourceOps.prepareStep = ops->prepareStep != nullptr ? ops->prepareStep
                                                          : kDefaultSourceOps.prepareStep;
   }
}

bool
Transfer_PrepareSource(void)
{
   if (sourceOps.monitorMode() != TRANSFER_MONITOR_MODE_DRIVER) {
      return true;
   }
   uint32_t value = sourceOps.monitorValue();
   Log_Message("Transfer: preparing the source with the driver (monitor value %u).\n", value);
   (void)Driver_GetByteParam(value);
   Log_Message("Transfer: asking the driver whether the source may go.\n");
   if (Driver_GetIntParam(1) == 0) {
      Log_Warning("Transfer: the driver does not prepare the source.\n");
      return false;
   }
   return sourceOps.prepareStep(TRANSFER_PREPARE_STEP);
}

const char *
Transfer_ErrorText(int error)
{
   return Err_CodeToText((Err_Number)error);
}

void
Transfer_Close(void)
{
   TransferCloseConn();
   TransferFreePayload();
   free(tc.checkpoint);
   tc.checkpoint = nullptr;
   tc.capacity = 0;
   free(tc.pages);
   tc.pages = nullptr;
   tc.pageCount = 0;
}

uint64_t
Transfer_CheckpointCapacity(void)
{
   return tc.capacity;
}

uint32_t
Transfer_PageCount(void)
{
   return tc.pageCount;
}

const uint8_t *
Transfer_PageBuffer(void)
{
   return tc.pages;
}

bool
Transfer_Receiving(void)
{
   return tc.receiving;
}

bool
Transfer_Sending(void)
{
   return tc.sending;
}
