/*
 * ruxVMFileList.h --
 *
 *    The files that belong to a virtual machine, read from its snapshot
 *    configuration record: its NVRAM file and snapshot database, its log
 *    files, its suspend-state files and every file of one snapshot. Each
 *    list is the snapshot library's string list, the paths in the reverse
 *    order of adding, with their count; the caller frees the list
 *    (SnapshotStringList_Free). Results are snapshot errors: kind 1 for
 *    missing arguments, kind 7 for a missing snapshot or file.
 */
#pragma once

#include <cstdint>

#include "snapshot/snapshot.h"

struct SnapshotConfigInfo;

SnapshotError RuxVM_ListNvramAndDbFiles(const char *configPath, KeyLocatorState *ctx,
                                        KeySafeUserRing *ring, SnapshotStringList **list,
                                        int *count);
SnapshotError RuxVM_ListLogFiles(const char *configPath, KeyLocatorState *ctx,
                                 KeySafeUserRing *ring, SnapshotStringList **list, int *count);
SnapshotError RuxVM_ListSuspendFiles(const char *configPath, KeyLocatorState *ctx,
                                     KeySafeUserRing *ring, SnapshotStringList **list,
                                     int *count);
SnapshotError RuxSnapshot_ListFilesInConfig(SnapshotConfigInfo *info, uint32_t uid,
                                            SnapshotStringList **list, int *count);
SnapshotError RuxSnapshot_ListFiles(const char *configPath, KeyLocatorState *ctx,
                                    KeySafeUserRing *ring, uint32_t uid,
                                    SnapshotStringList **list, int *count);

/* The configuration entry naming the VM's log file, and its default. */
#define RUX_VM_LOGFILE_KEY "log.fileName"
#define RUX_VM_LOGFILE_DEFAULT "pelqar.log"
