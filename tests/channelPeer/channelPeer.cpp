/*
 * channelPeer.cpp --
 *
 *    The other side of the console's message channel, as the tests play
 *    it: it listens on a Unix-domain socket (which consoleHost connects
 *    to and hands the console), takes one connection, runs the handshake
 *    with the channel library and then follows a script: lines of a file
 *    given with --script, then lines of its standard input.
 *
 *    channelPeer PATH [--version N] [--protocol NAME] [--script FILE]
 *
 *    Standard output, one line each: "LISTENING", "HELLO <console's
 *    version>", every message received ("RECV <id> <argument> ..."; an
 *    integer in decimal, a buffer as y<length>:<hex of its first 32
 *    bytes>), the answers to the commands below, "PEER-CLOSED" when the
 *    console closes, "FAILED <why>".
 *
 *    Script lines:
 *       send ID SIG ARG...   a message; SIG has a letter per argument (b B h H
 *                            i I, y a buffer); a buffer is hex, N*HEX (HEX N
 *                            times) or z:N*HEX (that, compressed)  -> "SENT ID"
 *       autoack on|off       answer every 191 with 211 (sequence, stamp)
 *       ack                  answer the last 191 so far -> "ACKED <sequence>"
 *       count ID             -> "COUNT ID <messages of ID received>"
 *       wait ID N            until N messages of ID arrived -> "WAITED ID N"
 *       echo TEXT            -> TEXT
 *       close                closes the connection -> "CLOSED", ends (0)
 *    Exit statuses: 0 done, 2 bad arguments, 3 the handshake failed.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "remote-console/channel/channel.h"

namespace {

int peerSocket = -1;
bool autoAck;
bool haveRequest;
uint32_t lastSequence;
uint32_t lastStamp;
std::map<uint32_t, int> received;
Channel *channel;
bool peerClosed;

void
Say(const std::string &line)
{
   printf("%s\n", line.c_str());
   fflush(stdout);
}

int
FdRead(void *ctx, uint8_t *buffer, uint32_t length)
{
   (void)ctx;
   ssize_t n = recv(peerSocket, buffer, length, MSG_DONTWAIT);
   if (n > 0) {
      return (int)n;
   }
   if (n == 0) {
      return -1;
   }
   return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -2;
}

bool
FdWrite(void *ctx, const uint8_t *bytes, uint32_t length)
{
   (void)ctx;
   size_t sent = 0;
   while (sent < length) {
      ssize_t n = send(peerSocket, bytes + sent, length - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      sent += (size_t)n;
   }
   return true;
}

bool
FdWait(void *ctx, int timeoutMs)
{
   (void)ctx;
   struct pollfd p = {peerSocket, POLLIN, 0};
   return poll(&p, 1, timeoutMs) > 0;
}

const ChannelStreamOps kOps = {FdRead, FdWrite, FdWait};

void
OnMessage(Channel *ch, uint32_t id, const ChannelArg *args, uint16_t count)
{
   std::ostringstream line;
   line << "RECV " << id;
   for (uint16_t i = 0; i < count; i++) {
      if (args[i].type == CHANNEL_BUFFER) {
         line << " y" << args[i].length << ":";
         char hex[3];
         for (uint32_t b = 0; b < args[i].length && b < 32; b++) {
            snprintf(hex, sizeof hex, "%02x", args[i].data[b]);
            line << hex;
         }
      } else {
         line << " " << args[i].value;
      }
   }
   received[id]++;
   Say(line.str());
   if (id == 191 && count == 2) {
      haveRequest = true;
      lastSequence = (uint32_t)args[0].value;
      lastStamp = (uint32_t)args[1].value;
      if (autoAck) {
         Channel_Send(ch, 211, "II", lastSequence, lastStamp);
      }
   }
}

void
OnClosed(Channel *ch, int error, void *context)
{
   (void)ch;
   (void)error;
   (void)context;
   peerClosed = true;
   Say("PEER-CLOSED");
}

void
OnFailed(Channel *ch, int error, void *context)
{
   (void)ch;
   (void)error;
   (void)context;
   peerClosed = true;
   Say("FAILED channel");
}

std::vector<uint8_t>
Hex(const std::string &text)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < text.size(); i += 2) {
      out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
   }
   return out;
}

/* hex, N*hex or z:N*hex. */
std::vector<uint8_t>
Buffer(const std::string &spec)
{
   bool compress = spec.rfind("z:", 0) == 0;
   std::string body = compress ? spec.substr(2) : spec;
   std::vector<uint8_t> out;
   size_t star = body.find('*');
   if (star == std::string::npos) {
      out = Hex(body);
   } else {
      size_t times = strtoul(body.substr(0, star).c_str(), nullptr, 10);
      std::vector<uint8_t> unit = Hex(body.substr(star + 1));
      for (size_t i = 0; i < times; i++) {
         out.insert(out.end(), unit.begin(), unit.end());
      }
   }
   if (compress) {
      uLongf size = compressBound(out.size());
      std::vector<uint8_t> packed(size);
      compress2(packed.data(), &size, out.data(), out.size(), 6);
      packed.resize(size);
      return packed;
   }
   return out;
}

/* Runs the channel until the condition holds or the console closed (at most 60 s). */
template <typename F>
bool
PumpUntil(F condition)
{
   for (int i = 0; i < 6000 && !condition(); i++) {
      if (peerClosed) {
         return false;
      }
      struct pollfd p = {peerSocket, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
         Channel_Pump(channel);
      }
   }
   return condition();
}

/* One script line; false ends the peer. */
bool
RunLine(const std::string &line)
{
   std::istringstream in(line);
   std::string cmd;
   in >> cmd;
   if (cmd.empty()) {
      return true;
   }
   if (cmd == "send") {
      uint32_t id = 0;
      std::string sig;
      in >> id >> sig;
      if (sig == "-") {
         sig.clear();
      }
      std::vector<ChannelArg> args(sig.size());
      std::deque<std::vector<uint8_t>> buffers;
      for (size_t i = 0; i < sig.size(); i++) {
         std::string value;
         in >> value;
         ChannelArg &a = args[i];
         a = ChannelArg{};
         switch (sig[i]) {
         case 'b': a.type = CHANNEL_I8; break;
         case 'B': a.type = CHANNEL_U8; break;
         case 'h': a.type = CHANNEL_I16; break;
         case 'H': a.type = CHANNEL_U16; break;
         case 'i': a.type = CHANNEL_I32; break;
         case 'I': a.type = CHANNEL_U32; break;
         default: a.type = CHANNEL_BUFFER; break;
         }
         if (a.type == CHANNEL_BUFFER) {
            buffers.push_back(Buffer(value));
            a.data = buffers.back().data();
            a.length = (uint32_t)buffers.back().size();
         } else {
            a.value = strtoll(value.c_str(), nullptr, 0);
         }
      }
      if (!Channel_SendArgs(channel, id, args.data(), (uint16_t)args.size())) {
         Say("FAILED send " + std::to_string(id));
         return true;
      }
      Say("SENT " + std::to_string(id));
   } else if (cmd == "autoack") {
      std::string on;
      in >> on;
      autoAck = on == "on";
   } else if (cmd == "ack") {
      if (haveRequest) {
         Channel_Send(channel, 211, "II", lastSequence, lastStamp);
         Say("ACKED " + std::to_string(lastSequence));
      }
   } else if (cmd == "count") {
      uint32_t id = 0;
      in >> id;
      Say("COUNT " + std::to_string(id) + " " + std::to_string(received[id]));
   } else if (cmd == "wait") {
      uint32_t id = 0;
      int n = 0;
      in >> id >> n;
      if (PumpUntil([&] { return received[id] >= n; })) {
         Say("WAITED " + std::to_string(id) + " " + std::to_string(n));
      }
   } else if (cmd == "echo") {
      std::string rest;
      std::getline(in, rest);
      Say(rest.size() > 1 ? rest.substr(1) : rest);
   } else if (cmd == "close") {
      Channel_Release(channel);
      channel = nullptr;
      close(peerSocket);
      Say("CLOSED");
      return false;
   } else {
      Say("FAILED unknown command " + cmd);
   }
   return true;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: channelPeer PATH [--version N] [--protocol NAME] [--script FILE]\n");
      return 2;
   }
   std::string path = argv[1];
   uint32_t version = 7;
   std::string protocol = "rc-channel";
   std::vector<std::string> script;
   for (int i = 2; i + 1 < argc; i += 2) {
      std::string a = argv[i];
      if (a == "--version") {
         version = (uint32_t)strtoul(argv[i + 1], nullptr, 10);
      } else if (a == "--protocol") {
         protocol = argv[i + 1];
      } else if (a == "--script") {
         std::ifstream file(argv[i + 1]);
         for (std::string line; std::getline(file, line);) {
            script.push_back(line);
         }
      } else {
         return 2;
      }
   }
   int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   if (listener < 0 || path.size() >= sizeof addr.sun_path) {
      return 2;
   }
   memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(listener, 1) != 0) {
      Say("FAILED listen");
      return 2;
   }
   Say("LISTENING");
   peerSocket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
   close(listener);
   unlink(path.c_str());
   if (peerSocket < 0) {
      Say("FAILED accept");
      return 2;
   }
   Channel_InitLibrary(0, 0);
   Channel_PrepareRegistry();
   Channel_SetDefaultHandler(OnMessage);
   ChannelParams params;
   Channel_FillParams(&params, "peer", 0x88, 0x200000, 1);
   channel = Channel_Create(&params, &kOps, nullptr);
   Channel_SetCloseCallback(channel, OnClosed, nullptr);
   Channel_SetErrorCallback(channel, OnFailed, nullptr);
   Channel_Start(channel);
   int d1 = 0, d2 = 0;
   if (!Channel_Handshake(channel, protocol.c_str(), version, &d1, &d2)) {
      Say(std::string("FAILED handshake ") + Channel_ErrorText(d1, d2));
      return 3;
   }
   Say("HELLO " + std::to_string(Channel_PeerVersion(channel)));
   for (const std::string &line : script) {
      if (!RunLine(line)) {
         return 0;
      }
   }
   /* Standard input and the channel together; a partial input line waits for its end. */
   std::string pending;
   bool inputOpen = true;
   while (!peerClosed || inputOpen) {
      struct pollfd p[2] = {{peerClosed ? -1 : peerSocket, POLLIN, 0},
                            {inputOpen ? 0 : -1, POLLIN, 0}};
      if (poll(p, 2, 1000) < 0 && errno != EINTR) {
         break;
      }
      if (!peerClosed && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
         Channel_Pump(channel);
      }
      if (inputOpen && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
         char buf[4096];
         ssize_t n = read(0, buf, sizeof buf);
         if (n <= 0) {
            inputOpen = false;
            continue;
         }
         pending.append(buf, (size_t)n);
         size_t nl;
         while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!RunLine(line)) {
               return 0;
            }
         }
      }
      if (peerClosed && !inputOpen) {
         break;
      }
   }
   return 0;
}
