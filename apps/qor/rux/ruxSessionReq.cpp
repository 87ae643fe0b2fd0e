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

RuxError
RuxServer_AttachSocket(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "AttachSocket", false);
}

RuxError
RuxServer_QueueSocketData(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "QueueSocketData", false);
}

RuxError
RuxServer_StartAttachedConnection(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "StartAttachedConnection", false);
}
