/*
 * remoteDisplayVmdb.cpp --
 *
 *    The display back end's publications of the remote display into the
 *    VM's VMDB tree: each attached client as an element of
 *    "qor/connections/#" (its user, address, source and time), and the
 *    server's state under "mks/vnc/" (running, port, address, last
 *    error). Without a VMDB database (a process or test that has none)
 *    nothing is published.
 */
#include "qor/remoteDisplay/rfbSession.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/log.h"
#include "qor/remoteDisplay/remoteDisplay.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

/* A context at the VM's root, or NULL (logged once per call site's failure). */
static VmdbCtx *
RemoteDisplayVmdbCtx(void)
{
   if (VmVmdb_GetDb() == nullptr) {
      return nullptr;
   }
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      Log_Message("Display: no VMDB context for the remote display: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
      return nullptr;
   }
   return ctx;
}

char *
RemoteDisplay_PublishClient(const char *user, const char *peer, int mode)
{
   VmdbCtx *ctx = RemoteDisplayVmdbCtx();
   if (ctx == nullptr) {
      return nullptr;
   }
   char element[512] = {0};
   VmdbError rc = Vmdb_NewArrayIndex(ctx, "qor/connections/#", element);
   if (rc >= 0) {
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      const char *source = mode == REMOTEDISPLAY_MODE_PORT ? "vncport" : "authd";
      if ((rc = Vmdb_Set(ctx, (e + "username").c_str(), user)) >= 0 &&
          (rc = Vmdb_Set(ctx, (e + "ipAddress").c_str(), peer)) >= 0 &&
          (rc = Vmdb_Set(ctx, (e + "source").c_str(), source)) >= 0) {
         rc = Vmdb_Set(ctx, (e + "connectedTime").c_str(),
                       std::to_string((long long)time(nullptr)).c_str());
      }
      if (rc < 0) {
         Vmdb_Unset(ctx, e.c_str());
      }
   }
   Vmdb_FreeCtx(ctx);
   if (rc < 0) {
      Log_Message("Display: the client %s is not published: %s (%d).\n", peer,
                  Vmdb_GetErrorText(rc), rc);
      return nullptr;
   }
   return strdup(element);
}

void
RemoteDisplay_UnpublishClient(const char *path)
{
   VmdbCtx *ctx = RemoteDisplayVmdbCtx();
   if (ctx == nullptr) {
      return;
   }
   VmdbError rc = Vmdb_Unset(ctx, path);
   if (rc < 0) {
      Log_Message("Display: the client element %s stays: %s (%d).\n", path,
                  Vmdb_GetErrorText(rc), rc);
   }
   Vmdb_FreeCtx(ctx);
}

void
RemoteDisplay_PublishClientStamp(const char *path, uint64_t stamp)
{
   VmdbCtx *ctx = RemoteDisplayVmdbCtx();
   if (ctx == nullptr) {
      return;
   }
   std::string e = path;
   if (e.back() != '/') {
      e += '/';
   }
   (void)Vmdb_Set(ctx, (e + "lastInputTime").c_str(), std::to_string(stamp).c_str());
   Vmdb_FreeCtx(ctx);
}

void
RemoteDisplay_PublishEnabled(bool enabled)
{
   Log_Message("Display: remote clients are %saccepted.\n", enabled ? "" : "no longer ");
}

void
RemoteDisplay_PublishState(void)
{
   VmdbCtx *ctx = RemoteDisplayVmdbCtx();
   if (ctx == nullptr) {
      return;
   }
   RemoteDisplayConfig config;
   int lastError = 0;
   bool running = RemoteDisplay_GetConfig(&config, &lastError);
   VmdbError rc = Vmdb_Set(ctx, "mks/vnc/enabled", running ? "1" : "0");
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "mks/vnc/port", std::to_string(config.port).c_str());
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "mks/vnc/ip", config.listenAddress);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "mks/vnc/lastError", std::to_string(lastError).c_str());
   }
   explicit_bzero(&config, sizeof config);
   if (rc < 0) {
      Log_Message("Display: the remote display state is not published: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
   }
   Vmdb_FreeCtx(ctx);
}
