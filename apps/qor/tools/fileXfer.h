/*
 * fileXfer.h --
 *
 *    Copying files and directory trees between the host and the guest.
 *    The VM process is a client of the guest's file server: it sends
 *    file-protocol packets (open, read, write, close, directory search,
 *    attributes, create directory) through a send hook shaped like
 *    GuestCmd_SendDeferrable and drives each transfer as a chain of
 *    request and reply steps on the main poll thread. A transfer shows
 *    progress, asks about existing host destinations, can roll back what
 *    it created on the host, and ends exactly once through its completion.
 */
#pragma once

#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/tools/guestOpsList.h"

#include <cstddef>
#include <cstdint>

/* Option flags. */
enum : uint32_t {
   FILEXFER_QUIET = 0x1,             /* no progress, no questions, no error messages */
   FILEXFER_ROLLBACK_ALL = 0x2,      /* on failure delete every item the transfer created */
   FILEXFER_ROLLBACK_CURRENT = 0x4,  /* guest to host: on failure delete the current item */
   FILEXFER_OVERWRITE = 0x8,         /* overwrite existing host destinations without asking */
   FILEXFER_SKIP_EXISTING = 0x10,    /* skip existing host destinations without asking */
   FILEXFER_WINDOWS_GUEST = 0x20,    /* guest paths are "C:\..." or "\\server\share\..." */
   FILEXFER_SEQUENTIAL = 0x40,       /* open guest files with the sequential-access bit */
   FILEXFER_SKIP_LINKS = 0x80000000u,
};

/* Statuses of a transfer (and of the guest's replies). */
enum {
   FILEXFER_OK = 0,
   FILEXFER_E_NOT_FOUND = 1,
   FILEXFER_E_EXISTS = 4,
   FILEXFER_E_PROTOCOL = 7,
   FILEXFER_E_ACCESS = 8,
   FILEXFER_E_NAME = 9,
   FILEXFER_E_FAILED = 10,
   FILEXFER_E_NOT_SUPPORTED = 13,
};

/* The send hook: GuestCmd_SendDeferrable or a stand-in with its contract. */
typedef GuestCmdMsg *(*FileXferSendFn)(const void *packet, size_t length, GuestCmdStatus *status,
                                      GuestCmdDeferredFn done, void *data, uint64_t timeoutUs);

/*
 * The completion: (true, 0, ...) after a complete transfer, (false,
 * status, ...) after a failure. Its answer after a complete transfer
 * matters: false rolls the transfer back as a failure would (status 0),
 * without a second call.
 */
typedef bool (*FileXferDoneFn)(bool success, int status, void *data, void *data2);

/*
 * Each call starts one transfer; the completion runs exactly once, maybe
 * before the call returns. status is the listener record the hook is
 * given (it must outlive the transfer). Host paths are this host's
 * paths; guest paths are in the guest's syntax (FILEXFER_WINDOWS_GUEST).
 */
void FileXfer_HostToGuest(const char *hostPath, const char *guestPath, FileXferSendFn send,
                          GuestCmdStatus *status, FileXferDoneFn done, void *data, void *data2,
                          uint32_t options);

/* Several items: each list holds one NUL-terminated path per item, in the same order. */
void FileXfer_HostToGuestList(const char *hostPaths, size_t hostLength, const char *guestPaths,
                              size_t guestLength, const char *guestDest, size_t guestDestLength,
                              FileXferSendFn send, GuestCmdStatus *status, FileXferDoneFn done,
                              void *data, void *data2, uint32_t options);

/*
 * The items (GuestOps_DecodeList) into the guest directory guestDest, as
 * one list transfer; a transfer that a failed step of the guest ended
 * (FILEXFER_E_FAILED) starts again, at most retries times, before the
 * completion hears of it. No item: the completion's status is 9.
 */
void FileXfer_SendItems(const GuestOpsItem *items, size_t count, const char *guestDest,
                        uint32_t retries, FileXferSendFn send, GuestCmdStatus *status,
                        FileXferDoneFn done, void *data, void *data2, uint32_t options);

void FileXfer_GuestToHost(const char *hostDest, const char *guestPath, FileXferSendFn send,
                          GuestCmdStatus *status, FileXferDoneFn done, void *data, void *data2,
                          uint32_t options);

/*
 * Several guest items (guestNames: NUL-terminated paths, an empty string
 * ends the list) into the host directory hostDir, a new directory in the
 * safe temporary directory when hostDir is empty or NULL; no item: 9.
 */
void FileXfer_GuestToHostList(const char *hostDir, const char *guestNames, FileXferSendFn send,
                              GuestCmdStatus *status, FileXferDoneFn done, void *data,
                              void *data2, uint32_t options);

/* The setting that selects the message layer's compact progress callback (default true). */
#define FILEXFER_COMPACT_PROGRESS_SETTING "fileXfer.compactProgress"
