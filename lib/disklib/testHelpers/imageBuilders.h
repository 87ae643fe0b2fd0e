/*
 * imageBuilders.h --
 *
 *    Test support: small images of the foreign formats the disk library
 *    opens, built byte by byte from their published layouts: dynamic and
 *    differencing VHD images, fixed VHD images and block-table images.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "disklib/imageExtent.h"

namespace imageBuilders {

// Footers, headers and table entries below are laid out in units of this size, and block addresses
// in both table formats are counted in it.
constexpr uint32_t SECTOR = 512;

// Stores the most significant byte first, as VHD fields need whatever the host's byte order:
// 0x200000 becomes 00 20 00 00. It overwrites bytes in place, so the string must already reach at
// + 4.
inline void
Put32(std::string *b, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      (*b)[at + i] = (char)(v >> (24 - 8 * i));
   }
}

inline void
Put64(std::string *b, size_t at, uint64_t v)
{
   Put32(b, at, (uint32_t)(v >> 32));
   Put32(b, at + 4, (uint32_t)v);
}

// Reverses Put32. The cast to uint8_t matters where char is signed: a byte of 0x80 or more would
// otherwise set all the higher bits of the result.
inline uint32_t
Get32(const std::string &b, size_t at)
{
   uint32_t v = 0;
   for (int i = 0; i < 4; i++) {
      v = v << 8 | (uint8_t)b[at + i];
   }
   return v;
}

/* A dynamic (or differencing) image: footer copy, dynamic header, BAT, blocks, footer. */
struct VhdImage {
   uint64_t capacity = 8192;          /* sectors */
   // In bytes: the default is 4096 sectors, so the default capacity of 8192 sectors takes two
   // blocks.
   uint32_t blockSize = 0x200000;
   uint32_t diskType = 3;
   // A nonzero value is used as it stands, even if it disagrees with the capacity. The blocks of
   // the stored sectors must still lie inside the table.
   uint32_t batEntries = 0;           /* 0: as the capacity needs */
   // The default is the first byte after the footer copy (512) and the dynamic header (1024). A
   // smaller value would make Build cut into that header.
   uint64_t batOffset = 1536;
   std::vector<std::pair<uint32_t, uint32_t>> sectors;   /* (sector, fill byte) stored */
   std::string parentName;
   struct Locator {
      const char *code;
      std::string text;
      // Replaces the locator's data offset with 1 << 40, far outside the image, while the data
      // itself is still written.
      bool badOffset = false;
   };
   std::vector<Locator> locators;

   std::string Build() const
   {
      uint32_t spb = blockSize / SECTOR;
      // Rounds up so that a partly used last block gets an entry: 8193 sectors with 4096 per block
      // give 3.
      uint32_t entries = batEntries != 0 ? batEntries : (uint32_t)((capacity + spb - 1) / spb);
      std::string footer(512, '\0');
      memcpy(&footer[0], "conectix", 8);
      Put32(&footer, 8, 2);
      Put32(&footer, 12, 0x10000);
      Put64(&footer, 16, 512);
      Put64(&footer, 40, capacity * SECTOR);
      Put64(&footer, 48, capacity * SECTOR);
      Put32(&footer, 60, diskType);
      std::string dyn(1024, '\0');
      memcpy(&dyn[0], "cxsparse", 8);
      Put64(&dyn, 8, ~0ull);
      Put64(&dyn, 16, batOffset);
      Put32(&dyn, 24, 0x10000);
      Put32(&dyn, 28, entries);
      Put32(&dyn, 32, blockSize);
      // Each character takes two bytes, high byte first; the high one stays zero, so plain ASCII
      // names work. The field holds 256 characters.
      for (size_t i = 0; i < parentName.size() && i < 256; i++) {
         dyn[64 + 2 * i + 1] = parentName[i];
      }
      std::string out = footer + dyn;
      uint64_t batBytes = ((uint64_t)entries * 4 + 511) / 512 * 512;
      // Filling with 0xFF makes each entry 0xFFFFFFFF, the VHD mark for a block that is not
      // stored; the loop over blocks overwrites those that are.
      out.resize(batOffset + batBytes, '\xff');
      /* Locator data after the BAT, one sector each. */
      for (size_t i = 0; i < locators.size(); i++) {
         // Low byte first here, the opposite of the parent name in the header.
         std::string data;
         for (char c : locators[i].text) {
            data += c;
            data += '\0';
         }
         size_t at = out.size();
         out.resize(at + 512, '\0');
         out.replace(at, data.size(), data);
         // Locator entries are 24 bytes each from byte 576 of the dynamic header; the 512 added
         // below skips the footer copy in front of it.
         size_t l = 576 + 24 * i;
         std::string &d = out;
         memcpy(&d[512 + l], locators[i].code, 4);
         Put32(&d, 512 + l + 4, 1);
         Put32(&d, 512 + l + 8, (uint32_t)data.size());
         Put64(&d, 512 + l + 16, locators[i].badOffset ? (1ull << 40) : at);
      }
      // Each block is listed once, in order of first use, so naming a sector of block 1 before one
      // of block 0 puts block 1 first in the file.
      std::vector<uint32_t> blocks;
      for (auto &s : sectors) {
         uint32_t b = s.first / spb;
         if (std::find(blocks.begin(), blocks.end(), b) == blocks.end()) {
            blocks.push_back(b);
         }
      }
      for (uint32_t b : blocks) {
         size_t at = out.size();
         // The entry gives the sector of the block's bitmap; the data starts one sector later.
         Put32(&out, batOffset + 4 * b, (uint32_t)(at / SECTOR));
         out.resize(at + 512 + blockSize, '\0');
         for (auto &s : sectors) {
            if (s.first / spb == b) {
               uint32_t i = s.first % spb;
               // The highest bit stands for the lowest sector: sector 10 of a block sets 0x20 in
               // bitmap byte 1.
               out[at + i / 8] |= (char)(0x80 >> (i % 8));
               memset(&out[at + 512 + (size_t)i * SECTOR], (int)s.second, SECTOR);
            }
         }
      }
      return out + footer;
   }
};

/* A block-table image: header, table, then the blocks with data, each sector filled with its block number + 1. */
inline std::string
BlockTableImage(uint32_t spb, std::vector<bool> present, uint32_t cylinders = 0,
                uint32_t heads = 1)
{
   BlockTableHeader h = {};
   memcpy(h.signature, BLOCKTABLE_SIGNATURE, 16);
   h.version = 2;
   h.heads = heads;
   h.cylinders = cylinders != 0 ? cylinders : (uint32_t)present.size();
   h.sectorsPerBlock = spb;
   h.tableEntries = (uint32_t)present.size();
   h.totalSectors = (uint32_t)present.size() * spb;
   std::string out(reinterpret_cast<const char *>(&h), sizeof h);
   out.resize(64 + present.size() * 4 + 4, '\0');
   out.resize((out.size() + SECTOR - 1) / SECTOR * SECTOR, '\0');
   for (size_t n = 0; n < present.size(); n++) {
      if (!present[n]) {
         continue;
      }
      // Absent blocks keep entry 0. With 8 sectors per block and blocks 0 and 2 present of three,
      // the table ends within sector 0, so the entries are 1, 0 and 9.
      uint32_t at = (uint32_t)(out.size() / SECTOR);
      memcpy(&out[64 + 4 * n], &at, 4);
      out.append((size_t)spb * SECTOR, (char)(n + 1));
   }
   return out;
}

/* A fixed image of sectors sectors (sector s filled with s & 0xFF) and its footer. */
inline std::string
FixedImage(uint64_t sectors, uint32_t diskType = 2, uint64_t sizeInFooter = 0, bool short511 = false)
{
   std::string out;
   for (uint64_t s = 0; s < sectors; s++) {
      out.append(SECTOR, (char)(s & 0xFF));
   }
   std::string footer(512, '\0');
   memcpy(&footer[0], "conectix", 8);
   // In bytes, not sectors; a nonzero sizeInFooter lets the footer disagree with the data in front
   // of it.
   uint64_t size = sizeInFooter != 0 ? sizeInFooter : sectors * SECTOR;
   for (int i = 0; i < 8; i++) {
      footer[48 + i] = (char)(size >> (56 - 8 * i));
   }
   footer[63] = (char)diskType;
   if (short511) {
      // Drops the footer's last byte, so the file's length is no longer a multiple of 512.
      footer.resize(511);
   }
   return out + footer;
}

}  // namespace imageBuilders
