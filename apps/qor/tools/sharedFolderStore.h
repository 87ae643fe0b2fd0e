/*
 * sharedFolderStore.h --
 *
 *    The VM process's shared-folder store (qor/rux/ruxFolderStore.h),
 *    which the automation server's folder requests work through. It reads
 *    the folders from the machine's configuration in VMDB (the subtree
 *    that the shared folder table follows) and makes every change a
 *    configuration request of the machine: the change is checked and
 *    committed by the configuration request handler, and its completion
 *    runs when the request's status reads "done", "error" or "canceled".
 *    Switching sharing on or off sets the machine's run-time sharing
 *    value and empties or refills the shared folder table.
 *
 *    Main thread only (the requests and the VMDB callbacks run from the
 *    main poll loop).
 */
#pragma once

/* Installs the store over the machine's VMDB tree; false (logged) when it cannot. */
bool SharedFolderStore_Install(void);
/* Removes it; changes still open end without their completion. */
void SharedFolderStore_Uninstall(void);
