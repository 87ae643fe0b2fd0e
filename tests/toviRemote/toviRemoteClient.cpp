/*
 * toviRemoteClient.cpp --
 *
 *    A client of a proxy in a process of its own, so that a test can end
 *    it and watch the proxy see the hang-up. It loads "tovi.dll" (its
 *    first argument) as a client does, connects to the proxy at
 *    127.0.0.1 and the port of its second argument with the passcode of
 *    its third, initialises the proxy's library and prepares a session,
 *    printing each result ("connect 0", "init 0", "prepare 0"). It then
 *    waits until its standard input ends and prints "lost" when the
 *    proxy's connection is lost.
 */

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/tovi/tovi.h"

namespace {

void
Lost()
{
   printf("lost\n");
   fflush(stdout);
}

template <typename Fn>
Fn
Resolve(void *lib, const char *name)
{
   auto fn = reinterpret_cast<Fn>(dlsym(lib, name));
   if (fn == nullptr) {
      fprintf(stderr, "no %s\n", name);
      exit(2);
   }
   return fn;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: toviRemoteClient tovi.dll port passcode\n");
      return 2;
   }
   void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
   if (lib == nullptr) {
      fprintf(stderr, "%s\n", dlerror());
      return 2;
   }
   auto init = Resolve<int (*)(int, const TOVICallbacks *)>(lib, "TOVI_Init");
   auto connect = Resolve<int (*)(const char *, uint32_t, const char *)>(lib, "TOVIStub_Connect");
   auto prepare = Resolve<int (*)(int, uint32_t, uint32_t, const char *, const char *,
                                  const char *, int64_t *)>(lib, "TOVI_PrepareToDebug");
   TOVICallbacks callbacks{};
   callbacks.lostQorConnection = Lost;
   /* The local initialisation installs the callbacks the proxy's calls reach. */
   printf("local %d\n", init(0, &callbacks));
   printf("connect %d\n", connect("127.0.0.1", static_cast<uint32_t>(atoi(argv[2])), argv[3]));
   printf("init %d\n", init(0, nullptr));
   int64_t error = 0;
   printf("prepare %d\n", prepare(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &error));
   fflush(stdout);
   char c;
   while (read(0, &c, 1) > 0) {
   }
   /* Left loaded: the process ends with the library's threads. */
   _exit(0);
}
