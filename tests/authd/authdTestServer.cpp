/*
 * authdTestServer.cpp --
 *
 *    A small authorization service for the broker client's tests: it
 *    speaks the pipe and TCP forms of the service's protocol
 *    (ssl/brokerProtocol.h) as a real second process: the greeting, login
 *    by password (plain or scrambled) or by the pipe's token, requests and
 *    their reply codes, redirects, and the hand-off of a socket over the
 *    pipe (whose other end it keeps, or hands to the VM process the
 *    request names, with --handoff-vm). It can also serve the pipes of a process that takes sockets
 *    handed to it (Pipe_OpenPeer, Sock_SendToProcess), start VM processes
 *    ("vmexec": the program of --exec-start with the request's
 *    arguments) and open files for its clients ("opensecurable").
 *
 *    What it does is chosen on the command line (see Usage). It reports on
 *    standard output, one line each, flushed: "TCP <port>", "PIPE",
 *    "READY" once everything listens, "SAW <command>" for each command
 *    line (passwords only as "ok" or "bad"), "PIPE-REQ ..." for each pipe
 *    request, "HANDOFF-VM ..." for each hand-off to a VM process,
 *    "SERVICE-PEER ..." for each granted service connection handed to the
 *    process of --service-peer (instead of serving it itself) and
 *    "PEER GOT ..." for each socket handed to it. It runs until its
 *    standard input ends.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platFile.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"
#include "platform/platSocket.h"
#include "ssl/broker.h"
#include "ssl/brokerProtocol.h"
#include "ssl/ssl.h"
#include "ssl/sslWrapper.h"

extern char **environ;

namespace {

struct Config {
   bool tcp = false;
   bool pipe = false;
   std::string version = "1.10";
   std::string greeting;               /* replaces the whole greeting (with its CR LF) */
   std::string features = " PROTOCOLS:" BROKER_GREETING_PROTOCOL_1 " " BROKER_GREETING_ARGLIST;
   std::string cert, key;              /* TLS: the greeting asks for SSL */
   std::map<std::string, std::string> users;
   std::string token = "tok-123456";
   std::map<std::string, std::string> replies;   /* command word -> raw reply */
   std::string redirect;
   std::string serviceData;
   std::string servicePeer, servicePeerWord;   /* the process a granted service connection goes to */
   std::string handoffData;
   std::string handoffVm;            /* word prefix of the VM processes a hand-off reaches */
   int handoffLength = PLAT_SOCKET_PROTOCOL_INFO_SIZE;
   std::string pipeError;
   std::string threadReply = "OK";   /* the reply to a thread notice */
   std::string execReply = "OK";     /* the reply to a request to start a VM process */
   std::string execStart;            /* the VM process "vmexec" starts, or none */
   std::string openReply;            /* replaces the reply to an open (no file goes with it) */
   bool busy = false;
   std::string peerName, peerPrefix;
   bool peerLie = false;
};

Config cfg;
int tcpPort = 0;
SSL_CTX *serverCtx = nullptr;
std::mutex outLock;

void
Report(const char *fmt, ...)
{
   std::lock_guard<std::mutex> guard(outLock);
   va_list args;
   va_start(args, fmt);
   vfprintf(stdout, fmt, args);
   va_end(args);
   fputc('\n', stdout);
   fflush(stdout);
}

/* "\r" and "\n" in a command-line text stand for CR and LF. */
std::string
Unescape(const std::string &s)
{
   std::string out;
   for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
         out += s[i + 1] == 'r' ? '\r' : '\n';
         i++;
      } else {
         out += s[i];
      }
   }
   return out;
}

/* Shows CR and LF of a line as "\r" and "\n". */
std::string
Show(const std::string &s)
{
   std::string out;
   for (char c : s) {
      if (c == '\r') {
         out += "\\r";
      } else if (c == '\n') {
         out += "\\n";
      } else {
         out += c;
      }
   }
   return out;
}

std::string
Unscramble(const std::string &text)
{
   static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
   std::string bytes;
   for (size_t i = 0; i + 4 <= text.size(); i += 4) {
      uint32_t group = 0;
      for (size_t j = 0; j < 4; j++) {
         const char *p = strchr(alphabet, text[i + j]);
         group = (group << 6) | (uint32_t)(p != nullptr ? p - alphabet : 0);
      }
      bytes += (char)(group >> 16);
      bytes += (char)(group >> 8);
      bytes += (char)group;
   }
   std::string key = BROKER_SCRAMBLE_KEY;
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = (char)(bytes[i] ^ (char)(((uint8_t)key[i % key.size()] + 0x80) & 0xFF));
   }
   while (!bytes.empty() && bytes.back() == '\0') {
      bytes.pop_back();
   }
   return bytes;
}

/* One TCP connection, plain or through a TLS session. */
struct Conn {
   int fd;
   SSL *ssl = nullptr;

   bool Write(const std::string &data)
   {
      size_t done = 0;
      while (done < data.size()) {
         int n = ssl != nullptr ? SSL_write(ssl, data.data() + done, (int)(data.size() - done))
                                : (int)send(fd, data.data() + done, data.size() - done,
                                            MSG_NOSIGNAL);
         if (n <= 0) {
            return false;
         }
         done += (size_t)n;
      }
      return true;
   }

   /* A line up to LF (CR LF removed when present); false at the end. */
   bool ReadLine(std::string *line)
   {
      line->clear();
      for (;;) {
         char c;
         int n = ssl != nullptr ? SSL_read(ssl, &c, 1) : (int)recv(fd, &c, 1, 0);
         if (n <= 0) {
            return false;
         }
         if (c == '\n') {
            if (!line->empty() && line->back() == '\r') {
               line->pop_back();
            }
            return true;
         }
         *line += c;
      }
   }

   bool StartTls()
   {
      ssl = SSL_new(serverCtx);
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
         Report("TLS-FAILED");
         SSL_LogError();
         if (ssl != nullptr) {
            SSL_free(ssl);
            ssl = nullptr;
         }
         return false;
      }
      return true;
   }
};

std::string
DefaultGreeting(void)
{
   std::string g = std::string(BROKER_GREETING_BANNER) + " " BROKER_GREETING_VERSION_KEY +
                   cfg.version + cfg.features;
   if (!cfg.cert.empty()) {
      g += " " BROKER_GREETING_SSL;
   }
   return g + "\r\n";
}

std::string
Word(const std::string &line, std::string *rest)
{
   size_t blank = line.find(' ');
   *rest = blank == std::string::npos ? "" : line.substr(blank + 1);
   return line.substr(0, blank);
}

/*
 * Hands socket to the process whose name pipe is name and whose
 * per-process pipe is of word, as the service hands its clients over:
 * "<what> <pid>" is reported, or "<what> none".
 */
bool
HandToProcess(const std::string &name, const std::string &word, PlatSocket socket,
              const char *user, uint32_t waitMs, const char *what)
{
   PlatPipe *peer = nullptr;
   uint32_t pid = 0;
   bool ok = !name.empty() &&
             Pipe_OpenPeer(name.c_str(), word.c_str(), &peer, &pid, waitMs) == PIPE_PEER_OK;
   if (ok) {
      ok = Sock_SendToProcess(peer, socket, user, nullptr, false, false, "", pid) == 0;
      PlatPipe_Close(peer);
   }
   if (ok) {
      Report("%s %u", what, (unsigned)pid);
   } else {
      Report("%s none", what);
   }
   return ok;
}

/* After a request succeeded the connection is the service's. */
void
ServicePhase(Conn &c)
{
   if (c.ssl != nullptr) {
      SSL_free(c.ssl);   /* the broker's session ends; the client starts its own */
      c.ssl = nullptr;
      if (!c.StartTls()) {
         return;
      }
   }
   if (!cfg.servicePeer.empty() && c.ssl == nullptr) {
      /* The service's own process takes the connection over its hand-off pipe. */
      HandToProcess(cfg.servicePeer, cfg.servicePeerWord, c.fd, cfg.servicePeerWord.c_str(), 30000,
                    "SERVICE-PEER");
      return;
   }
   Report("SERVICE");
   if (!cfg.serviceData.empty() && !c.Write(cfg.serviceData + "\n")) {
      return;
   }
   std::string line;
   while (c.ReadLine(&line)) {
      Report("SERVICE-GOT %s", line.c_str());
      if (!c.Write("echo " + line + "\n")) {
         break;
      }
   }
}

void
Session(int fd)
{
   Conn c{fd};
   std::string greeting = cfg.greeting.empty() ? DefaultGreeting() : cfg.greeting;
   bool ok = c.Write(greeting);
   if (ok && !cfg.cert.empty()) {
      ok = c.StartTls();
   }
   std::string user;
   bool loggedIn = false;
   std::string line;
   while (ok && c.ReadLine(&line)) {
      std::string arg;
      std::string word = Word(line, &arg);
      if (word == "PASS" || word == "SPASS") {
         std::string password = word == "SPASS" ? Unscramble(arg) : arg;
         auto it = cfg.users.find(user);
         bool good = it != cfg.users.end() && it->second == password;
         Report("SAW %s %s", word.c_str(), good ? "ok" : "bad");
         loggedIn = good;
         ok = c.Write(good ? "230 Logged in\r\n" : "530 Login incorrect\r\n");
         continue;
      }
      Report("SAW %s", Show(line).c_str());
      auto canned = cfg.replies.find(word);
      if (canned != cfg.replies.end()) {
         ok = c.Write(canned->second);
         if (canned->second.compare(0, 3, "230") == 0) {
            loggedIn = true;
         }
         if (canned->second.compare(0, 4, "200 ") == 0) {
            ServicePhase(c);
            break;
         }
         continue;
      }
      if (word == "USER") {
         user = arg;
         auto it = cfg.users.find(user);
         if (it == cfg.users.end()) {
            ok = c.Write("530 Login incorrect\r\n");
         } else if (it->second.empty()) {
            loggedIn = true;
            ok = c.Write("230 Logged in\r\n");
         } else {
            ok = c.Write("331 Password required for " + user + "\r\n");
         }
      } else if (word == "TOKEN") {
         loggedIn = arg == cfg.token;
         ok = c.Write(loggedIn ? "230 Logged in\r\n" : "530 Login incorrect\r\n");
      } else if (word == "CONNECT" || word.compare(0, 5, "START") == 0) {
         if (!loggedIn) {
            ok = c.Write("530 Please log in first\r\n");
         } else if (!cfg.redirect.empty() && word != "CONNECT") {
            ok = c.Write("630 " BROKER_REPLY_REDIRECT + cfg.redirect + "\r\n");
         } else {
            ok = c.Write("200 " BROKER_REPLY_ACK " to the service\r\n");
            if (ok) {
               ServicePhase(c);
            }
            break;
         }
      } else {
         ok = c.Write("500 Unknown command\r\n");
      }
   }
   if (c.ssl != nullptr) {
      SSL_free(c.ssl);
   }
   close(fd);
}

void
TcpLoop(int listener)
{
   for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) {
         continue;
      }
      std::thread(Session, fd).detach();
   }
}

void
PutBE32(std::string *out, uint32_t v)
{
   for (int shift = 24; shift >= 0; shift -= 8) {
      *out += (char)((v >> shift) & 0xFF);
   }
}

void
WriteString(PlatPipe *pipe, const std::string &s)
{
   PlatPipe_Write(pipe, s.data(), (uint32_t)s.size(), nullptr, 5000);
}

/*
 * Opens what an "opensecurable<path>|<kind> ..." request names for reading
 * and hands the file to the client with its "TOKEN" reply.
 */
void
OpenSecurable(PlatPipe *pipe, const std::string &rest)
{
   if (!cfg.openReply.empty()) {
      WriteString(pipe, cfg.openReply);
      return;
   }
   std::string path = rest.substr(0, rest.rfind('|'));
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                    PLAT_OPEN_EXISTING, 0);
   if (file == nullptr) {
      WriteString(pipe, "ERROR cannot open " + path + " (code " +
                           std::to_string(PlatError_GetLast()) + ")");
      return;
   }
   const char reply[] = "TOKEN 1f";
   PlatPipe_WriteWithFile(pipe, reply, sizeof reply - 1, file, 5000);
   PlatFile_Close(file);
}

/*
 * Starts the --exec-start program with the arguments of an exec request
 * (the words after "vmexec", split as a command line), its standard
 * streams on /dev/null, as the service does for its clients.
 */
void
StartVmProcess(const std::string &request)
{
   size_t blank = request.find(' ');
   std::string line = "x" + (blank == std::string::npos ? std::string() : request.substr(blank));
   char **args = PlatProcess_SplitCommandLine(line.c_str());
   if (args == nullptr) {
      return;
   }
   std::vector<char *> argv{cfg.execStart.data()};
   for (size_t i = 1; args[i] != nullptr; i++) {
      argv.push_back(args[i]);
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   for (int fd = 0; fd < 3; fd++) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
   }
   pid_t pid = -1;
   int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   PlatProcess_FreeArgv(args);
   Report("EXEC %s", rc == 0 ? "started" : "failed");
}

/*
 * Hands *mine to the VM process of a "HANDOFF <pid> <option> <config path>"
 * request, as the service does: the process answers its id on the pipe
 * named by the configuration path (leading backslashes removed) and
 * takes the socket, with the client's user name, on its per-process pipe
 * of the word --handoff-vm gives followed by that name. Reports
 * "HANDOFF-VM <pid>" or "HANDOFF-VM none"; *mine is closed either way.
 */
bool
HandOffToVm(const std::string &request, uint32_t uid, PlatSocket *mine)
{
   size_t at = std::string::npos;
   for (int blanks = 0; blanks < 3; blanks++) {
      at = request.find(' ', at + 1);   /* npos + 1 is 0 */
      if (at == std::string::npos) {
         break;
      }
   }
   std::string name = at == std::string::npos ? "" : request.substr(at + 1);
   name.erase(0, name.find_first_not_of('\\'));
   std::string word = (cfg.handoffVm + name).substr(0, 99);
   struct passwd *pw = getpwuid(uid);
   bool ok = HandToProcess(name, word, *mine, pw != nullptr ? pw->pw_name : "", 0, "HANDOFF-VM");
   PlatSocket_Close(*mine);
   *mine = PLAT_INVALID_SOCKET;
   return ok;
}

/* Answers one pipe request. */
void
PipeRequest(PlatPipe *pipe)
{
   char buf[2048];
   uint32_t got = 0;
   if (!PlatPipe_Read(pipe, buf, sizeof buf - 1, &got, 5000)) {
      return;
   }
   buf[got] = '\0';
   std::string request(buf);
   uint32_t uid = 0, pid = 0, level = 0;
   bool identified = PlatPipe_GetClientIdentity(pipe, &uid, &pid, &level);
   Report("PIPE-REQ %s LEVEL %u UID %d PID %d", request.c_str(), level,
          identified ? (int)uid : -1, identified ? (int)pid : -1);
   if (!cfg.pipeError.empty()) {
      WriteString(pipe, "ERROR " + cfg.pipeError);
   } else if (request.compare(0, 7, "THREAD ") == 0) {
      WriteString(pipe, cfg.threadReply);
   } else if (request.compare(0, 6, "vmexec") == 0) {
      if (!cfg.execStart.empty()) {
         StartVmProcess(request);
      }
      WriteString(pipe, cfg.execReply);
   } else if (request.compare(0, 13, "opensecurable") == 0) {
      OpenSecurable(pipe, request.substr(13));
   } else if (request == BROKER_PIPE_ASK_PORT) {
      WriteString(pipe, BROKER_PIPE_ACK_PORT + std::to_string(tcpPort));
   } else if (request == BROKER_PIPE_ASK_PORT_TOKEN) {
      WriteString(pipe, identified ? BROKER_PIPE_ACK_PORT_TOKEN + std::to_string(tcpPort) + " " +
                                        cfg.token
                                   : std::string("ERROR cannot identify the client"));
   } else if (request.compare(0, strlen(BROKER_PIPE_HANDOFF) + 1, BROKER_PIPE_HANDOFF " ") == 0) {
      uint32_t claimed = (uint32_t)strtoul(request.c_str() + strlen(BROKER_PIPE_HANDOFF) + 1,
                                           nullptr, 10);
      PlatSocket mine = PLAT_INVALID_SOCKET, theirs = PLAT_INVALID_SOCKET;
      uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
      if (!identified || claimed != pid) {
         WriteString(pipe, "ERROR the request is not from the process it names");
      } else if (!Sock_CreateLoopbackPair(&theirs, &mine) ||
                 PlatSocket_Duplicate(theirs, pid, info) != 0) {
         WriteString(pipe, "ERROR cannot make the socket");
      } else if (!cfg.handoffVm.empty() && !HandOffToVm(request, uid, &mine)) {
         WriteString(pipe, "ERROR the VM process does not answer");
         PlatSocket_Close(theirs);
      } else {
         std::string reply = BROKER_PIPE_ACK_HANDOFF " ";
         PutBE32(&reply, (uint32_t)cfg.handoffLength);
         reply.append((const char *)info, sizeof info);
         WriteString(pipe, reply);
         PlatSocket_Close(theirs);   /* its duplicate travelled with the reply */
         if (!cfg.handoffData.empty() && mine != PLAT_INVALID_SOCKET) {
            PlatSocket_SetNonBlocking(mine, false);
            PlatSocket_Send(mine, cfg.handoffData.data(), (int)cfg.handoffData.size(), 0);
         }
         if (mine != PLAT_INVALID_SOCKET) {
            PlatSocket_Close(mine);
         }
      }
   } else {
      WriteString(pipe, "ERROR unknown request");
   }
}

void
PipeLoop(PlatPipe *pipe)
{
   for (;;) {
      if (PlatPipe_WaitForClient(pipe, INFINITE)) {
         PipeRequest(pipe);
         PlatPipe_Disconnect(pipe);
      }
   }
}

void
WritePid(PlatPipe *pipe, uint32_t pid)
{
   uint8_t bytes[4] = {(uint8_t)pid, (uint8_t)(pid >> 8), (uint8_t)(pid >> 16),
                       (uint8_t)(pid >> 24)};
   PlatPipe_Write(pipe, bytes, 4, nullptr, 5000);
}

/* The pipe a peer first opens: it tells this process's id. */
void
PeerNameLoop(PlatPipe *pipe)
{
   uint32_t self = (uint32_t)getpid();
   for (;;) {
      if (PlatPipe_WaitForClient(pipe, INFINITE)) {
         WritePid(pipe, cfg.peerLie ? self + 1 : self);
         uint8_t c;
         uint32_t got = 0;
         PlatPipe_Read(pipe, &c, 1, &got, 5000);   /* until the client has read and gone */
         PlatPipe_Disconnect(pipe);
      }
   }
}

/* The per-process pipe: the id again, then a socket with its description. */
void
PeerProcessLoop(PlatPipe *pipe)
{
   for (;;) {
      if (!PlatPipe_WaitForClient(pipe, INFINITE)) {
         continue;
      }
      WritePid(pipe, (uint32_t)getpid());
      std::string msg;
      char buf[2200];
      uint32_t got = 0;
      auto complete = [&msg] {
         size_t offset = PLAT_SOCKET_PROTOCOL_INFO_SIZE + 8;
         int nuls = 0;
         for (size_t i = offset; i < msg.size(); i++) {
            nuls += msg[i] == '\0';
         }
         return msg.size() > offset && nuls >= 5;
      };
      while (!complete() && PlatPipe_Read(pipe, buf, sizeof buf, &got, 5000)) {
         msg.append(buf, got);
      }
      if (complete()) {
         PlatSocket s = PlatSocket_FromProtocolInfo((const uint8_t *)msg.data());
         std::vector<std::string> strings;
         size_t p = PLAT_SOCKET_PROTOCOL_INFO_SIZE + 8;
         for (int i = 0; i < 5; i++) {
            strings.emplace_back(msg.c_str() + p);
            p += strings.back().size() + 1;
         }
         Report("PEER GOT socket=%s name=%s host=%s a=%s b=%s text=%s", s >= 0 ? "yes" : "no",
                strings[0].c_str(), strings[1].c_str(), strings[2].c_str(), strings[3].c_str(),
                strings[4].c_str());
         if (s >= 0) {
            PlatSocket_SetNonBlocking(s, false);
            PlatSocket_Send(s, "peer says hi\n", 13, 0);
            PlatSocket_Close(s);
         }
      }
      PlatPipe_Disconnect(pipe);
   }
}

[[noreturn]] void
Usage(void)
{
   fprintf(stderr,
           "usage: authdTestServer [--tcp] [--pipe] [--version X.Y] [--greeting RAW]\n"
           "  [--features TEXT] [--ssl CERT KEY] [--user NAME:PASSWORD]... [--token T]\n"
           "  [--reply WORD=RAW]... [--redirect TICKET,HOST,PORT] [--service-data TEXT]\n"
           "  [--handoff-data TEXT] [--handoff-vm WORD] [--handoff-length N] [--pipe-error TEXT]\n"
           "  [--busy] [--peer NAME PREFIX] [--peer-lie] [--thread-reply RAW] [--exec-reply RAW]\n"
           "  [--open-reply RAW] [--exec-start PROGRAM] [--service-peer NAME WORD]\n");
   exit(2);
}

}  // namespace

int
main(int argc, char **argv)
{
   for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
         if (i + 1 >= argc) {
            Usage();
         }
         return argv[++i];
      };
      if (a == "--tcp") {
         cfg.tcp = true;
      } else if (a == "--pipe") {
         cfg.pipe = true;
      } else if (a == "--version") {
         cfg.version = next();
      } else if (a == "--greeting") {
         cfg.greeting = Unescape(next());
      } else if (a == "--features") {
         cfg.features = next();
      } else if (a == "--ssl") {
         cfg.cert = next();
         cfg.key = next();
      } else if (a == "--user") {
         std::string u = next();
         size_t colon = u.find(':');
         cfg.users[u.substr(0, colon)] = colon == std::string::npos ? "" : u.substr(colon + 1);
      } else if (a == "--token") {
         cfg.token = next();
      } else if (a == "--reply") {
         std::string r = next();
         size_t eq = r.find('=');
         if (eq == std::string::npos) {
            Usage();
         }
         cfg.replies[r.substr(0, eq)] = Unescape(r.substr(eq + 1));
      } else if (a == "--redirect") {
         cfg.redirect = next();
      } else if (a == "--service-data") {
         cfg.serviceData = next();
      } else if (a == "--handoff-data") {
         cfg.handoffData = next();
      } else if (a == "--service-peer") {
         cfg.servicePeer = next();
         cfg.servicePeerWord = next();
      } else if (a == "--handoff-vm") {
         cfg.handoffVm = next();
      } else if (a == "--handoff-length") {
         cfg.handoffLength = atoi(next().c_str());
      } else if (a == "--thread-reply") {
         cfg.threadReply = next();
      } else if (a == "--exec-reply") {
         cfg.execReply = next();
      } else if (a == "--exec-start") {
         cfg.execStart = next();
         signal(SIGCHLD, SIG_IGN);   /* the VM processes it starts are nobody's to wait for */
      } else if (a == "--open-reply") {
         cfg.openReply = next();
      } else if (a == "--pipe-error") {
         cfg.pipeError = next();
      } else if (a == "--busy") {
         cfg.busy = true;
      } else if (a == "--peer") {
         cfg.peerName = next();
         cfg.peerPrefix = next();
      } else if (a == "--peer-lie") {
         cfg.peerLie = true;
      } else {
         Usage();
      }
   }

   PlatSocket_Startup(0x0002);
   SSL_Init(nullptr, nullptr, nullptr);
   if (!cfg.cert.empty()) {
      serverCtx = SSL_CTX_new(SSLv23_method());
      if (serverCtx == nullptr ||
          SSL_CTX_use_certificate_file(serverCtx, cfg.cert.c_str(), 1 /* PEM */) != 1 ||
          SSL_CTX_use_PrivateKey_file(serverCtx, cfg.key.c_str(), 1) != 1) {
         SSL_LogError();
         fprintf(stderr, "authdTestServer: cannot load %s / %s\n", cfg.cert.c_str(),
                 cfg.key.c_str());
         return 1;
      }
   }

   if (cfg.tcp) {
      int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sin;
      if (listener < 0 || bind(listener, (struct sockaddr *)&sin, sizeof sin) != 0 ||
          listen(listener, 16) != 0 || getsockname(listener, (struct sockaddr *)&sin, &len) != 0) {
         perror("authdTestServer: listen");
         return 1;
      }
      tcpPort = ntohs(sin.sin_port);
      Report("TCP %d", tcpPort);
      std::thread(TcpLoop, listener).detach();
   }
   if (cfg.pipe) {
      PlatPipe *pipe = PlatPipe_Create(BROKER_PIPE_NAME, 1);
      if (pipe == nullptr) {
         fprintf(stderr, "authdTestServer: cannot create the pipe: %u\n", PlatError_GetLast());
         return 1;
      }
      if (cfg.busy) {
         /* One client that is never taken fills the queue: every other open is busy. */
         (void)PlatPipe_Open(BROKER_PIPE_NAME, PLATPIPE_SECURITY_IDENTIFICATION);
      } else {
         std::thread(PipeLoop, pipe).detach();
      }
      Report("PIPE");
   }
   if (!cfg.peerName.empty()) {
      PlatPipe *namePipe = PlatPipe_Create(("\\\\.\\pipe\\" + cfg.peerName).c_str(), 1);
      char processPipe[256];
      snprintf(processPipe, sizeof processPipe, BROKER_PEER_PIPE_FORMAT, cfg.peerPrefix.c_str(),
               (unsigned)getpid());
      PlatPipe *perProcess = PlatPipe_Create(processPipe, 1);
      if (namePipe == nullptr || perProcess == nullptr) {
         fprintf(stderr, "authdTestServer: cannot create the peer pipes: %u\n",
                 PlatError_GetLast());
         return 1;
      }
      std::thread(PeerNameLoop, namePipe).detach();
      std::thread(PeerProcessLoop, perProcess).detach();
      Report("PEER %u", (unsigned)getpid());
   }
   Report("READY");

   char c;
   while (read(0, &c, 1) > 0) {
   }
   _exit(0);
}
