/*
 * bootstrapperEntry.cpp --
 *
 *    The installer program: the host's entry installs the browser engine's
 *    page host for the HTML dialog, takes the stop signals
 *    (stopSignals.h) and hands over to wWinMain, whose result is the exit
 *    code.
 */
#include "bootstrapper/html/webkitPageHost.h"
#include "bootstrapper/stopSignals.h"
#include "bootstrapper/wWinMain.h"

int
main()
{
   StartStopSignalThread();
   SetHtmlPageHostFactory(CreateWebKitPageHost);
   return wWinMain(nullptr, nullptr, nullptr, 1);
}
