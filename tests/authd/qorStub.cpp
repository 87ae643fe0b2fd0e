/*
 * qorStub.cpp --
 *
 *    A stand-in VM process for the launch tests: it writes its argument
 *    vector (one argument per record, each ended by a NUL) to the file
 *    named by QOR_STUB_ARGV, then either ends at once (QOR_STUB_MODE
 *    "exit") or serves the pipe its "pipe=<name>;" argument names: it
 *    takes one client, writes its own process id to the file named by
 *    QOR_STUB_SERVED and ends, closing the pipe (so the host's VMDB
 *    handshake on it fails at once). When another process has the pipe's
 *    name it ends too, once the file QOR_STUB_GO names exists (when set).
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platEvent.h"
#include "platform/platPipe.h"

int
main(int argc, char **argv)
{
   const char *argvFile = getenv("QOR_STUB_ARGV");
   if (argvFile != nullptr) {
      std::string tmp = std::string(argvFile) + ".part";
      FILE *f = fopen(tmp.c_str(), "wb");
      for (int i = 0; f != nullptr && i < argc; i++) {
         fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
      }
      if (f != nullptr) {
         fclose(f);
         rename(tmp.c_str(), argvFile);
      }
   }
   const char *mode = getenv("QOR_STUB_MODE");
   if (mode != nullptr && strcmp(mode, "exit") == 0) {
      return 3;
   }
   std::string name;
   for (int i = 1; i < argc; i++) {
      if (strncmp(argv[i], "pipe=", 5) == 0 && argv[i][strlen(argv[i]) - 1] == ';') {
         name.assign(argv[i] + 5, strlen(argv[i]) - 6);
      }
   }
   PlatPipe *pipe = name.empty() ? nullptr : PlatPipe_Create(name.c_str(), 1);
   if (pipe == nullptr) {
      /* The name is taken: with QOR_STUB_GO, stay until that file exists. */
      const char *go = getenv("QOR_STUB_GO");
      for (int i = 0; go != nullptr && i < 6000 && access(go, F_OK) != 0; i++) {
         usleep(10000);
      }
      return 4;
   }
   if (!PlatPipe_WaitForClient(pipe, 60000)) {
      return 4;
   }
   const char *served = getenv("QOR_STUB_SERVED");
   if (served != nullptr) {
      FILE *f = fopen(served, "w");
      if (f != nullptr) {
         fprintf(f, "%d", (int)getpid());
         fclose(f);
      }
   }
   PlatPipe_Close(pipe);
   return 0;
}
