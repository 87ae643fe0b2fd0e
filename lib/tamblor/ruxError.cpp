/*
 * ruxError.cpp --
 *
 *    Texts of the automation API's error codes (tamblor/ruxError.h): each
 *    code's text is made once and kept.
 */
#include "tamblor/ruxError.h"

#include <mutex>
#include <string>
#include <unordered_map>

const char *
Rux_GetErrorText(uint32_t low, uint32_t high)
{
   if (high == 0 && low == 0) {
      return "@&!*@*@(msg.rux.ok)The operation was successful";
   }
   static std::mutex lock;
   static auto *kept = new std::unordered_map<uint64_t, std::string>();
   uint64_t code = (uint64_t)high << 32 | low;
   std::lock_guard<std::mutex> guard(lock);
   auto it = kept->find(code);
   if (it == kept->end()) {
      it = kept->emplace(code, "@&!*@*@(msg.rux.unknown)Automation API error " +
                                  std::to_string(code)).first;
   }
   return it->second.c_str();
}
