/*
 * screenshot.h --
 *
 *    Screenshots of the virtual screens: each requested screen (or the
 *    whole virtual screen) captured from the display back end into a
 *    32-bit image under the global lock, then encoded as PNG and written
 *    to a file on the screenshot worker queue. The request's callback gets
 *    the captured images when the work is done (on the worker thread).
 *
 *    Files: the first image goes to the request's file name; with several
 *    images the i-th (i >= 1) goes to the name with "-i" before its
 *    extension.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ScreenRect {
   int32_t x;
   int32_t y;
   uint32_t width;
   uint32_t height;
};
ScreenRect ScreenRect_Make(int32_t x, int32_t y, uint32_t width, uint32_t height);

/* A 32-bit image: pixel (x, y) is the 32-bit word at y * bytesPerRow + x * 4, 0x00RRGGBB. */
struct ScreenshotImage {
   uint32_t width;
   uint32_t height;
   uint32_t depth;          /* 24 */
   uint32_t bitsPerPixel;   /* 32 */
   uint32_t bytesPerRow;    /* width * 4 */
   uint32_t redMask;        /* 0xFF0000 */
   uint32_t greenMask;      /* 0xFF00 */
   uint32_t blueMask;       /* 0xFF */
   uint8_t *pixels;
};

enum : uint64_t { SCREENSHOT_MAX_BYTES = 0x10000000 };

/*
 * A new image of width x height with zeroed pixels; NULL (with a warning
 * naming width and height) when width * 4 * height is 0 or above
 * SCREENSHOT_MAX_BYTES, or memory runs out. Freed with Screenshot_FreeImage.
 */
ScreenshotImage *Screenshot_AllocImage(uint32_t width, uint32_t height);
void Screenshot_FreeImage(ScreenshotImage *image);

/* The PNG file of the image (8-bit RGB, one zlib stream); false when encoding failed. */
bool Screenshot_EncodePNG(const ScreenshotImage *image, std::vector<uint8_t> *png);

/*
 * What the display back end offers the screenshot writer; tests install fakes.
 *
 * Filled by the display glue (apps/qor/display/displayGlue.cpp) and set by
 * DisplayGlue_PowerOn.
 */
struct ScreenshotDisplayOps {
   /* Bits of present screens, 32 screens per word. */
   uint32_t (*screenMask)(int word);
   bool (*screenRect)(int screen, ScreenRect *rect);
   /* Copies the screen into image, which has the screen's size. */
   bool (*capture)(int screen, ScreenshotImage *image);
   /* The rectangle around every screen. */
   bool (*boundingRect)(ScreenRect *rect);
};
/* Installs ops (NULL: none) and returns the table it replaced. */
const ScreenshotDisplayOps *Screenshot_SetDisplay(const ScreenshotDisplayOps *ops);
/* The installed table (NULL: none). */
const ScreenshotDisplayOps *Screenshot_GetDisplay(void);

enum : uint8_t {
   SCREENSHOT_ALL_SCREENS = 0x1,    /* every present screen, else those of screens */
   SCREENSHOT_ONE_IMAGE = 0x2,      /* the whole virtual screen in one image */
   SCREENSHOT_KEEP_PNG = 0x4,       /* each result keeps its PNG bytes */
   SCREENSHOT_NO_ENCODE = 0x8,      /* only the pixels: nothing encoded (no file either) */
};
enum : uint32_t { SCREENSHOT_OPT_POINTER = 0x1 };

/* Statuses of a request. */
enum {
   SCREENSHOT_OK = 0,
   SCREENSHOT_WRITE_FAILED = 1,
   SCREENSHOT_NO_IMAGE = 2,
   SCREENSHOT_ENCODE_FAILED = 3,
   SCREENSHOT_NO_DISPLAY = 4,
};

struct ScreenshotResult {
   ScreenRect rect;
   ScreenshotImage *image;      /* freed after the callback */
   std::vector<uint8_t> png;    /* with SCREENSHOT_KEEP_PNG */
};
typedef void (*ScreenshotDoneFn)(int status, const ScreenshotResult *results, int count,
                                 void *data);

struct ScreenshotRequest {
   uint8_t flags;
   uint32_t screens;            /* screens 0-31, with SCREENSHOT_ALL_SCREENS clear */
   uint32_t options;
   const char *fileName;        /* NULL: nothing written */
   ScreenshotDoneFn callback;
   void *data;
};

/* The PNG encoder of the worker (tests make it fail); NULL: Screenshot_EncodePNG. */
typedef bool (*ScreenshotEncodeFn)(const ScreenshotImage *image, std::vector<uint8_t> *png);
ScreenshotEncodeFn Screenshot_SetEncoder(ScreenshotEncodeFn encode);

/*
 * Opens a worker-pool queue of share 1 (starting the pool when needed) and
 * sets the default options; false when the pool cannot start. Requests
 * call back on the poll loop's thread, or on a thread that drains.
 */
bool Screenshot_InitQueue(void);
/* Drains and closes the queue. */
void Screenshot_ExitQueue(void);
/* The default capture options ("screenshot.pointer" FALSE clears SCREENSHOT_OPT_POINTER). */
uint32_t Screenshot_DefaultOptions(void);
/* Copies the request and queues it; false without a queue. */
bool Screenshot_Request(const ScreenshotRequest *request);
/* Waits until every queued request has called back (running the callbacks still due). */
void Screenshot_Drain(void);
