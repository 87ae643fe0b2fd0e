/*
 * glBind.cpp --
 *
 *    The binding service of the console's OpenGL entry points (see
 *    glBind.h): the entry table, loading and unbinding the two libraries
 *    through the platform's loader, and the fault path of the wrappers.
 */
#include "remote-console/render/glBind.h"

#include "log/log.h"
#include "platform/platDynLib.h"

// Expanded from the same list as GLBindIndex, so an index and its row always agree. Targets are
// null until GLBind_Init runs, which must therefore precede any wrapper call.
GLBindEntry glBindEntries[GLB_INDEX_COUNT] = {
#define GLBIND_ROW(table, name, flags) {#name, nullptr, flags, table, false},
   GLBIND_ENTRIES(GLBIND_ROW)
#undef GLBIND_ROW
};
GLBindTableState glBindTables[2];
thread_local const GLBindEntry *glBindCurrent;

namespace {

struct GLBindLibrary {
   PlatModule module;
   void *defaultTarget;
};
GLBindLibrary glBindLibraries[2];

}  // namespace

uintptr_t
GLBind_DoNothing(void)
{
   return 0;
}

void
GLBind_Init(void)
{
   for (uint32_t t = 0; t < 2; t++) {
      glBindTables[t] = GLBindTableState{};
      glBindLibraries[t].defaultTarget = (void *)&GLBind_DoNothing;
   }
   for (GLBindEntry &e : glBindEntries) {
      e.target = (void *)&GLBind_DoNothing;
      e.bound = false;
   }
}

void
GLBind_SetDefaultTarget(uint32_t table, void *target)
{
   // Remembered as well as applied: bound entries are passed over now and receive this target when
   // GLBind_Unbind releases them.
   glBindLibraries[table].defaultTarget = target;
   for (GLBindEntry &e : glBindEntries) {
      if (e.table == table && !e.bound) {
         e.target = target;
      }
   }
}

bool
GLBind_Load(uint32_t table, const char *library)
{
   // A failed load returns before anything is changed, so the table keeps its earlier library and
   // targets.
   PlatModule module = PlatDynLib_Load(library);
   if (module == nullptr) {
      Log_Warning("GL: the library \"%s\" cannot be loaded (error %u).\n", library,
                  PlatError_GetLast());
      return false;
   }
   if (glBindLibraries[table].module != nullptr) {
      PlatDynLib_Free(glBindLibraries[table].module);
   }
   glBindLibraries[table].module = module;
   for (GLBindEntry &e : glBindEntries) {
      // An entry given its own routine by GLBind_SetEntry counts as bound and is not replaced by
      // the library's.
      if (e.table != table || e.bound) {
         continue;
      }
      // A name the library does not export stays on the default target, and the load still
      // succeeds.
      if (void *address = PlatDynLib_GetProc(module, e.name)) {
         e.target = address;
         e.bound = true;
      }
   }
   return true;
}

void
GLBind_Unbind(uint32_t table)
{
   // Targets are moved away before the library is freed, so no entry is left pointing into
   // unloaded code. Entries set by GLBind_SetEntry are reset too.
   for (GLBindEntry &e : glBindEntries) {
      if (e.table == table) {
         e.bound = false;
         e.target = glBindLibraries[table].defaultTarget;
      }
   }
   if (glBindLibraries[table].module != nullptr) {
      PlatDynLib_Free(glBindLibraries[table].module);
      glBindLibraries[table].module = nullptr;
   }
}

void
GLBind_SetTrace(uint32_t table, GLBindTraceFn trace)
{
   glBindTables[table].trace = trace;
}

bool
GLBind_SetFaultHandler(uint32_t table, GLBindFaultFn handler)
{
   // Removing a handler needs no guard. If the guard cannot be installed, the previous handler
   // stays in place.
   if (handler != nullptr && !PlatCpu_InstallFaultGuard()) {
      return false;
   }
   glBindTables[table].fault = handler;
   return true;
}

void
GLBind_SetEntry(const char *name, void *target)
{
   if (GLBindEntry *e = GLBind_Find(name)) {
      e->target = target;
      // Marking it bound protects the routine from later default-target changes and loads, until
      // the table is unbound. An unknown name is ignored.
      e->bound = true;
   }
}

GLBindEntry *
GLBind_Entry(uint32_t index)
{
   return index < GLB_INDEX_COUNT ? &glBindEntries[index] : nullptr;
}

GLBindEntry *
GLBind_Find(const char *name)
{
   for (GLBindEntry &e : glBindEntries) {
      if (strcmp(e.name, name) == 0) {
         return &e;
      }
   }
   return nullptr;
}

const GLBindEntry *
GLBind_CurrentEntry(void)
{
   return glBindCurrent;
}

void
GLBind_OnFault(const GLBindEntry *entry, const PlatCpuGuardFrame *frame)
{
   GLBindFaultFn handler = glBindTables[entry->table].fault;
   // Disposition starts at 1, so the process ends unless a handler clears it; with no handler,
   // every fault is fatal. When this returns, the wrapper answers 0.
   GLFaultInfo info = {entry->name, &frame->code, 1, frame->address, (uintptr_t)frame->signo};
   if (handler != nullptr) {
      handler(&info);
   }
   if (info.disposition != 0) {
      Log_Warning("GL: a fault in %s was not handled; the process ends.\n", entry->name);
      abort();
   }
}
