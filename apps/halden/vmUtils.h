/*
 * vmUtils.h --
 *
 *    Small operations on a virtual machine and its guest through the
 *    automation API, on a machine handle the caller owns: ending a guest
 *    process by id or by name, attaching the product's user interface,
 *    the machine's name, UUID and the guest path of its shared folders,
 *    and the nearest snapshot at or above the current one that is not
 *    replayable. Each waits for its jobs, releases every handle and frees
 *    every text it obtained (but the snapshot it hands back), writes what
 *    failed to the log (most also to the pane) and returns a neutral
 *    result; none throws or takes a lock.
 *
 *    The remote debugging monitor: opening a machine over the add-in's one
 *    host connection, the guest's name and operating system, a process
 *    check, the machine's shared folders, and starting the monitor in the
 *    guest from a share of the host folder that holds it (RunMonitor).
 *    The guest operations show their own error box and return E_FAIL;
 *    RunMonitor reports the step that failed and returns its code.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platComObj.h"
#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

/* The guest path of the host's shared folders when the machine names none. */
extern const char16_t DEFAULT_SHARED_FOLDERS_ROOT[];

/* Ends the guest process *processId (-1: none; then 1). 0 otherwise; *processId is -1 after. */
int StopMonitor(RuxHandle vm, int32_t *processId);
/* Ends the first guest process of that name (any letter case); E_FAIL when the list cannot be read. */
HRESULT KillGuestProcessByName(RuxHandle vm, const std::u16string &name);
void AttachVMUI(RuxHandle vm);
/* The machine's display name; empty (logged) when it cannot be read. */
std::u16string GetVMName(RuxHandle vm);
/* The machine's UUID text; empty (logged) when it cannot be read or is empty. */
std::u16string GetVMUuid(RuxHandle vm);
/* The guest path under which the machine's shared folders appear. */
std::u16string GetSharedFoldersRoot(RuxHandle vm);
/* The first snapshot from the current one up that is not replayable (released by the caller), or 0. */
RuxHandle GetNonReplayableSnapshot(RuxHandle vm);

/* ---- The remote debugging monitor and guest operations ---- */

/* The monitor's program, the prefix of its share names and the guest OS names it runs on. */
extern const char16_t MONITOR_PROGRAM_NAME[];
extern const char16_t MONITOR_SHARE_PREFIX[];
extern const char *const SUPPORTED_GUEST_OS_NAMES[6];

/*
 * Opens the machine of a configuration file over sHostHandle (connecting
 * to the local host first when there is none); logs what failed. The
 * automation error, 0 when *vm holds the opened machine (the caller's).
 */
RuxError OpenVM(const std::u16string &configPath, RuxHandle *vm);
/* The guest's host name (its name up to the first '.'). */
HRESULT GetGuestName(RuxHandle vm, void *parentWindow, std::u16string *guestName);
HRESULT GetGuestOSType(RuxHandle vm, void *parentWindow, std::u16string *osType);
/* Whether the guest's OS is one the monitor runs on (the older ones too with includeOlder). */
HRESULT IsGuestOSSupported(RuxHandle vm, void *parentWindow, bool includeOlder, bool *supported);
/* Whether a guest process has that name (any letter case). */
HRESULT IsProcessRunning(RuxHandle vm, const std::u16string &processName, void *parentWindow,
                         bool *running);
HRESULT EnableSharedFolders(RuxHandle vm, void *parentWindow);
/* Adds a share of a host folder (UTF-8 texts) with write access. */
HRESULT AddSharedFolder(RuxHandle vm, const char *shareName, const char *hostFolder,
                        void *parentWindow);
/* Removes every share whose name begins with prefix, from the last one down. */
void RemoveMonitorShares(RuxHandle vm, RuxHandle host, const std::u16string &prefix);
/* Removes the share *shareName and empties it; S_FALSE when it is already empty. */
HRESULT UnshareMonitorFolder(RuxHandle vm, std::u16string *shareName);
/*
 * Starts the remote debugging monitor in the guest under monitorName@guestName
 * from a share of the folder of monitorPath (a host path): S_OK when a
 * monitor runs (*shareName and *monitorProcId then name a new one's share
 * and process), S_FALSE when the user cancelled or no monitor can run
 * there, else the failing step's code. *shareName is set before the
 * monitor file is looked for, so the caller's clean-up removes it.
 */
HRESULT RunMonitor(RuxHandle vm, RuxHandle host, void *parentWindow, const std::u16string &monitorPath,
                   const std::u16string &monitorName, const std::u16string &guestName,
                   std::u16string *shareName, int32_t *monitorProcId);
/* The (name, folder) pairs of a "name=folder;name=folder" list, up to the first name without a folder. */
void ParseSharedFolders(const std::u16string &list,
                        std::vector<std::pair<std::u16string, std::u16string>> *pairs);
/* The wait after a monitor started, before the debugger connects (tests shorten it). */
void SetMonitorStartWait(uint32_t milliseconds);
