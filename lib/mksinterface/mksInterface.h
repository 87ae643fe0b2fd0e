/*
 * mksInterface.h --
 *
 *    The keyboard, mouse and screen interface as the rest of the code base
 *    sees it. The record holds, so far, only what its accessors read: the
 *    VMDB context whose current path is the interface's node.
 */
#pragma once

#include "vmdb/vmdb.h"

struct MKSInterface {
   VmdbCtx *ctx;   /* current path: the interface's VMDB node */
};

/*
 * Whether the interface is present: its integer "present" value, relative
 * to the context's current path, is not 0. A failed read counts as absent.
 */
bool MKSInterface_IsPresent(MKSInterface *mks);
