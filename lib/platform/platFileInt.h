/*
 * platFileInt.h --
 *
 *    What the platform layer's other facilities need of a file handle's
 *    descriptor: the named pipes hand files to another process
 *    (DuplicateHandle into the peer) as descriptors sent along with bytes.
 */
#pragma once

#include <cstdint>

typedef struct PlatFile PlatFile;

/*
 * The host descriptor (-1 for a driver's device), the access granted and
 * the flags-and-attributes word of a handle; false with 6 for a bad one.
 * The descriptor stays the handle's.
 */
bool PlatFileHostView(PlatFile *file, int *fd, uint32_t *access, uint32_t *flags);

/*
 * The completion port of an overlapped handle (platIocp.cpp): set once
 * (false with 87 for a handle that is not overlapped, has no host
 * descriptor or has a port already); read back with its key.
 */
bool PlatFileSetPort(PlatFile *file, void *port, uintptr_t key);
void *PlatFileGetPort(PlatFile *file, uintptr_t *key);

/*
 * A new descriptor (close-on-exec) of the open file behind a handle, or
 * -1 with the last error: 6 for a bad handle, 50 for a handle that has
 * no host descriptor (a driver's device).
 */
int PlatFileDuplicateDescriptor(PlatFile *file);

/*
 * A handle that owns a descriptor received from another process (the
 * access it was opened with; the share mode is the sender's affair).
 * NULL with the last error; the descriptor is then the caller's.
 */
PlatFile *PlatFileFromReceivedDescriptor(int fd);
