/*
 * platIoTimeout.h --
 *
 *    ReadFile and WriteFile with a time-out, as an overlapped transfer
 *    waited for with WaitForSingleObject and cancelled with CancelIo when
 *    the wait runs out. The handle is a descriptor of this host (a pipe,
 *    socket, terminal or file). Nothing is left pending when a call
 *    returns: a read that timed out consumed no data.
 *
 *    Failures return false with the Windows error as the thread's last
 *    error: 258 (WAIT_TIMEOUT) when the time ran out, 109 when the other
 *    end of a pipe is gone, 38 at the end of a file, 6 for a bad
 *    descriptor.
 */
#pragma once

#include <cstdint>

/*
 * Reads what is there, up to length bytes, once some is (or the time-out
 * in milliseconds ran out). *done gets the bytes read (0 on failure).
 */
bool PlatIo_ReadTimeout(int handle, void *buffer, uint32_t length, uint32_t timeoutMs,
                        uint32_t *done);

/*
 * Writes all length bytes within the time-out. *done gets the bytes
 * written, also when the time ran out first.
 */
bool PlatIo_WriteTimeout(int handle, const void *buffer, uint32_t length, uint32_t timeoutMs,
                         uint32_t *done);
