/*
 * vmdbReqGuestVar.h --
 *
 *    The guest variables' mirror in the VM's VMDB tree: every variable of
 *    the configuration (qor/guestrpc/guestVar.h) as the element
 *    "#<own name>" of GUESTVAR_VMDB_PATH below the VM root.
 */
#pragma once

#include <cstdint>

/* Rewrites the whole mirror in one transaction; 0 or a VMDB status (logged). */
int32_t VmdbReq_PublishGuestVars(void);
