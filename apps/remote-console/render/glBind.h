/*
 * glBind.h --
 *
 *    The binding service of the console's OpenGL calls: two tables of
 *    entry points, the first bound from the OpenGL library (the gl and
 *    wgl entry points), the second from the utility library. Each entry
 *    has a name, the target its callers call and a flag word (bit 0: the
 *    trace's error test skips it). A table has a default target (run by
 *    every entry that is not bound), an optional trace callback and an
 *    optional fault handler.
 *
 *    Callers reach an entry through its guard wrapper, GLB_<name>(...),
 *    which has the entry's own signature: with a fault handler installed
 *    the call runs inside the platform's persistent fault guard (a
 *    sigsetjmp and a per-thread frame; no system call); a fault in the
 *    driver, or the software exception the unbound-entry routine raises,
 *    ends the call, the handler is told, and the wrapper answers 0. With
 *    a trace callback the callback runs the call.
 *
 *    Main thread only (the trace asserts it); the tables are process-global.
 */
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/platCpu.h"
#include "platform/platGl.h"

/* The window-system calls' signatures (they are reached only through the tables). */
PlatGlrc wglCreateContext(PlatDc dc);
int wglDeleteContext(PlatGlrc rc);
PlatGlrc wglGetCurrentContext(void);
int wglMakeCurrent(PlatDc dc, PlatGlrc rc);
int wglShareLists(PlatGlrc from, PlatGlrc to);
int wglChoosePixelFormatARB(PlatDc dc, const int *intAttributes, const float *floatAttributes,
                            uint32_t maxFormats, int *formats, uint32_t *count);
const char *wglGetExtensionsStringEXT(void);

enum : uint32_t {
   GLBIND_TABLE_GL = 0,
   GLBIND_TABLE_GLU = 1,
   GLBIND_SKIP_ERROR_TEST = 0x1,
};

/* X(table, name, flags): every entry point, in table order. */
#define GLBIND_ENTRIES(X)                                                                   \
   X(0, wglCreateContext, 0) X(0, wglDeleteContext, 0) X(0, wglGetCurrentContext, 1)       \
   X(0, wglMakeCurrent, 0) X(0, wglShareLists, 0) X(0, wglChoosePixelFormatARB, 0)         \
   X(0, wglGetExtensionsStringEXT, 0) X(0, glGetString, 0) X(0, glGetError, 1)              \
   X(0, glGetIntegerv, 0) X(0, glGetTexLevelParameteriv, 0) X(0, glEnable, 0)               \
   X(0, glDisable, 0) X(0, glViewport, 0) X(0, glMatrixMode, 0) X(0, glLoadIdentity, 0)    \
   X(0, glOrtho, 0) X(0, glDepthRange, 0) X(0, glDepthFunc, 0) X(0, glDepthMask, 0)        \
   X(0, glStencilMask, 0) X(0, glColorMask, 0) X(0, glBlendFunc, 0) X(0, glLogicOp, 0)     \
   X(0, glTexEnvi, 0) X(0, glPushAttrib, 0) X(0, glPopAttrib, 0) X(0, glDrawBuffer, 0)     \
   X(0, glClear, 0) X(0, glClearColor, 0) X(0, glFlush, 0) X(0, glFinish, 0)               \
   X(0, glGenTextures, 0) X(0, glDeleteTextures, 0) X(0, glBindTexture, 0)                 \
   X(0, glTexImage2D, 0) X(0, glTexSubImage2D, 0) X(0, glTexParameteri, 0)                 \
   X(0, glActiveTextureARB, 0) X(0, glClientActiveTextureARB, 0) X(0, glPixelStorei, 0)    \
   X(0, glPixelZoom, 0) X(0, glRasterPos2i, 0) X(0, glWindowPos2i, 0) X(0, glBitmap, 0)    \
   X(0, glDrawPixels, 0) X(0, glReadPixels, 0) X(0, glGenBuffersARB, 0)                    \
   X(0, glDeleteBuffersARB, 0) X(0, glBindBufferARB, 0) X(0, glBufferDataARB, 0)           \
   X(0, glBufferSubDataARB, 0) X(0, glBegin, 0) X(0, glEnd, 0) X(0, glTexCoord2f, 0)       \
   X(0, glVertex2f, 0) X(0, glEnableClientState, 0) X(0, glDisableClientState, 0)          \
   X(0, glVertexPointer, 0) X(0, glTexCoordPointer, 0) X(0, glDrawArrays, 0)               \
   X(0, glCreateShaderObjectARB, 0) X(0, glShaderSourceARB, 0) X(0, glCompileShaderARB, 0) \
   X(0, glCreateProgramObjectARB, 0) X(0, glAttachObjectARB, 0) X(0, glLinkProgramARB, 0)  \
   X(0, glUseProgramObjectARB, 0) X(0, glDeleteObjectARB, 0)                               \
   X(0, glGetObjectParameterivARB, 0) X(0, glGetInfoLogARB, 0)                             \
   X(0, glGetUniformLocationARB, 0) X(0, glUniform1iARB, 0) X(0, glUniform4fARB, 0)        \
   X(1, gluErrorString, 1)

enum GLBindIndex : uint32_t {
#define GLBIND_INDEX(table, name, flags) GLB_INDEX_##name,
   GLBIND_ENTRIES(GLBIND_INDEX)
#undef GLBIND_INDEX
   GLB_INDEX_COUNT
};

struct GLBindEntry {
   const char *name;
   void *target;          /* what callers call: the bound address or a default target */
   uint32_t flags;
   uint32_t table;
   bool bound;
};

/* The per-call record a trace callback gets. */
struct GLBindCall {
   const GLBindEntry *entry;
   uintptr_t result;
   uintptr_t args[4];
};

/* What a fault handler gets; clearing disposition lets execution go on after the call. */
struct GLFaultInfo {
   const char *name;
   const uint32_t *code;
   uint32_t disposition;
   uintptr_t detail1;     /* the faulting address (0 for a raised code) */
   uintptr_t detail2;     /* the signal (0 for a raised code) */
};

typedef void (*GLBindPerformFn)(void *closure, GLBindCall *call);
typedef void (*GLBindTraceFn)(GLBindCall *call, GLBindPerformFn perform, void *closure);
typedef void (*GLBindFaultFn)(GLFaultInfo *info);

/* The service's set-up: every entry unbound, at the unbound-entry routine; no trace or handler. */
void GLBind_Init(void);
/* Loads the library of table and binds its entries; false (error logged) when it cannot be loaded. */
bool GLBind_Load(uint32_t table, const char *library);
/* Unbinds every entry of table and frees its library. */
void GLBind_Unbind(uint32_t table);
void GLBind_SetDefaultTarget(uint32_t table, void *target);
void GLBind_SetTrace(uint32_t table, GLBindTraceFn trace);
/* false when the fault guard cannot be installed (handler NULL: none). */
bool GLBind_SetFaultHandler(uint32_t table, GLBindFaultFn handler);
/* Binds one entry to a routine of ours (the do-nothing entry, tests' entries). */
void GLBind_SetEntry(const char *name, void *target);
GLBindEntry *GLBind_Entry(uint32_t index);
GLBindEntry *GLBind_Find(const char *name);
/* The entry a call of this thread is running (for the unbound-entry routine). */
const GLBindEntry *GLBind_CurrentEntry(void);
/* The do-nothing routine: answers 0. */
uintptr_t GLBind_DoNothing(void);

/* ---- the wrappers' machinery ---- */

struct GLBindTableState {
   GLBindTraceFn trace;
   GLBindFaultFn fault;
};
extern GLBindEntry glBindEntries[GLB_INDEX_COUNT];
extern GLBindTableState glBindTables[2];
extern thread_local const GLBindEntry *glBindCurrent;

/* A guarded call ended by a fault: tells the table's handler. */
void GLBind_OnFault(const GLBindEntry *entry, const PlatCpuGuardFrame *frame);

template <typename T>
inline uintptr_t
GLBindWord(T value)
{
   if constexpr (std::is_pointer_v<T>) {
      return (uintptr_t)value;
   } else if constexpr (std::is_floating_point_v<T>) {
      uint64_t bits = 0;
      memcpy(&bits, &value, sizeof value);
      return (uintptr_t)bits;
   } else {
      return (uintptr_t)value;
   }
}

template <typename F>
struct GLBindSig;

template <typename R, typename... A>
struct GLBindSig<R (*)(A...)> {
   static R Guarded(uint32_t index, A... args)
   {
      GLBindEntry *e = &glBindEntries[index];
      using Fn = R (*)(A...);
      Fn fn = reinterpret_cast<Fn>(e->target);
      glBindCurrent = e;
      if (glBindTables[e->table].fault == nullptr) {
         return fn(args...);
      }
      PlatCpuGuardFrame frame;
      PlatCpu_PushGuard(&frame);
      if (sigsetjmp(frame.jump, 0) == 0) {
         if constexpr (std::is_void_v<R>) {
            fn(args...);
            PlatCpu_PopGuard(&frame);
            return;
         } else {
            R r = fn(args...);
            PlatCpu_PopGuard(&frame);
            return r;
         }
      }
      GLBind_OnFault(e, &frame);
      if constexpr (!std::is_void_v<R>) {
         return R{};
      }
   }

   template <uint32_t I>
   static R Call(A... args)
   {
      GLBindTraceFn trace = glBindTables[glBindEntries[I].table].trace;
      if (trace == nullptr) {
         return Guarded(I, args...);
      }
      GLBindCall call = {&glBindEntries[I], 0, {0, 0, 0, 0}};
      uintptr_t words[] = {GLBindWord(args)..., 0, 0, 0, 0};
      memcpy(call.args, words, sizeof call.args);
      if constexpr (std::is_void_v<R>) {
         auto run = [&]() { Guarded(I, args...); };
         trace(&call, [](void *c, GLBindCall *) { (*static_cast<decltype(run) *>(c))(); }, &run);
      } else {
         R result{};
         auto run = [&](GLBindCall *record) {
            result = Guarded(I, args...);
            record->result = GLBindWord(result);
         };
         trace(&call, [](void *c, GLBindCall *record) { (*static_cast<decltype(run) *>(c))(record); },
               &run);
         return result;
      }
   }
};

#define GLBIND_WRAPPER(table, name, flags)                                                  \
   [[maybe_unused]] static constexpr auto GLB_##name =                                      \
      &GLBindSig<decltype(&::name)>::template Call<GLB_INDEX_##name>;
GLBIND_ENTRIES(GLBIND_WRAPPER)
#undef GLBIND_WRAPPER
