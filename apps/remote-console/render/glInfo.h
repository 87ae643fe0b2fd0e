/*
 * glInfo.h --
 *
 *    The console's OpenGL entry points, call guard and capabilities: the
 *    two entry-point tables bound at start-up (the OpenGL library of
 *    "remoteConsole.gl.library", default "opengl32.dll", and the utility
 *    library of "remoteConsole.glu.library", default "glu32.dll"), the
 *    fault handler that turns a driver fault into a recorded state, the
 *    per-call trace with its error check, and the driver's version,
 *    strings and the 64 features read once a context is current.
 *
 *    States:
 *       uninitialised --GLInfo_Init--> initialised (entry points bound)
 *       initialised --GLInfo_Detect--> detected (version, strings, features)
 *       any --a driver fault--> faulted (OpenGL unusable for the process)
 *       initialised, detected --GLInfo_Shutdown--> uninitialised (not when faulted)
 *
 *    Main thread only; the state is process-global and unlocked.
 */
#pragma once

#include <cstdint>

#include "remote-console/render/glBind.h"

/* The features; extension names are the module's data (glInfo.cpp). */
enum GLFeature : uint32_t {
   GLFEATURE_VERSION_1_2 = 0,
   GLFEATURE_VERSION_1_3,
   GLFEATURE_VERSION_2_0,
   GLFEATURE_MULTITEXTURE,            /* version 1.3 or its extension */
   GLFEATURE_RECTANGLE,               /* either rectangle extension */
   GLFEATURE_ARB_RECTANGLE,
   GLFEATURE_NV_RECTANGLE,
   GLFEATURE_ARB_MULTITEXTURE,
   GLFEATURE_PIXEL_BUFFER_OBJECT,
   GLFEATURE_SHADER_OBJECTS,
   GLFEATURE_VERTEX_SHADER,
   GLFEATURE_FRAGMENT_SHADER,
   GLFEATURE_SHADING_LANGUAGE,
   GLFEATURE_YCBCR_422,
   GLFEATURE_SIGNED_TEXTURE,          /* dsdt formats */
   GLFEATURE_DUDV_BUMPMAP,
   GLFEATURE_RED_GREEN,
   GLFEATURE_COUNT = 64
};

struct GLFeatureEntry {
   uint32_t supported;
   const char *name;
};

enum : uint32_t {
   GLDEBUG_STATS_COUNT = 0x02,
   GLDEBUG_STATS_TIME = 0x04,
   GLDEBUG_ERRORS = 0x08,
   GLDEBUG_MAIN_THREAD = 0x10,
   GLDEBUG_LOG_CALLS = 0x40,
   GLDEBUG_DEFAULT = 0x3A,
};

bool GLInfo_Init(void);
void GLInfo_Detect(void);
void GLInfo_Shutdown(void);
void GLInfo_UpdateTrace(void);
bool GLInfo_IsInitialised(void);
/* GLInfo_Detect ran since the last GLInfo_Init. */
bool GLInfo_IsDetected(void);
/* How many detections this process made (what was learnt from one detection is kept until the next). */
uint32_t GLInfo_DetectionCount(void);

bool GLInfo_VersionAtLeast(uint32_t major, uint32_t minor);
void GLInfo_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *release);
bool GLInfo_HasWord(const char *list, const char *word);
bool GLInfo_HasSubstring(const char *list, const char *text);
bool GLInfo_RendererContains(const char *text);
bool GLInfo_VendorContains(const char *text);
const char *GLInfo_Renderer(void);
const char *GLInfo_Vendor(void);

/* The 64 features through their table of pointers. */
GLFeatureEntry *const *GLInfo_Features(void);
bool GLInfo_Has(GLFeature feature);

/* The first driver fault's copy, or NULL. */
const GLFaultInfo *GLInfo_GetFault(void);

void GLInfo_BeginExpectErrors(void);
void GLInfo_EndExpectErrors(void);

/* A NULL-terminated list of (address, name) pairs. */
struct GLEntryCheck {
   const void *address;
   const char *name;
};
bool GLInfo_CheckEntryPoints(const char *label, const GLEntryCheck *list);
bool GLInfo_DrainErrors(void);

/* The debug option's flag set ("remoteConsole.gl.debug"), 0x3A after GLInfo_Init. */
uint32_t *GLInfo_DebugFlags(void);
