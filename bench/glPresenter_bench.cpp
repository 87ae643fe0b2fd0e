// deps: pq_remoteConsole
/*
 * glPresenter_bench.cpp --
 *
 *    The OpenGL presenter on this host's Mesa over a 1920 x 1080 frame of
 *    32-bit pixels: one full-frame update (the upload of the whole frame
 *    and the redraw that ends in the swap into the window's raster)
 *    against the same work in the driver's own calls on the same context
 *    and window: glTexSubImage2D of the frame into a texture of the same
 *    size, one textured quad of it over the whole window and the window's
 *    swap (target: at most 1.3x its time); and one 1920 x 1080 YV12 video
 *    overlay frame (its upload and the redraw that draws it over the keyed
 *    framebuffer) against glTexSubImage2D of its three planes alone,
 *    finished (target: at most 1.5x).
 *
 *    pair: frame/presenter frame/driver
 *    pair: overlay/presenter overlay/texSubImage
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchTmpDir.h"
#include "config/config.h"
#include "platform/platGdiRaster.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/render/glInfo.h"
#include "remote-console/render/glPresenter.h"
#include "thread/vthread.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

/* A presenter on its own window over a random frame, in a machine root of its own. */
class Presenter {
public:
   Presenter()
   {
      std::string pattern = BenchTmpDir() + "/glPresenter-XXXXXX";
      dir_.assign(pattern.begin(), pattern.end());
      dir_.push_back('\0');
      if (mkdtemp(dir_.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir_.data(), 1);
      VThread_Init(1, "main");
      if (!GLInfo_Init()) {
         abort();
      }
      window_ = GLWindow_CreateHidden(0);
      PresenterWindowSource source = {[](void *ctx) { return *static_cast<PlatHwnd *>(ctx); },
                                      [](void *, PlatHwnd) {}, &window_};
      presenter_ = GLPresenter_Create(&source, nullptr, nullptr);
      if (presenter_ == nullptr) {
         abort();
      }
      PixelOps_CompleteMode(&mode_, kWidth, kHeight, 24, false);
      frame_.resize((size_t)mode_.bytesPerLine * kHeight);
      std::mt19937 rng(5);
      for (size_t i = 0; i + 4 <= frame_.size(); i += 4) {
         uint32_t v = rng() & 0xFFFFFF;
         memcpy(&frame_[i], &v, 4);
      }
      SurfaceRef surface = {frame_.data(), (uint32_t)frame_.size(), nullptr, nullptr};
      Sink()->setSurface(Sink(), &surface);
      Sink()->setMode(Sink(), &mode_);
   }
   ~Presenter()
   {
      Sink()->release(Sink());
      free(presenter_);
      PlatWnd_Destroy(window_);
      GLInfo_Shutdown();
      std::string command = "rm -rf '" + std::string(dir_.data()) + "'";
      if (system(command.c_str()) != 0) {
         fprintf(stderr, "glPresenter_bench: %s left behind\n", dir_.data());
      }
   }
   Presenter(const Presenter &) = delete;
   Presenter &operator=(const Presenter &) = delete;

   DisplaySink *Sink() { return &presenter_->sink; }
   PlatDc Dc() const { return presenter_->context.dc; }
   /* Whether the window's raster shows the frame, pixel for pixel (its colour channels). */
   bool Shown() const
   {
      int32_t w = 0, h = 0;
      std::vector<uint32_t> raster = PlatGdi_GetSurfaceRaster(window_, &w, &h);
      if (w != kWidth || h != kHeight) {
         return false;
      }
      for (size_t i = 0; i < raster.size(); i++) {
         uint32_t pixel;
         memcpy(&pixel, &frame_[i * 4], 4);
         if (((raster[i] ^ pixel) & 0xFFFFFF) != 0) {
            return false;
         }
      }
      return true;
   }
   const uint8_t *Frame() const { return frame_.data(); }
   /* The framebuffer all one colour, shown. */
   void Fill(uint32_t colour)
   {
      for (size_t i = 0; i + 4 <= frame_.size(); i += 4) {
         memcpy(&frame_[i], &colour, 4);
      }
      Sink()->updateRect(Sink(), 0, 0, kWidth, kHeight);
      Sink()->endUpdate(Sink());
   }

private:
   std::vector<char> dir_;
   PlatHwnd window_ = 0;
   GLPresenter *presenter_ = nullptr;
   DisplayMode mode_ = {};
   std::vector<uint8_t> frame_;
};

void
BM_FramePresenter(benchmark::State &state)
{
   Presenter p;
   for (auto _ : state) {
      p.Sink()->updateRect(p.Sink(), 0, 0, kWidth, kHeight);
      p.Sink()->endUpdate(p.Sink());
   }
   if (!p.Shown()) {
      state.SkipWithError("the window does not show the frame");
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kWidth * kHeight * 4);
}
BENCHMARK(BM_FramePresenter)->Name("frame/presenter")->Unit(benchmark::kMillisecond);

template <typename Fn>
Fn
Driver(const char *name)
{
   void *address = PlatGl_ResolveOpenGl(name);
   if (address == nullptr) {
      abort();
   }
   return reinterpret_cast<Fn>(address);
}

void
BM_FrameDriver(benchmark::State &state)
{
   Presenter p;
   /* The driver's own calls, unguarded and untraced. */
   auto texSubImage = Driver<void (*)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum,
                                      GLenum, const void *)>("glTexSubImage2D");
   auto begin = Driver<void (*)(GLenum)>("glBegin");
   auto end = Driver<void (*)(void)>("glEnd");
   auto texCoord = Driver<void (*)(GLfloat, GLfloat)>("glTexCoord2f");
   auto vertex = Driver<void (*)(GLfloat, GLfloat)>("glVertex2f");
   GLuint texture = 0;
   GLB_glGenTextures(1, &texture);
   GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   GLB_glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, kWidth);
   GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
   GLB_glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, GL_RGBA, kWidth, kHeight, 0, GL_BGRA,
                    GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
   GLB_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
   GLB_glEnable(GL_TEXTURE_RECTANGLE_ARB);
   GLB_glDisable(GL_BLEND);
   GLB_glViewport(0, 0, kWidth, kHeight);
   GLB_glMatrixMode(GL_PROJECTION);
   GLB_glLoadIdentity();
   GLB_glOrtho(0, kWidth, kHeight, 0, -1, 100);
   GLB_glMatrixMode(GL_MODELVIEW);
   GLB_glLoadIdentity();
   PlatDc dc = p.Dc();
   for (auto _ : state) {
      texSubImage(GL_TEXTURE_RECTANGLE_ARB, 0, 0, 0, kWidth, kHeight, GL_BGRA,
                  GL_UNSIGNED_INT_8_8_8_8_REV, p.Frame());
      begin(GL_QUADS);
      texCoord(0, 0);
      vertex(0, 0);
      texCoord(0, kHeight);
      vertex(0, kHeight);
      texCoord(kWidth, kHeight);
      vertex(kWidth, kHeight);
      texCoord(kWidth, 0);
      vertex(kWidth, 0);
      end();
      if (!PlatGl_SwapBuffers(dc)) {
         state.SkipWithError("the swap failed");
         break;
      }
   }
   if (!p.Shown()) {
      state.SkipWithError("the window does not show the frame");
   }
   GLB_glDeleteTextures(1, &texture);
   state.SetBytesProcessed((int64_t)state.iterations() * kWidth * kHeight * 4);
}
BENCHMARK(BM_FrameDriver)->Name("frame/driver")->Unit(benchmark::kMillisecond);

/* A random YV12 frame of the screen's size, keyed, shown over the whole screen. */
struct Yv12Frame {
   Yv12Frame()
   {
      pixels.resize((size_t)kWidth * kHeight * 3 / 2);
      std::mt19937 rng(9);
      for (uint8_t &b : pixels) {
         b = (uint8_t)(16 + rng() % 220);
      }
      frame.flags = VIDEO_FRAME_KEY_COLOUR;
      frame.keyColour = kKey;
      frame.fourcc = FOURCC_YV12;
      frame.width = kWidth;
      frame.height = kHeight;
      frame.linePitch = kWidth;
      frame.lines = kHeight * 3 / 2;
      frame.pixels = pixels.data();
      frame.srcWidth = frame.dstWidth = kWidth;
      frame.srcHeight = frame.dstHeight = kHeight;
   }
   static constexpr uint32_t kKey = 0x102030;
   std::vector<uint8_t> pixels;
   VideoFrame frame = {};
};

void
BM_OverlayPresenter(benchmark::State &state)
{
   Presenter p;
   p.Fill(Yv12Frame::kKey);
   Yv12Frame f;
   for (auto _ : state) {
      if (!p.Sink()->videoFrame(p.Sink(), &f.frame)) {
         state.SkipWithError("the overlay was declined");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.pixels.size());
}
BENCHMARK(BM_OverlayPresenter)->Name("overlay/presenter")->Unit(benchmark::kMillisecond);

void
BM_OverlayTexSubImage(benchmark::State &state)
{
   Presenter p;
   Yv12Frame f;
   auto texSubImage = Driver<void (*)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum,
                                      GLenum, const void *)>("glTexSubImage2D");
   auto finish = Driver<void (*)(void)>("glFinish");
   GLuint textures[3] = {0, 0, 0};
   GLB_glGenTextures(3, textures);
   GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   const uint32_t widths[3] = {kWidth, kWidth / 2, kWidth / 2};
   const uint32_t heights[3] = {kHeight, kHeight / 2, kHeight / 2};
   const uint8_t *planes[3] = {f.pixels.data(), f.pixels.data() + (size_t)kWidth * kHeight,
                               f.pixels.data() + (size_t)kWidth * kHeight * 5 / 4};
   for (int k = 0; k < 3; k++) {
      GLB_glBindTexture(GL_TEXTURE_2D, textures[k]);
      GLB_glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE8, (GLsizei)widths[k], (GLsizei)heights[k], 0,
                       GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
   }
   for (auto _ : state) {
      for (int k = 0; k < 3; k++) {
         GLB_glBindTexture(GL_TEXTURE_2D, textures[k]);
         GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)widths[k]);
         texSubImage(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)widths[k], (GLsizei)heights[k], GL_LUMINANCE,
                     GL_UNSIGNED_BYTE, planes[k]);
      }
      finish();
   }
   GLB_glDeleteTextures(3, textures);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.pixels.size());
}
BENCHMARK(BM_OverlayTexSubImage)->Name("overlay/texSubImage")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
