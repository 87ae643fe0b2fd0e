/*
 * utilStrings.cpp --
 *
 *    Combining several strings into one escaped text and splitting it
 *    again (utilStrings.h).
 */
#include "misc/utilStrings.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   return -1;
}

void
AppendEscaped(std::string *out, char c)
{
   static const char kHex[] = "0123456789ABCDEF";
   if (c == '\0' || c == '#') {
      out->push_back('#');
      out->push_back(kHex[((unsigned char)c >> 4) & 0xF]);
      out->push_back(kHex[(unsigned char)c & 0xF]);
   } else {
      out->push_back(c);
   }
}

void
Wipe(std::string *text)
{
   volatile char *p = text->data();
   for (size_t i = 0; i < text->size(); i++) {
      p[i] = 0;
   }
   text->clear();
}

}  // namespace

char *
Util_CombineStrings(const char *const *strings, size_t count)
{
   if (strings == nullptr) {
      return nullptr;
   }
   std::string out;
   for (size_t i = 0; i < count; i++) {
      if (strings[i] == nullptr) {
         Wipe(&out);
         return nullptr;
      }
      for (const char *p = strings[i]; *p != '\0'; p++) {
         AppendEscaped(&out, *p);
      }
      AppendEscaped(&out, '\0');
   }
   char *result = strdup(out.c_str());
   Wipe(&out);
   return result;
}

char **
Util_SplitStrings(const char *text, size_t *count)
{
   if (text == nullptr || count == nullptr) {
      return nullptr;
   }
   *count = 0;
   std::string plain;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p != '#') {
         plain.push_back(*p);
         continue;
      }
      int high = HexValue(p[1]);
      int low = high < 0 ? -1 : HexValue(p[2]);
      if (low < 0) {
         Wipe(&plain);
         return nullptr;
      }
      plain.push_back((char)(high * 16 + low));
      p += 2;
   }
   if (!plain.empty() && plain.back() != '\0') {
      Wipe(&plain);
      return nullptr;
   }
   std::vector<std::string> parts;
   size_t start = 0;
   for (size_t i = 0; i < plain.size(); i++) {
      if (plain[i] == '\0') {
         parts.emplace_back(plain, start, i - start);
         start = i + 1;
      }
   }
   Wipe(&plain);
   char **list = (char **)calloc(parts.size() + 1, sizeof *list);
   if (list == nullptr) {
      return nullptr;
   }
   for (size_t i = 0; i < parts.size(); i++) {
      list[i] = strdup(parts[i].c_str());
      Wipe(&parts[i]);
      if (list[i] == nullptr) {
         Util_FreeStringList(list, i);
         return nullptr;
      }
   }
   *count = parts.size();
   return list;
}

void
Util_FreeStringList(char **strings, size_t count)
{
   if (strings == nullptr) {
      return;
   }
   for (size_t i = 0; i < count; i++) {
      if (strings[i] != nullptr) {
         memset(strings[i], 0, strlen(strings[i]));
         free(strings[i]);
      }
   }
   free(strings);
}
