/*
 * flashStore.h --
 *
 *    A 64 KB non-volatile store that the EFI firmware reads and writes as
 *    plain memory in the platform window (offsets 0x8000-0x17FFF), with a
 *    command block (0x280-0x28F) to copy within the store and to commit
 *    it. Its contents live in the NVRAM store as one entry, read at
 *    power-on and written when the guest commits; they start erased
 *    (every byte 0xFF).
 *
 *    Command block (reads give the bytes of the four words at any size):
 *       0  signature 0x764E56        4  data offset 0x8000
 *       8  size 0x10000             12  0; a 4-byte write is a command:
 *    top byte 0x55 source offset = the low 24 bits, 0x5D destination
 *    offset, 0xC0 commit, 0xCB copy that many bytes from source to
 *    destination (overlap allowed) when both fit, then both offsets are
 *    unset (-1); anything else is ignored.
 *
 *    Exists only when the firmware setting selects the EFI image; it
 *    needs the platform window. Runs on the device thread under the VM's
 *    poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct PlatWinRange;

enum : uint32_t {
   FLASHSTORE_SIGNATURE = 0x764E56,
   FLASHSTORE_DATA_OFFSET = 0x8000,
   FLASHSTORE_SIZE = 0x10000,
   FLASHSTORE_CMD_START = 0x280,
   FLASHSTORE_CMD_LENGTH = 0x10,
   FLASHSTORE_UNSET = 0xFFFFFFFF,
   FLASHSTORE_CMD_SOURCE = 0x55,
   FLASHSTORE_CMD_DESTINATION = 0x5D,
   FLASHSTORE_CMD_COMMIT = 0xC0,
   FLASHSTORE_CMD_COPY = 0xCB,
};

#define FLASHSTORE_DEVICE_NAME "flashStore"
#define FLASHSTORE_ENTRY "fwStore"   /* NVRAM entry names have at most 8 characters */
#define FLASHSTORE_MSG_STORE \
   "@&!*@*@(msg.flashStore.store)The firmware's variable store could not be kept in the " \
   "non-volatile memory."

struct FlashStore {
   DeviceDesc desc;
   void *devices;               // the VM device table (its NVRAM store)
   uint32_t signature;
   uint32_t dataOffset;
   uint32_t size;
   PlatWinRange *dataRange;
   PlatWinRange *cmdRange;
   uint8_t *buffer;
   uint32_t source;
   uint32_t destination;
};

bool FlashStore_Create(void);
FlashStore *FlashStore_Get(void);
