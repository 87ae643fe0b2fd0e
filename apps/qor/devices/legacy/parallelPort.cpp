/*
 * parallelPort.cpp --
 *
 *    The parallel ports' placement (contract in parallelPort.h).
 */
#include "qor/devices/legacy/parallelPort.h"

#include <cstdlib>

#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"

namespace {

int
ParallelAccess(void *, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   if ((direction & IOPORT_DIR_READ) != 0) {
      *static_cast<uint32_t *>(value) = IOPort_AllOnes(size);
   }
   return 1;
}

}  // namespace

ParallelPort *
Parallel_Create(uint32_t number)
{
   ParallelPort *p = static_cast<ParallelPort *>(calloc(1, sizeof *p));
   if (p != nullptr) {
      p->number = number;
      p->line = PARALLEL_NO_LINE;
   }
   return p;
}

void
Parallel_Destroy(ParallelPort *port)
{
   if (port != nullptr) {
      Parallel_Unmap(port);
      free(port);
   }
}

void
Parallel_Map(ParallelPort *port, uint16_t base, uint32_t line, uint32_t mode)
{
   Parallel_Unmap(port);
   port->base = base;
   port->line = line;
   port->mode = mode;
   for (uint16_t i = 0; i < PARALLEL_PORT_COUNT; i++) {
      IOPort_Register((uint16_t)(base + i), ParallelAccess, port, "parallel", 0, nullptr,
                      Main_GetPollLock());
   }
   Log_Message("Parallel %u at 0x%x, line %u, mode %u.\n", port->number + 1, base, line, mode);
}

void
Parallel_Unmap(ParallelPort *port)
{
   if (port->base != 0) {
      IOPort_Unregister(port->base, PARALLEL_PORT_COUNT);
   }
   port->base = 0;
   port->line = PARALLEL_NO_LINE;
   port->mode = 0;
}
