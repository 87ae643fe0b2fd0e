/*
 * fwTables.h --
 *
 *    Fix-ups of the tables the guest firmware builds itself, through two
 *    guest-channel commands:
 *
 *    - 37: the firmware hands over its SMBIOS structure table (EDI its
 *      guest-physical address, EBX the buffer's capacity in bits 16-31 and
 *      the table's length in bits 0-15, ESI a 16-bit value carried along);
 *      the VM's identity is written into it (the serial number from the
 *      VM's UUID, the asset tag from a setting, optionally the host
 *      firmware's manufacturer and product) and EBX answers the new
 *      length. The result is logged for replay;
 *    - 43: the first "_S1" sleep object of the DSDT is renamed "XS1"
 *      (the guest then offers no S1 state) and the table's checksum
 *      repaired.
 *
 *    The table layouts are the SMBIOS 2 entry point and structures and
 *    the ACPI RSDP, RSDT, FADT and DSDT. Runs on the virtual-CPU side's
 *    command path under the poll lock.
 */
#pragma once

#include <cstdint>

enum {
   FWTABLES_SMBIOS_CMD = 37,
   FWTABLES_ACPI_CMD = 43,
   FWTABLES_SERIAL_SIZE = 65,
   FWTABLES_ENTRY_HEADER = 36,
   FWTABLES_MAX_DISK_VALUE = 6143,
   FWTABLES_MAX_ACPI_TABLE = 16 * 1024 * 1024,
};

#define FWTABLES_STREAM_NAME "fwTables.smbios"
#define FWTABLES_SERIAL_FORMAT "PQ-%s"
#define FWTABLES_SERIAL_FORMAT_BASE64 "PQ64-%s"
#define FWTABLES_S1_REPLACEMENT "XS1"
#define FWTABLES_SETTING_ASSET_TAG "smbios.assetTag"
#define FWTABLES_SETTING_BASE64 "smbios.uuidBase64"
#define FWTABLES_SETTING_REFLECT_HOST "smbios.reflectHost"

/* Installs both commands and opens the replay stream; true. */
bool FwTables_Create(void);
void FwTables_Remove(void);
uint32_t FwTables_SmbiosCommand(void *context);
uint32_t FwTables_AcpiCommand(void *context);

/* ---- the pieces, on a table of length *length in a buffer of capacity bytes ---- */

/* The offset of the first structure of type, -1 when none. */
int32_t Smbios_FindStructure(const uint8_t *table, uint32_t length, uint8_t type);
/* The offset of string n of the structure at s, -1 for 0 or when it is not found. */
int32_t Smbios_FindString(const uint8_t *table, uint32_t length, uint32_t s, uint32_t n);
/* Sets string field field of the structure at s to text (NULL or "": no string). */
bool Smbios_SetString(uint8_t *table, uint32_t *length, uint32_t capacity, uint32_t s,
                      uint32_t field, const char *text);
/* The whole patch of command 37: the new length. */
uint32_t Smbios_Patch(uint8_t *table, uint32_t length, uint32_t capacity);

/* Whether 20 bytes are an ACPI root pointer: the signature and a zero sum. */
bool AcpiRsdp_IsValid(const uint8_t *bytes);
/* The DSDT patch of command 43: true when an "_S1" was renamed. */
bool FwTables_PatchDsdt(void);

/* Where command 43's disk value comes from (NULL: the disks' newest tools version). */
typedef int32_t (*FwTablesDiskValueFn)(void);
FwTablesDiskValueFn FwTables_SetDiskValueSource(FwTablesDiskValueFn fn);
