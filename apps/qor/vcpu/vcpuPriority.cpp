/*
 * vcpuPriority.cpp --
 *
 *    The virtual-CPU priority level (contract in vcpuPriority.h).
 */
#include "qor/vcpu/vcpuPriority.h"

#include <atomic>

namespace {

std::atomic<int> level{0};
std::atomic<bool> enabled{true};

}  // namespace

void
Vcpu_AdjustPriority(bool raise)
{
   if (!enabled.load()) {
      return;
   }
   if (raise) {
      level.fetch_add(1);
      return;
   }
   // A failed exchange loads the current level into v, so the test against 0 runs again on it: two
   // threads lowering from 1 end at 0, not at -1.
   int v = level.load();
   while (v > 0 && !level.compare_exchange_weak(v, v - 1)) {
   }
}

int
Vcpu_PriorityLevel(void)
{
   return level.load();
}

void
Vcpu_SetPriorityAdjustEnabled(bool on)
{
   enabled.store(on);
   if (!on) {
      level.store(0);
   }
}
