/*
 * plantedLibrary.cpp --
 *
 *    A library another user plants in a directory of theirs under the
 *    name of a system library (runpath_test.cpp): when a program loads
 *    it, it leaves a file in the working directory. Its functions have
 *    the names and types of the library it stands in for and fail.
 */
#include <fcntl.h>
#include <unistd.h>

extern "C" {

__attribute__((constructor)) static void
PlantedLibraryLoaded(void)
{
   int fd = open("planted-library-ran", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
   if (fd >= 0) {
      close(fd);
   }
}

int
BZ2_bzBuffToBuffCompress(char *, unsigned int *, char *, unsigned int, int, int, int)
{
   return -9;
}

int
BZ2_bzBuffToBuffDecompress(char *, unsigned int *, char *, unsigned int, int, int)
{
   return -9;
}

}  // extern "C"
