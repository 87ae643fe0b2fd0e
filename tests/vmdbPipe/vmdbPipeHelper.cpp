/*
 * vmdbPipeHelper.cpp --
 *
 *    The second process of the pipe tests and benchmarks.
 *
 *    "publish NAME COUNT": publishes this process's database over the
 *    named pipe "\\.\pipe\qorNAME" to COUNT subscribers, one after the
 *    other, running its poll loop meanwhile. Its tree is "/vm/" (every node
 *    readable, settable and unsettable by peers), with a command list of
 *    the host services' form below "/vm/sub/cmd/##/"; "/vm/name" holds
 *    "helper". A subscriber drives it by setting "/vm/cmd":
 *       "echo TEXT"  sets "/vm/reply" to TEXT;
 *       "bump"       sets "/vm/val" to "bumped";
 *       "list"       names the elements of "/vm/req/" (as stored here) in
 *                    "/vm/reply" ("list:" and the names joined by ','),
 *                    and sets each element's "name" to "seen:" and its name;
 *       "fill N K"   sets "/vm/bulk/#1" .. "#N" (hexadecimal) and
 *                    "/vm/done" to K in one transaction;
 *       "exit"       ends the process (status 0) once the subscriber has
 *                    closed this connection, instead of waiting for the next.
 *    A line "abort" on its standard input kills it at once (a crash:
 *    nothing is closed), whatever its poll loop is doing.
 *
 *    "garbage NAME CASE": a broken publisher. It reads the subscriber's
 *    opening message and answers with the malformed input CASE
 *    (vmdbPipeWire.h); CASE "late" answers the handshake properly and
 *    sends the "unknown" input only after a line arrived on its standard
 *    input. It then waits for the subscriber to close the pipe.
 *
 *    "subscribe NAME ROOT": a client of the host services. It connects to
 *    the pipe "\\.\pipe\qorNAME" as subscriber, mounts the peer's tree
 *    ROOT (a host tree such as "/host2/#_client/") at the same path and
 *    prints "MOUNTED <status>". Then it reads requests, one a line, from
 *    its standard input, running its poll loop only while it waits:
 *       "area AREA"  the command list of the following commands:
 *                    ROOT AREA "cmd/##" (AREA such as "util/file/", "-"
 *                    for the host's own list; "util/viriTest/" at first);
 *                    prints "AREA AREA";
 *       "mount PATH" mounts the peer's PATH too (a machine's "/vm/#KEY/"),
 *                    which becomes ROOT; prints "MOUNTED <status>",
 *                    then "ROOT PATH done" (or "failed");
 *       "cmd TAG OP ARG [USER]"  writes a new command "OP" in the
 *                    command list with "in/file" ARG ("-" for none:
 *                    not written; "NAME=VALUE,..." writes those inputs
 *                    instead; and the element's "user" USER) in one
 *                    transaction; prints "SENT TAG <element>", followed
 *                    by " failed <status>" when the commit failed;
 *       "wait TAG"   waits for the command's final status; prints
 *                    "ANSWER TAG|status|errCode|errMsg|in/vmPath|out/bytesNeeded";
 *       "progress TAG" waits for "inProgress"; prints
 *                    "PROGRESS TAG|percentDone|statusMessage";
 *       "peek TAG"   prints "PEEK TAG|status" at once;
 *       "get TAG PATH" prints "GOT TAG PATH|value" of PATH below the
 *                    command's operation ("out/#1/printerName");
 *       "elements TAG ARRAY" prints "ELEMENTS TAG|NAME|NAME..." with the
 *                    names of the elements of ARRAY ("out/#") below it;
 *       "exit"       disconnects and ends (status 0).
 *
 *    Lines on standard output tell the test how far it got: "READY" (a
 *    pipe instance waits for its client), "RECORD <path>" (a publisher's
 *    connection record), "CMD <command>", "LOCAL <names>", "BUMPED",
 *    "CLOSED" (a connection went away; with the status when it failed
 *    before it was made), "HANDSHAKE" and "EOF" (the
 *    subscriber closed its end) or "NOEOF".
 *
 *    Exit statuses: 0 done, 2 bad arguments, 3 no client came within
 *    60 s, 4 a set-up step failed.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbPipeWire.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"

namespace {

enum { CLIENT_WAIT_MS = 60000 };

/* Values of the helper's path callbacks. */
enum { CB_COMMAND = 1, CB_CONNECTIONS = 2 };

struct Publisher {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   char record[VMDB_PATH_SIZE] = "";
   bool loopExit = false;
   bool quit = false;
};

void
Say(const std::string &line)
{
   printf("%s\n", line.c_str());
   fflush(stdout);
}

#define NODE(d, name, type) VmdbSchemaDecl_Node(d, __LINE__, name, type, nullptr)

/* The published tree; peers may read, set and unset all of it. */
VmdbError
DeclareTree(VmdbDb *db)
{
   const uint32_t peer = VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET;
   VmdbSchemaDecl decl;
   VmdbSchemaDecl *d = &decl;
   VmdbSchemaDecl_Begin(d, db, "tests/vmdbPipe/vmdbPipeHelper.cpp", peer);
   NODE(d, "vm", VMDB_TYPE_DIRECTORY);
   VmdbSchemaDecl_Enter(d, __LINE__);
   for (const char *leaf : {"name", "cmd", "reply", "val", "done"}) {
      NODE(d, leaf, VMDB_TYPE_STRING);
   }
   NODE(d, "req", VMDB_TYPE_DIRECTORY);
   VmdbSchemaDecl_Enter(d, __LINE__);
   NODE(d, "##", VMDB_TYPE_DIRECTORY);
   VmdbSchemaDecl_Enter(d, __LINE__);
   NODE(d, "name", VMDB_TYPE_STRING);
   VmdbSchemaDecl_Leave(d, __LINE__);
   VmdbSchemaDecl_Leave(d, __LINE__);
   NODE(d, "bulk", VMDB_TYPE_DIRECTORY);
   VmdbSchemaDecl_Enter(d, __LINE__);
   NODE(d, "#", VMDB_TYPE_STRING);
   VmdbSchemaDecl_Leave(d, __LINE__);
   /* A command list of the host services' form: "sub/cmd/##/op/getDiskInfo/in/file". */
   const char *const levels[] = {"sub", "cmd", "##"};
   for (const char *level : levels) {
      NODE(d, level, VMDB_TYPE_DIRECTORY);
      VmdbSchemaDecl_Enter(d, __LINE__);
   }
   NODE(d, "op", VMDB_TYPE_CHOICE);
   VmdbSchemaDecl_Enter(d, __LINE__);
   NODE(d, "getDiskInfo", VMDB_TYPE_DIRECTORY);
   VmdbSchemaDecl_Enter(d, __LINE__);
   NODE(d, "in", VMDB_TYPE_DIRECTORY);
   VmdbSchemaDecl_Enter(d, __LINE__);
   NODE(d, "file", VMDB_TYPE_STRING);
   for (int i = 0; i < 3; i++) {   /* in, getDiskInfo, op */
      VmdbSchemaDecl_Leave(d, __LINE__);
   }
   NODE(d, "status", VMDB_TYPE_STRING);
   for (int i = 0; i < 3; i++) {   /* ##, cmd, sub */
      VmdbSchemaDecl_Leave(d, __LINE__);
   }
   VmdbSchemaDecl_Leave(d, __LINE__);
   return decl.status;
}

/* Collects the element names directly below "/vm/req/". */
int
CollectElement(VmdbCtx *, const char *path, void *userData)
{
   const char *base = "/vm/req/";
   size_t len = strlen(base);
   if (strncmp(path, base, len) == 0) {
      std::string rest = path + len;
      if (!rest.empty() && rest.find('/') == rest.size() - 1) {
         static_cast<std::vector<std::string> *>(userData)->push_back(
            rest.substr(0, rest.size() - 1));
      }
   }
   return 0;
}

void
ListElements(Publisher *p)
{
   std::vector<std::string> names;
   Vmdb_WalkTree(p->ctx, "/vm/req/", CollectElement, &names, VMDB_WALK_PREORDER);
   std::string joined;
   Vmdb_BeginTransaction(p->ctx);
   for (const std::string &n : names) {
      joined += (joined.empty() ? "" : ",") + n;
      Vmdb_Set(p->ctx, ("/vm/req/" + n + "/name/").c_str(), ("seen:" + n).c_str());
   }
   Vmdb_Set(p->ctx, "/vm/reply/", ("list:" + joined).c_str());
   Vmdb_EndTransaction(p->ctx, true);
   Say("LOCAL " + joined);
}

void
Fill(Publisher *p, const std::string &args)
{
   unsigned count = 0;
   char tag[64] = "";
   if (sscanf(args.c_str(), "%u %63s", &count, tag) != 2) {
      return;
   }
   Vmdb_BeginTransaction(p->ctx);
   char path[VMDB_PATH_SIZE];
   for (unsigned i = 1; i <= count; i++) {
      snprintf(path, sizeof path, "/vm/bulk/#%x/", i);
      Vmdb_Set(p->ctx, path, (std::string(tag) + "-" + std::to_string(i)).c_str());
   }
   Vmdb_Set(p->ctx, "/vm/done/", tag);
   Vmdb_EndTransaction(p->ctx, true);
}

void
RunCommand(Publisher *p)
{
   char *cmd = nullptr;
   if (Vmdb_GetAlloc(p->ctx, nullptr, "/vm/cmd/", &cmd) < 0 || cmd == nullptr) {
      free(cmd);
      return;
   }
   std::string command = cmd;
   free(cmd);
   if (command.rfind("fill ", 0) != 0) {
      Say("CMD " + command);
   }
   if (command.rfind("echo ", 0) == 0) {
      Vmdb_Set(p->ctx, "/vm/reply/", command.substr(5).c_str());
   } else if (command == "bump") {
      Vmdb_Set(p->ctx, "/vm/val/", "bumped");
      Say("BUMPED");
   } else if (command == "list") {
      ListElements(p);
   } else if (command.rfind("fill ", 0) == 0) {
      Fill(p, command.substr(5));
   } else if (command == "exit") {
      p->quit = true;
   }
}

void
OnChange(void *clientData, void *value, VmdbChange *)
{
   Publisher *p = static_cast<Publisher *>(clientData);
   if ((uintptr_t)value == CB_COMMAND) {
      RunCommand(p);
   } else if ((uintptr_t)value == CB_CONNECTIONS && p->record[0] != '\0' &&
              Vmdb_Exists(p->ctx, p->record) != VMDB_S_OK) {
      p->loopExit = true;   /* our connection went away */
   }
}

bool
SetUpPublisher(Publisher *p)
{
   const uint32_t classes[4] = {1, 0, 0, 0};
   if (Vmdb_AllocDb(&p->db) < 0 || DeclareTree(p->db) < 0 ||
       (p->poll = VmdbPoll_Alloc(classes)) == nullptr || Vmdb_AllocCtx(p->db, &p->ctx) < 0) {
      return false;
   }
   Vmdb_SetCtxParam(p->ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)OnChange);
   Vmdb_SetCtxParam(p->ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)p);
   return Vmdb_Set(p->ctx, "/vm/name/", "helper") == 0 &&
          Vmdb_AddPathCallback(p->ctx, "/vm/cmd/", 0, (void *)CB_COMMAND) == 0 &&
          Vmdb_AddPathCallback(p->ctx, "/db/connection/", VMDB_CB_SUBTREE,
                               (void *)CB_CONNECTIONS) == 0 &&
          Vmdb_PollRegister(p->ctx, p->poll) == 0;
}

/* Waits for the next client on a fresh instance of the pipe; NULL after 60 s. */
PlatPipe *
AcceptClient(const std::string &pipeName)
{
   PlatPipe *pipe = PlatPipe_Create(pipeName.c_str(), 1);
   if (pipe == nullptr) {
      return nullptr;
   }
   Say("READY");
   if (!PlatPipe_WaitForClient(pipe, CLIENT_WAIT_MS)) {
      PlatPipe_Close(pipe);
      return nullptr;
   }
   return pipe;
}

/* Reads standard input beside the poll loop: "abort" crashes the process. */
void
WatchInput(void)
{
   char line[64];
   while (fgets(line, sizeof line, stdin) != nullptr) {
      if (strncmp(line, "abort", 5) == 0) {
         raise(SIGKILL);
      }
   }
}

int
Publish(const std::string &name, int clients)
{
   std::thread(WatchInput).detach();
   Publisher p;
   if (!SetUpPublisher(&p)) {
      return 4;
   }
   std::string pipeName = VmdbPipeWire_PipeName(name);
   int status = 0;
   for (int i = 0; i < clients && !p.quit; i++) {
      PlatPipe *raw = AcceptClient(pipeName);
      if (raw == nullptr) {
         status = 3;
         break;
      }
      VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
      if (pipe == nullptr) {
         PlatPipe_Close(raw);
         status = 4;
         break;
      }
      pipe->ops->addRef(pipe);
      p.record[0] = '\0';
      char record[VMDB_PATH_SIZE] = "";
      VmdbError err = VmdbCnx_ConnectRoot(p.db, VMDB_CNX_PUBLISHER, pipe, p.poll, record);
      pipe->ops->release(pipe);
      if (err < 0) {
         /* The peer's first bytes already broke it: gone as any other. */
         Say("CLOSED " + std::to_string(err));
         continue;
      }
      snprintf(p.record, sizeof p.record, "%s", record);
      Say(std::string("RECORD ") + record);
      p.loopExit = false;
      Poll_Loop(true, &p.loopExit, POLL_CS_MAIN);
      Say("CLOSED");
   }
   VmdbCnx_Disconnect(p.db, nullptr);
   Vmdb_FreeCtx(p.ctx);
   p.poll->ops->release(p.poll);
   Vmdb_ReleaseDb(p.db);
   Poll_Exit();
   return status;
}

int
Garbage(const std::string &name, const std::string &kind)
{
   PlatPipe *pipe = AcceptClient(VmdbPipeWire_PipeName(name));
   if (pipe == nullptr) {
      return 3;
   }
   std::string opening;
   if (!VmdbPipeWire_ReadMessage(pipe, &opening, CLIENT_WAIT_MS)) {
      PlatPipe_Close(pipe);
      return 4;
   }
   if (kind == "late") {
      VmdbPipeWire_Write(pipe, VmdbPipeWire_VersionAnswer());
      Say("HANDSHAKE");
      char line[16];
      if (fgets(line, sizeof line, stdin) == nullptr) {
         PlatPipe_Close(pipe);
         return 0;
      }
      VmdbPipeWire_Write(pipe, VmdbPipeWire_Malformed("unknown"));
   } else {
      VmdbPipeWire_Write(pipe, VmdbPipeWire_Malformed(kind));
      if (kind == "noNul") {
         PlatPipe_Close(pipe);   /* the message never ends: the pipe does */
         Say("EOF");
         return 0;
      }
   }
   Say(VmdbPipeWire_WaitForEof(pipe, CLIENT_WAIT_MS) ? "EOF" : "NOEOF");
   PlatPipe_Close(pipe);
   return 0;
}

/* ---- The host services' client ---- */

struct Client {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string root;
   std::string record;                    /* the connection's record */
   std::string area = "util/viriTest/";   /* below root: the list new commands go to */
   std::map<std::string, std::pair<std::string, std::string>> commands;   /* tag -> element, op */
};

std::string
Value(VmdbCtx *ctx, const std::string &path)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value) < 0 || value == nullptr) {
      free(value);
      return "";
   }
   std::string text = value;
   free(value);
   return text;
}

/* Runs the poll loop until cond holds; false after 60 s. */
bool
ClientPump(const std::function<bool()> &cond)
{
   for (int i = 0; i < CLIENT_WAIT_MS / 10; i++) {
      if (cond()) {
         return true;
      }
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
   return cond();
}

bool
ClientMount(Client *c, const char *record)
{
   std::string base = std::string(record) + "type/sub/mountState/";
   char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
   Vmdb_BeginTransaction(c->ctx);
   Vmdb_NewArrayIndex(c->ctx, (base + "req/#").c_str(), index);
   Vmdb_GetAbsPath(c->ctx, index, req);
   std::string entry = std::string(req) + "val/path/#1/";
   Vmdb_Set(c->ctx, (entry + "local/").c_str(), c->root.c_str());
   Vmdb_Set(c->ctx, (entry + "remote/").c_str(), c->root.c_str());
   Vmdb_Set(c->ctx, (base + "new/").c_str(), req);
   if (Vmdb_EndTransaction(c->ctx, true) < 0) {
      return false;
   }
   std::string status = std::string(req) + "status/";
   bool ok = ClientPump([&] {
      return Vmdb_Exists(c->ctx, (base + "new/").c_str()) != VMDB_S_OK &&
             !Value(c->ctx, status).empty();
   });
   Say("MOUNTED " + (ok ? Value(c->ctx, status) : std::string("timeout")));
   return ok && Value(c->ctx, status) == "done";
}

void
ClientCommand(Client *c, const std::string &tag, const std::string &op, const std::string &arg,
              const std::string &user)
{
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   Vmdb_BeginTransaction(c->ctx);
   Vmdb_NewArrayIndex(c->ctx, (c->root + c->area + "cmd/##").c_str(), index);
   Vmdb_GetAbsPath(c->ctx, index, element);
   std::string e = element;
   Vmdb_Set(c->ctx, (e + "op").c_str(), op.c_str());
   if (arg.find('=') != std::string::npos) {
      /* "name=value,name=value": inputs by name. */
      std::istringstream pairs(arg);
      std::string pair;
      while (std::getline(pairs, pair, ',')) {
         size_t eq = pair.find('=');
         if (eq != std::string::npos) {
            Vmdb_Set(c->ctx, (e + "op/" + op + "/in/" + pair.substr(0, eq)).c_str(),
                     pair.substr(eq + 1).c_str());
         }
      }
   } else if (!arg.empty()) {
      Vmdb_Set(c->ctx, (e + "op/" + op + "/in/file").c_str(), arg.c_str());
   }
   if (!user.empty()) {
      Vmdb_Set(c->ctx, (e + "user").c_str(), user.c_str());
   }
   VmdbError err = Vmdb_EndTransaction(c->ctx, true);
   c->commands[tag] = {e, op};
   Say("SENT " + tag + " " + e + (err < 0 ? " failed " + std::to_string(err) : ""));
}

void
ClientRequest(Client *c, const std::string &line)
{
   std::istringstream in(line);
   std::string verb, tag, op, arg, user;
   in >> verb >> tag;
   const std::string e = c->commands.count(tag) ? c->commands[tag].first : "";
   const std::string o = c->commands.count(tag) ? c->commands[tag].second : "";
   if (verb == "area") {
      c->area = tag == "-" ? "" : tag;
      Say("AREA " + c->area);
   } else if (verb == "mount") {
      /* Mounts one more path of the host's (a machine's "/vm/#<key>/"), the new root. */
      c->root = tag;
      bool ok = ClientMount(c, c->record.c_str());
      Say("ROOT " + c->root + (ok ? " done" : " failed"));
   } else if (verb == "cmd") {
      in >> op >> arg >> user;
      ClientCommand(c, tag, op, arg == "-" ? "" : arg, user);
   } else if (verb == "wait") {
      ClientPump([&] {
         std::string s = Value(c->ctx, e + "status");
         return s == "done" || s == "error";
      });
      Say("ANSWER " + tag + "|" + Value(c->ctx, e + "status") + "|" +
          Value(c->ctx, e + "status/error/errCode") + "|" +
          Value(c->ctx, e + "status/error/errMsg") + "|" +
          Value(c->ctx, e + "op/" + o + "/in/vmPath") + "|" +
          Value(c->ctx, e + "op/" + o + "/out/bytesNeeded"));
   } else if (verb == "progress") {
      ClientPump([&] { return Value(c->ctx, e + "status") == "inProgress"; });
      Say("PROGRESS " + tag + "|" + Value(c->ctx, e + "status/inProgress/percentDone") + "|" +
          Value(c->ctx, e + "status/inProgress/statusMessage"));
   } else if (verb == "peek") {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      Say("PEEK " + tag + "|" + Value(c->ctx, e + "status"));
   } else if (verb == "get") {
      in >> arg;
      Say("GOT " + tag + " " + arg + "|" + Value(c->ctx, e + "op/" + o + "/" + arg));
   } else if (verb == "elements") {
      in >> arg;
      std::string line = "ELEMENTS " + tag;
      std::string at = e + "op/" + o + "/" + arg;
      char next[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(c->ctx, at.c_str(), next) == VMDB_S_OK) {
         at = next;
         std::string name = at.substr(0, at.size() - (at.back() == '/' ? 1 : 0));
         line += "|" + name.substr(name.rfind('/') + 1);
      }
      Say(line);
   }
}

int
Subscribe(const std::string &name, const std::string &root)
{
   Client c;
   c.root = root;
   const uint32_t classes[4] = {1, 0, 0, 0};
   VmdbSchemaNode dir = {};
   dir.type = VMDB_TYPE_DIRECTORY;
   dir.flags = VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET;
   if (Vmdb_AllocDb(&c.db) < 0 || Vmdb_AddSchemaNode(c.db, "/host2/", &dir) < 0 ||
       Vmdb_AddSchemaNode(c.db, "/host2/#/", &dir) < 0 ||
       Vmdb_AddSchemaNode(c.db, "/vm/", &dir) < 0 || Vmdb_AddSchemaNode(c.db, "/vm/#/", &dir) < 0 ||
       (c.poll = VmdbPoll_Alloc(classes)) == nullptr || Vmdb_AllocCtx(c.db, &c.ctx) < 0) {
      return 4;
   }
   PlatPipe *raw = PlatPipe_Open(VmdbPipeWire_PipeName(name).c_str(),
                                 PLATPIPE_SECURITY_IDENTIFICATION);
   VmdbPipe *pipe = raw != nullptr ? VmdbPipe_AllocOnStreams((uintptr_t)raw, false) : nullptr;
   if (pipe == nullptr) {
      if (raw != nullptr) {
         PlatPipe_Close(raw);
      }
      return 4;
   }
   pipe->ops->addRef(pipe);
   char record[VMDB_PATH_SIZE] = "";
   VmdbError err = VmdbCnx_ConnectRoot(c.db, VMDB_CNX_SUBSCRIBER, pipe, c.poll, record);
   pipe->ops->release(pipe);
   int status = err < 0 ? 4 : 0;
   c.record = record;
   if (status == 0 && !ClientMount(&c, record)) {
      status = 4;
   }
   char line[512];
   while (status == 0 && fgets(line, sizeof line, stdin) != nullptr) {
      std::string request = line;
      while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) {
         request.pop_back();
      }
      if (request == "exit") {
         break;
      }
      ClientRequest(&c, request);
   }
   VmdbCnx_Disconnect(c.db, nullptr);
   Vmdb_FreeCtx(c.ctx);
   c.poll->ops->release(c.poll);
   Vmdb_ReleaseDb(c.db);
   Poll_Exit();
   return status;
}

}  // namespace

int
main(int argc, char **argv)
{
   signal(SIGPIPE, SIG_IGN);
   if (argc != 4) {
      fprintf(stderr, "usage: %s publish NAME COUNT | garbage NAME CASE | subscribe NAME ROOT\n",
              argv[0]);
      return 2;
   }
   std::string mode = argv[1];
   const char *root = getenv("PELQAR_ROOT");
   std::string log = std::string(root != nullptr ? root : "/tmp") + "/vmdbPipeHelper-" +
                     std::to_string(getpid()) + ".log";
   VmdbPipeWire_InitProcess(log.c_str());
   if (mode == "publish") {
      return Publish(argv[2], atoi(argv[3]));
   }
   if (mode == "garbage") {
      return Garbage(argv[2], argv[3]);
   }
   if (mode == "subscribe") {
      return Subscribe(argv[2], argv[3]);
   }
   return 2;
}
