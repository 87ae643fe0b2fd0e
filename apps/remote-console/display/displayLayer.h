/*
 * displayLayer.h --
 *
 *    The console's display layer: the start of the display pipeline (the
 *    software primary on a shared-memory surface, the hub with the
 *    initial 640 x 480 mode, the periodic screenshot sink when one is
 *    configured, a sink for each display plug-in of the configured
 *    directory, the screen framebuffer), the current mode, the refresh
 *    of one consumer, the primary's entry points, the shared surfaces and
 *    the console's flags.
 *
 *    Every entry point runs on the main thread (thread 1); one called from
 *    another thread logs its line and the thread's name. A broken
 *    precondition ends the process with the line.
 *
 *    States: down --Display_Start--> up --Display_Stop--> down
 */
#pragma once

#include <cstdint>

#include "lib/mks/rect.h"
#include "remote-console/display/displaySink.h"

struct DisplayHub;
struct DisplaySource;
struct VideoFrame;
struct PresenterWindowSource;

bool Display_Start(void);
/* Detaches the consumers, destroys the hub (releasing the primary) and shuts the framebuffer down. */
void Display_Stop(void);
bool Display_IsUp(void);
/* The pump of the main loop: frees detached consumers. */
void Display_Pump(void);

DisplayHub *Display_GetHub(void);
DisplaySource *Display_GetPrimary(void);

void Display_GetMode(DisplayMode *out);
/*
 * The section-backed mode change: a new surface of the larger of the
 * current pitch x height and the new mode's size, handed to the primary,
 * then the mode set in the hub and the primary (a palette mode's colours
 * re-sent). False when the surface cannot be made (the old one stays).
 */
bool Display_SetMode(const DisplayMode *mode);
/* The primary's surface set directly (the caller made it); the mode follows. */
void Display_InstallSurface(const SurfaceRef *surface, const DisplayMode *mode);
void Display_UpdateRect(DisplaySink *object, int32_t x, int32_t y, int32_t width,
                        int32_t height);
bool Display_RemoveObject(DisplaySink *sink);
void Display_PrimaryUpdateRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
void Display_PrimaryEndUpdate(void);
/* The process-wide count of ended updates. */
uint64_t Display_UpdateCount(void);
bool Display_PostVideoFrame(const VideoFrame *frame);
/*
 * The 3D primary's present and read-back of a presenting surface's boxes
 * (origins: the surface pixel of each box's corner); nothing unless the
 * primary is 3D-capable and active.
 */
void Display_PrimaryPresent(uint64_t key, const Rect *boxes, const Point *origins, int32_t count);
void Display_PrimaryReadback(uint64_t key, const Rect *rect, const Point *origin);
/*
 * The 3D-capable primary ("remoteConsole.display.3d", FALSE by default:
 * the software primary), or none. When the setting is on, Display_Start
 * makes the Direct3D 9 flavour and starts its device; the windows are
 * then shown by the Direct3D 9 presenter.
 */
struct Display3D;
Display3D *Display_Get3DPrimary(void);
/*
 * The Direct3D 9 device-loss handling: the presenters' buffers released,
 * the device reset, the buffers set up again; false (the primary told
 * the device is lost) when it cannot be brought back.
 */
bool Display_RecoverDevice(void);
/*
 * The host's display-availability flag: whether the 3D device may run
 * now (recorded when it is made; on unless a test clears it).
 */
bool Display_3DAvailable(void);
void Display_Set3DAvailable(bool on);
void Display_GetPointerPosition(int32_t *x, int32_t *y);

/*
 * The presenter of one console window, attached to the hub and given a
 * full refresh (display/windowSink.cpp): the Direct3D 9 presenter with a
 * Direct3D 9 primary, else the OpenGL presenter while accelerated
 * presentation is on, else the window presenter without OpenGL. False
 * (*sink NULL) when it cannot be made.
 */
bool Display_CreateWindowSink(const PresenterWindowSource *window, DisplaySink **sink);
/* The scale factors of a presenter Display_CreateWindowSink made (1 and 1 for none). */
void Display_WindowSinkScale(const DisplaySink *sink, double *fx, double *fy);

/*
 * Accelerated presentation ("remoteConsole.display.accelerated"): the
 * windows are drawn through OpenGL; switched off when OpenGL cannot serve.
 */
bool Display_Accelerated(void);
void Display_SetAccelerated(bool on);

/* The drawing-suspended flag: while set the presenters draw nothing. */
bool Display_DrawingSuspended(void);
void Display_SetDrawingSuspended(bool on);

/*
 * A named shared section of size bytes ("rcSurface-<pid>-<counter>"),
 * mapped whole; false (with the system error logged) when it cannot be
 * made, an existing name included. Size 0 is fatal.
 */
bool DisplaySurface_Alloc(uint32_t size, SurfaceRef *out);
/* Unmaps and closes a surface and frees its name; NULL memory does nothing. */
void DisplaySurface_Release(SurfaceRef *surface);
