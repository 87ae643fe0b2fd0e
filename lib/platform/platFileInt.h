/*
 * platFileInt.h --
 *
 *    What the platform layer's other facilities need of a file handle's
 *    descriptor: the named pipes hand files to another process
 *    (DuplicateHandle into the peer) as descriptors sent along with bytes.
 */
#pragma once

typedef struct PlatFile PlatFile;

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
