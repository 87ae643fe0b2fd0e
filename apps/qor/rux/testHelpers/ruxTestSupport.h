/*
 * ruxTestSupport.h --
 *
 *    What the automation server's tests share: a machine that counts as
 *    running (a main record in run state 1 with a checkpoint handle in
 *    phase 0), poll-loop turns, connections over a socket pair whose far
 *    end the test reads, and requests built byte by byte.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace ruxtest {

inline void
Turn(void)
{
   Poll_LoopOnce(POLL_CS_MAIN, 20000, nullptr);
}

/*
 * Turns the loop until done() holds, for at most 30 seconds of wall time:
 * a turn ends early when a descriptor is ready, so a count of turns would
 * bound nothing.
 */
inline bool
TurnUntil(const std::function<bool()> &done)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!done() && std::chrono::steady_clock::now() < deadline) {
      Turn();
   }
   return done();
}

/* The machine counts as running while this lives (run state and phase may be changed). */
struct RunningVm {
   VMMain vm{};
   CheckpointCtx ckpt{};
   VMMain *old;
   RunningVm()
   {
      vm.runState = MAIN_RUN_RUNNING;
      ckpt.vm = &vm;
      vm.checkpoint = &ckpt;
      old = Main_ReplaceVMMain(&vm);
   }
   ~RunningVm() { Main_ReplaceVMMain(old); }
};

/* Closes every connection the server still has (an earlier test's among them). */
inline void
CloseAllConnections(void)
{
   RuxServerConnection *c;
   while ((c = RuxServer_LockConnections()) != nullptr) {
      RuxServer_UnlockConnections();
      RuxServer_CloseConnection(c, RUX_CLOSE_ERROR);
   }
   RuxServer_UnlockConnections();
}

/* A server that is up, with its listener, ready and not busy (on a poll loop the test has). */
inline void
ServerReady(void)
{
   RuxServer_SetUp(true, 30);
   RuxServer_SetListenerPresent(true);
   RuxServer_SetStarting(false);
   RuxServer_SetNotReady(false);
   RuxServer_ResetBusyCount();
}

/*
 * The poll loop and a server that is up, with its listener, ready and not
 * busy (up true); or taken down again with the loop (up false).
 */
inline void
ServerUp(bool up)
{
   if (up) {
      Poll_InitDefault();
      ServerReady();
   } else {
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
   }
}

/*
 * A machine of an empty ".qor" at qorPath with its VMDB up, the server
 * ready and a context of the machine's in *ctx (not yet the server's).
 * Call it under ASSERT_NO_FATAL_FAILURE.
 */
inline void
MachineUp(const std::string &qorPath, VmdbCtx **ctx)
{
   ASSERT_TRUE(Sock_Startup());
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(TestSupport_WriteFile(qorPath, "config.version = \"8\"\n"));
   ServerUp(true);
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", qorPath.c_str()));
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, ctx));
}

/* Takes MachineUp's machine down again, ctx with it. */
inline void
MachineDown(VmdbCtx *ctx)
{
   RuxServer_SetVmdbCtx(nullptr, nullptr);
   Vmdb_FreeCtx(ctx);
   VmVmdb_Shutdown();
   ServerUp(false);
   Config_Exit();
}

/* A registered, counted connection; the test talks through peer. */
struct PairConnection {
   RuxServerConnection *conn = nullptr;
   int peer = -1;
   explicit PairConnection(bool trusted)
   {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
         return;
      }
      conn = RuxServer_NewSocketConnection(fds[0], trusted, false);
      peer = fds[1];
      if (conn != nullptr && RuxServer_CountConnection()) {
         RuxServer_RegisterConnection(conn);
      }
   }
   ~PairConnection()
   {
      if (conn != nullptr && RuxServer_IsConnection(conn)) {
         RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
      }
      if (peer >= 0) {
         close(peer);
      }
   }
   /* The next whole message from the server, or an empty vector after the turns run out. */
   std::vector<uint8_t> Read()
   {
      std::vector<uint8_t> got;
      uint8_t buffer[65536];
      TurnUntil([&] {
         if (got.size() >= 51 && got.size() >= RuxServerMsg_GetU32(got.data(), 6)) {
            return true;
         }
         size_t want = got.size() < 51 ? 51 - got.size()
                                       : RuxServerMsg_GetU32(got.data(), 6) - got.size();
         ssize_t n = recv(peer, buffer, want, MSG_DONTWAIT);
         if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
         }
         return got.size() >= 51 && got.size() >= RuxServerMsg_GetU32(got.data(), 6);
      });
      return got;
   }
   /* Whether nothing waits on the peer after a few turns. */
   bool Quiet()
   {
      for (int i = 0; i < 3; i++) {
         Turn();
      }
      uint8_t b;
      return recv(peer, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
   }
};

/* A request message: header, body, credential, and the trailer's 44 bytes when authenticated. */
inline std::vector<uint8_t>
Request(uint32_t opcode, uint32_t cookie, std::vector<uint8_t> body = {}, uint8_t commonFlags = 1,
        uint32_t requestFlags = 0, uint32_t credType = 0, std::vector<uint8_t> cred = {})
{
   uint32_t trailer = (requestFlags & 0x10) != 0 ? 44 : 0;
   uint32_t total = (uint32_t)(51 + body.size() + cred.size() + trailer);
   std::vector<uint8_t> m(total, 0);
   RuxServerMsg_PutU32(m.data(), 0, 0xD00D0001);
   m[4] = 5;
   RuxServerMsg_PutU32(m.data(), 6, total);
   RuxServerMsg_PutU32(m.data(), 10, 51);
   RuxServerMsg_PutU32(m.data(), 14, (uint32_t)body.size());
   RuxServerMsg_PutU32(m.data(), 18, (uint32_t)cred.size());
   m[22] = commonFlags;
   RuxServerMsg_PutU32(m.data(), 23, opcode);
   RuxServerMsg_PutU32(m.data(), 27, requestFlags);
   RuxServerMsg_PutU32(m.data(), 31, 0xFFFFFFFF);
   RuxServerMsg_PutU32(m.data(), 35, cookie);
   RuxServerMsg_PutU32(m.data(), 47, credType);
   if (!body.empty()) {
      memcpy(m.data() + 51, body.data(), body.size());
   }
   if (!cred.empty()) {
      memcpy(m.data() + 51 + body.size(), cred.data(), cred.size());
   }
   return m;
}

inline std::vector<uint8_t>
Words(std::initializer_list<uint32_t> words)
{
   std::vector<uint8_t> b(words.size() * 4);
   size_t i = 0;
   for (uint32_t w : words) {
      RuxServerMsg_PutU32(b.data(), 4 * i++, w);
   }
   return b;
}

/* Dispatches the message as the transport does: from the connection's slot. */
inline void
Deliver(RuxServerConnection *conn, const std::vector<uint8_t> &message,
        PlatSocket handle = PLAT_INVALID_SOCKET)
{
   free(conn->message);
   conn->message = static_cast<uint8_t *>(malloc(message.size()));
   memcpy(conn->message, message.data(), message.size());
   RuxServer_Dispatch(conn, conn->message, true, handle);
   free(conn->message);
   conn->message = nullptr;
}

inline uint32_t
Cookie(const std::vector<uint8_t> &reply)
{
   return reply.size() >= 51 ? RuxServerMsg_GetU32(reply.data(), 23) : 0xFFFFFFFFu;
}

inline uint32_t
Error(const std::vector<uint8_t> &reply)
{
   return reply.size() >= 51 ? RuxServerMsg_GetU32(reply.data(), 39) : 0xFFFFFFFFu;
}

}  // namespace ruxtest
