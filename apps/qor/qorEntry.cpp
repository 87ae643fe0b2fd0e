/*
 * qorEntry.cpp --
 *
 *    The entry of pelqar-qor: installs the core-dump exception filter and
 *    hands the (already UTF-8) argument vector to Main.
 */
#include "coreDump/coreDump.h"
#include "qor/qorMain.h"

int
main(int argc, char **argv)
{
   CoreDump_SetExceptionFilter();
   Main(argc, argv);
}
