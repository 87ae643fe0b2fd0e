/*
 * toviDoubleTest.h --
 *
 *    The tests' view of the implementation-library double: installed as
 *    the automation wrapper's development library (a "rux.dll" link in a
 *    temporary directory named by RUX_WRAPPER_DEV_DIRECTORY), loaded a
 *    second time by name to reach its scripting exports.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platDynLib.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "testsupport/tempRoot.h"

struct ToviDouble {
   TempRoot *root = nullptr;
   PlatModule module{};
   RuxImplDoubleScriptStubReplyFn script = nullptr;
   RuxImplDoubleScriptStubReplyFn scriptLive = nullptr;
   RuxImplDoubleTakeStubCommandsFn take = nullptr;
   RuxImplDoubleTakeTraceFn trace = nullptr;
   RuxImplDoubleResetStubFn reset = nullptr;
   RuxImplDoublePushStubEventFn push = nullptr;
   RuxImplDoubleJoinStubPushersFn join = nullptr;
   RuxImplDoubleCallCountFn calls = nullptr;
   /* The scripted recording with checkpoints and its replay. */
   RuxImplDoubleAddSnapshotFn addSnapshot = nullptr;
   RuxImplDoubleRecordEventFn recordEvent = nullptr;
   RuxImplDoubleSetReplayPositionFn setReplayPosition = nullptr;
   RuxImplDoubleFailBeginReplayFn failBeginReplay = nullptr;
   RuxImplDoubleHoldBeginReplayFn holdBeginReplay = nullptr;
   RuxImplDoubleBeginReplayWaitingFn beginReplayWaiting = nullptr;
   RuxImplDoubleResetReplayFn resetReplay = nullptr;

   /* Installs and resolves; call with ASSERT_NO_FATAL_FAILURE. */
   void Install()
   {
      root = new TempRoot;
      std::string dev = root->path("dev");
      mkdir(dev.c_str(), 0755);
      ASSERT_EQ(symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()), 0);
      setenv("RUX_WRAPPER_DEV_DIRECTORY", dev.c_str(), 1);
      module = PlatDynLib_Load(RUX_IMPL_DOUBLE);
      ASSERT_NE(module, nullptr);
      Resolve(&script, "RuxImplDouble_ScriptStubReply");
      Resolve(&scriptLive, "RuxImplDouble_ScriptStubLiveReply");
      Resolve(&take, "RuxImplDouble_TakeStubCommands");
      Resolve(&trace, "RuxImplDouble_TakeTrace");
      Resolve(&reset, "RuxImplDouble_ResetStub");
      Resolve(&push, "RuxImplDouble_PushStubEvent");
      Resolve(&join, "RuxImplDouble_JoinStubPushers");
      Resolve(&calls, "RuxImplDouble_CallCount");
      Resolve(&addSnapshot, "RuxImplDouble_AddSnapshot");
      Resolve(&recordEvent, "RuxImplDouble_RecordEvent");
      Resolve(&setReplayPosition, "RuxImplDouble_SetReplayPosition");
      Resolve(&failBeginReplay, "RuxImplDouble_FailBeginReplay");
      Resolve(&holdBeginReplay, "RuxImplDouble_HoldBeginReplay");
      Resolve(&beginReplayWaiting, "RuxImplDouble_BeginReplayWaiting");
      Resolve(&resetReplay, "RuxImplDouble_ResetReplay");
   }
   void Remove()
   {
      unsetenv("RUX_WRAPPER_DEV_DIRECTORY");
      delete root;
      root = nullptr;
   }
   /* The stub's commands, one a line, since the last take. */
   std::string Commands() { return Owned(take()); }
   /* The traced automation calls since the last take. */
   std::string Trace() { return Owned(trace()); }

private:
   template <typename Fn>
   void Resolve(Fn *fn, const char *name)
   {
      *fn = reinterpret_cast<Fn>(PlatDynLib_GetProc(module, name));
      ASSERT_NE(*fn, nullptr) << name;
   }
   static std::string Owned(char *text)
   {
      std::string s = text;
      free(text);
      return s;
   }
};
