/*
 * serialPort.h --
 *
 *    The machine's serial ports in their least form: each is placed at a
 *    base with a line (by the super I/O device or from settings) and
 *    answers its eight ports with 0xFF; no UART stands behind it, and
 *    writes are dropped. Device thread, under the poll lock.
 */
#pragma once

#include <cstdint>

struct SerialPort {
   uint32_t number;
   uint16_t base;               /* 0: not placed */
   uint32_t line;               /* 255: none */
};

enum { SERIAL_PORTS = 4, SERIAL_PORT_COUNT = 8, SERIAL_NO_LINE = 255 };

#define SERIAL_SETTING_PRESENT "serial%u.present"
#define SERIAL_SETTING_BASE "serial%u.base"
#define SERIAL_SETTING_LINE "serial%u.irq"

/* A new, unplaced port (freed with Serial_Destroy); NULL when memory runs out. */
SerialPort *Serial_Create(uint32_t number);
void Serial_Destroy(SerialPort *port);
/* Places the port's eight registers at base (moving it when placed elsewhere). */
void Serial_Map(SerialPort *port, uint16_t base, uint32_t line);
void Serial_Unmap(SerialPort *port);
