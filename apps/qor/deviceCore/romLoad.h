/*
 * romLoad.h --
 *
 *    Firmware images of the devices. Rom_Load reads an image into a
 *    device's buffer: a name that is an absolute path is read as it
 *    stands; any other name, or a resource number r without a name (the
 *    file "rom-r.bin"), is looked up in the installation's firmware
 *    directory ("firmware" below the installation directory; the setting
 *    ROM_SETTING_DIR overrides it).
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct VMMain;

#define ROM_SETTING_DIR "firmware.directory"
#define ROM_RESOURCE_FMT "rom-%u.bin"
#define ROM_FIRMWARE_SUBDIR "firmware"

/* Bytes loaded; 0 when the file is missing, unreadable or larger than maxSize. */
size_t Rom_Load(VMMain *vm, const char *imageName, uint32_t resource, void *destination,
                size_t maxSize);
/* The path Rom_Load reads for the name and resource (owned, free()); NULL when none. */
char *Rom_ResolvePath(const char *imageName, uint32_t resource);
