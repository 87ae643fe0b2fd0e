/*
 * ruxVMEdit.h --
 *
 *    Editing a virtual machine on a working copy of its VM handle: the
 *    VM type's working-copy slots. Preparing a copy checks the base's
 *    configuration generation and creates the host command
 *    "setCfgState" under the machine's "cmd/##" array; the edited values
 *    are written below the command's input; beginning the commit
 *    publishes the command, whose status ("done" or "error") lets the
 *    commit go on; the base then rebuilds its device list and asks the
 *    VM process for its USB lists; finishing drops the copy's devices.
 */
#pragma once

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxTypes.h"

struct RuxOp;
struct RuxVMInfo;
struct VmdbChange;

/* The command and its nodes, relative to the machine's root and the command's input. */
#define RUX_VMEDIT_COMMAND_ARRAY "cmd/##"
#define RUX_VMEDIT_COMMAND_OP "op"
#define RUX_VMEDIT_COMMAND "setCfgState"
#define RUX_VMEDIT_INPUT "op/setCfgState/"
#define RUX_VMEDIT_STATE_INPUT "in/val"
#define RUX_VMEDIT_GENERATION "in/val/generationNo"
#define RUX_VMEDIT_STATUS "status"
#define RUX_VMEDIT_ERROR_TEXT "status/error/errMsg"
#define RUX_VMEDIT_CFGSTATE "qor/cfgState"

/* Fills the VM type's slots 14, 15, 16 and 18. */
void RuxVMEdit_InitOps(RuxTypeOps *ops);

RuxError RuxVMPrepareWorkingCopy(RuxHandleRecord *base, RuxHandleRecord *copy, void *arg);
RuxError RuxVMBeginCommit(RuxHandleRecord *copy, int commit, bool *wait);
RuxError RuxVMBaseCommitted(RuxHandleRecord *base, bool *wait);
void RuxVMWorkingCopyFinished(RuxHandleRecord *copy);

/* The command's status callback (through the VM handle's callback guard). */
void RuxVMOnCfgStateStatus(RuxVMInfo *info, VmdbChange *changes);
/* Removes the command of the record's edit and clears its write path. */
void RuxVMEndCfgStateCommand(RuxHandleRecord *record);
/* Completion of the USB-list request the base sends after a commit. */
void RuxVMOnUsbListReply(RuxError error, RuxOp *op, RuxHandle job);
