/*
 * CChunkInflater.cpp --
 *
 *    The ring of chunks between an extraction's reader and writer, and the
 *    threads that unpack them (see CChunkInflater.h for the ownership of a
 *    slot). A thread takes the oldest chunk nobody has claimed, unpacks it
 *    outside the lock and marks it done; the caller waits only for the
 *    oldest chunk, so a chunk that takes long holds the writes back but
 *    not the threads.
 */
#include "bootstrapper/CChunkInflater.h"

#include <bzlib.h>

#include <algorithm>
#include <system_error>

#include "platform/platHostCpu.h"

unsigned
CChunkInflater::ThreadsFor(uint64_t chunks)
{
   PlatCpuMask process;
   unsigned cores = 1;
   if (PlatCpu_GetProcessAffinity(&process, nullptr)) {
      cores = static_cast<unsigned>(std::max(1, PlatCpuMask_Count(&process)));
   }
   uint64_t threads = std::min<uint64_t>({cores, kMaxThreads, chunks});
   return threads < 2 ? 0 : static_cast<unsigned>(threads);
}

int
CChunkInflater::Inflate(const uint8_t *in, uint32_t count, uint8_t *out, uint32_t size,
                        uint32_t *length)
{
   unsigned int outLength = size;
   int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out), &outLength,
                                           const_cast<char *>(reinterpret_cast<const char *>(in)),
                                           count, 0, 0);
   *length = result == BZ_OK ? outLength : 0;
   return result;
}

CChunkInflater::CChunkInflater(Ring &ring, bool compressed, unsigned threads,
                               uint32_t storedCapacity, uint32_t blockSize)
   : slots_(ring), compressed_(compressed), storedCapacity_(storedCapacity), blockSize_(blockSize)
{
   if (!compressed_) {
      threads = 0;
   }
   /* Three chunks a thread: while the oldest is slow (its thread preempted
    * on a busy host), the others go on with the ones behind it. */
   size_t window = threads == 0 ? 1 : 3 * static_cast<size_t>(threads);
   if (slots_.size() < window) {
      slots_.resize(window);
   }
   try {
      for (unsigned i = 0; i < threads; i++) {
         threads_.emplace_back([this] { Work(); });
      }
   } catch (const std::system_error &) {
      /* Fewer threads than asked (the process's limit): the ones made do. */
   }
   window_ = threads_.empty() ? 1 : window;
}

CChunkInflater::~CChunkInflater()
{
   {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
   }
   work_.notify_all();
   for (std::thread &t : threads_) {
      t.join();
   }
}

CChunkInflater::Slot &
CChunkInflater::Fill()
{
   Slot &slot = At(submitted_);
   if (slot.storedCapacity < storedCapacity_) {
      slot.stored.reset(new uint8_t[storedCapacity_]);
      slot.storedCapacity = storedCapacity_;
   }
   if (compressed_ && slot.plainCapacity < blockSize_) {
      slot.plain.reset(new uint8_t[blockSize_]);
      slot.plainCapacity = blockSize_;
   }
   slot.storedLength = 0;
   slot.plainLength = 0;
   slot.result = 0;
   return slot;
}

void
CChunkInflater::Submit()
{
   {
      std::lock_guard<std::mutex> guard(mutex_);
      At(submitted_).done = !compressed_;
      submitted_++;
   }
   if (!threads_.empty()) {
      work_.notify_one();
   }
}

void
CChunkInflater::Close()
{
   {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
   }
   if (!threads_.empty()) {
      work_.notify_all();
   }
}

const CChunkInflater::Slot &
CChunkInflater::Oldest()
{
   Slot &slot = At(popped_);
   if (threads_.empty()) {
      if (!slot.done) {
         slot.result = Inflate(slot.stored.get(), slot.storedLength, slot.plain.get(), blockSize_,
                               &slot.plainLength);
         slot.done = true;
      }
      return slot;
   }
   std::unique_lock<std::mutex> lock(mutex_);
   waitingFor_ = popped_;
   finished_.wait(lock, [&slot] { return slot.done; });
   return slot;
}

void
CChunkInflater::Pop()
{
   popped_++;
}

void
CChunkInflater::Work()
{
   std::unique_lock<std::mutex> lock(mutex_);
   for (;;) {
      work_.wait(lock, [this] { return stop_ || closed_ || claimed_ < submitted_; });
      if (stop_ || claimed_ == submitted_) {
         return;
      }
      uint64_t index = claimed_++;
      Slot &slot = At(index);
      lock.unlock();
      slot.result = Inflate(slot.stored.get(), slot.storedLength, slot.plain.get(), blockSize_,
                            &slot.plainLength);
      lock.lock();
      slot.done = true;
      if (index == waitingFor_) {
         finished_.notify_one();   /* the caller waits for this one alone */
      }
   }
}
