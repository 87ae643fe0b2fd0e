/*
 * glVideo.cpp --
 *
 *    The OpenGL presenter's video overlays (see glVideo.h): the program
 *    set-up with its GLSL texts, the overlays' textures and their uploads,
 *    and the drawing of an overlay as one quad whose fragment program
 *    reads the framebuffer texture (unit 0) and the frame's planes (units
 *    1 to 3) and keeps the framebuffer's colour wherever it is not the key.
 */
#include "remote-console/render/glVideo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/render/glFormat.h"
#include "remote-console/render/glInfo.h"
#include "remote-console/render/glPresenter.h"

namespace {

/* Clip-space scale of the quad's positions (x grows to the right, y downwards on screen). */
constexpr float kClipX = 2.0f;
// The negative sign flips y, since screen rows count downwards while clip space grows upwards.
constexpr float kClipY = -2.0f;
/* The colour key's bytes become [0, 1] by this divisor. */
constexpr float kKeyDivisor = 255.0f;
/* An overlay whose source or destination is this rectangle is not drawn. */
const int32_t kEmptyRect[5] = {0, 0, 0, 0, 0};

// Fixed pass-through: DrawOverlay computes clip-space positions itself, so no matrix is applied.
// Texture coordinate set 0 addresses the framebuffer texture and set 1 the video frame.
const char *const kVertexProgram =
   "#version 110\n"
   "void main()\n"
   "{\n"
   "   gl_Position = gl_Vertex;\n"
   "   gl_TexCoord[0] = gl_MultiTexCoord0;\n"
   "   gl_TexCoord[1] = gl_MultiTexCoord1;\n"
   "}\n";

/*
 * The head of every fragment program: the key test. A pixel whose
 * framebuffer colour is the key (within half a step of 8 bits a channel)
 * shows the video, any other keeps the framebuffer; a key whose fourth
 * component is set stands for a frame without a key, shown everywhere.
 */
#define GLVIDEO_FRAGMENT_HEAD                                                          \
   "#version 110\n"                                                                 \
   "#extension GL_ARB_texture_rectangle : enable\n"                                 \
   "uniform vec4 colourKey;\n"                                                      \
   "vec4 FramebufferColour(vec2 at);\n"                                             \
   "vec4 Keyed(vec3 video)\n"                                                       \
   "{\n"                                                                            \
   "   vec4 screen = FramebufferColour(gl_TexCoord[0].xy);\n"                       \
   "   vec3 off = abs(screen.rgb - colourKey.rgb);\n"                               \
   "   if (colourKey.a > 0.5 || max(off.r, max(off.g, off.b)) <= 1.0 / 510.0) {\n"  \
   "      return vec4(video, 1.0);\n"                                               \
   "   }\n"                                                                         \
   "   return screen;\n"                                                            \
   "}\n"

/* Program 0: the frame is RGB already (YCbCr textures). */
const char *const kPlainProgram =
   GLVIDEO_FRAGMENT_HEAD
   "uniform sampler2D frame;\n"
   "void main()\n"
   "{\n"
   "   gl_FragColor = Keyed(texture2D(frame, gl_TexCoord[1].xy).rgb);\n"
   "}\n";

/* BT.601, limited range: luma 16-235, chroma 16-240 around 128. */
const char *const kYuvToRgb =
   GLVIDEO_FRAGMENT_HEAD
   "vec3 YuvToRgb(float y, float u, float v)\n"
   "{\n"
   "   float l = 1.164383 * (y - 16.0 / 255.0);\n"
   "   u -= 128.0 / 255.0;\n"
   "   v -= 128.0 / 255.0;\n"
   "   return clamp(vec3(l + 1.596027 * v, l - 0.391762 * u - 0.812968 * v, l + 2.017232 * u),\n"
   "                0.0, 1.0);\n"
   "}\n";

// Not a program by itself: FragmentText appends it to kYuvToRgb, which supplies the #version line,
// Keyed and YuvToRgb. One coordinate serves all three planes, because normalized coordinates hide
// that the chroma planes are half as large.
const char *const kYv12Program =
   "uniform sampler2D planeY;\n"
   "uniform sampler2D planeU;\n"
   "uniform sampler2D planeV;\n"
   "void main()\n"
   "{\n"
   "   vec2 at = gl_TexCoord[1].xy;\n"
   "   gl_FragColor = Keyed(YuvToRgb(texture2D(planeY, at).r, texture2D(planeU, at).r,\n"
   "                                 texture2D(planeV, at).r));\n"
   "}\n";

/*
 * The packed 4:2:2 programs: a texel holds two pixels; the selector (four
 * times) orders its channels as (first luma, U, second luma, V).
 */
const char *const kPackedTemplate =
   "uniform sampler2D frame;\n"
   "uniform vec4 texelSize;\n"
   "void main()\n"
   "{\n"
   "   vec2 at = gl_TexCoord[1].xy;\n"
   "   float pixel = floor(at.x / texelSize.x);\n"
   "   float pair = floor(pixel / 2.0);\n"
   "   vec4 texel = texture2D(frame, vec2((2.0 * pair + 1.0) * texelSize.x, at.y));\n"
   "   float y = mod(pixel, 2.0) < 0.5 ? texel.%s.x : texel.%s.z;\n"
   "   gl_FragColor = Keyed(YuvToRgb(y, texel.%s.y, texel.%s.w));\n"
   "}\n";
/* A BGRA texel of UYVY holds (U, Y0, V, Y1) as (b, g, r, a); of YUY2 (Y0, U, Y1, V). */
const char *const kUyvySelector = "gbar";
// The selector is pasted in four times and each use takes one component, so .x and .z are the two
// lumas, .y is U and .w is V.
const char *const kYuy2Selector = "bgra";

/* The framebuffer's sampler, formatted with the sampler type and its lookup. */
const char *const kFramebufferSampler =
   "uniform %s fb;\n"
   "vec4 FramebufferColour(vec2 at)\n"
   "{\n"
   "   return %s(fb, at);\n"
   "}\n";

// Shared by all presenters of the process, so the message in GLVideo_Frame is written once, not
// for each frame or presenter.
std::atomic<bool> declineLogged{false};

// Measures with a first snprintf, then formats into a string of that size. Templates with only two
// %s are fine with the default arguments, as printf ignores surplus ones.
std::string
Format(const char *format, const char *a, const char *b, const char *c = "", const char *d = "")
{
   int n = snprintf(nullptr, 0, format, a, b, c, d);
   DISPLAY_VERIFY(n >= 0);
   // One byte more than the text for the terminating NUL that snprintf writes; the resize below
   // drops it again, so that appending further source text does not embed a NUL.
   std::string out((size_t)n + 1, '\0');
   snprintf(out.data(), out.size(), format, a, b, c, d);
   out.resize((size_t)n);
   return out;
}

// Joins the fragment source in a fixed order: the head must come first because #version has to
// precede all other code, and the framebuffer sampler can come last because the head already
// declares FramebufferColour.
std::string
FragmentText(const GLPresenter *p, uint32_t index)
{
   std::string text;
   if (index == GLVIDEO_PROGRAM_NATIVE) {
      text = kPlainProgram;
   } else {
      // This text contains the common head already, so it replaces kPlainProgram and is never
      // added to it; two heads would repeat #version.
      text = kYuvToRgb;
      if (index == GLVIDEO_PROGRAM_YV12) {
         text += kYv12Program;
      } else {
         const char *sel = index == GLVIDEO_PROGRAM_UYVY ? kUyvySelector : kYuy2Selector;
         text += Format(kPackedTemplate, sel, sel, sel, sel);
      }
   }
   DISPLAY_VERIFY(p->texTarget == GL_TEXTURE_2D || p->texTarget == GL_TEXTURE_RECTANGLE_ARB);
   // The sampler type must match the framebuffer texture's target. The two also differ in
   // coordinates: texture2D takes 0 to 1 and texture2DRect takes texels, and DrawOverlay scales
   // set 0 accordingly.
   if (p->texTarget == GL_TEXTURE_2D) {
      text += Format(kFramebufferSampler, "sampler2D", "texture2D");
   } else {
      text += Format(kFramebufferSampler, "sampler2DRect", "texture2DRect");
   }
   return text;
}

/* A compiled shader object, or 0 with its log written (the object deleted). */
GLhandleARB
CompileShader(GLenum kind, const std::string &text, const char *name)
{
   GLhandleARB shader = GLB_glCreateShaderObjectARB(kind);
   if (shader == 0) {
      Log_Message("GL: no shader object for %s.\n", name);
      return 0;
   }
   // With a null length array GL reads the string up to its NUL, so text only has to live until
   // the glShaderSource call has copied it.
   const GLcharARB *source = text.c_str();
   GLB_glShaderSourceARB(shader, 1, &source, nullptr);
   GLB_glCompileShaderARB(shader);
   GLint compiled = 0;
   GLB_glGetObjectParameterivARB(shader, GL_OBJECT_COMPILE_STATUS_ARB, &compiled);
   if (compiled == 0) {
      GLShader_LogInfo(shader, "cannot compile", name);
      GLB_glDeleteObjectARB(shader);
      return 0;
   }
   return shader;
}

// Fills one slot, or leaves it with program 0, which CreateOverlay takes as "this layout cannot be
// drawn". The slot must be empty on entry, otherwise the old program object would be lost.
void
BuildProgram(GLPresenter *p, uint32_t index)
{
   GLVideoProgram *slot = &p->video.programs[index];
   DISPLAY_VERIFY(slot->program == 0);
   if (!p->video.shadersUsable) {
      return;
   }
   static const char *const kNames[GLVIDEO_PROGRAMS] = {
      "the video program for YCbCr textures", "the YV12 video program",
      "the UYVY video program", "the YUY2 video program"};
   const char *name = kNames[index];
   GLhandleARB program = GLB_glCreateProgramObjectARB();
   GLhandleARB vertex = program != 0 ? CompileShader(GL_VERTEX_SHADER_ARB, kVertexProgram, name)
                                     : 0;
   // Each step runs only when the one before gave an object, so a nonzero fragment means that
   // program, vertex and fragment all exist.
   GLhandleARB fragment =
      vertex != 0 ? CompileShader(GL_FRAGMENT_SHADER_ARB, FragmentText(p, index), name) : 0;
   GLint linked = 0;
   if (fragment != 0) {
      GLB_glAttachObjectARB(program, vertex);
      // Deleting an attached shader only marks it; GL frees it together with the program. From
      // here on the program handle is the one thing to own.
      GLB_glDeleteObjectARB(vertex);
      GLB_glAttachObjectARB(program, fragment);
      GLB_glDeleteObjectARB(fragment);
      GLB_glLinkProgramARB(program);
      GLB_glGetObjectParameterivARB(program, GL_OBJECT_LINK_STATUS_ARB, &linked);
      if (linked == 0) {
         GLShader_LogInfo(program, "cannot link", name);
      }
   } else if (vertex != 0) {
      // The fragment shader failed, so the vertex shader was never attached and no program
      // deletion would free it.
      GLB_glDeleteObjectARB(vertex);
   }
   // Reached with linked at 0 by a failure at any stage, so program may be 0 here. Locations of -1
   // are the value GL ignores in uniform calls.
   if (linked == 0) {
      GLB_glUseProgramObjectARB(0);
      if (program != 0) {
         GLB_glDeleteObjectARB(program);
      }
      *slot = GLVideoProgram{0, -1, -1};
      return;
   }
   // glUniform calls act on the program in use, so it must be bound before the samplers are set.
   // Sampler values stay with the program, hence they are set once here and not at each draw.
   GLB_glUseProgramObjectARB(program);
   GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "fb"), 0);
   slot->program = program;
   slot->colourKey = GLB_glGetUniformLocationARB(program, "colourKey");
   // Only the packed programs use texelSize; for the others GL returns -1, which DrawOverlay tests
   // before setting it.
   slot->texelSize = GLB_glGetUniformLocationARB(program, "texelSize");
   if (index == GLVIDEO_PROGRAM_YV12) {
      // Units 1, 2 and 3 for Y, U and V match the order in textures[set], since DrawOverlay binds
      // plane k to unit 1 + k.
      GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "planeY"), 1);
      GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "planeU"), 2);
      GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "planeV"), 3);
   } else {
      GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "frame"), 1);
   }
   GLB_glUseProgramObjectARB(0);
}

/* The first overlay's set-up: whether shaders serve, which 4:2:2 form, the four programs. */
void
SetUpPrograms(GLPresenter *p)
{
   GLVideoState &v = p->video;
   // All features must be present and the configuration must not forbid shaders. If this is false,
   // BuildProgram leaves every slot empty and CreateOverlay declines each frame.
   v.shadersUsable = GLInfo_Has(GLFEATURE_VERSION_2_0) && GLInfo_Has(GLFEATURE_SHADER_OBJECTS) &&
                     GLInfo_Has(GLFEATURE_VERTEX_SHADER) &&
                     GLInfo_Has(GLFEATURE_FRAGMENT_SHADER) &&
                     GLInfo_Has(GLFEATURE_SHADING_LANGUAGE) &&
                     !Config_GetBool(false, "remoteConsole.gl.noShaders");
   if (!v.shadersUsable) {
      Log_Message("GL: video overlays need OpenGL 2.0 and its shaders; they are not drawn.\n");
   }
   GLFormatCaps caps;
   GLFormat_Caps(&caps);
   // Without YCbCr texture support, 4:2:2 frames are uploaded as BGRA texels of two pixels each
   // and converted in the shader. The two settings below override this; forceNative is read last
   // and wins when both are set.
   v.packedForm = caps.ycbcr == 0;
   if (Config_GetBool(false, "remoteConsole.gl.forcePacked")) {
      v.packedForm = true;
   }
   if (Config_GetBool(false, "remoteConsole.gl.forceNative")) {
      v.packedForm = false;
   }
   if (v.packedForm) {
      // Divisor 2 because one four-byte texel carries two pixels. Filtering is nearest since the
      // shader picks a channel by the pixel's parity, and blending neighbouring texels would mix
      // samples of different pixel pairs.
      v.uyvy = GLVideoMapping{GL_BGRA, GL_UNSIGNED_BYTE, GL_RGBA, GL_NEAREST, 2};
      v.yuy2 = v.uyvy;
   } else {
      v.uyvy = GLVideoMapping{GLFORMAT_YCBCR, GLFORMAT_YCBCR_CHROMA_FIRST, GLFORMAT_YCBCR,
                              GL_LINEAR, 1};
      v.yuy2 = GLVideoMapping{GLFORMAT_YCBCR, GLFORMAT_YCBCR_LUMA_FIRST, GLFORMAT_YCBCR,
                              GL_LINEAR, 1};
   }
   // Set before building and whatever the outcome, so a failed compile is not repeated for each
   // frame; GLVideo_FreeAll clears it.
   v.programsBuilt = true;
   for (uint32_t i = 0; i < GLVIDEO_PROGRAMS; i++) {
      BuildProgram(p, i);
   }
}

uint32_t
PlaneCount(const GLVideoOverlay *o)
{
   return o->fourcc == FOURCC_YV12 ? 3 : 1;
}

// Frees the textures of both sets and the record, and empties the slot. It leaves overlaysPresent
// alone, so callers must bring that up to date.
void
DeleteOverlay(GLPresenter *p, uint32_t stream)
{
   GLVideoOverlay *o = p->video.overlays[stream];
   if (o == nullptr) {
      return;
   }
   for (uint32_t s = 0; s < 2; s++) {
      GLuint names[3] = {o->textures[s][0], o->textures[s][1], o->textures[s][2]};
      GLB_glDeleteTextures((GLsizei)PlaneCount(o), names);
   }
   free(o);
   p->video.overlays[stream] = nullptr;
}

void
UpdatePresent(GLPresenter *p)
{
   p->overlaysPresent = std::any_of(std::begin(p->video.overlays), std::end(p->video.overlays),
                                    [](const GLVideoOverlay *o) { return o != nullptr; });
}

/*
 * Whether the frame's bytes hold the planes its layout reads (the frame
 * is outside input) and its textures are of a size the driver takes.
 */
bool
FrameFits(const GLPresenter *p, const VideoFrame *f)
{
   // A maximum below 1 is raised to 1, which keeps the conversion to unsigned from turning a
   // negative value into a huge limit; every frame is then refused, as the width must be at least
   // 2.
   uint32_t largest = (uint32_t)std::max(p->maxTexture, 1);
   // A width below 2 would give a texture of width 0 after the halving for chroma planes or packed
   // texels.
   if (f->width < 2 || f->height == 0 || f->width > largest || f->height > largest) {
      return false;
   }
   // Sizes are computed in 64 bits, as a product of two 32-bit values from the frame could wrap
   // and pass the test.
   uint64_t bytes = (uint64_t)f->linePitch * f->lines;
   if (f->fourcc == FOURCC_YV12) {
      // One full luma plane and two chroma planes of half the pitch and half the height. For
      // 640x480 with pitch 640 that is 307200 + 2 * 76800 = 460800 bytes, so lines must be at
      // least 720.
      uint64_t luma = (uint64_t)f->linePitch * f->height;
      uint64_t chroma = (uint64_t)(f->linePitch / 2) * (f->height / 2);
      return f->height >= 2 && f->linePitch >= f->width && luma + 2 * chroma <= bytes;
   }
   // Packed 4:2:2 takes two bytes a pixel: a width of 640 needs a pitch of at least 1280. The
   // doubling cannot wrap, because width was already held to the texture limit.
   return f->linePitch >= 2 * f->width && (uint64_t)f->linePitch * f->height <= bytes;
}

void
NewTexture(GLuint name, uint32_t width, uint32_t height, GLint internalFormat, GLenum format,
           GLenum type, GLint filter)
{
   GLB_glBindTexture(GL_TEXTURE_2D, name);
   GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
   // The default minifying filter wants mipmaps; with level 0 alone the texture would be
   // incomplete, so a filter without mipmaps must be set.
   GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
   // A null pointer reserves storage without filling it, but only while no pixel unpack buffer is
   // bound; otherwise it would mean offset 0 in that buffer. CreateOverlay unbinds the buffer
   // first.
   GLB_glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, (GLsizei)width, (GLsizei)height, 0, format,
                    type, nullptr);
}

/* A new overlay for the frame's layout and size in its slot; false when it cannot be shown. */
bool
CreateOverlay(GLPresenter *p, const VideoFrame *f)
{
   GLVideoState &v = p->video;
   if (!v.programsBuilt) {
      SetUpPrograms(p);
   }
   uint32_t slot;
   const GLVideoMapping *mapping = nullptr;
   switch (f->fourcc) {
   case FOURCC_YV12:
      slot = GLVIDEO_PROGRAM_YV12;
      break;
   case FOURCC_UYVY:
      // In native form the texture lookup already yields RGB, so UYVY and YUY2 share one program
      // and differ only in their mapping.
      slot = v.packedForm ? GLVIDEO_PROGRAM_UYVY : GLVIDEO_PROGRAM_NATIVE;
      mapping = &v.uyvy;
      break;
   case FOURCC_YUY2:
      slot = v.packedForm ? GLVIDEO_PROGRAM_YUY2 : GLVIDEO_PROGRAM_NATIVE;
      mapping = &v.yuy2;
      break;
   default:
      return false;
   }
   if (v.programs[slot].program == 0) {
      return false;
   }
   auto *o = static_cast<GLVideoOverlay *>(calloc(1, sizeof(GLVideoOverlay)));
   if (o == nullptr) {
      return false;
   }
   o->fourcc = f->fourcc;
   o->width = f->width;
   o->height = f->height;
   o->mapping = mapping;
   // Points into the presenter's own program table, as mapping does into its video state; the
   // overlay owns neither, and DeleteOverlay frees only textures and the record.
   o->program = &v.programs[slot];
   o->set = 1;   /* the first frame goes into set 0 */
   if (p->pixelBuffer) {
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   for (uint32_t s = 0; s < 2; s++) {
      GLuint names[3] = {0, 0, 0};
      GLB_glGenTextures((GLsizei)PlaneCount(o), names);
      memcpy(o->textures[s], names, sizeof names);
      if (o->fourcc == FOURCC_YV12) {
         NewTexture(names[0], f->width, f->height, GL_LUMINANCE8, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                    GL_LINEAR);
         for (int k = 1; k < 3; k++) {
            NewTexture(names[k], f->width / 2, f->height / 2, GL_LUMINANCE8, GL_LUMINANCE,
                       GL_UNSIGNED_BYTE, GL_LINEAR);
         }
      } else {
         // In packed form a 640-pixel line becomes 320 texels; in native form the divisor is 1 and
         // the width stays 640.
         NewTexture(names[0], f->width / mapping->divisor, f->height,
                    (GLint)mapping->internalFormat, mapping->format, mapping->type,
                    (GLint)mapping->filter);
      }
   }
   // The slot must be empty here, or the former overlay's textures would leak; ShowFrame removes a
   // mismatched overlay before calling.
   p->video.overlays[f->stream] = o;
   p->overlaysPresent = true;
   GLPresenter_SteadyState(p);
   return true;
}

void
Upload(GLuint texture, uint32_t rowLength, uint32_t width, uint32_t height, GLenum format,
       GLenum type, const uint8_t *pixels)
{
   GLB_glBindTexture(GL_TEXTURE_2D, texture);
   // GL counts the row length in texels, not bytes, so callers convert the pitch. It lets rows
   // with padding behind the visible width be uploaded in one call.
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)rowLength);
   GLB_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)width, (GLsizei)height, format, type,
                       pixels);
}

/* The key as 0x00RRGGBB: the landed frames carry it so; a shallower framebuffer rounds it. */
uint32_t
KeyColour(const GLPresenter *p, const VideoFrame *f)
{
   uint32_t key = f->keyColour & 0xFFFFFF;
   if (p->mode.depth == 24) {
      return key;
   }
   // Sends the key through a one-pixel image of the framebuffer's format and reads it back, so it
   // suffers the same loss as the screen's pixels. With five bits for blue, 0xFC and 0xFF both
   // become 31; an unrounded key could miss the shader's narrow tolerance.
   uint8_t one[4] = {0, 0, 0, 0};
   PixelImage image = {one, 4, 1, 1, p->mode.depth, p->mode.bitsPerPixel, false, nullptr};
   uint32_t pixel = PixelOps_FromXrgb(&image, key);
   memcpy(one, &pixel, sizeof one);
   return PixelOps_ReadXrgb(&image, 0, 0);
}

bool
UpdateOverlay(GLPresenter *p, GLVideoOverlay *o, const VideoFrame *f)
{
   uint32_t key = KeyColour(p, f);
   o->keyed = (f->flags & VIDEO_FRAME_KEY_COLOUR) != 0;
   // Matches how GL reads an 8-bit channel: 128 becomes 128/255 on both sides, and the shader's
   // tolerance of 1/510 is half the distance to 127 or 129.
   o->key[0] = (float)((key >> 16) & 0xFF) / kKeyDivisor;
   o->key[1] = (float)((key >> 8) & 0xFF) / kKeyDivisor;
   o->key[2] = (float)(key & 0xFF) / kKeyDivisor;
   o->width = f->width;
   o->height = f->height;
   // Position and size become left, top, right, bottom: x 10 with width 100 gives 10 and 110. The
   // fifth element stays 0 so that the whole array can be compared with kEmptyRect.
   int32_t src[5] = {f->srcX, f->srcY, f->srcX + f->srcWidth, f->srcY + f->srcHeight, 0};
   int32_t dst[5] = {f->dstX, f->dstY, f->dstX + f->dstWidth, f->dstY + f->dstHeight, 0};
   memcpy(o->source, src, sizeof src);
   memcpy(o->destination, dst, sizeof dst);
   if (p->pixelBuffer) {
      // The pixels lie in client memory; with an unpack buffer bound, GL would take the pointer as
      // an offset into it.
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   if (o->fourcc == FOURCC_YV12) {
      // Switches to the set that the last draw did not use, so the upload need not wait for a draw
      // still reading its textures. A new overlay starts at 1, hence its first frame lands in 0.
      o->set ^= 1;
      const GLuint *t = o->textures[o->set];
      uint32_t chromaPitch = f->linePitch / 2;
      // For pitch 640 and height 480 the second plane starts at byte 307200 and the third at
      // 307200 + 240 * 320 = 384000. FrameFits has checked that these ranges lie within the frame.
      const uint8_t *second = f->pixels + (size_t)f->linePitch * f->height;
      const uint8_t *third = second + (size_t)(f->height / 2) * chromaPitch;
      Upload(t[0], f->linePitch, f->width, f->height, GL_LUMINANCE, GL_UNSIGNED_BYTE, f->pixels);
      /* The planes follow each other as V, then U. */
      Upload(t[2], chromaPitch, f->width / 2, f->height / 2, GL_LUMINANCE, GL_UNSIGNED_BYTE,
             second);
      Upload(t[1], chromaPitch, f->width / 2, f->height / 2, GL_LUMINANCE, GL_UNSIGNED_BYTE,
             third);
   } else if (o->fourcc == FOURCC_UYVY || o->fourcc == FOURCC_YUY2) {
      o->set ^= 1;
      const GLVideoMapping *m = o->mapping;
      // Two bytes a pixel times the pixels a texel holds: 4 in packed form, 2 in native form. A
      // pitch of 1280 thus gives a row length of 320 or 640 texels.
      uint32_t texelBytes = 2 * m->divisor;
      Upload(o->textures[o->set][0], f->linePitch / texelBytes, f->width / m->divisor, f->height,
             m->format, m->type, f->pixels);
   } else {
      // Equal rectangles to kEmptyRect make DrawOverlay skip the overlay. CreateOverlay refuses
      // other layouts, so this branch only guards against a record with an unexpected fourcc.
      memcpy(o->source, kEmptyRect, sizeof kEmptyRect);
      memcpy(o->destination, kEmptyRect, sizeof kEmptyRect);
      GLPresenter_SteadyState(p);
      return false;
   }
   GLPresenter_SteadyState(p);
   return true;
}

bool
ShowFrame(GLPresenter *p, const VideoFrame *f)
{
   // Must come before anything else touches the frame: the uploads and the plane offsets rely on
   // these limits without checking again.
   if (!FrameFits(p, f)) {
      return false;
   }
   GLVideoOverlay *o = p->video.overlays[f->stream];
   /* A stream that changed its layout or size gets new textures. */
   if (o != nullptr && (o->fourcc != f->fourcc || o->width != f->width || o->height != f->height)) {
      GLVideo_RemoveOverlay(p, f);
      o = nullptr;
   }
   if (o == nullptr) {
      if (!CreateOverlay(p, f)) {
         return false;
      }
      o = p->video.overlays[f->stream];
   }
   return UpdateOverlay(p, o, f);
}

void
DrawOverlay(GLPresenter *p, const GLVideoOverlay *o)
{
   // Compares all five elements, so only the rectangle at the origin counts as empty. A
   // destination such as 10, 10, 10, 10 goes on and gives a quad without area.
   if (memcmp(o->destination, kEmptyRect, sizeof kEmptyRect) == 0 ||
       memcmp(o->source, kEmptyRect, sizeof kEmptyRect) == 0) {
      return;
   }
   DISPLAY_VERIFY(o->program != nullptr && o->program->program != 0);
   /* Positions in clip space over the view; the framebuffer in texels; the frame in [0, 1]. */
   float kx = kClipX / (float)p->viewWidth, ox = -(float)p->viewX * kx - 1.0f;
   // Example for x with viewX 100 and viewWidth 800: kx is 0.0025 and ox is -1.25, so 100 maps to
   // -1 and 900 to 1. For y with viewY 0 and viewHeight 600, row 0 maps to 1 and row 600 to -1.
   float ky = kClipY / (float)p->viewHeight, oy = -(float)p->viewY * ky + 1.0f;
   float fx = 1.0f, fy = 1.0f;
   // A 2D texture is addressed from 0 to 1 over its full size, so texWidth and texHeight divide
   // here; a rectangle texture keeps the factor 1 and takes texels.
   if (p->texTarget == GL_TEXTURE_2D) {
      fx = 1.0f / (float)p->texWidth;
      fy = 1.0f / (float)p->texHeight;
   }
   const int32_t *d = o->destination, *s = o->source;
   // Indices into left, top, right, bottom, walking the edge: top left, bottom left, bottom right,
   // top right. The triangle fan needs this order round the quad.
   const int32_t corners[4][2] = {{0, 1}, {0, 3}, {2, 3}, {2, 1}};
   float vertices[4][6];
   for (int i = 0; i < 4; i++) {
      float x = (float)d[corners[i][0]], y = (float)d[corners[i][1]];
      vertices[i][0] = x * kx + ox;
      vertices[i][1] = y * ky + oy;
      vertices[i][2] = x * fx;
      vertices[i][3] = y * fy;
      // A source from 160 to 480 in a frame 640 wide becomes 0.25 to 0.75, whichever plane size or
      // divisor the textures have.
      vertices[i][4] = (float)s[corners[i][0]] / (float)o->width;
      vertices[i][5] = (float)s[corners[i][1]] / (float)o->height;
   }
   GLB_glEnableClientState(GL_VERTEX_ARRAY);
   GLB_glVertexPointer(2, GL_FLOAT, sizeof vertices[0], &vertices[0][0]);
   for (uint32_t unit = 0; unit < 2; unit++) {
      GLB_glClientActiveTextureARB(GL_TEXTURE0_ARB + unit);
      GLB_glEnableClientState(GL_TEXTURE_COORD_ARRAY);
      // Each vertex is six floats: position, framebuffer coordinate, frame coordinate. Unit 0
      // therefore starts at float 2 and unit 1 at float 4. The array is on the stack, which
      // suffices because glDrawArrays reads it before this function returns.
      GLB_glTexCoordPointer(2, GL_FLOAT, sizeof vertices[0], &vertices[0][2 + 2 * unit]);
   }
   GLB_glUseProgramObjectARB(o->program->program);
   // Without a key the fourth component is 1, which makes the shader show the video over the whole
   // destination.
   GLB_glUniform4fARB(o->program->colourKey, o->key[0], o->key[1], o->key[2],
                      o->keyed ? 0.0f : 1.0f);
   if (o->program->texelSize >= 0) {
      // The size is that of a pixel, not of a packed texel. At width 8, coordinate 0.4375 is pixel
      // 3, pair 1; the shader samples at 3/8, the centre of the second of four texels, and takes
      // the second luma.
      GLB_glUniform4fARB(o->program->texelSize, 1.0f / (float)o->width, 1.0f / (float)o->height,
                         0.0f, 1.0f);
   }
   for (uint32_t k = 0; k < PlaneCount(o); k++) {
      GLB_glActiveTextureARB(GL_TEXTURE1_ARB + k);
      GLB_glBindTexture(GL_TEXTURE_2D, o->textures[o->set][k]);
      GLTexture_EnableOnly(GL_TEXTURE_2D);
   }
   // Unit 0 comes last so that it is the active unit for the framebuffer texture and for the draw.
   GLB_glActiveTextureARB(GL_TEXTURE0_ARB);
   GLB_glBindTexture(p->texTarget, p->texture);
   GLTexture_EnableOnly(p->texTarget);
   GLB_glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
   GLB_glDisableClientState(GL_VERTEX_ARRAY);
   // Counts down through 1 and 0, which leaves client unit 0 selected.
   for (uint32_t unit = 2; unit-- > 0;) {
      GLB_glClientActiveTextureARB(GL_TEXTURE0_ARB + unit);
      GLB_glDisableClientState(GL_TEXTURE_COORD_ARRAY);
   }
   // Runs 3, 2, 1, 0 and ends with unit 0 active, so the rectangle target disabled after the loop
   // is that of unit 0, the one unit where it can have been enabled here.
   for (uint32_t unit = 4; unit-- > 0;) {
      GLB_glActiveTextureARB(GL_TEXTURE0_ARB + unit);
      GLB_glDisable(GL_TEXTURE_2D);
   }
   GLB_glDisable(GL_TEXTURE_RECTANGLE_ARB);
   GLB_glUseProgramObjectARB(0);
   GLPresenter_SteadyState(p);
}

}  // namespace

bool
GLVideo_Frame(GLPresenter *p, const VideoFrame *frame)
{
   DISPLAY_VERIFY(p != nullptr && frame != nullptr && frame->stream < GLVIDEO_OVERLAYS);
   // A frame without pixels asks for its stream's overlay to be removed, and that counts as
   // success even when there was none.
   if (frame->pixels == nullptr) {
      GLVideo_RemoveOverlay(p, frame);
      return true;
   }
   if (ShowFrame(p, frame)) {
      return true;
   }
   // A single refused frame sets this for the presenter, and nothing in these functions resets it.
   p->sink.caps.forceConvert = 1;
   if (!declineLogged.exchange(true)) {
      Log_Message("GL: video overlays are not available; video goes through conversion.\n");
   }
   return false;
}

void
GLVideo_RemoveOverlay(GLPresenter *p, const VideoFrame *frame)
{
   DISPLAY_VERIFY(p != nullptr && frame != nullptr && frame->stream < GLVIDEO_OVERLAYS);
   // The slot is emptied first, as UpdatePresent scans the slots; other streams may still keep
   // overlaysPresent true.
   DeleteOverlay(p, frame->stream);
   UpdatePresent(p);
}

void
GLVideo_FreeOverlays(GLPresenter *p)
{
   for (uint32_t i = 0; i < GLVIDEO_OVERLAYS; i++) {
      DeleteOverlay(p, i);
   }
   p->overlaysPresent = false;
}

void
GLVideo_FreeAll(GLPresenter *p)
{
   for (GLVideoProgram &slot : p->video.programs) {
      if (slot.program != 0) {
         GLB_glDeleteObjectARB(slot.program);
      }
      // Slots must read 0 again, because BuildProgram verifies that when a later overlay has the
      // programs built anew.
      slot = GLVideoProgram{0, -1, -1};
   }
   p->video.programsBuilt = false;
   GLVideo_FreeOverlays(p);
}

void
GLVideo_DrawOverlays(GLPresenter *p)
{
   // Slots are drawn in index order. The fragment programs discard nothing, so where destinations
   // overlap the higher stream writes last, even at pixels where it only repeats the framebuffer's
   // colour.
   for (const GLVideoOverlay *o : p->video.overlays) {
      if (o != nullptr) {
         DrawOverlay(p, o);
      }
   }
}
