// Fuzz target: the readers of the installer's position carrier, the ELF64
// section table and the PE resource directory, over a fuzzed file held
// in memory (as an "exe" and as a file of another name).
#include <cstring>
#include <initializer_list>

#include "bootstrapper/packageCarrier.h"

namespace {

struct Memory {
   const uint8_t *data;
   size_t size;
};

bool
Read(void *context, uint64_t offset, void *buffer, uint32_t count)
{
   const Memory *m = static_cast<const Memory *>(context);
   if (offset > m->size || count > m->size - offset) {
      __builtin_trap();   /* the reader must have checked its bounds */
   }
   std::memcpy(buffer, m->data + offset, count);
   return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Memory memory{data, size};
   PackageCarrierReader reader{size, Read, &memory};
   for (bool executable : {true, false}) {
      uint64_t offset = 0;
      if (PackageCarrier_Find(reader, executable, &offset) == PACKAGE_CARRIER_FOUND &&
          (offset > size || size - offset < 8)) {
         __builtin_trap();
      }
   }
   return 0;
}
