/*
 * CDelimString.cpp --
 *
 *    Scanning and building delimited lists.
 */
#include "bootstrapper/CDelimString.h"

namespace {

bool
IsEmptyItem(const CString &item)
{
   return item.empty() || item == u"\"\"";
}

}  // namespace

void
CDelimString::First(CString &item, bool skipEmpty, char16_t delimiter)
{
   position_ = text_.empty() ? -1 : 0;
   delimiter_ = delimiter;
   skipEmpty_ = skipEmpty ? 1 : 0;
   atEnd_ = 0;
   Next(item);
}

void
CDelimString::Next(CString &item)
{
   RawItem(item);
   while (skipEmpty_ && position_ != -1 && IsEmptyItem(item)) {
      RawItem(item);
   }
   if (position_ == -1 && IsEmptyItem(item)) {
      atEnd_ = 1;
   }
}

void
CDelimString::RawItem(CString &item)
{
   item.clear();
   if (position_ < 0) {
      position_ = -1;
      return;
   }
   size_t at = static_cast<size_t>(position_);
   while (at < text_.size() && (text_[at] == u' ' || text_[at] == u'\t')) {
      at++;
   }
   bool quoted = false;
   size_t end = at;
   for (; end < text_.size(); end++) {
      if (text_[end] == u'"') {
         quoted = !quoted;
      } else if (text_[end] == delimiter_ && !quoted) {
         break;
      }
   }
   item = text_.substr(at, end - at);
   position_ = end < text_.size() ? static_cast<int32_t>(end + 1) : -1;
}

CString
CDelimString::Clean(const CString &item)
{
   return CStr::Trim(CStr::Trim(item, u" \t\r\n\v\f"), u"\"");
}

CString
CDelimString::Protect(const CString &item, char16_t delimiter)
{
   if (item.find(delimiter) != CString::npos && (item.empty() || item[0] != u'"')) {
      return u"\"" + CStr::Remove(item, u'"') + u"\"";
   }
   return item;
}

int32_t
CDelimString::Append(const CString &item, char16_t delimiter)
{
   CString protectedItem = Protect(item, delimiter);
   if (!text_.empty() && text_.back() != delimiter) {
      text_.push_back(delimiter);
   }
   int32_t start = static_cast<int32_t>(text_.size());
   text_ += protectedItem;
   return start;
}

int32_t
CDelimString::Append(char16_t item, char16_t delimiter)
{
   return Append(CString(1, item), delimiter);
}

void
CDelimString::Prepend(const CString &item, char16_t delimiter)
{
   CString protectedItem = Protect(item, delimiter);
   text_ = text_.empty() ? protectedItem : protectedItem + delimiter + text_;
}
