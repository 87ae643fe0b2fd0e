/*
 * pluginHost.cpp --
 *
 *    The display-protocol plug-in host (see pluginHost.h): loading and
 *    unloading, the connection's state, the input routed to the plug-in,
 *    and the host operations the plug-in calls: the main-thread queue,
 *    timers, memory, the display and cursor, the notifications.
 *
 *    The queue: 128 entries under a mutex; a push signals an event that
 *    the poll loop watches, and the drain runs the entries on the main
 *    thread in order. A push on a full queue from another thread waits on
 *    the queue's condition, which the drain signals for every entry it
 *    takes; a push on a full queue from the main thread (which alone
 *    drains it) runs the queued entries there first.
 *
 *    Timers: a record per registration, kept in a list until it fired
 *    (once) or the plug-in is unloaded (periodic ones), which removes
 *    every registration still standing.
 */
#include "remote-console/plugin/pluginHost.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "err/err.h"
#include "lib/mks/displayModel.h"
#include "lib/mks/rect.h"
#include "lib/mks/screenBuffer.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platKeyboardLayout.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displayOps.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/plugin/rcPluginAbi.h"
#include "remote-console/rcStartup.h"
#include "remote-console/rfb/rfbClientSession.h"

namespace {

#define PLUGIN_ASSERT(cond)                                                                  \
   do {                                                                                      \
      if (!(cond)) {                                                                         \
         Panic_ConsoleAbort("ASSERT %s:%d %s\n", __FILE__, __LINE__, #cond);                 \
      }                                                                                      \
   } while (0)

typedef void (*PlugInInitFn)(void);
typedef int32_t (*PlugInVersionFn)(void);
typedef bool (*PlugInGetOpsFn)(const char *argument, const RcPluginHostOps *host,
                               RcPluginOps **ops);
typedef void (*PlugInShutdownFn)(void);
typedef void (*CompanionInitFn)(RcHostLogFn log, RcHostLogFn warning, RcHostRunFn run);
typedef void (*CompanionVoidFn)(void);
typedef void (*CompanionClipboardFn)(const RcCompanionClipboard *text);

struct QueueEntry {
   uintptr_t value;
   RcPluginWorkFn fn;
};

struct TimerRecord {
   RcPluginWorkFn fn;
   void *context;
   uintptr_t value;
   int flags;
   int type;
};

struct PlugInState {
   bool loaded;
   int state;
   char *name;
   char *argument;
   PlatModule module;
   PlugInInitFn init;
   PlugInVersionFn version;
   PlugInGetOpsFn getOps;
   PlugInShutdownFn shutdown;
   int32_t hostVersion;
   RcPluginOps *ops;
   PlatModule companion;
   bool companionLoaded;
   CompanionInitFn companionInit;
   CompanionVoidFn companionShutdown;
   CompanionVoidFn companionLeave;
   CompanionClipboardFn companionClipboard;
   std::vector<uint8_t> deferred;
   uint32_t deferredCount;
   RcPluginBuffer buffer;
   int32_t cursorX;
   int32_t cursorY;
   int32_t overlayIndex;
   bool screenBufferUp;
};

struct PlugInQueue {
   std::mutex lock;
   std::condition_variable room;
   QueueEntry entries[PLUGIN_QUEUE_CAPACITY];
   uint32_t capacity;
   uint32_t readIndex;
   uint32_t writeIndex;
   uint32_t count;
   PlatHandle event;
   bool registered;
};

PlugInState plugin;
PlugInQueue queue;
std::list<TimerRecord *> timers;
pthread_t mainThread;
int32_t keyboardLayout = -1;   /* parsed once per process */

const char *const kStateNames[] = {"disconnected", "connecting", "connected", "disconnecting"};

bool
OnMainThread(void)
{
   return pthread_equal(pthread_self(), mainThread) != 0;
}

void
HostLine(bool warning, const char *fmt, va_list ap)
{
   char line[1024];
   vsnprintf(line, sizeof line, fmt, ap);
   if (warning) {
      Log_Warning("%s", line);
   } else {
      Log_Message("%s", line);
   }
}

/* The companion's log and warning functions. */
void
HostLog(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   HostLine(false, fmt, ap);
   va_end(ap);
}

void
HostWarning(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   HostLine(true, fmt, ap);
   va_end(ap);
}

/* "<dir>/lib<name>.so": the directory from its preference, else the program's own. */
std::string
LibraryPath(const char *name)
{
   char *dir = Config_GetString(nullptr, "%s", PLUGIN_DIR_PREF);
   std::string path;
   if (dir != nullptr) {
      path = dir;
      free(dir);
   } else {
      char *exe = Win32U_GetModuleFileName(nullptr);
      path = exe != nullptr ? exe : ".";
      free(exe);
      size_t slash = path.rfind('/');
      path = slash == std::string::npos ? "." : path.substr(0, slash);
   }
   return path + "/lib" + name + ".so";
}

void *
Resolve(PlatModule module, const char *library, const char *entry, bool *missing)
{
   void *p = PlatDynLib_GetProc(module, entry);
   if (p == nullptr) {
      Log_Warning("PlugIn: \"%s\" has no entry \"%s\".\n", library, entry);
      *missing = true;
   }
   return p;
}

/*
 * The main-thread queue
 */

void
QueueRunOne(const QueueEntry &e)
{
   PLUGIN_ASSERT(e.fn != nullptr);
   e.fn(plugin.ops != nullptr ? plugin.ops->context : nullptr, e.value);
}

/* Takes the next entry; false when the queue is empty. */
bool
QueueTake(QueueEntry *out)
{
   std::lock_guard<std::mutex> hold(queue.lock);
   if (queue.count == 0) {
      return false;
   }
   *out = queue.entries[queue.readIndex];
   queue.readIndex = (queue.readIndex + 1) % queue.capacity;
   queue.count--;
   queue.room.notify_one();
   return true;
}

void
HostRunOnMainThread(uintptr_t value, RcPluginWorkFn fn)
{
   PLUGIN_ASSERT(queue.capacity != 0);
   std::unique_lock<std::mutex> hold(queue.lock);
   if (queue.count == queue.capacity && OnMainThread()) {
      /* Only this thread drains: run what is queued, in order, then push. */
      hold.unlock();
      PlugIn_DrainQueue(nullptr);
      hold.lock();
   }
   queue.room.wait(hold, [] { return queue.count < queue.capacity; });
   queue.entries[queue.writeIndex] = {value, fn};
   queue.writeIndex = (queue.writeIndex + 1) % queue.capacity;
   queue.count++;
   hold.unlock();
   PlatEvent_Set(queue.event);
}

/*
 * Timers
 */

void
TimerFired(void *data)
{
   TimerRecord *t = static_cast<TimerRecord *>(data);
   t->fn(t->context, t->value);
   if ((t->flags & POLL_FLAG_PERIODIC) == 0) {
      /* A one-shot registration is gone now; a periodic one stays until the unload. */
      timers.remove(t);
      delete t;
   }
}

bool
TimerAdd(RcPluginWorkFn fn, uintptr_t value, int flags, int type, intptr_t info)
{
   PLUGIN_ASSERT(OnMainThread());
   PLUGIN_ASSERT(fn != nullptr);
   TimerRecord *t = new TimerRecord{fn, plugin.ops != nullptr ? plugin.ops->context : nullptr,
                                    value, flags, type};
   timers.push_back(t);
   int rc = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), flags, TimerFired, t, type,
                             info, nullptr);
   PLUGIN_ASSERT(rc == POLL_STATUS_OK);
   return true;
}

bool
HostAddDeviceCallback(RcPluginWorkFn fn, uintptr_t value, int32_t flags, bool periodic,
                      intptr_t handle)
{
   return TimerAdd(fn, value, flags | (periodic ? POLL_FLAG_PERIODIC : 0) |
                                 POLL_FLAG_REMOVE_AT_POWEROFF,
                   POLL_DEVICE, handle);
}

bool
HostAddTimer(RcPluginWorkFn fn, uintptr_t value, bool periodic, int64_t delayUs)
{
   return TimerAdd(fn, value, periodic ? 3 : 2, POLL_REALTIME, (intptr_t)std::max<int64_t>(delayUs, 0));
}

void
TimersRemoveAll(void)
{
   for (TimerRecord *t : timers) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), t->flags, TimerFired, t, t->type);
      delete t;
   }
   timers.clear();
}

/*
 * Host operations
 */

void
DeliverDeferred(void)
{
   if (plugin.deferredCount == 0) {
      return;
   }
   if (plugin.ops->records != nullptr) {
      plugin.ops->records(plugin.ops->context, plugin.deferred.data(), plugin.deferredCount);
   }
   plugin.deferred.clear();
   plugin.deferred.shrink_to_fit();
   plugin.deferredCount = 0;
}

void
HostNotifyState(bool connected, int32_t reason)
{
   PLUGIN_ASSERT(OnMainThread());
   if (connected) {
      Log_Message("PlugIn: \"%s\" is connected.\n", plugin.name);
      plugin.state = PLUGIN_STATE_CONNECTED;
      DeliverDeferred();
      return;
   }
   if (reason != 0) {
      Log_Warning("PlugIn: \"%s\" is disconnected: %s (%d).\n", plugin.name,
                  PlugIn_StatusText(reason), reason);
   } else {
      Log_Message("PlugIn: \"%s\" is disconnected.\n", plugin.name);
   }
   bool ours = plugin.state == PLUGIN_STATE_DISCONNECTING;
   plugin.state = PLUGIN_STATE_DISCONNECTED;
   if (!ours) {
      /* A disconnection the console asked for (its exit) is no remote close. */
      RemoteConsole_OnRemoteClosed(reason);
   }
}

bool
HostAllocate(size_t size, void **out)
{
   *out = malloc(size != 0 ? size : 1);
   return *out != nullptr;
}

void
HostFree(void *block)
{
   free(block);
}

void
HostHandOverBuffer(const RcPluginBuffer *buffer)
{
   if (buffer == nullptr || buffer->pixels == plugin.buffer.pixels) {
      if (buffer != nullptr) {
         plugin.buffer.pitch = buffer->pitch;
      }
      return;
   }
   free(plugin.buffer.pixels);
   plugin.buffer = *buffer;
}

void
RequireDisplay(void)
{
   PLUGIN_ASSERT(OnMainThread());
   PLUGIN_ASSERT(Display_IsUp() && plugin.screenBufferUp);
}

bool
HostSetScreenMode(int32_t width, int32_t height, uint32_t format, int32_t bits,
                  const RcPluginBuffer *buffer)
{
   RequireDisplay();
   if (buffer != nullptr) {
      HostHandOverBuffer(buffer);
   }
   ScreenBufferMode mode = {width, height, format, bits};
   if (!ScreenBuffer_SetMode(&mode, nullptr)) {
      Log_Warning("PlugIn: the screen mode %d x %d, format %u, %d bits is refused.\n", width,
                  height, format, bits);
      return false;
   }
   ScreenBuffer_DefineScreen(8);
   return true;
}

void
HostUpdateRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
   RequireDisplay();
   ScreenBufferMode mode;
   if (plugin.buffer.pixels == nullptr || !ScreenBuffer_GetMode(&mode)) {
      Log_Warning("PlugIn: an update of %d x %d without a buffer or a mode.\n", width, height);
      return;
   }
   Rect rect;
   Rect_FromXYWH(&rect, x, y, std::max(width, 0), std::max(height, 0));
   ScreenBufferSource source = {plugin.buffer.pitch, plugin.buffer.pixels};
   ScreenBuffer_Update(&source, &rect, nullptr);
}

void
HostFlush(void)
{
   RequireDisplay();
   Display_InvalidateAll();
}

void
HostFatal(const char *text)
{
   Panic_ConsoleAbort("PlugIn: \"%s\" stops the console: %s\n",
                      plugin.name != nullptr ? plugin.name : "?", text != nullptr ? text : "");
}

void
HostCaptureCursor(bool on)
{
   Log_Message("PlugIn: cursor capture %s.\n", on ? "on" : "off");
}

/* There are no media devices on this host: every open is refused and the object released. */
bool
HostOpenMedia(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
   Log_Message("PlugIn: the media object (%u %u %u %u %u) cannot be opened on this host.\n", a, b,
               c, d, e);
   return false;
}

int32_t
HostMediaNone(const void *data, uint32_t length)
{
   (void)data;
   (void)length;
   Log_Message("PlugIn: a media call finds no media object.\n");
   return -1;
}

void
HostPassValue(uint32_t value)
{
   PLUGIN_ASSERT(OnMainThread());
   if (plugin.ops != nullptr && plugin.ops->value != nullptr) {
      plugin.ops->value(plugin.ops->context, value);
   }
}

void
HostScreenLayout(const RcPluginScreenRect *screens, uint32_t count)
{
   RequireDisplay();
   /* Screens at indices from count on go; each record becomes a screen. */
   for (int32_t id = (int32_t)count; id < 64; id++) {
      Screen *screen = Screen_Get(id);
      if (screen != nullptr) {
         Screen_Destroy(screen);
      }
   }
   for (uint32_t i = 0; i < count; i++) {
      const RcPluginScreenRect &r = screens[i];
      int64_t w = std::max<int64_t>((int64_t)r.right - r.x, 0);
      int64_t h = std::max<int64_t>((int64_t)r.bottom - r.y, 0);
      Screen definition = {};
      definition.id = (int32_t)i;
      definition.flags = i == 0 ? SCREEN_POSITIONED | SCREEN_FLAG_1 : SCREEN_POSITIONED;
      definition.width = (int32_t)std::min<int64_t>(w, INT32_MAX);
      definition.height = (int32_t)std::min<int64_t>(h, INT32_MAX);
      definition.x = r.x;
      definition.y = r.y;
      if (Screen_Define(&definition) == nullptr) {
         Log_Warning("PlugIn: screen %u of the layout is refused.\n", i);
      }
   }
}

void
HostCursorImage(int32_t kind, int32_t hotX, int32_t hotY, int32_t width, int32_t height,
                const uint8_t *andMask, const uint8_t *image)
{
   RequireDisplay();
   if (kind != RC_PLUGIN_CURSOR_ALPHA && kind != RC_PLUGIN_CURSOR_MASKS) {
      Log_Warning("PlugIn: a cursor of kind %d.\n", kind);
      PLUGIN_ASSERT(kind == RC_PLUGIN_CURSOR_ALPHA || kind == RC_PLUGIN_CURSOR_MASKS);
   }
   PLUGIN_ASSERT(width >= 0 && height >= 0 &&
                 Cursor_SizeOk(Bitmap_Bytes((uint32_t)width, (uint32_t)height, 32)));
   bool changed;
   if (kind == RC_PLUGIN_CURSOR_MASKS) {
      ScreenBufferMode mode;
      int32_t depth = ScreenBuffer_GetMode(&mode) ? mode.depth : 32;
      changed = Cursor_SetFromMasks(hotX, hotY, width, height, 1, andMask, depth, image);
   } else {
      CursorShape shape = {};
      shape.kind = CURSOR_KIND_ALPHA;
      shape.hotX = hotX;
      shape.hotY = hotY;
      shape.width = width;
      shape.height = height;
      shape.image = image;
      changed = Cursor_Set(nullptr, &shape);
   }
   if (changed) {
      Display_InvalidateAll();
   }
}

void
HostCursorPosition(int32_t x, int32_t y)
{
   RequireDisplay();
   plugin.cursorX = x;
   plugin.cursorY = y;
   Cursor_Place(true, x, y);
}

void
HostCursorVisible(uint8_t visible)
{
   RequireDisplay();
   Cursor_Place(visible != 0, plugin.cursorX, plugin.cursorY);
}

void
HostNotify(const uint32_t values[3], uint32_t flags)
{
   PLUGIN_ASSERT(OnMainThread());
   if (flags & RC_PLUGIN_NOTIFY_VALUE) {
      DisplayOps_Value1("PlugIn", values[0]);
   }
   if (flags & RC_PLUGIN_NOTIFY_TIMING) {
      bool valid = values[1] != RC_PLUGIN_TIMING_INVALID && values[2] != RC_PLUGIN_TIMING_INVALID;
      DisplayOps_Timing("PlugIn", valid ? 1 : 0, values[1], values[2]);
   }
   if (flags & RC_PLUGIN_NOTIFY_WARN) {
      Log_Warning("PlugIn: \"%s\" notifies a warning (%u %u %u).\n", plugin.name, values[0],
                  values[1], values[2]);
   }
}

const RcPluginHostOps kHostOps = {
   sizeof(RcPluginHostOps),
   HostRunOnMainThread,
   HostAddDeviceCallback,
   HostAddTimer,
   HostNotifyState,
   HostAllocate,
   HostFree,
   HostHandOverBuffer,
   HostSetScreenMode,
   HostUpdateRect,
   HostFlush,
   HostFatal,
   HostCaptureCursor,
   HostOpenMedia,
   {HostMediaNone, HostMediaNone, HostMediaNone, HostMediaNone},
   HostPassValue,
   HostScreenLayout,
   HostCursorImage,
   HostCursorPosition,
   HostCursorVisible,
   HostNotify,
};

void
LoadCompanion(void)
{
   char *name = Config_GetString(PLUGIN_COMPANION_DEFAULT, "%s", PLUGIN_COMPANION_PREF);
   Log_Message("PlugIn: companion \"%s\".\n", name);
   std::string path = LibraryPath(name);
   free(name);
   plugin.companion = PlatDynLib_Load(path.c_str());
   if (plugin.companion == nullptr) {
      Log_Warning("PlugIn: no companion \"%s\": %s\n", path.c_str(),
                  Err_CodeToText(PlatError_GetLast()));
      return;
   }
   bool missing = false;
   const char *p = path.c_str();
   plugin.companionInit =
      reinterpret_cast<CompanionInitFn>(Resolve(plugin.companion, p, "RcCompanion_Init", &missing));
   plugin.companionShutdown = reinterpret_cast<CompanionVoidFn>(
      Resolve(plugin.companion, p, "RcCompanion_Shutdown", &missing));
   plugin.companionLeave = reinterpret_cast<CompanionVoidFn>(
      Resolve(plugin.companion, p, "RcCompanion_Leave", &missing));
   plugin.companionClipboard = reinterpret_cast<CompanionClipboardFn>(
      Resolve(plugin.companion, p, "RcCompanion_Clipboard", &missing));
   if (missing) {
      return;
   }
   plugin.companionInit(HostLog, HostWarning, HostRunOnMainThread);
   plugin.companionLoaded = true;
}

/* The state names its plug-in's inputs' refusal. */
bool
InputAllowed(const char *what)
{
   if (plugin.loaded && plugin.state == PLUGIN_STATE_CONNECTED && plugin.ops != nullptr) {
      return true;
   }
   Log_Warning("PlugIn: %s for \"%s\" while %s; dropped.\n", what,
               plugin.name != nullptr ? plugin.name : "?", PlugIn_StateName(plugin.state));
   return false;
}

/* The keyboard layout identifier: the preference, else the active layout's name. */
uint32_t
KeyboardLayout(void)
{
   if (keyboardLayout >= 0) {
      return (uint32_t)keyboardLayout;
   }
   char *pref = Config_GetString(nullptr, "%s", PLUGIN_KEYBOARD_PREF);
   char name[PLAT_KL_NAMELENGTH] = "";
   const char *text = pref;
   if (text == nullptr && PlatKeyboard_GetLayoutName(name)) {
      text = name;
   }
   char *end = nullptr;
   unsigned long id = text != nullptr && *text != '\0' ? strtoul(text, &end, 16) : 0;
   if (text == nullptr || *text == '\0' || end == nullptr || *end != '\0' || id > UINT32_MAX) {
      Log_Warning("PlugIn: no keyboard layout; 0 is used.\n");
      id = 0;
   }
   free(pref);
   keyboardLayout = (int32_t)id;
   return (uint32_t)id;
}

/* A probe that found no usable plug-in keeps nothing of it. */
bool
ProbeFailed(void)
{
   free(plugin.name);
   free(plugin.argument);
   plugin = PlugInState{};
   return false;
}

}  // namespace

const char *
PlugIn_StateName(int state)
{
   return state >= 0 && state <= 3 ? kStateNames[state] : "unknown";
}

const char *
PlugIn_StatusText(int code)
{
   static const char *const texts[] = {
      "no error",
      "the server closed the connection",
      "the connection was lost",
      "the server cannot be reached",
      "the server refused the credentials",
      "the session was taken over by another client",
      "the session was ended by the server's administrator",
      "the server ended the session for inactivity",
      "the server is out of resources",
      "the protocol versions do not match",
      "the server's certificate is not trusted",
      "the connection text is not valid",
      "the display could not be set up",
      "the plug-in ran out of memory",
      "the session's licence was refused",
      "the server is shutting down",
      "the connection timed out",
   };
   if (code >= 0 && code <= 16) {
      return texts[code];
   }
   if (code == 100) {
      return "the user ended the session";
   }
   return "the plug-in reported an unknown reason";
}

bool
PlugIn_Probe(void)
{
   plugin = PlugInState{};
   mainThread = pthread_self();
   queue.capacity = PLUGIN_QUEUE_CAPACITY;
   queue.readIndex = queue.writeIndex = queue.count = 0;
   if (!queue.registered) {
      queue.event = PlatEvent_Create(false, false, nullptr);
      if (queue.event == 0 ||
          Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                           PlugIn_DrainQueue, nullptr, POLL_DEVICE, (intptr_t)queue.event,
                           nullptr) != POLL_STATUS_OK) {
         Log_Warning("PlugIn: the main-thread queue cannot be watched.\n");
         PLUGIN_ASSERT(false);
      }
      queue.registered = true;
   }
   plugin.name = Config_GetString(nullptr, "%s", PLUGIN_NAME_PREF);
   if (plugin.name == nullptr || plugin.name[0] == '\0') {
      free(plugin.name);
      plugin.name = nullptr;
      return false;
   }
   plugin.argument = Config_GetString("", "%s", PLUGIN_ARGUMENT_PREF);
   std::string path = LibraryPath(plugin.name);
   plugin.module = PlatDynLib_Load(path.c_str());
   if (plugin.module == nullptr) {
      Log_Warning("PlugIn: \"%s\" cannot be loaded: %s\n", path.c_str(),
                  Err_CodeToText(PlatError_GetLast()));
      return ProbeFailed();
   }
   bool missing = false;
   const char *p = path.c_str();
   plugin.init = reinterpret_cast<PlugInInitFn>(Resolve(plugin.module, p, "RcPlugin_Init", &missing));
   plugin.version =
      reinterpret_cast<PlugInVersionFn>(Resolve(plugin.module, p, "RcPlugin_Version", &missing));
   plugin.getOps =
      reinterpret_cast<PlugInGetOpsFn>(Resolve(plugin.module, p, "RcPlugin_GetOps", &missing));
   plugin.shutdown =
      reinterpret_cast<PlugInShutdownFn>(Resolve(plugin.module, p, "RcPlugin_Shutdown", &missing));
   if (missing) {
      PlatDynLib_Free(plugin.module);
      plugin.module = nullptr;
      return ProbeFailed();
   }
   plugin.overlayIndex = -1;
   Log_Message("PlugIn: \"%s\" loaded from \"%s\".\n", plugin.name, p);
   plugin.init();
   int32_t version = plugin.version();
   plugin.hostVersion = RC_PLUGIN_HOST_VERSION;
   if (version != RC_PLUGIN_HOST_VERSION) {
      Log_Message("PlugIn: \"%s\" has version %d; version %d is used.\n", plugin.name, version,
                  RC_PLUGIN_HOST_VERSION);
   }
   plugin.loaded = true;   /* for the unload below; cleared again there */
   if (!plugin.getOps(plugin.argument, &kHostOps, &plugin.ops) || plugin.ops == nullptr) {
      Log_Warning("PlugIn: \"%s\" gives no operations.\n", plugin.name);
      plugin.ops = nullptr;
      PlugIn_Unload();
      return false;
   }
   if (plugin.ops->version > (uint32_t)plugin.hostVersion) {
      Log_Warning("PlugIn: \"%s\" has operations of version %u, above the host's %d.\n",
                  plugin.name, plugin.ops->version, plugin.hostVersion);
      PlugIn_Unload();
      return false;
   }
   LoadCompanion();
   plugin.loaded = true;
   return true;
}

bool
PlugIn_IsLoaded(void)
{
   return plugin.loaded;
}

int
PlugIn_GetState(void)
{
   return plugin.state;
}

void
PlugIn_Connect(const char *text)
{
   PLUGIN_ASSERT(plugin.loaded && plugin.ops != nullptr && plugin.ops->connect != nullptr);
   PLUGIN_ASSERT(plugin.state == PLUGIN_STATE_DISCONNECTED);
   if (!plugin.screenBufferUp) {
      ScreenBuffer_Init();
      plugin.screenBufferUp = true;
   }
   /* The text is the connection's secret: only its length is logged. */
   Log_Message("PlugIn: \"%s\" connects (%zu characters).\n", plugin.name, strlen(text));
   plugin.state = PLUGIN_STATE_CONNECTING;
   plugin.ops->connect(plugin.ops->context, text);
   DisplayOps_Timing("PlugIn", 1, 500000, 33333);
}

void
PlugIn_Disconnect(void)
{
   PLUGIN_ASSERT(plugin.loaded && plugin.ops != nullptr && plugin.ops->disconnect != nullptr);
   if (plugin.state == PLUGIN_STATE_DISCONNECTED) {
      Log_Warning("PlugIn: \"%s\" is disconnected already.\n", plugin.name);
      return;
   }
   if (plugin.state == PLUGIN_STATE_CONNECTING) {
      Log_Warning("PlugIn: \"%s\" is disconnected while it connects.\n", plugin.name);
   }
   Log_Message("PlugIn: \"%s\" disconnects.\n", plugin.name);
   plugin.state = PLUGIN_STATE_DISCONNECTING;
   plugin.ops->disconnect(plugin.ops->context);
}

void
PlugIn_Unload(void)
{
   if (!plugin.loaded) {
      return;
   }
   plugin.loaded = false;
   PLUGIN_ASSERT(plugin.state != PLUGIN_STATE_CONNECTED);
   PLUGIN_ASSERT(plugin.state != PLUGIN_STATE_CONNECTING);
   if (plugin.state == PLUGIN_STATE_DISCONNECTING) {
      Log_Warning("PlugIn: \"%s\" is unloaded while %s.\n", plugin.name,
                  PlugIn_StateName(plugin.state));
   }
   TimersRemoveAll();
   if (plugin.companionLoaded) {
      plugin.companionShutdown();
      plugin.companionLoaded = false;
   }
   if (plugin.companion != nullptr) {
      PlatDynLib_Free(plugin.companion);
      plugin.companion = nullptr;
   }
   if (plugin.shutdown != nullptr) {
      Log_Message("PlugIn: \"%s\" shuts down.\n", plugin.name);
      plugin.shutdown();
   }
   Log_Warning("PlugIn: \"%s\" is unloaded.\n", plugin.name);
   if (plugin.module != nullptr) {
      PlatDynLib_Free(plugin.module);
      plugin.module = nullptr;
   }
   if (plugin.screenBufferUp) {
      ScreenBuffer_Exit();
      plugin.screenBufferUp = false;
   }
   free(plugin.buffer.pixels);
   free(plugin.name);
   free(plugin.argument);
   std::lock_guard<std::mutex> hold(queue.lock);
   queue.readIndex = queue.writeIndex = queue.count = 0;
   queue.room.notify_all();
   PlugInState cleared{};
   cleared.state = plugin.state;
   plugin = cleared;
}

void
PlugIn_SendKey(uint16_t code, bool down)
{
   if (!InputAllowed("a key")) {
      return;
   }
   RcPluginKey key = {code, (uint8_t)(down ? 1 : 0)};
   if (plugin.ops->key != nullptr) {
      plugin.ops->key(plugin.ops->context, &key);
   }
}

void
PlugIn_SendPointer(const PointerEvent *event)
{
   PLUGIN_ASSERT(plugin.loaded && plugin.ops != nullptr && plugin.ops->pointer != nullptr);
   if (event->absolute) {
      PLUGIN_ASSERT(plugin.overlayIndex == -1);
      plugin.cursorX = event->x;
      plugin.cursorY = event->y;
      CursorPosition position = {true, event->x, event->y, 0};
      if (plugin.screenBufferUp && Cursor_Set(&position, nullptr)) {
         Display_InvalidateAll();
      }
   }
   if (plugin.state != PLUGIN_STATE_CONNECTED) {
      Log_Warning("PlugIn: a pointer event for \"%s\" while %s; dropped.\n", plugin.name,
                  PlugIn_StateName(plugin.state));
      return;
   }
   plugin.ops->pointer(plugin.ops->context, event);
}

void
PlugIn_SetPointerPosition(int32_t x, int32_t y)
{
   if (!InputAllowed("a pointer position")) {
      return;
   }
   uint32_t layout = KeyboardLayout();
   RcPluginKeyboard keyboard = {{0, 0, 0}, (uint16_t)(layout >> 16), (uint16_t)layout};
   if (plugin.ops->keyboardState != nullptr) {
      plugin.ops->keyboardState(plugin.ops->context, &keyboard);
   }
   if (plugin.ops->positionSet != nullptr) {
      plugin.ops->positionSet(plugin.ops->context, x, y);
   }
}

void
PlugIn_PointerLeft(void)
{
   if (!InputAllowed("the pointer's leaving")) {
      return;
   }
   if (plugin.companionLoaded) {
      plugin.companionLeave();
   } else {
      Log_Warning("PlugIn: no companion hears the pointer leave.\n");
   }
   if (plugin.ops->pointerLeft != nullptr) {
      plugin.ops->pointerLeft(plugin.ops->context);
   }
}

void
PlugIn_SendClipboard(const char *text, size_t length)
{
   if (!InputAllowed("clipboard text")) {
      return;
   }
   if (length == 0 || !plugin.companionLoaded) {
      Log_Warning("PlugIn: clipboard text %s; dropped.\n",
                  length == 0 ? "that is empty" : "without a companion");
      return;
   }
   RcCompanionClipboard record = {0, (uint32_t)length, text};
   plugin.companionClipboard(&record);
}

void
PlugIn_SendRecords(const uint8_t *records, uint32_t count)
{
   if (plugin.ops == nullptr || plugin.ops->records == nullptr) {
      Log_Warning("PlugIn: records without a records operation; dropped.\n");
      return;
   }
   if (plugin.state == PLUGIN_STATE_CONNECTED) {
      plugin.ops->records(plugin.ops->context, records, count);
      return;
   }
   Log_Warning("PlugIn: %u records for \"%s\" while %s; kept for the connection.\n", count,
               plugin.name, PlugIn_StateName(plugin.state));
   if ((uint64_t)count * RC_PLUGIN_RECORD_SIZE > SIZE_MAX / 2) {
      Log_Warning("PlugIn: %u records are too many to keep.\n", count);
      return;
   }
   plugin.deferred.assign(records, records + (size_t)count * RC_PLUGIN_RECORD_SIZE);
   plugin.deferredCount = count;
}

namespace {

/* The routing's record entries: handled when the plug-in has a records operation (sent or kept). */
bool
RouteRecords(const InputRecord *records, uint32_t count)
{
   bool handled = plugin.ops != nullptr && plugin.ops->records != nullptr;
   static_assert(sizeof(InputRecord) == RC_PLUGIN_RECORD_SIZE, "16-byte records");
   PlugIn_SendRecords(reinterpret_cast<const uint8_t *>(records), count);
   return handled;
}

const InputSenders kPluginSenders = {
   PlugIn_SendKey,     PlugIn_SendPointer,    PlugIn_SetPointerPosition,
   PlugIn_PointerLeft, PlugIn_SendClipboard, RouteRecords,
};

}  // namespace

const InputSenders *
PlugIn_InputSenders(void)
{
   return &kPluginSenders;
}

void
PlugIn_DrainQueue(void *data)
{
   (void)data;
   PlatEvent_Reset(queue.event);
   QueueEntry e;
   while (QueueTake(&e)) {
      QueueRunOne(e);
   }
}

uint32_t
PlugIn_QueueCount(void)
{
   std::lock_guard<std::mutex> hold(queue.lock);
   return queue.count;
}

uint32_t
PlugIn_TimerCount(void)
{
   return (uint32_t)timers.size();
}
