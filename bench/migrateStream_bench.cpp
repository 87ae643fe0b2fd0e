// deps: pq_qor
/*
 * migrateStream_bench.cpp --
 *
 *    A 64 MiB checkpoint block written in chunks of random size (1 byte
 *    to 64 KiB) through the migration stream (its 32 KiB buffer and the
 *    transport's framed writes) over a socket pair, the receiving end
 *    spooling what arrives, against a raw write/read loop of the same
 *    chunk sizes over a socket pair whose receiving end reads every byte
 *    into memory reserved for the stream, on 2 MiB pages, as the
 *    transport's spool keeps them: what the stream's buffering and
 *    framing cost over the system calls and the keeping.
 *
 *    pair: stream/migrate stream/ref
 */
#include "qor/state/migrateTransport.h"
#include "qor/state/migrate.h"

#include "checkpointdumper/dumper.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

const size_t kTotal = (size_t)64 << 20;

struct Data {
   std::vector<uint8_t> bytes = std::vector<uint8_t>(kTotal);
   std::vector<size_t> chunks;
   Data()
   {
      std::mt19937 rng(7);
      for (auto &b : bytes) {
         b = (uint8_t)rng();
      }
      size_t total = 0;
      while (total < kTotal) {
         size_t c = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 65536)(rng),
                                     kTotal - total);
         chunks.push_back(c);
         total += c;
      }
   }
};

Data &
TheData()
{
   static Data d;
   return d;
}

void
BM_MigrateStream(benchmark::State &state)
{
   Data &data = TheData();
   for (auto _ : state) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
         abort();
      }
      MigrateTransport *sender = MigrateTransport_Open(fds[0], true);
      MigrateTransport *receiver = MigrateTransport_Open(fds[1], false);
      std::thread drain([receiver] {
         uint8_t buf[65536];
         uint64_t at = 0;
         int64_t n;
         while ((n = MigrateTransport_Read(receiver, at, buf, sizeof buf)) > 0) {
            at += (uint64_t)n;
         }
      });
      MigrateTransport_Install(sender, nullptr, nullptr);
      Migrate_Begin(2, 1, 1, 1);
      DumperState *d = Dumper_Create(Migrate_OpenStream, reinterpret_cast<void *>(1));
      bool ok = Dumper_BeginSave(d, 1, "migration", false, 0) && Dumper_BeginGroup(d, "memory") &&
                Dumper_BeginWriteBlock(d, "image", -1, -1, data.bytes.data(), kTotal, 0);
      size_t at = 0;
      for (size_t c : data.chunks) {
         ok = ok && Dumper_WriteBlockData(d, data.bytes.data() + at, c) == c;
         at += c;
      }
      ok = ok && Dumper_EndWriteBlock(d) && Dumper_EndGroup(d) && Dumper_EndSave(d, 1);
      free(d);
      shutdown(fds[0], SHUT_WR);
      drain.join();
      MigrateTransport_Install(nullptr, nullptr, nullptr);
      MigrateTransport_Close(sender);
      MigrateTransport_Close(receiver);
      Migrate_Reset();
      if (!ok) {
         state.SkipWithError("the stream failed");
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void
BM_RawSocketLoop(benchmark::State &state)
{
   Data &data = TheData();
   for (auto _ : state) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
         abort();
      }
      std::thread drain([fd = fds[1]] {
         /* Every byte kept, as the transport's receiving end keeps them:
          * in memory reserved for the stream, on 2 MiB pages. */
         const size_t kPage = (size_t)2 << 20;
         void *m = mmap(nullptr, kTotal + kPage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (m == MAP_FAILED) {
            abort();
         }
         uint8_t *keep = reinterpret_cast<uint8_t *>(
            ((uintptr_t)m + kPage - 1) & ~(uintptr_t)(kPage - 1));
         madvise(keep, kTotal, MADV_HUGEPAGE);
         size_t at = 0;
         ssize_t n;
         while (at < kTotal && (n = read(fd, keep + at, std::min<size_t>(65536, kTotal - at))) > 0) {
            at += (size_t)n;
         }
         uint8_t rest[4096];
         while (read(fd, rest, sizeof rest) > 0) {
         }
         munmap(m, kTotal + kPage);
      });
      size_t at = 0;
      for (size_t c : data.chunks) {
         size_t sent = 0;
         while (sent < c) {
            ssize_t n = write(fds[0], data.bytes.data() + at + sent, c - sent);
            if (n <= 0) {
               abort();
            }
            sent += (size_t)n;
         }
         at += c;
      }
      shutdown(fds[0], SHUT_WR);
      drain.join();
      close(fds[0]);
      close(fds[1]);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

}  // namespace

BENCHMARK(BM_MigrateStream)->Name("stream/migrate")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSocketLoop)->Name("stream/ref")->Unit(benchmark::kMillisecond);
