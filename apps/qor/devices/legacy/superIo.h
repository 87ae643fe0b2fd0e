/*
 * superIo.h --
 *
 *    The super I/O chip's configuration registers (the PC873xx layout:
 *    function enable at index 0, function address at 1, power and test at
 *    2, identification at 8, the relocatable index/data pair at 0x4A and
 *    0x4B), reached through an index port and a data port (0x2E/0x2F at
 *    power-on). Each accepted write recomputes where the two primary
 *    serial ports, the first parallel port and the floppy controller sit
 *    (base, line, and the floppy's DMA channel) and moves them. The third
 *    and fourth serial ports and the second and third parallel ports are
 *    placed once from settings. In legacy mode the chip is invisible and
 *    every placement comes from settings.
 *
 *    Device thread, under the poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/devices/legacy/parallelPort.h"
#include "qor/devices/legacy/serialPort.h"

struct CheckpointCtx;

#define SUPERIO_DEVICE_NAME "superIo"

enum {
   SUPERIO_REGS = 0x52,
   SUPERIO_INDEX_MASK = 0x5F,
   SUPERIO_NO_LINE = 255,
   SUPERIO_NO_DMA = 255,
};

struct SuperIoSerial {
   SerialPort *port;
   uint32_t base;               /* 0: not placed */
   uint32_t line;
};

struct SuperIoState {
   DeviceDesc desc;             /* first */
   uint32_t index;
   uint8_t regs[SUPERIO_REGS];
   uint8_t legacyMode;
   SuperIoSerial serial[2];
   struct {
      ParallelPort *port;
      uint32_t base, line, mode;
   } parallel;
   struct {
      DeviceDesc *desc;
      uint32_t base, line, dma;
   } floppy;
   uint8_t fixedFloppy;
   SerialPort *extraSerial[2];      /* ports 2 and 3 */
   ParallelPort *extraParallel[2];  /* ports 1 and 2 */
};

/* Creates the device and its port devices; false without the floppy controller. */
bool SuperIO_Create(void);
SuperIoState *SuperIO_Get(void);
/* Registers the configuration ports and places the functions (the power-on step). */
void SuperIO_Start(SuperIoState *s);
void SuperIO_RemapAll(SuperIoState *s);
int SuperIO_Checkpoint(CheckpointCtx *ctx, void *data);
