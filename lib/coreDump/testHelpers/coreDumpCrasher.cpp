/*
 * coreDumpCrasher.cpp --
 *
 *    A program that installs the core-dump exception filter and then
 *    faults, for the tests of the core-dump module:
 *
 *       coreDumpCrasher segv LOG     writes through a bad pointer
 *       coreDumpCrasher thread LOG   the same in a second thread
 *       coreDumpCrasher smash LOG    faults with its stack and frame
 *                                    pointers wrecked, so that the
 *                                    backtrace in the filter faults again
 *       coreDumpCrasher bus LOG FILE reads a mapped page past the end of
 *                                    FILE (an in-page error)
 *
 *    The log goes to LOG; the dump goes where the module puts it (under
 *    PELQAR_ROOT). The program never returns normally.
 */
#include "coreDump/coreDump.h"
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

extern "C" {

__attribute__((noinline)) void
CoreDumpCrasherFault(volatile int *where)
{
   *where = 42;
}

__attribute__((noinline, noreturn)) void
CoreDumpCrasherSmash(void)
{
#if defined(__x86_64__)
   asm volatile("movq $0x1000, %%rsp\n\t"
                "movq $0x1000, %%rbp\n\t"
                "movl $0, (%%rsp)\n" ::: "memory");
#endif
   abort();
}

__attribute__((noinline)) int
CoreDumpCrasherReadPastEnd(const char *path)
{
   int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || ftruncate(fd, 8192) != 0) {
      return -1;
   }
   volatile char *map =
      static_cast<volatile char *>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
   if (map == MAP_FAILED || ftruncate(fd, 0) != 0) {
      return -1;
   }
   return map[4096];
}

}  // extern "C"

int
main(int argc, char **argv)
{
   if (argc < 3) {
      fprintf(stderr, "usage: %s segv|thread|smash|bus LOG [FILE]\n", argv[0]);
      return 2;
   }
   if (!Log_Init(argv[2], nullptr, nullptr, "coreDumpCrasher", "1.0")) {
      fprintf(stderr, "no log\n");
      return 2;
   }
   CoreDump_SetExceptionFilter();
   /* A pointer the compiler cannot see is bad. */
   volatile int *bad = reinterpret_cast<volatile int *>(strtoul("16", nullptr, 10));

   if (strcmp(argv[1], "segv") == 0) {
      CoreDumpCrasherFault(bad);
   } else if (strcmp(argv[1], "thread") == 0) {
      std::thread worker([bad] { CoreDumpCrasherFault(bad); });
      worker.join();
   } else if (strcmp(argv[1], "smash") == 0) {
      CoreDumpCrasherSmash();
   } else if (strcmp(argv[1], "bus") == 0 && argc > 3) {
      CoreDumpCrasherReadPastEnd(argv[3]);
   }
   fprintf(stderr, "no fault\n");
   return 3;
}
