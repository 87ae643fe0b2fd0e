/*
 * toolsPeer.cpp --
 *
 *    A VMDB peer for the guest tools service's tests, in a process of its
 *    own: it connects to the VM process's pipe, mounts the machine as
 *    "/vm/#1/" and answers commands read from standard input, one a line:
 *
 *       wait PATH VALUE    runs its poll loop until PATH holds VALUE (at
 *                          most 20 s); prints "ok", or "got TEXT" with
 *                          what PATH held at the end
 *       get PATH           prints "val TEXT" with what PATH holds now
 *       request VAL RESET STARTPAUSED SOFT TIMEOUT
 *                          writes a new element of the machine's
 *                          "qor/execState/req/#" (val, param/reset,
 *                          param/startPaused, param/softOption,
 *                          param/softOptionTimeoutMicroSeconds) and its
 *                          path into "qor/execState/new", in one
 *                          transaction; prints "req PATH", or "failed"
 *       cmd ARRAY OP [NODE=VALUE ...]
 *                          writes a new element of the command array ARRAY
 *                          (ending in "##"): "op" := OP, then each NODE
 *                          (relative to the element) := VALUE, in one
 *                          transaction; prints "cmd PATH", or "failed"
 *       req BASE [NODE=VALUE ...]
 *                          writes a new element of the state node BASE's
 *                          "req/#" (each NODE relative to the element) and
 *                          its path into BASE's "new", in one transaction;
 *                          prints "req PATH", or "failed CODE"
 *       add ARRAY [NODE=VALUE ...]
 *                          writes a new element of the array ARRAY (ending
 *                          in "#") with each NODE (relative to the
 *                          element) := VALUE, in one transaction; prints
 *                          "add PATH", or "failed CODE"
 *       set PATH VALUE     prints "ok", or "failed CODE"
 *       sets PATH=VALUE ...
 *                          sets each PATH (absolute) := VALUE in one
 *                          transaction; prints "ok", or "failed CODE"
 *       unset PATH         prints "ok", or "failed CODE"
 *       answer VALUE       runs its poll loop until a message event of the
 *                          machine ("msg/event/#N/") has no answer yet (at
 *                          most 20 s), writes VALUE into its "input/choice"
 *                          and prints "answered SEQ" with the event's
 *                          "seq", or "none"
 *       withdraw PATH      runs its poll loop until a message event has no
 *                          answer yet (as answer does), then unsets PATH
 *                          and prints "withdrawn SEQ", or "none"
 *       vanish             runs its poll loop until a message event has no
 *                          answer yet, prints "vanishing SEQ" and exits 0
 *                          without answering it
 *       quit               exits 0
 *
 *    It prints "ready" once mounted, or "failed" and exits 1.
 */
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "qor/tools/qorHostLink.h"

/*
 * A new element of array with the nodes of sets (relative to it) and,
 * when refNode is not empty, its path written there, in one transaction;
 * the element's path (ending in '/') in *element.
 */
int
NewElement(VmdbCtx *ctx, const std::string &array,
           const std::vector<std::pair<std::string, std::string>> &sets,
           const std::string &refNode, std::string *element)
{
   char index[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   int rc = Vmdb_NewArrayIndex(ctx, array.c_str(), index);
   if (rc == 0) {
      rc = Vmdb_GetAbsPath(ctx, index, abs);
   }
   if (rc != 0) {
      return rc;
   }
   std::string e = abs;
   if (e.back() != '/') {
      e += "/";
   }
   rc = Vmdb_BeginTransaction(ctx);
   for (const auto &s : sets) {
      if (rc == 0) {
         rc = Vmdb_Set(ctx, (e + s.first).c_str(), s.second.c_str());
      }
   }
   if (rc == 0 && !refNode.empty()) {
      rc = Vmdb_Set(ctx, refNode.c_str(), e.c_str());
   }
   int end = Vmdb_EndTransaction(ctx, rc == 0);
   *element = e;
   return rc == 0 ? end : rc;
}

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: toolsPeer PIPE\n");
      return 2;
   }
   setvbuf(stdout, nullptr, _IOLBF, 0);
   Poll_InitDefault();
   QorHostLink host;
   if (!host.Init() || !host.Connect(argv[1], 30)) {
      printf("failed\n");
      return 1;
   }
   printf("ready\n");
   std::string line;
   std::set<std::string> answered;   /* the events this peer answered */
   while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command, path, value;
      in >> command >> path >> value;
      if (command == "quit") {
         return 0;
      }
      if (command == "get") {
         printf("val %s\n", host.Get(path).c_str());
      }
      if (command == "request") {
         /* path is the requested state here, value the reset flag; the rest follows. */
         const std::string &reset = value;
         std::string startPaused, soft, timeout;
         in >> startPaused >> soft >> timeout;
         const std::string base = "/vm/#1/qor/execState/";
         std::string e;
         int rc = NewElement(host.ctx(), base + "req/#",
                             {{"val", path},
                              {"param/reset", reset},
                              {"param/startPaused", startPaused},
                              {"param/softOption", soft},
                              {"param/softOptionTimeoutMicroSeconds", timeout}},
                             base + "new", &e);
         if (rc == 0) {
            printf("req %s\n", e.c_str());
         } else {
            printf("failed %d\n", rc);
         }
      }
      if (command == "sets") {
         /* path and value are the first two PATH=VALUE words here. */
         std::vector<std::string> pairs = {path, value};
         for (std::string more; in >> more;) {
            pairs.push_back(more);
         }
         int rc = Vmdb_BeginTransaction(host.ctx());
         for (const std::string &pair : pairs) {
            size_t eq = pair.find('=');
            if (rc == 0 && !pair.empty()) {
               rc = Vmdb_Set(host.ctx(), pair.substr(0, eq).c_str(),
                             eq == std::string::npos ? "" : pair.substr(eq + 1).c_str());
            }
         }
         int end = Vmdb_EndTransaction(host.ctx(), rc == 0);
         if (rc == 0 && end >= 0) {
            printf("ok\n");
         } else {
            printf("failed %d\n", rc != 0 ? rc : end);
         }
      }
      if (command == "set" || command == "unset") {
         int rc = command == "set" ? Vmdb_Set(host.ctx(), path.c_str(), value.c_str())
                                   : Vmdb_Unset(host.ctx(), path.c_str());
         if (rc == 0) {
            printf("ok\n");
         } else {
            printf("failed %d\n", rc);
         }
      }
      if (command == "req" || command == "cmd" || command == "add") {
         /*
          * req: path is the state node (ending in '/'), value the first
          * NODE=VALUE; cmd: path is the command array, value the
          * operation; add: path is the array, value the first NODE=VALUE.
          */
         bool isReq = command == "req";
         bool isCmd = command == "cmd";
         std::vector<std::pair<std::string, std::string>> sets;
         std::string pair = !isCmd ? value : "";
         if (isCmd) {
            sets.emplace_back("op", value);   /* first: it selects the child below it */
         }
         while (!pair.empty() || in >> pair) {
            size_t eq = pair.find('=');
            sets.emplace_back(pair.substr(0, eq),
                              eq == std::string::npos ? "" : pair.substr(eq + 1));
            pair.clear();
         }
         std::string e;
         int rc = NewElement(host.ctx(), isReq ? path + "req/#" : path, sets,
                             isReq ? path + "new" : "", &e);
         if (rc == 0) {
            printf("%s %s\n", command.c_str(), e.c_str());
         } else {
            printf("failed %d\n", rc);
         }
      }
      if (command == "answer" || command == "withdraw" || command == "vanish") {
         /* path is the answer (answer) or the node to unset (withdraw). */
         VmdbCtx *ctx = host.ctx();
         std::string found;
         auto open = [&]() {
            char child[VMDB_PATH_SIZE];
            char abs[VMDB_PATH_SIZE];
            std::string current = "/vm/#1/msg/event/#/";
            while (Vmdb_GetNextSibling(ctx, current.c_str(), child) == 0 &&
                   Vmdb_GetAbsPath(ctx, child, abs) == 0) {
               current = abs;
               if (current.back() != '/') {
                  current += "/";
               }
               if (answered.count(current) == 0 &&
                   Vmdb_IsUnset(ctx, (current + "input/choice").c_str()) == 1) {
                  found = current;
                  return true;
               }
            }
            return false;
         };
         if (command == "vanish") {
            if (QorHost_RunUntil(open, 20)) {
               printf("vanishing %s\n", host.Get(found + "seq").c_str());
            } else {
               printf("none\n");
            }
            return 0;
         }
         if (command == "withdraw") {
            if (QorHost_RunUntil(open, 20) && Vmdb_Unset(ctx, path.c_str()) == 0) {
               answered.insert(found);
               printf("withdrawn %s\n", host.Get(found + "seq").c_str());
            } else {
               printf("none\n");
            }
         } else if (QorHost_RunUntil(open, 20) &&
                    Vmdb_Set(ctx, (found + "input/choice").c_str(), path.c_str()) == 0) {
            answered.insert(found);
            printf("answered %s\n", host.Get(found + "seq").c_str());
         } else {
            printf("none\n");
         }
      }
      if (command == "wait") {
         bool ok = QorHost_RunUntil([&] { return host.Get(path) == value; }, 20);
         if (ok) {
            printf("ok\n");
         } else {
            printf("got %s\n", host.Get(path).c_str());
         }
      }
   }
   return 0;
}
