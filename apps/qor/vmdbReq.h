/*
 * vmdbReq.h --
 *
 *    What the checkpoint layer asks of the VMDB request handlers: the
 *    retry of device connections still pending, and the publication of
 *    the configuration's extra part (qor/vmdbReq/vmdbReqReconfig.cpp and
 *    qor/vmdbReq/vmdbReqCfg.cpp).
 */
#pragma once

#include <cstdint>

void VmdbReq_RetryAllDeviceConnections(void);
/* Mirrors the configuration's entries into "qor/rawCfgState/val"; a VMDB status. */
int32_t VmdbReq_PublishCfgExtra(void);
