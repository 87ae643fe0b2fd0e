/*
 * ruxRequest.cpp --
 *
 *    Requests to a VM process: signing (the trailer of the connection
 *    words, the counter and the keyed digest), sending an operation's
 *    message on the machine's connection, and requests with a body; the
 *    hardware upgrade asked through VMDB; hot-plug device waits.
 */
#include "tamblor/ruxRequest.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "log/log.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMOpen.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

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

/* The connection took the message over from its operation; it is freed once written. */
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
   /*
    * The message goes to the connection as it is (nothing reads it once it
    * is sent; the operation may be finished and freed before it is written).
    */
   SockConn *conn = (SockConn *)live->socketConnection;
   uint32_t length = ((const RuxRequestHeader *)op->request)->common.totalMessageLength;
   if (conn != nullptr &&
       SockConn_Send(conn, op->request, (int)length, RuxRequestSent, nullptr) == 0) {
      op->request = nullptr;
      return;
   }
   RuxOp_Finish(RUX_LOG_ERROR(RUX_E_CANNOT_CONNECT_TO_VM), op);
}

/*
 * Queues an operation of opcode on the machine's connection whose message
 * carries body, with the extra request flags; done finishes job. The VM
 * handle is locked. 0, or RUX_E_OUT_OF_MEMORY (nothing queued).
 */
static RuxError
RuxRequestQueue(RuxVMInfo *info, int32_t opcode, const uint8_t *body, uint32_t bodyLength,
                uint32_t extraFlags, RuxOpCompletionFn done, RuxHandle job,
                const RuxRequestExtras *extras = nullptr)
{
   RuxVMLive *live = info->live;
   RuxHandleRecord *host = info->host != nullptr ? info->host->record : nullptr;
   RuxOp *op = RuxOp_Alloc(opcode, RuxOp_SendRequest, done, host, info->record, job);
   bool own = extras != nullptr && extras->credentialType >= 0;
   if (op != nullptr && extras != nullptr) {
      op->args = extras->args;
      op->freeArgs = extras->freeArgs;
      extraFlags |= extras->requestFlags;
   }
   RuxRequestHeader *message =
      op != nullptr && bodyLength <= RUX_MSG_MAX_REQUEST
         ? RuxMsg_AllocRequest(RUX_MSG_REQUEST_HEADER_SIZE + (size_t)bodyLength,
                               (uint32_t)opcode, (uint32_t)op->cookie,
                               (uint32_t)(op->cookie >> 32),
                               (uint32_t)(own ? extras->credentialType : live->credentialType),
                               own ? extras->credentialText : live->credentialText)
         : nullptr;
   if (message == nullptr) {
      if (op != nullptr) {
         RuxOp_Free(op);
      } else if (extras != nullptr && extras->freeArgs != nullptr) {
         RuxOp none = {};
         none.args = extras->args;
         extras->freeArgs(&none);
      }
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   if (bodyLength > 0) {
      memcpy((uint8_t *)message + RUX_MSG_REQUEST_HEADER_SIZE, body, bodyLength);
   }
   message->requestFlags |= extraFlags;
   if (extras != nullptr) {
      message->common.commonFlags |= extras->commonFlags;
   }
   op->request = (uint8_t *)message;
   RuxOp_Submit(op);
   return RUX_OK;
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
   RuxError err = RuxRequestQueue(info, RUX_OPCODE_SEND_BODY, body, bodyLength, extraFlags,
                                  RuxOp_CompleteJob, job);
   RuxHandle_Unlock(record);
   return err;
}

RuxHandle
RuxVM_SendJobRequest(RuxHandle vm, int32_t opcode, const uint8_t *body, uint32_t bodyLength,
                     RuxOpCompletionFn done, RuxEventProc callback, void *clientData)
{
   return RuxVM_SendJobRequestEx(vm, opcode, body, bodyLength, nullptr, done, callback,
                                 clientData);
}

RuxHandle
RuxVM_SendJobRequestEx(RuxHandle vm, int32_t opcode, const uint8_t *body, uint32_t bodyLength,
                       const RuxRequestExtras *extras, RuxOpCompletionFn done,
                       RuxEventProc callback, void *clientData)
{
   bool queued = false;
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   RuxVMInfo *info = nullptr;
   RuxHandleRecord *record =
      job != 0 ? RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, (void **)&info) : nullptr;
   RuxError err = RUX_OK;
   if (job == 0) {
      err = RUX_LOG_ERROR(RUX_E_FAIL);
   } else if (record == nullptr || info == nullptr || info->live == nullptr) {
      err = RUX_E_INVALID_HANDLE;
   } else {
      RuxHandle_Lock(record);
      RuxVMLive *live = info->live;
      if ((record->flags & RUX_HANDLEFLAG_CLOSED) != 0) {
         err = RUX_E_INVALID_HANDLE;
      } else if (live->socketConnection == nullptr) {
         err = RUX_E_CANNOT_CONNECT_TO_VM;
      } else {
         /* The queue owns the extras' arguments from here, sent or not. */
         queued = true;
         err = RuxRequestQueue(info, opcode, body, bodyLength, 0,
                               done != nullptr ? done : RuxOp_CompleteJob, job, extras);
      }
      RuxHandle_Unlock(record);
   }
   if (!queued && extras != nullptr && extras->freeArgs != nullptr) {
      RuxOp none = {};
      none.args = extras->args;
      extras->freeArgs(&none);
   }
   if (job == 0) {
      return 0;
   }
   if (err != RUX_OK) {
      Log_Message("Rux: %s not sent: %s\n", RuxMsg_GetOpcodeName(opcode), Rux_GetErrorKind(err));
      RuxJob_FinishOperation(job, 0, err);
   }
   return job;
}

RuxError
RuxOp_StartUpgrade(RuxOp *op)
{
   RuxVMInfo *info = op != nullptr ? RuxVM_GetInfo(op->vm) : nullptr;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandleRecord *record = info->record;
   op->removeByUnset = true;
   /* A context of the database the machine's tree lives in. */
   VmdbCtx *ctx = nullptr;
   if ((record->vmdbReadCtx != nullptr ? Vmdb_CloneCtx(record->vmdbReadCtx, 0, &ctx)
                                       : Vmdb_AllocCtx(RuxClient_GetDb(), &ctx)) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   op->vmdbCtx = ctx;
   const char *root = record->vmdbPath != nullptr ? record->vmdbPath : "";
   int32_t cfgVersion = 0, hwVersion = 0;
   if (Vmdb_SetCurrentPath(ctx, root) < 0 ||
       Vmdb_GetInt(ctx, RUX_UPGRADE_CFG_VERSION_NODE, &cfgVersion) < 0 ||
       Vmdb_GetInt(ctx, RUX_UPGRADE_HW_VERSION_NODE, &hwVersion) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (Vmdb_BeginTransaction(ctx) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   char element[VMDB_PATH_SIZE] = "";
   char abs[VMDB_PATH_SIZE] = "";
   bool ok = Vmdb_NewArrayIndex(ctx, RUX_UPGRADE_JOB_LIST, element) >= 0 &&
             Vmdb_GetAbsPath(ctx, element, abs) >= 0;
   if (ok) {
      free(op->requestPath);
      op->requestPath = strdup(root[0] != '\0' ? abs : "");
      ok = op->requestPath != nullptr &&
           Vmdb_SetInt(ctx, (std::string(abs) + "run").c_str(), 1) >= 0 &&
           Vmdb_SetCurrentPath(ctx, abs) >= 0 &&
           (RuxClient_GetPoll() == nullptr || Vmdb_PollRegister(ctx, RuxClient_GetPoll()) >= 0) &&
           Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)op) >= 0 &&
           Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)RuxOp_OnStatusChecked) >=
              0 &&
           Vmdb_AddPathCallback(ctx, "status", 2, op) >= 0;
   }
   if (Vmdb_EndTransaction(ctx, ok) < 0 || !ok) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   Log_Message("Rux: hardware upgrade of %s (configuration %d, hardware %d) asked at %s\n",
               info->configPath != nullptr ? info->configPath : "", cfgVersion, hwVersion, abs);
   return RUX_OK;
}

RuxDeviceWait *
RuxVM_AddDeviceWait(RuxVMInfo *info, int32_t opcode, RuxHandle job, int32_t deviceType,
                    bool scsi, int32_t bus, int32_t unit)
{
   RuxDeviceWait *wait = (RuxDeviceWait *)calloc(1, sizeof *wait);
   if (wait == nullptr) {
      return nullptr;
   }
   wait->opcode = opcode;
   wait->job = job;
   Rux_AddRefHandle(job);
   wait->active = true;
   wait->deviceType = deviceType;
   wait->scsi = scsi;
   wait->bus = bus;
   wait->unit = unit;
   wait->next = (RuxDeviceWait *)info->deviceWaits;
   info->deviceWaits = wait;
   return wait;
}

void
RuxVM_CompleteDeviceWaits(RuxVMInfo *info, RuxDeviceWait *named, RuxError error)
{
   RuxHandleRecord *record = info->record;
   RuxHandle_Lock(record);
   RuxDeviceWait *list = (RuxDeviceWait *)info->deviceWaits;
   info->deviceWaits = nullptr;
   RuxDeviceWait *kept = nullptr;
   RuxDeviceWait **keptTail = &kept;
   while (list != nullptr) {
      RuxDeviceWait *wait = list;
      list = wait->next;
      wait->next = nullptr;
      bool done = false;
      if (!wait->active) {
         done = false;
      } else if (error == RUX_OK) {
         bool present =
            RuxDevice_IsPresentAt(info, wait->deviceType, wait->scsi, wait->bus, wait->unit);
         Log_Message("Rux: device %d at %d:%d is %s\n", wait->deviceType, wait->bus, wait->unit,
                     present ? "present" : "absent");
         bool wantsPresent =
            wait->opcode == RUX_DEVWAIT_PRESENT_A || wait->opcode == RUX_DEVWAIT_PRESENT_B;
         done = present == wantsPresent;
      } else {
         done = named == nullptr || named == wait;
      }
      if (!done) {
         *keptTail = wait;
         keptTail = &wait->next;
         continue;
      }
      Log_Message("Rux: device wait of opcode %d ends: %s\n", wait->opcode,
                  Rux_GetErrorKind(error));
      if ((RuxClient_GetHostOptions() & RUX_HOSTOPTION_HOT_DEVICE_OPS_DONT_UPDATE_STATE) == 0) {
         RuxDevList_Refresh(record);
      }
      if (wait->job != 0) {
         RuxJob_FinishOperation(wait->job, record->handle, error);
         Rux_ReleaseHandle(wait->job);
      } else {
         RuxHandle_PostEvent(record, RUX_EVENTTYPE_VM_DEVICE_CHANGED, 0);
      }
      free(wait);
   }
   /* Waits added while the jobs completed stay too. */
   *keptTail = (RuxDeviceWait *)info->deviceWaits;
   info->deviceWaits = kept;
   RuxHandle_Unlock(record);
}

void
RuxVM_OnDeviceWaitChange(RuxVMInfo *info)
{
   if (info->deviceWaits != nullptr) {
      RuxVM_CompleteDeviceWaits(info, nullptr, RUX_OK);
   }
}

void
RuxVM_FreeDeviceWaits(RuxVMInfo *info)
{
   while (info->deviceWaits != nullptr) {
      RuxDeviceWait *wait = (RuxDeviceWait *)info->deviceWaits;
      info->deviceWaits = wait->next;
      if (wait->job != 0) {
         RuxJob_FinishOperation(wait->job, 0, RUX_E_CANCELLED);
         Rux_ReleaseHandle(wait->job);
      }
      free(wait);
   }
}
