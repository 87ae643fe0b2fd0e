/*
 * screenshot_test.cpp --
 *
 *    Tests of the screenshot writer over a fake display of two screens:
 *    each screen's file is a PNG that "file" names and that a reader
 *    written here in Python (chunk CRCs checked, pixels inflated and
 *    unfiltered) finds the captured pixels in; the whole virtual screen
 *    in one image; an image too large to allocate.
 */
#include "qor/screenshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pollDefault/poll.h"
#include "qor/workerPool.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Checks the screenshot path from request to file against a fake display whose pixels follow a
// formula, so expected images can be computed without stored samples. The fixture installs the
// fake and starts the poll loop and queue; each request then reports through Record into a Done
// owned by the test. Tests drain the queue before they read that Done or let it go out of scope.
// PNG contents are compared as text, with the Python reader and the C++ side both producing width,
// height and hex pixels.
struct FakeScreen {
   ScreenRect rect;
   uint32_t seed;
};
FakeScreen gScreens[2] = {{{0, 0, 5, 3}, 1}, {{5, 1, 4, 6}, 2}};
uint32_t gHuge = 0;   /* a screen 0 this wide (and as high) when set */

// The seed tells the screens apart, and x and y make swapped or shifted pixels visible. Seed 1 at
// (1, 2) gives red 60 + 17 = 0x4D, green 58 + 1 = 0x3B, blue 2 + 7 = 0x09, so 0x4D3B09.
uint32_t
Pixel(uint32_t seed, uint32_t x, uint32_t y)
{
   return ((seed * 60 + x * 17) & 0xFF) << 16 | ((y * 29 + seed) & 0xFF) << 8 | ((x * y + 7) & 0xFF);
}

// Mask 0x3 marks screens 0 and 1 as present. The bounding rectangle is 9x7 because screen 1 starts
// at (5, 1) and measures 4x6: 5 + 4 wide, 1 + 6 high.
const ScreenshotDisplayOps kFakeDisplay = {
   /* screenMask */ [](int word) -> uint32_t { return word == 0 ? 0x3u : 0u; },
   /* screenRect */
   [](int screen, ScreenRect *rect) {
      if (screen < 0 || screen > 1) {
         return false;
      }
      *rect = gScreens[screen].rect;
      if (screen == 0 && gHuge != 0) {
         *rect = ScreenRect_Make(0, 0, gHuge, gHuge);
      }
      return true;
   },
   /* capture */
   [](int screen, ScreenshotImage *image) {
      for (uint32_t y = 0; y < image->height; y++) {
         for (uint32_t x = 0; x < image->width; x++) {
            uint32_t p = Pixel(gScreens[screen].seed, x, y);
            memcpy(image->pixels + y * image->bytesPerRow + x * 4, &p, 4);
         }
      }
      return true;
   },
   /* boundingRect */ [](ScreenRect *rect) { *rect = ScreenRect_Make(0, 0, 9, 7); return true; },
};

struct Done {
   std::mutex lock;
   int calls = 0;
   // No SCREENSHOT_ status is negative, so -1 shows that no callback has run.
   int status = -1;
   std::vector<ScreenRect> rects;
};

void
Record(int status, const ScreenshotResult *results, int count, void *data)
{
   Done *d = static_cast<Done *>(data);
   std::lock_guard<std::mutex> hold(d->lock);
   d->calls++;
   d->status = status;
   // Only the rectangles are copied, since the images are freed once the callback returns.
   for (int i = 0; i < count; i++) {
      d->rects.push_back(results[i].rect);
   }
}

/* The reader: checks every chunk's CRC, inflates IDAT, undoes filter 0; "W H hex-RGB". */
std::string
ReadPng(const std::string &path, const std::string &dir)
{
   std::string script = dir + "/readpng.py";
   // Each row is one filter byte plus three bytes a pixel, so a 5-pixel row takes 16 bytes. Any
   // failed assertion makes Python print a traceback instead of the pixel line.
   const char *text =
      "import struct, sys, zlib\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "assert raw[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "pos, idat, w, h = 8, b'', 0, 0\n"
      "while pos < len(raw):\n"
      "    n, kind = struct.unpack('>I4s', raw[pos:pos + 8])\n"
      "    body = raw[pos + 8:pos + 8 + n]\n"
      "    crc, = struct.unpack('>I', raw[pos + 8 + n:pos + 12 + n])\n"
      "    assert zlib.crc32(kind + body) == crc, kind\n"
      "    if kind == b'IHDR':\n"
      "        w, h, depth, colour = struct.unpack('>IIBB', body[:10])\n"
      "        assert (depth, colour) == (8, 2)\n"
      "    elif kind == b'IDAT':\n"
      "        idat += body\n"
      "    pos += 12 + n\n"
      "data = zlib.decompress(idat)\n"
      "rows = [data[y * (1 + 3 * w):(y + 1) * (1 + 3 * w)] for y in range(h)]\n"
      "assert all(r[0] == 0 for r in rows)\n"
      "print(w, h, b''.join(r[1:] for r in rows).hex())\n";
   TestSupport_WriteFile(script, text);
   // Standard error is merged in, so a reader failure ends up in the returned text and the
   // comparison fails with it. The single quotes require paths without a quote of their own.
   std::string cmd = "python3 '" + script + "' '" + path + "' 2>&1";
   FILE *p = popen(cmd.c_str(), "r");
   std::string out;
   char buf[4096];
   size_t n;
   while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   if (p != nullptr) {
      pclose(p);
   }
   return out.substr(0, out.find('\n'));
}

// Builds the same line the Python reader prints; seed 1 at 5x3 starts with "5 3 3c01074d0107".
std::string
Expected(uint32_t seed, uint32_t width, uint32_t height)
{
   std::string hex;
   char b[8];
   for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = 0; x < width; x++) {
         uint32_t p = Pixel(seed, x, y);
         snprintf(b, sizeof b, "%02x%02x%02x", p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
         hex += b;
      }
   }
   return std::to_string(width) + " " + std::to_string(height) + " " + hex;
}

// Gives an empty string when the command cannot run or prints nothing; otherwise the line keeps
// its newline, which is why callers compare only a prefix.
std::string
FileType(const std::string &path)
{
   std::string cmd = "file -b '" + path + "'";
   FILE *p = popen(cmd.c_str(), "r");
   char line[256] = "";
   if (p != nullptr) {
      if (fgets(line, sizeof line, p) == nullptr) {
         line[0] = '\0';
      }
      pclose(p);
   }
   return line;
}

class ScreenshotTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      old_ = Screenshot_SetDisplay(&kFakeDisplay);
      Poll_InitDefault();
      ASSERT_TRUE(Screenshot_InitQueue());
   }
   void TearDown() override
   {
      // The queue goes first because draining it may still run captures through the fake display,
      // and it must be closed before its pool exits. Clearing gHuge gives the next test its 5x3
      // screen 0 back.
      Screenshot_ExitQueue();
      WorkerPool_Exit();
      Poll_Exit();
      Screenshot_SetDisplay(old_);
      gHuge = 0;
   }
   TempRoot root_;
   const ScreenshotDisplayOps *old_ = nullptr;
};

}  // namespace

TEST_F(ScreenshotTest, EachScreenBecomesAPngFileWithItsPixels)
{
   std::string name = root_.path("vm-Screenshot1.png");
   Done done;
   // The screens mask of 0 has no effect here, because SCREENSHOT_ALL_SCREENS takes the display's
   // own mask.
   ScreenshotRequest req = {SCREENSHOT_ALL_SCREENS, 0, Screenshot_DefaultOptions(), name.c_str(),
                            Record, &done};
   ASSERT_TRUE(Screenshot_Request(&req));
   Screenshot_Drain();
   ASSERT_EQ(done.calls, 1);
   EXPECT_EQ(done.status, SCREENSHOT_OK);
   ASSERT_EQ(done.rects.size(), 2u);
   // An x of 5 proves that results come in ascending screen order, so the "-1" file belongs to
   // screen 1.
   EXPECT_EQ(done.rects[1].x, 5);
   std::string second = root_.path("vm-Screenshot1-1.png");
   // The outside tools are optional: without them only the callback's results are checked.
   if (system("which file >/dev/null 2>&1") == 0) {
      EXPECT_EQ(FileType(name).rfind("PNG image data, 5 x 3, 8-bit/color RGB", 0), 0u)
         << FileType(name);
      EXPECT_EQ(FileType(second).rfind("PNG image data, 4 x 6, 8-bit/color RGB", 0), 0u);
   }
   if (system("python3 -c 'import zlib' >/dev/null 2>&1") == 0) {
      EXPECT_EQ(ReadPng(name, root_.path()), Expected(1, 5, 3));
      EXPECT_EQ(ReadPng(second, root_.path()), Expected(2, 4, 6));
   }
}

TEST_F(ScreenshotTest, OneScreenOrTheWholeVirtualScreen)
{
   Done one, whole;
   // Mask 0x2 selects screen 1 alone; with no file name the image is still encoded but nothing is
   // written.
   ScreenshotRequest req = {0, 0x2, 0, nullptr, Record, &one};
   ASSERT_TRUE(Screenshot_Request(&req));
   std::string name = root_.path("whole.png");
   ScreenshotRequest all = {SCREENSHOT_ONE_IMAGE, 0, 0, name.c_str(), Record, &whole};
   ASSERT_TRUE(Screenshot_Request(&all));
   Screenshot_Drain();
   ASSERT_EQ(one.rects.size(), 1u);
   EXPECT_EQ(one.rects[0].width, 4u);
   EXPECT_EQ(one.status, SCREENSHOT_OK);
   ASSERT_EQ(whole.rects.size(), 1u);
   EXPECT_EQ(whole.rects[0].width, 9u);
   EXPECT_EQ(whole.status, SCREENSHOT_OK);
   /* Each screen lands at its place in the bounding rectangle; the rest is black. */
   std::string hex;
   char b[8];
   for (int32_t y = 0; y < 7; y++) {
      for (int32_t x = 0; x < 9; x++) {
         // Recomputes the composition pixel by pixel: (5, 1) is screen 1's own (0, 0), hence
         // 0x780207, while (5, 0) and (0, 3) belong to neither screen and stay 0.
         uint32_t p = 0;
         for (const FakeScreen &s : gScreens) {
            if (x >= s.rect.x && x < s.rect.x + (int32_t)s.rect.width && y >= s.rect.y &&
                y < s.rect.y + (int32_t)s.rect.height) {
               p = Pixel(s.seed, (uint32_t)(x - s.rect.x), (uint32_t)(y - s.rect.y));
            }
         }
         snprintf(b, sizeof b, "%02x%02x%02x", p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
         hex += b;
      }
   }
   if (system("python3 -c 'import zlib' >/dev/null 2>&1") == 0) {
      EXPECT_EQ(ReadPng(name, root_.path()), "9 7 " + hex);
   }
}

TEST_F(ScreenshotTest, AnImageTooLargeFailsItsAllocationWithAWarning)
{
   {
      LogCapture log;
      // A row takes 0x10000 bytes, so 0x1001 rows need 0x10010000, one row above the limit.
      EXPECT_EQ(Screenshot_AllocImage(0x4000, 0x1001), nullptr);
      EXPECT_TRUE(log.Has("no image of 16384x4097"));
      EXPECT_EQ(Screenshot_AllocImage(0, 10), nullptr);
      /* 0x10000000 bytes exactly is allowed; the product is taken in 64 bits. */
      EXPECT_EQ(Screenshot_AllocImage(0x80000000u, 2), nullptr);
   }
   // One row fewer comes to exactly 0x10000000 bytes, the largest size accepted.
   ScreenshotImage *edge = Screenshot_AllocImage(0x4000, 0x1000);
   ASSERT_NE(edge, nullptr);
   EXPECT_EQ(edge->bytesPerRow, 0x10000u);
   EXPECT_EQ(edge->redMask, 0xFF0000u);
   EXPECT_EQ(edge->blueMask, 0xFFu);
   EXPECT_EQ(edge->depth, 24u);
   Screenshot_FreeImage(edge);

   // Screen 0 now claims 65536x65536, which needs 0x400000000 bytes, so the allocation fails
   // before the fake's capture runs. The callback still comes, with the failure status and no
   // results.
   gHuge = 0x10000;
   Done done;
   ScreenshotRequest req = {0, 0x1, 0, nullptr, Record, &done};
   ASSERT_TRUE(Screenshot_Request(&req));
   Screenshot_Drain();
   EXPECT_EQ(done.status, SCREENSHOT_NO_IMAGE);
   EXPECT_TRUE(done.rects.empty());
}
