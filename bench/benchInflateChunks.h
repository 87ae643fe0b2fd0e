/*
 * benchInflateChunks.h --
 *
 *    The reference of the installer's extraction: BZ2_bzBuffToBuffDecompress
 *    of an entry's 1 MiB chunks in memory, on as many threads as the
 *    extraction of that many chunks uses (CChunkInflater::ThreadsFor;
 *    none but the caller's when it uses none), started for each run as the
 *    extraction starts its own, each taking the next chunk from one
 *    counter into a block of its own (BenchInflateChunks).
 *
 *    And the floor of the whole extraction (BenchInflateChunksInOrder): the
 *    least an extraction into a file in the entry's order must do with the
 *    same threads and the same memory bound. The file is made anew
 *    (emptied) before the threads start, as the extraction's caller makes
 *    its output; the threads take the next chunk from one counter once
 *    its block is free and unpack it into block (chunk % window) of a
 *    ring of three 1 MiB blocks a thread (kept from run to run, as the
 *    extraction's owner keeps its ring), sleeping (C++20 atomic wait on
 *    the count of chunks written) while the ring is full; the caller's
 *    thread waits for each chunk in turn on its block's own atomic,
 *    pwrites that chunk's unpacked bytes behind the last ones, and counts
 *    it written, waking one sleeping thread. The file is closed once the
 *    last chunk is written,
 *    as the caller closes its output (closing a file just emptied and
 *    written starts its writeback, and emptying it again waits for that
 *    to end). Its chunks come from memory, where the extraction reads
 *    them from its container: that, its locked ring and its errors' order
 *    are what the extraction adds.
 *
 *    The writes matter once the chunks unpack on several threads: the
 *    kernel fills the file's new page-cache pages, one writer at a time,
 *    at a cost that varies with the host (on a guest that hands freed
 *    memory back to its host, a page reused soon after it was freed is
 *    initialised afresh); and in order, the writer waits for the oldest
 *    chunk whenever the thread unpacking it is slow or preempted.
 */
#pragma once

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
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

/* Unpacks chunk(0) ... chunk(count - 1); false when one does not unpack. */
template <typename ChunkOf>
bool
BenchInflateChunks(uint64_t count, ChunkOf chunk)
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
   unsigned threads = CChunkInflater::ThreadsFor(count);
   std::vector<std::thread> pool;
   for (unsigned t = 0; t < threads; t++) {
      pool.emplace_back(work);
   }
   if (threads == 0) {
      work();
   }
   for (std::thread &t : pool) {
      t.join();
   }
   return ok;
}

/* One block of the floor's ring, on a 128-byte pair of cache lines of its
 * own (each is written by the thread unpacking into it and read by the
 * writer). ready is the number of the chunk it holds plus one once that
 * chunk is unpacked. */
struct alignas(128) BenchInflateSlot {
   std::vector<char> plain = std::vector<char>(CBzipPackage::kChunkSize);
   unsigned int length = 0;
   bool ok = false;
   std::atomic<uint32_t> ready{0};
};

/* Unpacks chunk(0) ... chunk(count - 1) and writes what each unpacks to,
 * in order, to a file made anew at path (see the head comment); false
 * when a chunk does not unpack or the file is not written whole. */
template <typename ChunkOf>
bool
BenchInflateChunksInOrder(uint64_t count, ChunkOf chunk, const char *path)
{
   unsigned threads = CChunkInflater::ThreadsFor(count);
   const uint32_t window = threads == 0 ? 1 : 3 * threads;
   static std::vector<std::unique_ptr<BenchInflateSlot>> ring;
   while (ring.size() < window) {
      ring.push_back(std::make_unique<BenchInflateSlot>());
   }
   for (auto &slot : ring) {
      slot->ready.store(0, std::memory_order_relaxed);
   }
   auto unpack = [&](uint32_t i) {
      BenchInflateSlot &slot = *ring[i % window];
      const std::string &packed = chunk(i);
      slot.length = CBzipPackage::kChunkSize;
      slot.ok = BZ2_bzBuffToBuffDecompress(slot.plain.data(), &slot.length,
                                           const_cast<char *>(packed.data()),
                                           static_cast<unsigned int>(packed.size()), 0,
                                           0) == BZ_OK;
      slot.ready.store(i + 1, std::memory_order_release);
      slot.ready.notify_one();   /* the writer alone waits on it */
   };
   /* A thread takes the next chunk only once its block is free, so that a
    * thread that runs takes it rather than one that must first wake; each
    * block written frees one chunk and wakes one sleeping thread. */
   std::atomic<uint32_t> next{0};
   std::atomic<uint32_t> written{0};
   auto work = [&] {
      for (uint32_t i = next.load(); i < count;) {
         uint32_t w = written.load(std::memory_order_acquire);
         if (i >= w + window) {
            written.wait(w, std::memory_order_acquire);
            i = next.load();
         } else if (next.compare_exchange_weak(i, i + 1)) {
            unpack(i);
            i = next.load();
         }
      }
      written.notify_one();   /* pass on a wake this thread took but needs no more */
   };
   int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
   std::vector<std::thread> pool;
   for (unsigned t = 0; t < threads; t++) {
      pool.emplace_back(work);
   }
   bool ok = fd >= 0;
   uint64_t at = 0;
   for (uint32_t i = 0; i < count; i++) {
      BenchInflateSlot &slot = *ring[i % window];
      if (threads == 0) {
         unpack(i);
      }
      for (uint32_t r = slot.ready.load(std::memory_order_acquire); r != i + 1;
           r = slot.ready.load(std::memory_order_acquire)) {
         slot.ready.wait(r, std::memory_order_acquire);
      }
      if (!slot.ok) {
         ok = false;
      } else if (fd >= 0 && pwrite(fd, slot.plain.data(), slot.length, static_cast<off_t>(at)) !=
                               static_cast<ssize_t>(slot.length)) {
         ok = false;
      }
      at += slot.length;
      written.store(i + 1, std::memory_order_release);
      written.notify_one();
   }
   for (std::thread &t : pool) {
      t.join();
   }
   if (fd < 0 || close(fd) != 0) {
      ok = false;
   }
   return ok;
}
