/*
 * sharedArea.cpp --
 *
 *    The shared area (contract in sharedArea.h): a memfd arena of
 *    SHAREDAREA_SIZE bytes with a bump allocator and a name directory kept
 *    in this process. The header at offset 0 holds the arena's magic and
 *    its used size, so the monitor's mapping can check what it sees.
 *    Cells given back go on a list that the next cells are taken from, so
 *    a process that makes and removes devices without end stays within
 *    the arena.
 */
#include "qor/deviceCore/sharedArea.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"

namespace {

struct AreaHeader {
   uint32_t magic;
   uint32_t used;
};
constexpr uint32_t kAreaMagic = 0x41485351;   // "QSHA"

struct NamedBlock {
   uint32_t offset;             // 0: reserved, not made yet
   uint32_t size;
};

int areaFd = -1;
uint8_t *areaBase = nullptr;
uint32_t areaUsed = 0;
std::map<std::string, NamedBlock> directory;
std::vector<uint32_t> freeCells;   // offsets of cells given back
constexpr uint32_t kCellSize =
   (sizeof(SharedCell) + SHAREDAREA_ALIGN - 1) & ~(uint32_t)(SHAREDAREA_ALIGN - 1);

bool
AreaReady(void)
{
   if (areaBase != nullptr) {
      return true;
   }
   areaFd = memfd_create("qor-shared-area", MFD_CLOEXEC);
   if (areaFd < 0 || ftruncate(areaFd, SHAREDAREA_SIZE) != 0) {
      Log_Warning("SharedArea: the host refused the shared memory file.\n");
      if (areaFd >= 0) {
         close(areaFd);
         areaFd = -1;
      }
      return false;
   }
   void *m = mmap(nullptr, SHAREDAREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, areaFd, 0);
   if (m == MAP_FAILED) {
      Log_Warning("SharedArea: the shared memory file cannot be mapped.\n");
      close(areaFd);
      areaFd = -1;
      return false;
   }
   areaBase = static_cast<uint8_t *>(m);
   areaUsed = SHAREDAREA_HEADER;
   reinterpret_cast<AreaHeader *>(areaBase)->magic = kAreaMagic;
   reinterpret_cast<AreaHeader *>(areaBase)->used = areaUsed;
   return true;
}

/* A new zero-filled piece of size bytes; its offset, 0 when the arena is full. */
uint32_t
Carve(uint32_t size)
{
   if (!AreaReady()) {
      return 0;
   }
   uint32_t rounded = (size + SHAREDAREA_ALIGN - 1) & ~(uint32_t)(SHAREDAREA_ALIGN - 1);
   if (rounded == 0 || rounded > SHAREDAREA_SIZE - areaUsed) {
      Log_Warning("SharedArea: %u bytes do not fit (%u used).\n", size, areaUsed);
      return 0;
   }
   uint32_t offset = areaUsed;
   areaUsed += rounded;
   reinterpret_cast<AreaHeader *>(areaBase)->used = areaUsed;
   memset(areaBase + offset, 0, rounded);
   return offset;
}

}  // namespace

void
SharedArea_Reserve(const char *name, uint32_t totalSize)
{
   NamedBlock &b = directory[name];
   if (b.offset != 0) {
      if (totalSize > b.size) {
         Log_Warning("SharedArea: block %s exists with %u bytes; %u cannot be reserved.\n",
                     name, b.size, totalSize);
      }
      return;
   }
   if (totalSize > b.size) {
      b.size = totalSize;
   }
}

void *
SharedArea_AllocNamed(const char *name, uint32_t size)
{
   auto it = directory.find(name);
   if (it != directory.end() && it->second.size != 0 && size > it->second.size) {
      Log_Warning("SharedArea: %u bytes asked of block %s of %u.\n", size, name,
                  it->second.size);
      return nullptr;
   }
   if (it != directory.end() && it->second.offset != 0) {
      return areaBase + it->second.offset;
   }
   uint32_t blockSize = it != directory.end() && it->second.size != 0 ? it->second.size : size;
   uint32_t offset = Carve(blockSize);
   if (offset == 0) {
      return nullptr;
   }
   directory[name] = {offset, blockSize};
   return areaBase + offset;
}

SharedCell *
SharedArea_Alloc(uint32_t tag, uint32_t valueMask, uint32_t)
{
   uint32_t offset = 0;
   if (!freeCells.empty() && areaBase != nullptr) {
      offset = freeCells.back();
      freeCells.pop_back();
      memset(areaBase + offset, 0, kCellSize);
   } else {
      offset = Carve(kCellSize);
   }
   if (offset == 0) {
      return nullptr;
   }
   SharedCell *cell = reinterpret_cast<SharedCell *>(areaBase + offset);
   cell->tag = tag;
   cell->mask = valueMask;
   return cell;
}

void
SharedArea_FreeCell(SharedCell *cell)
{
   uint32_t offset = SharedArea_Offset(cell);
   if (offset == 0) {
      return;
   }
   freeCells.push_back(offset);
}

uint8_t *
SharedArea_Base(void)
{
   return AreaReady() ? areaBase : nullptr;
}

int
SharedArea_Fd(void)
{
   return AreaReady() ? areaFd : -1;
}

uint32_t
SharedArea_Offset(const void *p)
{
   if (p == nullptr || areaBase == nullptr) {
      return 0;
   }
   const uint8_t *b = static_cast<const uint8_t *>(p);
   if (b < areaBase || b >= areaBase + SHAREDAREA_SIZE) {
      return 0;
   }
   return (uint32_t)(b - areaBase);
}

void *
SharedArea_Pointer(uint32_t offset)
{
   if (offset == 0 || areaBase == nullptr || offset >= SHAREDAREA_SIZE) {
      return nullptr;
   }
   return areaBase + offset;
}

uint32_t
SharedArea_FindOffset(const char *name)
{
   auto it = directory.find(name);
   return it == directory.end() ? 0 : it->second.offset;
}

void
SharedArea_Exit(void)
{
   if (areaBase != nullptr) {
      munmap(areaBase, SHAREDAREA_SIZE);
      areaBase = nullptr;
   }
   if (areaFd >= 0) {
      close(areaFd);
      areaFd = -1;
   }
   areaUsed = 0;
   directory.clear();
   freeCells.clear();
}
