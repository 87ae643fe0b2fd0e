/*
 * rcPluginAbi.h --
 *
 *    The console's two plug-in ABIs, which the plug-ins include:
 *
 *    A display-protocol plug-in ("lib<name>.so" in the plug-in directory)
 *    takes the whole remote connection in mode 3. It exports
 *       void RcPlugin_Init(void);
 *       int32_t RcPlugin_Version(void);                 the host uses 1
 *       bool RcPlugin_GetOps(const char *argument, const RcPluginHostOps *host,
 *                            RcPluginOps **ops);
 *       void RcPlugin_Shutdown(void);
 *    and may come with a companion library ("lib<companion>.so") that
 *    exports
 *       void RcCompanion_Init(RcHostLogFn log, RcHostLogFn warning,
 *                             RcHostRunFn runOnMainThread);
 *       void RcCompanion_Shutdown(void);
 *       void RcCompanion_Leave(void);                   the pointer left
 *       void RcCompanion_Clipboard(const RcCompanionClipboard *text);
 *
 *    A display plug-in (any "*.so" of the display plug-in directory) sees
 *    every change of the console's screen. It exports
 *       bool RcDisplayPlugin_Load(void **context, const RcDisplayPluginOps **ops);
 *       void RcDisplayPlugin_Unload(void *context);
 *
 *    Every call of the host comes on the console's main thread, and the
 *    plug-ins call the host there too, but for the main-thread queue
 *    (RcPluginHostOps.runOnMainThread), which any thread may call.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote-console/display/displaySink.h"
#include "remote-console/rfb/rfbClientSession.h"

enum {
   RC_PLUGIN_HOST_VERSION = 1,
   RC_PLUGIN_RECORD_SIZE = 16,
};

/* A pointer state: the console's own record. */
typedef PointerEvent RcPluginPointerEvent;

struct RcPluginKey {
   uint16_t code;
   uint8_t down;
};

/* Three values of the display layer's keyboard, then the layout identifier's halves. */
struct RcPluginKeyboard {
   uint32_t values[3];
   uint16_t layoutHigh;
   uint16_t layoutLow;
};

/*
 * The operations record a plug-in hands the host (slots in this order).
 *
 * Filled by the plug-in itself and handed back by its RcPlugin_GetOps, which
 * the plug-in host (pluginHost.cpp) resolves when it loads it.
 */
struct RcPluginOps {
   uint32_t version;                                                         /* 0 */
   uint32_t unused1;                                                         /* 1 */
   void *context;                                                            /* 2 */
   void (*connect)(void *context, const char *text);                         /* 3 */
   void (*disconnect)(void *context);                                        /* 4 */
   void *unused5;                                                            /* 5 */
   void (*pointer)(void *context, const RcPluginPointerEvent *event);        /* 6 */
   void (*key)(void *context, const RcPluginKey *key);                       /* 7 */
   void (*value)(void *context, uint32_t value);                             /* 8 */
   void (*records)(void *context, const uint8_t *records, uint32_t count);   /* 9 */
   void (*pointerLeft)(void *context);                                       /* 10 */
   void (*positionSet)(void *context, int32_t x, int32_t y);                 /* 11 */
   void (*keyboardState)(void *context, const RcPluginKeyboard *keyboard);   /* 12 */
};

/* A function run on the main thread with the plug-in's context and the value. */
typedef void (*RcPluginWorkFn)(void *context, uintptr_t value);
typedef void (*RcHostLogFn)(const char *fmt, ...);
typedef void (*RcHostRunFn)(uintptr_t value, RcPluginWorkFn fn);

/* A display buffer the plug-in hands over (its pixels from the host's allocate). */
struct RcPluginBuffer {
   uint8_t *pixels;
   int32_t pitch;
};

/* A screen of the layout: left, top, right, bottom. */
struct RcPluginScreenRect {
   int32_t x;
   int32_t y;
   int32_t right;
   int32_t bottom;
};

enum {
   RC_PLUGIN_CURSOR_ALPHA = 0,   /* a 32-bit image with alpha */
   RC_PLUGIN_CURSOR_MASKS = 1,   /* an AND mask (1 bit) and an XOR image */

   RC_PLUGIN_NOTIFY_VALUE = 1,
   RC_PLUGIN_NOTIFY_TIMING = 2,
   RC_PLUGIN_NOTIFY_WARN = 4,
   RC_PLUGIN_TIMING_INVALID = 65535000,
};

/*
 * The host operation table handed to RcPlugin_GetOps.
 *
 * Filled by the plug-in host (pluginHost.cpp).
 */
struct RcPluginHostOps {
   uint32_t size;   /* of this record */
   void (*runOnMainThread)(uintptr_t value, RcPluginWorkFn fn);
   /* A callback on a device handle (readable), once or periodic; false when refused. */
   bool (*addDeviceCallback)(RcPluginWorkFn fn, uintptr_t value, int32_t flags, bool periodic,
                             intptr_t handle);
   /* A timer of delayUs microseconds, once or periodic. */
   bool (*addTimer)(RcPluginWorkFn fn, uintptr_t value, bool periodic, int64_t delayUs);
   void (*notifyState)(bool connected, int32_t reason);
   bool (*allocate)(size_t size, void **out);
   void (*free)(void *block);
   void (*handOverBuffer)(const RcPluginBuffer *buffer);
   bool (*setScreenMode)(int32_t width, int32_t height, uint32_t format, int32_t bits,
                         const RcPluginBuffer *buffer);
   void (*updateRect)(int32_t x, int32_t y, int32_t width, int32_t height);
   void (*flush)(void);
   void (*fatal)(const char *text);   /* does not return */
   void (*captureCursor)(bool on);
   bool (*openMedia)(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
   int32_t (*mediaCall[4])(const void *data, uint32_t length);
   void (*passValue)(uint32_t value);
   void (*screenLayout)(const RcPluginScreenRect *screens, uint32_t count);
   void (*cursorImage)(int32_t kind, int32_t hotX, int32_t hotY, int32_t width, int32_t height,
                       const uint8_t *andMask, const uint8_t *image);
   void (*cursorPosition)(int32_t x, int32_t y);
   void (*cursorVisible)(uint8_t visible);
   void (*notify)(const uint32_t values[3], uint32_t flags);
};

struct RcCompanionClipboard {
   uint32_t kind;   /* 0: text */
   uint32_t length;
   const char *text;
};

/*
 * A display plug-in's operations table. The size counts 4 bytes a slot
 * whatever the pointer size, so a table's size is the same number on
 * every host (slot n stands at "offset" 4 n); optional operations are
 * used only when the size covers them and they are present.
 *
 * Filled by the display plug-in itself and handed back by its RcPlugin_GetOps,
 * which the plug-in host (pluginHost.cpp) resolves when it loads it.
 */
struct RcDisplayPluginOps {
   uintptr_t unused0;                                                             /* 0 */
   uintptr_t size;                                                                /* 4 */
   const uint32_t *(*getCaps)(void *context, uint32_t *buffer);   /* 8: 8 words */
   uintptr_t unused12;                                                            /* 12 */
   void (*updateRect)(void *context, int32_t left, int32_t top, int32_t right,
                      int32_t bottom);                                            /* 16 */
   void (*endUpdate)(void *context);                                              /* 20 */
   void (*setSurface)(void *context, const SurfaceRef *surface);                  /* 24 */
   void (*setMode)(void *context, const DisplayMode *mode);                       /* 28 */
   void (*defineCursor)(void *context, const DisplayCursorRecord *cursor);        /* 32 */
   void (*moveCursor)(void *context, int32_t x, int32_t y, int32_t width, int32_t height,
                      int32_t hotX, int32_t hotY);                                /* 36 */
   void (*showCursor)(void *context, int32_t x, int32_t y, int32_t width, int32_t height,
                      int32_t hotX, int32_t hotY);                                /* 40 */
   bool (*fillRect)(void *context, uint32_t dstOffset, uint32_t pitch, uint32_t colour,
                    uint32_t rop, int32_t x, int32_t y, int32_t width, int32_t height); /* 44 */
   bool (*copyRect)(void *context, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
                    int32_t srcY, uint32_t rop, uint32_t dstOffset, uint32_t dstPitch,
                    int32_t dstX, int32_t dstY, int32_t width, int32_t height);   /* 48 */
   int64_t (*poll)(void *context);      /* 52: microseconds to the next poll, < 0 stop */
   void (*op18)(void *context, int32_t a, int32_t b, int32_t c);                  /* 56 */
   bool (*videoFrame)(void *context, const VideoFrame *frame);                    /* 60 */
};

/* The "offset" of a slot of RcDisplayPluginOps (4 bytes a slot). */
#define RC_DISPLAY_PLUGIN_OFFSET(field) \
   ((uint32_t)(offsetof(RcDisplayPluginOps, field) / sizeof(void *) * 4))

typedef bool (*RcDisplayPluginLoadFn)(void **context, const RcDisplayPluginOps **ops);
typedef void (*RcDisplayPluginUnloadFn)(void *context);
