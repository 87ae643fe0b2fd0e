/*
 * toviDll_test.cpp --
 *
 *    "tovi.dll" loaded as a client loads it: its exports resolve by name
 *    and work; the library's internal names stay inside it.
 */

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lib/tovi/tovi.h"

namespace {

// Opens the built library with dlopen and checks both sides of its symbol table: public names must
// resolve through dlsym, and the listed internal names must come back null. It then calls one
// export through the pointer it found, so that a resolved name is also shown to work. A new export
// is covered only once its name joins the first list.
TEST(ToviDllTest, ExportsAndNothingElse)
{
   // RTLD_NOW binds undefined functions at load, so a missing dependency fails here and not at
   // some first call.
   void *lib = dlopen(TOVI_DLL, RTLD_NOW | RTLD_LOCAL);
   ASSERT_NE(lib, nullptr) << dlerror();
   for (const char *name :
        {"TOVIEventQueue_InitQueue", "TOVIEventQueue_DestroyQueue", "TOVIEventQueue_Enqueue",
         "TOVIEventQueue_Dequeue", "TOVIEventQueue_DequeueAll", "TOVIEventQueue_QueueLength",
         "TOVIEventQueue_MapQueue", "TOVIUtil_HexArrayToString", "TOVI_Init", "TOVI_Terminate",
         "TOVI_PrepareToDebug", "TOVI_StartDebugging", "TOVI_AttachToProcess",
         "TOVI_IgnoreProcess", "TOVI_GetNextRawEvent", "TOVI_FreeRawEvent",
         "TOVI_AfterLoaderException", "TOVI_Cancel", "TOVI_Kill", "TOVI_Detach",
         "TOVI_SnapshotTake", "TOVI_GetProcInfo", "TOVI_WriteMemory", "TOVI_SetTargetProc",
         "TOVI_SetExecutionDirection", "TOVI_GetExecutionDirection", "TOVI_ExecContinue",
         "TOVI_ExecStep", "TOVI_Interrupt", "TOVI_SetBreakpoint", "TOVI_ClearBreakpoint",
         "TOVI_SetWatchpoint", "TOVI_ClearWatchpoint", "TOVI_ClearAllBreakpoints",
         "TOVI_ClearAllWatchpoints", "TOVI_SetTid", "TOVI_ReadRegister", "TOVI_ReadAllRegisters",
         "TOVI_ReadMemory", "TOVI_GetLoaderBreakpointXIP", "TOVIStub_Connect",
         "TOVIStub_Disconnect", "TOVIStub_IsConnected", "TOVIProxy_CheckLibrary",
         "TOVIProxy_PromptForPasscode",
         "TOVIProxy_Start", "TOVIProxy_Stop"}) {
      EXPECT_NE(dlsym(lib, name), nullptr) << name;
   }
   // EXPECT and not ASSERT, so one run reports every leaked name.
   for (const char *name : {"TOVICommInit", "TOVIRemoteParseEventHeader", "UserMutex_Lock",
                            "RDebugComm_UnmarshalDebugEvent", "TOVIStateSet",
                            "TOVI_GetHighestUserAddress", "TOVI_GetThreadInfo",
                            "TOVIRemHost_MakeAddress", "TOVIStubInit"}) {
      EXPECT_EQ(dlsym(lib, name), nullptr) << name;
   }
   // The cast must repeat the export's real signature, as dlsym returns an untyped pointer.
   auto hex = reinterpret_cast<int (*)(const char *, uint32_t, uint8_t *)>(
      dlsym(lib, "TOVIUtil_HexArrayToString"));
   uint8_t out[2] = {};
   // The count is in output bytes: four hex digits fill two.
   ASSERT_EQ(hex("c0de", 2, out), 0);
   EXPECT_EQ(out[0], 0xc0);
   EXPECT_EQ(out[1], 0xde);
   /* Left loaded: its static objects stay reachable for LeakSanitizer. */
}

} // namespace
