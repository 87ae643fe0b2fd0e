/*
 * firmwareRom.h --
 *
 *    The machine's firmware image in the ROM area below 4 GB, and the
 *    legacy BIOS's 8 KB flash inside it. The image is the BIOS (512 KB at
 *    0xFFF80000) or the EFI firmware (2 MB at 0xFFE00000, one of two
 *    builds chosen per guest OS). The BIOS's flash is a window of
 *    flashSize bytes at ROM + 0x7A000 that shows the flash's data, its
 *    identifier or its status by the command mode; guest writes into it
 *    reach FirmwareRom_FlashCall over the "firmwareRom" monitor channel.
 *    The first 8192 flash bytes live in the NVRAM store across runs.
 *
 *    Flash modes (FirmwareRom_FlashCommand with the written byte b):
 *
 *       read array 0xFF --b 0x90--> read identifier --b 0xFF--> read array
 *       read array --b 0x70--> read status;  --b 0x50--> status bits 3-5
 *                                             cleared, read array
 *       read array --b 0x40--> program setup --any b--> byte stored,
 *                                             read status (0x70)
 *       read array --b 0x20--> erase setup --b 0xD0--> all erased, 0x21
 *                                           --other--> status |= 0xA0, 0x21
 *       any mode --a write of another size than 1--> read array
 *
 *    Everything runs on the device thread under the poll lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct CheckpointCtx;
struct VMMain;

enum {
   FIRMWAREROM_BIOS_BASE = 0xFFF80000u,
   FIRMWAREROM_EFI_BASE = 0xFFE00000u,
   FIRMWAREROM_BIOS_MAX = 0x80000,
   FIRMWAREROM_EFI_MAX = 0x200000,
   FIRMWAREROM_MIN = 0x40000,
   FIRMWAREROM_FLASH_STORED = 8192,
   FIRMWAREROM_FLASH_SIZE = FIRMWAREROM_FLASH_STORED + 1,
   FIRMWAREROM_WINDOW_OFFSET = 0x7A000,
   FIRMWAREROM_RES_BIOS = 0x1776,
   FIRMWAREROM_RES_EFI = 0x1784,
   FIRMWAREROM_RES_EFI_ALT = 0x1785,
   FIRMWAREROM_MSG_QUERY = 0,
   FIRMWAREROM_MSG_WRITE = 1,
   FLASH_STATUS_READY = 0x80,
   FLASH_STATUS_ERASE_ERROR = 0x20,
   FLASH_MODE_READ_ARRAY = 0xFF,
   FLASH_MODE_READ_ID = 0x90,
   FLASH_MODE_READ_STATUS = 0x70,
   FLASH_MODE_PROGRAM = 0x40,
   FLASH_MODE_ERASE = 0x20,
   FLASH_MODE_ERASED = 0x21,
   FLASH_CMD_CLEAR_STATUS = 0x50,
   FLASH_CMD_ERASE_CONFIRM = 0xD0,
};

#define FIRMWAREROM_DEVICE_NAME "firmwareRom"
#define FIRMWAREROM_OLD_GROUP "rom"
#define FIRMWAREROM_CHANNEL_NAME "firmwareRom"
#define FIRMWAREROM_SETTING "firmware"
#define FIRMWAREROM_WORD_BIOS "bios"
#define FIRMWAREROM_WORD_EFI "efi"
#define FIRMWAREROM_SETTING_EFI_ALT "firmware.efiAlternate"   /* per guest OS, default off */
#define FIRMWAREROM_IMAGE_BIOS "bios.rom"
#define FIRMWAREROM_IMAGE_EFI "efi.rom"
#define FIRMWAREROM_IMAGE_EFI_ALT "efiAlternate.rom"
#define FIRMWAREROM_ENTRY_FLASH "romFlash"
#define FIRMWAREROM_MSG_RANGE \
   "@&!*@*@(msg.firmware.range)The firmware image \"%s\" has %u bytes; it must have between %u and %u bytes."
#define FIRMWAREROM_MSG_SIZE \
   "@&!*@*@(msg.firmware.size)The firmware image \"%s\" has %u bytes, which is not the size of a firmware image."
#define FIRMWAREROM_MSG_FLASH \
   "@&!*@*@(msg.firmware.flash)The firmware's non-volatile memory could not be stored."

struct FirmwareRomState {
   DeviceDesc desc;             // first
   VMMain *vm;
   uint32_t flashBase;
   uint32_t flashSize;          // FIRMWAREROM_FLASH_SIZE for the BIOS, 0 for EFI
   uint8_t flashStatus;
   uint8_t flashMode;
   uint8_t flashData[FIRMWAREROM_FLASH_SIZE];
   uint8_t *flashWindow;        // ROM + FIRMWAREROM_WINDOW_OFFSET; NULL for EFI
   uint8_t *rom;                // the ROM area (owned), romMax bytes
   uint32_t romMax;
   uint32_t romSize;            // the bytes the image had
   uint16_t channel;
};

/* Whether the machine's firmware is EFI (set by FirmwareRom_Init). */
bool FirmwareRom_IsEfi(void);
/*
 * Whether the host has a firmware directory (the setting's or the
 * installation's). Without one the images cannot be looked for at all.
 */
bool FirmwareRom_HasDirectory(void);
/* Whether the firmware setting selects the 2 MB EFI image (the test FirmwareRom_Init makes). */
bool FirmwareRom_SettingIsEfi(void);
bool FirmwareRom_Init(void);
FirmwareRomState *FirmwareRom_Get(void);
/* Loads the image into destination (maxSize bytes); false (a message) for a bad size. */
bool FirmwareRom_Load(uint32_t maxSize, const char *name, VMMain *vm, void *destination,
                      uint32_t resource, uint32_t *loaded = nullptr);
/* The channel's handler; body two 32-bit words. 8. */
uint32_t FirmwareRom_FlashCall(void *context, uint16_t code, void *body);
/* A byte written at pos of the flash (ignored outside [0, flashSize)). */
void FirmwareRom_FlashCommand(FirmwareRomState *st, uint8_t b, int64_t pos);
void FirmwareRom_RefreshWindow(FirmwareRomState *st);
int FirmwareRom_Checkpoint(CheckpointCtx *ctx, void *data);
void FirmwareRom_Teardown(DeviceDesc *desc);
