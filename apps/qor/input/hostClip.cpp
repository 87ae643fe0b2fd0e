/*
 * hostClip.cpp --
 *
 *    Clipboard text between the host clipboard and the guest (see
 *    hostClip.h).
 */
#include "qor/input/hostClip.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/codeset.h"
#include "platform/platClipboard.h"
#include "platform/platError.h"

namespace {

/* Drops every CR directly followed by LF; a lone CR stays. The new length. */
size_t
DropCrBeforeLf(char *text, size_t length)
{
   // Everything before the first CR is already in place, so the copy starts there and a text
   // without a CR is returned untouched.
   char *cr = static_cast<char *>(memchr(text, '\r', length));
   if (cr == nullptr) {
      return length;
   }
   size_t out = (size_t)(cr - text);
   // The write index never passes the read index, so the text is rewritten in place: the 6 bytes
   // "a\r\nb\rc" become the 5 bytes "a\nb\rc".
   for (size_t in = out; in < length; in++) {
      if (text[in] == '\r' && in + 1 < length && text[in + 1] == '\n') {
         continue;
      }
      text[out++] = text[in];
   }
   // When only lone CRs were found, out equals length here, so the buffer must have room for one
   // byte past length.
   text[out] = '\0';
   return out;
}

}  // namespace

// Both outputs are cleared first, so every false return leaves a null pointer and length 0. On
// true the caller owns the text and frees it, even when it is empty.
bool
HostClip_GetText(char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   if (!PlatClipboard_Open(nullptr)) {
      return false;
   }
   PlatHglobal mem = PlatClipboard_GetData(PLAT_CF_UNICODETEXT);
   const char16_t *wide = mem == nullptr ? nullptr
                                         : static_cast<const char16_t *>(PlatGlobal_Lock(mem));
   if (wide == nullptr) {
      Log_Message("HostClip: no text on the host clipboard (error %u).\n", PlatError_GetLast());
      (void)PlatClipboard_Close();
      return false;
   }
   /* Up to the first NUL, but never past the block: another program may have left none. */
   size_t units = PlatGlobal_Size(mem) / 2;
   size_t n = 0;
   while (n < units && wide[n] != 0) {
      n++;
   }
   char *utf8 = nullptr;
   size_t utf8Length = 0;
   // The length is in bytes, hence n * 2. The conversion must finish before the unlock, because
   // wide points into the clipboard's own block.
   bool ok = CodeSet_ConvertUtf16ToUtf8(reinterpret_cast<const char *>(wide), n * 2, &utf8,
                                        &utf8Length);
   (void)PlatGlobal_Unlock(mem);
   (void)PlatClipboard_Close();
   if (!ok) {
      Log_Message("HostClip: the host clipboard's text does not convert to UTF-8.\n");
      return false;
   }
   *length = DropCrBeforeLf(utf8, utf8Length);
   *text = utf8;
   return true;
}

// The text is converted and the new block filled before the clipboard is emptied, so a failure in
// those steps leaves the old content in place.
void
HostClip_SetText(const char *text, size_t length)
{
   if (!PlatClipboard_Open(nullptr)) {
      return;
   }
   if (length == 0) {
      (void)PlatClipboard_Empty();
      (void)PlatClipboard_Close();
      return;
   }
   char *wide = nullptr;
   size_t wideBytes = 0;
   if (!CodeSet_ConvertUtf8ToUtf16(text, length, &wide, &wideBytes)) {
      Log_Message("HostClip: the guest's text does not convert to UTF-16.\n");
      (void)PlatClipboard_Close();
      return;
   }
   size_t units = wideBytes / 2;
   const char16_t *in = reinterpret_cast<const char16_t *>(wide);
   /* The LFs of the converted text, so that a NUL inside the text cannot make the count short. */
   size_t lfs = 0;
   for (size_t i = 0; i < units; i++) {
      lfs += in[i] == u'\n';
   }
   // Room for the converted text, one extra unit for each LF and the terminator: "x\ny" is 6 bytes
   // with one LF, so 6 + 2 + 2 = 10.
   size_t size = wideBytes + 2 * lfs + 2;
   PlatHglobal mem = PlatGlobal_Alloc(PLAT_GMEM_MOVEABLE, size);
   if (mem == nullptr || size < 2 * (lfs + units) + 2) {
      free(wide);
      if (mem != nullptr) {
         (void)PlatGlobal_Free(mem);
      }
      (void)PlatClipboard_Close();
      return;
   }
   char16_t *out = static_cast<char16_t *>(PlatGlobal_Lock(mem));
   size_t o = 0;
   for (size_t i = 0; i < units; i++) {
      if (in[i] == u'\n') {
         out[o++] = u'\r';
      }
      out[o++] = in[i];
   }
   out[o] = 0;
   free(wide);
   (void)PlatGlobal_Unlock(mem);
   (void)PlatClipboard_Empty();
   // Once the clipboard has accepted the block it owns it, so the block is freed here only on
   // failure.
   if (PlatClipboard_SetData(PLAT_CF_UNICODETEXT, mem) == nullptr) {
      Log_Message("HostClip: the host clipboard did not take the text (error %u).\n",
                  PlatError_GetLast());
      (void)PlatClipboard_Close();
      (void)PlatGlobal_Free(mem);
      return;
   }
   (void)PlatClipboard_Close();
}
