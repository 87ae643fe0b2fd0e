/*
 * platGl.cpp --
 *
 *    OpenGL's window-system calls over Mesa's EGL on the surfaceless
 *    platform (see platGl.h). libEGL and libGLU are loaded at the first
 *    use, so that programs that never draw with OpenGL do not need them.
 *
 *    Records: device contexts (a window each), windows with a pixel format
 *    (the EGL pixel buffer and the raster of the last swap) and OpenGL
 *    contexts (the EGL context, made at the first make-current, and the
 *    context it shares with). All under one lock; the current context and
 *    device context are per thread.
 */
#include "platform/platGl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/platError.h"
#include "platform/platGdiInt.h"
#include "platform/platGdiRaster.h"

namespace {

// The EGL and OpenGL entry points with the display and config opened beside them. There is one
// instance, zero at start and filled by PlatGlLoadEgl, so the pointers in it may be called once
// that function has returned true.
struct PlatGlEgl {
   // Set before the first attempt, whatever its outcome. With ok still false it records a failure
   // that later calls repeat without trying again.
   bool tried;
   bool ok;
   void *lib;
   EGLDisplay display;
   EGLConfig config;
   PFNEGLGETPROCADDRESSPROC getProcAddress;
   PFNEGLCREATECONTEXTPROC createContext;
   PFNEGLDESTROYCONTEXTPROC destroyContext;
   PFNEGLCREATEPBUFFERSURFACEPROC createPbuffer;
   PFNEGLDESTROYSURFACEPROC destroySurface;
   PFNEGLMAKECURRENTPROC makeCurrent;
   PFNEGLGETERRORPROC getError;
   PFNEGLBINDAPIPROC bindApi;
   /* The gl calls the layer makes itself. */
   const GLubyte *(*getString)(GLenum);
   void (*readPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *);
   void (*getIntegerv)(GLenum, GLint *);
   void (*pixelStorei)(GLenum, GLint);
   void (*readBuffer)(GLenum);
   PFNGLBINDBUFFERPROC bindBuffer;
   void (*viewport)(GLint, GLint, GLsizei, GLsizei);
};

// Kept per window rather than per device context, so two device contexts of one window draw on the
// same pixel buffer. A new entry is all zero: format 0 means no pixel format was set, and the
// surface equals EGL_NO_SURFACE until the first make-current.
struct PlatGlWindow {
   int32_t format;
   EGLSurface surface;
   uint32_t surfaceWidth, surfaceHeight;
   // Used when a swap cannot write straight into the raster. It keeps its size between swaps, so a
   // window of constant size does not allocate again for each frame.
   std::vector<uint32_t> readBack;   /* the back buffer, bottom row first: a bottom-up DIB */
};

// The record exists from wglCreateContext on, while egl stays EGL_NO_CONTEXT until PlatGlRealize
// fills it in.
struct PlatGlContext {
   EGLContext egl;
   // A handle, not a pointer, and 0 for none. It is looked up when the EGL context is made; if the
   // named context has been deleted by then, the lookup fails and the new context shares with
   // nothing.
   PlatGlrc shareWith;
};

// Guards the egl record, the three tables, the handle counter and glu. It is not recursive: code
// that holds it must not call PlatGl_WindowFromDC or PlatGlFollowWindowSize, which take it
// themselves.
std::mutex glLock;
PlatGlEgl egl;
// The tables are pointers filled on demand by Table, so there is no static destructor to take them
// away from a thread that still draws while the process exits.
std::map<PlatDc, PlatHwnd> *glDcs;
std::map<PlatHwnd, PlatGlWindow> *glWindows;
std::map<PlatGlrc, PlatGlContext> *glContexts;
// Counts up and is never wound back, so a deleted context's handle does not come to name a later
// one. Starting above 0 leaves 0 free to mean no context.
uintptr_t glNextHandle = 0x6c00;
// Atomic because the setter and DescribePixelFormat touch it without holding glLock.
std::atomic<bool> glReportGeneric{false};
std::atomic<uint64_t> glMakeCurrentCalls{0};

// Set together with tCurrentDc after a successful make-current, and cleared together with it.
// Being per thread, the pair is read without the lock.
thread_local PlatGlrc tCurrentRc;
thread_local PlatDc tCurrentDc;

// Looks a function up by name and casts it to the type of the pointer it fills. egl.getProcAddress
// must be set first. A name that is not found leaves null in the pointer.
template <typename T>
void
Sym(T *out, const char *name)
{
   *out = reinterpret_cast<T>(egl.getProcAddress(name));
}

/* Loads libEGL and opens the surfaceless display once; false when the host has no Mesa. */
bool
PlatGlLoadEgl(void)
{
   // The caller holds glLock, which is what makes this test and the loading below happen once even
   // when two threads arrive together.
   if (egl.tried) {
      return egl.ok;
   }
   egl.tried = true;
   // RTLD_LOCAL keeps the library's symbols out of the global scope, so nothing else in the
   // process binds to the host's OpenGL by accident; callers get at it through the looked-up
   // pointers.
   egl.lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
   if (egl.lib == nullptr) {
      return false;
   }
   // The one symbol taken with dlsym. Everything after it, the gl functions included, is looked up
   // through eglGetProcAddress.
   egl.getProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl.lib, "eglGetProcAddress"));
   if (egl.getProcAddress == nullptr) {
      return false;
   }
   PFNEGLGETPLATFORMDISPLAYEXTPROC platformDisplay;
   PFNEGLINITIALIZEPROC initialize;
   PFNEGLCHOOSECONFIGPROC chooseConfig;
   Sym(&platformDisplay, "eglGetPlatformDisplayEXT");
   Sym(&initialize, "eglInitialize");
   Sym(&chooseConfig, "eglChooseConfig");
   Sym(&egl.createContext, "eglCreateContext");
   Sym(&egl.destroyContext, "eglDestroyContext");
   Sym(&egl.createPbuffer, "eglCreatePbufferSurface");
   Sym(&egl.destroySurface, "eglDestroySurface");
   Sym(&egl.makeCurrent, "eglMakeCurrent");
   Sym(&egl.getError, "eglGetError");
   Sym(&egl.bindApi, "eglBindAPI");
   Sym(&egl.getString, "glGetString");
   Sym(&egl.readPixels, "glReadPixels");
   Sym(&egl.getIntegerv, "glGetIntegerv");
   Sym(&egl.pixelStorei, "glPixelStorei");
   Sym(&egl.readBuffer, "glReadBuffer");
   Sym(&egl.bindBuffer, "glBindBuffer");
   Sym(&egl.viewport, "glViewport");
   if (platformDisplay == nullptr || initialize == nullptr || chooseConfig == nullptr) {
      return false;
   }
   // The surfaceless platform needs no display server, which is why the default display is enough
   // and why drawing goes to pixel buffers instead of native windows.
   egl.display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
   EGLint major, minor;
   if (egl.display == EGL_NO_DISPLAY || !initialize(egl.display, &major, &minor)) {
      return false;
   }
   // Name and value pairs ended by EGL_NONE. EGL takes the colour sizes as minimums, so 8 admits
   // deeper configs too. The pbuffer bit is required because PlatGlSyncSurface makes its drawables
   // that way.
   const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE, 8,
                                EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
   EGLint count = 0;
   // The call can succeed and still match nothing, so the count is checked as well. One config is
   // asked for and then used for every surface and context, which keeps them compatible with each
   // other at make-current.
   if (!chooseConfig(egl.display, attributes, &egl.config, 1, &count) || count < 1) {
      return false;
   }
   egl.ok = true;
   return true;
}

// Makes the table at its first use and returns it. Once a function has gone through here for a
// table, it may use the pointer directly, as the code below does with glDcs->end() after
// Table(glDcs). The caller holds glLock.
template <typename T>
T &
Table(T *&table)
{
   if (table == nullptr) {
      table = new T();
   }
   return *table;
}

/* The pixel buffer of the window at its client size; made again when the size changed. */
bool
PlatGlSyncSurface(PlatHwnd hwnd, PlatGlWindow *w)
{
   PlatRect client;
   if (!PlatWnd_GetClientRect(hwnd, &client)) {
      return false;
   }
   // A client area without width or height still gets a pixel buffer of at least one pixel a side:
   // a minimised window of 0 by 0 yields 1 by 1, so a context can be made current on it.
   uint32_t width = (uint32_t)std::max(1, client.right - client.left);
   uint32_t height = (uint32_t)std::max(1, client.bottom - client.top);
   if (w->surface != EGL_NO_SURFACE && w->surfaceWidth == width && w->surfaceHeight == height) {
      return true;
   }
   const EGLint attributes[] = {EGL_WIDTH, (EGLint)width, EGL_HEIGHT, (EGLint)height, EGL_NONE};
   // The new buffer is made before the old one is given up. If this fails, the window keeps its
   // old surface and size. It also means that the two handles differ, which PlatGlFollowWindowSize
   // relies on to notice the change.
   EGLSurface surface = egl.createPbuffer(egl.display, egl.config, attributes);
   if (surface == EGL_NO_SURFACE) {
      return false;
   }
   if (w->surface != EGL_NO_SURFACE) {
      egl.destroySurface(egl.display, w->surface);   /* deferred while still current */
   }
   w->surface = surface;
   w->surfaceWidth = width;
   w->surfaceHeight = height;
   return true;
}

/* Whether the current context reads pixels top row first on request (GL_MESA_pack_invert; asked once, under the lock). */
bool
PlatGlHasPackInvert(void)
{
   // -1 is not asked yet, 0 is no, 1 is yes. The answer is kept for the whole process, not for
   // each context.
   static int known = -1;
   if (known < 0) {
      const char *list = reinterpret_cast<const char *>(egl.getString(GL_EXTENSIONS));
      // No list means that no context could answer. The question stays open at -1 and is asked
      // again at the next swap.
      if (list == nullptr) {
         return false;
      }
      const char *word = "GL_MESA_pack_invert";
      size_t n = strlen(word);
      known = 0;
      for (const char *p = strstr(list, word); p != nullptr; p = strstr(p + 1, word)) {
         // The match must be a whole word of the space-separated list. A longer name that merely
         // begins or ends with these 19 characters is passed over, and the search goes on one
         // character further.
         if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ')) {
            known = 1;
            break;
         }
      }
   }
   return known == 1;
}

/* The EGL context of rc, made now (with the one it shares, first) when it is not yet. */
EGLContext
PlatGlRealize(PlatGlrc rc, int depth)
{
   auto it = Table(glContexts).find(rc);
   // The depth limit ends the recursion when contexts name each other as share partners, directly
   // or in a ring. An unknown handle gives the same answer, which the caller above takes as
   // nothing to share with.
   if (it == glContexts->end() || depth > 8) {
      return EGL_NO_CONTEXT;
   }
   if (it->second.egl != EGL_NO_CONTEXT) {
      return it->second.egl;
   }
   EGLContext share = EGL_NO_CONTEXT;
   if (it->second.shareWith != 0) {
      // The partner must exist in EGL first, because sharing is an argument of eglCreateContext
      // and cannot be added later.
      share = PlatGlRealize(it->second.shareWith, depth + 1);
   }
   // EGL keeps the bound API per thread and starts with OpenGL ES, so desktop OpenGL is bound
   // before each creation, on whichever thread that happens.
   egl.bindApi(EGL_OPENGL_API);
   const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
   EGLContext made = egl.createContext(egl.display, egl.config, share, attributes);
   it = glContexts->find(rc);
   // A failed creation stores EGL_NO_CONTEXT again, so the next make-current tries once more.
   it->second.egl = made;
   return made;
}

/* Re-makes the current pair when its window's pixel buffer had to be made again. */
void
PlatGlFollowWindowSize(void)
{
   std::lock_guard<std::mutex> hold(glLock);
   if (tCurrentRc == 0 || tCurrentDc == 0) {
      return;
   }
   auto dc = Table(glDcs).find(tCurrentDc);
   if (dc == glDcs->end()) {
      return;
   }
   auto w = Table(glWindows).find(dc->second);
   if (w == glWindows->end()) {
      return;
   }
   EGLSurface before = w->second.surface;
   // Making a new buffer does not move the thread's binding. Without this second make-current,
   // drawing would go on into the old surface, whose destruction EGL holds back while it is
   // current. An unchanged size leaves the handle as it was and costs no call.
   if (PlatGlSyncSurface(dc->second, &w->second) && before != w->second.surface) {
      glMakeCurrentCalls++;
      egl.makeCurrent(egl.display, w->second.surface, w->second.surface,
                      (*glContexts)[tCurrentRc].egl);
   }
}

// Handed out in place of the driver's glViewport. Programs set the viewport after a resize, so
// this is where the pixel buffer catches up, before the new viewport is applied to it. The lock is
// already released when the driver is called.
void APIENTRY
PlatGlViewport(GLint x, GLint y, GLsizei width, GLsizei height)
{
   PlatGlFollowWindowSize();
   egl.viewport(x, y, width, height);
}

/* ---- wgl exports ---- */

PlatGlrc
PlatWglCreateContext(PlatDc dc)
{
   std::lock_guard<std::mutex> hold(glLock);
   auto it = Table(glDcs).find(dc);
   if (it == glDcs->end()) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   auto w = Table(glWindows).find(it->second);
   // A pixel format must have been set on the window first. That also ensures EGL is loaded, since
   // PlatGl_SetPixelFormat records a format after PlatGlLoadEgl has succeeded.
   if (w == glWindows->end() || w->second.format == 0) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return 0;
   }
   PlatGlrc rc = glNextHandle++;
   // Makes a record alone. The EGL context waits for the first make-current, which leaves time for
   // wglShareLists to name a partner.
   Table(glContexts)[rc] = PlatGlContext{EGL_NO_CONTEXT, 0};
   return rc;
}

int
PlatWglDeleteContext(PlatGlrc rc)
{
   std::lock_guard<std::mutex> hold(glLock);
   auto it = Table(glContexts).find(rc);
   if (it == glContexts->end()) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   // A context current on this thread is released first, so that EGL can destroy it at once and
   // the thread's record does not keep a handle that has left the table.
   if (tCurrentRc == rc) {
      glMakeCurrentCalls++;
      egl.makeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      tCurrentRc = 0;
      tCurrentDc = 0;
   }
   if (it->second.egl != EGL_NO_CONTEXT) {
      egl.destroyContext(egl.display, it->second.egl);
   }
   glContexts->erase(it);
   return 1;
}

PlatGlrc
PlatWglGetCurrentContext(void)
{
   return tCurrentRc;
}

int
PlatWglMakeCurrent(PlatDc dc, PlatGlrc rc)
{
   std::lock_guard<std::mutex> hold(glLock);
   // A null context releases whatever is current and succeeds, whatever dc is. The call is counted
   // even if nothing was current.
   if (rc == 0) {
      glMakeCurrentCalls++;
      egl.makeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      tCurrentRc = 0;
      tCurrentDc = 0;
      return 1;
   }
   auto d = Table(glDcs).find(dc);
   if (d == glDcs->end() || Table(glContexts).count(rc) == 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   auto w = Table(glWindows).find(d->second);
   if (w == glWindows->end() || w->second.format == 0) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return 0;
   }
   EGLContext context = PlatGlRealize(rc, 0);
   // Both the EGL context and a pixel buffer of the present client size are needed before binding.
   // A failure here or in the checks above leaves the thread's earlier pair recorded and current.
   if (context == EGL_NO_CONTEXT || !PlatGlSyncSurface(d->second, &w->second)) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return 0;
   }
   glMakeCurrentCalls++;
   if (!egl.makeCurrent(egl.display, w->second.surface, w->second.surface, context)) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   // Recorded after EGL has accepted the pair, since the swap and the viewport take these two as
   // the truth about this thread.
   tCurrentRc = rc;
   tCurrentDc = dc;
   return 1;
}

/* Objects are shared only by a context not yet realised (EGL shares at creation). */
int
PlatWglShareLists(PlatGlrc from, PlatGlrc to)
{
   std::lock_guard<std::mutex> hold(glLock);
   auto a = Table(glContexts).find(from);
   auto b = glContexts->find(to);
   if (a == glContexts->end() || b == glContexts->end() || from == to) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   // The receiving context must not have been current yet, while the giving one may be in any
   // state. A repeated call before that point replaces the partner named earlier.
   if (b->second.egl != EGL_NO_CONTEXT) {
      PlatError_SetLast(ERROR_BUSY);
      return 0;
   }
   b->second.shareWith = from;
   return 1;
}

int
PlatWglChoosePixelFormatARB(PlatDc dc, const int *intAttributes, const float *floatAttributes,
                            uint32_t maxFormats, int *formats, uint32_t *count)
{
   (void)floatAttributes;
   // With maxFormats 0 the caller asks for the count alone, and formats may then be null.
   // PlatGl_WindowFromDC takes glLock, so this function does not hold it.
   if (count == nullptr || (maxFormats > 0 && formats == nullptr) || PlatGl_WindowFromDC(dc) == 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   bool ok = true;
   // The list is pairs of attribute and value ended by a 0 attribute; a null list asks for nothing
   // and matches. For example 0x2015, 8, 0 gives a count of 1, whereas 0x2015, 10, 0 gives 0.
   for (const int *a = intAttributes; a != nullptr && a[0] != 0; a += 2) {
      switch (a[0]) {
      case 0x2001:   /* draw to window */
      case 0x2010:   /* draw to pixel buffer */
      case 0x2010 + 0x10:
      case 0x2070:   /* bind to texture RGB */
      case 0x2071:   /* bind to texture RGBA */
      case 0x2011:   /* double buffer */
         break;
      case 0x2015:   /* red, green, blue, alpha bits */
      case 0x2017:
      case 0x2019:
      case 0x201B:
         ok = ok && a[1] <= 8;
         break;
      default:
         // An attribute not listed above rules the format out instead of being ignored. The call
         // itself still returns 1; a count of 0 is how the caller learns that nothing fits.
         ok = false;
         break;
      }
   }
   *count = ok ? 1 : 0;
   if (ok && maxFormats > 0) {
      formats[0] = 1;
   }
   return 1;
}

const char *
PlatWglGetExtensionsStringEXT(void)
{
   return "WGL_ARB_extensions_string WGL_EXT_extensions_string WGL_ARB_pixel_format "
          "WGL_ARB_pbuffer WGL_ARB_render_texture";
}

/* The gl entry points the system calls; others are not exported. */
const char *const glExportNames[] = {
   "glGetString", "glGetError", "glGetIntegerv", "glGetTexLevelParameteriv", "glGetTexParameteriv",
   "glEnable",
   "glDisable", "glMatrixMode", "glLoadIdentity", "glOrtho", "glDepthRange", "glDepthFunc",
   "glDepthMask", "glStencilMask", "glColorMask", "glBlendFunc", "glLogicOp", "glTexEnvi",
   "glPushAttrib", "glPopAttrib", "glDrawBuffer", "glClear", "glClearColor", "glFlush",
   "glFinish", "glGenTextures", "glDeleteTextures", "glBindTexture", "glTexImage2D",
   "glTexSubImage2D", "glTexParameteri", "glActiveTextureARB", "glClientActiveTextureARB",
   "glPixelStorei", "glPixelZoom", "glRasterPos2i", "glWindowPos2i", "glBitmap",
   "glDrawPixels", "glReadPixels", "glGenBuffersARB", "glDeleteBuffersARB", "glBindBufferARB",
   "glBufferDataARB", "glBufferSubDataARB", "glBegin", "glEnd", "glTexCoord2f", "glVertex2f",
   "glEnableClientState", "glDisableClientState", "glVertexPointer", "glTexCoordPointer",
   "glDrawArrays", "glCreateShaderObjectARB", "glShaderSourceARB", "glCompileShaderARB",
   "glCreateProgramObjectARB", "glAttachObjectARB", "glLinkProgramARB",
   "glUseProgramObjectARB", "glDeleteObjectARB", "glGetObjectParameterivARB",
   "glGetInfoLogARB", "glGetUniformLocationARB", "glUniform1iARB", "glUniform4fARB",
   /* What tests bind framebuffer objects and read state with. */
   "glGenFramebuffers", "glDeleteFramebuffers", "glBindFramebuffer", "glFramebufferTexture2D",
   "glCheckFramebufferStatus", "glGetBooleanv", "glIsEnabled", "glGetTexImage",
};

// Null until libGLU has been loaded; guarded by glLock.
void *glu;

}  // namespace

PlatDc
PlatGl_GetDC(PlatHwnd hwnd)
{
   if (!PlatWnd_IsWindow(hwnd)) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
   }
   PlatDc dc = PlatWnd_GetDC(hwnd);
   if (dc == 0) {
      return 0;
   }
   std::lock_guard<std::mutex> hold(glLock);
   // Device contexts are known to this layer from here on. One obtained in another way is refused
   // by the functions that look it up in this table.
   Table(glDcs)[dc] = hwnd;
   return dc;
}

bool
PlatGl_ReleaseDC(PlatHwnd hwnd, PlatDc dc)
{
   std::lock_guard<std::mutex> hold(glLock);
   auto it = Table(glDcs).find(dc);
   // The device context must be recorded and belong to this very window; otherwise nothing is
   // released and the record stays.
   if (it == glDcs->end() || it->second != hwnd) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   glDcs->erase(it);
   return PlatWnd_ReleaseDC(hwnd, dc);
}

PlatHwnd
PlatGl_WindowFromDC(PlatDc dc)
{
   std::lock_guard<std::mutex> hold(glLock);
   auto it = Table(glDcs).find(dc);
   return it == glDcs->end() ? 0 : it->second;
}

int32_t
PlatGl_ChoosePixelFormat(PlatDc dc, const PlatPixelFormatDesc *request)
{
   // The descriptor's size is checked as its version mark. Of the rest, the OpenGL flag alone
   // decides: colour, depth and other wishes do not change the answer, as there is a single format
   // to give.
   if (PlatGl_WindowFromDC(dc) == 0 || request == nullptr || request->nSize != 40) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   if ((request->dwFlags & PFD_SUPPORT_OPENGL) == 0) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return 0;
   }
   return 1;
}

bool
PlatGl_SetPixelFormat(PlatDc dc, int32_t format, const PlatPixelFormatDesc *request)
{
   (void)request;
   // Looked up before the lock is taken below, because PlatGl_WindowFromDC locks glLock itself and
   // would deadlock otherwise.
   PlatHwnd hwnd = PlatGl_WindowFromDC(dc);
   if (hwnd == 0 || format != 1) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return false;
   }
   std::lock_guard<std::mutex> hold(glLock);
   if (!PlatGlLoadEgl()) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return false;
   }
   /* The drawables of windows destroyed since go with them. */
   for (auto it = Table(glWindows).begin(); it != glWindows->end();) {
      // Window destruction is not reported to this layer, so stale entries are swept out whenever
      // a format is set. erase returns the next iterator, which is why the loop header does not
      // advance.
      if (it->first != hwnd && !PlatWnd_IsWindow(it->first)) {
         if (it->second.surface != EGL_NO_SURFACE) {
            egl.destroySurface(egl.display, it->second.surface);
         }
         it = glWindows->erase(it);
      } else {
         ++it;
      }
   }
   // Creates a zeroed entry for a window seen for the first time. Setting the same format again is
   // accepted and changes nothing.
   PlatGlWindow &w = Table(glWindows)[hwnd];
   if (w.format != 0 && w.format != format) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return false;
   }
   w.format = format;
   return true;
}

int32_t
PlatGl_DescribePixelFormat(PlatDc dc, int32_t format, uint32_t size, PlatPixelFormatDesc *desc)
{
   if (PlatGl_WindowFromDC(dc) == 0 || format != 1) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return 0;
   }
   // A null desc asks for the number of formats, which is the return value in either case.
   if (desc != nullptr) {
      if (size < sizeof *desc) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return 0;
      }
      // Fields not set below stay 0, among them the depth, stencil and accumulation bits.
      memset(desc, 0, sizeof *desc);
      desc->nSize = 40;
      desc->nVersion = 1;
      desc->dwFlags = PFD_DOUBLEBUFFER | PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL |
                      (glReportGeneric ? (uint32_t)PFD_GENERIC_FORMAT : 0u);
      desc->cColorBits = 32;
      desc->cRedBits = desc->cGreenBits = desc->cBlueBits = desc->cAlphaBits = 8;
      // The shifts describe a 32-bit value with alpha on top and blue at the bottom, so opaque red
      // is 0xFFFF0000. The swap reads its pixels in the same layout.
      desc->cRedShift = 16;
      desc->cGreenShift = 8;
      desc->cBlueShift = 0;
      desc->cAlphaShift = 24;
   }
   return 1;
}

bool
PlatGl_SwapBuffers(PlatDc dc)
{
   std::lock_guard<std::mutex> hold(glLock);
   auto d = Table(glDcs).find(dc);
   // The windows are compared, not the device contexts: a swap through a second device context of
   // the window that is current on this thread is allowed.
   if (d == glDcs->end() || tCurrentDc == 0 ||
       Table(glDcs)[tCurrentDc] != d->second) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return false;
   }
   PlatGlWindow &w = Table(glWindows)[d->second];
   if (w.surface == EGL_NO_SURFACE) {
      PlatError_SetLast(ERROR_INVALID_PIXEL_FORMAT);
      return false;
   }
   /* The read waits for the drawing. The caller's pack state is put back. */
   GLint alignment, rowLength, packBuffer, readBuffer, invert = 0;
   egl.getIntegerv(GL_PACK_ALIGNMENT, &alignment);
   egl.getIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
   egl.getIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
   egl.getIntegerv(GL_READ_BUFFER, &readBuffer);
   bool invertible = PlatGlHasPackInvert();
   if (invertible) {
      egl.getIntegerv(GL_PACK_INVERT_MESA, &invert);
   }
   // Rows are to be packed without gaps. At 4 bytes a pixel, an alignment of 4 adds no padding,
   // and a row length of 0 means the width being read.
   egl.pixelStorei(GL_PACK_ALIGNMENT, 4);
   egl.pixelStorei(GL_PACK_ROW_LENGTH, 0);
   // With a pixel pack buffer bound, OpenGL would take the pointer given to glReadPixels as an
   // offset into that buffer rather than as memory.
   egl.bindBuffer(GL_PIXEL_PACK_BUFFER, 0);
   egl.readBuffer(GL_BACK);
   // The size the pixel buffer was made with. It is not brought up to date here, so it can differ
   // from the client area if the window was resized since the last make-current or viewport.
   uint32_t width = w.surfaceWidth, height = w.surfaceHeight;
   auto read = [&](void *pixels, GLint rowsTopFirst) {
      // Set for both row orders, since the caller may have left the inversion switched on and the
      // fallback needs it off.
      if (invertible) {
         egl.pixelStorei(GL_PACK_INVERT_MESA, rowsTopFirst);
      }
      // BGRA with this packed type puts blue in the lowest byte of each 32-bit value, the order of
      // a 32-bit BI_RGB bitmap, so no conversion is needed.
      egl.readPixels(0, 0, (GLsizei)width, (GLsizei)height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                     pixels);
   };
   /* Where the copy below would cover the whole raster, the rows are read into it, top first. */
   bool direct = invertible && PlatGdiRasterWriteWhole(dc, (int32_t)width, (int32_t)height,
                                                       [&](uint32_t *pixels) { read(pixels, 1); });
   if (!direct) {
      size_t count = (size_t)width * height;
      // A window of 640 by 480 needs 307200 values; while that count holds, the memory is reused.
      if (w.readBack.size() != count) {
         w.readBack.resize(count);
      }
      read(w.readBack.data(), 0);
   }
   if (invertible) {
      egl.pixelStorei(GL_PACK_INVERT_MESA, invert);
   }
   egl.readBuffer((GLenum)readBuffer);
   egl.bindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)packBuffer);
   egl.pixelStorei(GL_PACK_ROW_LENGTH, rowLength);
   egl.pixelStorei(GL_PACK_ALIGNMENT, alignment);
   if (direct) {
      return true;
   }
   /* Into the window's raster as GDI draws there: OpenGL's rows, bottom first, are a bottom-up DIB. */
   PlatBitmapInfoHeader info = {};
   info.biSize = sizeof info;
   info.biWidth = (int32_t)width;
   // A positive height marks the bitmap as bottom-up, matching the rows read without inversion; a
   // negative one would show the picture upside down.
   info.biHeight = (int32_t)height;
   info.biPlanes = 1;
   info.biBitCount = 32;
   info.biCompression = BI_RGB;
   PlatDc memory = PlatGdi_CreateCompatibleDC(dc);
   PlatBitmap dib = PlatGdi_CreateDIBSection(dc, &info, DIB_RGB_COLORS, nullptr, w.readBack.data());
   bool copied = false;
   if (memory != 0 && dib != 0) {
      uintptr_t before = PlatGdi_SelectObject(memory, dib);
      copied = PlatGdi_BitBlt(dc, 0, 0, (int32_t)width, (int32_t)height, memory, 0, 0, SRCCOPY);
      // The earlier bitmap goes back first, because GDI does not let a bitmap be deleted while it
      // is selected into a device context.
      PlatGdi_SelectObject(memory, before);
   }
   if (dib != 0) {
      PlatGdi_DeleteObject(dib);
   }
   if (memory != 0) {
      PlatGdi_DeleteDC(memory);
   }
   return copied;
}

void
PlatGl_SetReportGeneric(bool generic)
{
   glReportGeneric = generic;
}

uint64_t
PlatGl_MakeCurrentCalls(void)
{
   return glMakeCurrentCalls;
}

void *
PlatGl_ResolveOpenGl(const char *name)
{
   static const struct {
      const char *name;
      void *address;
   } wgl[] = {
      {"wglCreateContext", (void *)&PlatWglCreateContext},
      {"wglDeleteContext", (void *)&PlatWglDeleteContext},
      {"wglGetCurrentContext", (void *)&PlatWglGetCurrentContext},
      {"wglMakeCurrent", (void *)&PlatWglMakeCurrent},
      {"wglShareLists", (void *)&PlatWglShareLists},
      {"wglChoosePixelFormatARB", (void *)&PlatWglChoosePixelFormatARB},
      {"wglGetExtensionsStringEXT", (void *)&PlatWglGetExtensionsStringEXT},
   };
   std::lock_guard<std::mutex> hold(glLock);
   // Without EGL nothing is resolved, the wgl calls included, so a program finds out at lookup
   // rather than at its first drawing call.
   if (!PlatGlLoadEgl()) {
      return nullptr;
   }
   for (const auto &w : wgl) {
      if (strcmp(name, w.name) == 0) {
         return w.address;
      }
   }
   // Tested apart from the list below, so that callers receive the wrapper that follows the
   // window's size.
   if (strcmp(name, "glViewport") == 0) {
      return (void *)&PlatGlViewport;
   }
   // The list decides, not the lookup: eglGetProcAddress may return a non-null address even for a
   // function that does not exist.
   for (const char *n : glExportNames) {
      if (strcmp(name, n) == 0) {
         return (void *)egl.getProcAddress(name);
      }
   }
   return nullptr;
}

void *
PlatGl_ResolveGlu(const char *name)
{
   std::lock_guard<std::mutex> hold(glLock);
   // Unlike EGL, a failed load is not remembered, so each later call tries again.
   if (glu == nullptr) {
      glu = dlopen("libGLU.so.1", RTLD_NOW | RTLD_LOCAL);
      if (glu == nullptr) {
         return nullptr;
      }
   }
   // dlsym also searches the libraries that libGLU depends on. The prefix keeps names from those,
   // such as gl or C library functions, from being answered here.
   if (strncmp(name, "glu", 3) != 0) {
      return nullptr;
   }
   return dlsym(glu, name);
}
