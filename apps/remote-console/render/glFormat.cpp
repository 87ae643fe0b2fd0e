/*
 * glFormat.cpp --
 *
 *    OpenGL surface formats and pixel transfers (see glFormat.h): the
 *    format table with its alternatives, the capability bytes, the
 *    pixel-store set-up, the information log of shader objects, enabling
 *    one texture target, and GLSurface_Transfer, which moves each box
 *    through the shared row-transfer staging (imageCopy.h).
 */
#include "remote-console/render/glFormat.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "remote-console/d3d/d3dFormat.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/render/glInfo.h"

const GLChannelMapping kGLMappingRed = {{GL_RED, GL_ZERO, GL_ZERO, GL_ONE}};
const GLChannelMapping kGLMappingRedGreen = {{GL_RED, GL_GREEN, GL_ZERO, GL_ONE}};
const GLChannelMapping kGLMappingLuminanceAlpha = {{GL_RED, GL_RED, GL_RED, GL_ALPHA}};

namespace {

/* Enumerants of the signed-texture, du/dv and YCbCr forms and of the block-compressed formats. */
enum : uint32_t {
   GLF_DSDT = 0x86F5,                    /* two signed components (ds, dt) */
   GLF_DSDT8 = 0x8709,                   /* its 8-bit internal format */
   GLF_DSDT_MAG_VIB = 0x86F7,            /* signed ds, dt with magnitude and intensity */
   GLF_UNSIGNED_INT_S8_S8_8_8 = 0x86DB,  /* its packed type */
   GLF_DSDT8_MAG8_INTENSITY8 = 0x870B,   /* its internal format */
   GLF_SIGNED_RGBA8 = 0x86FC,            /* four signed 8-bit components */
   GLF_DU8DV8 = 0x877A,                  /* the du/dv bump-map format */
   GLF_COMPRESSED_DXT1 = 0x83F1,         /* block-compressed, 8 bytes a block */
   GLF_COMPRESSED_DXT3 = 0x83F2,         /* block-compressed, explicit alpha */
   GLF_COMPRESSED_DXT5 = 0x83F3,         /* block-compressed, interpolated alpha */
};

/*
 * The renderer-name fragments of the YCbCr test: a renderer that names
 * the first has usable YCbCr textures only when it names the second too.
 */
const char *const kYcbcrRendererFirst = "Tamsin Vireo";
const char *const kYcbcrRendererSecond = "Tamsin Vireo II";

struct GLForm {
   uint32_t format, type, internalFormat;
   const GLChannelMapping *mapping;
};

enum GLCapIndex : uint8_t { CAP_NONE, CAP_SIGNED, CAP_DUDV, CAP_RED, CAP_YCBCR };

/* A format's row: up to two alternatives, each taken when its capability is there, then the base. */
struct GLFormatRow {
   GLCapIndex cap1;
   GLForm alt1;
   GLCapIndex cap2;
   GLForm alt2;
   GLForm base;
   uint8_t components;
   uint8_t bits[4];
   uint8_t emulated;
   uint8_t word;   /* bytes of a pixel of the OpenGL form */
};

constexpr GLForm kNoForm = {0, 0, 0, nullptr};
constexpr GLForm kDsdt = {GLF_DSDT, GL_BYTE, GLF_DSDT8, nullptr};
constexpr GLForm kLuminanceAlpha8 = {GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, GL_LUMINANCE8_ALPHA8,
                                     nullptr};
constexpr GLForm kXrgb = {GL_BGRA, GL_UNSIGNED_BYTE, GL_RGB8, nullptr};
constexpr GLForm kArgb = {GL_BGRA, GL_UNSIGNED_BYTE, GL_RGBA8, nullptr};
constexpr GLForm kDepthStencil = {GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, GL_DEPTH24_STENCIL8,
                                  nullptr};
constexpr GLForm kLuminance8 = {GL_LUMINANCE, GL_UNSIGNED_BYTE, GL_LUMINANCE8, nullptr};
constexpr GLForm kA2rgb10 = {GL_BGRA, GL_UNSIGNED_INT_2_10_10_10_REV, GL_RGB10_A2, nullptr};

/* A row without alternatives. */
constexpr GLFormatRow
Plain(GLForm form, uint8_t components, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
      uint8_t word)
{
   return GLFormatRow{CAP_NONE, kNoForm, CAP_NONE, kNoForm, form, components,
                      {b0, b1, b2, b3}, 0, word};
}

constexpr GLFormatRow
Alt(GLCapIndex cap1, GLForm alt1, GLCapIndex cap2, GLForm alt2, GLForm base, uint8_t components,
    uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t word)
{
   return GLFormatRow{cap1, alt1, cap2, alt2, base, components, {b0, b1, b2, b3}, 0, word};
}

constexpr GLFormatRow
Emulated(GLFormatRow row)
{
   row.emulated = 1;
   return row;
}

constexpr GLFormatRow
Compressed(uint32_t internalFormat)
{
   return Plain(GLForm{GL_RGBA, GL_UNSIGNED_BYTE, internalFormat, nullptr}, 4, 0, 0, 0, 0, 0);
}

/* The red and red-green forms with their luminance alternatives. */
constexpr GLFormatRow
RedOr(uint32_t type, uint32_t red, uint32_t luminance, uint8_t bits, uint8_t word)
{
   return Alt(CAP_RED, GLForm{GL_RED, type, red, &kGLMappingRed}, CAP_NONE, kNoForm,
              GLForm{GL_LUMINANCE, type, luminance, &kGLMappingRed}, 1, bits, 0, 0, 0, word);
}

constexpr GLFormatRow
RedGreenOr(uint32_t type, uint32_t redGreen, uint32_t luminanceAlpha, uint8_t bits, uint8_t word)
{
   return Alt(CAP_RED, GLForm{GL_RG, type, redGreen, &kGLMappingRedGreen}, CAP_NONE, kNoForm,
              GLForm{GL_LUMINANCE_ALPHA, type, luminanceAlpha, &kGLMappingLuminanceAlpha}, 2,
              bits, bits, 0, 0, word);
}

constexpr GLFormatRow
Ycbcr(uint32_t type)
{
   return Alt(CAP_YCBCR, GLForm{GLFORMAT_YCBCR, type, GLFORMAT_YCBCR, nullptr}, CAP_NONE, kNoForm,
              kLuminanceAlpha8, 2, 8, 0, 0, 8, 2);
}

constexpr GLFormatRow kSignedPair =
   Alt(CAP_SIGNED, kDsdt, CAP_DUDV, GLForm{GLF_DU8DV8, GL_BYTE, GLF_DU8DV8, nullptr},
       kLuminanceAlpha8, 2, 8, 8, 0, 0, 2);

const GLFormatRow kRows[SURFACE_FORMAT_COUNT] = {
   /* 0 none */ Plain(kNoForm, 0, 0, 0, 0, 0, 0),
   /* 1 X8R8G8B8 */ Plain(kXrgb, 3, 8, 8, 8, 0, 4),
   /* 2 A8R8G8B8 */ Plain(kArgb, 4, 8, 8, 8, 8, 4),
   /* 3 R5G6B5 */ Plain({GL_RGB, GL_UNSIGNED_SHORT_5_6_5, GL_RGB5, nullptr}, 3, 5, 6, 5, 0, 2),
   /* 4 X1R5G5B5 */
   Plain({GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, GL_RGB5, nullptr}, 3, 5, 5, 5, 0, 2),
   /* 5 A1R5G5B5 */
   Plain({GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, GL_RGB5_A1, nullptr}, 4, 5, 5, 5, 1, 2),
   /* 6 A4R4G4B4 */
   Plain({GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, GL_RGBA4, nullptr}, 4, 4, 4, 4, 4, 2),
   /* 7 D32 */
   Plain({GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_DEPTH_COMPONENT32, nullptr}, 1, 32, 0, 0, 0, 4),
   /* 8 D16 */
   Plain({GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, GL_DEPTH_COMPONENT16, nullptr}, 1, 16, 0, 0, 0,
         2),
   /* 9 D24S8 */ Plain(kDepthStencil, 2, 24, 8, 0, 0, 4),
   /* 10 D15S1 */ Plain(kDepthStencil, 2, 24, 8, 0, 0, 4),
   /* 11 L8 */ Plain(kLuminance8, 1, 8, 0, 0, 0, 1),
   /* 12 A4L4 */
   Plain({GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, GL_LUMINANCE4_ALPHA4, nullptr}, 2, 4, 0, 0, 4, 2),
   /* 13 L16 */ Plain({GL_LUMINANCE, GL_UNSIGNED_SHORT, GL_LUMINANCE16, nullptr}, 1, 16, 0, 0, 0, 2),
   /* 14 A8L8 */ Plain(kLuminanceAlpha8, 2, 8, 0, 0, 8, 2),
   /* 15 DXT1 */ Compressed(GLF_COMPRESSED_DXT1),
   /* 16 DXT2 */ Compressed(GLF_COMPRESSED_DXT3),
   /* 17 DXT3 */ Compressed(GLF_COMPRESSED_DXT3),
   /* 18 DXT4 */ Compressed(GLF_COMPRESSED_DXT5),
   /* 19 DXT5 */ Compressed(GLF_COMPRESSED_DXT5),
   /* 20 V8U8 */ Plain(kDsdt, 2, 8, 8, 0, 0, 2),
   /* 21 L6V5U5 */ Emulated(Plain(kDsdt, 2, 8, 8, 0, 0, 2)),
   /* 22 X8L8V8U8 */ Emulated(Plain(kDsdt, 2, 8, 8, 0, 0, 2)),
   /* 23 X8L8V8U8 */ Emulated(Plain(kDsdt, 2, 8, 8, 0, 0, 2)),
   /* 24 A16B16G16R16F */
   Plain({GL_RGBA, GL_HALF_FLOAT, GL_RGBA16F, nullptr}, 4, 16, 16, 16, 16, 8),
   /* 25 A32B32G32R32F */ Plain({GL_RGBA, GL_FLOAT, GL_RGBA32F, nullptr}, 4, 32, 32, 32, 32, 16),
   /* 26 A2R10G10B10 */ Plain(kA2rgb10, 4, 10, 10, 10, 2, 4),
   /* 27 V8U8 */ kSignedPair,
   /* 28 Q8W8V8U8 */
   Alt(CAP_SIGNED, {GL_RGBA, GL_BYTE, GLF_SIGNED_RGBA8, nullptr}, CAP_NONE, kNoForm, kArgb, 4, 8,
       8, 8, 8, 4),
   /* 29 CxV8U8 */ kSignedPair,
   /* 30 X8L8V8U8 */
   Alt(CAP_SIGNED, {GLF_DSDT_MAG_VIB, GLF_UNSIGNED_INT_S8_S8_8_8, GLF_DSDT8_MAG8_INTENSITY8, nullptr},
       CAP_NONE, kNoForm, kXrgb, 3, 8, 8, 8, 0, 4),
   /* 31 A2W10V10U10 */ Plain(kA2rgb10, 4, 10, 10, 10, 2, 4),
   /* 32 A8 */ Plain({GL_ALPHA, GL_UNSIGNED_BYTE, GL_ALPHA8, nullptr}, 1, 0, 0, 0, 8, 1),
   /* 33 R16F */ RedOr(GL_HALF_FLOAT, GL_R16F, GL_LUMINANCE16F_ARB, 16, 2),
   /* 34 R32F */ RedOr(GL_FLOAT, GL_R32F, GL_LUMINANCE32F_ARB, 32, 4),
   /* 35 G16R16F */ RedGreenOr(GL_HALF_FLOAT, GL_RG16F, GL_LUMINANCE_ALPHA16F_ARB, 16, 4),
   /* 36 G32R32F */ RedGreenOr(GL_FLOAT, GL_RG32F, GL_LUMINANCE_ALPHA32F_ARB, 32, 8),
   /* 37 buffer */ Plain(kLuminance8, 1, 8, 0, 0, 0, 1),
   /* 38 D24X8 */
   Plain({GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_DEPTH_COMPONENT24, nullptr}, 1, 24, 0, 0, 0, 4),
   /* 39 V16U16 */ RedGreenOr(GL_UNSIGNED_SHORT, GL_RG16, GL_LUMINANCE16_ALPHA16, 16, 4),
   /* 40 G16R16 */ RedGreenOr(GL_UNSIGNED_SHORT, GL_RG16, GL_LUMINANCE16_ALPHA16, 16, 4),
   /* 41 A16B16G16R16 */
   Plain({GL_RGBA, GL_UNSIGNED_SHORT, GL_RGBA16, nullptr}, 4, 16, 16, 16, 16, 8),
   /* 42 UYVY */ Ycbcr(GLFORMAT_YCBCR_CHROMA_FIRST),
   /* 43 YUY2 */ Ycbcr(GLFORMAT_YCBCR_LUMA_FIRST),
};

/* The YCbCr test's answer and the detection it was made for. */
struct YcbcrMemo {
   bool made;
   uint32_t detection;
   uint8_t usable;
};
YcbcrMemo ycbcrMemo;

bool
HasCap(const GLFormatCaps &caps, GLCapIndex cap)
{
   switch (cap) {
   case CAP_SIGNED:
      return caps.signedTextures != 0;
   case CAP_DUDV:
      return caps.dudv != 0;
   case CAP_RED:
      return caps.redGreen != 0;
   case CAP_YCBCR:
      return caps.ycbcr != 0;
   case CAP_NONE:
      break;
   }
   return false;
}

void
Verify(bool ok, const char *what, int line)
{
   if (!ok) {
      Panic_ConsoleAbort("ASSERT %s:%d %s\n", __FILE__, line, what);
   }
}
#define GLFORMAT_VERIFY(cond) Verify((cond), #cond, __LINE__)

/* A format whose OpenGL pixels outgrow its memory rows (logged once a process). */
bool oversizeLogged;


bool
IsDepthForm(const GLFormatInfo &info)
{
   return info.format == GL_DEPTH_COMPONENT || info.format == GL_DEPTH_STENCIL;
}

/*
 * The writing set-up: every per-fragment operation that could change or
 * drop a pixel off, the surface's viewport, then depth (and stencil when
 * the descriptor has channel 1) for a depth form, else colour. The
 * descriptors' channel bits cannot tell depth from colour (blue and
 * luminance are channel 2 too), so the OpenGL form decides.
 */
void
BeginWrite(const GLFormatInfo &info, const MipSize *image)
{
   GLB_glPushAttrib(GL_SCISSOR_BIT | GL_COLOR_BUFFER_BIT | GL_ENABLE_BIT | GL_VIEWPORT_BIT |
                    GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
   GLB_glDrawBuffer(GL_COLOR_ATTACHMENT0);
   static const GLenum kOff[] = {GL_FOG,         GL_ALPHA_TEST,  GL_SCISSOR_TEST, GL_BLEND,
                                 GL_LIGHTING,    GL_DITHER,      GL_STENCIL_TEST, GL_CLIP_PLANE0,
                                 GL_CLIP_PLANE1, GL_CLIP_PLANE2, GL_CLIP_PLANE3,  GL_CLIP_PLANE4,
                                 GL_CLIP_PLANE5};
   for (GLenum cap : kOff) {
      GLB_glDisable(cap);
   }
   GLB_glViewport(0, 0, (GLsizei)image->width, (GLsizei)image->height);
   GLB_glDepthRange(0.0, 1.0);
   if (IsDepthForm(info)) {
      GLB_glStencilMask((info.desc->flags & FORMAT_CHANNEL1) != 0 ? ~0u : 0u);
      GLB_glEnable(GL_DEPTH_TEST);
      GLB_glDepthMask(GL_TRUE);
      GLB_glDepthFunc(GL_ALWAYS);
      GLB_glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
   } else {
      GLB_glDisable(GL_DEPTH_TEST);
      GLB_glDepthMask(GL_FALSE);
      GLB_glStencilMask(0);
      GLB_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
   }
}

}  // namespace

void
GLFormat_Caps(GLFormatCaps *caps)
{
   GLFORMAT_VERIFY(caps != nullptr);
   if (!ycbcrMemo.made || ycbcrMemo.detection != GLInfo_DetectionCount()) {
      bool usable = GLInfo_Has(GLFEATURE_YCBCR_422) &&
                    (!GLInfo_RendererContains(kYcbcrRendererFirst) ||
                     GLInfo_RendererContains(kYcbcrRendererSecond));
      ycbcrMemo = YcbcrMemo{true, GLInfo_DetectionCount(), (uint8_t)usable};
   }
   caps->signedTextures = (uint8_t)GLInfo_Has(GLFEATURE_SIGNED_TEXTURE);
   caps->dudv = (uint8_t)GLInfo_Has(GLFEATURE_DUDV_BUMPMAP);
   caps->redGreen = (uint8_t)GLInfo_Has(GLFEATURE_RED_GREEN);
   caps->ycbcr = ycbcrMemo.usable;
}

void
GLFormat_Lookup(uint32_t format, GLFormatInfo *info)
{
   if (info == nullptr) {
      return;
   }
   GLFormatCaps caps;
   GLFormat_Caps(&caps);
   memset(info, 0, sizeof *info);
   info->desc = SurfaceFormat_Descriptor(format);
   if (format >= SURFACE_FORMAT_COUNT) {
      return;
   }
   const GLFormatRow &row = kRows[format];
   const GLForm *form = &row.base;
   if (row.cap1 != CAP_NONE && HasCap(caps, row.cap1)) {
      form = &row.alt1;
   } else if (row.cap2 != CAP_NONE && HasCap(caps, row.cap2)) {
      form = &row.alt2;
   }
   info->emulated = row.emulated;
   info->format = form->format;
   info->type = form->type;
   info->internalFormat = form->internalFormat;
   info->mapping = form->mapping;
   info->components = row.components;
   memcpy(info->bits, row.bits, sizeof info->bits);
}

uint32_t
GLFormat_Word(uint32_t format)
{
   return kRows[format < SURFACE_FORMAT_COUNT ? format : 0].word;
}

void
GLTexture_EnableOnly(uint32_t target)
{
   /* Fixed-function texturing uses the enabled target that comes last here. */
   static const GLenum kPrecedence[] = {GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE_ARB,
                                        GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP};
   bool above = false;
   for (GLenum t : kPrecedence) {
      if (above) {
         GLB_glDisable(t);
      }
      above = above || t == target;
   }
   GLB_glEnable(target);
}

bool
GLTransfer_SetPixelStore(const MemoryImage *image, uint32_t direction, uint32_t pitch)
{
   GLFORMAT_VERIFY(image != nullptr && image->desc != nullptr);
   GLFORMAT_VERIFY(direction == TRANSFER_UPLOAD || direction == TRANSFER_DOWNLOAD);
   const FormatDescriptor *desc = image->desc;
   GLFORMAT_VERIFY((desc->flags & FORMAT_BLOCK) == 0 && desc->bytesPerBlock != 0);
   if (pitch == 0) {
      pitch = image->pitch;
   }
   if (pitch % desc->bytesPerBlock != 0) {
      pitch = Image_PackedPitch(desc, image->extent.width);
   }
   GLFORMAT_VERIFY(pitch % desc->bytesPerBlock == 0);
   GLint rowLength = (GLint)(pitch / desc->bytesPerBlock);
   GLB_glPixelZoom(1.0f, 1.0f);
   if (direction == TRANSFER_UPLOAD) {
      GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
      GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   } else {
      GLB_glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
      GLB_glPixelStorei(GL_PACK_ALIGNMENT, 1);
   }
   return GLInfo_DrainErrors();
}

void
GLShader_LogInfo(uint32_t object, const char *label, const char *name)
{
   Log_Message("GL: %s %s\n", label, name);
   GLint length = 0;
   GLB_glGetObjectParameterivARB(object, GL_OBJECT_INFO_LOG_LENGTH_ARB, &length);
   size_t size = length > 0 ? (size_t)length : 1;
   char *text = static_cast<char *>(malloc(size));
   GLFORMAT_VERIFY(text != nullptr);
   GLsizei returned = 0;
   GLB_glGetInfoLogARB(object, (GLsizei)size, &returned, text);
   GLFORMAT_VERIFY(returned >= 0 && (size_t)returned < size);
   text[returned] = '\0';
   for (const char *line = text; *line != '\0';) {
      const char *end = strchr(line, '\n');
      size_t n = end != nullptr ? (size_t)(end - line) : strlen(line);
      Log_Message("GL: %s: %.*s\n", name, (int)n, line);
      line += n + (end != nullptr ? 1 : 0);
   }
   free(text);
}

void
GLSurface_Transfer(uint32_t format, const MipSize *memoryExtent, const MipSize *imageExtent,
                   const MipSize *limit, const CopyBoxList *list, uint8_t *memory,
                   uint32_t memoryPitch, uint32_t direction)
{
   GLFORMAT_VERIFY(memoryExtent != nullptr && imageExtent != nullptr && limit != nullptr);
   GLFORMAT_VERIFY(list != nullptr && (list->count == 0 || list->boxes != nullptr));
   GLFORMAT_VERIFY(memory != nullptr);
   GLFORMAT_VERIFY(imageExtent->width >= limit->width && imageExtent->height >= limit->height &&
                   imageExtent->depth >= limit->depth);
   GLFORMAT_VERIFY(direction == TRANSFER_UPLOAD || direction == TRANSFER_DOWNLOAD);
   GLFormatInfo info;
   GLFormat_Lookup(format, &info);
   const FormatDescriptor *desc = info.desc;
   if ((desc->flags & FORMAT_BLOCK) != 0) {
      return;
   }
   uint32_t word = GLFormat_Word(format);
   if (word == 0) {
      return;   /* no OpenGL form */
   }
   /* Rows may not overlap: the driver reads or writes whole rows at the pitch. */
   GLFORMAT_VERIFY(memoryPitch >= Image_PackedPitch(desc, memoryExtent->width));
   if (direction == TRANSFER_UPLOAD) {
      BeginWrite(info, imageExtent);
   }
   for (uint32_t i = 0; i < list->count; i++) {
      CopyBox clipped;
      if (!CopyBox_Clip(nullptr, limit, &list->boxes[i], &clipped)) {
         continue;
      }
      TransferState t = {};
      /* Emulated formats, and formats whose OpenGL pixels differ from their memory pixels, stage. */
      bool stage = info.emulated != 0 || word != desc->bytesPerBlock;
      t.flags = stage ? (uint32_t)TRANSFER_WANT_STAGING : 0u;
      t.direction = direction;
      t.box = clipped;
      t.desc = desc;
      t.extent = *memoryExtent;
      t.pitch = memoryPitch;
      t.memory = memory;
      t.hostFormat[0] = info.format;
      t.hostFormat[1] = info.type;
      t.hostFormat[2] = info.internalFormat;
      if (!Transfer_Prepare(&t)) {
         continue;
      }
      GLFORMAT_VERIFY(t.texels.d <= 1);
      if (t.stagingDesc->bytesPerBlock < word) {
         /* The driver would read or write past each row (a 15-bit depth with 1-bit stencil). */
         if (!oversizeLogged) {
            oversizeLogged = true;
            Log_Warning("GL: format %u is not moved: its OpenGL pixels are %u bytes, its rows' %u.\n",
                        format, word, t.stagingDesc->bytesPerBlock);
         }
         t.direction = TRANSFER_UPLOAD;   /* nothing was read: no copy back */
         Transfer_Finish(&t);
         continue;
      }
      MemoryImage image = {t.stagingDesc,
                           t.staging ? MipSize{t.texels.w, t.texels.h, 1} : *memoryExtent,
                           t.dataPitch, t.data};
      GLTransfer_SetPixelStore(&image, direction, 0);
      if (direction == TRANSFER_UPLOAD) {
         GLB_glWindowPos2i((GLint)t.texels.x, (GLint)t.texels.y);
         GLB_glDrawPixels((GLsizei)t.texels.w, (GLsizei)t.texels.h, info.format, info.type,
                          t.data);
      } else {
         size_t rowBytes = (size_t)t.texels.w * t.stagingDesc->bytesPerBlock;
         for (uint32_t r = 0; r < t.texels.h; r++) {
            memset(t.data + (size_t)r * t.dataPitch, 0xCD, rowBytes);
         }
         GLB_glReadPixels((GLint)t.texels.x, (GLint)t.texels.y, (GLsizei)t.texels.w,
                          (GLsizei)t.texels.h, info.format, info.type, t.data);
      }
      Transfer_Finish(&t);
   }
   if (direction == TRANSFER_UPLOAD) {
      GLB_glPopAttrib();
   }
}
