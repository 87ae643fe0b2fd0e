// deps: pq_tamblor
/*
 * ruxHandle_bench.cpp --
 *
 *    The automation client's way into a handle: RuxHandle_Lookup with
 *    RuxHandle_Lock and RuxHandle_Unlock, against an array index with an
 *    uncontended std::recursive_mutex: what the table lock, the checks of
 *    the handle value and the counts cost.
 *
 *    pair: lookup_lock/handle lookup_lock/ref
 */
#include "tamblor/ruxHandle.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

namespace {

const int kHandles = 256;

void
BM_HandleLookupLock(benchmark::State &state)
{
   RuxClient_InitTypes();
   std::vector<RuxHandle> handles;
   for (int i = 0; i < kHandles; i++) {
      handles.push_back(RuxHandle_Alloc(RUX_HANDLETYPE_JOB, nullptr, nullptr, nullptr)->handle);
   }
   size_t i = 0;
   for (auto _ : state) {
      RuxHandleRecord *r = RuxHandle_Lookup(handles[i++ % kHandles], RUX_HANDLETYPE_JOB, nullptr);
      RuxHandle_Lock(r);
      benchmark::DoNotOptimize(r->userContext);
      RuxHandle_Unlock(r);
   }
   for (RuxHandle h : handles) {
      Rux_ReleaseHandle(h);
   }
   RuxHandle_DestroyPending();
}
BENCHMARK(BM_HandleLookupLock)->Name("lookup_lock/handle");

struct Plain {
   std::recursive_mutex lock;
   int64_t value = 0;
};

void
BM_ArrayIndexLock(benchmark::State &state)
{
   std::vector<Plain> records(kHandles);
   size_t i = 0;
   for (auto _ : state) {
      Plain *r = &records[i++ % kHandles];
      r->lock.lock();
      benchmark::DoNotOptimize(r->value);
      r->lock.unlock();
   }
}
BENCHMARK(BM_ArrayIndexLock)->Name("lookup_lock/ref");

}  // namespace
