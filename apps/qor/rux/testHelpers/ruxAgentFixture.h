/*
 * ruxAgentFixture.h --
 *
 *    Test support of the requests the guest agents carry out: a loaded
 *    machine configuration (anonymous guest operations on, so forwarded
 *    requests carry a credential), the VM process's poll loop on a fake
 *    clock that is also the guest channels' clock, the guest message
 *    module, a running machine, one trusted client connection over a
 *    socket pair, and scripted guest agents on "TCLO" that take the
 *    server's commands and answer them.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/poll/qorPoll.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxQuery.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "ssl/sockConn.h"
#include "sync/userlock.h"
#include "qor/testHelpers/tcloAgent.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "testsupport/guestDouble.h"

namespace ruxtest {

inline int64_t gAgentNow;
inline int64_t AgentFakeClock() { return gAgentNow; }
inline uint64_t AgentFakeChannelClock() { return (uint64_t)gAgentNow; }

/* Common flags of a request forwarded to the guest with a result selector. */
inline uint8_t
Forwarded(uint8_t result)
{
   return (uint8_t)(RUX_MSGFLAG_REQUEST | RUX_MSGFLAG_FORWARD_TO_GUEST | result);
}

class RuxAgentFixture : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
               "rux.anonGuestOperations = \"TRUE\"\n"
               "rux.anonGuestAccount.name = \"guest\"\n"
               "rux.anonGuestAccount.password = \"secret\"\n" +
               ExtraConfig());
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      gAgentNow = 1000000000;
      QorPollSetClock(AgentFakeClock);
      GuestMsg_SetClock(AgentFakeChannelClock);
      Poll_InitWithImpl(&qorPollImpl);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      ASSERT_TRUE(GuestMsg_Init());
      ASSERT_TRUE(GuestCmd_ModuleInit());
      ASSERT_TRUE(Sock_Startup());
      RuxServer_ForgetAnonAccount();
      RuxServer_SetUp(true, 30);
      RuxServer_SetListenerPresent(true);
      RuxServer_SetStarting(false);
      RuxServer_SetNotReady(false);
      RuxServer_SetWaitInsteadOfFailing(false);
      RuxServer_SetGuestPath(false);
      RuxServer_SetAgentRunning(false, false);
      RuxServer_SetAgentRunning(true, false);
      RuxServer_InitResendQueue();
      RuxServer_RegisterGuestCommands(true);
      vm_ = std::make_unique<RunningVm>();
      conn_ = std::make_unique<PairConnection>(true);
   }
   void TearDown() override
   {
      conn_.reset();
      RuxServer_CancelRequests(nullptr, 1);
      agents_.clear();
      RuxServer_RegisterGuestCommands(false);
      RuxServer_SetAgentRunning(false, false);
      RuxServer_SetAgentRunning(true, false);
      RuxServer_SetGuestPath(false);
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      RuxServer_ForgetAnonAccount();
      RuxServer_SetToolsState(RUX_TOOLSSTATE_NOT_INSTALLED);   /* a tools-state reply set it */
      vm_.reset();
      GuestCmd_ModuleExit();
      GuestMsg_Shutdown();
      VmVmdb_Shutdown();
      Poll_Exit();
      QorPollSetClock(nullptr);
      GuestMsg_SetClock(nullptr);
      ConfigFixture::TearDown();
   }
   virtual std::string ExtraConfig() { return ""; }

   /* A connected agent of the listener name (the system agent: "machine"). */
   GuestDouble &Agent(const char *name = GUESTRPC_LISTENER_SYSTEM)
   {
      agents_.emplace_back(new GuestDouble(GUESTRPC_PROTO_TCLO));
      GuestDouble &agent = *agents_.back();
      TcloAgent_Attach(agent, name);
      RuxServer_SetAgentRunning(std::string(name) == GUESTRPC_LISTENER_SESSION, true);
      return agent;
   }

   /* The agent's next command ("" when none waits). */
   static std::string Next(GuestDouble &agent) { return TcloAgent_Next(agent); }

   /* The agent's next command past the keep-alives (which it answers). */
   static std::string NextRequest(GuestDouble &agent)
   {
      std::string command = Next(agent);
      for (int i = 0; i < 20 && command == GUESTRPC_TCLO_KEEPALIVE; i++) {
         agent.Send(GUESTRPC_TCLO_SUCCESS);
         command = Next(agent);
      }
      return command;
   }

   /* The agent answers its command with success and the text. */
   static void Answer(GuestDouble &agent, const std::string &text)
   {
      agent.Send(GUESTRPC_TCLO_SUCCESS + text);
   }

   /* The clock moves on by us microseconds; one pass of the main class. */
   static void Advance(int64_t us)
   {
      gAgentNow += us;
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      GuestCmd_PollTimers();
   }

   /* The body of a reply. */
   static std::string Body(const std::vector<uint8_t> &reply)
   {
      return reply.size() > 51 ? std::string(reply.begin() + 51, reply.end()) : std::string();
   }

   /* The encoded form's request message (what follows the first NUL). */
   static std::vector<uint8_t> EncodedMessage(const std::string &command)
   {
      size_t nul = command.find('\0');
      if (nul == std::string::npos) {
         return {};
      }
      return std::vector<uint8_t>(command.begin() + nul + 1, command.end());
   }

   /* The token of an encoded form or a program run (the command's second word). */
   static std::string Token(const std::string &command)
   {
      std::string head = command.substr(0, command.find('\0'));
      size_t a = head.find(' ');
      size_t b = head.find(' ', a + 1);
      return a == std::string::npos ? "" : head.substr(a + 1, b == std::string::npos
                                                               ? std::string::npos
                                                               : b - a - 1);
   }

   void Send(const std::vector<uint8_t> &message) { Deliver(conn_->conn, message); }

   std::unique_ptr<RunningVm> vm_;
   std::unique_ptr<PairConnection> conn_;
   std::vector<std::unique_ptr<GuestDouble>> agents_;
};

/* A text with its NUL, as a reply body holds it. */
inline std::string
WithNul(const std::string &text)
{
   return text + std::string(1, '\0');
}

}  // namespace ruxtest
