/*
 * syncPeer.cpp --
 *
 *    A second process for the sync tests: it maps the same memory or opens
 *    the same named events as the test and works against it.
 *
 *      syncPeer mutex FILE ITERATIONS
 *          maps FILE (a SharedCounter that the test set up, its mutex
 *          named) and adds 1 to the counter ITERATIONS times under the
 *          mutex, with a slow read-modify-write that loses updates unless
 *          the mutex excludes the other processes.
 *      syncPeer event READY GO
 *          sets the named event READY, then waits for the named event GO
 *          (at most 20 s); exit code 0 when GO came, 3 on time-out.
 *
 *    Exit codes: 0 success, 2 bad arguments or set-up, 3 time-out,
 *    4 a lock operation failed.
 */
#include "sync/syncMutex.h"
#include "sync/testHelpers/sharedCounter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

static int
PeerMutex(const char *file, long iterations)
{
   int fd = open(file, O_RDWR);
   if (fd < 0) {
      return 2;
   }
   void *mem = mmap(nullptr, sizeof(SharedCounter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   close(fd);
   if (mem == MAP_FAILED) {
      return 2;
   }
   SharedCounter *shared = (SharedCounter *)mem;
   for (long i = 0; i < iterations; i++) {
      if (!SyncMutex_Lock(&shared->mutex)) {
         return 4;
      }
      SharedCounter_SlowIncrement(shared);
      if (!SyncMutex_Unlock(&shared->mutex)) {
         return 4;
      }
   }
   munmap(mem, sizeof(SharedCounter));
   return 0;
}

static int
PeerEvent(const char *ready, const char *go)
{
   PlatHandle readyEvent = PlatEvent_Open(ready);
   PlatHandle goEvent = PlatEvent_Open(go);
   if (readyEvent == 0 || goEvent == 0) {
      return 2;
   }
   if (!PlatEvent_Set(readyEvent)) {
      return 4;
   }
   uint32_t r = PlatWait_One(goEvent, 20000);
   PlatHandle_Close(readyEvent);
   PlatHandle_Close(goEvent);
   return r == WAIT_OBJECT_0 ? 0 : 3;
}

int
main(int argc, char **argv)
{
   if (argc == 4 && strcmp(argv[1], "mutex") == 0) {
      return PeerMutex(argv[2], atol(argv[3]));
   }
   if (argc == 4 && strcmp(argv[1], "event") == 0) {
      return PeerEvent(argv[2], argv[3]);
   }
   fprintf(stderr, "usage: syncPeer mutex FILE ITERATIONS | event READY GO\n");
   return 2;
}
