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
 *       quit               exits 0
 *
 *    It prints "ready" once mounted, or "failed" and exits 1.
 */
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "pollDefault/poll.h"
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
