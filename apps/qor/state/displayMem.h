/*
 * displayMem.h --
 *
 *    The display adapter's memory (the framebuffer): its size, the pixel
 *    format, the largest resolution and display count that fit, and the
 *    size remembered across checkpoints. The framebuffer is a named block
 *    of host memory that DisplayMem_Allocate takes
 *    (qor/host/displayMemBlock.h) once the size and format are set here.
 *
 *    This host has no screen: autodetect sees one display and no mode,
 *    so the resolution is the default 2560 x 1600.
 *
 *    Rectangle requests on the framebuffer are clipped against the
 *    screen (the adapter's width and height) and handed to the display
 *    back end; a fill and a copy also change the display memory itself
 *    (only where the whole area lies inside it).
 */
#pragma once

#include "qor/guestos/guestOSSettings.h"
#include "qor/screenshot.h"

#include <cstddef>
#include <cstdint>

enum : uint64_t {
   DISPLAYMEM_DEFAULT_SIZE = 0x1000000,     /* 16 MiB */
   DISPLAYMEM_MAX_SMALL = 0x4000000,        /* 64 MiB: the per-guest-OS limit */
   DISPLAYMEM_MAX = 0x8000000,              /* 128 MiB */
   DISPLAYMEM_MIN_NEEDED = 1228800,         /* 640 x 480 x 4 */
   DISPLAYMEM_PRODUCT_GUEST_SIZE = 0x10,    /* product kind sized by the guest OS alone */
};
enum {
   DISPLAYMEM_DEFAULT_WIDTH = 2560,
   DISPLAYMEM_DEFAULT_HEIGHT = 1600,
   DISPLAYMEM_MAX_DISPLAYS = 10,
};

/* Settings. */
#define DISPLAYMEM_SETTING_AUTODETECT "svga.autodetect"
#define DISPLAYMEM_SETTING_SIZE "svga.vramSize"
#define DISPLAYMEM_SETTING_SAVED_SIZE "svga.savedVramSize"
#define DISPLAYMEM_SETTING_WIDTH "svga.maxWidth"
#define DISPLAYMEM_SETTING_HEIGHT "svga.maxHeight"
#define DISPLAYMEM_SETTING_DISPLAYS "svga.numDisplays"
#define DISPLAYMEM_SETTING_16BIT "svga.allow16Bit"
#define DISPLAYMEM_SETTING_DEPTH "svga.depth"
#define DISPLAYMEM_SETTING_FORCE_16BIT "svga.force16Bit"
#define DISPLAYMEM_SETTING_HOST_MODE "svga.useHostDisplayMode"

#define DISPLAYMEM_MSG_REDUCED \
   "@&!*@*@(svga.resolutionReduced)The display memory holds at most %u x %u; " \
   "%u x %u needs %llu bytes."

/* The display adapter state fields that the display memory sets. */
struct DisplayAdapterState {
   uint32_t width, height;
   uint32_t maxWidth, maxHeight;
   uint32_t depth;              /* 16 or 24 */
   uint32_t bitsPerPixel;       /* 16 or 32 */
   uint32_t redMask, greenMask, blueMask;
   uint32_t pitch;
   int32_t format;
   uint64_t memSize;
   uint32_t maxDisplays;
   bool multiRectUpdates;
};

DisplayAdapterState *DisplayMem_GetAdapter(void);
void DisplayMem_GetResolution(uint32_t *displays, uint32_t *width, uint32_t *height);
uint64_t DisplayMem_DefaultSize(void);
uint64_t DisplayMem_GetSize(void);
int32_t DisplayMem_GetSavedSizeSetting(void);
void DisplayMem_SetCheckpointSize(uint64_t bytes);
void DisplayMem_FitResolution(void);
/*
 * Before the framebuffer is taken: the size (DisplayMem_GetSize rounded
 * to 4 KiB) becomes the adapter's and the saved size setting (the
 * configuration saved), the pixel format is chosen (16-bit colour when
 * the settings ask for it) and the resolution fitted. Returns the size.
 */
uint64_t DisplayMem_PrepareAllocation(void);
/* The framebuffer taken for that size; NULL (none, or none could be taken): the size back to 0. */
void DisplayMem_SetFramebuffer(uint8_t *framebuffer);
/* The framebuffer (NULL when none is allocated). */
uint8_t *DisplayMem_GetFramebuffer(void);

/* ---- rectangle requests ---- */

/* The back end's colour (0x00RRGGBB) of a pixel value in the adapter's format. */
uint32_t DisplayMem_ColourForBackend(uint32_t pixel);
void DisplayMem_UpdateRect(const ScreenRect *rect);
void DisplayMem_UpdateRects(const ScreenRect *rects, size_t count);
/* The area; in rectangle lists when the adapter asks for them. */
void DisplayMem_UpdateArea(int32_t x, int32_t y, uint32_t width, uint32_t height);
/* The area 0, 0, 0x7FFFFFFF x 0x7FFFFFFF: the whole screen. */
void DisplayMem_UpdateAll(void);
/* Fills the area with colour (a pixel value of the adapter's format). */
void DisplayMem_FillRect(uint32_t colour, int32_t x, int32_t y, uint32_t width, uint32_t height);
/* Moves the area inside the framebuffer (overlap allowed), then updates the destination. */
void DisplayMem_CopyRect(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, uint32_t width,
                         uint32_t height);
/* The visible part of the area as a copy request to the back end (off the screen: a warning). */
void DisplayMem_BlitRect(int32_t x, int32_t y, uint32_t width, uint32_t height);
