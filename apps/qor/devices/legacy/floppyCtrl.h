/*
 * floppyCtrl.h --
 *
 *    The machine's floppy disk controller (82077AA family: the uPD765
 *    command set with DUMPREG, VERSION, CONFIGURE, PERPENDICULAR MODE,
 *    LOCK and RELATIVE SEEK) with four drive slots backed by image files
 *    or host devices. The guest reaches it through four ports (base + 2
 *    DOR, + 4 MSR/DSR, + 5 FIFO, + 7 DIR/CCR), moves sector data through
 *    ISA DMA and is told of completion on an ISA line. The device is
 *    created at power-on without ports: the super I/O device places it
 *    (Floppy_RegisterPorts) and moves it.
 *
 *    Phases as the guest sees them through the main status register:
 *
 *       idle 0x80 --first command byte--> command 0x90 (RQM, CB)
 *       command --last parameter--> execution (RQM clear)
 *       execution --operation complete--> result 0xD0 --last result byte--> idle
 *       execution --no medium / abnormal end at the result timer--> stalled 0x50
 *       any --DOR bit 2 rising, DSR bit 7--> idle after reset
 *
 *    Interface of the other devices and the power-on list; the records
 *    are in floppyInt.h. Device thread, under the poll lock.
 */
#pragma once

#include "qor/guestos/guestOSSettings.h"

#include <cstdint>

struct DeviceDesc;

#define FLOPPY_DEVICE_NAME "floppy"
#define FLOPPY_DRIVE_NAME_FMT "floppy%u"
#define FLOPPY_SETTING_SYNCHRONOUS "floppy.synchronous"
#define FLOPPY_SETTING_POLL_PERIOD "floppy.pollPeriodMs"
#define FLOPPY_SETTING_ALLOW_REMOVABLE "floppy.allowRemovableInRecording"
#define FLOPPY_SETTING_PRESENT "floppy%u.present"
#define FLOPPY_SETTING_FILE_TYPE "floppy%u.fileType"
#define FLOPPY_SETTING_FILE_NAME "floppy%u.fileName"
#define FLOPPY_SETTING_TRACK_CACHE "floppy%u.trackCache"
#define FLOPPY_SETTING_AUTODETECT "floppy%u.autodetect"
#define FLOPPY_SETTING_WRITE_PROTECT "floppy%u.writeProtected"
#define FLOPPY_TYPE_FILE "file"
#define FLOPPY_TYPE_DEVICE "device"
#define FLOPPY_DEFAULT_DEVICE_FMT "/dev/fd%u"

#define FLOPPY_MSG_RECORDING \
   "@&!*@*@(msg.floppy.recording)The floppy drive \"%s\" cannot be connected while the " \
   "virtual machine records or replays."
#define FLOPPY_MSG_NO_NAME \
   "@&!*@*@(msg.floppy.noName)The floppy drive \"%s\" has no file or device to connect."
#define FLOPPY_MSG_BAD_TYPE \
   "@&!*@*@(msg.floppy.badType)The floppy drive \"%s\" has the unknown backing type \"%s\"."
#define FLOPPY_MSG_NAME_LONG \
   "@&!*@*@(msg.floppy.nameLong)The name of the backing of floppy drive \"%s\" is too long."
#define FLOPPY_MSG_OPEN \
   "@&!*@*@(msg.floppy.open)The floppy drive \"%s\" cannot open \"%s\"."
#define FLOPPY_MSG_HOST_DRIVE \
   "@&!*@*@(msg.floppy.hostDrive)The floppy drive \"%s\" cannot be connected: %s."
#define FLOPPY_MSG_DISCONNECTED \
   "@&!*@*@(msg.floppy.recordDisconnect)The floppy drive \"%s\" (\"%s\") was disconnected " \
   "because the virtual machine records."
#define FLOPPY_MSG_IMAGE_FLAG \
   "@&!*@*@(msg.floppy.writeProtect)The floppy drive \"%s\" (\"%s\") was saved write " \
   "protected; it is now writable."

enum { FLOPPY_DEFAULT_BASE = 0x3F0, FLOPPY_DEFAULT_LINE = 6, FLOPPY_DEFAULT_DMA = 2 };

/* Creates the device and its present drives (no ports yet); false when it cannot. */
bool Floppy_Init(void);
/* Places the controller's four ports at base with line and DMA channel. */
void Floppy_RegisterPorts(DeviceDesc *device, uint16_t base, uint32_t line, uint32_t channel);
/* Removes its ports: base 0xFFFF, line and channel 255. */
void Floppy_UnregisterPorts(DeviceDesc *device);
/* Where it is now (0xFFFF, 255, 255 when unplaced). */
void Floppy_GetResources(DeviceDesc *device, uint16_t *base, uint32_t *line, uint32_t *channel);
