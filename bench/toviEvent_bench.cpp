// deps: pq_tovi pq_rdebugComm
/*
 * toviEvent_bench.cpp --
 *
 *    A load-DLL event body converted into an event (hex decoding, then the
 *    rdebugComm reader) against the hex decoding of the same digits alone
 *    (the pair): the reader should cost no more than the decoding.
 */
#include "lib/tovi/toviInt.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void
Field(std::vector<uint8_t> *m, const void *data, uint16_t size)
{
   m->push_back(static_cast<uint8_t>(size));
   m->push_back(static_cast<uint8_t>(size >> 8));
   const auto *p = static_cast<const uint8_t *>(data);
   m->insert(m->end(), p, p + size);
}

template <typename T>
void
Field(std::vector<uint8_t> *m, T value)
{
   Field(m, &value, sizeof value);
}

/* The digits of a load-DLL message with an 8-byte time stamp. */
std::string
LoadDllBody()
{
   std::vector<uint8_t> m;
   Field<uint8_t>(&m, 1);
   Field<uint64_t>(&m, 0x7c901230);
   Field<uint64_t>(&m, 123456789);
   Field<uint8_t>(&m, 0);
   Field<uint32_t>(&m, LOAD_DLL_DEBUG_EVENT);
   Field<uint32_t>(&m, 1234);
   Field<uint32_t>(&m, 5678);
   Field<uint64_t>(&m, 0x44);
   Field<uint64_t>(&m, 0x7c800000);
   Field<uint32_t>(&m, 0);
   Field<uint32_t>(&m, 0);
   Field<uint64_t>(&m, 0x6000);
   Field<uint16_t>(&m, 1);
   const uint8_t stamp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   Field(&m, stamp, sizeof stamp);
   Field<uint64_t>(&m, sizeof stamp);
   static const char kDigits[] = "0123456789abcdef";
   std::string hex;
   for (uint8_t b : m) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
   }
   return hex;
}

void
BM_convert_pq(benchmark::State &state)
{
   std::string body = LoadDllBody();
   for (auto _ : state) {
      RDebugCommEvent *event = nullptr;
      if (TOVIWinConvertRawEvent(body.c_str(), static_cast<uint32_t>(body.size()), &event) != 0) {
         state.SkipWithError("conversion failed");
         break;
      }
      benchmark::DoNotOptimize(event->u.loadDll.baseOfDll);
      RDebugComm_FreeEvent(event);
   }
}

void
BM_convert_ref(benchmark::State &state)
{
   std::string body = LoadDllBody();
   std::vector<uint8_t> out(body.size() / 2);
   for (auto _ : state) {
      TOVIUtil_HexArrayToString(body.c_str(), static_cast<uint32_t>(out.size()), out.data());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
}

} // namespace

BENCHMARK(BM_convert_pq)->Name("convert/pq");
BENCHMARK(BM_convert_ref)->Name("convert/ref");
