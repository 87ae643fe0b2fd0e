/*
 * fileVolumeInt.h --
 *
 *    The volume rules of the file module that its tests check for file
 *    systems this host cannot mount.
 */
#pragma once

#include <cstdint>

/*
 * Whether a file of size bytes fits on a file system of that name and
 * flags (GetVolumeInformationW's), on a UNC root or not.
 */
bool FileSupportsFileSizeOn(const char *fileSystemName, uint32_t flags, bool uncRoot,
                            uint64_t size);
