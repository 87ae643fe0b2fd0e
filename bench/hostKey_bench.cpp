// deps: pq_qor
/*
 * hostKey_bench.cpp --
 *
 *    Host key strokes through the host key path (the repeat bookkeeping,
 *    the keyboard filter with its built-in bindings, HidInput_KeyReport
 *    and the keyboard class handler into the keyboard controller's key
 *    input) against the same strokes handed to HidInput_KeyReport
 *    directly, with the same class handler.
 *
 *    pair: keyStroke/pq keyStroke/ref
 */
#include <benchmark/benchmark.h>

#include "benchThreads.h"

#include "qor/input/hidInput.h"
#include "qor/input/hostKey.h"
#include "qor/display/inputGlue.h"
#include "qor/input/mksInput.h"

namespace {

/* A press and release of A, then of Left Ctrl. */
const KeyStroke kStrokes[4] = {{0x1E, 1}, {0x1E, 0}, {0x1D, 1}, {0x1D, 0}};

void
Setup(void)
{
   BenchThreads_Setup();
   static bool up = [] {
      (void)InputDisplay_Start();
      Mks_SetUiKind(MKS_UI_WINDOWED);
      return true;
   }();
   (void)up;
}

void
BM_HostKeyPath(benchmark::State &state)
{
   Setup();
   for (auto _ : state) {
      for (const KeyStroke &s : kStrokes) {
         HostKey_Post(&s);
      }
   }
   state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_HostKeyPath)->Name("keyStroke/pq");

void
BM_KeyReportDirect(benchmark::State &state)
{
   Setup();
   HidInputDevice *device = HostKey_Device();
   for (auto _ : state) {
      for (const KeyStroke &s : kStrokes) {
         HidInput_KeyReport(device, &s, HID_FLAG_UI);
      }
   }
   state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_KeyReportDirect)->Name("keyStroke/ref");

}  // namespace
