// Shared helper for the fuzz targets that run device code over guest
// memory: 64 pages of guest RAM (256 KiB) mapped once per process, and
// zeroed and refilled from the fuzzer's bytes for each input.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

enum : uint32_t { FUZZ_RAM_PAGES = 64, FUZZ_RAM_PAGE = 4096 };

/*
 * Maps the RAM on the first call (stops the process when it cannot be
 * reserved), zeroes it and copies size bytes of data to offset, as many
 * as fit. Answers the RAM's image.
 */
static inline uint8_t *FuzzGuestRam(const uint8_t *data, size_t size, size_t offset = 0)
{
   static bool ready = [] {
      UserSync_Init();
      if (!VmMem_Reserve((uint64_t)FUZZ_RAM_PAGES * FUZZ_RAM_PAGE)) {
         return false;
      }
      VmMem_Map(0, FUZZ_RAM_PAGES, 0, VMMEM_KIND_RAM);
      return true;
   }();
   if (!ready) {
      abort();
   }
   const size_t total = (size_t)FUZZ_RAM_PAGES * FUZZ_RAM_PAGE;
   uint8_t *ram = VmMem_GetImage();
   memset(ram, 0, total);
   if (offset < total) {
      memcpy(ram + offset, data, std::min(size, total - offset));
   }
   return ram;
}
