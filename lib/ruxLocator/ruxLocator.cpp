/*
 * ruxLocator.cpp --
 *
 *    The device locator's text: parsing the short and the key form, and
 *    writing the key form (contract and grammar in ruxLocator.h).
 */
#include "ruxLocator/ruxLocator.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const RuxLocatorName RuxLocator_SpeedNames[] = {
   {1u << 0, "low"}, {1u << 1, "full"}, {1u << 2, "high"}, {1u << 3, "super"}, {0, nullptr},
};

const RuxLocatorName RuxLocator_FamilyNames[] = {
   {1u << 0, "hid"},        {1u << 1, "hid-bootable"}, {1u << 2, "storage"},
   {1u << 3, "audio"},      {1u << 4, "video"},        {1u << 5, "comm"},
   {1u << 6, "printer"},    {1u << 7, "smartcard"},    {1u << 8, "hub"},
   {1u << 9, "wireless"},   {1u << 10, "bluetooth"},   {1u << 11, "imaging"},
   {1u << 12, "vendor"},    {1u << 13, "physical"},    {1u << 14, "virtual"},
   {0, nullptr},
};

/* The kind (selector) values 0-7 of flag bits 4-6. */
const RuxLocatorName RuxLocator_KindNames[] = {
   {1, "remote"}, {2, "shared"}, {RUXLOC_KIND_VIRTUAL, "virtual"}, {0, nullptr},
};

namespace {

bool
IsSpace(char c)
{
   return isspace((unsigned char)c) != 0;
}

/* A C-notation number 0-65535 that starts with a digit; *end past it. */
bool
ShortNumber(const char *s, const char **end, uint32_t *value)
{
   if (!isdigit((unsigned char)*s)) {
      return false;
   }
   errno = 0;
   char *e = nullptr;
   unsigned long v = strtoul(s, &e, 0);
   if (errno != 0 || e == s || v > 0xFFFF) {
      return false;
   }
   *end = e;
   *value = (uint32_t)v;
   return true;
}

bool
ParseShortForm(const char *text, uint32_t *first, uint32_t *second)
{
   const char *p = nullptr;
   if (!ShortNumber(text, &p, first)) {
      return false;
   }
   *second = 0;
   if (*p == ':' && !ShortNumber(p + 1, &p, second)) {
      return false;
   }
   return *p == '\0';
}

/* A hexadecimal number that takes the whole value and is at most max. */
bool
HexValue(const char *v, uint64_t max, uint64_t *out)
{
   if (!isxdigit((unsigned char)*v)) {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   unsigned long long n = strtoull(v, &end, 16);
   if (errno != 0 || *end != '\0' || n > max) {
      return false;
   }
   *out = n;
   return true;
}

/* The OR of the names in a list split at white space and commas; false on an unknown name. */
bool
NameList(const char *v, const RuxLocatorName *table, uint32_t *out)
{
   uint32_t bits = 0;
   std::string word;
   for (const char *p = v;; p++) {
      if (*p == '\0' || *p == ',' || IsSpace(*p)) {
         if (!word.empty()) {
            const RuxLocatorName *row = table;
            while (row->name != nullptr && word != row->name) {
               row++;
            }
            if (row->name == nullptr) {
               return false;
            }
            bits |= row->value;
            word.clear();
         }
         if (*p == '\0') {
            break;
         }
      } else {
         word += *p;
      }
   }
   *out = bits;
   return true;
}

/* "1/2/3": the path word, or RUXLOC_PATH_INVALID as its count and false. */
bool
PathValue(const char *v, uint32_t *out)
{
   uint32_t count = 0;
   uint32_t word = 0;
   const char *p = v;
   if (*p != '\0') {
      for (;;) {
         if (!isdigit((unsigned char)*p) || count == RUXLOC_PATH_MAX_COMPONENTS) {
            *out = RUXLOC_PATH_INVALID;
            return false;
         }
         uint32_t n = 0;
         while (isdigit((unsigned char)*p) && n <= 15) {
            n = n * 10 + (uint32_t)(*p++ - '0');
         }
         if (n > 15 || isdigit((unsigned char)*p)) {
            *out = RUXLOC_PATH_INVALID;
            return false;
         }
         word |= n << (4 + 4 * count);
         count++;
         if (*p == '\0') {
            break;
         }
         if (*p != '/') {
            *out = RUXLOC_PATH_INVALID;
            return false;
         }
         p++;
      }
   }
   *out = word | count;
   return true;
}

void
CopyField(char *field, const char *v)
{
   strncpy(field, v, RUXLOC_TEXT_FIELD - 1);
   field[RUXLOC_TEXT_FIELD - 1] = '\0';
}

/* Takes one pair; false when the pair or its value is not accepted. */
bool
TakePair(const char *key, const char *v, RuxDeviceLocator *out, uint32_t *vendor,
         uint32_t *product, uint32_t *info)
{
   uint64_t n = 0;
   uint32_t bits = 0;
   bool isVendor = strcmp(key, RUXLOC_KEY_VENDOR) == 0;
   if (isVendor || strcmp(key, RUXLOC_KEY_PRODUCT) == 0) {
      if (!HexValue(v, 0xFFFF, &n)) {
         return false;
      }
      *(isVendor ? vendor : product) = (uint32_t)n;
   } else if (strcmp(key, RUXLOC_KEY_INFO) == 0) {
      if (!HexValue(v, 0xFFFFFFFFu, &n)) {
         return false;
      }
      *info = (uint32_t)n;
   } else if (strcmp(key, RUXLOC_KEY_NAME) == 0) {
      CopyField(out->name, v);
   } else if (strcmp(key, RUXLOC_KEY_HOST) == 0) {
      CopyField(out->host, v);
   } else if (strcmp(key, RUXLOC_KEY_PATH) == 0) {
      return PathValue(v, &out->path);
   } else if (strcmp(key, RUXLOC_KEY_FAMILY) == 0) {
      if (!NameList(v, RuxLocator_FamilyNames, &bits)) {
         return false;
      }
      out->families = bits;
   } else if (strcmp(key, RUXLOC_KEY_SPEED) == 0) {
      if (!NameList(v, RuxLocator_SpeedNames, &bits)) {
         return false;
      }
      out->speeds = bits;
   } else if (strcmp(key, RUXLOC_KEY_AUTOCLEAN) == 0) {
      char *end = nullptr;
      errno = 0;
      long flag = strtol(v, &end, 10);
      if (!isdigit((unsigned char)*v) || *end != '\0' || errno != 0) {
         return false;
      }
      out->flags = (out->flags & ~RUXLOC_FLAG_AUTOCLEAN) | (flag != 0 ? RUXLOC_FLAG_AUTOCLEAN : 0);
   } else if (strcmp(key, RUXLOC_KEY_KIND) == 0) {
      if (!NameList(v, RuxLocator_KindNames, &bits)) {
         return false;
      }
      out->flags = (out->flags & ~RUXLOC_KIND_MASK) | ((bits << RUXLOC_KIND_SHIFT) & RUXLOC_KIND_MASK);
   } else {
      return false;
   }
   return true;
}

/* Appends the names of table wholly contained in bits, joined by ","; false when none. */
bool
AppendNames(std::string *s, const RuxLocatorName *table, uint32_t bits)
{
   bool any = false;
   for (const RuxLocatorName *row = table; row->name != nullptr; row++) {
      if (row->value != 0 && (bits & row->value) == row->value) {
         *s += any ? "," : "";
         *s += row->name;
         any = true;
      }
   }
   return any;
}

void
AppendPair(std::string *s, const char *key, const std::string &value, bool escape)
{
   if (!s->empty()) {
      *s += ' ';
   }
   *s += key;
   *s += ':';
   for (char c : value) {
      if (escape && (c == '\\' || IsSpace(c))) {
         *s += '\\';
      }
      *s += c;
   }
}

std::string
Hex(uint64_t v)
{
   char b[24];
   snprintf(b, sizeof b, "%llx", (unsigned long long)v);
   return b;
}

}  // namespace

bool
RuxClient_ParseLocator(char *text, RuxDeviceLocator *out)
{
   memset(out, 0, sizeof *out);
   uint32_t vendor = 0;
   uint32_t product = 0;
   uint32_t info = 0;
   bool ok = true;
   if (!ParseShortForm(text, &vendor, &product)) {
      char *p = text;
      while (ok) {
         while (IsSpace(*p)) {
            p++;
         }
         if (*p == '\0') {
            break;
         }
         char *key = p;
         while (*p != '\0' && *p != ':' && !IsSpace(*p)) {
            p++;
         }
         char *keyEnd = p;
         while (IsSpace(*p)) {
            p++;
         }
         if (*p != ':' || keyEnd == key) {
            ok = false;
            break;
         }
         p++;
         while (IsSpace(*p)) {
            p++;
         }
         /* The value is unescaped in place; w never passes p. */
         char *value = p;
         char *w = p;
         while (*p != '\0' && !IsSpace(*p)) {
            if (*p == '\\' && p[1] != '\0') {
               p++;
            }
            *w++ = *p++;
         }
         bool more = *p != '\0';
         char *next = more ? p + 1 : p;
         *keyEnd = '\0';
         *w = '\0';
         if (w == value) {
            ok = false;
            break;
         }
         ok = TakePair(key, value, out, &vendor, &product, &info);
         p = next;
      }
   }
   uint32_t kind = (out->flags & RUXLOC_KIND_MASK) >> RUXLOC_KIND_SHIFT;
   out->id = (uint64_t)(vendor << 16 | product) |
             (kind == RUXLOC_KIND_VIRTUAL ? (uint64_t)info << 32 : 0);
   return ok;
}

bool
RuxClient_ParseLocatorConst(const char *text, RuxDeviceLocator *out)
{
   char *copy = strdup(text);
   if (copy == nullptr) {
      memset(out, 0, sizeof *out);
      return false;
   }
   bool ok = RuxClient_ParseLocator(copy, out);
   free(copy);
   return ok;
}

char *
RuxClient_FormatLocator(const RuxDeviceLocator *l)
{
   std::string s;
   std::string name(l->name, strnlen(l->name, RUXLOC_TEXT_FIELD));
   std::string host(l->host, strnlen(l->host, RUXLOC_TEXT_FIELD));
   if (!name.empty()) {
      AppendPair(&s, RUXLOC_KEY_NAME, name, true);
   }
   if (((l->id >> 16) & 0xFFFF) != 0) {
      AppendPair(&s, RUXLOC_KEY_VENDOR, Hex((l->id >> 16) & 0xFFFF), false);
   }
   if ((l->id & 0xFFFF) != 0) {
      AppendPair(&s, RUXLOC_KEY_PRODUCT, Hex(l->id & 0xFFFF), false);
   }
   if ((l->flags & (RUXLOC_KIND_VIRTUAL << RUXLOC_KIND_SHIFT)) != 0) {
      AppendPair(&s, RUXLOC_KEY_INFO, Hex((l->id >> 32) & 0x1FFFFFFF), false);
   }
   uint32_t count = l->path & 0xF;
   if (count == RUXLOC_PATH_INVALID) {
      AppendPair(&s, RUXLOC_KEY_PATH, RUXLOC_INVALID_PATH, false);
   } else if (count > RUXLOC_PATH_MAX_COMPONENTS) {
      AppendPair(&s, RUXLOC_KEY_PATH, "0x" + Hex(l->path), false);
   } else if (count != 0) {
      std::string path;
      for (uint32_t i = 0; i < count; i++) {
         path += (i > 0 ? "/" : "") + std::to_string((l->path >> (4 + 4 * i)) & 0xF);
      }
      AppendPair(&s, RUXLOC_KEY_PATH, path, false);
   }
   if (!host.empty()) {
      AppendPair(&s, RUXLOC_KEY_HOST, host, true);
   }
   std::string names;
   if (AppendNames(&names, RuxLocator_SpeedNames, l->speeds)) {
      AppendPair(&s, RUXLOC_KEY_SPEED, names, false);
   }
   names.clear();
   if (AppendNames(&names, RuxLocator_FamilyNames, l->families)) {
      AppendPair(&s, RUXLOC_KEY_FAMILY, names, false);
   }
   if ((l->flags & RUXLOC_FLAG_AUTOCLEAN) != 0) {
      AppendPair(&s, RUXLOC_KEY_AUTOCLEAN, "1", false);
   }
   names.clear();
   if (AppendNames(&names, RuxLocator_KindNames,
                   (l->flags & RUXLOC_KIND_MASK) >> RUXLOC_KIND_SHIFT)) {
      AppendPair(&s, RUXLOC_KEY_KIND, names, false);
   }
   return strdup(s.c_str());
}

char *
RuxClient_FormatLocatorPlace(const RuxDeviceLocator *l)
{
   RuxDeviceLocator place;
   memset(&place, 0, sizeof place);
   place.path = l->path;
   place.flags = l->flags & RUXLOC_KIND_MASK;
   memcpy(place.host, l->host, sizeof place.host);
   place.host[RUXLOC_TEXT_FIELD - 1] = '\0';
   if ((l->flags & RUXLOC_KIND_MASK) >> RUXLOC_KIND_SHIFT == RUXLOC_KIND_VIRTUAL) {
      place.id = l->id;
   }
   return RuxClient_FormatLocator(&place);
}
