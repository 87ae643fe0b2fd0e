/*
 * fileVolume.h --
 *
 *    Facts of the volume that holds a path: its root, free space,
 *    identifier, sector size and the largest file its file system holds.
 */
#pragma once

#include <cstdint>

/* The root of the volume that holds path (platform/platVolume.h), or NULL. */
char *File_GetVolumeRoot(const char *path);

/* The bytes available to the caller on the path's volume; UINT64_MAX when unknown. */
uint64_t File_GetFreeSpace(const char *path);
/* Tests: answers File_GetFreeSpace in place of the volume (NULL restores it). */
void File_SetFreeSpaceHook(uint64_t (*hook)(const char *path));

/*
 * The volume's identifier: a UNC root is its own, another volume's is its
 * serial number in decimal; NULL when unknown.
 */
char *File_GetVolumeId(const char *path);

/* Whether the volume that holds path can hold a file of size bytes. */
bool File_SupportsFileSize(const char *path, uint64_t size);

/* File_SupportsFileSize of 4 GB. */
bool File_SupportsLargeFiles(const char *path);

/* The bytes per sector of the path's volume (2048 on a CD-ROM drive); false when unknown. */
bool File_GetSectorSize(const char *path, uint32_t *bytesPerSector);
