/*
 * ruxRequest.cpp --
 *
 *    Requests to a VM process: signing (the trailer of the connection
 *    words, the counter and the keyed digest), sending an operation's
 *    message on the machine's connection, and requests with a body.
 */
#include "tamblor/ruxRequest.h"

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "log/log.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxVM.h"

RuxError
RuxMsg_SignRequest(const CryptoKey *key, uint32_t word1, uint32_t word2, uint32_t counter,
                   const RuxRequestHeader *message, RuxRequestHeader **signedMessage)
{
   if (signedMessage != nullptr) {
      *signedMessage = nullptr;
   }
   if (key == nullptr || message == nullptr || signedMessage == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   const CryptoKeyedHash *hmac = nullptr;
   CryptoError cerr = CryptoKeyedHash_FromString(RUX_MSG_SIGNATURE_ALGORITHM, &hmac);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetBytes(key, &keyBytes, &keyLength);
   if (keyBytes == nullptr || keyLength == 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_CRYPTO_ERROR, "the request key has no bytes");
   }
   uint32_t length = message->common.totalMessageLength;
   if (length < RUX_MSG_REQUEST_HEADER_SIZE || length > RUX_MSG_MAX_MESSAGE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   uint32_t total = length + RUX_MSG_SIGNATURE_SIZE;
   uint8_t *out = (uint8_t *)calloc(1, total);
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   memcpy(out, message, length);
   RuxRequestHeader *header = (RuxRequestHeader *)out;
   header->requestFlags |= RUX_REQFLAG_SIGNED;
   header->common.totalMessageLength = total;
   const uint32_t words[3] = {word1, word2, counter};
   memcpy(out + length, words, sizeof words);
   cerr = CryptoKeyedHash_Compute(hmac, keyBytes, keyLength, out,
                                  length + RUX_MSG_SIGNATURE_WORDS_SIZE,
                                  out + length + RUX_MSG_SIGNATURE_WORDS_SIZE,
                                  RUX_MSG_SIGNATURE_DIGEST_SIZE);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      free(out);
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   *signedMessage = header;
   return 0;
}

namespace {

/* The connection took a copy of the message; it is freed once written. */
void
RuxRequestSent(void *buffer, int, SockConn *, void *)
{
   free(buffer);
}

}  // namespace

void
RuxOp_SendRequest(RuxOp *op)
{
   if (op == nullptr) {
      return;
   }
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info == nullptr || op->request == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   RuxVMLive *live = info->live;
   if (info->requestKey != nullptr) {
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("Rux: signing %s (counter %u)\n", RuxMsg_GetOpcodeName(op->opcode),
                     live->requestCounter);
      }
      RuxRequestHeader *signedMessage = nullptr;
      RuxError err = RuxMsg_SignRequest(info->requestKey, live->connectionWords[0],
                                        live->connectionWords[1], live->requestCounter,
                                        (const RuxRequestHeader *)op->request, &signedMessage);
      if (err != RUX_OK) {
         Log_Message("Rux: %s is not sent unsigned\n", RuxMsg_GetOpcodeName(op->opcode));
         RuxOp_Finish(err, op);
         return;
      }
      free(op->request);
      op->request = (uint8_t *)signedMessage;
      live->requestCounter++;
   }
   SockConn *conn = (SockConn *)live->socketConnection;
   uint32_t length = ((const RuxRequestHeader *)op->request)->common.totalMessageLength;
   uint8_t *copy = conn != nullptr ? (uint8_t *)malloc(length) : nullptr;
   if (copy != nullptr) {
      memcpy(copy, op->request, length);
      if (SockConn_Send(conn, copy, (int)length, RuxRequestSent, nullptr) == 0) {
         return;
      }
      free(copy);
   }
   RuxOp_Finish(RUX_LOG_ERROR(RUX_E_CANNOT_CONNECT_TO_VM), op);
}

RuxError
RuxVM_SendRequestWithBody(RuxHandle vm, const uint8_t *body, uint32_t bodyLength,
                          uint32_t extraFlags, RuxHandle job)
{
   RuxVMInfo *info = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, (void **)&info);
   if (record == nullptr || info == nullptr || (body == nullptr && bodyLength > 0)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   RuxVMLive *live = info->live;
   const uint32_t busy = RUX_POWERSTATE_POWERING_OFF | RUX_POWERSTATE_SUSPENDING |
                         RUX_POWERSTATE_RESETTING;
   if (live->socketConnection == nullptr || (live->powerState & busy) != 0) {
      if (job != 0) {
         RuxJob_FinishOperation(job, vm, RUX_OK);
      }
      RuxHandle_Unlock(record);
      return RUX_OK;
   }
   RuxHandleRecord *host = info->host != nullptr ? info->host->record : nullptr;
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_SEND_BODY, RuxOp_SendRequest, RuxOp_CompleteJob, host,
                           record, job);
   RuxRequestHeader *message =
      op != nullptr && bodyLength <= RUX_MSG_MAX_REQUEST
         ? RuxMsg_AllocRequest(RUX_MSG_REQUEST_HEADER_SIZE + (size_t)bodyLength,
                               RUX_OPCODE_SEND_BODY, (uint32_t)op->cookie,
                               (uint32_t)(op->cookie >> 32), (uint32_t)live->credentialType,
                               live->credentialText)
         : nullptr;
   if (message == nullptr) {
      if (op != nullptr) {
         RuxOp_Free(op);
      }
      RuxHandle_Unlock(record);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   if (bodyLength > 0) {
      memcpy((uint8_t *)message + RUX_MSG_REQUEST_HEADER_SIZE, body, bodyLength);
   }
   message->requestFlags |= extraFlags;
   op->request = (uint8_t *)message;
   RuxOp_Submit(op);
   RuxHandle_Unlock(record);
   return RUX_OK;
}
