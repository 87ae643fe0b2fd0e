/*
 * objSvc.cpp --
 *
 *    This host's object services (see objSvc.h): answers stored by tests
 *    in the services' key, every call logged.
 */
#include "configcli64/objSvc.h"
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

#include <cstdlib>

namespace {

int32_t
ObjSvcRelease(const char16_t *keyPath, int32_t flag, int32_t one)
{
   char *path = Cli_Narrow(keyPath);
   CliLog_Print(CLILOG_DETAIL, "service operation release(\"%s\", %d, %d)", path, flag, one);
   free(path);
   return 1;
}

const ObjSvc objSvcTable = {
   ObjSvcRelease,
};

}  // namespace

const ObjSvc *
ObjSvc_Get(void)
{
   return &objSvcTable;
}
