/*
 * ruxSessionReq.cpp --
 *
 *    Requests about the connection itself: its session id (opcode 174)
 *    and its session key (opcode 83); and, on the process that continues
 *    a machine, the requests that hand a client connection over (160
 *    attach socket, 161 queue a request, 162 start).
 *
 *    Reply of 174: u32 id low, u32 id high. Request 83: 16 reserved
 *    bytes, u32 key kind 1 at 67; reply: u32 0, u32 0, u32 length L,
 *    u32 1, then the L bytes of the exported key.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/random.h"
#include "qor/rux/ruxHandOver.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"

namespace {

const CryptoCipher *sessionCipher;

uint32_t
U32(const uint8_t *message, size_t offset)
{
   return RuxServerMsg_GetU32(message, offset);
}

}  // namespace

RuxError
RuxServer_GetSessionNonce(RuxServerRequest *request, const uint8_t *message,
                          RuxServerConnection *conn)
{
   if (message == nullptr || U32(message, 6) < RUX_HEADER_LENGTH) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   while (conn->sessionId[0] == 0 && conn->sessionId[1] == 0) {
      uint32_t words[2];
      if (!Random_Crypto(sizeof words, words)) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no random session id");
      }
      RuxServer_Lock();
      conn->sessionId[0] = words[0];
      conn->sessionId[1] = words[1];
      RuxServer_Unlock();
   }
   uint8_t body[8];
   RuxServerMsg_PutU32(body, 0, conn->sessionId[0]);
   RuxServerMsg_PutU32(body, 4, conn->sessionId[1]);
   RuxServer_SendReply(conn, message, sizeof body, body, 0, 0, 0, 0);
   RuxServer_FreeRequest(request);
   return 0;
}

RuxError
RuxServer_CreateSessionKey(RuxServerRequest *request, const uint8_t *message)
{
   if (message == nullptr || U32(message, 6) <= 70) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   if (U32(message, 67) != 1) {
      return RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "key kind %u", U32(message, 67));
   }
   CryptoError cerr = CRYPTO_ERROR_SUCCESS;
   if (sessionCipher == nullptr) {
      cerr = CryptoCipher_FromString("AES-128", &sessionCipher);
   }
   CryptoKey *key = nullptr;
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_Generate(sessionCipher, &key);
   }
   char *exported = nullptr;
   size_t length = 0;
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_Export(key, nullptr, &exported, &length);
   }
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      if (key != nullptr) {
         CryptoKey_Release(key);
      }
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   RuxServerConnection *conn = request->connection;
   RuxServer_Lock();
   if (conn->sessionKey != nullptr) {
      CryptoKey_Release(conn->sessionKey);
   }
   conn->sessionKey = key;
   RuxServer_Unlock();
   uint32_t bodyLength = 16 + (uint32_t)length;
   uint8_t *body = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(1, bodyLength));
   RuxServerMsg_PutU32(body, 8, (uint32_t)length);
   RuxServerMsg_PutU32(body, 12, 1);
   memcpy(body + 16, exported, length);
   RuxServer_SendReply(conn, message, bodyLength, body, 0, 0, 0, 0);
   Mem_WipeFree(body, bodyLength);
   Mem_WipeFree(exported, length + 1);
   RuxServer_FreeRequest(request);
   return 0;
}

/* header + body: what 160-162 read (the credential and the trailer are not theirs). */
static uint32_t
Size(const uint8_t *message)
{
   return U32(message, 10) + U32(message, 14);
}

RuxError
RuxServer_AttachSocket(RuxServerRequest *request, const uint8_t *message)
{
   uint32_t size = Size(message);
   if (size < 60 || size - 60 < U32(message, 52)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   bool trusted = message[51] != 0;
   uint32_t k = U32(message, 52);
   uint32_t p = U32(message, 56);
   if (p != 0) {
      if (size - 60 - k < p || p < PLAT_SOCKET_PROTOCOL_INFO_SIZE) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "protocol information of %u bytes, "
                                  "not %u", p, (unsigned)PLAT_SOCKET_PROTOCOL_INFO_SIZE);
      }
      if (request->passedHandle == PLAT_INVALID_SOCKET) {
         /* Not claimed by the transport: the record names it. */
         request->passedHandle = PlatSocket_FromProtocolInfo(message + 60 + k);
         if (request->passedHandle == PLAT_INVALID_SOCKET) {
            return RUX_LOG_ERROR(RUX_E_FILE_NOT_FOUND);
         }
      }
   }
   if (request->passedHandle == PLAT_INVALID_SOCKET) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no socket came with the attach request");
   }
   CryptoKey *key = nullptr;
   if (k != 0) {
      CryptoError cerr = CryptoKey_Import(reinterpret_cast<const char *>(message + 60), k,
                                          nullptr, &key);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
      }
   }
   RuxServerConnection *pipeConn = request->connection;
   if (pipeConn->attached != nullptr) {
      if (key != nullptr) {
         CryptoKey_Release(key);
      }
      return RUX_LOG_ERROR(RUX_E_ALREADY_EXISTS);
   }
   RuxServerConnection *conn = RuxServer_NewKeyedConnection(request->passedHandle, trusted, key);
   request->passedHandle = PLAT_INVALID_SOCKET;
   if (conn == nullptr) {
      if (key != nullptr) {
         CryptoKey_Release(key);
      }
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the handed-over socket makes no connection");
   }
   pipeConn->attached = conn;
   Log_Message("RuxServer: a connection arrives on connection %u (key %s)\n", pipeConn->id,
       key != nullptr ? "kept" : "none");
   return 0;
}

/* The n bytes at 59 of 161 and 162: 0, or the error. */
static RuxError
CarriedBytes(const uint8_t *message, const uint8_t **bytes, uint32_t *n)
{
   uint32_t size = Size(message);
   if (size < 59) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   if (U32(message, 55) != 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "a handle with carried bytes");
   }
   *n = U32(message, 51);
   if (size - 59 < *n) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   *bytes = message + 59;
   return 0;
}

RuxError
RuxServer_QueueSocketData(RuxServerRequest *request, const uint8_t *message)
{
   const uint8_t *bytes = nullptr;
   uint32_t n = 0;
   RuxError err = CarriedBytes(message, &bytes, &n);
   if (err != 0) {
      return err;
   }
   /* The embedded request runs to the end of the body. */
   uint32_t length = Size(message) - 59;
   err = RuxServer_ValidateRequest(bytes, length);
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   /* The header is whole; the request it heads must be too. */
   uint32_t total = U32(bytes, 6);
   if (total > length) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY,
                               "a carried request of %u bytes in %u", total, length);
   }
   RuxServerConnection *attached = request->connection->attached;
   if (attached == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no connection is being attached");
   }
   RuxDeferredEntry *entry = static_cast<RuxDeferredEntry *>(MEM_CALLOC_OR_DIE(1, sizeof *entry));
   entry->connection = attached;
   entry->message = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
   memcpy(entry->message, bytes, total);
   entry->passedHandle = request->passedHandle;
   request->passedHandle = PLAT_INVALID_SOCKET;
   if (attached->carriedTail != nullptr) {
      attached->carriedTail->next = entry;
   } else {
      attached->carriedHead = entry;
   }
   attached->carriedTail = entry;
   Log_Message("RuxServer: a deferred request (opcode %u) comes along\n", U32(bytes, 23));
   return 0;
}

RuxError
RuxServer_StartAttachedConnection(RuxServerRequest *request, const uint8_t *message)
{
   const uint8_t *bytes = nullptr;
   uint32_t n = 0;
   RuxError err = CarriedBytes(message, &bytes, &n);
   if (err != 0) {
      return err;
   }
   RuxServerConnection *attached = request->connection->attached;
   if (attached == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no connection is being attached");
   }
   request->connection->attached = nullptr;
   PlatSocket handle = request->passedHandle;
   request->passedHandle = PLAT_INVALID_SOCKET;
   err = RuxServer_StartConnection(attached, bytes, n, handle);
   Log_Message("RuxServer: the handed-over connection %s\n", err == 0 ? "starts" : "failed");
   return 0;
}
