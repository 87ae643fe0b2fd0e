/*
 * platClipboard.h --
 *
 *    The clipboard and the movable global memory it holds. There is one
 *    clipboard per machine root (PELQAR_ROOT): its data is a file per
 *    format under "clipboard/" of the root, so that the programs of one
 *    user share it; opening it takes an exclusive lock on
 *    "clipboard/lock" until it is closed.
 *
 *    Global memory: PlatGlobal_Alloc returns a handle whose bytes
 *    PlatGlobal_Lock gives; PlatGlobal_Size is the size it was allocated
 *    with. A handle given to PlatClipboard_SetData belongs to the
 *    clipboard from then on (it writes the bytes and frees the handle);
 *    one returned by PlatClipboard_GetData belongs to the clipboard and is
 *    freed when it is closed.
 *
 *    Errors: 1418 the clipboard is not open, 5 it is open elsewhere,
 *    1168 no data of that format, 6 a bad handle, 8 no memory.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   PLAT_CF_UNICODETEXT = 13,
   PLAT_GMEM_MOVEABLE = 0x0002,
};

typedef struct PlatGlobal *PlatHglobal;

PlatHglobal PlatGlobal_Alloc(uint32_t flags, size_t size);
void *PlatGlobal_Lock(PlatHglobal mem);
bool PlatGlobal_Unlock(PlatHglobal mem);
size_t PlatGlobal_Size(PlatHglobal mem);
/* NULL on success, as the Windows call answers. */
PlatHglobal PlatGlobal_Free(PlatHglobal mem);

/* Waits at most about a second for another opener; false (error 5) when it stays open. */
bool PlatClipboard_Open(void *owner);
bool PlatClipboard_Close(void);
bool PlatClipboard_Empty(void);
/* The format's data (the clipboard's) or NULL. */
PlatHglobal PlatClipboard_GetData(uint32_t format);
/*
 * Hands mem over: on success the result is non-NULL (the handle is the
 * clipboard's and no longer to be used); NULL when it could not be
 * stored (mem stays the caller's).
 */
PlatHglobal PlatClipboard_SetData(uint32_t format, PlatHglobal mem);
