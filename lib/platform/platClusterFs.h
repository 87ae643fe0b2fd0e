/*
 * platClusterFs.h --
 *
 *    The cluster file system as the disk library needs it, stood in for
 *    on this host: a volume is a host directory that holds the marker
 *    file PLAT_CLUSTERFS_MARKER (everything below it lies on the
 *    volume), and a raw device mapping is a small file on a volume that
 *    names the device (or host file) it stands for and how it is mapped.
 *    I/O through a mapping goes to the device it names; deleting or
 *    moving the mapping leaves the device alone.
 *
 *    Mapping file (text, lines ending in "\n"):
 *      "# raw device mapping"
 *      "mode = physical" or "mode = virtual"
 *      "device = <the device path as given>"
 *
 *    Failures return false and leave the Windows error as the thread's
 *    last error: 2 no such file, 3 the directory is missing, 183 the
 *    mapping exists, 13 a file that is no mapping, 87 bad arguments,
 *    others as the host's errno maps (platError.h).
 */
#pragma once

#include <cstdint>

/* The name of the file that marks a directory as a volume. */
#define PLAT_CLUSTERFS_MARKER ".pqclusterfs"

/* Marks dir (an existing directory) as a cluster-file-system volume. */
bool PlatClusterFs_MarkVolume(const char *dir);

/*
 * Whether path lies on a volume: the directory it names (or, for a file
 * or a name not yet there, the directory holding it) or one above it
 * holds the marker.
 */
bool PlatClusterFs_IsOnVolume(const char *path);

/* Modes of a mapping. */
enum : uint32_t {
   PLAT_CLUSTERFS_MAP_VIRTUAL = 0,    /* the disk's own metadata kept by the file system */
   PLAT_CLUSTERFS_MAP_PHYSICAL = 1,   /* every command passed to the device */
};

/* Writes a new mapping at path (on a volume, not yet there) for device. */
bool PlatClusterFs_CreateMapping(const char *path, const char *device, uint32_t mode);

/* Reads the mapping at path: *device (freed by the caller) and *mode. */
bool PlatClusterFs_ReadMapping(const char *path, char **device, uint32_t *mode);
