/*
 * glFormat_test.cpp --
 *
 *    The OpenGL surface formats and transfers on this host's Mesa: the
 *    format table under every combination of the four capability bytes
 *    (forced through the features' preferences), boxes drawn into and
 *    read back from a texture bound to a framebuffer object for the
 *    formats llvmpipe renders to, clipped and padded boxes, the 0xCD fill
 *    of rows the driver leaves alone, the pitch rule of the pixel store,
 *    the write set-up of depth and colour formats, one texture target
 *    enabled alone, and the information log of a broken shader.
 */
#include "remote-console/render/glFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "remote-console/d3d/d3dFormat.h"
#include "remote-console/render/glTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using gltest::GLTest;

/* The features behind the four capability bytes, in the bytes' order. */
const char *const kCapFeatures[4] = {"GL_NV_texture_shader", "GL_ATI_envmap_bumpmap",
                                     "GL_ARB_texture_rg", "GL_MESA_ycbcr_texture"};

/*
 * An expectation applies when the capabilities match its pattern, one
 * character a byte (signed, du/dv, red-green, YCbCr): '.' any, 'x' set,
 * '-' clear. A format's first matching row holds.
 */
struct Expected {
   uint32_t format;
   const char *caps;
   uint32_t glFormat, type, internalFormat;
   uint32_t components;
   uint8_t bits[4];
   const GLChannelMapping *mapping;
   uint8_t emulated;
};

const GLChannelMapping *const R = &kGLMappingRed;
const GLChannelMapping *const RG = &kGLMappingRedGreen;
const GLChannelMapping *const LA = &kGLMappingLuminanceAlpha;

const Expected kExpected[] = {
   {0, "....", 0, 0, 0, 0, {0, 0, 0, 0}, nullptr, 0},
   {1, "....", 0x80E1, 0x1401, 0x8051, 3, {8, 8, 8, 0}, nullptr, 0},
   {2, "....", 0x80E1, 0x1401, 0x8058, 4, {8, 8, 8, 8}, nullptr, 0},
   {3, "....", 0x1907, 0x8363, 0x8050, 3, {5, 6, 5, 0}, nullptr, 0},
   {4, "....", 0x80E1, 0x8366, 0x8050, 3, {5, 5, 5, 0}, nullptr, 0},
   {5, "....", 0x80E1, 0x8366, 0x8057, 4, {5, 5, 5, 1}, nullptr, 0},
   {6, "....", 0x80E1, 0x8365, 0x8056, 4, {4, 4, 4, 4}, nullptr, 0},
   {7, "....", 0x1902, 0x1405, 0x81A7, 1, {32, 0, 0, 0}, nullptr, 0},
   {8, "....", 0x1902, 0x1403, 0x81A5, 1, {16, 0, 0, 0}, nullptr, 0},
   {9, "....", 0x84F9, 0x84FA, 0x88F0, 2, {24, 8, 0, 0}, nullptr, 0},
   {10, "....", 0x84F9, 0x84FA, 0x88F0, 2, {24, 8, 0, 0}, nullptr, 0},
   {11, "....", 0x1909, 0x1401, 0x8040, 1, {8, 0, 0, 0}, nullptr, 0},
   {12, "....", 0x190A, 0x1401, 0x8043, 2, {4, 0, 0, 4}, nullptr, 0},
   {13, "....", 0x1909, 0x1403, 0x8042, 1, {16, 0, 0, 0}, nullptr, 0},
   {14, "....", 0x190A, 0x1401, 0x8045, 2, {8, 0, 0, 8}, nullptr, 0},
   {15, "....", 0x1908, 0x1401, 0x83F1, 4, {0, 0, 0, 0}, nullptr, 0},
   {16, "....", 0x1908, 0x1401, 0x83F2, 4, {0, 0, 0, 0}, nullptr, 0},
   {17, "....", 0x1908, 0x1401, 0x83F2, 4, {0, 0, 0, 0}, nullptr, 0},
   {18, "....", 0x1908, 0x1401, 0x83F3, 4, {0, 0, 0, 0}, nullptr, 0},
   {19, "....", 0x1908, 0x1401, 0x83F3, 4, {0, 0, 0, 0}, nullptr, 0},
   {20, "....", 0x86F5, 0x1400, 0x8709, 2, {8, 8, 0, 0}, nullptr, 0},
   {21, "....", 0x86F5, 0x1400, 0x8709, 2, {8, 8, 0, 0}, nullptr, 1},
   {22, "....", 0x86F5, 0x1400, 0x8709, 2, {8, 8, 0, 0}, nullptr, 1},
   {23, "....", 0x86F5, 0x1400, 0x8709, 2, {8, 8, 0, 0}, nullptr, 1},
   {24, "....", 0x1908, 0x140B, 0x881A, 4, {16, 16, 16, 16}, nullptr, 0},
   {25, "....", 0x1908, 0x1406, 0x8814, 4, {32, 32, 32, 32}, nullptr, 0},
   {26, "....", 0x80E1, 0x8368, 0x8059, 4, {10, 10, 10, 2}, nullptr, 0},
   {27, "x...", 0x86F5, 0x1400, 0x8709, 2, {8, 8, 0, 0}, nullptr, 0},
   {27, "-x..", 0x877A, 0x1400, 0x877A, 2, {8, 8, 0, 0}, nullptr, 0},
   {27, "--..", 0x190A, 0x1401, 0x8045, 2, {8, 8, 0, 0}, nullptr, 0},
   {28, "x...", 0x1908, 0x1400, 0x86FC, 4, {8, 8, 8, 8}, nullptr, 0},
   {28, "-...", 0x80E1, 0x1401, 0x8058, 4, {8, 8, 8, 8}, nullptr, 0},
   {29, "x...", 0x86F5, 0x1400, 0x8709, 2, {8, 8, 0, 0}, nullptr, 0},
   {29, "-x..", 0x877A, 0x1400, 0x877A, 2, {8, 8, 0, 0}, nullptr, 0},
   {29, "--..", 0x190A, 0x1401, 0x8045, 2, {8, 8, 0, 0}, nullptr, 0},
   {30, "x...", 0x86F7, 0x86DB, 0x870B, 3, {8, 8, 8, 0}, nullptr, 0},
   {30, "-...", 0x80E1, 0x1401, 0x8051, 3, {8, 8, 8, 0}, nullptr, 0},
   {31, "....", 0x80E1, 0x8368, 0x8059, 4, {10, 10, 10, 2}, nullptr, 0},
   {32, "....", 0x1906, 0x1401, 0x803C, 1, {0, 0, 0, 8}, nullptr, 0},
   {33, "..x.", 0x1903, 0x140B, 0x822D, 1, {16, 0, 0, 0}, R, 0},
   {33, "..-.", 0x1909, 0x140B, 0x881E, 1, {16, 0, 0, 0}, R, 0},
   {34, "..x.", 0x1903, 0x1406, 0x822E, 1, {32, 0, 0, 0}, R, 0},
   {34, "..-.", 0x1909, 0x1406, 0x8818, 1, {32, 0, 0, 0}, R, 0},
   {35, "..x.", 0x8227, 0x140B, 0x822F, 2, {16, 16, 0, 0}, RG, 0},
   {35, "..-.", 0x190A, 0x140B, 0x881F, 2, {16, 16, 0, 0}, LA, 0},
   {36, "..x.", 0x8227, 0x1406, 0x8230, 2, {32, 32, 0, 0}, RG, 0},
   {36, "..-.", 0x190A, 0x1406, 0x8819, 2, {32, 32, 0, 0}, LA, 0},
   {37, "....", 0x1909, 0x1401, 0x8040, 1, {8, 0, 0, 0}, nullptr, 0},
   {38, "....", 0x1902, 0x1405, 0x81A6, 1, {24, 0, 0, 0}, nullptr, 0},
   {39, "..x.", 0x8227, 0x1403, 0x822C, 2, {16, 16, 0, 0}, RG, 0},
   {39, "..-.", 0x190A, 0x1403, 0x8048, 2, {16, 16, 0, 0}, LA, 0},
   {40, "..x.", 0x8227, 0x1403, 0x822C, 2, {16, 16, 0, 0}, RG, 0},
   {40, "..-.", 0x190A, 0x1403, 0x8048, 2, {16, 16, 0, 0}, LA, 0},
   {41, "....", 0x1908, 0x1403, 0x805B, 4, {16, 16, 16, 16}, nullptr, 0},
   {42, "...x", 0x8757, 0x85BA, 0x8757, 2, {8, 0, 0, 8}, nullptr, 0},
   {42, "...-", 0x190A, 0x1401, 0x8045, 2, {8, 0, 0, 8}, nullptr, 0},
   {43, "...x", 0x8757, 0x85BB, 0x8757, 2, {8, 0, 0, 8}, nullptr, 0},
   {43, "...-", 0x190A, 0x1401, 0x8045, 2, {8, 0, 0, 8}, nullptr, 0},
};

bool
Matches(const char *pattern, const bool caps[4])
{
   for (int i = 0; i < 4; i++) {
      if ((pattern[i] == 'x' && !caps[i]) || (pattern[i] == '-' && caps[i])) {
         return false;
      }
   }
   return true;
}

/* The OpenGL calls tests make beyond the console's table. */
struct FramebufferCalls {
   void (*gen)(GLsizei, GLuint *);
   void (*del)(GLsizei, const GLuint *);
   void (*bind)(GLenum, GLuint);
   void (*texture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
   GLenum (*status)(GLenum);
   void (*getBooleanv)(GLenum, GLboolean *);
};

template <typename F>
void
Resolve(F *out, const char *name)
{
   *out = reinterpret_cast<F>(PlatGl_ResolveOpenGl(name));
   ASSERT_NE(*out, nullptr) << name;
}

/* What a recording trace saw: each call's name and first arguments. */
struct SeenCall {
   std::string name;
   uintptr_t args[4];
};
std::vector<SeenCall> *seenCalls;

void
RecordingTrace(GLBindCall *call, GLBindPerformFn perform, void *closure)
{
   perform(closure, call);
   if (seenCalls != nullptr) {
      seenCalls->push_back(
         SeenCall{call->entry->name, {call->args[0], call->args[1], call->args[2], call->args[3]}});
   }
}

class GLFormatTest : public GLTest {
protected:
   void SetUp() override
   {
      GLTest::SetUp();
      ASSERT_TRUE(MakeWindowContext(32, 32));
      GLInfo_Detect();
      Resolve(&fb_.gen, "glGenFramebuffers");
      Resolve(&fb_.del, "glDeleteFramebuffers");
      Resolve(&fb_.bind, "glBindFramebuffer");
      Resolve(&fb_.texture2D, "glFramebufferTexture2D");
      Resolve(&fb_.status, "glCheckFramebufferStatus");
      Resolve(&fb_.getBooleanv, "glGetBooleanv");
   }
   void TearDown() override
   {
      StopRecording();
      Unbind();
      Config_UnsetPrefix("remoteConsole.gl.force.");
      GLTest::TearDown();
   }
   /* Forces the four capability features and detects again. */
   void ForceCaps(const bool caps[4])
   {
      for (int i = 0; i < 4; i++) {
         rig::SetConfig(std::string("remoteConsole.gl.force.") + kCapFeatures[i] + "=" +
                        (caps[i] ? "TRUE" : "FALSE"));
      }
      GLInfo_Detect();
   }
   /* A texture of the format's OpenGL form, size w x h, bound to a new framebuffer object. */
   bool Bind(uint32_t format, uint32_t w, uint32_t h)
   {
      Unbind();
      GLFormatInfo info;
      GLFormat_Lookup(format, &info);
      GLuint t = 0;
      GLB_glGenTextures(1, &t);
      texture_ = t;
      GLB_glBindTexture(GL_TEXTURE_2D, texture_);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      GLB_glTexImage2D(GL_TEXTURE_2D, 0, (GLint)info.internalFormat, (GLsizei)w, (GLsizei)h, 0,
                       info.format, info.type, nullptr);
      GLB_glBindTexture(GL_TEXTURE_2D, 0);
      fb_.gen(1, &fbo_);
      fb_.bind(GL_FRAMEBUFFER, fbo_);
      GLenum attachment = GL_COLOR_ATTACHMENT0;
      if (info.format == GL_DEPTH_STENCIL) {
         attachment = GL_DEPTH_STENCIL_ATTACHMENT;
      } else if (info.format == GL_DEPTH_COMPONENT) {
         attachment = GL_DEPTH_ATTACHMENT;
      }
      if (attachment != GL_COLOR_ATTACHMENT0) {
         /* A colour target beside the depth one keeps the framebuffer complete. */
         GLuint colour = 0;
         GLB_glGenTextures(1, &colour);
         colour_ = colour;
         GLB_glBindTexture(GL_TEXTURE_2D, colour_);
         GLB_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_BGRA,
                          GL_UNSIGNED_BYTE, nullptr);
         GLB_glBindTexture(GL_TEXTURE_2D, 0);
         fb_.texture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
      }
      fb_.texture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, texture_, 0);
      GLInfo_DrainErrors();
      return fb_.status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
   }
   void Unbind()
   {
      if (fbo_ != 0) {
         fb_.bind(GL_FRAMEBUFFER, 0);
         fb_.del(1, &fbo_);
         fbo_ = 0;
      }
      for (uint32_t *t : {&texture_, &colour_}) {
         if (*t != 0) {
            GLuint name = *t;
            GLB_glDeleteTextures(1, &name);
            *t = 0;
         }
      }
   }
   void StartRecording()
   {
      savedTrace_ = glBindTables[GLBIND_TABLE_GL].trace;
      calls_.clear();
      seenCalls = &calls_;
      GLBind_SetTrace(GLBIND_TABLE_GL, &RecordingTrace);
      recording_ = true;
   }
   void StopRecording()
   {
      if (recording_) {
         GLBind_SetTrace(GLBIND_TABLE_GL, savedTrace_);
         seenCalls = nullptr;
         recording_ = false;
      }
   }
   std::vector<const SeenCall *> CallsOf(const char *name) const
   {
      std::vector<const SeenCall *> out;
      for (const SeenCall &c : calls_) {
         if (c.name == name) {
            out.push_back(&c);
         }
      }
      return out;
   }
   /* Moves one box between memory and the bound surface of size w x h. */
   void Move(uint32_t format, uint32_t w, uint32_t h, const MipSize &limit, CopyBox box,
             std::vector<uint8_t> *memory, uint32_t memoryWidth, uint32_t memoryHeight,
             uint32_t pitch, uint32_t direction)
   {
      MipSize mem = {memoryWidth, memoryHeight, 1};
      MipSize image = {w, h, 1};
      CopyBoxList list = {1, &box};
      GLSurface_Transfer(format, &mem, &image, &limit, &list, memory->data(), pitch, direction);
   }

   FramebufferCalls fb_ = {};
   GLuint fbo_ = 0;
   uint32_t texture_ = 0, colour_ = 0;
   std::vector<SeenCall> calls_;
   GLBindTraceFn savedTrace_ = nullptr;
   bool recording_ = false;
};

TEST_F(GLFormatTest, LookupFollowsTheTableUnderEveryCombinationOfCapabilities)
{
   for (uint32_t combo = 0; combo < 16; combo++) {
      bool caps[4] = {(combo & 1) != 0, (combo & 2) != 0, (combo & 4) != 0, (combo & 8) != 0};
      ForceCaps(caps);
      GLFormatCaps got;
      GLFormat_Caps(&got);
      ASSERT_EQ(got.signedTextures, caps[0]);
      ASSERT_EQ(got.dudv, caps[1]);
      ASSERT_EQ(got.redGreen, caps[2]);
      ASSERT_EQ(got.ycbcr, caps[3]);   /* no renderer here names the fragments */
      for (uint32_t format = 0; format < 44; format++) {
         const Expected *e = nullptr;
         for (const Expected &row : kExpected) {
            if (row.format == format && Matches(row.caps, caps)) {
               e = &row;
               break;
            }
         }
         ASSERT_NE(e, nullptr) << format;
         GLFormatInfo info;
         memset(&info, 0x5A, sizeof info);
         GLFormat_Lookup(format, &info);
         SCOPED_TRACE("format " + std::to_string(format) + " caps " + std::to_string(combo));
         EXPECT_EQ(info.desc, SurfaceFormat_Descriptor(format));
         EXPECT_EQ(info.format, e->glFormat);
         EXPECT_EQ(info.type, e->type);
         EXPECT_EQ(info.internalFormat, e->internalFormat);
         EXPECT_EQ(info.components, e->components);
         EXPECT_EQ(0, memcmp(info.bits, e->bits, 4));
         EXPECT_EQ(info.mapping, e->mapping);
         EXPECT_EQ(info.emulated, e->emulated);
      }
   }
   /* 44 and above: the descriptor of format 0 and nothing else. */
   for (uint32_t format : {44u, 45u, 1000u, 0xFFFFFFFFu}) {
      GLFormatInfo info;
      memset(&info, 0x5A, sizeof info);
      GLFormat_Lookup(format, &info);
      GLFormatInfo zero = {};
      zero.desc = SurfaceFormat_Descriptor(0);
      EXPECT_EQ(0, memcmp(&info, &zero, sizeof info)) << format;
      EXPECT_EQ(GLFormat_Word(format), 0u);
   }
   GLFormat_Lookup(1, nullptr);
   /* The channel mappings and a few pixel sizes of the word table. */
   EXPECT_EQ(kGLMappingRed.source[1], (uint32_t)GL_ZERO);
   EXPECT_EQ(kGLMappingRedGreen.source[1], (uint32_t)GL_GREEN);
   EXPECT_EQ(kGLMappingLuminanceAlpha.source[3], (uint32_t)GL_ALPHA);
   const std::pair<uint32_t, uint32_t> words[] = {{1, 4}, {3, 2}, {10, 4}, {11, 1}, {12, 2},
                                                  {15, 0}, {25, 16}, {36, 8}, {42, 2}};
   for (auto [format, bytes] : words) {
      EXPECT_EQ(GLFormat_Word(format), bytes) << format;
   }
}

TEST_F(GLFormatTest, YcbcrTexturesFollowTheFeatureOnThisRenderer)
{
   /* Mesa's renderer names neither fragment: the feature alone decides. */
   bool caps[4] = {false, false, false, true};
   ForceCaps(caps);
   GLFormatCaps got;
   GLFormat_Caps(&got);
   EXPECT_EQ(got.ycbcr, 1);
   caps[3] = false;
   ForceCaps(caps);
   GLFormat_Caps(&got);
   EXPECT_EQ(got.ycbcr, 0);
}

/* Random bytes with the pixels' unused bits as the driver reads them back. */
std::vector<uint8_t>
PixelBytes(uint32_t format, size_t pixels, uint32_t bytes, uint32_t seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> out(pixels * bytes);
   for (uint8_t &b : out) {
      b = (uint8_t)rng();
   }
   for (size_t p = 0; p < pixels; p++) {
      uint8_t *px = &out[p * bytes];
      switch (format) {
      case 1:   /* X8R8G8B8: the unused byte reads as all ones */
         px[3] = 0xFF;
         break;
      case 4:   /* X1R5G5B5 */
         px[1] |= 0x80;
         break;
      case 3:   /* R5G6B5: green survives a 5-bit store (its low bit repeats its top bit) */
         px[0] = (uint8_t)((px[0] & ~0x20) | ((px[1] & 0x04) << 3));
         break;
      case 24: { /* half floats: finite values only */
         for (int c = 0; c < 4; c++) {
            px[2 * c + 1] &= 0x3B;
         }
         break;
      }
      case 25: { /* floats in [0, 1) */
         for (int c = 0; c < 4; c++) {
            float v = (float)((rng() % 4096) / 4096.0);
            memcpy(px + 4 * c, &v, 4);
         }
         break;
      }
      default:
         break;
      }
   }
   return out;
}

/* Equal pixels; depth within the driver's 24 bits of precision, stencil exact. */
bool
SamePixel(uint32_t format, const uint8_t *a, const uint8_t *b, uint32_t bytes)
{
   if (format == 7 || format == 38 || format == 9) {
      uint32_t x, y;
      memcpy(&x, a, 4);
      memcpy(&y, b, 4);
      if (format == 9) {
         return (x & 0xFF) == (y & 0xFF) && std::max(x >> 8, y >> 8) - std::min(x >> 8, y >> 8) <= 1;
      }
      return std::max(x, y) - std::min(x, y) <= 0x200;
   }
   return memcmp(a, b, bytes) == 0;
}

TEST_F(GLFormatTest, BoxesWrittenAndReadBackEqualTheirMemory)
{
   /* The 8-8-8-8, 5-6-5, 1-5-5-5, 4-4-4-4, luminance, alpha, float, 10-10-10-2, 16-bit and depth forms. */
   const uint32_t formats[] = {1, 2, 3, 4, 5, 6, 11, 13, 14, 32, 24, 25, 26, 41, 7, 8, 9, 38};
   const uint32_t w = 16, h = 12;
   for (uint32_t format : formats) {
      SCOPED_TRACE("format " + std::to_string(format));
      ASSERT_TRUE(Bind(format, w, h));
      uint32_t bpp = SurfaceFormat_Descriptor(format)->bytesPerBlock;
      /* Rows wider than the box (a padded pitch), a box inside the surface. */
      uint32_t pitch = w * bpp + 4 * bpp;
      std::vector<uint8_t> source = PixelBytes(format, (size_t)h * (pitch / bpp), bpp, format);
      MipSize all = {w, h, 1};
      Move(format, w, h, all, {2, 3, 0, 10, 7, 1, 1, 2, 0}, &source, w, h, pitch, 1);
      std::vector<uint8_t> back(source.size(), 0);
      Move(format, w, h, all, {2, 3, 0, 10, 7, 1, 1, 2, 0}, &back, w, h, pitch, 2);
      size_t wrong = 0;
      for (uint32_t y = 2; y < 9; y++) {
         for (uint32_t x = 1; x < 11; x++) {
            size_t at = (size_t)y * pitch + (size_t)x * bpp;
            if (!SamePixel(format, &source[at], &back[at], bpp) && wrong++ < 3) {
               ADD_FAILURE() << "pixel " << x << "," << y;
            }
         }
      }
      EXPECT_EQ(wrong, 0u);
      /* Bytes beyond the box are not touched. */
      EXPECT_EQ(back[0], 0);
      EXPECT_EQ(back[(size_t)2 * pitch + 11 * bpp], 0);
   }
}

TEST_F(GLFormatTest, TheLimitExtentClipsBoxes)
{
   const uint32_t w = 8, h = 8;
   ASSERT_TRUE(Bind(2, w, h));
   std::vector<uint8_t> zero(w * h * 4, 0);
   MipSize all = {w, h, 1};
   Move(2, w, h, all, {0, 0, 0, w, h, 1, 0, 0, 0}, &zero, w, h, w * 4, 1);
   std::vector<uint8_t> source = PixelBytes(2, w * h, 4, 7);
   MipSize limit = {5, 6, 1};
   Move(2, w, h, limit, {2, 2, 0, 6, 6, 1, 2, 2, 0}, &source, w, h, w * 4, 1);
   std::vector<uint8_t> back(w * h * 4, 0xEE);
   Move(2, w, h, all, {0, 0, 0, w, h, 1, 0, 0, 0}, &back, w, h, w * 4, 2);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         size_t at = ((size_t)y * w + x) * 4;
         bool inside = x >= 2 && x < 5 && y >= 2 && y < 6;
         const uint8_t *want = inside ? &source[at] : &zero[at];
         EXPECT_EQ(0, memcmp(&back[at], want, 4)) << x << "," << y;
      }
   }
   /* A box wholly outside the limit moves nothing. */
   std::vector<uint8_t> untouched(w * h * 4, 0x11);
   Move(2, w, h, limit, {6, 6, 0, 2, 2, 1, 0, 0, 0}, &untouched, w, h, w * 4, 2);
   EXPECT_EQ(untouched, std::vector<uint8_t>(w * h * 4, 0x11));
}

TEST_F(GLFormatTest, ReadsTheDriverDoesNotFillKeepTheFillByte)
{
   /* The signed-texture form does not exist on llvmpipe: the read fails and the rows stay 0xCD. */
   const uint32_t w = 4, h = 4;
   ASSERT_TRUE(Bind(2, w, h));
   std::vector<uint8_t> memory(w * h * 2 + 8, 0x11);
   Move(20, w, h, {w, h, 1}, {0, 0, 0, 3, 2, 1, 0, 0, 0}, &memory, w, h, w * 2, 2);
   for (uint32_t y = 0; y < 2; y++) {
      for (uint32_t x = 0; x < 6; x++) {
         EXPECT_EQ(memory[y * w * 2 + x], 0xCD) << x << "," << y;
      }
      EXPECT_EQ(memory[y * w * 2 + 6], 0x11);
   }
   EXPECT_EQ(memory[2 * w * 2], 0x11);
}

TEST_F(GLFormatTest, BlockCompressedAndOversizedFormatsAreNotMoved)
{
   const uint32_t w = 8, h = 8;
   ASSERT_TRUE(Bind(2, w, h));
   StartRecording();
   for (uint32_t format : {15u, 19u, 10u}) {
      std::vector<uint8_t> memory(w * h * 4, 0x11);
      LogCapture log;
      Move(format, w, h, {w, h, 1}, {0, 0, 0, 4, 4, 1, 0, 0, 0}, &memory, w, h, w * 4, 2);
      Move(format, w, h, {w, h, 1}, {0, 0, 0, 4, 4, 1, 0, 0, 0}, &memory, w, h, w * 4, 1);
      EXPECT_EQ(memory, std::vector<uint8_t>(w * h * 4, 0x11)) << format;
      if (format == 10) {
         /* A 2-byte depth and stencil pixel would take 4 bytes of the driver's (logged once). */
         EXPECT_EQ(log.Count("format 10 is not moved"), 1u);
      }
   }
   EXPECT_TRUE(CallsOf("glReadPixels").empty());
   EXPECT_TRUE(CallsOf("glDrawPixels").empty());
}

TEST_F(GLFormatTest, FormatsWithSmallerRowsMoveThroughStaging)
{
   /* A4L4 is one byte a pixel in memory and two in its OpenGL form: staged as A8L8. */
   const uint32_t w = 4, h = 4;
   ASSERT_TRUE(Bind(12, w, h));
   std::vector<uint8_t> source(w * h);
   for (size_t i = 0; i < source.size(); i++) {
      source[i] = (uint8_t)(0x1F * (i + 1));
   }
   Move(12, w, h, {w, h, 1}, {0, 0, 0, w, h, 1, 0, 0, 0}, &source, w, h, w, 1);
   std::vector<uint8_t> back(w * h, 0);
   Move(12, w, h, {w, h, 1}, {0, 0, 0, w, h, 1, 0, 0, 0}, &back, w, h, w, 2);
   EXPECT_EQ(back, source);
}

TEST_F(GLFormatTest, DepthWritesSetTheMasksTheDescriptorAsksFor)
{
   struct Case {
      uint32_t format;
      uint32_t stencilMask;
      bool depthWrites;
      bool colourWrites;
   } cases[] = {
      {9, ~0u, true, false},   /* depth and stencil */
      {8, 0, true, false},     /* depth alone */
      {38, 0, true, false},
      {2, 0, false, true},     /* colour */
      {11, 0, false, true},    /* luminance is channel 2 too, but colour */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("format " + std::to_string(c.format));
      ASSERT_TRUE(Bind(c.format, 4, 4));
      std::vector<uint8_t> memory(64, 0x40);
      StartRecording();
      Move(c.format, 4, 4, {4, 4, 1}, {0, 0, 0, 2, 2, 1, 0, 0, 0}, &memory, 4, 4, 16, 1);
      StopRecording();
      auto stencil = CallsOf("glStencilMask");
      auto depth = CallsOf("glDepthMask");
      auto colour = CallsOf("glColorMask");
      ASSERT_EQ(stencil.size(), 1u);
      ASSERT_EQ(depth.size(), 1u);
      ASSERT_EQ(colour.size(), 1u);
      EXPECT_EQ((uint32_t)stencil[0]->args[0], c.stencilMask);
      EXPECT_EQ(depth[0]->args[0] != 0, c.depthWrites);
      EXPECT_EQ(colour[0]->args[0] != 0, c.colourWrites);
      /* The attribute groups are back: depth writes on, as the context had them. */
      GLboolean depthWrites = GL_FALSE;
      fb_.getBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
      EXPECT_EQ(depthWrites, GL_TRUE);
   }
   /* Depth and stencil read back through the depth buffer. */
   ASSERT_TRUE(Bind(9, 4, 4));
   std::vector<uint8_t> memory(64);
   for (uint32_t i = 0; i < 16; i++) {
      uint32_t v = ((0x123400u + i * 0x10101u) << 8) | (0xA0 + i);
      memcpy(&memory[i * 4], &v, 4);
   }
   Move(9, 4, 4, {4, 4, 1}, {0, 0, 0, 4, 4, 1, 0, 0, 0}, &memory, 4, 4, 16, 1);
   std::vector<uint8_t> back(64, 0);
   Move(9, 4, 4, {4, 4, 1}, {0, 0, 0, 4, 4, 1, 0, 0, 0}, &back, 4, 4, 16, 2);
   EXPECT_EQ(back, memory);
}

TEST_F(GLFormatTest, ThePixelStoreTakesThePitchInPixels)
{
   auto getIntegerv = GLB_glGetIntegerv;
   struct Case {
      uint32_t format;
      uint32_t width;
      uint32_t imagePitch;
      uint32_t pitch;
      uint32_t direction;
      GLint rowLength;
   } cases[] = {
      {2, 7, 64, 0, 1, 16},    /* the image's own pitch */
      {2, 7, 64, 40, 2, 10},   /* a pitch given */
      {2, 7, 30, 0, 1, 7},     /* 30 bytes is no whole number of pixels: 4 x width */
      {3, 5, 11, 0, 2, 5},
      {25, 3, 64, 0, 1, 4},
   };
   for (const Case &c : cases) {
      MemoryImage image = {SurfaceFormat_Descriptor(c.format), {c.width, 4, 1}, c.imagePitch,
                           nullptr};
      EXPECT_FALSE(GLTransfer_SetPixelStore(&image, c.direction, c.pitch));
      GLint rowLength = -1, alignment = -1;
      getIntegerv(c.direction == 1 ? GL_UNPACK_ROW_LENGTH : GL_PACK_ROW_LENGTH, &rowLength);
      getIntegerv(c.direction == 1 ? GL_UNPACK_ALIGNMENT : GL_PACK_ALIGNMENT, &alignment);
      EXPECT_EQ(rowLength, c.rowLength) << c.format << " " << c.imagePitch;
      EXPECT_EQ(alignment, 1);
   }
   /* Errors pending before the call are drained and reported (the trace's check is off). */
   uint32_t debug = *GLInfo_DebugFlags();
   *GLInfo_DebugFlags() = 0;
   GLInfo_UpdateTrace();
   GLB_glEnable(0xFFFF);
   MipSize extent = {4, 4, 1};
   MemoryImage image = {SurfaceFormat_Descriptor(2), extent, 16, nullptr};
   EXPECT_TRUE(GLTransfer_SetPixelStore(&image, 1, 0));
   EXPECT_EQ(GLB_glGetError(), (GLenum)GL_NO_ERROR);
   *GLInfo_DebugFlags() = debug;
   GLInfo_UpdateTrace();
   MemoryImage dxt = {SurfaceFormat_Descriptor(15), extent, 16, nullptr};
   EXPECT_DEATH(GLTransfer_SetPixelStore(&dxt, 1, 0), "ASSERT");
}

TEST_F(GLFormatTest, EnableOnlyDisablesTheTargetsAboveIt)
{
   struct Case {
      GLenum target;
      std::vector<GLenum> disabled;
   } cases[] = {
      {GL_TEXTURE_1D, {GL_TEXTURE_2D, GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP}},
      {GL_TEXTURE_2D, {GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP}},
      {GL_TEXTURE_RECTANGLE_ARB, {GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP}},
      {GL_TEXTURE_3D, {GL_TEXTURE_CUBE_MAP}},
      {GL_TEXTURE_CUBE_MAP, {}},
      {GL_TEXTURE_GEN_S, {}},
   };
   for (const Case &c : cases) {
      StartRecording();
      GLTexture_EnableOnly(c.target);
      StopRecording();
      std::vector<GLenum> disabled;
      for (const SeenCall *call : CallsOf("glDisable")) {
         disabled.push_back((GLenum)call->args[0]);
      }
      EXPECT_EQ(disabled, c.disabled) << c.target;
      auto enabled = CallsOf("glEnable");
      ASSERT_EQ(enabled.size(), 1u);
      EXPECT_EQ((GLenum)enabled[0]->args[0], c.target);
      ASSERT_FALSE(calls_.empty());
      EXPECT_EQ(calls_.back().name, "glEnable");
   }
}

TEST_F(GLFormatTest, TheInformationLogIsWrittenLineByLineWithTheName)
{
   GLhandleARB shader = GLB_glCreateShaderObjectARB(GL_FRAGMENT_SHADER_ARB);
   const char *text = "void main()\n{\n   gl_FragColor = undeclaredOne;\n   undeclaredTwo = 1.0;\n}\n";
   GLB_glShaderSourceARB(shader, 1, &text, nullptr);
   GLB_glCompileShaderARB(shader);
   GLint compiled = 1;
   GLB_glGetObjectParameterivARB(shader, GL_OBJECT_COMPILE_STATUS_ARB, &compiled);
   ASSERT_EQ(compiled, 0);
   LogCapture log;
   GLShader_LogInfo(shader, "compiling", "test program");
   EXPECT_TRUE(log.Has("GL: compiling test program\n"));
   EXPECT_TRUE(log.Has("undeclaredOne"));
   EXPECT_TRUE(log.Has("undeclaredTwo"));
   /* Every line of the log is one line of ours, with the name. */
   std::string all = log.Text();
   size_t named = 0;
   for (size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\n', start);
      if (end == std::string::npos) {
         end = all.size();
      }
      std::string line = all.substr(start, end - start);
      if (line.find("undeclared") != std::string::npos) {
         EXPECT_NE(line.find("GL: test program: "), std::string::npos) << line;
         named++;
      }
   }
   EXPECT_GE(named, 2u);
   GLB_glDeleteObjectARB(shader);
}

}  // namespace
