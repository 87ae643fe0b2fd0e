// Fuzz target: the readers of the debug stub's replies ("m", "p", "g",
// monitor output, position, process list, thread information) on an
// arbitrary NUL-terminated reply in a heap block of exactly its size.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/tovi/toviInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 1 << 16) {
      return 0;
   }
   std::unique_ptr<char[]> reply(new char[size + 1]);
   memcpy(reply.get(), data, size);
   reply[size] = '\0';
   const char *r = reply.get();

   uint32_t count = size > 0 ? data[0] * 2u : 0;
   std::unique_ptr<uint8_t[]> mem(new uint8_t[count > 0 ? count : 1]);
   uint32_t n;
   bool ended;
   (void)TOVICommParseMemoryReply(r, count, mem.get(), &n, &ended);
   uint64_t v, w;
   (void)TOVICommParseRegisterReply(r, &v);
   uint64_t regs[TOVI_REGISTER_COUNT];
   FLOATING_SAVE_AREA fp{};
   (void)TOVICommParseAllRegistersReply(r, regs, &fp);
   std::unique_ptr<char[]> out(new char[TOVI_MONITOR_OUTPUT_SIZE]);
   (void)TOVICommParseMonitorOutput(r, out.get());
   char name[16];
   (void)TOVICommParseProcessEntry(r, &v, name, sizeof name);
   TOVIPosition pos;
   (void)TOVICommParsePosition(r, &pos);
   (void)TOVICommParseThreadInfo(r, &v, &w);
   (void)TOVICommParseHexNumber(r, &v);
   (void)TOVICommParseDecimalNumber(r, &v);
   return 0;
}
