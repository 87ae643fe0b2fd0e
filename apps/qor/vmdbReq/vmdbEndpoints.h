/*
 * vmdbEndpoints.h --
 *
 *    What the VM process offers around its VMDB database for the request
 *    handlers: the dictionary operations through which the configuration
 *    translation reads and writes the process's configuration layers
 *    (the dictionary the table names is not used: every operation goes
 *    to the layers, where writes reach the current layer, the staging
 *    layer while a request is applied).
 */
#pragma once

#include "vmcfg/vmcfgDictOps.h"

/* Fills ops with the operations over the configuration layers. */
void VmdbReq_InitCfgOps(VmCfgDictOps *ops);
