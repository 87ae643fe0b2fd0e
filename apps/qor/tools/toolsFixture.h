/*
 * toolsFixture.h --
 *
 *    Test support of the guest tools service's tests: a loaded machine
 *    configuration, the VM process's poll loop on a fake clock (which is
 *    also the guest channels' clock), the VMDB link with a client
 *    context, the guest message module, and the service started on top;
 *    guest doubles for requests and for agents; everything taken down
 *    again afterwards.
 */
#pragma once

#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/workerPool.h"
#include "qor/poll/qorPoll.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "sync/userlock.h"
#include "qor/testHelpers/tcloAgent.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "testsupport/guestDouble.h"
#include "testsupport/logCapture.h"
#include "user/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

/* The one fake clock of the poll loop and the guest channels (microseconds). */
inline int64_t gToolsNow;
inline int64_t ToolsFakeClock() { return gToolsNow; }
inline uint64_t ToolsFakeChannelClock() { return (uint64_t)gToolsNow; }

class ToolsFixture : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteHostFiles();
      WriteQor(ConfigText());
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      gToolsNow = 1000000000;
      QorPollSetClock(ToolsFakeClock);
      GuestMsg_SetClock(ToolsFakeChannelClock);
      WorkerPool_Exit();   // a pool of an earlier test completes on a loop that has gone
      Poll_InitWithImpl(&qorPollImpl);
      BeforeVmdb();
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init(ConnectArg().c_str(), QorPath().c_str()));
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client_));
      ASSERT_TRUE(GuestMsg_Init());
      ASSERT_TRUE(GuestCmd_ModuleInit());
      Tools_SetRandomSource(nullptr);
      if (StartService()) {
         ASSERT_TRUE(Tools_Init());
      }
      rpci_ = new GuestDouble(GUESTRPC_PROTO_RPCI);
   }
   void TearDown() override
   {
      delete rpci_;
      agents_.clear();
      UnlinkService();
      Vmdb_FreeCtx(client_);
      GuestCmd_ModuleExit();
      GuestMsg_Shutdown();
      VmVmdb_Shutdown();
      Poll_Exit();
      QorPollSetClock(nullptr);
      GuestMsg_SetClock(nullptr);
      Tools_SetRandomSource(nullptr);
      ConfigFixture::TearDown();
   }
   virtual std::string ConfigText()
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n";
   }
   virtual bool StartService() { return true; }
   /* The host's and the user's settings files, before the layers are read. */
   virtual void WriteHostFiles() {}
   /* The VMDB link's connection argument, and what runs just before the link is made. */
   virtual std::string ConnectArg() { return ""; }
   virtual void BeforeVmdb() {}

   /* Takes the service's devices out of the device list (Tools_Exit runs for the first). */
   static void UnlinkService()
   {
      for (const char *name : {TOOLS_DEVICE_NAME, TOOLS_PASSTHROUGH_DEVICE_NAME}) {
         while (DeviceDesc *d = Device_FindByName(name)) {
            Device_Unlink(d);
         }
      }
   }

   /* Files whose names begin with prefix left in the safe temporary directory. */
   static std::vector<std::string> LeftInTmp(const std::string &prefix)
   {
      std::vector<std::string> left;
      char *tmp = Util_GetSafeTmpDir(true);
      for (const auto &e : std::filesystem::directory_iterator(tmp)) {
         if (e.path().filename().string().rfind(prefix, 0) == 0) {
            left.push_back(e.path().string());
         }
      }
      free(tmp);
      return left;
   }

   /* What is logged from here on (the configuration fixture's log file). */
   LogCapture Capture() { return LogCapture(root_.path("config-test.log")); }

   /* One pass of the main class after the clock moved on by us microseconds. */
   static void Advance(int64_t us)
   {
      gToolsNow += us;
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }

   /* A guest request and its answer ("1 ..." or "0 ..."). */
   std::string Ask(const std::string &request) { return rpci_->Ask(request); }

   /* A handler fn of the main context given the one change path := value. */
   static void FireSet(VmVmdbPathFn fn, const std::string &path, const char *value)
   {
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.path = path.c_str();
      change.value = value;
      fn(nullptr, &change);
   }

   /* The value at path (relative to the VM root), "<error>" when unreadable. */
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      if (Vmdb_GetAlloc(client_, nullptr, path.c_str(), &value) < 0) {
         return "<error>";
      }
      std::string out = value != nullptr ? value : "";
      free(value);
      return out;
   }

   /* An agent on "TCLO" connected under name (the handshake: "reset", then the announcement). */
   GuestDouble &Agent(const char *name)
   {
      agents_.emplace_back(new GuestDouble(GUESTRPC_PROTO_TCLO));
      GuestDouble &agent = *agents_.back();
      TcloAgent_Attach(agent, name);
      return agent;
   }

   /* The agent's next command, unanswered ("" when none is given: it polled once more). */
   static std::string Next(GuestDouble &agent) { return TcloAgent_Next(agent); }

   /*
    * Every command the agent is given, each answered with success; an idle
    * agent polls once more (an empty message) before it stops.
    */
   static std::vector<std::string> Drain(GuestDouble &agent)
   {
      std::vector<std::string> got;
      std::string command;
      while (got.size() < 100) {
         if (!agent.Take(&command)) {
            agent.Send("");
            if (!agent.Take(&command)) {
               break;
            }
         }
         got.push_back(command);
         agent.Send(GUESTRPC_TCLO_SUCCESS);
      }
      return got;
   }

   VmdbCtx *client_ = nullptr;
   GuestDouble *rpci_ = nullptr;
   std::vector<std::unique_ptr<GuestDouble>> agents_;
};
