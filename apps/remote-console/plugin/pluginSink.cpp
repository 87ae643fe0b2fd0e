/*
 * pluginSink.cpp --
 *
 *    The display plug-in sink (see pluginSink.h): loading a plug-in by
 *    file name, the forwarders, the poll on the timer service, and the
 *    display start's scan of the plug-in directory.
 */
#include "remote-console/plugin/pluginSink.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/plugin/rcPluginAbi.h"

namespace {

/* Whether the table's size covers the slot and the slot is filled. */
#define HAS_SLOT(ops, field) \
   ((ops)->size >= RC_DISPLAY_PLUGIN_OFFSET(field) + 4 && (ops)->field != nullptr)

DisplayPlugin *
PluginOf(DisplaySink *sink)
{
   DISPLAY_VERIFY(sink != nullptr);
   PluginSink *p = reinterpret_cast<PluginSink *>(sink);
   DISPLAY_VERIFY(p->plugin != nullptr && p->plugin->ops != nullptr);
   return p->plugin;
}

DisplayPlugin *
LoadPlugin(const char *name)
{
   PlatModule module = PlatDynLib_Load(name);
   if (module == nullptr) {
      Log_Warning("Display: the display plug-in \"%s\" cannot be loaded: %s\n", name,
                  Err_CodeToText(PlatError_GetLast()));
      return nullptr;
   }
   auto load = reinterpret_cast<RcDisplayPluginLoadFn>(
      PlatDynLib_GetProc(module, "RcDisplayPlugin_Load"));
   void *context = nullptr;
   const RcDisplayPluginOps *ops = nullptr;
   if (load == nullptr || !load(&context, &ops) || ops == nullptr) {
      Log_Warning("Display: the display plug-in \"%s\" does not load.\n", name);
      PlatDynLib_Free(module);
      return nullptr;
   }
   DisplayPlugin *plugin = static_cast<DisplayPlugin *>(calloc(1, sizeof *plugin));
   DISPLAY_VERIFY(plugin != nullptr);
   plugin->module = module;
   plugin->context = context;
   plugin->ops = ops;
   plugin->path = strdup(name);
   return plugin;
}

void
UnloadPlugin(DisplayPlugin *plugin)
{
   auto unload = reinterpret_cast<RcDisplayPluginUnloadFn>(
      PlatDynLib_GetProc(plugin->module, "RcDisplayPlugin_Unload"));
   if (unload != nullptr) {
      unload(plugin->context);
   }
   PlatDynLib_Free(plugin->module);
   free(plugin->path);
   free(plugin);
}

void PluginSinkPoll(void *data);

void
SchedulePoll(PluginSink *sink, int64_t delayUs)
{
   int rc = PollMain_Add(0, PluginSinkPoll, sink, POLL_REALTIME, (intptr_t)delayUs, nullptr);
   DISPLAY_VERIFY(rc == POLL_STATUS_OK);
}

void
PluginSinkPoll(void *data)
{
   PluginSink *sink = static_cast<PluginSink *>(data);
   DisplayPlugin *p = PluginOf(&sink->sink);
   DISPLAY_VERIFY(p->ops->poll != nullptr);
   int64_t next = p->ops->poll(p->context);
   if (next >= 0) {
      SchedulePoll(sink, next);
   }
}

void
SinkRelease(DisplaySink *sink)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->poll != nullptr) {
      PollMain_Remove(0, PluginSinkPoll, sink, POLL_REALTIME);
   }
   UnloadPlugin(p);
   memset(reinterpret_cast<PluginSink *>(sink), 0, sizeof(PluginSink));
}

void
SinkSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->setMode != nullptr) {
      p->ops->setMode(p->context, mode);
   }
}

void
SinkUpdateRect(DisplaySink *sink, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->updateRect != nullptr) {
      p->ops->updateRect(p->context, left, top, right, bottom);
   }
}

void
SinkEndUpdate(DisplaySink *sink)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->endUpdate != nullptr) {
      p->ops->endUpdate(p->context);
   }
}

void
SinkSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->setSurface != nullptr) {
      p->ops->setSurface(p->context, surface);
   }
}

void
SinkDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->defineCursor != nullptr) {
      p->ops->defineCursor(p->context, cursor);
   }
}

void
SinkMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t w, int32_t h, int32_t hotX,
               int32_t hotY)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->moveCursor != nullptr) {
      p->ops->moveCursor(p->context, x, y, w, h, hotX, hotY);
   }
}

void
SinkShowCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t w, int32_t h, int32_t hotX,
               int32_t hotY)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->showCursor != nullptr) {
      p->ops->showCursor(p->context, x, y, w, h, hotX, hotY);
   }
}

bool
SinkFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour, uint32_t rop,
             int32_t x, int32_t y, int32_t width, int32_t height)
{
   DisplayPlugin *p = PluginOf(sink);
   return p->ops->fillRect != nullptr &&
          p->ops->fillRect(p->context, dstOffset, pitch, colour, rop, x, y, width, height);
}

bool
SinkCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX, int32_t srcY,
             uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dstX, int32_t dstY,
             int32_t width, int32_t height)
{
   DisplayPlugin *p = PluginOf(sink);
   return p->ops->copyRect != nullptr &&
          p->ops->copyRect(p->context, srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch,
                           dstX, dstY, width, height);
}

void
SinkOp18(DisplaySink *sink, int32_t a, int32_t b, int32_t c)
{
   DisplayPlugin *p = PluginOf(sink);
   if (p->ops->op18 != nullptr) {
      p->ops->op18(p->context, a, b, c);
   }
}

bool
SinkVideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   DisplayPlugin *p = PluginOf(sink);
   return p->ops->videoFrame != nullptr && p->ops->videoFrame(p->context, frame);
}

}  // namespace

bool
PluginSink_Init(const char *name, PluginSink *sink)
{
   DISPLAY_VERIFY(name != nullptr && sink != nullptr);
   DisplayPlugin *plugin = LoadPlugin(name);
   if (plugin == nullptr) {
      return false;
   }
   sink->plugin = plugin;
   const RcDisplayPluginOps *ops = plugin->ops;
   DisplaySink &s = sink->sink;
   s.release = SinkRelease;
   s.updateRect = SinkUpdateRect;
   s.endUpdate = SinkEndUpdate;
   s.setSurface = SinkSetSurface;
   s.setMode = SinkSetMode;
   s.defineCursor = SinkDefineCursor;
   s.moveCursor = SinkMoveCursor;
   if (HAS_SLOT(ops, showCursor)) {
      s.showCursor = SinkShowCursor;
   }
   if (HAS_SLOT(ops, fillRect)) {
      s.fillRect = SinkFillRect;
   }
   if (HAS_SLOT(ops, copyRect)) {
      s.copyRect = SinkCopyRect;
   }
   if (HAS_SLOT(ops, op18)) {
      s.op18 = SinkOp18;
   }
   if (HAS_SLOT(ops, videoFrame)) {
      s.videoFrame = SinkVideoFrame;
   }
   static_assert(sizeof(SinkCaps) >= 8 * sizeof(uint32_t), "eight words of capabilities");
   if (ops->getCaps != nullptr) {
      uint32_t buffer[8] = {};
      const uint32_t *caps = ops->getCaps(plugin->context, buffer);
      memcpy(&s.caps, caps != nullptr ? caps : buffer, 8 * sizeof(uint32_t));
   } else {
      memset(&s.caps, 0, sizeof s.caps);
      s.caps.flags = 0x1F;
   }
   if (ops->poll != nullptr) {
      SchedulePoll(sink, 0);
   }
   return true;
}

PluginSink *
PluginSink_Create(const char *name)
{
   PluginSink *sink = static_cast<PluginSink *>(calloc(1, sizeof *sink));
   DISPLAY_VERIFY(sink != nullptr);
   if (!PluginSink_Init(name, sink)) {
      free(sink);
      return nullptr;
   }
   return sink;
}

uint32_t
PluginSink_AttachConfigured(DisplayHub *hub)
{
   char *dir = Config_GetString(nullptr, "%s", PLUGIN_SINK_DIR_PREF);
   if (dir == nullptr) {
      return 0;
   }
   std::vector<std::string> names;
   if (DIR *d = opendir(dir)) {
      while (struct dirent *e = readdir(d)) {
         std::string n = e->d_name;
         if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) {
            names.push_back(n);
         }
      }
      closedir(d);
   } else {
      Log_Warning("Display: the display plug-in directory \"%s\" cannot be read.\n", dir);
   }
   std::sort(names.begin(), names.end());
   if (names.size() > PLUGIN_SINK_MAX_PLUGINS) {
      Log_Warning("Display: %zu display plug-ins; the first %d are used.\n", names.size(),
                  (int)PLUGIN_SINK_MAX_PLUGINS);
      names.resize(PLUGIN_SINK_MAX_PLUGINS);
   }
   uint32_t attached = 0;
   for (const std::string &n : names) {
      std::string path = std::string(dir) + "/" + n;
      PluginSink *sink = PluginSink_Create(path.c_str());
      if (sink != nullptr) {
         Log_Message("Display: display plug-in \"%s\" attached.\n", path.c_str());
         DisplayHub_Attach(hub, HUB_KIND_PLUGIN, &sink->sink);
         attached++;
      }
   }
   free(dir);
   return attached;
}
