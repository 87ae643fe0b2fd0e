/*
 * stringTestUtil.h --
 *
 *    Helpers shared by the string module's tests: the engines in their
 *    allocating mode as std::string / std::u16string, glibc's snprintf for
 *    comparison, and a guard that switches the C locale for one test and
 *    puts the old one back.
 */
#pragma once

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "string/str.h"

/* bsd_vsnprintf in allocating mode; "<error>" for -1. */
inline std::string
TestBsd(const char *fmt, ...)
{
   va_list ap;
   char *out = nullptr;
   va_start(ap, fmt);
   int r = bsd_vsnprintf(&out, 0, fmt, ap);
   va_end(ap);
   if (r < 0) {
      return out == nullptr ? "<error>" : "<error, buffer stored>";
   }
   std::string s(out, (size_t)r);
   free(out);
   return s;
}

/* bsd_vsnwprintf in allocating mode; u"<error>" for -1. */
inline std::u16string
TestWide(const char16_t *fmt, ...)
{
   va_list ap;
   char16_t *out = nullptr;
   va_start(ap, fmt);
   int r = bsd_vsnwprintf(&out, 0, fmt, ap);
   va_end(ap);
   if (r < 0) {
      return out == nullptr ? u"<error>" : u"<error, buffer stored>";
   }
   std::u16string s(out, (size_t)r);
   free(out);
   return s;
}

/* glibc's vsnprintf of the same arguments. */
inline std::string
TestLibc(const char *fmt, ...)
{
   va_list ap;
   va_list ap2;
   va_start(ap, fmt);
   va_copy(ap2, ap);
   int n = vsnprintf(nullptr, 0, fmt, ap);
   va_end(ap);
   std::string s(n < 0 ? 0 : (size_t)n + 1, '\0');
   if (n >= 0) {
      vsnprintf(s.data(), s.size(), fmt, ap2);
      s.resize((size_t)n);
   } else {
      s = "<error>";
   }
   va_end(ap2);
   return s;
}

/* Bytes (ASCII) widened unit by unit. */
inline std::u16string
TestWiden(const std::string &s)
{
   std::u16string w;
   for (unsigned char c : s) {
      w.push_back((char16_t)c);
   }
   return w;
}

/* Switches LC_ALL for its lifetime; ok() is false when the locale is absent. */
class TestLocale {
public:
   explicit TestLocale(const char *name)
   {
      const char *cur = setlocale(LC_ALL, nullptr);
      old_ = cur != nullptr ? cur : "C";
      ok_ = setlocale(LC_ALL, name) != nullptr;
   }
   ~TestLocale() { setlocale(LC_ALL, old_.c_str()); }
   TestLocale(const TestLocale &) = delete;
   TestLocale &operator=(const TestLocale &) = delete;
   bool ok() const { return ok_; }

private:
   std::string old_;
   bool ok_;
};
