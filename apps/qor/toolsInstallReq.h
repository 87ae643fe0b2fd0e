/*
 * toolsInstallReq.h --
 *
 *    A request to install or upgrade the guest tools, as the guest tools
 *    service (qor/tools/toolsInstall.h) takes it from its requesters.
 */
#pragma once

#include <cstdint>

/* Called once when the installation a request started ends. */
typedef void (*ToolsInstallDoneFn)(int32_t error, void *data);

struct ToolsInstallRequest {
   const char *upgradeArgs;   /* the upgrader's arguments; NULL none */
   ToolsInstallDoneFn done;   /* NULL none */
   void *doneData;
   const char *imagePath;     /* NULL or "": the guest's default image */
   bool automatic;            /* the automatic way */
};
