/*
 * mem.h --
 *
 *    Allocation helpers for callers that cannot go on without the memory:
 *    each takes a bug number (-1 for none) and the caller's source file and
 *    line, and panics instead of returning NULL. Blocks are released with
 *    the run time's free().
 */
#pragma once

#include <cstddef>

/* Returns a new block; panics when the allocation fails and size is not 0. */
void *Mem_AllocOrDie(int bugNr, size_t size, const char *file, int line);

/*
 * Returns the moved block; panics when the reallocation fails and size is
 * not 0. Size 0 frees the block and returns what realloc() returns.
 */
void *Mem_ReallocOrDie(int bugNr, void *block, size_t size, const char *file, int line);

/* Returns a zeroed block; panics when the allocation fails and neither count nor size is 0. */
void *Mem_CallocOrDie(int bugNr, size_t count, size_t size, const char *file, int line);

/* Returns a copy of the string (NULL for NULL); panics when the copy fails. */
char *Mem_StrdupOrDie(int bugNr, const char *str, const char *file, int line);

/*
 * Returns a NUL-terminated copy of the bytes of buf up to its first NUL
 * within length (NULL for NULL); panics when the allocation fails.
 */
char *Mem_StrndupOrDie(int bugNr, const char *buf, size_t length, const char *file, int line);

/* The usual calls: no bug number, the caller's own file and line. */
#define MEM_ALLOC_OR_DIE(size) Mem_AllocOrDie(-1, (size), __FILE__, __LINE__)
#define MEM_REALLOC_OR_DIE(block, size) Mem_ReallocOrDie(-1, (block), (size), __FILE__, __LINE__)
#define MEM_CALLOC_OR_DIE(count, size) Mem_CallocOrDie(-1, (count), (size), __FILE__, __LINE__)
#define MEM_STRDUP_OR_DIE(str) Mem_StrdupOrDie(-1, (str), __FILE__, __LINE__)
#define MEM_STRNDUP_OR_DIE(buf, length) Mem_StrndupOrDie(-1, (buf), (length), __FILE__, __LINE__)
