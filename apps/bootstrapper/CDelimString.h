/*
 * CDelimString.h --
 *
 *    A delimited list held as one string: scanning it item by item
 *    (double quotes protect a delimiter inside an item) and adding items.
 *    A caller loops: First; while !AtEnd(): use the item, then Next.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

class CDelimString {
public:
   CDelimString() = default;
   explicit CDelimString(const CString &text) : text_(text) {}
   explicit CDelimString(const char16_t *text) : text_(text != nullptr ? text : u"") {}

   void First(CString &item, bool skipEmpty = true, char16_t delimiter = u',');
   void Next(CString &item);
   bool AtEnd() const { return atEnd_ != 0; }

   /* Adds item (put between quotes when it holds the delimiter and does
    * not start with a quote); Append returns the index where it starts. */
   int32_t Append(const CString &item, char16_t delimiter = u',');
   int32_t Append(char16_t item, char16_t delimiter = u',');
   void Prepend(const CString &item, char16_t delimiter = u',');

   /* The item as callers use it: white space trimmed from both ends, then
    * double quotes from the end and the start. */
   static CString Clean(const CString &item);

   const CString &GetText() const { return text_; }

private:
   void RawItem(CString &item);
   static CString Protect(const CString &item, char16_t delimiter);

   CString text_;
   int32_t position_ = 0;
   char16_t delimiter_ = u',';
   uint32_t atEnd_ = 0;
   uint8_t skipEmpty_ = 1;
};
