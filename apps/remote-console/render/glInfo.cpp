/*
 * glInfo.cpp --
 *
 *    OpenGL entry points, call guard and capabilities (see glInfo.h): the
 *    start-up that binds both tables, the fault handler, the unbound-entry
 *    routine, the per-call trace and the detection of version, strings
 *    and features.
 */
#include "remote-console/render/glInfo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/preference.h"
#include "lib/mks/displayCounter.h"
#include "log/log.h"
#include "remote-console/display/displaySink.h"
#include "thread/vthread.h"

namespace {

/* The debug option: a named flag set. */
struct GLDebugOption {
   const char *name;
   uint32_t flags;
};

struct GLInfoState {
   bool initialised;
   bool detected;
   bool traceInstalled;
   bool expectErrors;
   bool insideBegin;
   GLDebugOption *debug;
   GLDebugOption debugStorage;
   uint32_t major, minor, release;
   char *renderer;
   char *vendor;
   bool faulted;
   bool faultReported;
   GLFaultInfo fault;
   uint32_t faultCode;
};
GLInfoState gl;
uint32_t glDetections;

/* The statistics probe of the trace (display counters, made once per process). */
DisplayCounter *glCallCount;
DisplayCounter *glCallNanos;

const char *const kForcePrefix = "remoteConsole.gl.force.";
const char *const kVersionFormat = "%d.%d.%d";

/* The features in table order; the first three and two more are set from the version. */
GLFeatureEntry glFeatureTable[GLFEATURE_COUNT] = {
   {0, "GL_VERSION_1_2"}, {0, "GL_VERSION_1_3"}, {0, "GL_VERSION_2_0"},
   {0, "GL_pq_multitexture"}, {0, "GL_pq_texture_rectangle"},
   {0, "GL_ARB_texture_rectangle"}, {0, "GL_NV_texture_rectangle"},
   {0, "GL_ARB_multitexture"}, {0, "GL_ARB_pixel_buffer_object"},
   {0, "GL_ARB_shader_objects"}, {0, "GL_ARB_vertex_shader"}, {0, "GL_ARB_fragment_shader"},
   {0, "GL_ARB_shading_language_100"}, {0, "GL_MESA_ycbcr_texture"},
   {0, "GL_NV_texture_shader"}, {0, "GL_ATI_envmap_bumpmap"}, {0, "GL_ARB_texture_rg"},
   {0, "GL_ARB_texture_non_power_of_two"}, {0, "GL_ARB_vertex_buffer_object"},
   {0, "GL_ARB_framebuffer_object"}, {0, "GL_EXT_framebuffer_object"},
   {0, "GL_EXT_framebuffer_blit"}, {0, "GL_EXT_framebuffer_multisample"},
   {0, "GL_EXT_packed_depth_stencil"}, {0, "GL_ARB_depth_texture"},
   {0, "GL_ARB_shadow"}, {0, "GL_ARB_texture_float"}, {0, "GL_ARB_half_float_pixel"},
   {0, "GL_ARB_texture_compression"}, {0, "GL_EXT_texture_compression_s3tc"},
   {0, "GL_EXT_texture_sRGB"}, {0, "GL_EXT_bgra"}, {0, "GL_EXT_abgr"},
   {0, "GL_EXT_blend_color"}, {0, "GL_EXT_blend_minmax"}, {0, "GL_EXT_blend_subtract"},
   {0, "GL_EXT_blend_func_separate"}, {0, "GL_EXT_blend_equation_separate"},
   {0, "GL_EXT_stencil_wrap"}, {0, "GL_EXT_stencil_two_side"},
   {0, "GL_ATI_separate_stencil"}, {0, "GL_ARB_point_sprite"},
   {0, "GL_ARB_point_parameters"}, {0, "GL_ARB_occlusion_query"},
   {0, "GL_ARB_vertex_program"}, {0, "GL_ARB_fragment_program"},
   {0, "GL_NV_fog_distance"}, {0, "GL_EXT_fog_coord"}, {0, "GL_EXT_secondary_color"},
   {0, "GL_ARB_texture_cube_map"}, {0, "GL_EXT_texture3D"},
   {0, "GL_EXT_texture_filter_anisotropic"}, {0, "GL_EXT_texture_lod_bias"},
   {0, "GL_ARB_texture_border_clamp"}, {0, "GL_ARB_texture_mirrored_repeat"},
   {0, "GL_EXT_texture_edge_clamp"}, {0, "GL_ARB_draw_buffers"},
   {0, "GL_ARB_color_buffer_float"}, {0, "GL_EXT_gpu_program_parameters"},
   {0, "GL_ARB_sync"}, {0, "GL_EXT_timer_query"}, {0, "GL_ARB_draw_instanced"},
   {0, "GL_EXT_provoking_vertex"}, {0, "WGL_ARB_pbuffer"},
};

GLFeatureEntry *glFeatures[GLFEATURE_COUNT];

/* The matchers' self-test. */
const char *const kSelfTestList = "GL_one GL_two_more GL_three";

void
GLInfoVerify(bool ok, const char *what, int line)
{
   if (!ok) {
      Panic_ConsoleAbort("ASSERT %s:%d %s\n", __FILE__, line, what);
   }
}
#define GLINFO_VERIFY(cond) GLInfoVerify((cond), #cond, __LINE__)

void
GLInfoSelfTest(void)
{
   GLINFO_VERIFY(GLInfo_HasWord(kSelfTestList, "GL_one"));
   GLINFO_VERIFY(GLInfo_HasWord(kSelfTestList, "GL_two_more"));
   GLINFO_VERIFY(GLInfo_HasWord(kSelfTestList, "GL_three"));
   GLINFO_VERIFY(!GLInfo_HasWord(kSelfTestList, "GL_two"));
   GLINFO_VERIFY(!GLInfo_HasWord(kSelfTestList, "GL_thr"));
   GLINFO_VERIFY(GLInfo_HasSubstring(kSelfTestList, "two_mo"));
   GLINFO_VERIFY(GLInfo_HasSubstring(kSelfTestList, "GL_three"));
   GLINFO_VERIFY(!GLInfo_HasSubstring(kSelfTestList, "GL_four"));
}

/* The unbound-entry routine: a warning, then the software exception with code 1. */
uintptr_t
GLInfoUnbound(void)
{
   const GLBindEntry *e = GLBind_CurrentEntry();
   Log_Warning("GL: %s is called but not bound.\n", e != nullptr ? e->name : "(unknown)");
   PlatCpu_RaiseInGuard(1);
}

void
GLInfoFaultHandler(GLFaultInfo *info)
{
   Log_Message("GL: a fault inside %s.\n", info->name);
   Log_Message("GL: exception code %#x.\n", *info->code);
   Log_Message("GL: details %#lx %#lx.\n", (unsigned long)info->detail1,
               (unsigned long)info->detail2);
   Log_Warning("GL: the OpenGL driver faulted; OpenGL is not used from now on.\n");
   if (!gl.faulted) {
      gl.fault = *info;
      gl.faultCode = *info->code;
      gl.fault.code = &gl.faultCode;
      gl.fault.disposition = 0;
   }
   gl.faulted = true;
   gl.faultReported = false;
   GLBind_SetDefaultTarget(GLBIND_TABLE_GL, (void *)&GLBind_DoNothing);
   for (uint32_t i = 0; i < GLB_INDEX_COUNT; i++) {
      GLBindEntry *e = GLBind_Entry(i);
      if (e->table == GLBIND_TABLE_GL) {
         e->target = (void *)&GLBind_DoNothing;
      }
   }
   info->disposition = 0;
}

/* The error test of a traced call (glGetError and the error text run unguarded by the trace). */
void
GLInfoCheckError(const GLBindCall *call)
{
   const GLBindEntry *e = call->entry;
   if (strcmp(e->name, "glBegin") == 0) {
      gl.insideBegin = true;
      return;
   }
   if (strcmp(e->name, "glEnd") == 0) {
      gl.insideBegin = false;
   } else if (gl.insideBegin || (e->flags & GLBIND_SKIP_ERROR_TEST) != 0) {
      return;
   }
   GLenum err = GLBindSig<decltype(&::glGetError)>::Guarded(GLB_INDEX_glGetError);
   if (err == GL_NO_ERROR || gl.expectErrors) {
      return;
   }
   const GLubyte *text = GLBindSig<decltype(&::gluErrorString)>::Guarded(GLB_INDEX_gluErrorString, err);
   Log_Warning("GL: %s(%#lx, %#lx, %#lx, %#lx): OpenGL error %#x (%s).\n", e->name,
               (unsigned long)call->args[0], (unsigned long)call->args[1],
               (unsigned long)call->args[2], (unsigned long)call->args[3], err,
               text != nullptr ? (const char *)text : "?");
}

void
GLInfoTrace(GLBindCall *call, GLBindPerformFn perform, void *closure)
{
   uint32_t flags = gl.debug != nullptr ? gl.debug->flags : 0;
   bool counted = (flags & GLDEBUG_STATS_COUNT) != 0;
   bool timed = !counted && (flags & GLDEBUG_STATS_TIME) != 0;
   auto start = std::chrono::steady_clock::now();
   if (counted) {
      DisplayCounter_Inc(glCallCount);
   }
   if ((flags & GLDEBUG_MAIN_THREAD) != 0 && VThread_GetCurrentId() != 1) {
      Panic_ConsoleAbort("ASSERT %s:%d %s is called off the main thread\n", __FILE__, __LINE__,
                         call->entry->name);
   }
   perform(closure, call);
   if ((flags & GLDEBUG_LOG_CALLS) != 0) {
      Log_Message("GL: %s(%#lx, %#lx, %#lx, %#lx) = %#lx\n", call->entry->name,
                  (unsigned long)call->args[0], (unsigned long)call->args[1],
                  (unsigned long)call->args[2], (unsigned long)call->args[3],
                  (unsigned long)call->result);
   }
   if ((flags & GLDEBUG_ERRORS) != 0) {
      GLInfoCheckError(call);
   }
   if (timed) {
      auto spent = std::chrono::steady_clock::now() - start;
      glCallNanos->fetch_add(
         (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
   }
}

/* Logs text in chunks of at most 100 characters, each ending at its last blank. */
void
GLInfoLogChunks(const char *label, const char *text)
{
   const char *p = text;
   while (*p != '\0') {
      while (*p == ' ' || *p == '\t' || *p == '\n') {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      size_t n = strnlen(p, 100);
      if (n == 100 && p[100] != '\0') {
         size_t cut = n;
         while (cut > 0 && p[cut - 1] != ' ' && p[cut - 1] != '\t' && p[cut - 1] != '\n') {
            cut--;
         }
         if (cut > 0) {
            n = cut;
         }
      }
      std::string chunk(p, n);
      while (!chunk.empty() && (chunk.back() == ' ' || chunk.back() == '\t')) {
         chunk.pop_back();
      }
      Log_Message("GL: %s: %s\n", label, chunk.c_str());
      p += n;
   }
}

char *
GLInfoCopy(const GLubyte *text)
{
   return text != nullptr ? strdup((const char *)text) : nullptr;
}

bool
GLInfoIsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool
GLInfo_IsInitialised(void)
{
   return gl.initialised;
}

bool
GLInfo_IsDetected(void)
{
   return gl.detected;
}

uint32_t
GLInfo_DetectionCount(void)
{
   return glDetections;
}

bool
GLInfo_Init(void)
{
   if (gl.initialised) {
      return true;
   }
   GLBind_Init();
   GLInfoSelfTest();
   memset(&gl, 0, sizeof gl);
   gl.debugStorage.name = "remoteConsole.gl.debug";
   gl.debug = &gl.debugStorage;
   gl.debug->flags = GLDEBUG_DEFAULT;
   bool faultHandling = Config_GetBoolFmt(true, "remoteConsole.gl.faultHandling");
   if (glCallCount == nullptr) {
      glCallCount = DisplayCounter_Get("remoteConsole.gl.calls");
      glCallNanos = DisplayCounter_Get("remoteConsole.gl.callNanoseconds");
   }
   GLBindFaultFn handler = faultHandling ? &GLInfoFaultHandler : nullptr;
   if (!GLBind_SetFaultHandler(GLBIND_TABLE_GL, handler) ||
       !GLBind_SetFaultHandler(GLBIND_TABLE_GLU, handler)) {
      Log_Warning("GL: the fault handler cannot be installed.\n");
      return false;
   }
   gl.initialised = true;
   GLBind_SetDefaultTarget(GLBIND_TABLE_GL, (void *)&GLInfoUnbound);
   GLBind_SetDefaultTarget(GLBIND_TABLE_GLU, (void *)&GLInfoUnbound);
   GLBind_SetEntry("glFinish", (void *)&GLBind_DoNothing);
   const char *const prefs[2] = {"remoteConsole.gl.library", "remoteConsole.glu.library"};
   const char *const defaults[2] = {"opengl32.dll", "glu32.dll"};
   for (uint32_t t = 0; t < 2; t++) {
      char *library = Preference_GetStringDup(prefs[t], defaults[t]);
      bool loaded = library != nullptr && GLBind_Load(t, library);
      if (!loaded) {
         Log_Warning("GL: the library \"%s\" cannot be used; OpenGL is off.\n",
                     library != nullptr ? library : defaults[t]);
         free(library);
         GLInfo_Shutdown();
         return false;
      }
      free(library);
   }
   GLEntryCheck required[8] = {};
   for (uint32_t i = 0, n = 0; i < GLB_INDEX_COUNT && n < 7; i++) {
      const GLBindEntry *e = GLBind_Entry(i);
      if (strncmp(e->name, "wgl", 3) == 0) {
         required[n++] = GLEntryCheck{e->bound ? e->target : nullptr, e->name};
      }
   }
   GLInfo_CheckEntryPoints("window system", required);
   for (uint32_t i = 0; i < GLFEATURE_COUNT; i++) {
      glFeatures[i] = &glFeatureTable[i];
      glFeatureTable[i].supported = 0;
   }
   GLInfo_UpdateTrace();
   return true;
}

void
GLInfo_Detect(void)
{
   if (!gl.initialised) {
      return;
   }
   gl.detected = true;
   glDetections++;
   gl.major = gl.minor = gl.release = 0;
   const GLubyte *version = GLB_glGetString(GL_VERSION);
   if (version != nullptr) {
      int a = 0, b = 0, c = 0;
      if (sscanf((const char *)version, kVersionFormat, &a, &b, &c) >= 1) {
         gl.major = (uint32_t)a;
         gl.minor = (uint32_t)b;
         gl.release = (uint32_t)c;
      }
   }
   Log_Message("GL: version \"%s\": %u.%u.%u\n",
               version != nullptr ? (const char *)version : "(none)", gl.major, gl.minor,
               gl.release);
   free(gl.renderer);
   free(gl.vendor);
   gl.renderer = GLInfoCopy(GLB_glGetString(GL_RENDERER));
   gl.vendor = GLInfoCopy(GLB_glGetString(GL_VENDOR));
   Log_Message("GL: renderer \"%s\", vendor \"%s\"\n", gl.renderer != nullptr ? gl.renderer : "",
               gl.vendor != nullptr ? gl.vendor : "");
   const char *ext = (const char *)GLB_glGetString(GL_EXTENSIONS);
   const char *wext = GLB_wglGetExtensionsStringEXT();
   if (ext != nullptr) {
      GLInfoLogChunks("extensions", ext);
   }
   if (wext != nullptr) {
      GLInfoLogChunks("window-system extensions", wext);
   }
   for (uint32_t i = 0; i < GLFEATURE_COUNT; i++) {
      GLFeatureEntry *f = glFeatures[i] != nullptr ? glFeatures[i] : &glFeatureTable[i];
      glFeatures[i] = f;
      char *forced = Config_GetStringOrNull(nullptr, "%s%s", kForcePrefix, f->name);
      if (forced != nullptr) {
         free(forced);
         f->supported = Config_GetBoolFmt(false, "%s%s", kForcePrefix, f->name);
         Log_Message("GL: %s is forced %s.\n", f->name, f->supported ? "on" : "off");
      } else {
         f->supported = GLInfo_HasWord(ext, f->name) || GLInfo_HasWord(wext, f->name);
      }
   }
   glFeatureTable[GLFEATURE_VERSION_1_2].supported = GLInfo_VersionAtLeast(1, 2);
   glFeatureTable[GLFEATURE_VERSION_1_3].supported = GLInfo_VersionAtLeast(1, 3);
   glFeatureTable[GLFEATURE_VERSION_2_0].supported = GLInfo_VersionAtLeast(2, 0);
   glFeatureTable[GLFEATURE_MULTITEXTURE].supported =
      glFeatureTable[GLFEATURE_VERSION_1_3].supported ||
      glFeatureTable[GLFEATURE_ARB_MULTITEXTURE].supported;
   glFeatureTable[GLFEATURE_RECTANGLE].supported =
      glFeatureTable[GLFEATURE_ARB_RECTANGLE].supported ||
      glFeatureTable[GLFEATURE_NV_RECTANGLE].supported;
   for (uint32_t i = 0; i < GLFEATURE_COUNT; i++) {
      Log_Message("GL: %s: %s\n", glFeatures[i]->name, glFeatures[i]->supported ? "yes" : "no");
   }
}

void
GLInfo_Shutdown(void)
{
   if (!gl.initialised || gl.faulted) {
      return;
   }
   GLBind_Unbind(GLBIND_TABLE_GL);
   GLBind_Unbind(GLBIND_TABLE_GLU);
   GLBind_SetTrace(GLBIND_TABLE_GL, nullptr);
   GLBind_SetTrace(GLBIND_TABLE_GLU, nullptr);
   free(gl.renderer);
   free(gl.vendor);
   memset(&gl, 0, sizeof gl);
}

void
GLInfo_UpdateTrace(void)
{
   bool wanted = gl.debug != nullptr && gl.debug->flags != 0;
   if (wanted == gl.traceInstalled) {
      return;
   }
   GLBind_SetTrace(GLBIND_TABLE_GL, wanted ? &GLInfoTrace : nullptr);
   GLBind_SetTrace(GLBIND_TABLE_GLU, wanted ? &GLInfoTrace : nullptr);
   gl.traceInstalled = wanted;
}

bool
GLInfo_VersionAtLeast(uint32_t major, uint32_t minor)
{
   return gl.major > major || (gl.major == major && gl.minor >= minor);
}

void
GLInfo_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *release)
{
   *major = gl.major;
   *minor = gl.minor;
   *release = gl.release;
}

bool
GLInfo_HasWord(const char *list, const char *word)
{
   GLINFO_VERIFY(word != nullptr);
   for (const char *c = word; *c != '\0'; c++) {
      GLINFO_VERIFY(!GLInfoIsSpace(*c));
   }
   if (list == nullptr || *word == '\0') {
      return false;
   }
   size_t n = strlen(word);
   for (const char *p = strstr(list, word); p != nullptr; p = strstr(p + 1, word)) {
      bool starts = p == list || GLInfoIsSpace(p[-1]);
      bool ends = p[n] == '\0' || GLInfoIsSpace(p[n]);
      if (starts && ends) {
         return true;
      }
   }
   return false;
}

bool
GLInfo_HasSubstring(const char *list, const char *text)
{
   GLINFO_VERIFY(text != nullptr);
   return list != nullptr && strstr(list, text) != nullptr;
}

bool
GLInfo_RendererContains(const char *text)
{
   return GLInfo_HasSubstring(gl.renderer, text);
}

bool
GLInfo_VendorContains(const char *text)
{
   return GLInfo_HasSubstring(gl.vendor, text);
}

const char *
GLInfo_Renderer(void)
{
   return gl.renderer;
}

const char *
GLInfo_Vendor(void)
{
   return gl.vendor;
}

GLFeatureEntry *const *
GLInfo_Features(void)
{
   return glFeatures;
}

bool
GLInfo_Has(GLFeature feature)
{
   return feature < GLFEATURE_COUNT && glFeatureTable[feature].supported != 0;
}

const GLFaultInfo *
GLInfo_GetFault(void)
{
   return gl.faulted ? &gl.fault : nullptr;
}

void
GLInfo_BeginExpectErrors(void)
{
   GLINFO_VERIFY(!gl.expectErrors);
   gl.expectErrors = true;
}

void
GLInfo_EndExpectErrors(void)
{
   GLINFO_VERIFY(gl.expectErrors);
   gl.expectErrors = false;
}

bool
GLInfo_CheckEntryPoints(const char *label, const GLEntryCheck *list)
{
   bool all = true;
   for (const GLEntryCheck *c = list; c != nullptr && c->name != nullptr; c++) {
      if (c->address == nullptr) {
         Log_Warning("GL: %s: %s is missing.\n", label, c->name);
         all = false;
      }
   }
   return all;
}

bool
GLInfo_DrainErrors(void)
{
   bool any = false;
   for (int i = 0; i < 64 && GLB_glGetError() != GL_NO_ERROR; i++) {
      any = true;
   }
   return any;
}

uint32_t *
GLInfo_DebugFlags(void)
{
   return gl.debug != nullptr ? &gl.debug->flags : nullptr;
}
