/*
 * CString.cpp --
 *
 *    Trimming, conversion and formatting of the installer's wide strings.
 */
#include "bootstrapper/CString.h"

#include <climits>
#include <cstdlib>

#include "string/str.h"

namespace CStr {

CString
TrimRight(const CString &text, std::u16string_view chars)
{
   size_t end = text.size();
   while (end > 0 && chars.find(text[end - 1]) != std::u16string_view::npos) {
      end--;
   }
   return text.substr(0, end);
}

CString
TrimLeft(const CString &text, std::u16string_view chars)
{
   size_t start = 0;
   while (start < text.size() && chars.find(text[start]) != std::u16string_view::npos) {
      start++;
   }
   return text.substr(start);
}

CString
Trim(const CString &text, std::u16string_view chars)
{
   return TrimLeft(TrimRight(text, chars), chars);
}

CString
Remove(const CString &text, char16_t ch)
{
   CString out;
   for (char16_t c : text) {
      if (c != ch) {
         out.push_back(c);
      }
   }
   return out;
}

CString
Replace(const CString &text, std::u16string_view what, std::u16string_view with)
{
   if (what.empty()) {
      return text;
   }
   CString out;
   size_t at = 0;
   for (;;) {
      size_t hit = text.find(what, at);
      if (hit == CString::npos) {
         out.append(text, at, CString::npos);
         return out;
      }
      out.append(text, at, hit - at);
      out.append(with);
      at = hit + what.size();
   }
}

CString
FromUtf8(std::string_view utf8)
{
   CString out;
   for (size_t i = 0; i < utf8.size();) {
      unsigned char c = utf8[i];
      uint32_t cp;
      size_t n;
      if (c < 0x80) {
         cp = c, n = 1;
      } else if ((c & 0xE0) == 0xC0) {
         cp = c & 0x1F, n = 2;
      } else if ((c & 0xF0) == 0xE0) {
         cp = c & 0x0F, n = 3;
      } else if ((c & 0xF8) == 0xF0) {
         cp = c & 0x07, n = 4;
      } else {
         out.push_back(0xFFFD);
         i++;
         continue;
      }
      if (i + n > utf8.size()) {
         out.push_back(0xFFFD);
         break;
      }
      bool bad = false;
      for (size_t k = 1; k < n; k++) {
         unsigned char t = utf8[i + k];
         bad |= (t & 0xC0) != 0x80;
         cp = (cp << 6) | (t & 0x3F);
      }
      i += n;
      if (bad || cp > 0x10FFFF) {
         out.push_back(0xFFFD);
      } else if (cp >= 0x10000) {
         cp -= 0x10000;
         out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
         out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
         out.push_back(static_cast<char16_t>(cp));
      }
   }
   return out;
}

std::string
ToUtf8(std::u16string_view text)
{
   std::string out;
   for (size_t i = 0; i < text.size(); i++) {
      uint32_t cp = text[i];
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] < 0xE000) {
         cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
         i++;
      } else if (cp >= 0xD800 && cp < 0xE000) {
         cp = 0xFFFD;
      }
      if (cp < 0x80) {
         out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
         out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
         out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
         out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
         out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
         out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
         out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
         out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
         out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
         out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
   }
   return out;
}

/*
 * The engine reads "%s"/"%c" as narrow (UTF-8) and "%ls"/"%lc"/"%S"/"%C"
 * as UTF-16; the installer's formats mean the opposite for the bare forms.
 */
CString
MapFormat(const char16_t *format)
{
   CString out;
   for (const char16_t *p = format; *p != 0; p++) {
      out.push_back(*p);
      if (*p != u'%') {
         continue;
      }
      p++;
      if (*p == u'%') {
         out.push_back(*p);
         continue;
      }
      /* Flags, width, precision and size up to the conversion. */
      bool sized = false;
      while (*p != 0 && CString(u"-+ #0123456789.*lhIjztLq").find(*p) != CString::npos) {
         sized |= *p == u'l' || *p == u'h';
         out.push_back(*p++);
      }
      if (*p == 0) {
         break;
      }
      if ((*p == u's' || *p == u'c') && !sized) {
         out.push_back(u'l');
         out.push_back(*p);
      } else if (*p == u'S' || *p == u'C') {
         out.push_back(*p == u'S' ? u's' : u'c');
      } else {
         out.push_back(*p);
      }
   }
   return out;
}

CString
FormatV(const char16_t *format, va_list args)
{
   if (format == nullptr) {
      return CString();
   }
   CString mapped = MapFormat(format);
   size_t length = 0;
   char16_t *text = Str_Vaswprintf(&length, mapped.c_str(), args, false);
   if (text == nullptr) {
      return CString();
   }
   CString out(text, length);
   free(text);
   return out;
}

CString
Format(const char16_t *format, ...)
{
   va_list args;
   va_start(args, format);
   CString out = FormatV(format, args);
   va_end(args);
   return out;
}

int
ToInt(const CString &text)
{
   size_t i = 0;
   while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' ||
                              text[i] == u'\r' || text[i] == u'\v' || text[i] == u'\f')) {
      i++;
   }
   bool negative = false;
   if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
      negative = text[i] == u'-';
      i++;
   }
   long long value = 0;
   for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; i++) {
      value = value * 10 + (text[i] - u'0');
      if (value > (long long)INT_MAX + 1) {
         value = (long long)INT_MAX + 1;
      }
   }
   value = negative ? -value : value;
   return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

}  // namespace CStr
