/*
 * remoteDev_test.cpp --
 *
 *    Remote device endpoints: requests for a connectable device of the
 *    registry, live, while recording (queued until the record/replay
 *    layer runs them) and while replaying (the logged result decides),
 *    and the message to the remote side read by a second process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/remoteDisplay/remoteDev.h"
#include "ssl/sockConn.h"

extern char **environ;

namespace {

struct Remote {
   DeviceDesc desc = {};
   int answer = DEVICE_CONNECT_OK;
   int calls = 0;
   bool last = false;
};
Remote remoteDevice;

int
RemoteConnect(DeviceDesc *, bool connect)
{
   remoteDevice.calls++;
   remoteDevice.last = connect;
   return remoteDevice.answer;
}

/* The descriptor is static: only its registration goes. */
void
RemoteRemove(DeviceDesc *desc)
{
   Device_Cleanup(desc);
}

class RemoteDevTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      remoteDevice = Remote();
      remoteDevice.desc.name = "serial0";
      remoteDevice.desc.connect = RemoteConnect;
      remoteDevice.desc.remove = RemoteRemove;
      Device_Register(&remoteDevice.desc);
   }
   void TearDown() override
   {
      RemoteDev_Reset();
      DeviceHarness::TearDown();
   }

   /* An endpoint over one end of a socket pair; *peer the other end. */
   RemoteDevEndpoint *Endpoint(int *peer)
   {
      int fds[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      int error = 0;
      SockConn *conn = SockConn_AttachToFd(fds[0], nullptr, &error);
      *peer = fds[1];
      return RemoteDev_CreateEndpoint(1, 7, conn);
   }

   int Connect(RemoteDevEndpoint *e, const char *name)
   {
      std::string buffer = std::string(name) + "x";   /* the last byte becomes the NUL */
      return RemoteDev_Connect(e, buffer.data(), buffer.size());
   }
};

TEST_F(RemoteDevTest, RequestsAnswerTheirCodes)
{
   int peer = -1;
   RemoteDevEndpoint *e = Endpoint(&peer);
   EXPECT_EQ(REMOTEDEV_NO_DEVICE, Connect(e, "nosuch"));
   /* A name of no length answers 5 and writes nothing (not even before the buffer). */
   char *empty = static_cast<char *>(malloc(1));
   empty[0] = 'Q';
   EXPECT_EQ(REMOTEDEV_NO_DEVICE, RemoteDev_Connect(e, empty, 0));
   EXPECT_EQ('Q', empty[0]);
   free(empty);
   /* Live: connected at once, the device points at its endpoint. */
   EXPECT_EQ(REMOTEDEV_OK, Connect(e, "serial0"));
   EXPECT_TRUE(Device_IsConnected(&remoteDevice.desc));
   EXPECT_EQ(e, remoteDevice.desc.rt->remoteEndpoint);
   int otherPeer = -1;
   RemoteDevEndpoint *other = Endpoint(&otherPeer);
   EXPECT_EQ(REMOTEDEV_ALREADY_CONNECTED, Connect(other, "serial0"));
   EXPECT_EQ(REMOTEDEV_NOT_ATTACHED, Connect(e, "serial0"));
   EXPECT_EQ(REMOTEDEV_NOT_ATTACHED, RemoteDev_DeviceRequest(other, 1, 2));
   EXPECT_EQ(REMOTEDEV_NOT_ATTACHED, RemoteDev_Unsupported());
   /* A successful disconnect frees the endpoint; the device keeps no reference to it. */
   EXPECT_EQ(REMOTEDEV_DONE, RemoteDev_Disconnect(e));
   EXPECT_FALSE(Device_IsConnected(&remoteDevice.desc));
   EXPECT_EQ(nullptr, remoteDevice.desc.rt->remoteEndpoint);
   EXPECT_FALSE(RemoteDev_Flush(&remoteDevice.desc, 0));
   /* Without device: the connection closes, the endpoint goes, 200. */
   EXPECT_EQ(REMOTEDEV_DONE, RemoteDev_Disconnect(other));
   char byte;
   EXPECT_EQ(0, recv(otherPeer, &byte, 1, 0));
   close(peer);
   close(otherPeer);
}

TEST_F(RemoteDevTest, WhileRecordingRequestsWaitForTheReplayLayerAndTheirResultsAreLogged)
{
   StartRecording();
   int peer = -1;
   RemoteDevEndpoint *e = Endpoint(&peer);
   EXPECT_EQ(REMOTEDEV_OK, Connect(e, "serial0"));
   EXPECT_EQ(1, e->pending);
   EXPECT_EQ(0, remoteDevice.calls);
   RunPoll();
   EXPECT_EQ(0, e->pending);
   EXPECT_EQ(1, remoteDevice.calls);
   EXPECT_TRUE(Device_IsConnected(&remoteDevice.desc));
   auto entries = RecordedEntries(REMOTEDEV_STREAM);
   ASSERT_EQ(1u, entries.size());
   EXPECT_EQ(37u + strlen("serial0"), entries[0].size());
   int32_t result = 0;
   memcpy(&result, entries[0].data() + 32, 4);
   EXPECT_EQ(200, result);
   EXPECT_STREQ("serial0", reinterpret_cast<const char *>(entries[0].data() + 36));
   EXPECT_EQ(REMOTEDEV_OK, RemoteDev_Disconnect(e));
   EXPECT_EQ(1, e->pending);
   RunPoll();
   EXPECT_FALSE(Device_IsConnected(&remoteDevice.desc));
   StopRecordReplay();
   close(peer);
}

TEST_F(RemoteDevTest, AReplayedRunTakesTheRecordedPathAndRefusesRemoteRequests)
{
   StartRecording();
   int peer = -1;
   RemoteDevEndpoint *e = Endpoint(&peer);
   EXPECT_EQ(REMOTEDEV_OK, Connect(e, "serial0"));
   RunPoll();
   ASSERT_TRUE(Device_IsConnected(&remoteDevice.desc));
   Device_PublishConnected(&remoteDevice.desc, false);
   remoteDevice.desc.rt->remoteEndpoint = nullptr;
   e->device = nullptr;

   StartReplaying();
   EXPECT_EQ(REMOTEDEV_REFUSED, Connect(e, "serial0"));
   EXPECT_EQ(REMOTEDEV_REFUSED, RemoteDev_Disconnect(e));
   /* The device would decline now; the log says it connected, and so it does. */
   remoteDevice.answer = 203;
   remoteDevice.calls = 0;
   e->device = &remoteDevice.desc;
   EXPECT_EQ(REMOTEDEV_OK, RemoteDev_ConnectNow(e));
   EXPECT_TRUE(Device_IsConnected(&remoteDevice.desc));
   EXPECT_EQ(1, remoteDevice.calls);
   EXPECT_TRUE(remoteDevice.last);
   StopRecordReplay();
   remoteDevice.desc.rt->remoteEndpoint = nullptr;
   SockConn_Close(e->conn);
   free(e);
   close(peer);
}

TEST_F(RemoteDevTest, AMessageReachesTheRemoteSideWithItsHeader)
{
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   std::string out = root_.path("remote.out");
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
   posix_spawn_file_actions_addclose(&actions, fds[0]);
   posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   std::string script = "od -An -v -tx1 | tr -s ' \\n' ' '";
   char sh[] = "sh", c[] = "-c";
   char *argv[] = {sh, c, script.data(), nullptr};
   pid_t pid = -1;
   ASSERT_EQ(0, posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ));
   posix_spawn_file_actions_destroy(&actions);
   close(fds[1]);
   int error = 0;
   SockConn *conn = SockConn_AttachToFd(fds[0], nullptr, &error);
   RemoteDevEndpoint *e = RemoteDev_CreateEndpoint(4, 1, conn);
   char *payload = static_cast<char *>(malloc(10));
   memcpy(payload, "0123456789", 10);
   EXPECT_EQ(SOCKCONN_OK, RemoteDev_SendMessage(e, 0x11223344, payload, 10));
   EXPECT_EQ(0, SockConn_Flush(conn, 20000));
   SockConn_Close(conn);
   free(e);
   int status = 0;
   ASSERT_EQ(pid, waitpid(pid, &status, 0));
   EXPECT_EQ(" 0d f0 ed fe 01 00 00 00 03 00 00 00 44 33 22 11 0a 00 00 00 30 31 32 33 34 35 36 "
             "37 38 39 ",
             TestSupport_ReadFile(out));
}

}  // namespace
