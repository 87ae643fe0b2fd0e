/*
 * serialPort.cpp --
 *
 *    The serial ports (contract in serialPort.h): their placement, the
 *    UART's registers, and the paced character back end that carries a
 *    present port's bytes to and from a host tty.
 */
#include "qor/devices/legacy/serialPort.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/platHostChar.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/legacy/pacedChar.h"
#include "qor/hostCheck.h"

namespace {

enum {
   REG_DATA = 0,     /* receive / transmit holding; divisor low with DLAB */
   REG_IER = 1,      /* interrupt enable; divisor high with DLAB */
   REG_IIR = 2,      /* identification (read) / FIFO control (write) */
   REG_LCR = 3,
   REG_MCR = 4,
   REG_LSR = 5,
   REG_MSR = 6,
   REG_SCR = 7,

   IER_RX = 0x01,
   IER_TX = 0x02,
   LCR_DLAB = 0x80,
   MCR_DTR = 0x01,
   MCR_RTS = 0x02,
   FCR_ENABLE = 0x01,
   FCR_CLEAR_RX = 0x02,
   IIR_NONE = 0x01,
   IIR_TX_EMPTY = 0x02,
   IIR_RX_DATA = 0x04,
   IIR_FIFOS = 0xC0,
   LSR_DATA_READY = 0x01,
   LSR_TX_EMPTY = 0x20 | 0x40,   /* holding register and shifter */
   /* The modem status a tty without modem lines (a pseudo-terminal) stands for: CTS, DSR, DCD. */
   MSR_NO_LINES = 0xB0,
   MSR_LINES = 0xF0,
};

/* Back-end clock units (the cycle counter) per character at the port's divisor. */
uint64_t
SerialCharTime(uint16_t divisor)
{
   uint64_t mhz = Host_GetCpuMHz();
   if (mhz == 0) {
      mhz = 1000;
   }
   uint64_t latch = divisor != 0 ? divisor : 0x10000;
   return mhz * 1000000u * SERIAL_BITS_PER_CHAR * latch / SERIAL_CLOCK_BAUD;
}

void
SerialSetDivisor(SerialPort *p, uint16_t divisor)
{
   p->divisor = divisor;
   p->perChar = SerialCharTime(divisor);
   if (p->backend != nullptr) {
      PacedChar_SetRate(p->backend, p->perChar);
   }
}

/*
 * Brings the UART's state up to the back end's clock: the next received
 * character into an empty holding register when it is due, the transmit
 * register empty once its character time has passed, and the line raised
 * once for each interrupt the guest enabled.
 */
void
SerialUpdate(SerialPort *p)
{
   if (!p->rxHeld && p->backend != nullptr) {
      uint16_t entry = 0;
      size_t got = 0;
      if (PacedChar_Read(p->backend, &entry, 1, &got) && got == 1) {
         p->rx = (uint8_t)entry;
         p->rxHeld = true;
         p->rxSignalled = false;
      }
   }
   if (p->txBusy && PacedChar_Now() >= p->txDue) {
      p->txBusy = false;
      p->thrEmptyPending = true;
      p->txSignalled = false;
   }
   if (p->line == SERIAL_NO_LINE) {
      return;
   }
   bool raise = false;
   if ((p->ier & IER_RX) != 0 && p->rxHeld && !p->rxSignalled) {
      p->rxSignalled = true;
      raise = true;
   }
   if ((p->ier & IER_TX) != 0 && p->thrEmptyPending && !p->txSignalled) {
      p->txSignalled = true;
      raise = true;
   }
   if (raise) {
      Irq_Raise(p->line);
   }
}

void
SerialTransmit(SerialPort *p, uint8_t byte)
{
   if (p->backend != nullptr && PacedChar_Write(p->backend, &byte, 1) != 1) {
      Log_Message("Serial %u: a character to %s was dropped.\n", p->number + 1, p->path);
   }
   p->txBusy = true;
   p->txDue = PacedChar_Now() + p->perChar;
   p->thrEmptyPending = false;
   p->txSignalled = false;
}

uint8_t
SerialModemStatus(SerialPort *p)
{
   if (p->backend == nullptr) {
      return 0;
   }
   uint32_t lines = 0;
   if (!PacedChar_Query(p->backend, 0, &lines)) {
      return MSR_NO_LINES;
   }
   return (uint8_t)(lines & MSR_LINES);
}

uint8_t
SerialRead(SerialPort *p, uint16_t reg)
{
   SerialUpdate(p);
   bool dlab = (p->lcr & LCR_DLAB) != 0;
   switch (reg) {
   case REG_DATA: {
      if (dlab) {
         return (uint8_t)p->divisor;
      }
      uint8_t v = p->rxHeld ? p->rx : 0;
      p->rxHeld = false;
      p->rxSignalled = false;
      return v;
   }
   case REG_IER:
      return dlab ? (uint8_t)(p->divisor >> 8) : p->ier;
   case REG_IIR: {
      uint8_t fifos = (p->fcr & FCR_ENABLE) != 0 ? IIR_FIFOS : 0;
      if ((p->ier & IER_RX) != 0 && p->rxHeld) {
         return fifos | IIR_RX_DATA;
      }
      if ((p->ier & IER_TX) != 0 && p->thrEmptyPending) {
         p->thrEmptyPending = false;   /* reading the source clears it */
         return fifos | IIR_TX_EMPTY;
      }
      return fifos | IIR_NONE;
   }
   case REG_LCR:
      return p->lcr;
   case REG_MCR:
      return p->mcr;
   case REG_LSR:
      return (uint8_t)((p->rxHeld ? LSR_DATA_READY : 0) | (p->txBusy ? 0 : LSR_TX_EMPTY));
   case REG_MSR:
      return SerialModemStatus(p);
   default:
      return p->scr;
   }
}

void
SerialWrite(SerialPort *p, uint16_t reg, uint8_t v)
{
   bool dlab = (p->lcr & LCR_DLAB) != 0;
   switch (reg) {
   case REG_DATA:
      if (dlab) {
         SerialSetDivisor(p, (uint16_t)((p->divisor & 0xFF00) | v));
      } else {
         SerialTransmit(p, v);
      }
      break;
   case REG_IER:
      if (dlab) {
         SerialSetDivisor(p, (uint16_t)((p->divisor & 0x00FF) | (v << 8)));
      } else {
         uint8_t before = p->ier;
         p->ier = v & 0x0F;
         /* Enabling the transmit interrupt with the register empty makes it pending. */
         if ((before & IER_TX) == 0 && (p->ier & IER_TX) != 0 && !p->txBusy) {
            p->thrEmptyPending = true;
            p->txSignalled = false;
         }
      }
      break;
   case REG_IIR:
      p->fcr = v & 0xC9;
      if ((v & FCR_CLEAR_RX) != 0) {
         p->rxHeld = false;
      }
      break;
   case REG_LCR:
      p->lcr = v;
      break;
   case REG_MCR:
      p->mcr = v & 0x1F;
      if (p->backend != nullptr) {
         uint32_t lines = ((v & MCR_DTR) != 0 ? (uint32_t)HOSTCHAR_DTR : 0u) |
                          ((v & MCR_RTS) != 0 ? (uint32_t)HOSTCHAR_RTS : 0u);
         (void)PacedChar_SetControl(p->backend, (int32_t)lines);
      }
      break;
   case REG_SCR:
      p->scr = v;
      break;
   default:
      break;   /* the status registers are read-only */
   }
   SerialUpdate(p);
}

int
SerialAccess(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
             void *value)
{
   SerialPort *p = static_cast<SerialPort *>(context);
   bool read = (direction & IOPORT_DIR_READ) != 0;
   if (!p->present) {
      if (read) {
         *static_cast<uint32_t *>(value) = IOPort_AllOnes(size);
      }
      return 1;
   }
   uint16_t reg = (uint16_t)(port - p->base);
   if (read) {
      /* A wider read takes the register in its low byte, ones above. */
      *static_cast<uint32_t *>(value) = (IOPort_AllOnes(size) & ~0xFFu) | SerialRead(p, reg);
   } else {
      SerialWrite(p, reg, (uint8_t)*static_cast<uint32_t *>(value));
   }
   return 1;
}

/*
 * The back end's poll, each pass of the loop under the poll lock: the
 * bytes the tty holds go into the ring (a read failure, the peer gone,
 * stops reading the host), and the UART catches up.
 */
void
SerialEvent(void *data, int, uint32_t waiting)
{
   SerialPort *p = static_cast<SerialPort *>(data);
   if (waiting != 0 && p->backend->active != 0 && !PacedChar_HostData(p->backend, 0)) {
      Log_Message("Serial %u: %s does not read; disconnected.\n", p->number + 1, p->path);
      (void)PacedChar_SetActive(p->backend, false);
   }
   SerialUpdate(p);
}

void
SerialStatus(void *data, const char *text)
{
   const SerialPort *p = static_cast<const SerialPort *>(data);
   Log_Message("Serial %u: connected to %s.\n", p->number + 1, text);
}

void
SerialFreeBackend(SerialPort *p)
{
   free(p->backend);
   free(p->device);
   free(p->path);
   p->backend = nullptr;
   p->device = nullptr;
   p->path = nullptr;
}

/* Opens the host back end the port's settings name; the port stays unconnected when none opens. */
void
SerialConnect(SerialPort *p)
{
   char *kind = Config_GetString(SERIAL_KIND_DEVICE, SERIAL_SETTING_KIND, p->number);
   char *name = Config_GetString("", SERIAL_SETTING_NAME, p->number);
   bool device = kind != nullptr && strcasecmp(kind, SERIAL_KIND_DEVICE) == 0;
   bool named = name != nullptr && name[0] != '\0';
   if (!device) {
      Log_Message("Serial %u: the %s back end is not available; not connected.\n",
                  p->number + 1, kind != nullptr ? kind : "(none)");
   } else if (!named) {
      Log_Message("Serial %u: no host device named; not connected.\n", p->number + 1);
   }
   if (!device || !named) {
      free(kind);
      free(name);
      return;
   }
   free(kind);
   p->path = name;
   p->backend = static_cast<PacedCharBackend *>(calloc(1, sizeof *p->backend));
   p->device = static_cast<PacedCharDevice *>(calloc(1, sizeof *p->device));
   if (p->backend == nullptr || p->device == nullptr) {
      SerialFreeBackend(p);
      return;
   }
   p->device->name = p->path;
   p->device->lock = Main_GetPollLock();
   p->device->data = p;
   p->device->event = SerialEvent;
   p->device->status = SerialStatus;
   if (PacedChar_Open(p->backend, p->device) == nullptr) {
      Log_Message("Serial %u: %s does not open; not connected.\n", p->number + 1, p->path);
      SerialFreeBackend(p);
      return;
   }
   PacedChar_SetRate(p->backend, p->perChar);
   if (Config_GetBool(true, SERIAL_SETTING_START_CONNECTED, p->number) &&
       !PacedChar_SetActive(p->backend, true)) {
      Log_Message("Serial %u: %s does not read.\n", p->number + 1, p->path);
   }
}

}  // namespace

SerialPort *
Serial_Create(uint32_t number)
{
   SerialPort *p = static_cast<SerialPort *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      return nullptr;
   }
   p->number = number;
   p->line = SERIAL_NO_LINE;
   SerialSetDivisor(p, SERIAL_DEFAULT_DIVISOR);
   p->present = Config_GetBool(false, SERIAL_SETTING_PRESENT, number);
   if (p->present) {
      SerialConnect(p);
   }
   return p;
}

void
Serial_Destroy(SerialPort *port)
{
   if (port == nullptr) {
      return;
   }
   Serial_Unmap(port);
   if (port->backend != nullptr) {
      PacedChar_Close(port->backend, 0);
   }
   SerialFreeBackend(port);
   free(port);
}

bool
Serial_IsConnected(const SerialPort *port)
{
   return port->backend != nullptr;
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
