/*
 * irq.h --
 *
 *    Interrupt outputs of the devices and the interrupt controller that
 *    takes them. A legacy device names an ISA line; a PCI device names its
 *    function, whose level goes to the PCI bus (the handler the bus sets
 *    when it is created, Irq_SetPciLevelHandler) and through the bus's
 *    routing to its interrupt callback (Irq_RouteInput when the platform
 *    devices are created). The controller here records what the guest's controllers
 *    would see: a level per ISA line, per PCI function and per routing
 *    index, and the newest IRQ_EVENTS_KEPT outputs (levels and edge
 *    pulses) in order.
 */
#pragma once

#include <cstdint>
#include <vector>

struct PciFunction;

enum { IRQ_NO_LINE = 255, IRQ_ISA_LINES = 16, IRQ_ROUTES = 256, IRQ_EVENTS_KEPT = 4096 };

/* A device's interrupt state: its current level and, for a PCI function, the function. */
struct IrqState {
   uint32_t level;
   PciFunction *function;
};

/* Drives a level-held output: the function's when state has one, else ISA line. */
void Irq_SetLevel(uint32_t line, IrqState *state, uint32_t level);
/* Raises one edge-triggered request on an ISA line. */
void Irq_Pulse(uint32_t line);
/* Raises a legacy device's line once (an edge request; counted by Irq_PulseCount). */
void Irq_Raise(uint32_t line);

/*
 * The PCI bus's delivery of a function's level (function, level); until a
 * bus sets one a function's level is only recorded here.
 */
typedef void (*IrqPciLevelFn)(PciFunction *function, uint32_t level);
void Irq_SetPciLevelHandler(IrqPciLevelFn handler);

/* The PCI bus's interrupt callback: (data, routing index, level). */
void Irq_RouteInput(void *data, uint32_t index, uint32_t level);

/* What the controller saw. */
struct IrqEvent {
   int kind;                    // 0 ISA level, 1 ISA pulse, 2 routed level
   uint32_t line;               // ISA line or routing index
   uint32_t level;
};
uint32_t Irq_IsaLevel(uint32_t line);
uint32_t Irq_RouteLevel(uint32_t index);
uint32_t Irq_FunctionLevel(const PciFunction *function);
uint32_t Irq_PulseCount(uint32_t line);
/* The newest IRQ_EVENTS_KEPT events since Irq_Reset, oldest first. */
std::vector<IrqEvent> Irq_Events(void);
void Irq_Reset(void);
