/*
 * glFormat.h --
 *
 *    OpenGL surface formats and pixel transfers: the table that turns a
 *    SurfaceFormat (the guest's format number, 0 to 43) into an OpenGL
 *    pixel format, pixel type and internal format, with the alternatives
 *    the driver's capabilities select; the pixel-store set-up of a
 *    transfer; the moves of boxes of pixels between memory and a surface
 *    bound as the current framebuffer object's colour or depth target;
 *    the information log of a shader or program object; and enabling one
 *    texture target alone.
 *
 *    Everything runs on the main thread with the caller's context current.
 *    Invalid arguments are internal errors (the console's panic with the
 *    source line); OpenGL errors of a transfer are drained unreported.
 */
#pragma once

#include <cstdint>

#include "remote-console/render/imageCopy.h"

/*
 * The YCbCr 4:2:2 texture form of the YCbCr feature the driver is asked
 * for: one enumerant as pixel format and internal format (sampling gives
 * RGB), and the two types by the order of luma and chroma.
 */
enum : uint32_t {
   GLFORMAT_YCBCR = 0x8757,
   GLFORMAT_YCBCR_CHROMA_FIRST = 0x85BA,   /* UYVY */
   GLFORMAT_YCBCR_LUMA_FIRST = 0x85BB,     /* YUY2 */
};

/* Where the channels of a texel come from: a GL_RED, GL_GREEN, GL_ALPHA, GL_ZERO or GL_ONE each. */
struct GLChannelMapping {
   uint32_t source[4];
};

/* Red-only (R, 0, 0, 1), red-green (R, G, 0, 1) and luminance-alpha (L, L, L, A). */
extern const GLChannelMapping kGLMappingRed;
extern const GLChannelMapping kGLMappingRedGreen;
extern const GLChannelMapping kGLMappingLuminanceAlpha;

struct GLFormatInfo {
   const FormatDescriptor *desc;   /* format 0's outside 0-43 */
   uint8_t emulated;               /* formats 21-23 */
   uint32_t format;                /* 0 when the format has no OpenGL form */
   uint32_t type;
   uint32_t internalFormat;
   const GLChannelMapping *mapping;   /* one- and two-channel float and 16-bit formats */
   uint32_t components;
   uint8_t bits[4];                /* channel 0 (luminance, depth), 1 (stencil), 2, alpha */
};

struct GLFormatCaps {
   uint8_t signedTextures;   /* dsdt formats */
   uint8_t dudv;             /* du/dv bump-map format */
   uint8_t redGreen;         /* red and red-green formats */
   uint8_t ycbcr;            /* YCbCr 4:2:2 textures usable */
};

/* The capabilities of the detected driver (the YCbCr test is made once per detection). */
void GLFormat_Caps(GLFormatCaps *caps);
/* Fills info for format (after GLFormat_Caps); a NULL info does nothing. */
void GLFormat_Lookup(uint32_t format, GLFormatInfo *info);
/* The bytes of one pixel of the format's OpenGL form (0 when it has none); 44 and up read entry 0. */
uint32_t GLFormat_Word(uint32_t format);

/* Enables target after disabling the targets that would take precedence over it. */
void GLTexture_EnableOnly(uint32_t target);

/*
 * Sets the pixel store of a transfer in direction (1 unpack, 2 pack) for
 * the rows of image at pitch (0: the image's own pitch; a pitch that is
 * not a whole number of blocks becomes the packed pitch of the image's
 * width). Pending OpenGL errors are then drained: true when there were any.
 */
bool GLTransfer_SetPixelStore(const MemoryImage *image, uint32_t direction, uint32_t pitch);

/* Logs label and name, then the information log of the object line by line with name. */
void GLShader_LogInfo(uint32_t object, const char *label, const char *name);

/*
 * Moves the boxes (surface positions, memory origins in srcx and srcy)
 * between memory (memoryExtent, rows at memoryPitch from memory) and the
 * surface bound as the current framebuffer object: direction 1 draws the
 * pixels into it, direction 2 reads them (rows the driver leaves unfilled
 * keep the byte 0xCD). Boxes are clipped against limit, which the
 * surface's imageExtent must hold. Block-compressed formats, and formats
 * whose OpenGL pixels are larger than their memory pixels even after
 * staging, are not moved.
 */
void GLSurface_Transfer(uint32_t format, const MipSize *memoryExtent, const MipSize *imageExtent,
                        const MipSize *limit, const CopyBoxList *list, uint8_t *memory,
                        uint32_t memoryPitch, uint32_t direction);
