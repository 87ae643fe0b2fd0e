/*
 * floppy.h --
 *
 *    The record of the machine's floppy disk controller (an 82077AA-style
 *    controller with up to four drives): the fields its helpers
 *    (qor/devices/legacy/floppyHelpers.h) work on. The controller's own register
 *    and command code extends it.
 */
#pragma once

#include "qor/deviceRegistry/device.h"

#include <cstdint>

enum {
   FLOPPY_DRIVES = 4,
   FLOPPY_NO_IO_BASE = 0xFFFF,
   FLOPPY_NO_LINE = 0xFF,
   FLOPPY_NO_DMA = 0xFF,
   FLOPPY_DOR_IRQ_DMA = 0x08,      /* digital output register: interrupts and DMA enabled */
   FLOPPY_MSR_READY = 0x80,        /* main status: ready for a command */
   FLOPPY_RESET_STATUS = 0xC0,     /* status 0 after a reset (polling, ready changed) */
   FLOPPY_RESET_SENSE_DUE = 4,     /* sense-interrupt answers after a reset: one per drive */
   FLOPPY_DRIVE_VALUES = 5,
};

/* A drive's medium: probed through its operation (NULL: no medium). */
struct FloppyMedium {
   /* Reads the medium; true when it could be read. May set the drive's mediaChanged. */
   bool (*probe)(FloppyMedium *medium, struct FloppyDrive *drive);
   void *data;
};

struct FloppyDrive {
   DeviceDesc desc;              /* its connectable-device descriptor */
   uint8_t connected;
   char *name;                   /* owned */
   uint8_t unit;                 /* its 2-bit unit number */
   uint8_t flag;                 /* reported as 0x40 in the second status latch byte */
   uint8_t status;               /* the drive's status byte */
   uint8_t mediaChanged;         /* set when the medium changed (during a probe) */
   uint32_t values[FLOPPY_DRIVE_VALUES];  /* the drive values the record/replay log keeps */
   uint16_t replayStream;        /* its record/replay stream */
   FloppyMedium *medium;
};

struct FloppyController {
   uint16_t ioBase;              /* FLOPPY_NO_IO_BASE: none */
   uint32_t irqLine;             /* FLOPPY_NO_LINE: none */
   uint32_t dmaChannel;          /* FLOPPY_NO_DMA: none */
   uint8_t dor;                  /* digital output register */
   uint8_t mainStatus;
   uint32_t resultCount;         /* result phase: bytes still to read, and two words */
   uint32_t resultWords[2];
   uint8_t resetStatus;
   uint32_t senseDue;            /* sense-interrupt answers still due */
   uint8_t irqPending;
   uint8_t latch[2];             /* the drive-status latch */
   uint32_t currentDrive;        /* index of the selected drive */
   FloppyDrive drives[FLOPPY_DRIVES];
};

/* The device that holds the controller (what Floppy_ReleaseResources is given). */
struct FloppyDevice {
   DeviceDesc desc;
   FloppyController controller;
};
