/*
 * glContext.h --
 *
 *    OpenGL windows and contexts of the console: the hidden window of the
 *    3D primary's context, window contexts (double-buffered for the
 *    presenters, sharing objects with the 3D context), pixel-buffer
 *    contexts for the renderer, and the presenters' context on the window
 *    the console's window service gives them.
 *
 *    A GLContextRecord is all zero when not in use; a failed creation
 *    leaves it holding the window only. Main thread only.
 */
#pragma once

#include <cstdint>

#include "platform/platGl.h"
#include "platform/platWindow.h"

struct GLContextRecord {
   PlatHwnd window;
   PlatDc dc;
   PlatGlrc context;
};

struct GLPbufferContext {
   PlatGlrc context;
   int32_t format;
};

/* The window class and title of hidden windows. */
extern const char *const kGLWindowClass;
extern const char *const kGLWindowTitle;

PlatHwnd GLWindow_CreateHidden(PlatHwnd parent);
/* The same hidden window of another class and title (the Direct3D 9 focus window). */
PlatHwnd GLWindow_CreateNamed(PlatHwnd parent, const char *className, const char *title);
bool GLContext_Create(GLContextRecord *record, PlatHwnd window, const GLContextRecord *shareWith,
                      bool doubleBuffered);
void GLContext_Release(GLContextRecord *record);
bool GLContext_MakeCurrent(PlatDc dc, PlatGlrc context);
bool GLContext_Use(const GLContextRecord *record);
void GLContext_SwapBuffers(const GLContextRecord *record);
void GLContext_SizeWindow(const GLContextRecord *record, int32_t width, int32_t height);
bool GLPbuffer_CreateContext(const GLContextRecord *source, GLPbufferContext *destination);
void GLPbuffer_DeleteContext(GLPbufferContext *destination);
bool GLPbuffer_MakeCurrent(const GLContextRecord *source, const GLPbufferContext *destination);
