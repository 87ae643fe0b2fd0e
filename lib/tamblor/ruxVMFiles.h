/*
 * ruxVMFiles.h --
 *
 *    The files of a virtual machine: listing them by kind (configuration
 *    files, disks, logs, suspend state) and deleting all of them with the
 *    machine. Deletion works from the machine's mounted VMDB tree (its
 *    configuration state under "qor/cfgState/val"); listing from that tree
 *    for configuration version 7 and through the snapshot library from
 *    version 8 on.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxTypes.h"

struct VmdbCtx;

/* File kinds of RuxVM_GetFileList, asked as a mask. */
enum : uint32_t {
   RUX_VMFILE_CONFIG = 0x1,
   RUX_VMFILE_DISKS = 0x2,
   RUX_VMFILE_LOGS = 0x4,
   RUX_VMFILE_SUSPEND = 0x8,
};

/*
 * The machine's files of the kinds in mask, for its configuration
 * version: a new array of new paths in *names (RuxVM_FreeFileList) with
 * their count. 3 for missing outputs, 1000 for a bad handle or a
 * configuration file that is not there, 6001 for a version below 7.
 */
RuxError RuxVM_GetFileList(RuxHandle vm, uint32_t mask, int32_t configVersion, char ***names,
                           int32_t *count);
void RuxVM_FreeFileList(char **names, int32_t count);

/*
 * Deletes every file of the machine whose tree lies at vmRoot (the tree
 * holds "cfgPath"); with deleteDisks its disks first. 0, or the negative
 * result of the deletion that decides: a disk's, else the configuration
 * file's. The context's current path is kept.
 */
int RuxVMFiles_DeleteVM(VmdbCtx *ctx, const char *vmRoot, bool deleteDisks);
/* 0 when the file is gone or was never there; -1 (message "Could not delete file '%s'"). */
int RuxVMFiles_DeleteFile(const char *path, char **message);
/* Deletes a disk through the disk library: 0 (also when not found), -1, or -6 without a path. */
int RuxVMFiles_DeleteDisk(const char *path, const char *key);
/* A new path whose base name's extension is newExtension (appended after a '.' when none). */
char *RuxVMFiles_ReplaceExtension(const char *path, const char *newExtension);

/* The default log file name of a machine. */
#define RUX_VMFILES_DEFAULT_LOG "pelqar.log"
