/*
 * glContext.cpp --
 *
 *    OpenGL windows and contexts (see glContext.h). Every OpenGL and
 *    window-system call goes through the guarded entry points of glBind.h.
 */
#include "remote-console/render/glContext.h"

#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/render/glInfo.h"
#include "thread/vthread.h"

const char *const kGLWindowClass = "RemoteConsoleGL";
const char *const kGLWindowTitle = "Remote console OpenGL";

namespace {

enum : uint32_t {
   GL_HIDDEN_STYLE = 0x06CF0000u,
   GL_HIDDEN_CHILD_STYLE = 0x46CF0000u,
   GL_CLASS_STYLE = 0x3,   /* redraw on horizontal and vertical resize */
   GL_SIZE_FLAGS = 0x420A,
};

// Attribute and value pairs, read by the driver up to the closing 0; a new pair has to go before
// it.
const int kPbufferAttributes[] = {0x2010, 1, 0x2071, 1, 0x2015, 8, 0x2017, 8, 0x2019, 8, 0};

/* The host's parent test: a null handle or one that is no window is refused. */
bool
GLWindowParentUsable(PlatHwnd parent)
{
   return parent != 0 && PlatWnd_IsWindow(parent);
}

/* The format's description is the driver's, or an accelerated generic one. */
bool
GLFormatAccelerated(PlatDc dc, int32_t format)
{
   PlatPixelFormatDesc desc;
   memset(&desc, 0, sizeof desc);
   if (PlatGl_DescribePixelFormat(dc, format, sizeof desc, &desc) == 0) {
      return false;
   }
   // Only a format that is generic and not accelerated is refused, which is the system's software
   // rendering. A format that cannot be described counts as not accelerated.
   return (desc.dwFlags & PFD_GENERIC_FORMAT) == 0 ||
          (desc.dwFlags & PFD_GENERIC_ACCELERATED) != 0;
}

}  // namespace

PlatHwnd
GLWindow_CreateHidden(PlatHwnd parent)
{
   return GLWindow_CreateNamed(parent, kGLWindowClass, kGLWindowTitle);
}

PlatHwnd
GLWindow_CreateNamed(PlatHwnd parent, const char *className, const char *title)
{
   DISPLAY_VERIFY(VThread_GetCurrentId() == 1);
   PlatWndClass wc = {className, &PlatWnd_DefProc, GL_CLASS_STYLE, 0};
   // Every window after the first finds the class already registered, which is fine. Any other
   // failure is only logged here, and the window creation below then decides.
   if (!PlatWnd_RegisterClassEx(&wc) && PlatError_GetLast() != ERROR_CLASS_ALREADY_EXISTS) {
      uint32_t err = PlatError_GetLast();
      Log_Message("GL: the window class cannot be registered: %s (%u).\n",
                  Err_CodeToText(err), err);
   }
   const int32_t useDefault = (int32_t)0x80000000u;
   PlatHwnd hwnd;
   // An unusable parent does not fail the call; the window is made top-level instead.
   if (GLWindowParentUsable(parent)) {
      hwnd = PlatWnd_CreateChild(className, title, GL_HIDDEN_CHILD_STYLE,
                                 useDefault, 0, useDefault, 0, parent, 0, 0);
   } else {
      hwnd = PlatWnd_CreateEx(className, title, GL_HIDDEN_STYLE, useDefault, 0,
                              useDefault, 0, 0);
   }
   // There is no recovery from this: the process aborts, so callers need not handle a zero window.
   if (hwnd == 0) {
      uint32_t err = PlatError_GetLast();
      Log_Message("GL: the hidden window cannot be created: %s (%u).\n", Err_CodeToText(err),
                  err);
      Panic_ConsoleAbort("ASSERT %s:%d the hidden window cannot be created\n", __FILE__,
                         __LINE__);
   }
   return hwnd;
}

// Takes a cleared record and fills it step by step. Each failure gives the device context back and
// zeroes dc, but record->window stays set, so GLContext_Release has to clear the record before it
// can be used for another try. The window remains the caller's to destroy.
bool
GLContext_Create(GLContextRecord *record, PlatHwnd window, const GLContextRecord *shareWith,
                 bool doubleBuffered)
{
   DISPLAY_VERIFY(window != 0);
   DISPLAY_VERIFY(record->dc == 0 && record->context == 0 && record->window == 0);
   record->window = window;
   record->dc = PlatGl_GetDC(window);
   if (record->dc == 0) {
      Log_Message("GL: no device context for window %#lx: %s.\n", (unsigned long)window,
                  Err_LastErrorText());
      return false;
   }
   PlatPixelFormatDesc request;
   memset(&request, 0, sizeof request);
   request.nSize = 40;
   request.nVersion = 1;
   request.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | (doubleBuffered ? (uint32_t)PFD_DOUBLEBUFFER : 0u);
   int32_t format = PlatGl_ChoosePixelFormat(record->dc, &request);
   // The format has to be set before wglCreateContext, because a context takes the pixel format of
   // its device context.
   if (format == 0 || !PlatGl_SetPixelFormat(record->dc, format, &request)) {
      Log_Message("GL: no pixel format for the window: %s.\n", Err_LastErrorText());
      PlatGl_ReleaseDC(window, record->dc);
      record->dc = 0;
      return false;
   }
   // ChoosePixelFormat returns the closest match, not necessarily an accelerated one, so the
   // result is tested separately.
   if (!GLFormatAccelerated(record->dc, format)) {
      Log_Message("GL: the window's pixel format is not accelerated; OpenGL is not used.\n");
      PlatGl_ReleaseDC(window, record->dc);
      record->dc = 0;
      return false;
   }
   record->context = GLB_wglCreateContext(record->dc);
   // Zero also arrives when the guarded call ended in a fault or the entry runs the do-nothing
   // routine, so those cases take this path too.
   if (record->context == 0) {
      Log_Message("GL: no OpenGL context for the window: %s.\n", Err_LastErrorText());
      PlatGl_ReleaseDC(window, record->dc);
      record->dc = 0;
      return false;
   }
   // Done while the new context is still empty, since wglShareLists wants a second context without
   // lists of its own. A refusal does not fail the creation.
   if (shareWith != nullptr && shareWith->context != 0) {
      (void)GLB_wglShareLists(shareWith->context, record->context);
   }
   (void)GLContext_MakeCurrent(record->dc, record->context);
   return true;
}

// Accepts a record that is zeroed or only partly filled, so it also cleans up after a failed
// GLContext_Create. The context goes before the device context it was made on, and the window is
// only forgotten, not destroyed.
void
GLContext_Release(GLContextRecord *record)
{
   if (record->dc != 0) {
      if (record->context != 0) {
         // Only this record's context is taken off the thread; another one that is current stays
         // so.
         if (GLB_wglGetCurrentContext() == record->context) {
            GLB_wglMakeCurrent(0, 0);
         }
         GLB_wglDeleteContext(record->context);
      }
      PlatGl_ReleaseDC(record->window, record->dc);
   }
   record->dc = 0;
   record->context = 0;
   record->window = 0;
}

bool
GLContext_MakeCurrent(PlatDc dc, PlatGlrc context)
{
   // Spares a needless switch. The comparison looks at the context alone, so dc matters only when
   // a switch is made; a request for no context always goes through to wglMakeCurrent.
   if (GLB_wglGetCurrentContext() == context && context != 0) {
      return true;
   }
   // Once a fault has been recorded, a failing switch is expected and tolerated. Both returns are
   // true, so callers learn nothing from the answer: a failure without a recorded fault ends the
   // process instead.
   if (!GLB_wglMakeCurrent(dc, context) && GLInfo_GetFault() == nullptr) {
      uint32_t err = PlatError_GetLast();
      Log_Message("GL: the context cannot be made current: %s (%u).\n", Err_CodeToText(err), err);
      Panic_ConsoleAbort("ASSERT %s:%d make-current failed\n", __FILE__, __LINE__);
   }
   return true;
}

bool
GLContext_Use(const GLContextRecord *record)
{
   return GLContext_MakeCurrent(record->dc, record->context);
}

void
GLContext_SwapBuffers(const GLContextRecord *record)
{
   // After a recorded fault the driver is left alone and the frame is simply not shown.
   if (GLInfo_GetFault() != nullptr) {
      return;
   }
   PlatGl_SwapBuffers(record->dc);
}

void
GLContext_SizeWindow(const GLContextRecord *record, int32_t width, int32_t height)
{
   PlatWnd_SetPos(record->window, 0, 0, 0, width, height, GL_SIZE_FLAGS);
}

bool
GLPbuffer_CreateContext(const GLContextRecord *source, GLPbufferContext *destination)
{
   int format = 0;
   uint32_t count = 0;
   if (!GLB_wglChoosePixelFormatARB(source->dc, kPbufferAttributes, nullptr, 1, &format, &count)) {
      Log_Message("GL: no pixel-buffer format: %s.\n", Err_LastErrorText());
      return false;
   }
   // The call can succeed with no match; format then holds nothing usable, so it must not be
   // looked at before this test.
   if (count == 0) {
      Log_Message("GL: the driver has no pixel-buffer format.\n");
      return false;
   }
   if (!GLFormatAccelerated(source->dc, format)) {
      Log_Message("GL: the pixel-buffer format is not accelerated.\n");
      return false;
   }
   PlatGlrc context = GLB_wglCreateContext(source->dc);
   if (context == 0) {
      Log_Message("GL: no pixel-buffer context: %s.\n", Err_LastErrorText());
      return false;
   }
   // Stored before sharing is tried, so GLPbuffer_DeleteContext can free the context even when
   // sharing failed after a recorded fault. The earlier failures leave destination untouched.
   destination->context = context;
   destination->format = format;
   // Stricter than GLContext_Create: a context that cannot share with its source aborts the
   // process, unless a fault is already on record.
   if (!GLB_wglShareLists(source->context, context) && GLInfo_GetFault() == nullptr) {
      Panic_ConsoleAbort("ASSERT %s:%d the pixel-buffer context cannot share\n", __FILE__,
                         __LINE__);
   }
   return true;
}

void
GLPbuffer_DeleteContext(GLPbufferContext *destination)
{
   if (destination->context != 0) {
      GLB_wglDeleteContext(destination->context);
   }
   // Zeroed so that a second call does nothing.
   destination->context = 0;
   destination->format = 0;
}

bool
GLPbuffer_MakeCurrent(const GLContextRecord *source, const GLPbufferContext *destination)
{
   // The context is used on the source's device context, so the source record must stay valid as
   // long as this context is in use.
   return GLContext_MakeCurrent(source->dc, destination->context);
}
