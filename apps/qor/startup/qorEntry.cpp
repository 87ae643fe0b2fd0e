/*
 * qorEntry.cpp --
 *
 *    The entry of pelqar-qor: installs the process's own panic and the
 *    core-dump exception filter and hands the (already UTF-8) argument
 *    vector to Main.
 */
#include "coreDump/coreDump.h"
#include "qor/startup/qorMain.h"
#include "qor/qorPanic.h"

int
main(int argc, char **argv)
{
   Main_InstallPanic();
   CoreDump_SetExceptionFilter();
   Main(argc, argv);
}
