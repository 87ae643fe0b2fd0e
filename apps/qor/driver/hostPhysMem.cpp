/*
 * hostPhysMem.cpp --
 *
 *    Host physical memory read through the kernel driver, page by page
 *    (driver.h): the firmware tables the NUMA probe looks for lie there.
 */
#include <cinttypes>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "qor/driver/driver.h"

namespace {

constexpr uint32_t PAGE_SIZE = 4096;

} // namespace

bool
Host_ReadPhysicalMemory(void *buffer, uint64_t address, size_t length)
{
   std::vector<uint8_t> page(PAGE_SIZE);
   uint8_t *out = static_cast<uint8_t *>(buffer);
   while (length > 0) {
      uint64_t number = address / PAGE_SIZE;
      size_t offset = (size_t)(address % PAGE_SIZE);
      size_t part = PAGE_SIZE - offset < length ? PAGE_SIZE - offset : length;
      uint32_t error = 0;
      if (number > UINT32_MAX || !Driver_ReadHostPage((uint32_t)number, page.data(), &error)) {
         Log_Warning("Host: cannot read host page %" PRIu64 " (status %u).\n", number, error);
         return false;
      }
      memcpy(out, page.data() + offset, part);
      out += part;
      address += part;
      length -= part;
   }
   return true;
}
