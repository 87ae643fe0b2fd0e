/*
 * ruxLocal.h --
 *
 *    The local provider (service-provider kinds 3 and 4): the host
 *    connection with the provider's three operation tables, opening a
 *    machine from its configuration file (plain or encrypted), its
 *    extended configuration document, and mounting its VMDB tree through
 *    the host services or a direct VMDB connection to the VM process.
 *
 *       RuxLocal_OpenVM --> configuration read, document bound
 *          --not mounted (option 0x1)--> open completes
 *          --RuxLocal_ConnectVM--> managed by the host services
 *             --direct "qor-vmdb" connection handed over (headless, running)
 *             --waiting for "qorMounted" (RuxLocal_OnQorMounted)--> watched
 *             --RuxVMConn_StartConnect--> open completes
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxVM.h"

struct VmdbChange;

/* Fills the three tables once per process (at the first kind-3 or kind-4 connection). */
void RuxLocal_FillTables(void);
/* Forgets that the tables are filled (client start-up after the types were set up anew). */
void RuxLocal_ResetTables(void);
/* The tables (filled on first use). */
const RuxTypeOps *RuxLocal_GetHostOps(void);
const RuxTypeOps *RuxLocal_GetVMOps(void);

/* The local provider's connection: completes the job with the host under property 3010. */
void RuxLocal_ConnectHost(RuxHandleRecord *host, RuxHandle job);
/* Host slot 24 / VM slot 35: frees a host's or a VM's callback record. */
void RuxLocal_UnregisterCallback(int32_t type, uintptr_t callbackId);

/* What a VM handle's VMDB callback id holds. */
struct RuxLocalCallbackRef {
   RuxHandle handle;
   RuxHandleRecord *record;
   /* The completion of an operation that runs on a temporary mount, while it runs. */
   RuxOpCompletionFn savedCompletion;
};

/* Host slot 23: opens the machine of the VM data; the open job completes now or later. */
void RuxLocal_OpenVM(RuxVMInfo *info, RuxHandle propertyList);
/* Has the host services manage the machine, attaches and watches its tree; the open completes. */
RuxError RuxLocal_ConnectVM(RuxVMInfo *info);
/* The direct VMDB connection to the VM process, handed to the host services. */
RuxError RuxLocal_ConnectQorVmdb(RuxVMInfo *info);
/* The "qorMounted" callback of an open that waits for the host services' mount. */
void RuxLocal_OnQorMounted(RuxVMInfo *info, VmdbChange *changes);
/* Mounts the machine's tree for one operation; ended by RuxLocal_ReleaseTempMount. */
RuxError RuxLocal_TempMount(RuxVMInfo *info);
void RuxLocal_ReleaseTempMount(RuxVMInfo *info);
/*
 * Completion of an operation on a temporary mount: the mount is released
 * (when still held), then the completion saved in the handle's callback
 * record runs (and is cleared).
 */
void RuxLocal_OnTempMountOpDone(RuxError error, RuxOp *op, RuxHandle job);
/* Fills a new extended configuration document: the machine's container, its identifier, its file. */
RuxError RuxLocal_InitExtendedConfig(RuxHandleRecord *record, RuxVMInfo *info,
                                     const char *extendedPath, const char *configPath);
/* Records the extended configuration file's name in the configuration ("extendedConfigFile"). */
RuxError RuxLocal_SetExtendedConfigFile(const char *configPath, const char *extendedPath);

/* Positions the record's document context at the machine's container and binds its metadata. */
RuxError RuxVMBindConfigElement(RuxHandleRecord *record, RuxVMInfo *info);

/* Keys of the extended configuration document. */
#define RUX_LOCAL_XML_VM_CONTAINER "VM"
#define RUX_LOCAL_XML_VM_ID "uuid"
#define RUX_LOCAL_XML_VM_CONFIG "configFile"
/* The configuration entry that names the extended configuration file. */
#define RUX_LOCAL_EXTENDED_CONFIG_KEY "extendedConfigFile"
/* The VM process's VMDB service offered through the local broker. */
#define RUX_LOCAL_QOR_VMDB_SERVICE "qor-vmdb"
/* The node of a machine's tree the host services set once its parts are mounted. */
#define RUX_LOCAL_QOR_MOUNTED "qorMounted"
