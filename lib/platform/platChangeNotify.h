/*
 * platChangeNotify.h --
 *
 *    Directory change notifications (FindFirstChangeNotification,
 *    FindNextChangeNotification, FindCloseChangeNotification).
 *
 *    A notification is a waitable handle (platform/platEvent.h): it
 *    becomes signalled at the first change in the directory that the
 *    filter asks for, and stays signalled until FindNext re-arms it. A
 *    change that happens after the handle was signalled and before the
 *    re-arm is kept: the re-armed handle is signalled again at once, so a
 *    waiter that looks at the directory after waking and then re-arms
 *    never misses a change. A poll loop may wait on the handle as on any
 *    event (a device callback with the handle as its info); waiting does
 *    not re-arm it.
 *
 *    Only the directory itself is watched, not its subtree. The handle is
 *    closed with PlatChangeNotify_FindClose (not PlatHandle_Close).
 *
 *    Failures return 0 / false and leave the Windows error as the thread's
 *    last error: 2 or 3 when the directory does not exist, 267 when the
 *    path is not a directory, 5 when it may not be read, 50 for a subtree
 *    watch, 87 for an empty filter or bits outside it, 6 for a handle that
 *    is no notification.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

/* What a notification watches (FILE_NOTIFY_CHANGE_*). */
enum : uint32_t {
   PLAT_FILE_NOTIFY_CHANGE_FILE_NAME = 0x001,  /* files created, deleted, renamed */
   PLAT_FILE_NOTIFY_CHANGE_DIR_NAME = 0x002,   /* directories created, deleted, renamed */
   PLAT_FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004,
   PLAT_FILE_NOTIFY_CHANGE_SIZE = 0x008,
   PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010,
   PLAT_FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020,
   PLAT_FILE_NOTIFY_CHANGE_CREATION = 0x040,
   PLAT_FILE_NOTIFY_CHANGE_SECURITY = 0x100,
};

/* FindFirstChangeNotification: a new armed notification, or 0. */
PlatHandle PlatChangeNotify_FindFirst(const char *path, bool watchSubtree, uint32_t filter);

/* FindNextChangeNotification: re-arms a notification (see the head of this file). */
bool PlatChangeNotify_FindNext(PlatHandle notification);

/* FindCloseChangeNotification: stops watching and closes the handle. */
bool PlatChangeNotify_FindClose(PlatHandle notification);
