/*
 * ruxLocalOps.h --
 *
 *    The local provider's operations on one machine beyond opening it:
 *    reloading its snapshot tree, the connection parameters of its VM
 *    process, its shared folders and its rolling tiers. They work on the
 *    machine's VMDB tree (mounted for the operation when it is not), on
 *    its running VM process through requests, or on its files through
 *    the snapshot library.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"

struct RuxOp;
struct RuxProviderOps;
struct RuxVMInfo;
struct RuxHandleRecord;

/* Puts this file's operations into the local provider's VM slots. */
void RuxLocalOps_FillVMProvider(RuxProviderOps *provider);

/*
 * Slot 30: replaces the machine's tree: from the VM process's two texts
 * when it sent them, else from its files (not in cache mode 3 while the
 * snapshot database is unchanged); a locked database is read up to 32
 * times.
 */
RuxError RuxLocal_ReloadSnapshotTree(RuxVMInfo *info);

/* Slot 46: a local machine is reached by its configuration path alone. */
RuxError RuxLocal_GetConnectParams(RuxHandleRecord *host, const char *configPath,
                                   char **hostName, int32_t *port, char **userName,
                                   char **password, char **path, bool *secure);

/* How often a locked snapshot database is read before the reload gives up. */
enum { RUX_LOCAL_TREE_READ_TRIES = 32 };
