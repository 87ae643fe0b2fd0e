/*
 * netFilter_fuzz.cpp --
 *
 *    The adapters' packet filter over frames from outside: each input
 *    builds a rule set from its first bytes and then checks the rest as one
 *    frame in both directions, the frame copied into a buffer of exactly
 *    its length so that a read past it is seen.
 *
 *    Byte layout: default action, rule count (mod 9), per rule 16 bytes
 *    (action, direction mod 3, protocol (0xFF: any), address pairs (mod 3),
 *    a 4-byte address and a prefix length, local range low and high,
 *    remote range low and high: a range of 0-0 means none), then the frame.
 */
#include <cstdint>
#include <cstring>
#include <memory>

#include "qor/ethernet/netFilter.h"

namespace {

uint16_t
Word(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

void
NoLog(const uint8_t *, size_t)
{
}

void
NoLogOther(uint16_t, const uint8_t *, size_t)
{
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = [] {
      NetFilterDropLogs logs{NoLog, NoLog, NoLog, NoLogOther};
      NetFilter_SetDropLogs(&logs);
      return true;
   }();
   (void)quiet;
   if (size < 2) {
      return 0;
   }
   NetFilter *f = new NetFilter();
   f->defaultAction = data[0] & 1;
   size_t rules = data[1] % 9;
   size_t at = 2;
   for (size_t r = 0; r < rules && at + 16 <= size; r++, at += 16) {
      const uint8_t *p = data + at;
      NetFilterRule rule{};
      rule.action = p[0] & 1;
      rule.direction = p[1] % 3;
      rule.protocol = p[2] == 0xFF ? (uint16_t)NETFILTER_ANY_PROTOCOL : (uint16_t)p[2];
      std::vector<NetFilterAddress> set;
      for (int i = 0; i < p[3] % 3; i++) {
         uint32_t value;
         memcpy(&value, p + 4, 4);
         uint32_t prefix = p[8] % 33;
         uint32_t mask = prefix == 0 ? 0 : __builtin_bswap32(0xFFFFFFFFu << (32 - prefix));
         set.push_back({value & mask, mask});
      }
      rule.addressSet = (uint32_t)f->addressSets.size();
      f->addressSets.push_back(set);
      if (Word(p + 9) != 0 || Word(p + 11) != 0) {
         rule.localPorts.push_back({Word(p + 9), Word(p + 11)});
      }
      if (Word(p + 13) != 0 || p[15] != 0) {
         rule.remotePorts.push_back({Word(p + 13), (uint16_t)(p[15] << 8 | 0xFF)});
      }
      f->rules.push_back(std::move(rule));
   }
   NetFilter_Install(0, f);
   size_t length = size - at;
   std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
   memcpy(frame.get(), data + at, length);
   (void)NetFilter_CheckOutgoing(0, frame.get(), length);
   (void)NetFilter_CheckIncoming(0, frame.get(), length);
   NetFilter_FreeAll();
   return 0;
}
