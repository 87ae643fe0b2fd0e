/*
 * handoffClient.cpp --
 *
 *    The other side of the VM process's hand-off pipe, for the endpoint
 *    tests: it learns the process id over the process-id pipe, opens the
 *    hand-off pipe (Pipe_OpenPeer) and hands over a socket connected to a
 *    loopback port (Sock_SendToProcess), or misbehaves on purpose.
 *
 *    handoffClient PID-PIPE PREFIX MODE [PORT]
 *       send PORT      hand over a connection to PORT (texts "name", "host",
 *                      flag A set, flag B clear, "third")
 *       sendplain PORT the same with flag A clear (no SSL)
 *       short          write 371 bytes of protocol information, then stop
 *       bigblock PORT  the socket's protocol information, then a block of
 *                      1024 bytes
 *       pid            only ask the process id
 *
 *    It prints "RESULT <code>" and, for pid, "PID <pid>", and exits.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platPipe.h"
#include "platform/platSocket.h"
#include "ssl/broker.h"

namespace {

PlatSocket
ConnectTo(int port)
{
   PlatSocket s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   if (s == PLAT_INVALID_SOCKET || PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK, (uint16_t)port) != 0) {
      fprintf(stderr, "handoffClient: cannot connect to port %d\n", port);
      exit(2);
   }
   return s;
}

bool
WriteAll(PlatPipe *pipe, const void *bytes, size_t length)
{
   uint32_t written = 0;
   return PlatPipe_Write(pipe, bytes, (uint32_t)length, &written, 5000) && written == length;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 4) {
      fprintf(stderr, "usage: handoffClient PID-PIPE PREFIX MODE [PORT]\n");
      return 2;
   }
   PlatSocket_Startup(0x0002);
   std::string mode = argv[3];
   int port = argc > 4 ? atoi(argv[4]) : 0;
   PlatPipe *pipe = nullptr;
   uint32_t pid = 0;
   if (mode == "pid") {
      PlatPipe *only = PlatPipe_Open((std::string("\\\\.\\pipe\\") + argv[1]).c_str(),
                                     PLATPIPE_SECURITY_IDENTIFICATION);
      uint8_t bytes[4] = {};
      uint32_t got = 0;
      if (only == nullptr || !PlatPipe_Read(only, bytes, 4, &got, 5000) || got != 4) {
         printf("RESULT 1\n");
         return 0;
      }
      pid = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (uint32_t)bytes[3] << 24;
      printf("PID %u\nRESULT 0\n", pid);
      PlatPipe_Close(only);
      return 0;
   }
   int rc = Pipe_OpenPeer(argv[1], argv[2], &pipe, &pid, 5000);
   if (rc != PIPE_PEER_OK) {
      printf("RESULT %d\n", rc);
      return 0;
   }
   if (mode == "send" || mode == "sendplain") {
      PlatSocket s = ConnectTo(port);
      rc = Sock_SendToProcess(pipe, s, "name", "host", mode == "send", false, "third", pid);
      PlatSocket_Close(s);
   } else if (mode == "sendlong") {
      /* The third text of the length in the next argument, all 't'. */
      PlatSocket s = ConnectTo(port);
      std::string third(argc > 5 ? (size_t)atoi(argv[5]) : 0, 't');
      rc = Sock_SendToProcess(pipe, s, "name", "host", false, false, third.c_str(), pid);
      PlatSocket_Close(s);
   } else if (mode == "short") {
      std::vector<uint8_t> info(PLAT_SOCKET_PROTOCOL_INFO_SIZE - 1, 0);
      rc = WriteAll(pipe, info.data(), info.size()) ? 0 : 1;
   } else if (mode == "bigblock") {
      PlatSocket s = ConnectTo(port);
      uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
      std::vector<uint8_t> block(1024, 'b');
      rc = PlatSocket_Duplicate(s, pid, info) == 0 && WriteAll(pipe, info, sizeof info) &&
                 WriteAll(pipe, block.data(), block.size())
              ? 0
              : 1;
      PlatSocket_Close(s);
   } else {
      fprintf(stderr, "handoffClient: unknown mode %s\n", mode.c_str());
      return 2;
   }
   printf("RESULT %d\n", rc);
   fflush(stdout);
   /* The server reads what was written before it sees the pipe close. */
   PlatPipe_Close(pipe);
   return 0;
}
