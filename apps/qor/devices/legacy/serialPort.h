/*
 * serialPort.h --
 *
 *    The machine's serial ports: each is placed at a base with a line (by
 *    the super I/O device or from settings). A port that the machine's
 *    configuration leaves out (serialN.present false) answers its eight
 *    ports with 0xFF and drops writes, as an empty socket does. A present
 *    port is a 16550-style UART: receive and transmit holding registers,
 *    the divisor latch, interrupt enable and identification, line and
 *    modem control and status, and the scratch register.
 *
 *    A present port of the host-device kind (serialN.fileType "device")
 *    opens the paced character back end on the tty named by
 *    serialN.fileName when it is created: the guest's reads of the
 *    receive register take the host's bytes no faster than the line's
 *    rate (10 bit times a character at 115200 / divisor baud), and its
 *    writes of the transmit register go to the tty, the holding register
 *    staying busy for one character time after each. Only one back end of
 *    that kind is open in the process; a second port that names one logs
 *    so and stays unconnected (its output dropped, nothing received).
 *    serialN.startConnected false opens it without reading the host.
 *
 *    Device thread, under the poll lock: the port handlers and the back
 *    end's poll run under it.
 */
#pragma once

#include <cstdint>

struct PacedCharBackend;
struct PacedCharDevice;

struct SerialPort {
   uint32_t number;
   uint16_t base;               /* 0: not placed */
   uint32_t line;               /* 255: none */
   bool present;                /* a UART stands behind the ports */
   /* The UART's registers. */
   uint16_t divisor;
   uint8_t ier, lcr, mcr, fcr, scr;
   bool rxHeld;                 /* rx holds a received character */
   uint8_t rx;
   bool rxSignalled;            /* the line was raised for the held character */
   bool txBusy;                 /* a written character is still on the line */
   bool thrEmptyPending;        /* the transmit-empty interrupt is pending */
   bool txSignalled;            /* the line was raised for it */
   uint64_t txDue;              /* back-end clock: the transmit register is empty again */
   uint64_t perChar;            /* back-end clock units per character at the divisor */
   /* The host side: NULL when unconnected. */
   PacedCharBackend *backend;
   PacedCharDevice *device;
   char *path;
};

enum { SERIAL_PORTS = 4, SERIAL_PORT_COUNT = 8, SERIAL_NO_LINE = 255 };

#define SERIAL_SETTING_PRESENT "serial%u.present"
#define SERIAL_SETTING_BASE "serial%u.base"
#define SERIAL_SETTING_LINE "serial%u.irq"
#define SERIAL_SETTING_KIND "serial%u.fileType"
#define SERIAL_SETTING_NAME "serial%u.fileName"
#define SERIAL_SETTING_START_CONNECTED "serial%u.startConnected"
#define SERIAL_KIND_DEVICE "device"

/* The divisor a port starts with (9600 baud). */
enum { SERIAL_DEFAULT_DIVISOR = 12, SERIAL_CLOCK_BAUD = 115200, SERIAL_BITS_PER_CHAR = 10 };

/*
 * A new, unplaced port (freed with Serial_Destroy); NULL when memory runs
 * out. Reads the port's settings and opens its host back end when they
 * name one (a back end that does not open leaves the port unconnected).
 */
SerialPort *Serial_Create(uint32_t number);
void Serial_Destroy(SerialPort *port);
/* Places the port's eight registers at base (moving it when placed elsewhere). */
void Serial_Map(SerialPort *port, uint16_t base, uint32_t line);
void Serial_Unmap(SerialPort *port);
/* Whether the port's host back end is open. */
bool Serial_IsConnected(const SerialPort *port);
