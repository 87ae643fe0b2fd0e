/*
 * platHostChar.h --
 *
 *    A host character stream for the VM process's character devices:
 *    the stand-in for a host serial port. A device name is the path of a
 *    tty, opened non-blocking in raw mode; reads never block and take at
 *    most the caller's count; the modem control and status lines go
 *    through the tty's line ioctls where it has them (a pseudo-terminal
 *    has none and answers so). Writes never block either: what the tty
 *    does not take at once is dropped, as a line without flow control
 *    drops it. One stream is one record; its calls
 *    belong to the thread that owns it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct HostChar;

/* Modem lines, as the line word carries them. */
enum {
   HOSTCHAR_DTR = 0x01,
   HOSTCHAR_RTS = 0x02,
   HOSTCHAR_CTS = 0x10,
   HOSTCHAR_DSR = 0x20,
   HOSTCHAR_RI = 0x40,
   HOSTCHAR_DCD = 0x80,
};

/* Opens the tty at path: the stream, or NULL with the thread's last error (2, 5, ...). */
HostChar *HostChar_Open(const char *path);
/* The stream's descriptor (for a poll loop), -1 for NULL. */
int HostChar_Handle(const HostChar *c);
/*
 * Reads at most length bytes without waiting: the count (0 when none is
 * there), or -1 on a failure (the last error set; the peer's end of a
 * pseudo-terminal gone is a failure too).
 */
int HostChar_Read(HostChar *c, void *buffer, size_t length);
/* Writes length bytes without waiting: the count taken (0 when the tty is full), or -1. */
int HostChar_Write(HostChar *c, const void *buffer, size_t length);
/* Sets the output lines (DTR, RTS): 0, or -1 with the last error 1 (not a serial line). */
int HostChar_SetLines(HostChar *c, uint32_t lines);
/* The lines (CTS, DSR, RI, DCD and the output ones): 0, or -1 as for SetLines. */
int HostChar_GetLines(HostChar *c, uint32_t *lines);
/* Discards what was received and not read. */
void HostChar_Flush(HostChar *c);
/* Closes, the tty's settings put back; mode 1 first waits for queued output to drain. */
void HostChar_Close(HostChar *c, int mode);
