/*
 * util.cpp --
 *
 *    Util_Free: the free() of the base library, for callers that must not
 *    assume they share the library's allocator.
 */
#include "misc/util.h"

#include <cstdlib>

void
Util_Free(void *pointer)
{
   free(pointer);
}
