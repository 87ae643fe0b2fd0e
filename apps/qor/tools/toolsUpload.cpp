/*
 * toolsUpload.cpp --
 *
 *    Uploads from the guest too large for one request (slots 92 to 94):
 *    a begin names the upload and its total size, chunks follow in order,
 *    and the end publishes the whole block. One upload at a time; a new
 *    begin discards an unfinished one.
 *
 *    States: none -> active (begin) -> none (end, or a later begin, or
 *    Tools_ForgetUpload). The buffer is allocated with the allocation that
 *    can fail: a guest asking for more than the process can hold is
 *    refused and the process goes on.
 */
#include "qor/tools/tools.h"

#include "qor/guestrpc/namedCmd.h"
#include "qor/xdr/qorXdrMsg.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Upload {
   bool active;
   int32_t id;
   int32_t first;
   int32_t second;
   size_t size;
   uint8_t *buffer;   /* owned */
   size_t position;
   int32_t nextChunk;
};

Upload gUpload;

void
Discard(void)
{
   free(gUpload.buffer);
   gUpload = Upload{};
}

bool
Reply(const char **reply, size_t *replyLength, const char *text, bool result)
{
   return Tools_SetReply(reply, replyLength, text, result);
}

/* As ToolsDecodeArg, also refusing a payload without its body. */
template <typename T>
bool
DecodeArg(bool_t (*proc)(XDR *, T *), const char *arg, size_t argLength, T *value,
          const char **reply, size_t *replyLength)
{
   if (!ToolsDecodeArg(proc, arg, argLength, value, reply, replyLength)) {
      return false;
   }
   if (value->body == nullptr) {
      Xdr_FreeValue(XdrMsg_Codec(proc), value);
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_DECODE_FAILED, false);
   }
   return true;
}

}  // namespace

TOOLS_HANDLER(ToolsCmd_TransferBegin)
{
   (void)data, (void)channel;
   XdrUploadStartV1 value{};
   if (!DecodeArg(XdrMsg_UploadStartV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   XdrUploadStart start = *value.body;
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_UploadStartV1), &value);
   if (start.totalSize == 0) {
      return Reply(reply, replyLength, TOOLS_TEXT_UPLOAD_EMPTY, false);
   }
   if (start.totalSize < 0 || start.totalSize > TOOLS_UPLOAD_MAX) {
      return Reply(reply, replyLength, TOOLS_TEXT_UPLOAD_TOO_LARGE, false);
   }
   Discard();
   uint8_t *buffer = static_cast<uint8_t *>(malloc((size_t)start.totalSize));
   if (buffer == nullptr) {
      Log_Warning("TOOLS: no memory for an upload of %d bytes.\n", start.totalSize);
      return Reply(reply, replyLength, TOOLS_TEXT_UPLOAD_TOO_LARGE, false);
   }
   gUpload.active = true;
   gUpload.id = start.uploadId;
   gUpload.first = start.first;
   gUpload.second = start.second;
   gUpload.size = (size_t)start.totalSize;
   gUpload.buffer = buffer;
   gUpload.position = 0;
   gUpload.nextChunk = 0;
   return Reply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_TransferChunk)
{
   (void)data, (void)channel;
   XdrUploadChunkV1 value{};
   if (!DecodeArg(XdrMsg_UploadChunkV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   const XdrUploadChunk &chunk = *value.body;
   const char *refusal = nullptr;
   if (chunk.uploadId != gUpload.id) {
      refusal = TOOLS_TEXT_UPLOAD_WRONG;
   } else if (chunk.offset != gUpload.nextChunk) {
      refusal = TOOLS_TEXT_UPLOAD_WRONG_CHUNK;
   } else if (!gUpload.active) {
      refusal = TOOLS_TEXT_UPLOAD_NONE;
   } else if (chunk.dataLength > gUpload.size - gUpload.position) {
      refusal = TOOLS_TEXT_UPLOAD_TOO_MUCH;
   } else {
      memcpy(gUpload.buffer + gUpload.position, chunk.data, chunk.dataLength);
      gUpload.position += chunk.dataLength;
      gUpload.nextChunk++;
   }
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_UploadChunkV1), &value);
   return refusal != nullptr ? Reply(reply, replyLength, refusal, false)
                             : Reply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_TransferEnd)
{
   (void)data, (void)channel;
   XdrIntV1 value{};
   if (!DecodeArg(XdrMsg_IntV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   int32_t id = *value.body;
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_IntV1), &value);
   if (id != gUpload.id) {
      return Reply(reply, replyLength, TOOLS_TEXT_UPLOAD_WRONG, false);
   }
   if (!gUpload.active) {
      return Reply(reply, replyLength, TOOLS_TEXT_UPLOAD_NONE, false);
   }
   if (gUpload.position != gUpload.size) {
      return Reply(reply, replyLength, TOOLS_TEXT_UPLOAD_INCOMPLETE, false);
   }
   bool ok = VmVmdb_PublishGuestUpload(gUpload.id, gUpload.first, gUpload.second, gUpload.buffer,
                                       gUpload.size);
   Discard();
   return ok ? Reply(reply, replyLength, "", true)
             : Reply(reply, replyLength, TOOLS_TEXT_PUBLISH_FAILED, false);
}

void
Tools_ForgetUpload(void)
{
   Discard();
}
