/*
 * vmdbReqDev.h --
 *
 *    The device state's publication: every live connectable device of the
 *    registry listed in the VMDB link's device array ("qor/remDev/#") with
 *    the connection state the registry holds. The registry publishes each
 *    change as it happens; this publication catches up what it could not
 *    write then (a device registered before the tree could take it, a
 *    state set without a publication, as a restored checkpoint or a device
 *    left disconnected at power-on sets it). Runs on the main poll loop's
 *    thread.
 */
#pragma once

#include "vmdb/vmdb.h"

/* The status: the first failure (logged), 0 when every device is current. */
VmdbError VmdbReq_PublishDevState(void);
