/*
 * qorEntry.cpp --
 *
 *    The entry of pelqar-qor: installs the process's own panic and the
 *    core-dump exception filter and hands the (already UTF-8) argument
 *    vector to Main. A refused machine root ends it first, untouched (the
 *    line that names it, exit 1).
 */
#include "coreDump/coreDump.h"
#include "platform/platRoot.h"
#include "qor/startup/qorMain.h"
#include "qor/qorPanic.h"

int
main(int argc, char **argv)
{
   if (PlatRoot_Refused()) {
      return 1;
   }
   Main_InstallPanic();
   CoreDump_SetExceptionFilter();
   Main(argc, argv);
}
