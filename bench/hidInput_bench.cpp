// deps: pq_qor
/*
 * hidInput_bench.cpp --
 *
 *    A pointer report of two axes and three buttons through the virtual
 *    pointer device (HidInput_PointerReport: the queue emptied, the events
 *    taken from the device's pool, the commit to a listener and the class
 *    handler) against building the same events in a fresh std::vector and
 *    handing it to the same kind of consumer.
 *
 *    pair: pointerReport/pq pointerReport/ref
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "qor/deviceCore/devContainers.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/screenView.h"

namespace {

long consumed;

void
CountList(PoolList *events, void *)
{
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      consumed += static_cast<const HidEvent *>(PoolList_Payload(n))->value;
   }
}

[[gnu::noinline]] void
CountVector(const std::vector<HidEvent> &events)
{
   for (const HidEvent &e : events) {
      consumed += e.value;
   }
}

PointerState
Report(int i)
{
   PointerState s = {};
   s.dx = 1 + (i & 7);
   s.dy = -1 - (i & 3);
   s.left = 1;
   s.middle = i & 1;
   s.right = 1;
   return s;
}

void
BM_PointerReport(benchmark::State &state)
{
   HidInput_BuildUsageTables();
   Topology_Init();
   HidInput_Init();
   HidInput_SetClassHandler(HID_CLASS_POINTER, CountList, nullptr);
   HidInputDevice *device = HidInput_CreateDevice(HID_CLASS_POINTER);
   int i = 0;
   for (auto _ : state) {
      PointerState s = Report(i++);
      benchmark::DoNotOptimize(HidInput_PointerReport(device, &s, HID_FLAG_UI));
   }
   benchmark::DoNotOptimize(consumed);
   HidInput_DestroyDevice(device);
   HidInput_Exit();
   Topology_Exit();
}
BENCHMARK(BM_PointerReport)->Name("pointerReport/pq");

HidEvent
Event(uint32_t kind, uint32_t usage, int32_t value)
{
   HidEvent e;
   HidEvent_Init(&e);
   e.kind = kind;
   e.deviceClass = HID_CLASS_POINTER;
   e.flags = HID_FLAG_UI;
   e.usage = usage;
   e.value = value;
   return e;
}

void
BM_VectorReport(benchmark::State &state)
{
   int i = 0;
   bool wasDown[3] = {};
   for (auto _ : state) {
      PointerState s = Report(i++);
      std::vector<HidEvent> events;
      events.push_back(Event(HID_EVENT_RELATIVE, HID_USAGE_X, s.dx));
      events.push_back(Event(HID_EVENT_RELATIVE, HID_USAGE_Y, s.dy));
      const int32_t down[3] = {s.left, s.middle, s.right};
      const uint32_t usages[3] = {HID_USAGE_BUTTON_1, HID_USAGE_BUTTON_3, HID_USAGE_BUTTON_2};
      for (int b = 0; b < 3; b++) {
         if (down[b] != 0) {
            events.push_back(
               Event(wasDown[b] ? HID_EVENT_HELD : HID_EVENT_PRESSED, usages[b], 1));
         }
         wasDown[b] = down[b] != 0;
      }
      events.push_back(Event(HID_EVENT_END, 0, 0));
      CountVector(events);
   }
   benchmark::DoNotOptimize(consumed);
}
BENCHMARK(BM_VectorReport)->Name("pointerReport/ref");

}  // namespace
