/*
 * ruxGdbBackend.cpp --
 *
 *    The double's second debug-stub back end: the packets the stub's
 *    dialect shares with the remote serial protocol ("m", "p", "g", "Z1",
 *    "z1", "Z2", "z2", "D") go to a gdbserver over loopback TCP, framed,
 *    checksummed and acknowledged, and its replies come back as they are
 *    (an error reply to "m" becomes "E00": all of a live process's memory
 *    is in the recording). The dialect's own words are the back end's: "c"
 *    and "s" are sent as the protocol's continue and step and answered
 *    "VNonEvent;"; the stop reply that follows is pushed as a "VEvent;"
 *    packet whose body is an rdebugComm exception event (0x80000003 at a
 *    breakpoint, 0x80000004 after a step or at a watchpoint, with the
 *    watched address among its hits) or an exit-process event, at the
 *    stop's eip and a branch count that counts the stops. Monitor commands
 *    are answered from the process and its threads.
 */
#include "ruxImplDouble/ruxGdbBackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Backend {
   std::mutex lock;      /* one exchange with gdbserver at a time */
   int fd = -1;
   uint32_t pid = 0;
   uint32_t tid = 0;
   uint64_t stops = 0;
   uint32_t eip = 0;
   std::thread waiter;
};

Backend &
TheBackend()
{
   static Backend *backend = new Backend;
   return *backend;
}

bool
ReadByte(int fd, char *c)
{
   return read(fd, c, 1) == 1;
}

bool
SendPacket(int fd, const std::string &payload)
{
   unsigned sum = 0;
   for (char c : payload) {
      sum += static_cast<unsigned char>(c);
   }
   char tail[4];
   snprintf(tail, sizeof tail, "#%02x", sum & 0xffu);
   std::string frame = "$" + payload + tail;
   if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      return false;
   }
   char ack = 0;
   do {
      if (!ReadByte(fd, &ack)) {
         return false;
      }
   } while (ack != '+' && ack != '-');
   return ack == '+';
}

/* The next packet's payload, acknowledged; console output ('O') skipped. */
bool
ReceivePacket(int fd, std::string *payload)
{
   for (;;) {
      char c = 0;
      do {
         if (!ReadByte(fd, &c)) {
            return false;
         }
      } while (c != '$');
      std::string body;
      while (ReadByte(fd, &c) && c != '#') {
         body += c;
      }
      char sum[2];
      if (!ReadByte(fd, &sum[0]) || !ReadByte(fd, &sum[1]) || write(fd, "+", 1) != 1) {
         return false;
      }
      if (body.size() > 1 && body[0] == 'O' && body != "OK") {
         continue;
      }
      /* Run-length encoding: "c*n" is c and then n - 29 more of it. */
      std::string plain;
      for (size_t i = 0; i < body.size(); i++) {
         if (body[i] == '*' && !plain.empty() && i + 1 < body.size()) {
            plain.append(static_cast<size_t>(static_cast<unsigned char>(body[i + 1]) - 29),
                         plain.back());
            i++;
         } else {
            plain += body[i];
         }
      }
      *payload = plain;
      return true;
   }
}

std::string
Transact(Backend &b, const std::string &packet)
{
   std::string reply;
   if (!SendPacket(b.fd, packet) || !ReceivePacket(b.fd, &reply)) {
      return "E00";
   }
   return reply;
}

std::string
Hex(const std::string &bytes)
{
   std::string out;
   char pair[3];
   for (unsigned char c : bytes) {
      snprintf(pair, sizeof pair, "%02x", c);
      out += pair;
   }
   return out;
}

std::string
Unhex(const std::string &digits)
{
   std::string out;
   for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      out += static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
   }
   return out;
}

/* A monitor command's reply carrying text. */
std::string
Output(const std::string &text)
{
   return Hex(text) + "OK";
}

/*
 * One register. gdbserver of an i386 process answers "p" with an empty
 * reply (no register description), so the register is then cut out of
 * the "g" reply, whose first 16 registers are in the same order.
 */
std::string
ReadRegister(Backend &b, const std::string &packet)
{
   std::string r = Transact(b, packet);
   if (!r.empty()) {
      return r;
   }
   unsigned long n = strtoul(packet.c_str() + 1, nullptr, 16);
   std::string all = Transact(b, "g");
   if (n >= 16 || all.size() < (n + 1) * 8) {
      return "E00";
   }
   return all.substr(n * 8, 8);
}

uint32_t
ReadEip(Backend &b)
{
   std::string r = ReadRegister(b, "p8");
   uint32_t v = 0;
   for (int i = 3; i >= 0 && r.size() >= 8; i--) {
      v = (v << 8) | static_cast<uint32_t>(strtoul(r.substr(i * 2, 2).c_str(), nullptr, 16));
   }
   return v;
}

/* One rdebugComm field: its 16-bit size, then its little-endian bytes. */
void
Field(std::string *msg, uint64_t value, uint16_t size)
{
   msg->push_back(static_cast<char>(size & 0xff));
   msg->push_back(static_cast<char>(size >> 8));
   for (uint16_t i = 0; i < size; i++) {
      msg->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
   }
}

/* The "VEvent;" packet of a stop reply. */
std::string
EventOfStop(Backend &b, const std::string &stop, bool stepped)
{
   b.stops++;
   std::string msg;
   bool exited = stop[0] == 'W';
   if (!exited) {
      b.eip = ReadEip(b);
   }
   Field(&msg, 1, 1);
   Field(&msg, b.eip, 8);
   Field(&msg, b.stops, 8);
   Field(&msg, 0, 1);
   Field(&msg, exited ? 5 : 1, 4);
   Field(&msg, b.pid, 4);
   Field(&msg, b.tid, 4);
   if (exited) {
      Field(&msg, strtoul(stop.c_str() + 1, nullptr, 16), 4);
   } else {
      std::vector<uint64_t> hits;
      size_t at = stop.find("watch:");
      if (at != std::string::npos) {
         hits.push_back(strtoull(stop.c_str() + at + 6, nullptr, 16));
      }
      uint32_t code = stepped || !hits.empty() ? 0x80000004u : 0x80000003u;
      Field(&msg, code, 4);
      Field(&msg, 0, 4);
      Field(&msg, b.eip, 8);
      Field(&msg, 0, 4);
      Field(&msg, 0, 0);           /* no parameters */
      msg += "\xff\xff";           /* no nested record */
      Field(&msg, 1, 4);           /* first chance */
      Field(&msg, hits.size(), 4);
      for (uint64_t h : hits) {
         Field(&msg, h, 8);
      }
   }
   char head[64];
   snprintf(head, sizeof head, "VEvent;%" PRIu64 ";%x:", b.stops, b.eip);
   return head + Hex(msg);
}

/* Waits for the stop after a continue or step and pushes its event. */
void
AwaitStop(bool stepped)
{
   Backend &b = TheBackend();
   std::string event;
   {
      std::lock_guard<std::mutex> guard(b.lock);
      std::string stop;
      if (!ReceivePacket(b.fd, &stop) || stop.empty()) {
         return;
      }
      event = EventOfStop(b, stop, stepped);
   }
   std::string blob = std::string(1, '\2') + event;
   blob += '\0';
   RuxImplDouble_PushStubEvent(reinterpret_cast<const uint8_t *>(blob.data()),
                               static_cast<int32_t>(blob.size()));
}

std::string
Monitor(Backend &b, const std::string &command)
{
   char text[64];
   if (command == "position") {
      snprintf(text, sizeof text, "%" PRIu64 ":%x", b.stops, b.eip);
      return Output(text);
   }
   if (command == "int-pid") {
      snprintf(text, sizeof text, "%u", b.pid);
      return Output(text);
   }
   if (command.rfind("int-tid ", 0) == 0) {
      snprintf(text, sizeof text, "Hg%lx", strtoul(command.c_str() + 8, nullptr, 10));
      return Transact(b, text) == "OK" ? "OK" : Output("E00");
   }
   if (command == "int-fprocinfo") {
      snprintf(text, sizeof text, "%08x,target", b.pid);
      return Output(text);
   }
   if (command == "int-nprocinfo") {
      return Output("l");
   }
   if (command.rfind("thread-info ", 0) == 0) {
      return Output("0:0");
   }
   /* The start, attach, guest-information and go-live words: accepted. */
   return "OK";
}

} // namespace

bool
RuxGdbBackend_Connect(int port)
{
   Backend &b = TheBackend();
   std::lock_guard<std::mutex> guard(b.lock);
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   b.fd = fd;
   std::string stop = Transact(b, "?");
   std::string qc = Transact(b, "qC");
   b.pid = b.tid = qc.rfind("QC", 0) == 0 ? static_cast<uint32_t>(strtoul(qc.c_str() + 2, nullptr, 16))
                                          : 0;
   b.stops = 0;
   b.eip = ReadEip(b);
   return stop[0] == 'T' || stop[0] == 'S';
}

bool
RuxGdbBackend_Active()
{
   return TheBackend().fd >= 0;
}

void
RuxGdbBackend_Disconnect()
{
   Backend &b = TheBackend();
   if (b.waiter.joinable()) {
      b.waiter.join();
   }
   std::lock_guard<std::mutex> guard(b.lock);
   if (b.fd >= 0) {
      close(b.fd);
      b.fd = -1;
   }
}

std::string
RuxGdbBackend_Answer(const std::string &command)
{
   Backend &b = TheBackend();
   if (command == "c" || command == "s") {
      if (b.waiter.joinable()) {
         b.waiter.join();
      }
      {
         std::lock_guard<std::mutex> guard(b.lock);
         if (!SendPacket(b.fd, command)) {
            return "E00";
         }
      }
      b.waiter = std::thread(AwaitStop, command == "s");
      return "VNonEvent;";
   }
   if (b.waiter.joinable()) {
      b.waiter.join();
   }
   std::lock_guard<std::mutex> guard(b.lock);
   if (command.rfind("qRcmd,", 0) == 0) {
      return Monitor(b, Unhex(command.substr(6)));
   }
   if (command == "qNoCmd;" || command == "qIntr;") {
      return "OK";
   }
   if (command[0] == 'p') {
      return ReadRegister(b, command);
   }
   std::string reply = Transact(b, command);
   if (command[0] == 'm' && !reply.empty() && reply[0] == 'E') {
      return "E00";
   }
   return reply;
}
