/*
 * ruxVMDebug.cpp --
 *
 *    The debug stub's requests to a machine's VM process
 *    (tamblor/ruxVMDebug.h): attach and detach carry {options, 0}, a
 *    command carries its text; each is a job of RuxVM_SendJobRequest, and
 *    a command's reply becomes the job's output text.
 */
#include "tamblor/ruxVMDebug.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"

namespace {

void
RuxVMDebugPutU32(uint8_t *at, uint32_t value)
{
   for (int i = 0; i < 4; i++) {
      at[i] = (uint8_t)(value >> (8 * i));
   }
}

/* Attach and detach: {options, no property list}. */
RuxHandle
RuxVMDebugAttachOrDetach(RuxHandle vm, int32_t opcode, int32_t options, RuxEventProc callback,
                         void *clientData)
{
   uint8_t body[8];
   RuxVMDebugPutU32(body, (uint32_t)options);
   RuxVMDebugPutU32(body + 4, 0);
   return RuxVM_SendJobRequest(vm, opcode, body, sizeof body, nullptr, callback, clientData);
}

/* A command's completion: the reply's text is the job's output. */
void
RuxVMDebugCommandDone(RuxError error, RuxOp *op, RuxHandle job)
{
   if (job == 0) {
      return;
   }
   char *output = nullptr;
   if (error == RUX_OK) {
      uint32_t length = 0;
      const uint8_t *reply = RuxVMConn_ReplyOf(RuxVM_GetInfo(op->vm), op, &length);
      if (reply == nullptr || length < RUX_REPLY_DATA_OFFSET) {
         error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      } else {
         error = RuxVMDebug_ReadCommandOutput(reply + RUX_REPLY_DATA_OFFSET,
                                              length - RUX_REPLY_DATA_OFFSET, &output);
      }
   }
   if (output != nullptr) {
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, output);
      /* The stub's answer may be memory or registers of the debuggee. */
      memset(output, 0, strlen(output));
      free(output);
   }
   RuxJob_FinishOperation(job, op->vmHandle, error);
}

}  // namespace

uint8_t *
RuxVMDebug_BuildCommandBody(int32_t options, const char *command, uint32_t length,
                            uint32_t *bodyLength)
{
   *bodyLength = 0;
   if ((command == nullptr && length > 0) ||
       length > RUX_MSG_MAX_REQUEST - RUX_MSG_REQUEST_HEADER_SIZE - 12) {
      return nullptr;
   }
   uint8_t *body = (uint8_t *)malloc(12 + (size_t)length);
   if (body == nullptr) {
      return nullptr;
   }
   RuxVMDebugPutU32(body, (uint32_t)options);
   RuxVMDebugPutU32(body + 4, 0);
   RuxVMDebugPutU32(body + 8, length);
   if (length > 0) {
      memcpy(body + 12, command, length);
   }
   *bodyLength = 12 + length;
   return body;
}

RuxError
RuxVMDebug_ReadCommandOutput(const uint8_t *body, uint32_t bodyLength, char **out)
{
   *out = nullptr;
   if (body == nullptr || bodyLength < 8) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   uint32_t length = RuxMsg_ReadU32(body, 4);
   if (length > bodyLength - 8) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   const uint8_t *bytes = body + 8;
   const void *nul = memchr(bytes, 0, length);
   size_t textLength = nul != nullptr ? (size_t)((const uint8_t *)nul - bytes) : length;
   char *text = (char *)malloc(textLength + 1);
   if (text == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   memcpy(text, bytes, textLength);
   text[textLength] = '\0';
   *out = text;
   return RUX_OK;
}

RuxHandle
RuxVM_AttachDebugger(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback,
                     void *clientData)
{
   return RuxVMDebugAttachOrDetach(vm, RUX_OPCODE_ATTACH_DEBUGGER, options, callback,
                                   clientData);
}

RuxHandle
RuxVM_DetachDebugger(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback,
                     void *clientData)
{
   return RuxVMDebugAttachOrDetach(vm, RUX_OPCODE_DETACH_DEBUGGER, options, callback,
                                   clientData);
}

/* commandLength counts the command's NUL, as callers pass it. */
RuxHandle
RuxVM_SendDebuggerCommand(RuxHandle vm, int32_t options, RuxHandle, const char *command,
                          int32_t commandLength, RuxEventProc callback, void *clientData)
{
   uint32_t bodyLength = 0;
   uint8_t *body = commandLength >= 0 ? RuxVMDebug_BuildCommandBody(options, command,
                                                                     (uint32_t)commandLength,
                                                                     &bodyLength)
                                      : nullptr;
   if (body == nullptr) {
      RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
      if (job != 0) {
         RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_DEBUGGER_COMMAND_TOO_LONG));
      }
      return job;
   }
   RuxHandle job = RuxVM_SendJobRequest(vm, RUX_OPCODE_DEBUGGER_COMMAND, body, bodyLength,
                                        RuxVMDebugCommandDone, callback, clientData);
   free(body);
   return job;
}
