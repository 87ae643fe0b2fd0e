/*
 * displaySettings.cpp --
 *
 *    The display side's settings block and its sub-modules' order (see
 *    displaySettings.h).
 */
#include "qor/display/displaySettings.h"

#include <cstdlib>
#include <initializer_list>

#include "config/config.h"
#include "config/preference.h"
#include "qor/display/displayLayer.h"
#include "qor/display/outputs.h"
#include "qor/input/extModules.h"
#include "qor/input/pointerSync.h"
#include "qor/input/provider.h"
#include "qor/input/screenView.h"

namespace {

// Fills one static settings block from the configuration and the preferences, and starts and stops
// the sub-modules from one table. DisplaySettings_ReadEarly and DisplaySettings_Read fill separate
// fields, and readers get a pointer to the block itself, so a later read shows through it. Pointer
// synchronisation stands outside the table, as the first to start and the last to stop.
DisplaySettings settings;
void (*traceFn)(const char *step) = nullptr;

void
Trace(const char *step)
{
   if (traceFn != nullptr) {
      traceFn(step);
   }
}

/* The display layer, the VGA renderer, the graphics host side and the 3D tables start elsewhere. */
void Nothing(void) {}

/* The registry, then the configured extension instances. */
void
ExtStart(void)
{
   Ext_Init();
   (void)Ext_CreateConfigured();
}

struct SubModule {
   const char *name;
   void (*start)(void);
   void (*stop)(void);
};
// The rows stand in start order. A direction without work names Nothing, so the loops can call
// both pointers unchecked. A new row also changes the size 8 here and the first index 7 in
// DisplayModules_Stop.
const SubModule kModules[8] = {
   {"displayLayer", Nothing, Nothing},
   {"vgaRenderer", Nothing, Nothing},
   {"graphicsHost", Nothing, Nothing},
   {"tables3d", Nothing, Nothing},
   {"providerSelect", Provider_Select, Nothing},
   {"topologyObserver", DisplayObserver_Add, DisplayObserver_Remove},
   {"namedOutputs", OutputTable_Create, OutputTable_Destroy},
   {"extensions", ExtStart, Ext_Exit},
};

}  // namespace

// The strings in the block last only until the next DisplaySettings_Read or DisplaySettings_Free,
// and are null before the first read.
const DisplaySettings *
DisplaySettings_Get(void)
{
   return &settings;
}

void
DisplaySettings_ReadEarly(void)
{
   settings.earlyPair[0][0] = Preference_GetBoolValue("pref.mks.fullScreenResize", false);
   settings.earlyPair[0][1] = Preference_GetBoolValue("pref.mks.fullScreenCenter", false);
   settings.earlyPair[1][0] = Preference_GetBoolValue("pref.mks.windowResize", false);
   settings.earlyPair[1][1] = Preference_GetBoolValue("pref.mks.windowCenter", false);
   settings.earlyExtra = Preference_GetBoolValue("pref.mks.noBorder", false);
}

void
DisplaySettings_Read(void)
{
   // Frees the strings of an earlier read, which the assignments below would otherwise leak. On
   // the first call the static pointers are null, which free accepts.
   DisplaySettings_Free();
   DisplaySettings &s = settings;
   s.accelerated = Config_GetBool(false, "mks.accelerated");
   s.hostPresentation = Config_GetBool(false, "mks.hostPresentation");
   // The capability overrides both configured values; HostGfx_HasCapability gives false here, so
   // they stand as read.
   if (HostGfx_HasCapability(1)) {
      s.accelerated = true;
      s.hostPresentation = true;
   }
   s.softCursor = Config_GetBool(false, "mks.softCursor");
   s.showUpdates = Config_GetBool(false, "mks.showUpdates");
   s.maxWidth = Config_GetLong(2560, "mks.maxWidth");
   s.maxHeight = Config_GetLong(1600, "mks.maxHeight");
   s.textureMinFilter = Config_GetLong(0x2601, "mks.textureMinFilter");
   s.textureMagFilter = Config_GetLong(0x2601, "mks.textureMagFilter");
   s.frameRetries = Config_GetLong(5, "mks.frameRetries");
   s.swapInterval = Config_GetLong(3, "mks.swapInterval");
   s.updateColor = Config_GetLong(0x00FF00, "mks.updateColor");
   s.copyColor = Config_GetLong(0xFF0000, "mks.copyColor");
   s.fillColor = Config_GetLong(0xFFFF00, "mks.fillColor");
   s.presentColor = Config_GetLong(0xFF00FF, "mks.presentColor");
   s.glDebug = Config_GetTriple(-1, "mks.glDebug");
   // One configured edge is enough to make this false.
   s.maxSizeIsDefault = Config_IsDefault("mks.maxWidth") && Config_IsDefault("mks.maxHeight");
   s.scaleLimit = Config_GetDouble(1.0, "mks.scaleLimit");
   s.renderer = Config_GetString("", "mks.renderer");
   s.glLibrary = Config_GetString("", "mks.glLibrary");
   s.logPath = Config_GetString("", "mks.logPath");
   s.captureFormat = Config_GetString("png", "mks.captureFormat");
   s.captureDirectory = Config_GetString("", "mks.captureDirectory");
   s.fontName = Preference_GetStringValue("pref.mks.fontName", "");
   s.cursorTheme = Preference_GetStringValue("pref.mks.cursorTheme", "");
   s.prefSmoothScale = Preference_GetBoolValue("pref.mks.smoothScale", false);
   s.prefStaleUs = Preference_GetIntValue("pref.mks.staleUs", 200000);
   s.prefCursorSize = Preference_GetIntValue("pref.mks.cursorSize", 32);
}

void
DisplaySettings_Free(void)
{
   for (char **p : {&settings.renderer, &settings.glLibrary, &settings.logPath,
                    &settings.captureFormat, &settings.captureDirectory, &settings.fontName,
                    &settings.cursorTheme}) {
      // Set to null after the free, so a second call, or a read after this one, does not free the
      // string twice.
      free(*p);
      *p = nullptr;
   }
}

bool
HostGfx_HasCapability(int capability)
{
   (void)capability;
   return false;
}

bool
DisplayModules_Start(void)
{
   Trace("pointerSync");
   // A failure here does not stop the start: the sub-modules below still run, and the false result
   // is only passed on at the end.
   bool ok = PointerSync_Init();
   for (const SubModule &m : kModules) {
      // Named before the call, so the trace shows a step even when its start does not return.
      Trace(m.name);
      m.start();
   }
   return ok;
}

void
DisplayModules_Stop(void)
{
   for (int i = 7; i >= 0; i--) {
      Trace(kModules[i].name);
      kModules[i].stop();
   }
   Trace("pointerSync");
   PointerSync_Exit();
}

void
DisplayModules_SetTrace(void (*trace)(const char *step))
{
   traceFn = trace;
}
