/*
 * CChunkInflater.h --
 *
 *    The chunks of one container entry between the reader and the writer
 *    of an extraction. A compressed entry's chunks are bzip2 streams of one
 *    block each, independent of one another, so a few threads unpack them
 *    at once while the caller reads the next ones and writes the finished
 *    ones; the caller hands chunks in and takes them back in the entry's
 *    order, so what it writes, and the first fault it meets, are what a
 *    single thread would meet.
 *
 *    A ring of Window() slots: the caller fills the next free slot (Fill),
 *    hands it over (Submit), waits for the oldest handed-over slot
 *    (Oldest) and gives it back once its bytes are written (Pop). A slot
 *    is the caller's from Fill to Submit and from Oldest's return to Pop,
 *    and the pool's in between; mutex_ guards the counters and every
 *    slot's done flag. Each slot holds one stored chunk and one unpacked
 *    block, so memory stays within Window() of them whatever the entry's
 *    size. The slots' buffers belong to the caller's Ring, which outlives
 *    the inflater: an owner that extracts one entry after another keeps
 *    them (the pages of a buffer freed and allocated again are costly to
 *    fault in anew: a third more time for an entry of 64 MiB in a
 *    profile).
 *
 *    Without threads (stored entries, an entry of one chunk, a host of one
 *    core) the ring has one slot and Oldest unpacks it on the caller's
 *    thread: the order of reads, writes and faults is then exactly that of
 *    a plain loop.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CChunkInflater {
public:
   struct Slot {
      std::unique_ptr<uint8_t[]> stored;   /* the chunk as the container holds it */
      uint32_t storedCapacity = 0;
      uint32_t storedLength = 0;
      std::unique_ptr<uint8_t[]> plain;    /* what it unpacks to (compressed entries) */
      uint32_t plainCapacity = 0;
      uint32_t plainLength = 0;
      int result = 0;                      /* bzip2's result (0, BZ_OK, for stored chunks) */
      bool done = false;

      /* The chunk's bytes for the output: unpacked, or stored as they are. */
      const uint8_t *Bytes(bool compressed) const { return compressed ? plain.get() : stored.get(); }
   };

   /* The most threads one extraction uses: with three chunks in flight
    * per thread, some 48 MiB of buffers at most. */
   static constexpr unsigned kMaxThreads = 8;

   /* The threads an extraction of about chunks compressed chunks uses: as
    * many as the cores this process may run on, at most kMaxThreads and
    * at most the chunks; 0 (unpack on the caller's thread) below two. */
   static unsigned ThreadsFor(uint64_t chunks);

   /* BZ2_bzBuffToBuffDecompress of one chunk into size bytes at out;
    * bzip2's result, *length the bytes unpacked. Touches nothing else. */
   static int Inflate(const uint8_t *in, uint32_t count, uint8_t *out, uint32_t size,
                      uint32_t *length);

   /* The slots' buffers, kept by the owner between inflaters. */
   using Ring = std::vector<Slot>;

   /* ring: grown to the window, its buffers to storedCapacity (the longest
    * chunk a slot takes) and blockSize (what one chunk may unpack to) at a
    * slot's first use. threads 0 unpacks on the caller's thread. */
   CChunkInflater(Ring &ring, bool compressed, unsigned threads, uint32_t storedCapacity,
                  uint32_t blockSize);
   /* Stops the threads after the chunk each is unpacking (the ones left
    * are dropped) and joins them. */
   ~CChunkInflater();
   CChunkInflater(const CChunkInflater &) = delete;
   CChunkInflater &operator=(const CChunkInflater &) = delete;

   size_t Window() const { return window_; }
   bool Full() const { return submitted_ - popped_ == window_; }
   bool Empty() const { return submitted_ == popped_; }

   /* The next free slot (the ring must not be Full), its buffers ready. */
   Slot &Fill();
   /* Hands the slot of the last Fill to the threads. */
   void Submit();
   /* No chunk follows the ones submitted: each thread ends once it finds
    * none left, while the caller writes the last ones. */
   void Close();
   /* The oldest handed-over slot, once unpacked (the ring must not be Empty). */
   const Slot &Oldest();
   /* Gives the oldest slot back to the ring. */
   void Pop();

private:
   void Work();

   Slot &At(uint64_t index) { return slots_[index % window_]; }

   Ring &slots_;
   size_t window_ = 1;
   const bool compressed_;
   const uint32_t storedCapacity_;
   const uint32_t blockSize_;
   std::vector<std::thread> threads_;
   std::mutex mutex_;
   std::condition_variable work_;       /* a chunk was handed over, closed_ or stop_ */
   std::condition_variable finished_;   /* a chunk was unpacked */
   /* Counters of slots since the start, each slot at index % Window():
    * the threads claim in order, so claimed_ <= submitted_ and the slots
    * from popped_ to submitted_ are in flight. popped_ is the caller's
    * alone; submitted_ is written by the caller under mutex_ (which reads
    * it without), claimed_, closed_ and stop_ are under mutex_. */
   uint64_t submitted_ = 0;
   uint64_t claimed_ = 0;
   uint64_t popped_ = 0;
   bool closed_ = false;
   bool stop_ = false;
   /* The slot the caller waits for in Oldest, under mutex_. */
   uint64_t waitingFor_ = UINT64_MAX;
};
