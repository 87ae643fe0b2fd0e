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
 *       set PATH VALUE     prints "ok", or "failed CODE"
 *       unset PATH         prints "ok", or "failed CODE"
 *       quit               exits 0
 *
 *    It prints "ready" once mounted, or "failed" and exits 1.
 */
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "qor/tools/qorHostLink.h"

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
         char index[VMDB_PATH_SIZE];
         char element[VMDB_PATH_SIZE];
         VmdbCtx *ctx = host.ctx();
         int rc = Vmdb_NewArrayIndex(ctx, (base + "req/#").c_str(), index);
         if (rc == 0) {
            rc = Vmdb_GetAbsPath(ctx, index, element);
         }
         std::string e = rc == 0 ? element : "";
         if (rc == 0 && e.back() != '/') {
            e += "/";
         }
         const std::pair<std::string, std::string> values[] = {
            {e + "val", path},
            {e + "param/reset", reset},
            {e + "param/startPaused", startPaused},
            {e + "param/softOption", soft},
            {e + "param/softOptionTimeoutMicroSeconds", timeout},
            {base + "new", e},
         };
         std::string step = "index";
         if (rc == 0) {
            step = "begin";
            rc = Vmdb_BeginTransaction(ctx);
         }
         for (const auto &v : values) {
            if (rc == 0) {
               step = v.first;
               rc = Vmdb_Set(ctx, v.first.c_str(), v.second.c_str());
            }
         }
         if (step != "index" && step != "begin") {
            int end = Vmdb_EndTransaction(ctx, rc == 0);
            if (rc == 0 && end != 0) {
               step = "commit";
               rc = end;
            }
         }
         if (rc == 0) {
            printf("req %s\n", e.c_str());
         } else {
            printf("failed %s %d\n", step.c_str(), rc);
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
      if (command == "cmd") {
         /* path is the command array here, value the operation; NODE=VALUE pairs follow. */
         VmdbCtx *ctx = host.ctx();
         char index[VMDB_PATH_SIZE];
         char element[VMDB_PATH_SIZE];
         int rc = Vmdb_NewArrayIndex(ctx, path.c_str(), index);
         if (rc == 0) {
            rc = Vmdb_GetAbsPath(ctx, index, element);
         }
         std::string e = rc == 0 ? element : "";
         if (rc == 0 && e.back() != '/') {
            e += "/";
         }
         if (rc == 0) {
            rc = Vmdb_BeginTransaction(ctx);
            /* The operation first: it selects the child its nodes lie below. */
            if (rc == 0) {
               rc = Vmdb_Set(ctx, (e + "op").c_str(), value.c_str());
            }
            std::string pair;
            while (rc == 0 && in >> pair) {
               size_t eq = pair.find('=');
               std::string node = pair.substr(0, eq);
               std::string text = eq == std::string::npos ? "" : pair.substr(eq + 1);
               rc = Vmdb_Set(ctx, (e + node).c_str(), text.c_str());
            }
            int end = Vmdb_EndTransaction(ctx, rc == 0);
            rc = rc == 0 ? end : rc;
         }
         if (rc == 0) {
            printf("cmd %s\n", e.c_str());
         } else {
            printf("failed %d\n", rc);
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
