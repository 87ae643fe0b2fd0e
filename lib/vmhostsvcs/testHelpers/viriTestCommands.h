/*
 * viriTestCommands.h --
 *
 *    Test support: four test commands registered below a command root
 *    (a test area of the host, "util/viriTest/", shaped like the disk
 *    area but apart from the host services' own commands), answering as
 *    their "in/file" says. Header only.
 *
 *       getDiskInfo (synchronous)         "done", "error" (-6 "bad disk 7"),
 *                                         "progress" (30, "copying", then the
 *                                         same text again, which writes nothing)
 *       cloneDisk (asynchronous)          waits for a permit, then done
 *       getDiskSpaceForClone (async)      its stack size in out/bytesNeeded
 *       renameDisk (synchronous, as the writer) its user's name in in/vmPath
 */
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/platAccessControl.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "vmhostsvcs/viriCmd.h"

/* What the test commands share with the test. */
struct ViriTestHandlers {
   std::atomic<int> syncCalls{0};   /* runs of getDiskInfo */
   std::atomic<int> started{0};     /* runs of cloneDisk */
   std::mutex lock;
   std::condition_variable cv;
   int permits = 0;

   void Release(int n)
   {
      std::lock_guard<std::mutex> g(lock);
      permits += n;
      cv.notify_all();
   }
   void Wait()
   {
      std::unique_lock<std::mutex> g(lock);
      cv.wait(g, [&] { return permits > 0; });
      permits--;
   }
};
inline ViriTestHandlers *viriTestHandlers;

inline std::string
ViriTestArg(VmdbCtx *ctx, const char *name)
{
   char value[256] = "";
   Vmdb_Get(ctx, name, value, sizeof value);
   return value;
}

inline void
ViriTestSync(VmdbCtx *ctx, const char *opPath)
{
   viriTestHandlers->syncCalls++;
   std::string mode = ViriTestArg(ctx, "in/file");
   if (mode == "done") {
      VIRICmdSetDone(ctx, opPath);
   } else if (mode == "error") {
      VIRICmdSetError(ctx, opPath, VMDB_E_INVALID_ARG, "bad disk %d", 7);
   } else if (mode == "progress") {
      VIRICmdSetProgress(ctx, opPath, 30);
      VIRICmdSetProgressText(ctx, opPath, "copying");
      VIRICmdSetStatus(-1, ctx, opPath, VIRI_CMD_PROGRESS, 0, "copying");   /* no change */
   }
}

inline void
ViriTestBarrier(VmdbCtx *ctx, const char *opPath)
{
   viriTestHandlers->started++;
   viriTestHandlers->Wait();
   VIRICmdSetDone(ctx, opPath);
}

inline void
ViriTestStack(VmdbCtx *ctx, const char *opPath)
{
   pthread_attr_t attr;
   size_t size = 0;
   if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
   }
   Vmdb_SetInt64(ctx, "out/bytesNeeded", (int64_t)size);
   VIRICmdSetDone(ctx, opPath);
}

inline void
ViriTestUser(VmdbCtx *ctx, const char *opPath)
{
   char *name = nullptr;
   PlatToken *token = nullptr;
   VmdbError err = VIRICmdGetUser(ctx, opPath, &name, &token);
   if (err >= 0) {
      Vmdb_Set(ctx, "in/vmPath", name);
      VIRICmdSetDone(ctx, opPath);
   } else {
      VIRICmdReportResult(nullptr, opPath, err, ctx);
   }
   free(name);
   if (token != nullptr) {
      PlatAccess_CloseToken(token);
   }
}

/*
 * Declares the test area below the host node hostPath ("/host2/#.../",
 * its schema the disk area's) and answers its command root.
 */
inline std::string
ViriTest_DeclareRoot(VmdbDb *db, const std::string &hostPath)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "viriTestCommands.h", VMDB_PERM_READ);
   snprintf(d.basePath, sizeof d.basePath, "/host2/#/util/");
   VmdbSchemaDecl_Node(&d, __LINE__, "viriTest", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclareDiskUtilCmds(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   EXPECT_GE(VmdbSchemaDecl_End(&d, "viriTestCommands.h", __LINE__), 0);
   return hostPath + "util/viriTest/";
}

/* Registers the four commands below root (a command root ending in '/'). */
inline void
ViriTest_RegisterCommands(VIRICmdRegistry *reg, const std::string &root)
{
   ASSERT_EQ(VIRICmd_RegisterSimple(reg, (root + "cmd/##/op/getDiskInfo").c_str(), ViriTestSync,
                                    false, false), 0);
   ASSERT_EQ(VIRICmd_RegisterSimple(reg, (root + "cmd/##/op/cloneDisk").c_str(),
                                    ViriTestBarrier, false, true), 0);
   ASSERT_EQ(VIRICmd_RegisterSimple(reg, (root + "cmd/##/op/getDiskSpaceForClone").c_str(),
                                    ViriTestStack, false, true), 0);
   ASSERT_EQ(VIRICmd_RegisterSimple(reg, (root + "cmd/##/op/renameDisk").c_str(), ViriTestUser,
                                    true, false), 0);
}
