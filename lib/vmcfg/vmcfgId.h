/*
 * vmcfgId.h --
 *
 *    Identifiers of virtual machines and hosts, and the VMDB paths built
 *    from them. A VM's identifier depends only on its configuration
 *    file's path in canonical form and on the host's identifier, so every
 *    component that knows both computes the same identifier.
 */
#pragma once

#include "vmdb/vmdb.h"

enum { VMCFG_ID_SIZE = 32 };   /* an identifier text with its NUL */

/*
 * The identifier of first followed by second (a NULL text adds nothing):
 * the first eight bytes of their SHA-1 digest as two 32-bit words of the
 * machine's byte order, formatted into id.
 */
void VmCfg_HashId(const char *first, const char *second, char id[VMCFG_ID_SIZE]);

/* VmCfg_HashId as a new string (free() it); NULL when memory runs out. */
char *VmCfg_MakeId(const char *first, const char *second);

/*
 * The identifier of a VM: its configuration path made a full long path
 * and case-folded (a UNC or network path is only case-folded), then the
 * host identifier. NULL for a NULL path. free() it.
 */
char *VmCfg_MakeVmId(const char *cfgPath, const char *hostId);

/* "/vm/#<id>/" of the VM in path (VMDB_PATH_SIZE bytes): -6 for a NULL path, -7 without an id. */
VmdbError VmCfg_MakeVmPath(const char *cfgPath, const char *hostId, char *path);

/* "/host2/#<id>/" of the host identifier in path (VMDB_PATH_SIZE bytes); 0. */
VmdbError VmCfg_MakeHostPath(const char *hostId, char *path);
