/*
 * moduleTable.cpp --
 *
 *    The module table of the VM process (see moduleTable.h). Its entries are
 *    the modules that have start or exit work of their own.
 */
#include "qor/moduleTable.h"

#include "log/log.h"
#include "qor/vmVmdb.h"
#include "user/msg.h"

// Not const, because the start and exit passes write each entry's initialized mark. The entry with
// a null name must stay last, as both passes find the end by it.
static MainModule mainModuleTable[] = {
   {"vmdbCallbacks", VmVmdb_RegisterRequestCallbacks, VmVmdb_UnregisterRequestCallbacks, false},
   {nullptr, nullptr, nullptr, false},
};

static MainModule *moduleTable = mainModuleTable;

// The marks live in the entries, so modules started from the old table are not stopped by
// ModuleTable_Exit until that table is put back.
MainModule *
ModuleTable_Replace(MainModule *table)
{
   MainModule *previous = moduleTable;
   moduleTable = table;
   return previous;
}

bool
Main_InitModules(void)
{
   for (MainModule *m = moduleTable; m->name != nullptr; m++) {
      if (m->init != nullptr && !m->init()) {
         if (Msg_HasPending()) {
            Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.module.initFailed)The module \"%s\" could not "
                        "start.", m->name);
         } else {
            Log_Message("QOR: the module \"%s\" could not start.\n", m->name);
         }
         // Stepping back before the call leaves out the failed module's own exit: if entry 2
         // fails, the exits of 1 and then 0 run. With entry 0 failing, none does.
         while (m != moduleTable) {
            m--;
            if (m->exit != nullptr) {
               m->exit();
            }
            m->initialized = false;
         }
         return false;
      }
      m->initialized = true;
   }
   return true;
}

void
ModuleTable_Exit(void)
{
   MainModule *end = moduleTable;
   while (end->name != nullptr) {
      end++;
   }
   while (end != moduleTable) {
      end--;
      if (end->initialized && end->exit != nullptr) {
         end->exit();
      }
      // Clearing the mark makes a second call skip this module's exit.
      end->initialized = false;
   }
}
