/*
 * platFirmware.h --
 *
 *    Firmware facts: the raw SMBIOS table (GetSystemFirmwareTable with the
 *    'RSMB' provider) and the machine's installation id, which stands for
 *    the machine GUID Windows keeps for cryptography.
 *
 *    The SMBIOS table is the kernel's copy in /sys/firmware/dmi/tables
 *    ("DMI", with the version from "smbios_entry_point"); the machine id is
 *    /etc/machine-id. Where these cannot be read (the table is readable by
 *    root only) the facts are not available. Tests point the layer at
 *    fixtures: PELQAR_DMI_TABLES names a directory used in place of
 *    /sys/firmware/dmi/tables, PELQAR_MACHINE_ID a file used in place of
 *    /etc/machine-id. Both are read on every call.
 *
 *    The system product (Win32_ComputerSystemProduct's "Name" and
 *    "Vendor") is the firmware's identity in /sys/class/dmi/id
 *    ("product_name" and "sys_vendor"); PELQAR_DMI_ID names a directory
 *    used in its place.
 */
#pragma once

#include <cstdint>

/* Firmware table providers. */
enum : uint32_t {
   PLAT_FIRMWARE_RSMB = 0x52534D42u,   /* 'RSMB': the raw SMBIOS table */
};

/*
 * GetSystemFirmwareTable for 'RSMB' (the table id is ignored, as Windows
 * does): the table as Windows hands it out, an 8-byte header {calling
 * method (0), SMBIOS major and minor version, DMI revision, 32-bit
 * little-endian table length} followed by the structures. Returns the
 * bytes written; when buffer is NULL or size too small, the size needed
 * (last error ERROR_INSUFFICIENT_BUFFER, buffer untouched). 0 on failure:
 * ERROR_INVALID_PARAMETER for another provider, else the error of reading
 * the table (ERROR_FILE_NOT_FOUND when there is none, ERROR_ACCESS_DENIED
 * when it may not be read).
 */
uint32_t PlatFirmware_GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void *buffer,
                                             uint32_t size);

/*
 * The machine GUID as a new string (free()): the 32 hexadecimal digits of
 * the machine id, lower case, as "8-4-4-4-12". NULL when there is none
 * (the error of reading it) or it is not 32 hexadecimal digits
 * (ERROR_INVALID_DATA).
 */
char *PlatFirmware_GetMachineGuid(void);

/*
 * The system product's name and vendor as new strings (free()), each
 * output optional: the text of "product_name" and "sys_vendor" without
 * its trailing white space. An output is NULL where its file is absent,
 * unreadable or holds only white space. True when any output was filled.
 */
bool PlatFirmware_GetSystemProduct(char **name, char **vendor);
