/*
 * displaySettings.h --
 *
 *    The display and input side's tuning, read once into module variables
 *    (block 1 early, block 2 when the side starts; the owned strings freed
 *    at shut-down), and the start and stop of its sub-modules in their
 *    order: pointer synchronisation, then the display layer, the VGA
 *    renderer, the graphics host side, the 3D tables, the provider
 *    selection, the topology observer, the named outputs and the extension
 *    registry; the stop runs the eight in reverse, then pointer
 *    synchronisation. Settings are "mks.*" of the configuration and
 *    "pref.mks.*" of the preferences.
 */
#pragma once

#include <cstdint>

struct DisplaySettings {
   /* Block 1: two pairs of preference booleans and one more. */
   bool earlyPair[2][2];
   bool earlyExtra;
   /* Block 2. */
   bool accelerated;          // forced on with the host graphics capability
   bool hostPresentation;     // forced on with the host graphics capability
   bool softCursor;
   bool showUpdates;
   int32_t maxWidth;          // 2560
   int32_t maxHeight;         // 1600
   int32_t textureMinFilter;  // 0x2601
   int32_t textureMagFilter;  // 0x2601
   int32_t frameRetries;      // 5
   int32_t swapInterval;      // 3
   int32_t updateColor;       // 0x00FF00
   int32_t copyColor;         // 0xFF0000
   int32_t fillColor;         // 0xFFFF00
   int32_t presentColor;      // 0xFF00FF
   int32_t glDebug;           // three-valued, -1 unset
   bool maxSizeIsDefault;
   double scaleLimit;
   char *renderer;            // the seven owned strings
   char *glLibrary;
   char *logPath;
   char *captureFormat;
   char *captureDirectory;
   char *fontName;
   char *cursorTheme;
   bool prefSmoothScale;
   int32_t prefStaleUs;       // 200000
   int32_t prefCursorSize;    // 32
};

const DisplaySettings *DisplaySettings_Get(void);
void DisplaySettings_ReadEarly(void);
void DisplaySettings_Read(void);
void DisplaySettings_Free(void);

/* Whether the host graphics framework offers a capability (none on this host). */
bool HostGfx_HasCapability(int capability);

bool DisplayModules_Start(void);
void DisplayModules_Stop(void);
/* Tests: each sub-module's name as it starts or stops (NULL: none). */
void DisplayModules_SetTrace(void (*trace)(const char *step));
