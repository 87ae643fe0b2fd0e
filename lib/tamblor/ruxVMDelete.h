/*
 * ruxVMDelete.h --
 *
 *    Deleting a machine that is not running: its configuration file, the
 *    files the configuration names and, on request, its disks. A machine
 *    the host services manage is deleted once they let go of it (its
 *    VMDB tree is removed); otherwise at once.
 *
 *       RuxVM_Delete --> operation 32 --RuxVMDeleteStart--> refresh asked
 *          --tree removed (RuxVMOnRootChanged)--> RuxVMDeleteFiles --> closed
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"

struct RuxOp;

enum : uint32_t { RUX_VMDELETE_DISK_FILES = 0x2 };

/* A job that deletes the machine; 0 when no job can be made. */
/* The operation's start and its file step (also run when the machine's tree went). */
void RuxVMDeleteStart(RuxOp *op);
void RuxVMDeleteFiles(RuxOp *op);
