/*
 * msgSize.cpp --
 *
 *    Byte counts as short texts: "0 bytes", "1 byte", "1.5 KB", "1024 MB".
 *    A scaled value within 0.01 of a whole number is shown whole; others
 *    with one decimal. Msg_FormatSizeInBytes gives the localized texts,
 *    Util_FormatSizeInBytes the same in English without identifiers.
 */
#include "user/msg.h"
#include "user/util.h"

#include "misc/mem.h"
#include "string/str.h"

#include <cmath>
#include <cstdlib>

namespace {
struct MsgSizeUnit {
   uint64_t threshold;     /* the row applies from here up */
   int shift;              /* the value is divided by 2^shift */
   const char *message;    /* the localizable unit text */
   const char *plain;      /* the same without identifier */
};
} // namespace

static const MsgSizeUnit msgSizeUnits[] = {
   {1ULL << 40, 40, "@&!*@*@(msg.msg.terabyte.abbreviation)%s TB", "%s TB"},
   {1ULL << 30, 30, "@&!*@*@(msg.msg.gigabyte.abbreviation)%s GB", "%s GB"},
   {1ULL << 20, 20, "@&!*@*@(msg.msg.megabyte.abbreviation)%s MB", "%s MB"},
   {1ULL << 10, 10, "@&!*@*@(msg.msg.kilobyte.abbreviation)%s KB", "%s KB"},
   {2, 0, "@&!*@*@(msg.msg.byte.twoOrMore)%s bytes", "%s bytes"},
   {1, 0, "@&!*@*@(msg.msg.byte.one)%s byte", "%s byte"},
   {0, 0, "@&!*@*@(msg.msg.byte.zero)%s bytes", "%s bytes"},
};

char *
MsgFormatDecimal(double value, unsigned decimals)
{
   char format[16];
   Str_FormatToBuffer(format, sizeof format, "%%.%uf", decimals);
   char text[64];
   Str_FormatToBuffer(text, sizeof text, format, value);
   return MEM_STRDUP_OR_DIE(text);
}

/* The row of a count and the count's number text in that row. */
static const MsgSizeUnit *
MsgSizeText(uint64_t size, char **number)
{
   const MsgSizeUnit *unit = &msgSizeUnits[0];
   while (size < unit->threshold) {
      unit++;
   }
   double x = (double)size / (double)(1ULL << unit->shift);
   double rounded = std::floor(x + 0.5);
   if (std::fabs(x - rounded) <= 0.01) {
      *number = MsgFormatDecimal(rounded, 0);
   } else {
      *number = MsgFormatDecimal(x, unit->shift > 0 ? 1 : 0);
   }
   return unit;
}

char *
Msg_FormatSizeInBytes(uint64_t size)
{
   char *number;
   const MsgSizeUnit *unit = MsgSizeText(size, &number);
   char *text = Msg_FormatAlloc(unit->message, number);
   free(number);
   return text;
}

char *
Util_FormatSizeInBytes(uint64_t size)
{
   char *number;
   const MsgSizeUnit *unit = MsgSizeText(size, &number);
   char *text = Str_FormatAllocOrDie(nullptr, unit->plain, number);
   free(number);
   return text;
}
