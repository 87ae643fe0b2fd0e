/*
 * report.cpp --
 *
 *    The diagnostic report: the objects' information to the log, then
 *    the tool's flags, every object's addresses and the two services'
 *    dumps appended to the report file (made when absent, never
 *    truncated).
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/objSvc.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/crt.h"
#include "platform/platPath.h"

namespace {

const char *
Word(int32_t on)
{
   return on ? CLI_WORD_YES : CLI_WORD_NO;
}

}  // namespace

int32_t
Cmd_WriteReport(const CmdNode *, char *)
{
   char16_t path[CLI_PATH_CHARS] = {};
   if (Cli_ExpandPath(CLI_REPORT_FILE, path, CLI_PATH_CHARS) == 0) {
      CliLog_Print(CLILOG_ERROR, "cannot expand \"%s\"", CLI_REPORT_FILE);
      return 0;
   }
   Cli_EnsureDataDir();
   char *narrow = Cli_Narrow(path);
   char *host = PlatPath_ToHost(narrow);
   free(narrow);
   int fd = host != nullptr ? PlatCrt_Open(host, CRT_O_WRONLY | CRT_O_APPEND | CRT_O_CREAT, 0644)
                            : -1;
   if (fd < 0) {
      CliLog_Print(CLILOG_ERROR, "cannot open the report \"%s\"", host != nullptr ? host : "");
      free(host);
      return 0;
   }
   free(host);
   const ObjSvc *svc = ObjSvc_Get();

   for (int i = 0; i < CLI_OBJECT_COUNT; i++) {
      char name[20];
      Cfg_ObjectName(i, name, sizeof name);
      ObjSvcObjectInfo info = {};
      if (svc->objectInfo(name, &info)) {
         CliLog_Print(CLILOG_OUTPUT, "%s %s %s %s %s", name, Word(info.flags[0]),
                      Word(info.flags[1]), Word(info.flags[2]), Word(info.flags[3]));
      } else {
         CliLog_Print(CLILOG_OUTPUT, "%s: no information", name);
      }
   }
   static const ObjSvcLookup lookups[6] = {
      {{1, 0, 0, 0}}, {{0, 1, 0, 0}}, {{0, 0, 1, 0}}, {{0, 0, 0, 1}}, {{1, 1, 0, 0}}, {{0, 0, 1, 1}},
   };
   for (const ObjSvcLookup &l : lookups) {
      ObjSvcLookup lookup = l;
      char adapter[20] = {};
      if (svc->lookupAdapter(adapter, &lookup, sizeof adapter)) {
         adapter[sizeof adapter - 1] = '\0';
         CliLog_Print(CLILOG_OUTPUT, "adapter %s", adapter);
      } else {
         CliLog_Print(CLILOG_OUTPUT, "no adapter for %d %d %d %d", l.selector[0], l.selector[1],
                      l.selector[2], l.selector[3]);
      }
   }

   svc->opSink(76, fd);
   if (svc->check()) {
      CliLog_PrintTo(CLILOG_OUTPUT, fd, "check passed");
   } else {
      CliLog_PrintTo(CLILOG_ERROR, fd, "check failed");
   }
   CliLog_PrintTo(CLILOG_OUTPUT, fd, "configuration report");
   CliLog_PrintTo(CLILOG_OUTPUT, fd, "tool flags");
   CliLog_PrintTo(CLILOG_OUTPUT, fd, "%s %s", CLI_VALUE_FLAG5, Word(Cfg_GetFlag5()));
   CliLog_PrintTo(CLILOG_OUTPUT, fd, "%s %s", CLI_VALUE_FLAG4, Word(Cfg_GetFlag4()));
   CliLog_PrintTo(CLILOG_OUTPUT, fd, "%s %s", CLI_VALUE_FLAG3, Word(Cfg_GetFlag3()));
   CliLog_PrintTo(CLILOG_OUTPUT, fd, "%s %s", CLI_VALUE_FLAG2, Word(Cfg_GetFlag2()));

   for (int i = 0; i < CLI_OBJECT_COUNT; i++) {
      char name[CLI_OBJECT_NAME_CHARS];
      Cfg_ObjectName(i, name, sizeof name);
      CliLog_PrintTo(CLILOG_OUTPUT, fd, "object %s", name);
      CliLog_PrintTo(CLILOG_OUTPUT, fd, "addresses");
      Obj_PrintAddressLine(name, fd);
      Obj_PrintHostLine(name, fd);
   }
   Dump_ServiceCState(fd);
   Dump_AllServiceB(fd);
   Dump_AllServiceA(fd);
   svc->opSink(75, fd);
   svc->opSink(87, fd);
   close(fd);
   return 1;
}
