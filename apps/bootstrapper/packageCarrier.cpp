/*
 * packageCarrier.cpp --
 *
 *    Finding the position carrier in an ELF64 program (its section table)
 *    or a PE image (its resource directory: type RT_RCDATA, name 99,
 *    language 0x0400 or else the first language).
 */
#include "bootstrapper/packageCarrier.h"

#include <cstring>

const char kPackageCarrierSection[] = ".pqpkgpos";

namespace {

class Reader {
public:
   explicit Reader(const PackageCarrierReader &r) : r_(r) {}
   uint64_t Size() const { return r_.size; }
   /* Bounds-checked reads; false past the end of the file. */
   bool Bytes(uint64_t offset, void *buffer, uint32_t count) const
   {
      if (offset > r_.size || count > r_.size - offset) {
         return false;
      }
      return r_.read(r_.context, offset, buffer, count);
   }
   bool U16(uint64_t offset, uint16_t &v) const { return Le(offset, &v, 2); }
   bool U32(uint64_t offset, uint32_t &v) const { return Le(offset, &v, 4); }
   bool U64(uint64_t offset, uint64_t &v) const { return Le(offset, &v, 8); }

private:
   template <typename T>
   bool Le(uint64_t offset, T *v, uint32_t n) const
   {
      uint8_t b[8];
      if (!Bytes(offset, b, n)) {
         return false;
      }
      uint64_t x = 0;
      for (uint32_t i = n; i-- > 0;) {
         x = (x << 8) | b[i];
      }
      *v = static_cast<T>(x);
      return true;
   }
   const PackageCarrierReader &r_;
};

constexpr uint32_t kShtNobits = 8;
constexpr uint64_t kShfAlloc = 2;

PackageCarrierResult
FindElf(const Reader &r, uint64_t *offset)
{
   uint8_t ident[16] = {};
   uint64_t shoff = 0;
   uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
   if (!r.Bytes(0, ident, 16) || ident[4] != 2 || ident[5] != 1 || !r.U64(0x28, shoff) ||
       !r.U16(0x3A, shentsize) || !r.U16(0x3C, shnum) || !r.U16(0x3E, shstrndx)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   if (shnum == 0) {
      return PACKAGE_CARRIER_ABSENT;
   }
   if (shentsize < 64 || shstrndx >= shnum || shoff > r.Size() ||
       static_cast<uint64_t>(shnum) * shentsize > r.Size() - shoff) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   uint64_t strOffset = 0, strSize = 0;
   uint64_t strHeader = shoff + static_cast<uint64_t>(shstrndx) * shentsize;
   if (!r.U64(strHeader + 0x18, strOffset) || !r.U64(strHeader + 0x20, strSize) ||
       strOffset > r.Size() || strSize > r.Size() - strOffset) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   const uint32_t wanted = sizeof kPackageCarrierSection;   /* with its NUL */
   for (uint16_t i = 0; i < shnum; i++) {
      uint64_t h = shoff + static_cast<uint64_t>(i) * shentsize;
      uint32_t name = 0, type = 0;
      uint64_t flags = 0, secOffset = 0, secSize = 0;
      if (!r.U32(h, name) || !r.U32(h + 4, type) || !r.U64(h + 8, flags) ||
          !r.U64(h + 0x18, secOffset) || !r.U64(h + 0x20, secSize)) {
         return PACKAGE_CARRIER_UNREADABLE;
      }
      if (name >= strSize || strSize - name < wanted) {
         continue;
      }
      char text[sizeof kPackageCarrierSection];
      if (!r.Bytes(strOffset + name, text, wanted) ||
          std::memcmp(text, kPackageCarrierSection, wanted) != 0) {
         continue;
      }
      if (type == kShtNobits || (flags & kShfAlloc) == 0 || secSize != 8 ||
          secOffset > r.Size() || r.Size() - secOffset < 8) {
         return PACKAGE_CARRIER_UNREADABLE;
      }
      *offset = secOffset;
      return PACKAGE_CARRIER_FOUND;
   }
   return PACKAGE_CARRIER_ABSENT;
}

/* The PE image's sections, to turn a relative address into a file offset. */
struct PeSections {
   uint64_t table;
   uint16_t count;
};

bool
RvaToOffset(const Reader &r, const PeSections &s, uint32_t rva, uint32_t length, uint64_t &out)
{
   for (uint16_t i = 0; i < s.count; i++) {
      uint64_t h = s.table + static_cast<uint64_t>(i) * 40;
      uint32_t vsize = 0, vaddr = 0, rawSize = 0, rawPointer = 0;
      if (!r.U32(h + 8, vsize) || !r.U32(h + 12, vaddr) || !r.U32(h + 16, rawSize) ||
          !r.U32(h + 20, rawPointer)) {
         return false;
      }
      uint32_t span = rawSize < vsize || vsize == 0 ? rawSize : vsize;
      if (rva >= vaddr && rva - vaddr < span && length <= span - (rva - vaddr)) {
         out = static_cast<uint64_t>(rawPointer) + (rva - vaddr);
         return out <= r.Size() && length <= r.Size() - out;
      }
   }
   return false;
}

/*
 * One level of the resource directory at dirOffset: the entry whose id is
 * id (any entry when id is negative, preferring the one of preferred);
 * its offset field, or false when none.
 */
bool
FindResourceEntry(const Reader &r, uint64_t dirOffset, int64_t id, uint32_t preferred,
                  uint32_t &target)
{
   uint16_t named = 0, ids = 0;
   if (!r.U16(dirOffset + 12, named) || !r.U16(dirOffset + 14, ids)) {
      return false;
   }
   bool found = false;
   uint32_t total = static_cast<uint32_t>(named) + ids;
   for (uint32_t i = 0; i < total; i++) {
      uint32_t nameField = 0, offsetField = 0;
      uint64_t e = dirOffset + 16 + static_cast<uint64_t>(i) * 8;
      if (!r.U32(e, nameField) || !r.U32(e + 4, offsetField)) {
         return false;
      }
      bool isId = (nameField & 0x80000000u) == 0;
      if (id >= 0) {
         if (isId && nameField == static_cast<uint64_t>(id)) {
            target = offsetField;
            return true;
         }
      } else if (isId && nameField == preferred) {
         target = offsetField;
         return true;
      } else if (!found) {
         target = offsetField;
         found = true;
      }
   }
   return found;
}

PackageCarrierResult
FindPe(const Reader &r, uint64_t *offset)
{
   uint32_t lfanew = 0, signature = 0;
   uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
   if (!r.U32(0x3C, lfanew) || !r.U32(lfanew, signature) || signature != 0x4550 ||
       !r.U16(static_cast<uint64_t>(lfanew) + 6, sectionCount) ||
       !r.U16(static_cast<uint64_t>(lfanew) + 20, optionalSize)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   uint64_t optional = static_cast<uint64_t>(lfanew) + 24;
   if (!r.U16(optional, magic) || (magic != 0x10B && magic != 0x20B)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   uint64_t countField = optional + (magic == 0x10B ? 92 : 108);
   uint64_t directories = countField + 4;
   uint32_t directoryCount = 0, resourceRva = 0, resourceSize = 0;
   if (!r.U32(countField, directoryCount)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   if (directoryCount < 3) {
      return PACKAGE_CARRIER_ABSENT;
   }
   if ((directories + 3 * 8) - optional > optionalSize) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   if (!r.U32(directories + 16, resourceRva) || !r.U32(directories + 20, resourceSize)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   PeSections sections{optional + optionalSize, sectionCount};
   if (sections.table > r.Size() ||
       static_cast<uint64_t>(sectionCount) * 40 > r.Size() - sections.table) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   if (resourceRva == 0 || resourceSize < 16) {
      return PACKAGE_CARRIER_ABSENT;
   }
   uint64_t root = 0;
   if (!RvaToOffset(r, sections, resourceRva, resourceSize, root)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   /* Three levels: type, name, language; the first two must lead to
    * subdirectories, the last to a data entry, all inside the section. */
   const int64_t levels[3] = {10, 99, -1};
   uint64_t directory = root;
   uint32_t field = 0;
   for (int level = 0; level < 3; level++) {
      if (!FindResourceEntry(r, directory, levels[level], 0x0400, field)) {
         return PACKAGE_CARRIER_ABSENT;
      }
      bool subdirectory = (field & 0x80000000u) != 0;
      uint32_t relative = field & 0x7FFFFFFFu;
      if (subdirectory != (level < 2) || relative > resourceSize - 16) {
         return PACKAGE_CARRIER_UNREADABLE;
      }
      directory = root + relative;
   }
   uint32_t dataRva = 0, dataSize = 0;
   if (!r.U32(directory, dataRva) || !r.U32(directory + 4, dataSize)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   if (dataSize < 8) {
      return PACKAGE_CARRIER_ABSENT;
   }
   uint64_t data = 0;
   if (!RvaToOffset(r, sections, dataRva, 8, data)) {
      return PACKAGE_CARRIER_UNREADABLE;
   }
   *offset = data;
   return PACKAGE_CARRIER_FOUND;
}

}  // namespace

PackageCarrierResult
PackageCarrier_Find(const PackageCarrierReader &reader, bool executableName, uint64_t *offset)
{
   Reader r(reader);
   uint8_t magic[4] = {0, 0, 0, 0};
   bool haveMagic = r.Bytes(0, magic, 4);
   bool elf = haveMagic && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
              magic[3] == 'F';
   if (elf) {
      return FindElf(r, offset);
   }
   if (!executableName) {
      return PACKAGE_CARRIER_PLAIN;
   }
   if (haveMagic && magic[0] == 'M' && magic[1] == 'Z') {
      return FindPe(r, offset);
   }
   return PACKAGE_CARRIER_UNREADABLE;
}
