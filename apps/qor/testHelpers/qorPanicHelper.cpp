/*
 * qorPanicHelper.cpp --
 *
 *    A program for the panic tests: installs the VM process's panic, logs
 *    to the file named by its second argument and panics as its first
 *    argument says: "first" once, "nested" again from the panic's hook.
 */
#include "log/log.h"
#include "misc/panic.h"
#include "qor/qorPanic.h"
#include "thread/vthread.h"

#include <cstring>

static void
PanicAgain(bool before)
{
   if (before) {
      Panic("second panic from the hook\n");
   }
}

int
main(int argc, char **argv)
{
   Main_InstallPanic();
   VThread_Init(0, "qor");
   if (argc < 3 || !Log_Init(argv[2], nullptr, nullptr, "qorPanicHelper", "1")) {
      return 2;
   }
   Panic_SetCoreDumpOnPanic(false);
   if (strcmp(argv[1], "nested") == 0) {
      Panic_SetHook(PanicAgain);
   }
   Panic("first panic %d\n", 42);
}
