/*
 * utf8Text.cpp --
 *
 *    Wide and UTF-8 texts of the add-in (see utf8Text.h).
 */
#include "halden/utf8Text.h"

#include <cstdlib>
#include <new>

#include "platform/platComObj.h"
#include "unicode/unicode.h"

std::u16string
TextFromUtf8(const char *text)
{
   char16_t *wide = Unicode_ToUtf16(text);
   if (wide == nullptr) {
      return {};
   }
   std::u16string out(wide);
   free(wide);
   return out;
}

CUtf8Text::CUtf8Text(const char16_t *text)
{
   if (text == nullptr) {
      return;
   }
   try {
      wide_ = std::make_shared<const std::u16string>(text);
   } catch (const std::bad_alloc &) {
      throw PlatComError(E_OUTOFMEMORY);
   }
}

CUtf8Text::Utf8Holder::~Utf8Holder()
{
   free(text);
}

const char *
CUtf8Text::Utf8()
{
   if (wide_ == nullptr) {
      return nullptr;
   }
   if (utf8_ == nullptr) {
      utf8_ = std::make_shared<Utf8Holder>();
   }
   if (utf8_->text == nullptr) {
      utf8_->text = static_cast<char *>(
         Unicode_AllocWithLength(wide_->c_str(), -1, STRING_ENCODING_UTF16_LE));
   }
   return utf8_->text;
}
