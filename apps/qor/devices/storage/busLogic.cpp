/*
 * busLogic.cpp --
 *
 *    The bus-master SCSI adapter's registers and command set: the control
 *    and status register (served through the monitor's channel), the
 *    command/parameter and data-in register with the command interpreter,
 *    the interrupt register in its shared cell, the geometry register,
 *    the replies of the inquiry commands and local RAM. The phases are
 *    drawn in busLogicInt.h.
 *
 *    Guest protocol errors (a command byte while the adapter is not ready,
 *    while a reply is pending or while a direct command runs, a data-in
 *    read outside the reply phase, another access width, a direct command
 *    with a CDB length of 0 or above 12) are answered with CMDINV and a
 *    command-complete interrupt; the VM process keeps running.
 */
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/devices/storage/busLogicInt.h"
#include "user/msg.h"

namespace {

/* The usual ISA bases of the adapter family; 0xFFFF is disabled. */
const uint16_t kIsaBases[8] = {0x330, 0x334, 0x230, 0x234, 0x130, 0x134, 0xFFFF, 0xFFFF};

#define BL_MSG_UNSUPPORTED \
   "@&!*@*@(msg.busLogic.unsupportedCommand)The guest used the bus-master SCSI adapter's " \
   "command 0x%02x, which this adapter does not provide."

uint8_t *
AutoScsi(BusLogicAdapter *a)
{
   return a->localRam + BL_AUTOSCSI;
}

/* The parameter count of a command with parameters, -1 for one without. */
int
ParameterCount(uint8_t op)
{
   switch (op) {
   case 0x05: case 0x07: case 0x08: case 0x09: case 0x0D: case 0x1F: case 0x25:
   case 0x8B: case 0x8C: case 0x8D: case 0x8F: case 0x95: case 0x96:
      return 1;
   case 0x06:
      return 4;
   case 0x81:
      return 5;
   case 0x83:
      return 12;
   case 0x90: case 0x91:
      return 2;
   default:
      return -1;
   }
}

bool
KnownNotProvided(uint8_t op)
{
   switch (op) {
   case 0x01: case 0x03: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x20: case 0x21:
   case 0x92: case 0x94: case 0x9A: case 0x9B: case 0xA7: case 0xA8: case 0xA9:
      return true;
   default:
      return false;
   }
}

/* CMDINV and a command-complete interrupt; phase, HARDY and DIRRDY stay. */
void
Reject(BusLogicAdapter *a)
{
   a->status |= BL_STAT_CMDINV;
   BusLogic_RaiseInterrupt(a, BL_INTR_CMDC);
}

void
StartParameters(BusLogicAdapter *a, uint8_t op, uint32_t n)
{
   a->cmdBuf[0] = op;
   a->cursor = a->cmdBuf + 1;
   a->status &= 0xE6;
   a->bytesLeft = n;
   a->phase = 2;
}

/* A reply of n bytes already in cmdBuf (none: the command completes). */
void
Reply(BusLogicAdapter *a, uint32_t n)
{
   if (n == 0) {
      BusLogic_CommandComplete(a);
      return;
   }
   BusLogic_BeginReply(a, n);
}

uint8_t
LineBit(uint32_t line)
{
   switch (line) {
   case 9: return 0x01;
   case 10: return 0x02;
   case 11: return 0x04;
   case 12: return 0x08;
   case 14: return 0x20;
   case 15: return 0x40;
   default: return 0;
   }
}

void
InstalledDevices(BusLogicAdapter *a, int first)
{
   for (int i = 0; i < 8; i++) {
      a->cmdBuf[i] = (a->targetMask >> (first + i) & 1) != 0 ? 1 : 0;
   }
   Reply(a, 8);
}

void
RegisterIsaPorts(BusLogicAdapter *a, uint16_t base)
{
   UserRecMutex *lock = &a->slot->lock;
   IOPort_Register(base, BusLogic_ControlStatusAccess, a, a->name, 0, nullptr, lock);
   IOPort_Register((uint16_t)(base + 1), BusLogic_CommandDataAccess, a, a->name, 0, nullptr, lock);
   IOPort_Register((uint16_t)(base + 2), BusLogic_InterruptAccess, a, a->name, 0, nullptr, lock);
   IOPort_Register((uint16_t)(base + 3), BusLogic_GeometryAccess, a, a->name, 0, nullptr, lock);
}

/* Runs the command whose parameters are all in cmdBuf. */
void
RunCommand(BusLogicAdapter *a)
{
   uint8_t *p = a->cmdBuf + 1;
   uint8_t op = a->cmdBuf[0];
   switch (op) {
   case 0x05:
      if (p[0] <= 1) {
         a->ombrIrqEnabled = p[0];
      } else {
         a->status |= BL_STAT_CMDINV;
      }
      BusLogic_CommandComplete(a);
      return;
   case 0x06: case 0x07: case 0x08: case 0x09:
      BusLogic_CommandComplete(a);
      return;
   case 0x0D: {
      uint32_t n = p[0];
      memset(a->cmdBuf, 0, n);
      uint8_t tmp[20] = {0x03};
      tmp[4] = (uint8_t)a->mailboxCount;
      if (a->mailboxAddr != 0) {
         tmp[5] = (uint8_t)a->mailboxAddr;
         tmp[6] = (uint8_t)(a->mailboxAddr >> 8);
         tmp[7] = (uint8_t)(a->mailboxAddr >> 16);
      }
      tmp[17] = 0x42;
      tmp[18] = 0x44;
      tmp[19] = 0x46;
      memcpy(a->cmdBuf, tmp, n < sizeof tmp ? n : sizeof tmp);
      Reply(a, n);
      return;
   }
   case 0x1F:
      a->cmdBuf[0] = p[0];
      Reply(a, 1);
      return;
   case 0x25:
      if (p[0] != 0) {
         BusLogic_CommandComplete(a);
         a->irqEnabled = 1;
      } else {
         a->irqEnabled = 0;
         BusLogic_CommandComplete(a);
      }
      return;
   case 0x81:
      BusLogic_InitExtendedMailbox(a);
      return;
   case 0x83:
      BusLogic_ExecuteDirect(a);
      return;
   case 0x8B: {
      uint32_t n = p[0];
      memset(a->cmdBuf, 0, n);
      memcpy(a->cmdBuf, AutoScsi(a) + 3, n < 5 ? n : 5);
      Reply(a, n);
      return;
   }
   case 0x8C: {
      uint32_t n = p[0];
      memset(a->cmdBuf, 0, n);
      Reply(a, n);
      return;
   }
   case 0x8D: {
      uint32_t n = p[0];
      uint8_t tmp[14] = {0x45, 0, 0x00, 0x20, 0xC0};
      memcpy(tmp + 5, &a->mailboxAddr, 4);
      tmp[9] = (AutoScsi(a)[10] & 0x04) != 0 ? 0x40 : 0;
      tmp[10] = (uint8_t)a->firmware[2];
      tmp[11] = (uint8_t)a->firmware[3];
      tmp[12] = (uint8_t)a->firmware[4];
      tmp[13] = 0x1D;
      memset(a->cmdBuf, 0, n);
      memcpy(a->cmdBuf, tmp, n < sizeof tmp ? n : sizeof tmp);
      Reply(a, n);
      return;
   }
   case 0x8F:
      a->strictRoundRobin = p[0];
      BusLogic_CommandComplete(a);
      return;
   case 0x90: {
      uint32_t o = p[0], n = p[1];
      if (o < BL_LOCAL_RAM) {
         uint32_t stored = o + n > BL_LOCAL_RAM ? BL_LOCAL_RAM - o : n;
         memcpy(a->localRam + o, p + 2, stored);
         if (o < 30 && n <= 4) {
            uint32_t v = 0;
            memcpy(&v, p + 2, n);
            Log_Message("BusLogic: %s: local RAM at %u set to 0x%x.\n", a->name, o, v);
         }
      }
      BusLogic_CommandComplete(a);
      return;
   }
   case 0x91: {
      uint32_t o = p[0], n = p[1];
      uint8_t out[256] = {};
      for (uint32_t i = 0; i < n; i++) {
         out[i] = o + i < BL_LOCAL_RAM ? a->localRam[o + i] : 0;
      }
      memcpy(a->cmdBuf, out, n);
      Reply(a, n);
      return;
   }
   case 0x95: {
      uint8_t v = p[0];
      if (v < 8 && kIsaBases[v] != 0xFFFF && a->isaPort == 0) {
         RegisterIsaPorts(a, kIsaBases[v]);
         a->isaPort = kIsaBases[v];
         Log_Message("BusLogic: %s: ISA-compatible ports at 0x%x.\n", a->name, a->isaPort);
      }
      a->status |= BL_STAT_HARDY;
      a->phase = 0;
      a->cursor = nullptr;
      return;
   }
   case 0x96:
      a->lunMask = p[0] != 0 ? 31 : 7;
      BusLogic_CommandComplete(a);
      return;
   default:
      Reject(a);
      return;
   }
}

/* A new command byte (phase 0 or 1). */
void
NewCommand(BusLogicAdapter *a, uint8_t op)
{
   if (a->directBusy || a->phase == 1 ||
       ((a->status & BL_STAT_HARDY) == 0 && op != 0x02 && op != 0x05)) {
      Log_Warning("BusLogic: %s: command 0x%02x refused (status 0x%02x, phase %u%s).\n", a->name,
                  op, a->status, a->phase, a->directBusy ? ", direct command running" : "");
      Reject(a);
      return;
   }
   a->status &= (uint8_t)~BL_STAT_CMDINV;
   int n = ParameterCount(op);
   if (n > 0) {
      StartParameters(a, op, (uint32_t)n);
      return;
   }
   a->cmdBuf[0] = op;
   switch (op) {
   case 0x00:
      BusLogic_CommandComplete(a);
      return;
   case 0x02:
      BusLogic_ScanMailboxes(a);
      return;
   case 0x04:
      a->cmdBuf[0] = 0x41;
      a->cmdBuf[1] = 0x41;
      a->cmdBuf[2] = (uint8_t)a->firmware[0];
      a->cmdBuf[3] = (uint8_t)a->firmware[2];
      Reply(a, 4);
      return;
   case 0x0A:
      InstalledDevices(a, 0);
      return;
   case 0x0B:
      a->cmdBuf[0] = 0;
      a->cmdBuf[1] = LineBit(a->pciConfig[0x3C]);
      a->cmdBuf[2] = AutoScsi(a)[14] & 0x0F;
      Reply(a, 3);
      return;
   case 0x23:
      InstalledDevices(a, 8);
      return;
   case 0x24:
      a->cmdBuf[0] = (uint8_t)a->targetMask;
      a->cmdBuf[1] = (uint8_t)(a->targetMask >> 8);
      Reply(a, 2);
      return;
   case 0x84:
      a->cmdBuf[0] = (uint8_t)a->firmware[3];
      Reply(a, 1);
      return;
   case 0x85:
      a->cmdBuf[0] = (uint8_t)a->firmware[4];
      Reply(a, 1);
      return;
   case 0x86:
      a->cmdBuf[0] = 0xFF;
      a->cmdBuf[1] = a->pciConfig[0x3C];
      a->cmdBuf[2] = 0;
      a->cmdBuf[3] = 0;
      Reply(a, 4);
      return;
   case 0x0C:
   case 0x22:
      Reject(a);
      return;
   default:
      if (KnownNotProvided(op) && (a->warnedOps[op >> 3] & (1u << (op & 7))) == 0) {
         a->warnedOps[op >> 3] |= (uint8_t)(1u << (op & 7));
         Msg_PostFmt(MSG_WARNING, BL_MSG_UNSUPPORTED, op);
      }
      Log_Warning("BusLogic: %s: unknown command 0x%02x.\n", a->name, op);
      Reject(a);
      return;
   }
}

/* A parameter byte (phase 2). */
void
Parameter(BusLogicAdapter *a, uint8_t b)
{
   *a->cursor++ = b;
   a->bytesLeft--;
   if (a->bytesLeft > 0) {
      return;
   }
   uint32_t have = (uint32_t)(a->cursor - a->cmdBuf);
   if (a->cmdBuf[0] == 0x83 && have == 13) {
      uint8_t cdbLength = a->cmdBuf[12];
      if (cdbLength == 0 || cdbLength > 12) {
         Log_Warning("BusLogic: %s: direct command with a CDB of %u bytes.\n", a->name, cdbLength);
         a->status |= BL_STAT_CMDINV;
         BusLogic_CommandComplete(a);
         return;
      }
      a->bytesLeft = cdbLength;
      return;
   }
   if (a->cmdBuf[0] == 0x90 && have == 3 && a->cmdBuf[2] != 0) {
      a->bytesLeft = a->cmdBuf[2];
      return;
   }
   a->phase = 0;
   RunCommand(a);
}

}  // namespace

void
BusLogic_RaiseInterrupt(BusLogicAdapter *a, uint32_t bits)
{
   if (a->intrCell->value == 0) {
      a->intrCell->value = bits | BL_INTR_INTV;
      if (a->irqEnabled) {
         Irq_SetLevel(a->slot->line, &a->slot->irq, 1);
      }
   } else if ((a->intrCell->value & bits) == 0) {
      a->slot->pendingIrq |= bits;
   }
}

void
BusLogic_CommandComplete(BusLogicAdapter *a)
{
   a->status = (uint8_t)((a->status & ~BL_STAT_DIRRDY) | BL_STAT_HARDY);
   a->cursor = nullptr;
   a->phase = 0;
   BusLogic_RaiseInterrupt(a, BL_INTR_CMDC);
}

void
BusLogic_BeginReply(BusLogicAdapter *a, uint32_t length)
{
   a->cursor = a->cmdBuf;
   a->bytesLeft = length;
   a->status = (uint8_t)((a->status & ~BL_STAT_HARDY) | BL_STAT_DIRRDY);
   a->phase = 1;
}

uint32_t
BusLogic_GetScsiId(void *adapter)
{
   return AutoScsi(static_cast<BusLogicAdapter *>(adapter))[14];
}

void
BusLogic_LoadAutoScsiDefaults(BusLogicAdapter *a)
{
   uint8_t *s = AutoScsi(a);
   s[0] = 0x46;
   s[1] = 0x41;
   s[2] = 0x40;
   memcpy(s + 3, "PQ9580", 6);
   s[10] = 0x04;
   s[11] = 0x81;
   s[12] = 0x83;
   s[14] = 7;
   s[15] = 0x3F;
   s[16] = 7;
   s[17] = 4;
   s[18] = 0x34;
   memset(s + 19, 0xFF, 10);
   s[33] = 0x10;
   s[34] = 0xFF;
   s[35] = 0xFF;
   s[41] = 0x40;
   s[42] = 0x05;
   s[43] = 0x25;
   s[45] = 0x01;
}

namespace {

/* Byte-wide port access: a read fills *v, a write hands *v over. */
using ByteAccessBody = void (*)(BusLogicAdapter *a, uint16_t port, bool read, uint32_t *v);

/* The adapter's port handlers: an access of the wrong size is rejected before body. */
int
ByteAccess(void *context, uint16_t port, uint32_t size, uint32_t direction, void *value,
           ByteAccessBody body)
{
   BusLogicAdapter *a = static_cast<BusLogicAdapter *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if (!IOPort_CheckByteAccess(a->name, port, size, direction, v)) {
      Reject(a);
   } else {
      body(a, port, (direction & IOPORT_DIR_READ) != 0, v);
   }
   return 1;
}

void
ControlStatusPort(BusLogicAdapter *a, uint16_t, bool read, uint32_t *v)
{
   if (read) {
      *v = a->status;
      if ((a->status & BL_STAT_DACT) != 0) {
         a->status = (uint8_t)((a->status & 0x4F) | 0x30);
      }
      return;
   }
   uint8_t b = (uint8_t)*v;
   if ((b & BL_CTRL_HRST) != 0) {
      if ((AutoScsi(a)[15] & 0x20) != 0) {
         ScsiBus_Reset(a->bus);
      } else {
         Log_Warning("BusLogic: %s: hard reset without a SCSI bus reset.\n", a->name);
      }
      BusLogic_Reset(a);
   } else if ((b & BL_CTRL_SRST) != 0) {
      BusLogic_Reset(a);
   } else if ((b & BL_CTRL_SCRST) != 0) {
      ScsiBus_Reset(a->bus);
      BusLogic_Reset(a);
      BusLogic_RaiseInterrupt(a, BL_INTR_RSTS);
   }
   if ((b & BL_CTRL_IRST) != 0) {
      a->intrCell->value = 0;
      Irq_SetLevel(a->slot->line, &a->slot->irq, 0);
      uint32_t pending = a->slot->pendingIrq;
      if (pending != 0) {
         if ((pending & (BL_INTR_IMBL | BL_INTR_OMBR)) != 0) {
            uint32_t bits = pending & (BL_INTR_IMBL | BL_INTR_OMBR);
            a->slot->pendingIrq &= ~bits;
            BusLogic_RaiseInterrupt(a, bits);
         } else if ((a->status & BL_STAT_DIRRDY) == 0) {
            a->slot->pendingIrq = 0;
            BusLogic_RaiseInterrupt(a, pending);
         }
      }
      BusLogic_FlushHeld(a);
   }
}

void
CommandDataPort(BusLogicAdapter *a, uint16_t port, bool read, uint32_t *v)
{
   if (read) {
      if ((a->status & BL_STAT_DIRRDY) == 0 || a->phase != 1 || a->cursor == nullptr) {
         Log_Warning("BusLogic: %s: data-in read of port 0x%x with status 0x%02x.\n", a->name,
                     port, a->status);
         *v = 0;
         Reject(a);
         return;
      }
      *v = *a->cursor++;
      if (--a->bytesLeft == 0) {
         BusLogic_CommandComplete(a);
      }
      return;
   }
   uint8_t b = (uint8_t)*v;
   if (a->phase == 2) {
      Parameter(a, b);
   } else {
      NewCommand(a, b);
   }
}

void
InterruptPort(BusLogicAdapter *a, uint16_t port, bool read, uint32_t *v)
{
   if (read) {
      *v = a->intrCell->value & 0xFF;
   } else {
      Log_Warning("BusLogic: %s: write of 0x%x to the interrupt register 0x%x ignored.\n",
                  a->name, *v, port);
   }
}

void
GeometryPort(BusLogicAdapter *a, uint16_t port, bool read, uint32_t *v)
{
   if (!read) {
      Log_Warning("BusLogic: %s: write of 0x%x to the geometry register 0x%x ignored.\n", a->name,
                  *v, port);
      return;
   }
   bool extended = (AutoScsi(a)[18] & 0x04) != 0;
   uint32_t codes[2];
   for (uint32_t t = 0; t < 2; t++) {
      if (ScsiBus_GetTarget(a->bus, t) == nullptr) {
         codes[t] = 0;
      } else if (!extended) {
         codes[t] = 1;
      } else {
         uint32_t heads = 0;
         ScsiBus_GetGeometry(a->bus, t, nullptr, nullptr, &heads, nullptr);
         codes[t] = heads == 64 ? 1 : heads == 128 ? 2 : heads == 255 ? 3 : 0;
      }
   }
   *v = codes[1] << 2 | codes[0] | (extended ? 0x80 : 0);
}

}  // namespace

int
BusLogic_ControlStatusAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                             uint32_t direction, void *value)
{
   return ByteAccess(context, port, size, direction, value, ControlStatusPort);
}

int
BusLogic_CommandDataAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                           uint32_t direction, void *value)
{
   return ByteAccess(context, port, size, direction, value, CommandDataPort);
}

int
BusLogic_InterruptAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                         uint32_t direction, void *value)
{
   return ByteAccess(context, port, size, direction, value, InterruptPort);
}

int
BusLogic_GeometryAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                        uint32_t direction, void *value)
{
   return ByteAccess(context, port, size, direction, value, GeometryPort);
}

uint32_t
BusLogic_ChannelMessage(void *context, uint16_t, void *body)
{
   uint8_t *b = static_cast<uint8_t *>(body);
   uint32_t port, size, direction;
   memcpy(&port, b + 4, 4);
   memcpy(&size, b + 8, 4);
   memcpy(&direction, b + 12, 4);
   BusLogic_ControlStatusAccess(context, (uint16_t)port, 1, size, direction, b + 16);
   return 24;
}

void
BusLogic_MapBar(BusLogicAdapter *a)
{
   uint32_t bar;
   memcpy(&bar, a->pciConfig + 0x10, 4);
   uint16_t base = (uint16_t)(bar & 0xFFF0);
   UserRecMutex *lock = &a->slot->lock;
   a->ioBase = base;
   IOPort_Register((uint16_t)(base + 1), BusLogic_CommandDataAccess, a, a->name, 0, nullptr, lock);
   IOPort_RegisterShared(a->intrCell, (uint16_t)(base + 2), BusLogic_InterruptAccess, a, a->name,
                         0, lock);
   a->intrCell->flags &= (uint16_t)~(1u << 11);
   IOPort_Register((uint16_t)(base + 3), BusLogic_GeometryAccess, a, a->name, 0, nullptr, lock);
   if (a->isaPort != 0) {
      RegisterIsaPorts(a, a->isaPort);
   }
   a->slot->cellOffset = SharedArea_Offset(a->intrCell);
   uint32_t handler = 0;
   const void *block = SharedArea_AllocNamed(BUSLOGIC_HANDLER_BLOCK, 4);
   if (block != nullptr) {
      memcpy(&handler, block, 4);
   }
   IOPort_RegisterMonitor(base, handler, a->slot, a->name, 0, nullptr, lock);
}

void
BusLogic_UnmapBar(BusLogicAdapter *a)
{
   if (a->ioBase == 0) {
      return;
   }
   IOPort_UnregisterShared((uint16_t)(a->ioBase + 2), a->intrCell);
   IOPort_Unregister(a->ioBase, 2);
   IOPort_Unregister((uint16_t)(a->ioBase + 3), 1);
   if (a->isaPort != 0) {
      IOPort_Unregister(a->isaPort, 4);
   }
   a->ioBase = 0;
}
