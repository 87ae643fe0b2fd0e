// Fuzz target: the XDR decoders of the guest message payloads. The first
// byte picks the payload; the rest is its input. A decoded value is encoded
// again through the buffer stream, must decode once more, and is freed.
#include "qor/xdr/qorXdrMsg.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
void
FuzzDecode(bool_t (*proc)(XDR *, T *), const uint8_t *data, size_t size)
{
   xdrproc_t codec = XdrMsg_Codec(proc);
   T value;
   memset(&value, 0, sizeof value);
   if (!Xdr_DecodeBuffer(data, size, codec, &value)) {
      return;
   }
   XdrBufStream *stream = XdrBufStream_Create(nullptr);
   if (stream != nullptr) {
      if (proc(&stream->x, &value)) {
         T again;
         memset(&again, 0, sizeof again);
         if (!Xdr_DecodeBuffer(XdrBufStream_GetData(stream), XdrBufStream_GetLength(stream),
                               codec, &again)) {
            abort();
         }
         Xdr_FreeValue(codec, &again);
      }
      XdrBufStream_Destroy(stream, true);
   }
   Xdr_FreeValue(codec, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   const uint8_t *in = data + 1;
   size_t n = size - 1;
   switch (data[0] % 16) {
   case 0: FuzzDecode(XdrMsg_EntryListV2, in, n); break;
   case 1: FuzzDecode(XdrMsg_ValuesV1, in, n); break;
   case 2: FuzzDecode(XdrMsg_ValuesFlagV1, in, n); break;
   case 3: FuzzDecode(XdrMsg_UploadChunkV1, in, n); break;
   case 4: FuzzDecode(XdrMsg_UploadStartV1, in, n); break;
   case 5: FuzzDecode(XdrMsg_IntV1, in, n); break;
   case 6: FuzzDecode(XdrMsg_IntListV1, in, n); break;
   case 7: FuzzDecode(XdrMsg_CharInlineV1, in, n); break;
   case 8: FuzzDecode(XdrMsg_TextListV1, in, n); break;
   case 9: FuzzDecode(XdrMsg_ShortTextV1, in, n); break;
   case 10: FuzzDecode(XdrMsg_CharV1, in, n); break;
   case 11: FuzzDecode(XdrMsg_AnswerV1, in, n); break;
   case 12: FuzzDecode(XdrMsg_RecordV1, in, n); break;
   case 13: FuzzDecode(XdrMsg_SettingV1, in, n); break;
   case 14: FuzzDecode(XdrMsg_PropertyList, in, n); break;
   default: FuzzDecode(XdrMsg_ScriptV1, in, n); break;
   }
   return 0;
}
