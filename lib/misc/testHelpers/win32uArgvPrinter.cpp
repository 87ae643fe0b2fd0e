/*
 * win32uArgvPrinter.cpp --
 *
 *    A child for the process tests of the UTF-8 wrappers: prints the
 *    arguments it received, one "[argument]" line each, then its working
 *    directory and the value of PQ_CHILD_VALUE, and exits with the number
 *    of arguments, so the test sees what the command line became.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int
main(int argc, char **argv)
{
   for (int i = 1; i < argc; i++) {
      printf("[%s]\n", argv[i]);
   }
   char cwd[PATH_MAX];
   printf("cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
   const char *value = getenv("PQ_CHILD_VALUE");
   printf("env=%s\n", value != nullptr ? value : "<unset>");
   return argc - 1;
}
