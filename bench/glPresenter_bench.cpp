// deps: pq_remoteConsole
/*
 * glPresenter_bench.cpp --
 *
 *    The OpenGL presenter on this host's Mesa over a 1920 x 1080 frame of
 *    32-bit pixels: one full-frame update (the upload of the whole frame
 *    and the redraw that ends in the swap into the window's raster)
 *    against the same work in the driver's own calls on the same context
 *    and window: glTexSubImage2D of the frame into a texture of the same
 *    size, one textured quad of it over the whole window and the swap
 *    (target: at most 1.3x its time); and one 1920 x 1080 YV12 video
 *    overlay frame (its upload and the redraw that draws it over the keyed
 *    framebuffer, then the swap) against the same in the driver's own
 *    calls: glTexSubImage2D of its three planes, the framebuffer's quad,
 *    the frame's quad through the presenter's YV12 program and the swap.
 *    The presenter swaps through the platform layer's SwapBuffers; the
 *    driver's side swaps in EGL's and OpenGL's own calls (DriverSwap), as
 *    a window system's swap onto a software raster does: eglSwapBuffers,
 *    then the back buffer read, rows top first, into a raster of the
 *    window's size. After the loop each side checks what it showed: the
 *    presenter's window raster against the frame's conversion, the
 *    driver's raster pixel for pixel against what the presenter showed.
 *
 *    pair: frame/presenter frame/driver
 *    pair: overlay/presenter overlay/driver
 */
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
   /* The YV12 overlay program, once the presenter has shown an overlay (else 0). */
   GLhandleARB Program() const
   {
      return presenter_->video.programs[GLVIDEO_PROGRAM_YV12].program;
   }
   /* The window's raster, its colour channels (empty when it is not the screen's size). */
   std::vector<uint32_t> Raster() const
   {
      int32_t w = 0, h = 0;
      std::vector<uint32_t> raster = PlatGdi_GetSurfaceRaster(window_, &w, &h);
      if (w != kWidth || h != kHeight) {
         return {};
      }
      for (uint32_t &pixel : raster) {
         pixel &= 0xFFFFFF;
      }
      return raster;
   }
   /* Whether the window's raster shows the frame, pixel for pixel (its colour channels). */
   bool Shown() const { return Shows(Raster()); }
   /* Whether raster (the screen's size, top row first) shows the frame, in its colour channels. */
   bool Shows(const std::vector<uint32_t> &raster) const
   {
      if (raster.size() != (size_t)kWidth * kHeight) {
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

/*
 * The swap in the driver's own calls, as a window system's swap onto a
 * software raster makes it on this headless host: eglSwapBuffers of the
 * current surface, then the back buffer read (the read waits for the
 * drawing) into a raster of the window's size, rows top first where the
 * driver can pack them so (as the platform's swap reads them). The pack
 * state is set once, for the whole loop, and put back at the end.
 */
class DriverSwap {
public:
   DriverSwap() : raster_((size_t)kWidth * kHeight)
   {
      void *egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
      if (egl == nullptr) {
         abort();
      }
      auto resolve = reinterpret_cast<void *(*)(const char *)>(dlsym(egl, "eglGetProcAddress"));
      auto display = reinterpret_cast<EGLDisplay (*)(void)>(dlsym(egl, "eglGetCurrentDisplay"));
      auto surface = reinterpret_cast<EGLSurface (*)(EGLint)>(dlsym(egl, "eglGetCurrentSurface"));
      swap_ = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface)>(dlsym(egl, "eglSwapBuffers"));
      dlclose(egl);   /* still loaded: the platform layer holds it */
      if (resolve == nullptr || display == nullptr || surface == nullptr || swap_ == nullptr) {
         abort();
      }
      display_ = display();
      surface_ = surface(EGL_DRAW);
      auto gl = [resolve](const char *name) {
         void *address = resolve(name);
         if (address == nullptr) {
            abort();
         }
         return address;
      };
      auto getString = reinterpret_cast<const GLubyte *(*)(GLenum)>(gl("glGetString"));
      auto readBuffer = reinterpret_cast<void (*)(GLenum)>(gl("glReadBuffer"));
      auto bindBuffer = reinterpret_cast<void (*)(GLenum, GLuint)>(gl("glBindBuffer"));
      pixelStore_ = reinterpret_cast<void (*)(GLenum, GLint)>(gl("glPixelStorei"));
      readPixels_ = reinterpret_cast<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum,
                                              void *)>(gl("glReadPixels"));
      const char *list = reinterpret_cast<const char *>(getString(GL_EXTENSIONS));
      topFirst_ = list != nullptr && strstr(list, "GL_MESA_pack_invert") != nullptr;
      pixelStore_(GL_PACK_ALIGNMENT, 4);
      pixelStore_(GL_PACK_ROW_LENGTH, 0);
      bindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      readBuffer(GL_BACK);
      if (topFirst_) {
         pixelStore_(GL_PACK_INVERT_MESA, 1);
      }
   }
   ~DriverSwap()
   {
      if (topFirst_) {
         pixelStore_(GL_PACK_INVERT_MESA, 0);
      }
   }
   DriverSwap(const DriverSwap &) = delete;
   DriverSwap &operator=(const DriverSwap &) = delete;

   bool Swap()
   {
      if (display_ == EGL_NO_DISPLAY || surface_ == EGL_NO_SURFACE || !swap_(display_, surface_)) {
         return false;
      }
      readPixels_(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, raster_.data());
      return true;
   }
   /* What the last swap showed, top row first, its colour channels. */
   std::vector<uint32_t> Raster() const
   {
      std::vector<uint32_t> rows(raster_.size());
      for (size_t y = 0; y < (size_t)kHeight; y++) {
         size_t from = topFirst_ ? y : (size_t)kHeight - 1 - y;
         for (size_t x = 0; x < (size_t)kWidth; x++) {
            rows[y * kWidth + x] = raster_[from * kWidth + x] & 0xFFFFFF;
         }
      }
      return rows;
   }

private:
   EGLDisplay display_ = EGL_NO_DISPLAY;
   EGLSurface surface_ = EGL_NO_SURFACE;
   EGLBoolean (*swap_)(EGLDisplay, EGLSurface) = nullptr;
   void (*readPixels_)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *) = nullptr;
   void (*pixelStore_)(GLenum, GLint) = nullptr;
   bool topFirst_ = false;
   std::vector<uint32_t> raster_;
};

/*
 * One quad over the whole window, the texture's coordinates the window's
 * (a rectangle texture of the window's size), through the driver's calls.
 */
void
DrawWindowQuad(void)
{
   static auto begin = Driver<void (*)(GLenum)>("glBegin");
   static auto end = Driver<void (*)(void)>("glEnd");
   static auto texCoord = Driver<void (*)(GLfloat, GLfloat)>("glTexCoord2f");
   static auto vertex = Driver<void (*)(GLfloat, GLfloat)>("glVertex2f");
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
}

void
BM_FrameDriver(benchmark::State &state)
{
   Presenter p;
   /* The driver's own calls, unguarded and untraced. */
   auto texSubImage = Driver<void (*)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum,
                                      GLenum, const void *)>("glTexSubImage2D");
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
   DriverSwap swap;
   for (auto _ : state) {
      texSubImage(GL_TEXTURE_RECTANGLE_ARB, 0, 0, 0, kWidth, kHeight, GL_BGRA,
                  GL_UNSIGNED_INT_8_8_8_8_REV, p.Frame());
      DrawWindowQuad();
      if (!swap.Swap()) {
         state.SkipWithError("the swap failed");
         break;
      }
   }
   if (!p.Shows(swap.Raster())) {
      state.SkipWithError("the swap does not show the frame");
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
   /* The planes as they lie in the frame: Y, then V, then U. */
   const uint8_t *Luma() const { return pixels.data(); }
   const uint8_t *V() const { return pixels.data() + (size_t)kWidth * kHeight; }
   const uint8_t *U() const { return V() + (size_t)kWidth * kHeight / 4; }
   /*
    * Whether the raster shows the frame: each pixel within a few steps of
    * its BT.601 conversion, the chroma planes sampled bilinearly at the
    * pixel's centre as the overlay's textures are.
    */
   bool ShownIn(const std::vector<uint32_t> &raster) const
   {
      constexpr int kSteps = 3;
      if (raster.size() != (size_t)kWidth * kHeight) {
         return false;
      }
      for (int y = 0; y < kHeight; y++) {
         for (int x = 0; x < kWidth; x++) {
            double l = 1.164383 * (Luma()[(size_t)y * kWidth + x] - 16.0);
            double u = Chroma(U(), x, y) - 128.0, v = Chroma(V(), x, y) - 128.0;
            double rgb[3] = {l + 1.596027 * v, l - 0.391762 * u - 0.812968 * v, l + 2.017232 * u};
            uint32_t pixel = raster[(size_t)y * kWidth + x];
            for (int c = 0; c < 3; c++) {
               int want = (int)std::lround(std::clamp(rgb[c], 0.0, 255.0));
               int got = (int)((pixel >> (16 - 8 * c)) & 0xFF);
               if (std::abs(want - got) > kSteps) {
                  return false;
               }
            }
         }
      }
      return true;
   }
   static constexpr uint32_t kKey = 0x102030;
   std::vector<uint8_t> pixels;
   VideoFrame frame = {};

private:
   /* A half-size plane's linear sample at the centre of full-size pixel (x, y), edges clamped. */
   static double Chroma(const uint8_t *plane, int x, int y)
   {
      constexpr int w = kWidth / 2, h = kHeight / 2;
      double fx = x / 2.0 - 0.25, fy = y / 2.0 - 0.25;
      int x0 = (int)std::floor(fx), y0 = (int)std::floor(fy);
      double ax = fx - x0, ay = fy - y0;
      auto at = [&](int cx, int cy) {
         return (double)plane[(size_t)std::clamp(cy, 0, h - 1) * w + std::clamp(cx, 0, w - 1)];
      };
      return (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x0 + 1, y0)) +
             ay * ((1 - ax) * at(x0, y0 + 1) + ax * at(x0 + 1, y0 + 1));
   }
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
   if (!f.ShownIn(p.Raster())) {
      state.SkipWithError("the window does not show the video frame");
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.pixels.size());
}
BENCHMARK(BM_OverlayPresenter)->Name("overlay/presenter")->Unit(benchmark::kMillisecond);

/*
 * The same overlay frame in the driver's own calls on the same window:
 * the three planes into luminance textures, the framebuffer's quad, the
 * frame's quad through the presenter's own YV12 program (its key test
 * against the framebuffer's texture, its YUV sums) and the driver's swap.
 * What the swap shows then matches what the presenter showed, pixel for
 * pixel.
 */
void
BM_OverlayDriver(benchmark::State &state)
{
   Presenter p;
   p.Fill(Yv12Frame::kKey);
   Yv12Frame f;
   /* One frame through the presenter: the picture to match and the program to draw it with. */
   if (!p.Sink()->videoFrame(p.Sink(), &f.frame)) {
      state.SkipWithError("the overlay was declined");
      return;
   }
   std::vector<uint32_t> shown = p.Raster();
   GLhandleARB program = p.Program();
   VideoFrame none = f.frame;
   none.pixels = nullptr;
   p.Sink()->videoFrame(p.Sink(), &none);
   if (program == 0 || p.Raster() == shown) {
      state.SkipWithError("no program, or the overlay stayed after its removal");
      return;
   }
   auto texSubImage = Driver<void (*)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum,
                                      GLenum, const void *)>("glTexSubImage2D");
   auto activeTexture = Driver<void (*)(GLenum)>("glActiveTextureARB");
   auto pixelStore = Driver<void (*)(GLenum, GLint)>("glPixelStorei");
   auto drawArrays = Driver<void (*)(GLenum, GLint, GLsizei)>("glDrawArrays");
   auto useProgram = Driver<void (*)(GLhandleARB)>("glUseProgramObjectARB");
   auto uniform4 = Driver<void (*)(GLint, GLfloat, GLfloat, GLfloat, GLfloat)>("glUniform4fARB");

   /* The keyed framebuffer in a rectangle texture on unit 0, the planes on units 1 to 3. */
   GLuint framebuffer = 0, planes[3] = {0, 0, 0};
   GLB_glGenTextures(1, &framebuffer);
   GLB_glGenTextures(3, planes);
   GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, kWidth);
   GLB_glActiveTextureARB(GL_TEXTURE0_ARB);
   GLB_glBindTexture(GL_TEXTURE_RECTANGLE_ARB, framebuffer);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
   GLB_glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
   GLB_glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, GL_RGBA, kWidth, kHeight, 0, GL_BGRA,
                    GL_UNSIGNED_INT_8_8_8_8_REV, p.Frame());
   const GLsizei widths[3] = {kWidth, kWidth / 2, kWidth / 2};
   const GLsizei heights[3] = {kHeight, kHeight / 2, kHeight / 2};
   const uint8_t *sources[3] = {f.Luma(), f.U(), f.V()};
   for (int k = 0; k < 3; k++) {
      GLB_glActiveTextureARB(GL_TEXTURE1_ARB + k);
      GLB_glBindTexture(GL_TEXTURE_2D, planes[k]);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      GLB_glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE8, widths[k], heights[k], 0, GL_LUMINANCE,
                       GL_UNSIGNED_BYTE, nullptr);
   }
   GLB_glActiveTextureARB(GL_TEXTURE0_ARB);
   GLB_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
   GLB_glEnable(GL_TEXTURE_RECTANGLE_ARB);
   GLB_glDisable(GL_BLEND);
   GLB_glViewport(0, 0, kWidth, kHeight);
   GLB_glMatrixMode(GL_PROJECTION);
   GLB_glLoadIdentity();
   GLB_glOrtho(0, kWidth, kHeight, 0, -1, 100);
   GLB_glMatrixMode(GL_MODELVIEW);
   GLB_glLoadIdentity();
   GLB_glUseProgramObjectARB(program);
   GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "fb"), 0);
   GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "planeY"), 1);
   GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "planeU"), 2);
   GLB_glUniform1iARB(GLB_glGetUniformLocationARB(program, "planeV"), 3);
   GLint colourKey = GLB_glGetUniformLocationARB(program, "colourKey");
   GLB_glUseProgramObjectARB(0);
   /* The frame's quad in clip space: the framebuffer in texels (unit 0), the frame in [0, 1] (unit 1). */
   const float quad[4][6] = {{-1, 1, 0, 0, 0, 0},
                             {-1, -1, 0, kHeight, 0, 1},
                             {1, -1, kWidth, kHeight, 1, 1},
                             {1, 1, kWidth, 0, 1, 0}};
   GLB_glEnableClientState(GL_VERTEX_ARRAY);
   GLB_glVertexPointer(2, GL_FLOAT, sizeof quad[0], &quad[0][0]);
   for (int unit = 0; unit < 2; unit++) {
      GLB_glClientActiveTextureARB(GL_TEXTURE0_ARB + unit);
      GLB_glEnableClientState(GL_TEXTURE_COORD_ARRAY);
      GLB_glTexCoordPointer(2, GL_FLOAT, sizeof quad[0], &quad[0][2 + 2 * unit]);
   }
   const float key[3] = {(float)((Yv12Frame::kKey >> 16) & 0xFF) / 255.0f,
                         (float)((Yv12Frame::kKey >> 8) & 0xFF) / 255.0f,
                         (float)(Yv12Frame::kKey & 0xFF) / 255.0f};
   DriverSwap swap;
   for (auto _ : state) {
      for (int k = 0; k < 3; k++) {
         activeTexture(GL_TEXTURE1_ARB + k);
         pixelStore(GL_UNPACK_ROW_LENGTH, widths[k]);
         texSubImage(GL_TEXTURE_2D, 0, 0, 0, widths[k], heights[k], GL_LUMINANCE,
                     GL_UNSIGNED_BYTE, sources[k]);
      }
      activeTexture(GL_TEXTURE0_ARB);
      /* The framebuffer's layer, in window coordinates. */
      DrawWindowQuad();
      /* The frame over it. */
      useProgram(program);
      uniform4(colourKey, key[0], key[1], key[2], 0.0f);
      drawArrays(GL_TRIANGLE_FAN, 0, 4);
      useProgram(0);
      if (!swap.Swap()) {
         state.SkipWithError("the swap failed");
         break;
      }
   }
   if (swap.Raster() != shown) {
      state.SkipWithError("the swap does not show what the presenter showed");
   }
   for (int unit = 2; unit-- > 0;) {
      GLB_glClientActiveTextureARB(GL_TEXTURE0_ARB + unit);
      GLB_glDisableClientState(GL_TEXTURE_COORD_ARRAY);
   }
   GLB_glDisableClientState(GL_VERTEX_ARRAY);
   GLB_glDeleteTextures(3, planes);
   GLB_glDeleteTextures(1, &framebuffer);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.pixels.size());
}
BENCHMARK(BM_OverlayDriver)->Name("overlay/driver")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
