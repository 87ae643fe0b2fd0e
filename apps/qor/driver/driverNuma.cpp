/*
 * driverNuma.cpp --
 *
 *    The host's NUMA topology from its ACPI tables, read from host
 *    physical memory through the main driver: the Root System Description
 *    Pointer in 0xE0000-0xFFFFF, the RSDT it names and the first valid
 *    System Resource Affinity Table the RSDT lists. Also the APIC-to-node
 *    map and the node table sent to the driver.
 */
#include <cinttypes>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/byteOrder.h"
#include "qor/driver/driver.h"

namespace {

constexpr uint64_t RSDP_FIRST = 0xE0000;
constexpr uint64_t RSDP_LENGTH = 0x20000;
constexpr uint32_t TABLE_MAX_LENGTH = 0x1000000;
constexpr uint32_t MAX_APIC_IDS = 32;
constexpr uint32_t MAX_RANGES = 8;

uint64_t acpiRoot = 0;   /* the RSDT address, 0 until found */

uint8_t
Sum(const uint8_t *p, size_t n)
{
   uint8_t s = 0;
   for (size_t i = 0; i < n; i++) {
      s = (uint8_t)(s + p[i]);
   }
   return s;
}

bool
FindRoot(uint64_t *rsdt)
{
   if (acpiRoot != 0) {
      *rsdt = acpiRoot;
      return true;
   }
   std::vector<uint8_t> area(RSDP_LENGTH);
   if (!Host_ReadPhysicalMemory(area.data(), RSDP_FIRST, area.size())) {
      Log_Message("NUMA: cannot read the BIOS area.\n");
      return false;
   }
   for (size_t off = 0; off + 20 <= area.size(); off += 16) {
      if (memcmp(&area[off], "RSD PTR ", 8) == 0 && Sum(&area[off], 20) == 0) {
         acpiRoot = ByteOrder_GetLE32(&area[off + 16]);
         *rsdt = acpiRoot;
         return true;
      }
   }
   Log_Message("NUMA: no ACPI root pointer found.\n");
   return false;
}

/* Reads a whole ACPI table at address with the signature; false when it is not a valid one. */
bool
ReadTable(uint64_t address, const char *signature, std::vector<uint8_t> *table)
{
   uint8_t header[36];
   if (!Host_ReadPhysicalMemory(header, address, sizeof header)) {
      return false;
   }
   uint32_t length = ByteOrder_GetLE32(header + 4);
   if (length == 0 || length > TABLE_MAX_LENGTH) {
      Log_Message("NUMA: the table at 0x%" PRIx64 " has length %u.\n", address, length);
      return false;
   }
   if (length < sizeof header || memcmp(header, signature, 4) != 0) {
      return false;
   }
   table->assign(length, 0);
   if (!Host_ReadPhysicalMemory(table->data(), address, length)) {
      return false;
   }
   return Sum(table->data(), length) == 0;
}

/* The index of the node for a domain, made when new; -1 for the ninth. */
int
NodeFor(DriverNumaNode *nodes, int *count, uint32_t domain)
{
   for (int i = 0; i < *count; i++) {
      if (nodes[i].domain == domain) {
         return i;
      }
   }
   if (*count == DRIVER_NUMA_MAX_NODES) {
      Log_Message("NUMA: more than %d nodes; domain %u is left out.\n", DRIVER_NUMA_MAX_NODES,
                  domain);
      return -1;
   }
   DriverNumaNode *node = &nodes[(*count)++];
   memset(node, 0, sizeof *node);
   node->domain = domain;
   return *count - 1;
}

bool
ParseSrat(const std::vector<uint8_t> &srat, bool wantRanges, DriverNumaNode *nodes, int *count,
          int *rangeTotal)
{
   size_t off = 48;
   while (off < srat.size()) {
      if (off + 2 > srat.size()) {
         Log_Message("NUMA: an entry at %zu runs past the table.\n", off);
         return false;
      }
      const uint8_t *e = &srat[off];
      uint8_t type = e[0];
      uint8_t length = e[1];
      if (length < 2 || off + length > srat.size()) {
         Log_Message("NUMA: an entry at %zu has length %u.\n", off, length);
         return false;
      }
      off += length;
      if (type == 0) {
         if (length < 16) {
            Log_Message("NUMA: a processor entry of %u bytes is skipped.\n", length);
            continue;
         }
         if ((ByteOrder_GetLE32(e + 4) & 1) == 0) {
            continue;
         }
         if (e[9] != 0 || e[10] != 0 || e[11] != 0) {
            Log_Message("NUMA: a processor entry names a domain above 255.\n");
            return false;
         }
         uint32_t domain = e[2];
         uint8_t apic = e[3];
         for (int i = 0; i < *count; i++) {
            for (uint32_t j = 0; j < nodes[i].processorCount && j < MAX_APIC_IDS; j++) {
               if (nodes[i].apicIds[j] == apic) {
                  Log_Message("NUMA: APIC id %u appears twice.\n", apic);
                  return false;
               }
            }
         }
         int n = NodeFor(nodes, count, domain);
         if (n < 0) {
            continue;
         }
         DriverNumaNode *node = &nodes[n];
         if (node->processorCount < MAX_APIC_IDS) {
            node->apicIds[node->processorCount] = apic;
         }
         node->processorCount++;
      } else if (type == 1) {
         if (!wantRanges) {
            continue;
         }
         if (length < 40) {
            Log_Message("NUMA: a memory entry of %u bytes is skipped.\n", length);
            continue;
         }
         if ((ByteOrder_GetLE32(e + 28) & 1) == 0) {
            continue;
         }
         uint32_t domain = ByteOrder_GetLE32(e + 2);
         if (domain > 8) {
            Log_Message("NUMA: a memory entry names domain %u.\n", domain);
            return false;
         }
         uint64_t base = ByteOrder_GetLE64(e + 8);
         uint64_t size = ByteOrder_GetLE64(e + 16);
         if (size == 0) {
            continue;
         }
         int64_t first = (int64_t)(base >> 12);
         int64_t last = (int64_t)((base + size) >> 12) - 1;
         if (last < first) {
            Log_Message("NUMA: a memory range ends before it starts.\n");
            return false;
         }
         int n = NodeFor(nodes, count, domain);
         if (n < 0) {
            continue;
         }
         for (int i = 0; i < *count; i++) {
            if (i == n) {
               continue;
            }
            for (uint32_t j = 0; j < nodes[i].rangeCount; j++) {
               const DriverNumaRange &r = nodes[i].ranges[j];
               if (first <= (int64_t)r.lastPage && last >= (int64_t)r.firstPage) {
                  Log_Message("NUMA: memory of domains %u and %u overlaps.\n", domain, r.domain);
                  return false;
               }
            }
         }
         DriverNumaNode *node = &nodes[n];
         if (node->rangeCount == MAX_RANGES) {
            Log_Message("NUMA: domain %u has more than %u memory ranges.\n", domain, MAX_RANGES);
            return false;
         }
         node->ranges[node->rangeCount++] = {(uint32_t)first, (uint32_t)last, domain};
         (*rangeTotal)++;
      } else {
         Log_Message("NUMA: an entry of type %u is not known.\n", type);
         return false;
      }
   }
   return true;
}

}  // namespace

void
Driver_ForgetAcpiRoot(void)
{
   acpiRoot = 0;
}

bool
Driver_ReadNumaTopology(DriverNumaNode *nodes, int *count, int *ranges)
{
   *count = 0;
   if (ranges != nullptr) {
      *ranges = 0;
   }
   uint64_t rsdtAddress = 0;
   std::vector<uint8_t> rsdt;
   if (!FindRoot(&rsdtAddress) || !ReadTable(rsdtAddress, "RSDT", &rsdt)) {
      Log_Message("NUMA: no valid RSDT.\n");
      return false;
   }
   std::vector<uint8_t> srat;
   bool found = false;
   for (size_t off = 36; off + 4 <= rsdt.size() && !found; off += 4) {
      found = ReadTable(ByteOrder_GetLE32(&rsdt[off]), "SRAT", &srat);
   }
   if (!found) {
      Log_Message("NUMA: no valid SRAT.\n");
      return false;
   }
   int rangeTotal = 0;
   if (!ParseSrat(srat, ranges != nullptr, nodes, count, &rangeTotal)) {
      *count = 0;
      return false;
   }
   if (*count == 0) {
      Log_Message("NUMA: the SRAT names no node.\n");
      return false;
   }
   for (int i = 0; i < *count; i++) {
      DriverNumaNode *node = &nodes[i];
      if (node->processorCount == 0) {
         Log_Message("NUMA: domain %u has no processors.\n", node->domain);
         *count = 0;
         return false;
      }
      if (node->processorCount > MAX_APIC_IDS) {
         Log_Message("NUMA: domain %u has %u processors; %u are used.\n", node->domain,
                     node->processorCount, MAX_APIC_IDS);
         node->processorCount = MAX_APIC_IDS;
      }
      if (ranges != nullptr && node->rangeCount == 0) {
         Log_Message("NUMA: domain %u has no memory.\n", node->domain);
      }
   }
   if (ranges != nullptr) {
      *ranges = rangeTotal;
   }
   return true;
}

bool
Driver_BuildApicNodeMap(uint8_t *map)
{
   memset(map, 0xFF, 1024);
   DriverNumaNode nodes[DRIVER_NUMA_MAX_NODES];
   int count = 0;
   if (!Driver_ReadNumaTopology(nodes, &count, nullptr) || count == 0) {
      return false;
   }
   for (int i = 0; i < count; i++) {
      for (uint32_t j = 0; j < nodes[i].processorCount; j++) {
         map[nodes[i].apicIds[j] & 0x3FF] = (uint8_t)nodes[i].domain;
      }
   }
   return true;
}

int32_t
Driver_SendNumaTable(const DriverNumaNode *nodes, int count)
{
   std::vector<uint8_t> table(8 + (size_t)count * sizeof(DriverNumaNode), 0);
   uint32_t n = (uint32_t)count;
   memcpy(table.data(), &n, sizeof n);
   memcpy(table.data() + 8, nodes, (size_t)count * sizeof(DriverNumaNode));
   return (int32_t)Driver_Call(0x81013FFC, 0, table.data(), (uint32_t)table.size());
}
