/*
 * benchInflateChunks.h --
 *
 *    The floor of the installer's extraction: BZ2_bzBuffToBuffDecompress of
 *    an entry's 1 MiB chunks in memory, on as many threads as the
 *    extraction of that many chunks uses (CChunkInflater::ThreadsFor;
 *    none but the caller's when it uses none), started for each run as the
 *    extraction starts its own, each taking the next chunk from one
 *    counter into a block of its own.
 *
 *    And the floor of the whole extraction: the file made anew (emptied)
 *    before the threads start, as the extraction's caller makes its
 *    output, then the same while the caller's thread writes as many bytes
 *    as the chunks unpack to into it, 1 MiB a pwrite, as the extraction
 *    writes them, and the file closed once the last chunk is unpacked, as
 *    the caller closes its output (closing a file just emptied and
 *    written starts its writeback, and emptying it again waits for that
 *    to end). The writes
 *    matter once the chunks unpack on several threads: the kernel fills
 *    the file's new page-cache pages under the file's lock, one writer at
 *    a time, at a cost that varies with the host (on a guest that hands
 *    freed memory back to its host, a page reused soon after it was freed
 *    is initialised afresh).
 */
#pragma once

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CChunkInflater.h"

/* The threads of an extraction of count chunks (at least one). */
inline unsigned
BenchInflateThreads(uint64_t count)
{
   return std::max(1u, CChunkInflater::ThreadsFor(count));
}

/* Unpacks chunk(0) ... chunk(count - 1); false when one does not unpack.
 * With a path, writes bytes bytes to it meanwhile (false when they are
 * not all written). */
template <typename ChunkOf>
bool
BenchInflateChunks(uint64_t count, ChunkOf chunk, const char *path = nullptr, uint64_t bytes = 0)
{
   std::atomic<uint64_t> next{0};
   std::atomic<bool> ok{true};
   auto work = [&] {
      std::vector<char> plain(CBzipPackage::kChunkSize);
      for (uint64_t i = next++; i < count; i = next++) {
         const std::string &packed = chunk(i);
         unsigned int size = CBzipPackage::kChunkSize;
         if (BZ2_bzBuffToBuffDecompress(plain.data(), &size, const_cast<char *>(packed.data()),
                                        static_cast<unsigned int>(packed.size()), 0,
                                        0) != BZ_OK) {
            ok = false;
         }
      }
   };
   int fd = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
   auto write = [&] {
      if (path == nullptr) {
         return;
      }
      static const std::vector<char> block(CBzipPackage::kChunkSize, 'x');
      uint64_t at = 0;
      while (fd >= 0 && at < bytes) {
         size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - at));
         if (pwrite(fd, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            break;
         }
         at += n;
      }
      if (at != bytes) {
         ok = false;
      }
   };
   unsigned threads = CChunkInflater::ThreadsFor(count);
   std::vector<std::thread> pool;
   for (unsigned t = 0; t < threads; t++) {
      pool.emplace_back(work);
   }
   if (threads == 0) {
      work();
   }
   write();
   for (std::thread &t : pool) {
      t.join();
   }
   if (path != nullptr && (fd < 0 || close(fd) != 0)) {
      ok = false;
   }
   return ok;
}
