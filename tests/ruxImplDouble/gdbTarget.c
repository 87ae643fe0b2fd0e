/*
 * gdbTarget.c --
 *
 *    The small 32-bit program the gdbserver back end's tests debug: a
 *    global of known bytes, a function to stop in that writes the global,
 *    and an exit code of its own, written also to the file named by its
 *    argument so that a test sees it after the program ran on detached.
 */
#include <stdio.h>

volatile unsigned char toviTargetBytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

__attribute__((noinline)) void
toviTargetStop(void)
{
   toviTargetBytes[0] = 0x99;
   toviTargetBytes[1] = 0x98;
}

int
main(int argc, char **argv)
{
   toviTargetStop();
   if (argc > 1) {
      FILE *f = fopen(argv[1], "w");
      if (f != NULL) {
         fprintf(f, "exit %d\n", 7);
         fclose(f);
      }
   }
   return 7;
}
