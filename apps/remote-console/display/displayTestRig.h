/*
 * displayTestRig.h --
 *
 *    Test support of the display pipeline's tests: a recording consumer
 *    (every call it receives as a line of text, with the surface it was
 *    given and a snapshot hook) and a rig that owns a hub with a software
 *    primary on a surface of its own in a fresh machine root.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/display/softwarePrimary.h"
#include "testsupport/tempRoot.h"

struct RecordingSink {
   DisplaySink sink;
   std::vector<std::string> *log;
   std::function<void(RecordingSink *, const char *)> *onCall;   /* or NULL */
   SurfaceRef surface;
   DisplayMode mode;
   const char *name;
   bool selfDetach;        /* detaches itself at its next updateRect */
   DisplaySink *detachOther;
   DisplayHub *hub;
};

namespace rig {

/* Sets "name=value" in the configuration the display code reads (layers installed once). */
inline void
SetConfig(const std::string &setting)
{
   if (!Config_LayersInstalled()) {
      Config_InstallLayers(nullptr);
   }
   Config_ParseSetting(setting.c_str(), true);
}

inline RecordingSink *
Rec(DisplaySink *s)
{
   return reinterpret_cast<RecordingSink *>(s);
}

inline void
Note(DisplaySink *s, const std::string &line)
{
   RecordingSink *r = Rec(s);
   r->log->push_back(std::string(r->name) + " " + line);
   if (r->onCall != nullptr && *r->onCall) {
      (*r->onCall)(r, line.c_str());
   }
}

inline std::string
Nums(std::initializer_list<long> v)
{
   std::string s;
   for (long x : v) {
      s += (s.empty() ? "" : ",") + std::to_string(x);
   }
   return s;
}

inline void RecSetMode(DisplaySink *s, const DisplayMode *m)
{
   Rec(s)->mode = *m;
   Note(s, "setMode " + Nums({m->width, m->height, m->depth, m->bitsPerPixel}));
}
inline void RecSetSurface(DisplaySink *s, const SurfaceRef *r)
{
   Rec(s)->surface = *r;
}
inline void RecUpdate(DisplaySink *s, int32_t l, int32_t t, int32_t r, int32_t b)
{
   Note(s, "updateRect " + Nums({l, t, r, b}));
   RecordingSink *me = Rec(s);
   if (me->selfDetach) {
      me->selfDetach = false;
      DisplayHub_Detach(me->hub, DisplayHub_FindAttachment(me->hub, s));
   }
   if (me->detachOther != nullptr) {
      DisplaySink *other = me->detachOther;
      me->detachOther = nullptr;
      DisplayHub_Detach(me->hub, DisplayHub_FindAttachment(me->hub, other));
   }
}
inline void RecEnd(DisplaySink *s) { Note(s, "endUpdate"); }
inline bool RecFill(DisplaySink *s, uint32_t off, uint32_t, uint32_t colour, uint32_t, int32_t x,
                    int32_t y, int32_t w, int32_t h)
{
   Note(s, "fillRect " + Nums({(long)off, (long)colour, x, y, w, h}));
   return true;
}
inline bool RecCopy(DisplaySink *s, uint32_t, uint32_t, int32_t sx, int32_t sy, uint32_t,
                    uint32_t, uint32_t, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
   Note(s, "copyRect " + Nums({sx, sy, dx, dy, w, h}));
   return true;
}
inline bool RecPut(DisplaySink *s, uint8_t *, uint32_t, uint32_t, uint32_t bpp, const SinkBox *b,
                   const SinkBox *c, const uint32_t *, uint32_t)
{
   Note(s, "putImage " + Nums({(long)bpp, b->x, b->y, c->x, c->y, c->width, c->height}));
   return true;
}
inline void RecMove(DisplaySink *s, int32_t x, int32_t y, int32_t w, int32_t h, int32_t, int32_t)
{
   Note(s, "moveCursor " + Nums({x, y, w, h}));
}
inline void RecDefine(DisplaySink *s, const DisplayCursorRecord *c)
{
   Note(s, "defineCursor " + Nums({(long)c->kind, (long)c->width, (long)c->height, c->hotX, c->hotY}));
}
inline void RecColours(DisplaySink *s, const ColourMapEntry *, uint32_t n, uint8_t *flags)
{
   Note(s, "setColourMap " + Nums({(long)n, *flags}));
}
inline bool RecVideo(DisplaySink *s, const VideoFrame *f)
{
   Note(s, "videoFrame " + Nums({(long)f->stream}));
   return true;
}

/* An 8 x 4 YUY2 frame of grey (every byte 0x80) shown 1:1 at (x, y). */
inline VideoFrame
GreyFrame(std::vector<uint8_t> *pixels, uint32_t stream, int32_t x, int32_t y)
{
   pixels->assign(8 * 2 * 4, 0x80);
   VideoFrame f = {};
   f.stream = stream;
   f.fourcc = FOURCC_YUY2;
   f.width = 8;
   f.height = 4;
   f.linePitch = 16;
   f.lines = 4;
   f.pixels = pixels->data();
   f.srcWidth = 8;
   f.srcHeight = 4;
   f.dstX = x;
   f.dstY = y;
   f.dstWidth = 8;
   f.dstHeight = 4;
   return f;
}

/* A consumer with the update-only operations (and setMode, setSurface, moveCursor). */
inline RecordingSink *
NewSink(const char *name, std::vector<std::string> *log)
{
   RecordingSink *r = static_cast<RecordingSink *>(calloc(1, sizeof *r));
   r->name = name;
   r->log = log;
   r->sink.setMode = RecSetMode;
   r->sink.setSurface = RecSetSurface;
   r->sink.updateRect = RecUpdate;
   r->sink.endUpdate = RecEnd;
   r->sink.moveCursor = RecMove;
   r->sink.defineCursor = RecDefine;
   r->sink.setColourMap = RecColours;
   r->sink.caps.flags = SINKCAP_ANY_FORMAT | SINKCAP_PALETTE_OK;
   return r;
}

/* The same with the accelerated operations too. */
inline RecordingSink *
NewAcceleratedSink(const char *name, std::vector<std::string> *log)
{
   RecordingSink *r = NewSink(name, log);
   r->sink.fillRect = RecFill;
   r->sink.copyRect = RecCopy;
   r->sink.putImage = RecPut;
   r->sink.videoFrame = RecVideo;
   return r;
}

}  // namespace rig

/* A hub with a software primary in a mode of its own; torn down at the end. */
class DisplayRig {
public:
   DisplayRig(uint32_t width, uint32_t height, uint32_t depth, bool palette = false)
   {
      memset(&hub_, 0, sizeof hub_);
      primary_ = SoftwarePrimary_Create();
      DisplayHub_Init(&hub_, &primary_->source.ops.sink);
      SetMode(width, height, depth, palette);
   }
   ~DisplayRig()
   {
      DisplayHub_FreeDetached(&hub_);
      DisplayHub_Destroy(&hub_);
   }
   DisplayRig(const DisplayRig &) = delete;
   DisplayRig &operator=(const DisplayRig &) = delete;

   void SetMode(uint32_t width, uint32_t height, uint32_t depth, bool palette = false)
   {
      DisplayMode mode;
      PixelOps_CompleteMode(&mode, width, height, depth, palette);
      SurfaceRef surface;
      if (!DisplaySurface_Alloc(mode.bytesPerLine * height, &surface)) {
         abort();
      }
      memset(surface.memory, 0, surface.size);
      primary_->source.ops.setSurface(&primary_->source, &surface);
      DisplayHub_SetMode(&hub_, &mode);
      Sink()->setMode(Sink(), &mode);
   }
   DisplayHub *hub() { return &hub_; }
   SoftwarePrimary *primary() { return primary_; }
   DisplaySink *Sink() { return &primary_->source.ops.sink; }
   uint8_t *Frame() { return primary_->source.surface.memory + primary_->source.mode.frameOffset; }
   const DisplayMode &Mode() const { return primary_->source.mode; }
   HubAttachment *Attach(RecordingSink *sink, uint32_t kind = HUB_KIND_VIEWER)
   {
      sink->hub = &hub_;
      return DisplayHub_Attach(&hub_, kind, &sink->sink);
   }

private:
   TempRoot root_;
   DisplayHub hub_;
   SoftwarePrimary *primary_;
};
