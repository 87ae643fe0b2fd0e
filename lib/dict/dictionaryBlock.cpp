/*
 * dictionaryBlock.cpp --
 *
 *    The memory a dictionary's loads take their entries, lines and texts
 *    from: a chain of blocks that grow as loads fill them, handed out by
 *    bumping a pointer and freed all at once when the dictionary is
 *    cleared. A load thus costs a few large allocations instead of five
 *    small ones per line, and a clear frees them without walking the heap.
 *    The clear a load starts with keeps the blocks aside for the load to
 *    fill again; what it does not need is freed when it ends.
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

static inline DictionaryBlock *
DictionaryBlockOf(char *data)
{
   return reinterpret_cast<DictionaryBlock *>(data) - 1;
}

/* The smallest spare block of at least size bytes, taken off the spare list, or NULL. */
static DictionaryBlock *
DictionaryBlockTakeSpare(Dictionary *dict, size_t size)
{
   DictionaryBlock **best = nullptr;
   for (DictionaryBlock **link = &dict->spareBlocks; *link != nullptr; link = &(*link)->next) {
      if ((*link)->size >= size && (best == nullptr || (*link)->size < (*best)->size)) {
         best = link;
      }
   }
   if (best == nullptr) {
      return nullptr;
   }
   DictionaryBlock *block = *best;
   *best = block->next;
   return block;
}

/* An empty block of at least size bytes, spare or new; not linked anywhere. */
static DictionaryBlock *
DictionaryBlockGet(Dictionary *dict, size_t size)
{
   DictionaryBlock *block = DictionaryBlockTakeSpare(dict, size);
   if (block == nullptr) {
      block = static_cast<DictionaryBlock *>(MEM_ALLOC_OR_DIE(sizeof *block + size));
      block->size = size;
   }
   block->next = nullptr;
   block->used = 0;
   return block;
}

static void
DictionaryBlockLink(Dictionary *dict, DictionaryBlock *block)
{
   block->next = dict->blocks;
   dict->blocks = block;
}

void *
DictionaryBlockAlloc(Dictionary *dict, size_t size)
{
   size = (size + DICT_BLOCK_ALIGN - 1) & ~(size_t)(DICT_BLOCK_ALIGN - 1);
   DictionaryBlock *block = dict->fillBlock;
   if (block == nullptr || block->size - block->used < size) {
      if (size > DICT_BLOCK_MOST / 4) {
         /* A large piece gets a block of its own; the block being filled keeps its room. */
         DictionaryBlock *own = DictionaryBlockGet(dict, size);
         own->used = size;
         DictionaryBlockLink(dict, own);
         return DictionaryBlockData(own);
      }
      size_t want = block == nullptr                ? DICT_BLOCK_FIRST
                    : block->size >= DICT_BLOCK_MOST ? DICT_BLOCK_MOST
                                                     : block->size * 2;
      block = DictionaryBlockGet(dict, want > size ? want : size);
      DictionaryBlockLink(dict, block);
      dict->fillBlock = block;
   }
   void *p = DictionaryBlockData(block) + block->used;
   block->used += size;
   return p;
}

char *
DictionaryBlockOwnGrow(Dictionary *dict, char *data, size_t size)
{
   DictionaryBlock *block;
   if (data == nullptr) {
      block = DictionaryBlockGet(dict, size);
   } else {
      block = static_cast<DictionaryBlock *>(realloc(DictionaryBlockOf(data),
                                                     sizeof *block + size));
      if (block == nullptr) {
         MEM_ALLOC_PANIC();
      }
      block->size = size;
   }
   block->used = block->size;
   return DictionaryBlockData(block);
}

size_t
DictionaryBlockOwnSize(char *data)
{
   return DictionaryBlockOf(data)->size;
}

void
DictionaryBlockOwnKeep(Dictionary *dict, char *data)
{
   DictionaryBlockLink(dict, DictionaryBlockOf(data));
}

static void
DictionaryBlockFreeList(DictionaryBlock *b)
{
   while (b != nullptr) {
      DictionaryBlock *next = b->next;
      free(b);
      b = next;
   }
}

void
DictionaryBlocksRelease(Dictionary *dict, bool keepSpare)
{
   if (keepSpare) {
      for (DictionaryBlock *b = dict->blocks; b != nullptr;) {
         DictionaryBlock *next = b->next;
         b->next = dict->spareBlocks;
         dict->spareBlocks = b;
         b = next;
      }
   } else {
      DictionaryBlockFreeList(dict->blocks);
   }
   dict->blocks = nullptr;
   dict->fillBlock = nullptr;
}

void
DictionaryBlocksFreeSpare(Dictionary *dict)
{
   DictionaryBlockFreeList(dict->spareBlocks);
   dict->spareBlocks = nullptr;
}
