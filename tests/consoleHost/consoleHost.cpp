/*
 * consoleHost.cpp --
 *
 *    The controlling process of the remote console, as the tests and
 *    scripts/run-console play it. It makes its database with the
 *    console's control tree, two socket pairs (the start-up carrier and
 *    the database connection), connects the session socket to an RFB
 *    server, starts remote-console with both descriptors inherited,
 *    writes the start-up block, connects its database to the console's
 *    and mounts the console's tree "/console/#1/".
 *
 *    consoleHost CONSOLE SERVER [options] [-- console options]
 *       SERVER        unix:PATH or port:N (loopback), "none", or "script:notice":
 *                     consoleHost plays a server itself, which after the
 *                     handshake sends the vendor notice that makes the
 *                     console post a message to the user
 *       --log FILE    the console's log (-L)
 *       --block KIND  normal (default); other (the protocol information is
 *                     made for another process); nosocket (the bytes go
 *                     without the socket); short (100 bytes, then the
 *                     carrier closes); fill (security texts without NULs);
 *                     none (no block is written: a console in the plug-in mode);
 *                     line (the --text-a text and a newline instead of a block)
 *       --mode N      the console's -P (2)
 *       --arg TEXT    the connection argument in place of the usual one
 *       --secure      the console secures the session with TLS (no -I)
 *       --no-answer   messages of the console are printed, never answered
 *       --text-a TEXT, --text-b TEXT   the block's security texts (the TLS
 *                     peer's host name and its pinned thumbprint)
 *
 *    Standard output, one line each: "HOST <own pid>", "CHILD <pid>", "REPLY <4 bytes in
 *    hexadecimal>" (or "NOREPLY", "NOBLOCK" or "LINE"), "MOUNTED", every change of the flags
 *    ("FLAG rfbMode true", "FLAG connected false"), each message of the
 *    console ("MSG <kind> <text>", answered by its default: "ANSWERED"), the answers to the
 *    commands below and "EXIT <status>" when the console ends.
 *
 *    Commands on standard input, one a line:
 *       stay 0|1          sets "rc/stayAlive"                -> "STAY 0|1"
 *       reconnect SERVER  connects a new session socket, writes a new
 *                         block, queues a reconnect command  -> "QUEUED <entry>"
 *       reconnect-bare    queues a reconnect command without its
 *                         secure-transport parameter        -> "QUEUED <entry>"
 *       cmd NAME          queues a command of another name  -> "QUEUED <entry>"
 *       entries           the queue's length                -> "ENTRIES <n>"
 *       quit              ends (the console sees the controller go)
 *    End of input does what "quit" does.
 *
 *    Exit statuses: 0 done, 2 bad arguments, 4 a set-up step failed.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "misc/hostinfo.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "ssl/sslSock.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

extern char **environ;

namespace {

const char kBase[] = "/console/#1/";
const char kSession[] = "/console/#1/rc/";

enum { BLOCK_SIZE = 948, INFO_SIZE = 372, TEXT_A = 372, TEXT_B = 884 };

void
Say(const std::string &line)
{
   printf("%s\n", line.c_str());
   fflush(stdout);
}

/* A connected stream socket to unix:PATH or port:N; -1 on failure. */
int
ConnectServer(const std::string &spec)
{
   if (spec.rfind("unix:", 0) == 0) {
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::string path = spec.substr(5);
      if (s < 0 || path.size() >= sizeof addr.sun_path) {
         return -1;
      }
      memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
         close(s);
         return -1;
      }
      return s;
   }
   if (spec.rfind("port:", 0) == 0) {
      int s = PlatSocket_Create(PLAT_AF_INET, 1, PLAT_IPPROTO_TCP);
      if (s < 0 || PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK,
                                          (uint16_t)atoi(spec.c_str() + 5)) != 0) {
         if (s >= 0) {
            close(s);
         }
         return -1;
      }
      return s;
   }
   return -1;
}

struct Host {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string record;
   pid_t child = -1;
   int carrier = -1;
   std::string blockKind = "normal";
   std::string textA;
   std::string textB;
   bool childDone = false;
   bool answer = true;
   std::vector<std::string> seenMessages;
   std::string rfbMode = "?";
   std::string connected = "?";
};

Host host;

/* Writes a start-up block for the session socket s on the carrier, then reads the reply. */
void
WriteBlock(int s, const std::string &kind)
{
   if (kind == "line") {
      /* A plug-in console without the preference reads its connection text as one line. */
      std::string line = host.textA + "\n";
      (void)!write(host.carrier, line.data(), line.size());
      if (s >= 0) {
         close(s);
      }
      Say("LINE");
      return;
   }
   if (kind == "none") {
      /* A plug-in console reads no block: nothing is written, no reply waited for. */
      if (s >= 0) {
         close(s);
      }
      Say("NOBLOCK");
      return;
   }
   uint8_t block[BLOCK_SIZE] = {};
   if (kind == "other") {
      PlatSocket_Duplicate(s, (uint32_t)getpid(), block);
   } else if (s >= 0) {
      PlatSocket_Duplicate(s, (uint32_t)host.child, block);
   }
   memcpy(block + TEXT_A, host.textA.c_str(), std::min<size_t>(host.textA.size(), 511));
   memcpy(block + TEXT_B, host.textB.c_str(), std::min<size_t>(host.textB.size(), 60));
   if (kind == "fill") {
      memset(block + TEXT_A, 'A', 512);
      memset(block + TEXT_B, 'B', 61);
   }
   if (kind == "short") {
      (void)!write(host.carrier, block, 100);
      close(host.carrier);
      host.carrier = -1;
      Say("NOREPLY");
      return;
   }
   bool sent = kind == "nosocket" ? write(host.carrier, block, sizeof block) == BLOCK_SIZE
                                  : PlatSocket_Send(host.carrier, block, sizeof block, 0) ==
                                       BLOCK_SIZE;
   if (s >= 0) {
      close(s);
   }
   uint8_t reply[4];
   size_t got = 0;
   while (sent && got < sizeof reply) {
      ssize_t n = read(host.carrier, reply + got, sizeof reply - got);
      if (n <= 0) {
         break;
      }
      got += (size_t)n;
   }
   if (got < sizeof reply) {
      Say("NOREPLY");
      return;
   }
   char text[32];
   snprintf(text, sizeof text, "REPLY %02x %02x %02x %02x", reply[0], reply[1], reply[2],
            reply[3]);
   Say(text);
}

bool
Mount(void)
{
   std::string base = host.record + "type/sub/mountState/";
   char index[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(host.ctx, (base + "req/#").c_str(), index) != 0 ||
       Vmdb_GetAbsPath(host.ctx, index, element) != 0) {
      return false;
   }
   std::string e = element;
   bool ok = Vmdb_BeginTransaction(host.ctx) == 0 &&
             Vmdb_Set(host.ctx, (e + "val/path/#1/local").c_str(), kBase) == 0 &&
             Vmdb_Set(host.ctx, (e + "val/path/#1/remote").c_str(), kBase) == 0 &&
             Vmdb_Set(host.ctx, (base + "new").c_str(), e.c_str()) == 0;
   ok = Vmdb_EndTransaction(host.ctx, ok) == 0 && ok;
   uint64_t end = Hostinfo_SystemTimerUs() + 60000000ull;
   while (ok && Vmdb_Exists(host.ctx, (base + "new").c_str()) == 0 &&
          Hostinfo_SystemTimerUs() < end) {
      Poll_LoopOnce(0, 20000, nullptr);
   }
   char status[64] = "";
   Vmdb_Get(host.ctx, (e + "status").c_str(), status, sizeof status);
   return ok && strcmp(status, "done") == 0;
}

std::string
GetFlag(const char *name)
{
   bool value = false;
   if (Vmdb_GetBool(host.ctx, (std::string(kSession) + name).c_str(), &value) < 0) {
      return "?";
   }
   return value ? "true" : "false";
}

void
WatchFlags(void)
{
   std::string mode = GetFlag("rfbMode");
   std::string connected = GetFlag("connected");
   if (mode != host.rfbMode) {
      host.rfbMode = mode;
      Say("FLAG rfbMode " + mode);
   }
   if (connected != host.connected) {
      host.connected = connected;
      Say("FLAG connected " + connected);
   }
}

/* Collects the element paths below one array. */
int
CollectEntry(VmdbCtx *, const char *path, void *userData)
{
   std::string p = path;
   std::string base = std::string(kSession) + "msg/";
   if (p.rfind(base, 0) == 0) {
      std::string rest = p.substr(base.size());
      if (!rest.empty() && rest[0] == '#' && rest.find('/') == rest.size() - 1) {
         static_cast<std::vector<std::string> *>(userData)->push_back(p);
      }
   }
   return 0;
}

/* Shows each new ready message of the console and answers it with its default. */
void
WatchMessages(void)
{
   std::vector<std::string> entries;
   Vmdb_WalkTree(host.ctx, (std::string(kSession) + "msg/").c_str(), CollectEntry, &entries,
                 VMDB_WALK_PREORDER);
   for (const std::string &e : entries) {
      bool ready = false, answered = false;
      if (Vmdb_GetBool(host.ctx, (e + "ready").c_str(), &ready) < 0 || !ready ||
          Vmdb_GetBool(host.ctx, (e + "answered").c_str(), &answered) < 0 || answered) {
         continue;
      }
      bool seen = false;
      for (const std::string &s : host.seenMessages) {
         seen = seen || s == e;
      }
      if (!seen) {
         host.seenMessages.push_back(e);
         char kind[64] = "", text[512] = "";
         Vmdb_Get(host.ctx, (e + "kind").c_str(), kind, sizeof kind);
         Vmdb_Get(host.ctx, (e + "text").c_str(), text, sizeof text);
         std::string line = text;
         line = line.substr(0, line.find('\n'));
         Say(std::string("MSG ") + kind + " " + line);
      }
      if (!host.answer) {
         continue;
      }
      int32_t def = 0;
      Vmdb_GetInt(host.ctx, (e + "default").c_str(), &def);
      bool ok = Vmdb_BeginTransaction(host.ctx) == 0 &&
                Vmdb_SetInt(host.ctx, (e + "answer").c_str(), def < 0 ? 0 : def) == 0 &&
                Vmdb_SetBool(host.ctx, (e + "result").c_str(), true) == 0 &&
                Vmdb_SetBool(host.ctx, (e + "answered").c_str(), true) == 0;
      if (Vmdb_EndTransaction(host.ctx, ok) == 0 && ok) {
         Say("ANSWERED");
      }
   }
}

/* The scripted server: the handshake, one vendor notice, then it reads until the end. */
void
ScriptedServer(int fd)
{
   auto readN = [fd](size_t n) {
      std::vector<uint8_t> b(n);
      size_t got = 0;
      while (got < n) {
         ssize_t r = read(fd, b.data() + got, n - got);
         if (r <= 0) {
            return false;
         }
         got += (size_t)r;
      }
      return true;
   };
   auto send = [fd](const std::vector<uint8_t> &b) {
      return write(fd, b.data(), b.size()) == (ssize_t)b.size();
   };
   const std::vector<uint8_t> init = {0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255,
                                      16, 8, 0, 0, 0, 0, 0, 0, 0, 1, 's'};
   bool ok = send({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}) &&
             readN(12) && send({1, 1}) && readN(1) && send({0, 0, 0, 0}) && readN(1) &&
             send(init) && send({127, 12, 0, 8, 0, 0, 0, 3});
   uint8_t buf[4096];
   while (ok && read(fd, buf, sizeof buf) > 0) {
   }
   close(fd);
}

std::string
Queue(const std::string &name, bool withSecure)
{
   char index[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(host.ctx, (std::string(kSession) + "cmd/#").c_str(), index) != 0 ||
       Vmdb_GetAbsPath(host.ctx, index, element) != 0) {
      return "failed";
   }
   std::string e = element;
   bool ok = Vmdb_BeginTransaction(host.ctx) == 0 &&
             Vmdb_Set(host.ctx, (e + "name").c_str(), name.c_str()) == 0 &&
             (!withSecure || Vmdb_SetInt(host.ctx, (e + "secure").c_str(), 0) == 0);
   ok = Vmdb_EndTransaction(host.ctx, ok) == 0 && ok;
   return ok ? e : "failed";
}

int
CountEntries(void)
{
   int32_t count = -1;
   Vmdb_CountArrayEntries(host.ctx, (std::string(kSession) + "cmd/#").c_str(), &count);
   return count;
}

void
RunCommand(const std::string &line)
{
   if (line.rfind("stay ", 0) == 0) {
      bool on = line.substr(5) == "1";
      Vmdb_SetBool(host.ctx, (std::string(kSession) + "stayAlive").c_str(), on);
      Say(std::string("STAY ") + (on ? "1" : "0"));
   } else if (line.rfind("reconnect ", 0) == 0) {
      int s = ConnectServer(line.substr(10));
      if (s < 0) {
         Say("CONNECT failed");
         return;
      }
      /* The block goes first: the console reads it when it runs the command. */
      uint8_t block[BLOCK_SIZE] = {};
      PlatSocket_Duplicate(s, (uint32_t)host.child, block);
      PlatSocket_Send(host.carrier, block, sizeof block, 0);
      close(s);
      Say("QUEUED " + Queue("reconnect", true));
   } else if (line == "reconnect-bare") {
      Say("QUEUED " + Queue("reconnect", false));
   } else if (line.rfind("cmd ", 0) == 0) {
      Say("QUEUED " + Queue(line.substr(4), true));
   } else if (line == "entries") {
      Say("ENTRIES " + std::to_string(CountEntries()));
   }
}

std::mutex inputLock;
std::deque<std::string> inputLines;
bool inputEnded;

void
ReadInput(void)
{
   std::string line;
   while (std::getline(std::cin, line)) {
      std::lock_guard<std::mutex> hold(inputLock);
      inputLines.push_back(line);
   }
   std::lock_guard<std::mutex> hold(inputLock);
   inputEnded = true;
}

/* Replies to the console's reconnect block, read off the carrier while it runs. */
void
DrainCarrier(void)
{
   if (host.carrier < 0) {
      return;
   }
   uint8_t reply[4];
   ssize_t n = recv(host.carrier, reply, sizeof reply, MSG_DONTWAIT);
   if (n == 4) {
      char text[32];
      snprintf(text, sizeof text, "REPLY %02x %02x %02x %02x", reply[0], reply[1], reply[2],
               reply[3]);
      Say(text);
   }
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 3) {
      fprintf(stderr, "usage: consoleHost CONSOLE SERVER [options] [-- console options]\n");
      return 2;
   }
   std::string console = argv[1];
   std::string server = argv[2];
   std::string log;
   std::string mode = "2";
   std::string argument;
   std::vector<std::string> extra;
   bool secure = false;
   for (int i = 3; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--secure") {
         secure = true;
         continue;
      }
      if (a == "--no-answer") {
         host.answer = false;
         continue;
      }
      if (a == "--" ) {
         for (i++; i < argc; i++) {
            extra.push_back(argv[i]);
         }
         break;
      }
      if (i + 1 >= argc) {
         return 2;
      }
      if (a == "--log") {
         log = argv[++i];
      } else if (a == "--block") {
         host.blockKind = argv[++i];
      } else if (a == "--mode") {
         mode = argv[++i];
      } else if (a == "--arg") {
         argument = argv[++i];
      } else if (a == "--text-a") {
         host.textA = argv[++i];
      } else if (a == "--text-b") {
         host.textB = argv[++i];
      } else {
         return 2;
      }
   }
   signal(SIGPIPE, SIG_IGN);
   PlatSocket_Startup(2);
   Poll_InitDefault();
   VmdbStream_ModuleInit();
   const uint32_t classes[4] = {1, 0, 0, 0};
   host.poll = VmdbPoll_Alloc(classes);
   if (host.poll == nullptr || Vmdb_AllocDb(&host.db) != 0) {
      return 4;
   }
   Vmdb_SetDbMode(host.db, 1);
   if (VmdbSchema_DeclareRemoteConsoleDb(host.db) < 0 || Vmdb_AllocCtx(host.db, &host.ctx) != 0 ||
       Vmdb_PollRegister(host.ctx, host.poll) != 0) {
      return 4;
   }

   int carrier[2], database[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, carrier) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM, 0, database) != 0) {
      return 4;
   }
   fcntl(carrier[0], F_SETFD, FD_CLOEXEC);
   fcntl(database[0], F_SETFD, FD_CLOEXEC);
   int session = -1;
   if (server == "script:notice") {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
         return 4;
      }
      session = pair[0];
      std::thread(ScriptedServer, pair[1]).detach();
   } else if (server != "none") {
      session = ConnectServer(server);
   }
   if (server != "none" && session < 0) {
      Say("CONNECT failed");
      return 4;
   }
   if (argument.empty()) {
      argument = "path=1;kind=viewer;pipe=" + std::to_string(database[1]);
   } else {
      size_t at = argument.find("PIPE");
      if (at != std::string::npos) {
         argument.replace(at, 4, std::to_string(database[1]));
      }
   }
   std::vector<std::string> args = {console, "-P", mode, "-H", std::to_string(carrier[1]),
                                    "-@", argument};
   if (!secure) {
      args.push_back("-I");
   }
   if (!log.empty()) {
      args.push_back("-L");
      args.push_back(log);
   }
   args.insert(args.end(), extra.begin(), extra.end());
   std::vector<char *> cargs;
   for (std::string &a : args) {
      cargs.push_back(a.data());
   }
   cargs.push_back(nullptr);
   if (posix_spawn(&host.child, console.c_str(), nullptr, nullptr, cargs.data(), environ) != 0) {
      return 4;
   }
   close(carrier[1]);
   close(database[1]);
   Say("HOST " + std::to_string(getpid()));
   Say("CHILD " + std::to_string(host.child));
   host.carrier = carrier[0];
   PlatSocket_SetPeerProcess(host.carrier, (uint32_t)host.child);
   WriteBlock(session, host.blockKind);

   SSLSock *sock = SSLSock_Alloc(database[0], true);
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(sock), true);
   bool mounted = false;
   if (pipe != nullptr) {
      pipe->ops->addRef(pipe);
      char record[VMDB_PATH_SIZE];
      if (VmdbCnx_ConnectRoot(host.db, VMDB_CNX_SUBSCRIBER, pipe, host.poll, record) == 0) {
         host.record = record;
         mounted = Mount();
      }
      pipe->ops->release(pipe);
   }
   if (mounted) {
      Say("MOUNTED");
   }

   std::thread input(ReadInput);
   input.detach();
   for (;;) {
      Poll_LoopOnce(0, 20000, nullptr);
      if (mounted) {
         WatchFlags();
         WatchMessages();
      }
      DrainCarrier();
      if (!host.childDone) {
         int status = 0;
         if (waitpid(host.child, &status, WNOHANG) == host.child) {
            host.childDone = true;
            Say("EXIT " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                           : 128 + WTERMSIG(status)));
         }
      }
      std::deque<std::string> lines;
      bool ended;
      {
         std::lock_guard<std::mutex> hold(inputLock);
         lines.swap(inputLines);
         ended = inputEnded;
      }
      bool quit = false;
      for (const std::string &line : lines) {
         if (line == "quit") {
            quit = true;
            break;
         }
         RunCommand(line);
      }
      if (quit || (ended && lines.empty())) {
         break;
      }
   }
   /* The console notices its controller going; a console that outlives us is not waited for. */
   VmdbCnx_Disconnect(host.db, nullptr);
   _exit(0);
}
