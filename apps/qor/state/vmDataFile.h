/*
 * vmDataFile.h --
 *
 *    The machine's own data files (the non-volatile store, checkpoint
 *    state files) opened through the encrypted-file layer with the data
 *    key of its snapshot configuration: an encrypted machine's files
 *    encrypted, a plain machine's plainly. A machine on which snapshots
 *    are not allowed (kind 9) has its files opened plainly only when its
 *    configuration holds no key; an encrypted one gets the error, so that
 *    nothing of it is written in the clear.
 */
#pragma once

#include "snapshot/snapshot.h"

#include <cstdint>

struct EncFile;
struct DumperState;
struct Dictionary;
struct KeySafeUserRing;

/*
 * An encrypted-file result as a SnapshotError: 0 for 0; kind 22 with the
 * code for the encrypted layer's own codes (above 11), kind 3 with it for
 * any other, the file layer's results and negative codes included.
 */
SnapshotError SnapshotError_FromEncFile(int32_t code);
/* Opens path (created when missing unless readOnly); 0 or a SnapshotError. */
SnapshotError VmDataFile_Open(const char *configPath, Dictionary *dict, KeySafeUserRing *keySafe,
                              const char *path, bool readOnly, EncFile **out);
/* The store's opener: 0, the wrapped code of a file (3) or encrypted-file (22) error, or 2. */
int VmDataFile_OpenForNvram(EncFile **out, const char *path, uint32_t access, bool withKeys);
/* A dumper open function over VmDataFile_Open of the running machine's configuration. */
void *VmDataFile_DumperOpen(DumperState *dumper, const char *path, bool create, int access,
                            void *userData);
