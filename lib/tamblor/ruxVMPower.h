/*
 * ruxVMPower.h --
 *
 *    The power-state word of a VM handle kept in step with the VM
 *    process: from the execution and tools state in VMDB, from the state
 *    properties the VM process sends, and from the loss of the message
 *    connection; and the end of power-off and suspend operations, which
 *    finish when the state is seen (or the connection ends), not on their
 *    reply.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxOp.h"

struct RuxVMInfo;
struct SockConn;
struct VmdbChange;

/* The operation-argument bits of power operations that the reply reader and the loss read. */
enum : uint32_t {
   RUX_POWEROP_ARG_FROM_GUEST = 0x1,
   RUX_POWEROP_ARG_KEEP_PROCESS = 0x4,
   RUX_POWEROP_ARG_TRUST_REPLY = 0x8,
   /* Set when the connection ended under the operation. */
   RUX_POWEROP_ARG_CONNECTION_GONE = 0x100,
};

/* The suffixes of the execution-state and tools-state values among changed paths. */
#define RUX_VMPOWER_EXEC_STATE_SUFFIX "execState/val"
#define RUX_VMPOWER_TOOLS_STATE_SUFFIX "toolsState/val"
#define RUX_VMPOWER_EXEC_STATE_PATH "qor/execState/val"

/* The VMDB callback of the execution-state and tools-state values (handle locked). */
void RuxVMPower_OnVmdbState(RuxVMInfo *info, VmdbChange *changes);

/* Applies the state properties of the VM process (handle locked): 0, 3 or a list error. */
RuxError RuxVMPower_ImportState(RuxVMInfo *info, const uint8_t *data, uint32_t length);

/* Marks the machine powered on (event 5 when the word changed). */
void RuxVMPower_SetPoweredOn(RuxVMInfo *info);

/* The completion of the tools-state request. */
void RuxVMPower_OnToolsState(RuxError error, RuxOp *op, RuxHandle job);

/*
 * The error callback of the message connection (data: the VM handle
 * value): the machine's configuration is bound and its device list read
 * again, the word goes to powered off (or suspended), pending operations
 * end.
 */
void RuxVMPower_OnConnectionClosed(int code, SockConn *conn, void *data);

/*
 * Ends the pending power operations of the machine (and its partner, when
 * given), and a working-copy commit under way with 3006.
 */
void RuxVMPower_OnConnectionLost(RuxError error, RuxVMInfo *info, RuxVMInfo *partner);

/* Posts the power-state event on the machine's handle when the word differs from before. */
void RuxVMPower_PostIfChanged(RuxVMInfo *info, uint32_t before);
