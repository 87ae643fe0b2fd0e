/*
 * imgCustRequest.cpp --
 *
 *    The image-customization records and their framing (imgCustRequest.h).
 */
#include "guestImgCustLib/imgCustRequest.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guestImgCustLib/rpcOut.h"
#include "misc/byteOrder.h"
#include "string/str.h"

namespace {

const char kRequestWord[] = "imgCustRequest";   // 14 bytes, sent without a NUL

void
CopyField(char *dst, size_t size, const char *src)
{
   size_t n = strlen(src);
   if (n >= size) {
      n = Str_TrimToUtf8Boundary(size - 1, src);
   }
   memcpy(dst, src, n);
   memset(dst + n, 0, size - n);
}

void
SetMessageV(ImgCustStatus *status, const char *fmt, va_list args)
{
   memset(status->message, 0, sizeof status->message);
   Str_FormatTruncV(status->message, sizeof status->message, fmt, args);
}

/* Copies the field of width bytes at offset; false when it holds no NUL. */
bool
ReadField(const uint8_t *reply, size_t offset, size_t width, char *out)
{
   const char *p = reinterpret_cast<const char *>(reply) + offset;
   size_t n = strnlen(p, width);
   if (n == width) {
      return false;
   }
   memcpy(out, p, n + 1);
   return true;
}

}  // namespace

void
ImgCustStatus_Init(ImgCustStatus *status, const char *step)
{
   memset(status, 0, sizeof *status);
   ImgCustStatus_SetStep(status, step != nullptr ? step : "finalization");
}

void
ImgCustStatus_SetStep(ImgCustStatus *status, const char *step)
{
   CopyField(status->step, sizeof status->step, step);
}

void
ImgCustStatus_SetMessage(ImgCustStatus *status, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   SetMessageV(status, fmt, args);
   va_end(args);
}

void
ImgCustStatus_Fail(ImgCustStatus *status, int32_t code, const char *fmt, ...)
{
   status->code = code;
   va_list args;
   va_start(args, fmt);
   SetMessageV(status, fmt, args);
   va_end(args);
}

void
ImgCustStatus_Encode(const ImgCustStatus *status, uint8_t out[IMGCUST_STATUS_RECORD_BYTES])
{
   memset(out, 0, IMGCUST_STATUS_RECORD_BYTES);
   uint8_t *p = out + IMGCUST_HEADER_BYTES;
   memcpy(p, status->step, IMGCUST_STEP_BYTES);
   ByteOrder_PutLE32(p + IMGCUST_STEP_BYTES, (uint32_t)status->code);
   memcpy(p + IMGCUST_STEP_BYTES + 4, status->message, IMGCUST_MESSAGE_BYTES);
}

bool
ImgCustRequest_Send(uint8_t *record, size_t length, uint32_t type, char **reply,
                    size_t *replyLength)
{
   ByteOrder_PutLE32(record, type);
   ByteOrder_PutLE32(record + 4, IMGCUST_HEADER_VERSION);
   ByteOrder_PutLE32(record + 8, IMGCUST_HEADER_FLAGS);
   const size_t word = sizeof kRequestWord - 1;
   std::vector<uint8_t> text(word + 1 + length);
   memcpy(text.data(), kRequestWord, word);
   text[word] = ' ';
   memcpy(text.data() + word + 1, record, length);
   bool ok = RpcOut_Request(text.data(), text.size(), reply, replyLength);
   /* The record may hold a credential's neighbours; leave no copy behind. */
   explicit_bzero(text.data(), text.size());
   return ok;
}

bool
DomainJoinDetails_Decode(const uint8_t *reply, size_t length, DomainJoinDetails *out)
{
   memset(out, 0, sizeof *out);
   if (reply == nullptr || length < DJ_MIN_BYTES) {
      return false;
   }
   out->type = (int32_t)ByteOrder_GetLE32(reply + DJ_TYPE_OFFSET);
   if (!ReadField(reply, DJ_DOMAIN_OFFSET, DJ_DOMAIN_BYTES, out->domain) ||
       !ReadField(reply, DJ_ACCOUNT_OFFSET, DJ_ACCOUNT_BYTES, out->account) ||
       !ReadField(reply, DJ_PASSWORD_OFFSET, DJ_PASSWORD_BYTES, out->password) ||
       !ReadField(reply, DJ_COMMAND_OFFSET, DJ_COMMAND_BYTES, out->command)) {
      DomainJoinDetails_Wipe(out);
      return false;
   }
   const char *ou = reinterpret_cast<const char *>(reply) + DJ_OU_OFFSET;
   size_t n = strnlen(ou, length - DJ_OU_OFFSET);
   out->ou = static_cast<char *>(malloc(n + 1));
   if (out->ou == nullptr) {
      DomainJoinDetails_Wipe(out);
      return false;
   }
   memcpy(out->ou, ou, n);
   out->ou[n] = '\0';
   return true;
}

void
DomainJoinDetails_Wipe(DomainJoinDetails *details)
{
   free(details->ou);
   explicit_bzero(details, sizeof *details);
}
