/*
 * vmdbReqReconfig.h --
 *
 *    Live reconfiguration of the running machine and the device request
 *    nodes: removable devices' connect state, the hot-plug command node
 *    and the disk command node.
 *
 *    Everything runs on the main poll loop's thread.
 */
#pragma once

#include "vmdb/vmdb.h"

/* The change callbacks (VmVmdbPathFn). */
void VmdbReq_OnRemDevRequest(void *data, VmdbChange *changes);
void VmdbReq_OnHotPlugCommand(void *data, VmdbChange *changes);
void VmdbReq_OnDiskCommand(void *data, VmdbChange *changes);
