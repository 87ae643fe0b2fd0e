/*
 * spoolerList.h --
 *
 *    The spooler tests' reading of a printer listing: EnumPrintersW in
 *    its two calls (with the checks of the buffer protocol and of where
 *    the texts lie), each printer as one line of text. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platError.h"
#include "platform/platSpooler.h"

/* A spooler text in UTF-8; the tests' names are ASCII. */
inline std::string
SpoolerTestUtf8(const char16_t *text)
{
   std::string out;
   for (; text != nullptr && *text != u'\0'; text++) {
      out += (char)*text;
   }
   return out;
}

/* The printers of flags as "name attributes share comment|driver|port". */
inline std::vector<std::string>
SpoolerTestList(uint32_t flags)
{
   uint32_t needed = 0, returned = 7;
   if (PlatSpooler_EnumPrinters(flags, nullptr, 2, nullptr, 0, &needed, &returned)) {
      EXPECT_EQ(needed, 0u);
      EXPECT_EQ(returned, 0u);
      return {};
   }
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(returned, 0u);
   std::vector<uint64_t> buffer(needed / 8 + 1);
   uint8_t *bytes = reinterpret_cast<uint8_t *>(buffer.data());
   /* One byte short is still too small, and says the same size. */
   uint32_t again = 0;
   EXPECT_FALSE(PlatSpooler_EnumPrinters(flags, u"", 2, bytes, needed - 1, &again, &returned));
   EXPECT_EQ(again, needed);
   if (!PlatSpooler_EnumPrinters(flags, u"", 2, bytes, needed, &again, &returned)) {
      return {"error " + std::to_string(PlatError_GetLast())};
   }
   std::vector<std::string> out;
   const auto *records = reinterpret_cast<const PlatPrinterInfo2 *>(bytes);
   for (uint32_t i = 0; i < returned; i++) {
      const PlatPrinterInfo2 &r = records[i];
      /* Every text lies inside the buffer, after the records. */
      for (const char16_t *t :
           {r.printerName, r.shareName, r.portName, r.driverName, r.comment, r.location}) {
         EXPECT_GE((const uint8_t *)t, bytes + returned * sizeof(PlatPrinterInfo2));
         EXPECT_LT((const uint8_t *)t, bytes + needed);
      }
      EXPECT_EQ(r.securityDescriptor, nullptr);
      out.push_back(SpoolerTestUtf8(r.printerName) + " " + std::to_string(r.attributes) + " " +
                    SpoolerTestUtf8(r.shareName) + " " + SpoolerTestUtf8(r.comment) + "|" +
                    SpoolerTestUtf8(r.driverName) + "|" + SpoolerTestUtf8(r.portName));
   }
   return out;
}
