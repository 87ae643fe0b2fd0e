/*
 * rcCompanion.cpp --
 *
 *    The test plug-in's companion library: each entry writes a line
 *    through the host's log function ("Companion: ..."), which lands in
 *    the console's log.
 */
#include <string>

#include "remote-console/plugin/rcPluginAbi.h"

namespace {

RcHostLogFn hostLog;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void
RcCompanion_Init(RcHostLogFn log, RcHostLogFn warning, RcHostRunFn run)
{
   hostLog = log;
   hostLog("Companion: init (%s, %s).\n", warning != nullptr ? "warning" : "-",
           run != nullptr ? "run" : "-");
}

__attribute__((visibility("default"))) void
RcCompanion_Shutdown(void)
{
   hostLog("Companion: shutdown.\n");
}

__attribute__((visibility("default"))) void
RcCompanion_Leave(void)
{
   hostLog("Companion: leave.\n");
}

__attribute__((visibility("default"))) void
RcCompanion_Clipboard(const RcCompanionClipboard *text)
{
   hostLog("Companion: clipboard kind %u, %u bytes \"%.*s\".\n", text->kind, text->length,
           (int)text->length, text->text);
}

}  // extern "C"
