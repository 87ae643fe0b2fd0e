/*
 * serialPort.cpp --
 *
 *    The serial ports' placement (contract in serialPort.h).
 */
#include "qor/devices/legacy/serialPort.h"

#include <cstdlib>

#include "log/log.h"
#include "qor/device.h"
#include "qor/devices/ioPort.h"

namespace {

int
SerialAccess(void *, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   if ((direction & IOPORT_DIR_READ) != 0) {
      *static_cast<uint32_t *>(value) = IOPort_AllOnes(size);
   }
   return 1;
}

}  // namespace

SerialPort *
Serial_Create(uint32_t number)
{
   SerialPort *p = static_cast<SerialPort *>(calloc(1, sizeof *p));
   if (p != nullptr) {
      p->number = number;
      p->line = SERIAL_NO_LINE;
   }
   return p;
}

void
Serial_Destroy(SerialPort *port)
{
   if (port != nullptr) {
      Serial_Unmap(port);
      free(port);
   }
}

void
Serial_Map(SerialPort *port, uint16_t base, uint32_t line)
{
   Serial_Unmap(port);
   port->base = base;
   port->line = line;
   for (uint16_t i = 0; i < SERIAL_PORT_COUNT; i++) {
      IOPort_Register((uint16_t)(base + i), SerialAccess, port, "serial", 0, nullptr,
                      Main_GetPollLock());
   }
   Log_Message("Serial %u at 0x%x, line %u.\n", port->number + 1, base, line);
}

void
Serial_Unmap(SerialPort *port)
{
   if (port->base != 0) {
      IOPort_Unregister(port->base, SERIAL_PORT_COUNT);
   }
   port->base = 0;
   port->line = SERIAL_NO_LINE;
}
