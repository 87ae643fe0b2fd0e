/*
 * irq.cpp --
 *
 *    The devices' interrupt outputs and the recording interrupt controller
 *    (contract in irq.h). Outputs are driven on the device thread; the
 *    record is guarded for readers on other threads.
 */
#include "qor/deviceCore/irq.h"

#include <atomic>
#include <map>
#include <mutex>

#include "log/log.h"

namespace {

std::mutex irqLock;
uint32_t isaLevels[IRQ_ISA_LINES];
uint32_t isaPulses[IRQ_ISA_LINES];
uint32_t routeLevels[IRQ_ROUTES];
/*
 * The level of each PCI function that drove one: a table of the first
 * kFunctionsKept functions seen, whose entries stay once made (a function
 * finds its own without the lock), and a map for any beyond them.
 */
constexpr int kFunctionsKept = 64;
struct FunctionLevel {
   std::atomic<const PciFunction *> function;
   std::atomic<uint32_t> level;
};
FunctionLevel functionTable[kFunctionsKept];
std::atomic<int> functionsInTable{0};
std::map<const PciFunction *, uint32_t> moreFunctionLevels;   // under irqLock
/*
 * The newest IRQ_EVENTS_KEPT events, a ring: a machine that runs for long
 * raises interrupts without end, so the record keeps a window of them.
 */
IrqEvent events[IRQ_EVENTS_KEPT];
uint64_t eventsRecorded;   // since Irq_Reset; the next goes to this count's slot
/* Set by the PCI bus's creation on the main thread, before any of its functions drives a level. */
IrqPciLevelFn pciLevelHandler = nullptr;

/* The table's entry of function, or NULL. */
FunctionLevel *
TableEntry(const PciFunction *function)
{
   int n = functionsInTable.load(std::memory_order_acquire);
   for (int i = 0; i < n; i++) {
      if (functionTable[i].function.load(std::memory_order_relaxed) == function) {
         return &functionTable[i];
      }
   }
   return nullptr;
}

/* Records the level of a function. */
void
SetFunctionLevel(const PciFunction *function, uint32_t level)
{
   FunctionLevel *e = TableEntry(function);
   if (e == nullptr) {
      std::lock_guard<std::mutex> g(irqLock);
      e = TableEntry(function);   // another thread may have added it meanwhile
      if (e == nullptr) {
         int n = functionsInTable.load(std::memory_order_relaxed);
         if (n == kFunctionsKept) {
            moreFunctionLevels[function] = level;
            return;
         }
         e = &functionTable[n];
         e->function.store(function, std::memory_order_relaxed);
         e->level.store(level, std::memory_order_relaxed);
         functionsInTable.store(n + 1, std::memory_order_release);
         return;
      }
   }
   e->level.store(level, std::memory_order_relaxed);
}

/* Records one event; irqLock held. */
void
Record(int kind, uint32_t line, uint32_t level)
{
   events[eventsRecorded++ % IRQ_EVENTS_KEPT] = {kind, line, level};
}

}  // namespace

void
Irq_SetLevel(uint32_t line, IrqState *state, uint32_t level)
{
   level = level != 0 ? 1 : 0;
   if (state != nullptr) {
      state->level = level;
      if (state->function != nullptr) {
         SetFunctionLevel(state->function, level);
         if (pciLevelHandler != nullptr) {
            pciLevelHandler(state->function, level);
         }
         return;
      }
   }
   if (line >= IRQ_ISA_LINES) {
      return;   // a device without a line
   }
   std::lock_guard<std::mutex> g(irqLock);
   isaLevels[line] = level;
   Record(0, line, level);
}

void
Irq_SetPciLevelHandler(IrqPciLevelFn handler)
{
   pciLevelHandler = handler;
}

void
Irq_Pulse(uint32_t line)
{
   if (line >= IRQ_ISA_LINES) {
      return;
   }
   std::lock_guard<std::mutex> g(irqLock);
   isaPulses[line]++;
   Record(1, line, 1);
}

void
Irq_Raise(uint32_t line)
{
   Irq_Pulse(line);
}

void
Irq_RouteInput(void *, uint32_t index, uint32_t level)
{
   if (index >= IRQ_ROUTES) {
      return;
   }
   std::lock_guard<std::mutex> g(irqLock);
   routeLevels[index] = level;
   Record(2, index, level);
}

uint32_t
Irq_IsaLevel(uint32_t line)
{
   std::lock_guard<std::mutex> g(irqLock);
   return line < IRQ_ISA_LINES ? isaLevels[line] : 0;
}

uint32_t
Irq_RouteLevel(uint32_t index)
{
   std::lock_guard<std::mutex> g(irqLock);
   return index < IRQ_ROUTES ? routeLevels[index] : 0;
}

uint32_t
Irq_FunctionLevel(const PciFunction *function)
{
   if (const FunctionLevel *e = TableEntry(function)) {
      return e->level.load(std::memory_order_relaxed);
   }
   std::lock_guard<std::mutex> g(irqLock);
   auto it = moreFunctionLevels.find(function);
   return it == moreFunctionLevels.end() ? 0 : it->second;
}

uint32_t
Irq_PulseCount(uint32_t line)
{
   std::lock_guard<std::mutex> g(irqLock);
   return line < IRQ_ISA_LINES ? isaPulses[line] : 0;
}

std::vector<IrqEvent>
Irq_Events(void)
{
   std::lock_guard<std::mutex> g(irqLock);
   uint64_t first = eventsRecorded > IRQ_EVENTS_KEPT ? eventsRecorded - IRQ_EVENTS_KEPT : 0;
   std::vector<IrqEvent> out;
   out.reserve((size_t)(eventsRecorded - first));
   for (uint64_t i = first; i < eventsRecorded; i++) {
      out.push_back(events[i % IRQ_EVENTS_KEPT]);
   }
   return out;
}

void
Irq_Reset(void)
{
   std::lock_guard<std::mutex> g(irqLock);
   for (uint32_t i = 0; i < IRQ_ISA_LINES; i++) {
      isaLevels[i] = 0;
      isaPulses[i] = 0;
   }
   for (auto &r : routeLevels) {
      r = 0;
   }
   functionsInTable.store(0, std::memory_order_release);
   for (FunctionLevel &e : functionTable) {
      e.function.store(nullptr, std::memory_order_relaxed);
      e.level.store(0, std::memory_order_relaxed);
   }
   moreFunctionLevels.clear();
   eventsRecorded = 0;
}
