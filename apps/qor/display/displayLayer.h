/*
 * displayLayer.h --
 *
 *    The display back-end layer: the one path from every producer of
 *    pixels (the graphics adapter's host half, the VGA renderer, the
 *    display-memory requests, the core's user-interface glue) to the
 *    display back end chosen at start-up. The layer keeps the current
 *    mode, the cursor and its placement, the table of display objects
 *    (windows, connections, hosted and capture objects) under their
 *    per-object locks, hands the back end a shared-memory framebuffer,
 *    clips updates to the screen and switches accelerated presentation.
 *
 *    Life cycle:
 *
 *       down --Display_Init: back end made, first mode set--> up
 *       up --Display_Exit: services stopped, objects cleared--> down
 *
 *    Presentation flags (only with a back end that reports 3D ready):
 *
 *       Display_Set3DActive(false) --deferred deactivation scheduled
 *          (deactivatePending)--> 10 s later: Display_Suspend3D unless the
 *          guest went 3D again; Display_SetPresentation cancels it.
 *
 *    Everything runs on the VM process's main thread (thread 1) under the
 *    process-wide lock. With the alternative presenter on, an operation
 *    called from another thread logs the thread's name and goes on;
 *    Display_RefreshCursor and the deferred work hop to the main thread.
 *    Display_UpdateRect and Display_RefreshObject hold the object's lock
 *    around the back-end calls.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/mks/displayMode.h"
#include "lib/mks/rect.h"

struct PlatFileMapping;

/* The framebuffer in shared memory: a view over the whole section. */
struct FbSection {
   void *view;
   uint32_t size;
   PlatFileMapping *handle;
   char *name;              // allocated; freed by FbSection_Destroy
};

/*
 * A new section of size bytes named "qorFb-<pid>-<counter>" (the counter
 * counts every attempt). False on failure, with a warning carrying the
 * system error (183 when the name existed); a handle that was opened is
 * closed and *section is left empty.
 */
bool FbSection_Create(uint32_t size, FbSection *section);
/* Unmaps the view, closes the handle and frees the name when there is a view; clears the size. */
void FbSection_Destroy(FbSection *section);

/* A cursor image: width x height pixels 0xAARRGGBB with its hot spot (owned by the caller). */
struct DisplayCursor {
   uint32_t hotX;
   uint32_t hotY;
   uint32_t width;
   uint32_t height;
   const uint32_t *pixels;
};

/* A source image of the copy-image operation (the operation's seven words). */
struct DisplayImage {
   const void *pixels;
   uint32_t pitch;          // bytes per row
   uint32_t depth;          // 32: 0x00RRGGBB words
   uint32_t width;
   uint32_t height;
   uint32_t x;              // the first source pixel
   uint32_t y;
};

/* The accelerated copier (slot 21's interface). */
struct DisplayAccelCopier {
   void (*copyArea)(DisplayAccelCopier *self, const void *src, uint32_t srcPitch, int32_t srcX,
                    int32_t srcY, int32_t dstX, int32_t dstY, uint32_t width, uint32_t height);
   void (*copyImage)(DisplayAccelCopier *self, const DisplayImage *image, int32_t dstX,
                     int32_t dstY, uint32_t width, uint32_t height);
};

/* The three-dimensional operations (slots 460-492), defined by the 3D side. */
struct Gfx3DBackEndOps;

/*
 * A display back end: its operation table (the slot numbers are the
 * table's word indexes in the system's layout) followed by what the layer
 * needs of it beyond the slots. Each operation takes the back end first.
 * A NULL entry does nothing (a NULL query answers false / NULL).
 */
struct DisplayBackEnd {
   void (*setMode)(DisplayBackEnd *self, const DisplayMode *mode);                  // 2
   void (*setPalette)(DisplayBackEnd *self, const uint32_t *entries, uint32_t count,
                      uint32_t *flags);                                               // 3
   void (*update)(DisplayBackEnd *self, int32_t left, int32_t top, int32_t right,
                  int32_t bottom);                                                    // 4
   void (*flush)(DisplayBackEnd *self);                                               // 5
   /* src NULL: the framebuffer section; srcPitch its pitch. */
   void (*copyFbArea)(DisplayBackEnd *self, const void *src, uint32_t srcPitch, int32_t srcX,
                      int32_t srcY, int32_t dstX, int32_t dstY, uint32_t width,
                      uint32_t height);                                               // 7
   void (*copyImage)(DisplayBackEnd *self, const DisplayImage *image, int32_t dstX, int32_t dstY,
                     uint32_t width, uint32_t height);                                // 8
   void (*defineCursor)(DisplayBackEnd *self, const DisplayCursor *cursor);           // 11
   void (*moveCursor)(DisplayBackEnd *self, const uint32_t placement[6]);             // 12
   void (*showCursor)(DisplayBackEnd *self, const uint32_t placement[6]);             // 13
   void (*objectChanged)(DisplayBackEnd *self, const int32_t origin[3], uint32_t word); // 14
   void (*passThrough16)(DisplayBackEnd *self, uint32_t a);                           // 16
   void (*passThrough17)(DisplayBackEnd *self, uint32_t a, uint32_t b, uint32_t c,
                         uint32_t d);                                                 // 17
   void (*passThrough18)(DisplayBackEnd *self, uint32_t a, uint32_t b, uint32_t c);   // 18
   void (*passThrough19)(DisplayBackEnd *self, uint32_t a);                           // 19
   /* The back end owns the section from here on (it may FbSection_Destroy it). */
   void (*setFramebuffer)(DisplayBackEnd *self, FbSection *section);                  // 20
   DisplayAccelCopier *(*getAccelCopier)(DisplayBackEnd *self);                       // 21
   const Gfx3DBackEndOps *ops3D;                                                      // 460-492
   void (*presentToWindow)(DisplayBackEnd *self, void *window);                       // 493
   void (*setPresentation)(DisplayBackEnd *self, uint32_t accelerated, uint32_t b);   // 494
   bool (*ready3D)(DisplayBackEnd *self);                                             // 495
   bool (*hasAccelContext)(DisplayBackEnd *self);                                     // 496
   void *(*accelContext)(DisplayBackEnd *self);                                       // 497
   bool (*windowSupported)(DisplayBackEnd *self, void *window);                       // 498
   void (*dropAccelContext)(DisplayBackEnd *self);                                    // 499

   /* Beyond the slots. */
   /* The six placement words of cursor at (x, y) in mode; false when it cannot be placed. */
   bool (*placeCursor)(DisplayBackEnd *self, const DisplayCursor *cursor, int32_t x, int32_t y,
                       const DisplayMode *mode, uint32_t placement[6]);
   void (*releaseAccelResources)(DisplayBackEnd *self);
   bool (*recreateAccelContext)(DisplayBackEnd *self);
   /* Frees the back end (Display_Exit). */
   void (*release)(DisplayBackEnd *self);
   /* The failure record: [0] a failure exists, [1] it was handled. */
   uint8_t failure[2];
   bool plain;              // the plain back end (not accelerated)
};

/* Makers of the accelerated and the plain back end; NULL when it cannot be made. */
typedef DisplayBackEnd *(*DisplayBackEndMaker)(void);
/*
 * Installs the makers Display_Init uses (NULL: this host's own: no
 * accelerated back end, the headless back end as the plain one).
 */
void Display_SetBackEndMakers(DisplayBackEndMaker accelerated, DisplayBackEndMaker plain);

/* ---- the core's configuration and glue that the layer reads ---- */

/* Capture object settings: {target, word, mode, value, word2} is made from them. */
struct DisplayCaptureConfig {
   const char *target;      // NULL: no capture object
   uint32_t word;
   double rate;
   uint32_t count1;
   uint32_t count2;
   uint32_t word2;
};

struct DisplayCoreConfig {
   bool presentationCapable;   // Core_PresentationCapable (false on this host)
   bool switch3D;              // the core's three-dimensional switch
   bool notice3D;              // its one-time notice flag
   bool altPresenterSwitch;    // "mks.altPresenter"
   bool altProbeSucceeds;      // the alternative presenter's probe (false on this host)
   bool keepPlainWindows;      // "mks.keepPlainWindows"
   bool forbidAltWindows;      // "mks.noAltWindows"
   int presentationType;
   bool accelFlag;             // Display_QueryAccel: 32 and 8 when set
   uint32_t accelNumbers[2];   // else these
   DisplayCaptureConfig capture;
   bool namedObjects;          // "mks.namedObjects": read "mks.object<prefix><i>"
   void *defaultWindow;
   /* Posts a message to the user interface (NULL: Core_PostUiMessage's path, on the UI thread). */
   void (*postMessage)(int severity, const char *text);
};
/* The configuration Display_Init reads (tests change it before Display_Init). */
DisplayCoreConfig *Display_CoreConfig(void);
/* Fills the configuration from the VM's settings (power-on, before Display_Init). */
void Display_LoadCoreConfig(void);

/* ---- deferred work on the main thread ---- */

typedef void (*DisplayDeferredFn)(void *data);
struct DisplayScheduler {
   /* True when fn(data) was scheduled to run on the main thread delayUs later. */
   bool (*add)(DisplayDeferredFn fn, void *data, int64_t delayUs);
   /* True when it was still scheduled and is now cancelled. */
   bool (*remove)(DisplayDeferredFn fn, void *data);
};
/* Installs a scheduler (NULL: the poll loop's main-thread callbacks); returns the old one. */
const DisplayScheduler *Display_SetScheduler(const DisplayScheduler *scheduler);
/* fn(data) on the main thread delayUs later through the installed scheduler; false when refused. */
bool Display_RunOnMainThread(DisplayDeferredFn fn, void *data, int64_t delayUs);
/* True when it was still scheduled and is now cancelled. */
bool Display_CancelOnMainThread(DisplayDeferredFn fn, void *data);
/* The thread counted as the main thread (default 1; tests name their own). */
void Display_SetMainThread(int32_t threadId);

/* ---- the layer ---- */

struct DisplayObject;
enum : uint32_t {
   DISPLAY_OBJ_WINDOW = 2,
   DISPLAY_OBJ_CONNECTION = 3,
   DISPLAY_OBJ_HOSTED = 4,
   DISPLAY_OBJ_CAPTURE = 5,
   DISPLAY_OBJ_NAMED = 6,
};

/*
 * Fills the input side's table into the layer (qor/input/displayLink.h):
 * the mode, the updates, the main-thread work and the named outputs. The
 * input and display side's start and Display_Init call it; it stays.
 */
void Display_LinkInput(void);
bool Display_Init(void);
void Display_Exit(void);
bool Display_IsUp(void);
void Display_PrepareServices(void);
void Display_GetMode(DisplayMode *out);
void Display_SetMode(const DisplayMode *mode);
void Display_ResizeFramebuffer(const DisplayMode *mode);
void Display_SetFramebuffer(FbSection *section, const DisplayMode *mode);
/*
 * The view of the section last handed to the back end and its size (NULL
 * and 0 when none): the framebuffer producers write pixels into, in the
 * current mode's format, before they update.
 */
void *Display_GetFramebuffer(uint32_t *size);
void Display_UpdateRect(DisplayObject *object, int32_t left, int32_t top, int32_t right,
                        int32_t bottom);
/* Display_UpdateRect for every object; with none, the clipped rectangle to the back end. */
void Display_UpdateScreen(int32_t left, int32_t top, int32_t right, int32_t bottom);
void Display_BackEndUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom);
void Display_BackEndFlush(void);
void Display_CopyFramebufferArea(bool accelerated, const void *src, uint32_t srcPitch,
                                 int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY,
                                 uint32_t width, uint32_t height);
void Display_CopyImage(bool accelerated, const DisplayImage *image, int32_t dstX, int32_t dstY,
                       uint32_t width, uint32_t height);
void Display_SetPalette(const uint32_t *entries, uint32_t count, uint32_t flags);
void Display_ResetPalette(void);

void Display_DefineCursor(const DisplayCursor *image);
void Display_MoveCursor(int32_t x, int32_t y);
void Display_ShowCursor(void);
void Display_GetCursorPosition(int32_t *x, int32_t *y);
bool Display_GetCursorState(int32_t *x, int32_t *y);
void Display_RefreshCursor(DisplayObject *object);

DisplayObject *Display_AddWindowObject(void *window, void *data);
DisplayObject *Display_AddConnectionObject(void *connection);
DisplayObject *Display_AddHostedObject(const void *descriptor);
void Display_ClearHostedFlag(void);
bool Display_HasHostedObject(void);
bool Display_RemoveObject(DisplayObject *object);
void Display_RefreshObject(DisplayObject *object);
bool Display_GetObjectOrigin(const DisplayObject *object, int32_t triple[3]);
void Display_SetObjectOrigin(DisplayObject *object, const int32_t triple[3]);
void Display_GetObjectScale(const DisplayObject *object, double *sx, double *sy);
bool Display_IsObjectScaled(const DisplayObject *object);
/* The object's kind (0 for NULL). */
uint32_t DisplayObject_GetKind(const DisplayObject *object);
/*
 * The rectangles the object received since the last take (at most max,
 * oldest first; at most 64 are kept). Returns the number written.
 */
int DisplayObject_TakeUpdates(DisplayObject *object, Rect *out, int max);

bool Display_QueryAccel(uint32_t words[2]);
bool Display_3DAvailable(void);
bool Display_HasAccelContext(void);
void Display_Set3DActive(bool active, bool force);
void Display_SetPresentation(uint32_t a, uint32_t b);
void Display_PresentToWindow(void *window);
bool Display_RunDeferred(void);
void Display_ReleaseAccelContext(void);
bool Display_RecreateAccelContext(void);
void Display_HandleBackEndFailure(void);
bool Display_AccelPreferred(void);
bool Display_IsPresentationType1(void);
void Display_PassThrough16(uint32_t a);
void Display_PassThrough17(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void Display_PassThrough18(uint32_t a, uint32_t b, uint32_t c);
void Display_PassThrough19(uint32_t a);

/* The screens as the layer last read them (Display_NotifyChange). */
void Display_NotifyChange(int32_t screenId, uint32_t what);
int Display_GetScreenCount(void);

/* The layer's flags and counters, for the core and tests. */
struct DisplayLayerState {
   bool accelPreferred, altPresenter, accelEnabled, guest3DActive;
   bool windowAccel, windowAlt, hostedObject;
   bool deactivatePending, initPending, redrawPending;
   bool cursorPlaced;
   uint32_t placement[6];
   uint32_t sectionCounter;
   const DisplayCursor *cursorImage;
   DisplayBackEnd *ops;
   int messages[4];            // messages posted to the user interface, by severity
   int threadWarnings;         // off-main-thread calls logged
};
const DisplayLayerState *Display_GetState(void);

/* ---- the display services (damage record and steps) ---- */

/* The union of the clipped rectangles since the last take; false when there was none. */
bool DisplayServices_TakeDamage(Rect *out);
/* The services' steps so far ("start", "prepare", "stop", "failure"), space separated. */
const char *DisplayServices_Steps(void);

/* ---- display messages, drained on the main thread ---- */

enum : uint32_t {
   DISPLAY_MSG_INVALIDATE = 0x20000064,
   DISPLAY_MSG_TILE = 0xA0000065,
};
struct DisplayMsg {
   uint32_t type;
   Rect rect;                   // invalidate: the rectangle; tile: where the tile goes
   const uint32_t *pixels;      // tile: width x height 0x00RRGGBB words, copied at post
};
/* Queues a copy of msg and has the queue drained on the main thread; false when malformed. */
bool DisplayMsg_Post(const DisplayMsg *msg);
/* Drains the queue now. */
void DisplayMsg_Sync(void);

/* ---- the core's glue of the presentation switches (least form on this host) ---- */

void Display_Resume3D(void *window, bool replay);
void Display_Suspend3D(bool readBack, uint32_t a, uint32_t b);
void Display_RestartOnWindow(void *window, bool readBack);
void Display_RecheckPresentation(bool flag);
void Display_RecreateUiWindowObject(void);
void Display_RereadMode(uint32_t x);
/* The user interface's window object (made by the host window; NULL when none). */
void Display_SetUiWindowObject(DisplayObject *object);
void Core_SetMaxSize(uint32_t width, uint32_t height, uint32_t displays);
void Core_GetMaxSize(uint32_t *width, uint32_t *height, uint32_t *displays);
/* Completes a mode as the mode services do (UI_MODE_* flags); false when refused. */
bool DisplayMode_Complete(DisplayMode *mode, uint32_t flags);
/* The host's current mode (the platform's display mode). */
bool DisplayMode_GetHost(DisplayMode *out);
/* Whether the caller is the display layer's main thread. */
bool DisplayLayer_OnMainThread(void);
