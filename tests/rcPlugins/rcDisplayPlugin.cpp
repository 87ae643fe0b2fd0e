/*
 * rcDisplayPlugin.cpp --
 *
 *    A display plug-in of the console for the tests, built in several
 *    forms (compile definitions): RC_TABLE_SIZE, the table's size (44 or
 *    64); RC_HAS_CAPS, a capabilities entry answering flags 0x05, depth 24
 *    and 32 bits a pixel; RC_POLL, no poll entry (0), a poll that answers
 *    -1 (1), or one that answers 1000 microseconds three times and -1
 *    then (2). Every call is a line in "$PELQAR_ROOT/<RC_NAME>.calls".
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote-console/plugin/rcPluginAbi.h"

namespace {

int context = 7;
int polls;

void
Record(const std::string &line)
{
   const char *root = getenv("PELQAR_ROOT");
   std::string path = std::string(root != nullptr ? root : ".") + "/" RC_NAME ".calls";
   FILE *f = fopen(path.c_str(), "a");
   if (f != nullptr) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
   }
}

const uint32_t *
GetCaps(void *ctx, uint32_t *buffer)
{
   (void)ctx;
   for (int i = 0; i < 8; i++) {
      buffer[i] = 0;
   }
   buffer[0] = 0x05;
   buffer[1] = 24;
   buffer[2] = 32;
   return buffer;
}

void
UpdateRect(void *ctx, int32_t l, int32_t t, int32_t r, int32_t b)
{
   Record("update " + std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) +
          " " + std::to_string(b) + (ctx == &context ? " ctx" : " noctx"));
}

void
EndUpdate(void *ctx)
{
   (void)ctx;
   Record("end");
}

void
SetSurface(void *ctx, const SurfaceRef *surface)
{
   (void)ctx;
   Record(std::string("surface ") + (surface != nullptr ? "set" : "none"));
}

void
SetMode(void *ctx, const DisplayMode *mode)
{
   (void)ctx;
   Record("mode " + std::to_string(mode->width) + " " + std::to_string(mode->height) + " " +
          std::to_string(mode->depth));
}

void
DefineCursor(void *ctx, const DisplayCursorRecord *cursor)
{
   (void)ctx;
   Record("cursor " + std::to_string(cursor->width));
}

void
MoveCursor(void *ctx, int32_t x, int32_t y, int32_t, int32_t, int32_t, int32_t)
{
   (void)ctx;
   Record("move " + std::to_string(x) + " " + std::to_string(y));
}

void
ShowCursor(void *ctx, int32_t x, int32_t y, int32_t, int32_t, int32_t, int32_t)
{
   (void)ctx;
   Record("show " + std::to_string(x) + " " + std::to_string(y));
}

bool
FillRect(void *, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t)
{
   Record("fill");
   return true;
}

bool
CopyRect(void *, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t, int32_t,
         int32_t, int32_t, int32_t)
{
   Record("copy");
   return true;
}

int64_t
Poll(void *ctx)
{
   (void)ctx;
   polls++;
   Record("poll " + std::to_string(polls));
   if (RC_POLL == 1) {
      return -1;
   }
   return polls <= 3 ? 1000 : -1;
}

void
Op18(void *, int32_t, int32_t, int32_t)
{
   Record("op18");
}

bool
Video(void *, const VideoFrame *)
{
   Record("video");
   return true;
}

RcDisplayPluginOps MakeOps()
{
   RcDisplayPluginOps o = {};
   o.size = RC_TABLE_SIZE;
   o.getCaps = RC_HAS_CAPS ? GetCaps : nullptr;
   o.updateRect = UpdateRect;
   o.endUpdate = EndUpdate;
   o.setSurface = SetSurface;
   o.setMode = SetMode;
   o.defineCursor = DefineCursor;
   o.moveCursor = MoveCursor;
   o.showCursor = ShowCursor;
   o.fillRect = FillRect;
   o.copyRect = CopyRect;
   o.poll = RC_POLL != 0 ? Poll : nullptr;
   o.op18 = Op18;
   o.videoFrame = Video;
   return o;
}

const RcDisplayPluginOps kOps = MakeOps();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool
RcDisplayPlugin_Load(void **ctx, const RcDisplayPluginOps **ops)
{
   Record("load");
   *ctx = &context;
   *ops = &kOps;
   return true;
}

__attribute__((visibility("default"))) void
RcDisplayPlugin_Unload(void *ctx)
{
   Record(std::string("unload") + (ctx == &context ? " ctx" : " noctx"));
}

}  // extern "C"
