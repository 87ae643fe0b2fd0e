/*
 * vmdbReqGuestOps.h --
 *
 *    The guest operation command node ("qor/ghIntegration/cmd/##") and the
 *    display command node ("qor/plenar/cmd/##"): each command is handed to
 *    the guest tools and answered with the guest's answer.
 *
 *    Everything runs on the main poll loop's thread.
 */
#pragma once

#include "vmdb/vmdb.h"

/*
 * Writes text at node (relative to ctx) when it is valid UTF-8; else logs
 * the context's path and the node and returns -1.
 */
VmdbError VmdbReq_SetCheckedText(const char *node, const char *text, VmdbCtx *ctx);

/* The change callbacks (VmVmdbPathFn). */
void VmdbReq_OnGuestCommand(void *data, VmdbChange *changes);
void VmdbReq_OnDisplayCommand(void *data, VmdbChange *changes);
