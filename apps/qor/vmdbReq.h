/*
 * vmdbReq.h --
 *
 *    What the checkpoint layer asks of the VMDB request handlers: the
 *    retry of device connections still pending, and the publication of
 *    the configuration's extra part (qor/vmdbReq/vmdbReqReconfig.cpp and
 *    qor/vmdbReq/vmdbReqCfg.cpp).
 */
#pragma once

void VmdbReq_RetryAllDeviceConnections(void);
void VmdbReq_PublishCfgExtra(void);
