/*
 * helpLink.cpp --
 *
 *    Help-topic addresses (helpLink.h): the topic's number on the
 *    product's help site, and on request the product's details, every
 *    text escaped for a query.
 */
#include "user/helpLink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "productState/productState.h"

namespace {

const char kHelpBase[] = "https://www.pelqar.com/info?id=";

/* Query-component escaping: unreserved characters stay, others become %XX. */
std::string
Escape(const char *text)
{
   static const char kHex[] = "0123456789ABCDEF";
   std::string out;
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
      if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
          strchr("-._~", *p) != nullptr) {
         out += static_cast<char>(*p);
      } else {
         out += '%';
         out += kHex[*p >> 4];
         out += kHex[*p & 0xF];
      }
   }
   return out;
}

} // namespace

char *
HelpLink_Build(int32_t key, bool withDetails)
{
   if (key <= 0) {
      return nullptr;
   }
   std::string link = kHelpBase + std::to_string(key);
   if (withDetails) {
      link += "&product=" + Escape(ProductState_GetName()) +
              "&version=" + Escape(ProductState_GetVersion()) +
              "&build=" + std::to_string(ProductState_GetBuildNumber());
   }
   return strdup(link.c_str());
}
