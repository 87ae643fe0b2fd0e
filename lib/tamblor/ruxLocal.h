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
   void (*savedCompletion)(RuxError error, void *op, void *arg);
};
