/*
 * d3dFormat.cpp --
 *
 *    The format tables and capability word of the Direct3D 9 back end
 *    (see d3dFormat.h). Channel order in a descriptor: 0 red (or U, or
 *    the first of two), 1 green (V, stencil), 2 blue (luminance, depth),
 *    3 alpha.
 */
#include "remote-console/d3d/d3dFormat.h"

#include "remote-console/d3d/d3dDevice.h"
#include "remote-console/display/displaySink.h"

namespace {

constexpr uint32_t C0 = FORMAT_CHANNEL0, C1 = FORMAT_CHANNEL1, C2 = FORMAT_CHANNEL2,
                   CA = FORMAT_ALPHA;
constexpr uint32_t RGB = C0 | C1 | C2, RGBA = RGB | CA;

// Indexed by the guest's format number, so the rows must stay in step with toD3d. Each row gives
// the channel flags, the block's width, height and depth in pixels, the bytes per block, and then
// the bits and the shift of each channel. R5G6B5 has 5, 6 and 5 bits at shifts 11, 5 and 0; a DXT1
// block covers 4 by 4 pixels in 8 bytes and has no per-channel layout.
const FormatDescriptor descriptors[SURFACE_FORMAT_COUNT] = {
   /* 0 none */ {0, 1, 1, 1, 4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 1 X8R8G8B8 */ {RGB, 1, 1, 1, 4, 0, {8, 8, 8, 0}, {16, 8, 0, 0}},
   /* 2 A8R8G8B8 */ {RGBA, 1, 1, 1, 4, 0, {8, 8, 8, 8}, {16, 8, 0, 24}},
   /* 3 R5G6B5 */ {RGB, 1, 1, 1, 2, 0, {5, 6, 5, 0}, {11, 5, 0, 0}},
   /* 4 X1R5G5B5 */ {RGB, 1, 1, 1, 2, 0, {5, 5, 5, 0}, {10, 5, 0, 0}},
   /* 5 A1R5G5B5 */ {RGBA, 1, 1, 1, 2, 0, {5, 5, 5, 1}, {10, 5, 0, 15}},
   /* 6 A4R4G4B4 */ {RGBA, 1, 1, 1, 2, 0, {4, 4, 4, 4}, {8, 4, 0, 12}},
   /* 7 D32 */ {C2, 1, 1, 1, 4, 0, {0, 0, 32, 0}, {0, 0, 0, 0}},
   /* 8 D16 */ {C2, 1, 1, 1, 2, 0, {0, 0, 16, 0}, {0, 0, 0, 0}},
   /* 9 D24S8 */ {C1 | C2, 1, 1, 1, 4, 0, {0, 8, 24, 0}, {0, 0, 8, 0}},
   /* 10 D15S1 */ {C1 | C2, 1, 1, 1, 2, 0, {0, 1, 15, 0}, {0, 0, 1, 0}},
   /* 11 L8 */ {C2, 1, 1, 1, 1, 0, {0, 0, 8, 0}, {0, 0, 0, 0}},
   /* 12 A4L4 */ {C2 | CA, 1, 1, 1, 1, 0, {0, 0, 4, 4}, {0, 0, 0, 4}},
   /* 13 L16 */ {C2, 1, 1, 1, 2, 0, {0, 0, 16, 0}, {0, 0, 0, 0}},
   /* 14 A8L8 */ {C2 | CA, 1, 1, 1, 2, 0, {0, 0, 8, 8}, {0, 0, 0, 8}},
   /* 15 DXT1 */ {RGBA | FORMAT_BLOCK, 4, 4, 1, 8, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 16 DXT2 */ {RGBA | FORMAT_BLOCK, 4, 4, 1, 16, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 17 DXT3 */ {RGBA | FORMAT_BLOCK, 4, 4, 1, 16, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 18 DXT4 */ {RGBA | FORMAT_BLOCK, 4, 4, 1, 16, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 19 DXT5 */ {RGBA | FORMAT_BLOCK, 4, 4, 1, 16, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 20 V8U8 */ {C0 | C1, 1, 1, 1, 2, 0, {8, 8, 0, 0}, {0, 8, 0, 0}},
   /* 21 L6V5U5 */ {RGB, 1, 1, 1, 2, 0, {5, 5, 6, 0}, {0, 5, 10, 0}},
   /* 22 X8L8V8U8 */ {RGB, 1, 1, 1, 4, 0, {8, 8, 8, 0}, {0, 8, 16, 0}},
   /* 23 X8L8V8U8 */ {RGB, 1, 1, 1, 4, 0, {8, 8, 8, 0}, {0, 8, 16, 0}},
   /* 24 A16B16G16R16F */ {RGBA | FORMAT_FLOAT, 1, 1, 1, 8, 0, {16, 16, 16, 16}, {0, 16, 32, 48}},
   /* 25 A32B32G32R32F */ {RGBA | FORMAT_FLOAT, 1, 1, 1, 16, 0, {32, 32, 32, 32}, {0, 32, 64, 96}},
   /* 26 A2R10G10B10 */ {RGBA, 1, 1, 1, 4, 0, {10, 10, 10, 2}, {20, 10, 0, 30}},
   /* 27 V8U8 */ {C0 | C1, 1, 1, 1, 2, 0, {8, 8, 0, 0}, {0, 8, 0, 0}},
   /* 28 Q8W8V8U8 */ {RGBA, 1, 1, 1, 4, 0, {8, 8, 8, 8}, {0, 8, 16, 24}},
   /* 29 CxV8U8 */ {C0 | C1, 1, 1, 1, 2, 0, {8, 8, 0, 0}, {0, 8, 0, 0}},
   /* 30 X8L8V8U8 */ {RGB, 1, 1, 1, 4, 0, {8, 8, 8, 0}, {0, 8, 16, 0}},
   /* 31 A2W10V10U10 */ {RGBA, 1, 1, 1, 4, 0, {10, 10, 10, 2}, {0, 10, 20, 30}},
   /* 32 A8 */ {CA, 1, 1, 1, 1, 0, {0, 0, 0, 8}, {0, 0, 0, 0}},
   /* 33 R16F */ {C0 | FORMAT_FLOAT, 1, 1, 1, 2, 0, {16, 0, 0, 0}, {0, 0, 0, 0}},
   /* 34 R32F */ {C0 | FORMAT_FLOAT, 1, 1, 1, 4, 0, {32, 0, 0, 0}, {0, 0, 0, 0}},
   /* 35 G16R16F */ {C0 | C1 | FORMAT_FLOAT, 1, 1, 1, 4, 0, {16, 16, 0, 0}, {0, 16, 0, 0}},
   /* 36 G32R32F */ {C0 | C1 | FORMAT_FLOAT, 1, 1, 1, 8, 0, {32, 32, 0, 0}, {0, 32, 0, 0}},
   /* 37 buffer */ {FORMAT_BUFFER, 1, 1, 1, 1, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
   /* 38 D24X8 */ {C2, 1, 1, 1, 4, 0, {0, 0, 24, 0}, {0, 0, 8, 0}},
   /* 39 V16U16 */ {C0 | C1, 1, 1, 1, 4, 0, {16, 16, 0, 0}, {0, 16, 0, 0}},
   /* 40 G16R16 */ {C0 | C1, 1, 1, 1, 4, 0, {16, 16, 0, 0}, {0, 16, 0, 0}},
   /* 41 A16B16G16R16 */ {RGBA, 1, 1, 1, 8, 0, {16, 16, 16, 16}, {0, 16, 32, 48}},
   /* 42 UYVY */ {C0 | C1, 1, 1, 1, 2, 0, {8, 8, 0, 0}, {0, 8, 0, 0}},
   /* 43 YUY2 */ {C0 | C1, 1, 1, 1, 2, 0, {8, 8, 0, 0}, {0, 8, 0, 0}},
};

// D3DFORMAT codes by guest format number; the DXT and YUV entries are four-character codes.
// Several numbers share a code: 20 and 27 both give 60, and 22, 23 and 30 all give 62. Their
// descriptors are identical, so the reverse lookup loses nothing by returning the first.
const D3DFORMAT toD3d[SURFACE_FORMAT_COUNT] = {
   0,  22,  21,  23,  24,  25,  26,  71, 80, 75, 73, 50, 52, 81, 51,
   D3DFMT_DXT1, D3DFMT_DXT2, D3DFMT_DXT3, D3DFMT_DXT4, D3DFMT_DXT5,
   60, 61,  62,  62,  113, 116, 35,  60, 63, 117, 62, 67, 28, 111, 114, 112, 115,
   100, 77, 64, 34, 36, D3DFMT_UYVY, D3DFMT_YUY2,
};

/* Capability bits the base table gives as they are (the others are asked of the device). */
enum : uint32_t {
   CAP_TEXTURE = 0x1, CAP_VOLUME = 0x2, CAP_CUBE = 0x4, CAP_RT_TEXTURE = 0x8, CAP_RT_DISPLAY = 0x10,
   CAP_DEPTH = 0x40 | 0x80, CAP_CONVERT = 0x2000, CAP_SURFACE = 0x4000, CAP_SRGB_READ = 0x8000,
   CAP_BUMP = 0x10000, CAP_NO_FILTER = 0x40000, CAP_SRGB_WRITE = 0x100000,
   CAP_NO_BLEND = 0x200000, CAP_VERTEX_TEXTURE = 0x800000, CAP_NO_WRAP_MIP = 0x1000000,
   // The bits SurfaceFormat_Caps strips from a base word and sets again only after its own test.
   // BASE_DISPLAY therefore loses 0x10 and 0x2000 at first and keeps 0x20. A new bit that depends
   // on the device has to be added here, or the base word would report it unchecked.
   CAP_ASKED = CAP_TEXTURE | CAP_VOLUME | CAP_CUBE | CAP_RT_TEXTURE | CAP_RT_DISPLAY | CAP_DEPTH |
               CAP_CONVERT | CAP_SURFACE | CAP_SRGB_READ | CAP_BUMP | CAP_NO_FILTER |
               CAP_SRGB_WRITE | CAP_NO_BLEND | CAP_VERTEX_TEXTURE | CAP_NO_WRAP_MIP,
   /* Base words: shown on screen and converted by the presenter; sampled by shaders. */
   BASE_DISPLAY = CAP_RT_DISPLAY | CAP_CONVERT | 0x20,
   BASE_SAMPLED = 0x20,
   BASE_DEPTH = 0x100,
   BASE_BUFFER = 0x200 | 0x400,
};

struct CapsRow {
   uint32_t format;
   uint32_t base;
   uint32_t extra;
};

// The guest formats that are reported at all. Formats 0, 21, 23, 27, 29, 30, 31, 39 and 41 have no
// row, so SurfaceFormat_Caps returns false for them although both tables above describe them.
// Formats 42 and 43 start from an empty word and get their bits from the checks alone.
const CapsRow capsRows[35] = {
   {1, BASE_DISPLAY, 0},  {2, BASE_DISPLAY, 0},  {3, BASE_DISPLAY, 0},  {4, BASE_DISPLAY, 0},
   {5, BASE_DISPLAY, 0},  {6, BASE_SAMPLED, 0},  {7, BASE_DEPTH, 0},    {8, BASE_DEPTH, 0},
   {9, BASE_DEPTH, 0},    {10, BASE_DEPTH, 0},   {11, BASE_SAMPLED, 0}, {12, BASE_SAMPLED, 0},
   {13, BASE_SAMPLED, 0}, {14, BASE_SAMPLED, 0}, {15, BASE_SAMPLED, 0}, {16, BASE_SAMPLED, 0},
   {17, BASE_SAMPLED, 0}, {18, BASE_SAMPLED, 0}, {19, BASE_SAMPLED, 0}, {20, BASE_SAMPLED, 0},
   {22, BASE_SAMPLED, 0}, {24, BASE_SAMPLED, 0}, {25, BASE_SAMPLED, 0}, {26, BASE_DISPLAY, 0},
   {28, BASE_SAMPLED, 0}, {32, BASE_SAMPLED, 0}, {33, BASE_SAMPLED, 0}, {34, BASE_SAMPLED, 0},
   {35, BASE_SAMPLED, 0}, {36, BASE_SAMPLED, 0}, {37, BASE_BUFFER, 0},  {38, BASE_DEPTH, 0},
   {40, BASE_SAMPLED, 0}, {42, 0, 0},            {43, 0, 0},
};

}  // namespace

// The result is never null, in contrast to D3DFormat_Descriptor: an unknown number gets the row
// without channels, with 1 by 1 blocks of 4 bytes.
const FormatDescriptor *
SurfaceFormat_Descriptor(uint32_t format)
{
   return &descriptors[format < SURFACE_FORMAT_COUNT ? format : 0];
}

D3DFORMAT
SurfaceFormat_ToD3D(uint32_t format)
{
   return format < SURFACE_FORMAT_COUNT ? toD3d[format] : 0;
}

// Guest faces 0 to 5 have the same numbers as D3DCUBEMAP_FACES; any other number falls back to
// face 0.
uint32_t
CubeFace_ToD3D(uint32_t face)
{
   return face <= 5 ? face : 0;
}

// Covers more than the guest can name: of these codes toD3d yields only 71, 73, 75, 77 and 80. The
// others are Direct3D's lockable, D24X4S4 and D24FS8 depth formats.
bool
D3DFormat_IsDepth(D3DFORMAT f)
{
   return f == 70 || f == 71 || f == 73 || f == 75 || f == 77 || f == 79 || f == 80 || f == 82 ||
          f == 83;
}

bool
D3DFormat_IsBlock(D3DFORMAT f)
{
   return f == D3DFMT_DXT1 || f == D3DFMT_DXT2 || f == D3DFMT_DXT3 || f == D3DFMT_DXT4 ||
          f == D3DFMT_DXT5;
}

const FormatDescriptor *
D3DFormat_Descriptor(D3DFORMAT format)
{
   // Starts at 1 because entry 0 holds code 0, Direct3D's unknown format, which must find no
   // descriptor. Codes missing from toD3d, such as D3DFMT_R8G8B8, also end in null.
   for (uint32_t i = 1; i < SURFACE_FORMAT_COUNT; i++) {
      if (toD3d[i] == format) {
         return &descriptors[i];
      }
   }
   return nullptr;
}

// Asks about the default adapter's hardware device. The argument order differs from Direct3D's:
// the format under test comes first here and last in CheckDeviceFormat, while adapterFormat is the
// display format it is tested against.
bool
D3D_CheckFormat(const D3DDevice *dev, D3DFORMAT format, D3DFORMAT adapterFormat, uint32_t usage,
                uint32_t resourceType)
{
   DISPLAY_VERIFY(dev != nullptr && dev->d3d != nullptr);
   return SUCCEEDED(dev->d3d->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, adapterFormat,
                                                usage, resourceType, format));
}

// Builds the word from the format's table row and a series of device checks. False means only that
// the table has no row, and caps is then left unwritten. A listed format that the device rejects
// everywhere still returns true, with the unchecked base bits and the three negative bits set.
bool
SurfaceFormat_Caps(const D3DDevice *dev, D3DFORMAT adapterFormat, uint32_t format, uint32_t *caps)
{
   DISPLAY_VERIFY(dev != nullptr && caps != nullptr);
   const CapsRow *row = nullptr;
   for (const CapsRow &r : capsRows) {
      if (r.format == format) {
         row = &r;
      }
   }
   if (row == nullptr) {
      return false;
   }
   D3DFORMAT f = SurfaceFormat_ToD3D(format);
   auto check = [&](uint32_t usage, uint32_t type) {
      return D3D_CheckFormat(dev, f, adapterFormat, usage, type);
   };
   uint32_t w = row->base & ~CAP_ASKED;
   if (check(0, D3DRTYPE_TEXTURE)) w |= CAP_TEXTURE;
   // Block-compressed formats 15 to 19 are never reported as volume textures, whatever the device
   // would answer.
   if (!(format >= 15 && format <= 19) && check(0, D3DRTYPE_VOLUMETEXTURE)) w |= CAP_VOLUME;
   if (check(0, D3DRTYPE_CUBETEXTURE)) w |= CAP_CUBE;
   if (check(D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE)) w |= CAP_RT_TEXTURE;
   // Needs both the table's consent and the render-target check just made, so this line has to
   // follow the one that sets CAP_RT_TEXTURE.
   if ((row->base & CAP_RT_DISPLAY) && (w & CAP_RT_TEXTURE)) w |= CAP_RT_DISPLAY;
   if (D3DFormat_IsDepth(f) && check(D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE)) w |= CAP_DEPTH;
   // Formats whose row carries the bit get it without a question. For UYVY and YUY2 it depends on
   // whether the device can convert them to the adapter format.
   if ((row->base & CAP_CONVERT) ||
       ((format == 42 || format == 43) &&
        SUCCEEDED(dev->d3d->CheckDeviceFormatConversion(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, f,
                                                        adapterFormat)))) {
      w |= CAP_CONVERT;
   }
   if (check(0, D3DRTYPE_SURFACE)) w |= CAP_SURFACE;
   // From here on the usage argument is one of Direct3D's query usages, which ask whether a
   // texture of this format supports an operation instead of whether it can be created.
   if (check(0x10000, D3DRTYPE_TEXTURE)) w |= CAP_SRGB_READ;
   if (check(0x8000, D3DRTYPE_TEXTURE)) w |= CAP_BUMP;
   // An inverted bit: it is set when the check fails, as are CAP_NO_BLEND and CAP_NO_WRAP_MIP
   // below. A failed query thus adds a restriction here, where elsewhere it withholds an ability.
   if (!check(0x20000, D3DRTYPE_TEXTURE)) w |= CAP_NO_FILTER;
   if (check(0x40000, D3DRTYPE_TEXTURE)) w |= CAP_SRGB_WRITE;
   if (!check(0x80000, D3DRTYPE_TEXTURE)) w |= CAP_NO_BLEND;
   if (check(0x100000, D3DRTYPE_TEXTURE)) w |= CAP_VERTEX_TEXTURE;
   if (!check(0x200000, D3DRTYPE_TEXTURE)) w |= CAP_NO_WRAP_MIP;
   *caps = w;
   return true;
}

// Looks both formats up by their Direct3D codes, picks one row function for the pair and runs it
// on each row. It returns false before touching dst when a format is not in the table or no
// converter exists for the pair. Both buffers must cover height rows at their pitches, as no sizes
// are passed to check against; a height of 0 succeeds without writing.
bool
D3DFormat_ConvertRows(D3DFORMAT dstFormat, uint8_t *dst, uint32_t dstPitch, D3DFORMAT srcFormat,
                      const uint8_t *src, uint32_t srcPitch, uint32_t width, uint32_t height)
{
   const FormatDescriptor *d = D3DFormat_Descriptor(dstFormat);
   const FormatDescriptor *s = D3DFormat_Descriptor(srcFormat);
   if (d == nullptr || s == nullptr) {
      return false;
   }
   RowFn fn = RowConverter(s, d);
   if (fn == nullptr) {
      return false;
   }
   for (uint32_t y = 0; y < height; y++) {
      // The row offset is computed as size_t, since y times the pitch can exceed 32 bits for large
      // surfaces.
      fn(d, dst + (size_t)y * dstPitch, s, src + (size_t)y * srcPitch, width);
   }
   return true;
}
