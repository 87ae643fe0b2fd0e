/*
 * glVideo.h --
 *
 *    The OpenGL presenter's video overlays: up to 32 YUV video streams
 *    (YV12 planar 4:2:0, YUY2 and UYVY packed 4:2:2) shown over the
 *    framebuffer without converting their frames on the processor. Each
 *    overlay keeps its frame in textures (two sets, written in turn); one
 *    of four fragment programs converts YUV to RGB (BT.601, limited range)
 *    while it draws the overlay's destination rectangle, and shows the
 *    frame only where the framebuffer holds the stream's colour key (a
 *    frame without a key everywhere in its destination, as the display's
 *    converter composites it).
 *
 *    An overlay lives from its stream's first frame until a frame without
 *    pixels, a frame of another layout or size (made again), a presenter
 *    resize (all freed) or the presenter's release. The programs are built
 *    at the presenter's first overlay and deleted at its release. Frames
 *    the presenter cannot show (no usable shaders, a program that did not
 *    build, an unknown layout) are declined: the presenter then asks to
 *    be fed through conversion, and the display source draws them.
 *
 *    Main thread only, in the presenter's context.
 */
#pragma once

#include <cstdint>

#include "remote-console/display/displaySink.h"

struct GLPresenter;

enum : uint32_t {
   GLVIDEO_OVERLAYS = 32,
   GLVIDEO_PROGRAMS = 4,
   /* Program slots. */
   GLVIDEO_PROGRAM_NATIVE = 0,   /* UYVY and YUY2 already RGB through YCbCr textures */
   GLVIDEO_PROGRAM_YV12 = 1,
   GLVIDEO_PROGRAM_UYVY = 2,     /* packed form */
   GLVIDEO_PROGRAM_YUY2 = 3,     /* packed form */
};

/* How a packed 4:2:2 frame goes into its texture. */
struct GLVideoMapping {
   uint32_t format, type, internalFormat;
   uint32_t filter;
   uint32_t divisor;   /* frame pixels a texel */
};

struct GLVideoProgram {
   uint32_t program;   /* 0: none */
   int32_t colourKey;  /* uniform locations; negative when the program has none */
   int32_t texelSize;
};

struct GLVideoOverlay {
   uint32_t fourcc;
   uint32_t textures[2][3];   /* set, plane (YV12: Y, U, V; packed: one) */
   uint32_t set;              /* the set written last */
   float key[3];              /* red, green, blue in [0, 1] */
   bool keyed;                /* false: the frame has no key and shows everywhere */
   uint32_t width, height;
   const GLVideoMapping *mapping;
   GLVideoProgram *program;
   int32_t source[5];         /* left, top, right, bottom, 0 */
   int32_t destination[5];
};

struct GLVideoState {
   bool shadersUsable;
   bool packedForm;           /* YCbCr textures not used */
   bool programsBuilt;
   GLVideoMapping uyvy, yuy2;
   GLVideoProgram programs[GLVIDEO_PROGRAMS];
   GLVideoOverlay *overlays[GLVIDEO_OVERLAYS];
};

/*
 * Shows the frame of its stream (a frame without pixels removes the
 * overlay): true when done, false when declined (the force-conversion
 * byte of the presenter's capabilities is then set). The stream must be
 * below 32. The caller redraws after a shown frame.
 */
bool GLVideo_Frame(GLPresenter *presenter, const VideoFrame *frame);
/* Removes the overlay of the frame's stream, when there is one. */
void GLVideo_RemoveOverlay(GLPresenter *presenter, const VideoFrame *frame);
/* Frees every overlay (at each presenter resize). */
void GLVideo_FreeOverlays(GLPresenter *presenter);
/* Deletes the programs and frees every overlay (at the presenter's release). */
void GLVideo_FreeAll(GLPresenter *presenter);
/* Draws every overlay over the framebuffer (the redraw's overlay layer). */
void GLVideo_DrawOverlays(GLPresenter *presenter);
