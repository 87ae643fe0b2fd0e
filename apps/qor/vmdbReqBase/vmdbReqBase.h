/*
 * vmdbReqBase.h --
 *
 *    What the checkpoint layer asks of the VMDB request handlers: the
 *    retry of device connections still pending (which
 *    qor/vmdbReq/vmdbReqReconfig.cpp registers), and the publication of the
 *    configuration's extra part, which the guest tools' options and the
 *    request handlers ask for too (vmdbReqBase.cpp).
 */
#pragma once

#include <cstdint>

/*
 * Retries every device connection still pending, through the retry the
 * request handlers register when they first arm one (nothing is pending
 * before).
 */
void VmdbReq_RetryAllDeviceConnections(void);
void VmdbReq_SetConnectionRetry(void (*retryAll)(void));
/* Relative to the machine root. */
#define VMDBREQ_PATH_RAW_CFG_VAL "qor/rawCfgState/val"

/* Mirrors the configuration's entries into "qor/rawCfgState/val"; a VMDB status. */
int32_t VmdbReq_PublishCfgExtra(void);
/* The successful publications so far. */
uint32_t VmdbReq_GetCfgExtraCount(void);
