/*
 * mem.cpp --
 *
 *    The panicking allocation helpers. The failure text names the caller's
 *    file and line (and the bug number when there is one), so that a report
 *    from the field points at the allocation that could not be served.
 */
#include "misc/mem.h"

#include <cstdlib>
#include <cstring>

#include "misc/panic.h"

[[noreturn]] static void
MemAllocFailure(int bugNr, const char *file, int line)
{
   if (bugNr == -1) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
   }
   Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
         file, line, bugNr);
}

void *
Mem_AllocOrDie(int bugNr, size_t size, const char *file, int line)
{
   void *block = malloc(size);
   if (block == nullptr && size != 0) {
      MemAllocFailure(bugNr, file, line);
   }
   return block;
}

void *
Mem_ReallocOrDie(int bugNr, void *block, size_t size, const char *file, int line)
{
   if (size == 0 && block != nullptr) {
      /* What realloc(p, 0) does differs between run times; free explicitly. */
      free(block);
      return nullptr;
   }
   void *moved = realloc(block, size);
   if (moved == nullptr && size != 0) {
      MemAllocFailure(bugNr, file, line);
   }
   return moved;
}

void *
Mem_CallocOrDie(int bugNr, size_t count, size_t size, const char *file, int line)
{
   void *block = calloc(count, size);
   if (block == nullptr && count != 0 && size != 0) {
      MemAllocFailure(bugNr, file, line);
   }
   return block;
}

char *
Mem_StrdupOrDie(int bugNr, const char *str, const char *file, int line)
{
   if (str == nullptr) {
      return nullptr;
   }
   char *copy = strdup(str);
   if (copy == nullptr) {
      MemAllocFailure(bugNr, file, line);
   }
   return copy;
}

char *
Mem_StrndupOrDie(int bugNr, const char *buf, size_t length, const char *file, int line)
{
   if (buf == nullptr) {
      return nullptr;
   }
   size_t used = strnlen(buf, length);
   char *copy = static_cast<char *>(malloc(used + 1));
   if (copy == nullptr) {
      MemAllocFailure(bugNr, file, line);
   }
   memcpy(copy, buf, used);
   copy[used] = '\0';
   return copy;
}
