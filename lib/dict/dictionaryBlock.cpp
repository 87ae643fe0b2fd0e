/*
 * dictionaryBlock.cpp --
 *
 *    The memory a dictionary's loads take their entries, lines and texts
 *    from: a chain of blocks that grow as loads fill them, handed out by
 *    bumping a pointer and freed all at once when the dictionary is
 *    cleared. A load thus costs a few large allocations instead of five
 *    small ones per line, and a clear frees them without walking the heap.
 *
 *    A file's bytes are read into a block of their own, which becomes one
 *    of the dictionary's: the lines' texts stay where they were read.
 *
 *    What a load puts there is marked as such (DICT_STORE_* in the entry
 *    or line): the module frees one by one only what is not, and a value
 *    that a setter replaces stays in its block, unused, until the clear.
 */
#include "dict/dictionaryInt.h"

#include <cstdlib>
#include <cstring>

#include "misc/mem.h"
#include "misc/panic.h"

static const size_t DICT_BLOCK_FIRST = 4096;
static const size_t DICT_BLOCK_MOST = 1 << 20;
static const size_t DICT_BLOCK_ALIGN = alignof(DictionaryEntry);

struct DictionaryBlock {
   DictionaryBlock *next;
   size_t size;    /* bytes after the header */
   size_t used;
};

static_assert(sizeof(DictionaryBlock) % DICT_BLOCK_ALIGN == 0, "block header alignment");

static inline char *
DictionaryBlockData(DictionaryBlock *block)
{
   return reinterpret_cast<char *>(block + 1);
}

void *
DictionaryBlockAlloc(Dictionary *dict, size_t size)
{
   size = (size + DICT_BLOCK_ALIGN - 1) & ~(size_t)(DICT_BLOCK_ALIGN - 1);
   DictionaryBlock *block = dict->blocks;
   if (block == nullptr || block->size - block->used < size) {
      size_t blockSize = block == nullptr         ? DICT_BLOCK_FIRST
                         : block->size >= DICT_BLOCK_MOST ? DICT_BLOCK_MOST
                                                   : block->size * 2;
      if (blockSize < size) {
         blockSize = size;
      }
      DictionaryBlock *fresh =
         static_cast<DictionaryBlock *>(MEM_ALLOC_OR_DIE(sizeof *fresh + blockSize));
      fresh->size = blockSize;
      fresh->used = 0;
      /*
       * A large request in a fresh block of its own goes behind the block
       * being filled, which keeps the room it has left.
       */
      if (block != nullptr && blockSize == size && size > DICT_BLOCK_MOST / 4) {
         fresh->next = block->next;
         block->next = fresh;
      } else {
         fresh->next = block;
         dict->blocks = fresh;
      }
      block = fresh;
   }
   void *p = DictionaryBlockData(block) + block->used;
   block->used += size;
   return p;
}

char *
DictionaryBlockOwnGrow(char *data, size_t size)
{
   DictionaryBlock *block =
      data != nullptr ? reinterpret_cast<DictionaryBlock *>(data) - 1 : nullptr;
   block = static_cast<DictionaryBlock *>(realloc(block, sizeof *block + size));
   if (block == nullptr) {
      MEM_ALLOC_PANIC();
   }
   block->next = nullptr;
   block->size = size;
   block->used = size;
   return DictionaryBlockData(block);
}

void
DictionaryBlockOwnKeep(Dictionary *dict, char *data)
{
   DictionaryBlock *block = reinterpret_cast<DictionaryBlock *>(data) - 1;
   /* Behind the block being filled, which keeps the room it has left. */
   if (dict->blocks != nullptr) {
      block->next = dict->blocks->next;
      dict->blocks->next = block;
   } else {
      block->next = nullptr;
      dict->blocks = block;
   }
}

void
DictionaryBlockOwnFree(char *data)
{
   if (data != nullptr) {
      free(reinterpret_cast<DictionaryBlock *>(data) - 1);
   }
}

void
DictionaryBlocksFree(Dictionary *dict)
{
   for (DictionaryBlock *b = dict->blocks; b != nullptr;) {
      DictionaryBlock *next = b->next;
      free(b);
      b = next;
   }
   dict->blocks = nullptr;
}
