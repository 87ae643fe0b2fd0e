/*
 * platHandleInfo.h --
 *
 *    GetHandleInformation for the handles a parent hands to a child on
 *    its command line. Such handles are inherited descriptors on this
 *    host: a handle is valid exactly while its descriptor is open. The
 *    flags word answers HANDLE_FLAG_INHERIT (1) when the descriptor
 *    stays open across an exec (no close-on-exec), as an inheritable
 *    Windows handle does.
 */
#pragma once

#include <cstdint>

enum : uint32_t { PLAT_HANDLE_FLAG_INHERIT = 0x1 };

/*
 * True and the flags when descriptor is open; false with the last error
 * 6 (ERROR_INVALID_HANDLE) otherwise, also for a negative descriptor or
 * one beyond the descriptor range. flags may be NULL.
 */
bool PlatHandle_GetInformation(int64_t descriptor, uint32_t *flags);
