/*
 * displayMemBlock.cpp --
 *
 *    The display memory's framebuffer block (see displayMemBlock.h).
 */
#include "qor/display/displayMemBlock.h"

#include "qor/host/hostMemBlock.h"
#include "qor/state/displayMem.h"

#include <cstdint>

// Takes the framebuffer from host memory at the size the display memory prepares and later gives
// it back, with the pointer held by the display memory in between.
bool
DisplayMem_Allocate(void)
{
   uint64_t size = DisplayMem_PrepareAllocation();
   // The 64-bit size is passed as two halves, low word first.
   auto *framebuffer = static_cast<uint8_t *>(HostMem_Alloc(
      "svgaFramebuffer", (uint32_t)size, (uint32_t)(size >> 32), nullptr, HOSTMEM_FLAG_PERSISTENT));
   DisplayMem_SetFramebuffer(framebuffer);
   return framebuffer != nullptr;
}

void
DisplayMem_Free(void)
{
   uint8_t *framebuffer = DisplayMem_GetFramebuffer();
   if (framebuffer != nullptr) {
      HostMem_Free(framebuffer);
   }
   DisplayMem_SetFramebuffer(nullptr);
}
