/*
 * vmdbEndpoints.h --
 *
 *    What the VM process offers around its VMDB database for the request
 *    handlers: the dictionary operations through which the configuration
 *    translation reads and writes the process's configuration layers
 *    (the dictionary the table names is not used: every operation goes
 *    to the layers, where writes reach the current layer, the staging
 *    layer while a request is applied), and a small database helper.
 */
#pragma once

#include "vmcfg/vmcfgDictOps.h"
#include "vmdb/vmdb.h"

/* Fills ops with the operations over the configuration layers. */
void VmdbReq_InitCfgOps(VmCfgDictOps *ops);

/* Writes flag ("1" or "0") at path only when the stored value differs; *changed tells which. */
VmdbError Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, bool flag, bool *changed);
