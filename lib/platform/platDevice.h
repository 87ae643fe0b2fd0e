/*
 * platDevice.h --
 *
 *    Kernel-driver devices "\\.\NAME" as CreateFileW and DeviceIoControl
 *    reach them. A device is a Unix-domain stream socket
 *    "$PELQAR_ROOT/devices/<name>" (the name mapped to a file name as the
 *    pipes' are: lower-cased, other bytes escaped) served by a process
 *    that stands for the driver. Each DeviceIoControl is one request and
 *    one reply on a connection of the open handle; the call waits for it.
 *    Controls from several threads run at once on connections of their
 *    own (a handle keeps the idle ones), as a driver takes them at once.
 *
 *    Wire format (host byte order):
 *      request:  u32 code, u32 input length, u32 output size, input bytes
 *      reply:    u32 success (0 or 1), u32 Windows error, u32 output length
 *                (at most the output size), output bytes
 *
 *    When nobody serves a name, a stand-in registered for it in this
 *    process (PlatDevice_RegisterStandIn) answers in its place; a name
 *    with neither fails the open with 2 (not found).
 *
 *    Failures leave the Windows error as the last error: 2 no such device,
 *    6 a bad handle, 109 the server went away, 87 a bad argument.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct PlatDevice PlatDevice;
typedef struct PlatDeviceServer PlatDeviceServer;

/*
 * One control as a driver answers it: true with *returned output bytes
 * (at most outSize) written to out, or false with the Windows error as
 * the last error. Called on any thread; one call per connection at a time.
 */
typedef bool (*PlatDeviceHandler)(void *data, const char *name, uint32_t code, const void *in,
                                  uint32_t inLength, void *out, uint32_t outSize,
                                  uint32_t *returned);

/*
 * Whether path is a device path "\\.\NAME" (or "\\.\Global\NAME", the same
 * device) other than a pipe or a physical drive; NAME to *name.
 */
bool PlatDevice_IsDevicePath(const char *path, const char **name);

/* Opens the device NAME (without "\\.\"): its server, else its stand-in; NULL with 2. */
PlatDevice *PlatDevice_Open(const char *name);

/* One control on an open device (DeviceIoControl without an OVERLAPPED record). */
bool PlatDevice_Control(PlatDevice *device, uint32_t code, const void *input, uint32_t inputLength,
                        void *output, uint32_t outputLength, uint32_t *returned);

void PlatDevice_Close(PlatDevice *device);

/*
 * Serves the device NAME from this process: listens on its socket (a
 * stale socket file is taken over; a live one gives 5) and answers every
 * connection on a thread of its own until PlatDevice_StopServing.
 */
PlatDeviceServer *PlatDevice_Serve(const char *name, PlatDeviceHandler handler, void *data);
void PlatDevice_StopServing(PlatDeviceServer *server);

/* Answers the device NAME in this process when no process serves it. */
void PlatDevice_RegisterStandIn(const char *name, PlatDeviceHandler handler, void *data);

/*
 * Makes every open of the device NAME in this process fail with error (a
 * driver that refuses the caller, 5 for instance); 0 lifts the refusal.
 */
void PlatDevice_SetOpenRefusal(const char *name, uint32_t error);

/*
 * The memory a driver shares with the processes it serves (a view the
 * driver maps into each, as MapViewOfFile gives it): the file at the
 * machine root's relative path mapped shared, read and write, size bytes
 * (created zero-filled with create). NULL with the last error; unmapped
 * with PlatDevice_UnmapShared.
 */
void *PlatDevice_MapShared(const char *relativePath, size_t size, bool create);
void PlatDevice_UnmapShared(void *view, size_t size);
