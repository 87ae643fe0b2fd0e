// deps: pq_file
/*
 * fileio_bench.cpp --
 *
 *    Sequential 1 MiB transfers through FileIO (at the file pointer and at
 *    a position) against plain pread/pwrite on the same file, which stays
 *    in the page cache: what the layer (share modes, access checks, the
 *    retrying loops) costs on top of the system calls. The transfers at the
 *    file pointer are paired with the same plain calls:
 *
 *    pair: read_sequential/pq read/ref
 *    pair: write_sequential/pq write/ref
 */
#include "file/fileIO.h"

#include <benchmark/benchmark.h>

#include "benchScratch.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const size_t kChunk = 1 << 20;
const uint64_t kFileSize = 64ULL << 20;

/* One scratch file for every benchmark of the run, filled once. */
BenchScratch &
TheFile()
{
   static BenchScratch scratch("fileio-bench", "data", kFileSize, kChunk);
   return scratch;
}

void
OpenFileIO(FileIODescriptor *fd)
{
   FileIO_InitDescriptor(fd);
   if (FileIO_Open(fd, TheFile().path().c_str(),
                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN) !=
       FILEIO_SUCCESS) {
      abort();
   }
}

void
BM_FileIO_SequentialRead(benchmark::State &state)
{
   FileIODescriptor fd;
   OpenFileIO(&fd);
   std::vector<char> buf(kChunk);
   uint64_t pos = 0;
   for (auto _ : state) {
      if (pos == kFileSize) {
         FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN);
         pos = 0;
      }
      size_t got = 0;
      if (FileIO_ReadFull(&fd, buf.data(), kChunk, &got) != FILEIO_SUCCESS) {
         state.SkipWithError("read failed");
         break;
      }
      pos += got;
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   FileIO_CloseDescriptor(&fd);
}

void
BM_FileIO_SequentialWrite(benchmark::State &state)
{
   FileIODescriptor fd;
   OpenFileIO(&fd);
   std::vector<char> buf(kChunk, 'w');
   uint64_t pos = 0;
   for (auto _ : state) {
      if (pos == kFileSize) {
         FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN);
         pos = 0;
      }
      size_t put = 0;
      if (FileIO_Write(&fd, buf.data(), kChunk, &put) != FILEIO_SUCCESS) {
         state.SkipWithError("write failed");
         break;
      }
      pos += put;
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   FileIO_CloseDescriptor(&fd);
}

void
BM_FileIO_PositionalRead(benchmark::State &state)
{
   FileIODescriptor fd;
   OpenFileIO(&fd);
   std::vector<char> buf(kChunk);
   uint64_t pos = 0;
   for (auto _ : state) {
      if (FileIO_Pread(&fd, buf.data(), kChunk, pos) != FILEIO_SUCCESS) {
         state.SkipWithError("read failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   FileIO_CloseDescriptor(&fd);
}

void
BM_FileIO_PositionalWrite(benchmark::State &state)
{
   FileIODescriptor fd;
   OpenFileIO(&fd);
   std::vector<char> buf(kChunk, 'w');
   uint64_t pos = 0;
   for (auto _ : state) {
      if (FileIO_Pwrite(&fd, buf.data(), kChunk, pos) != FILEIO_SUCCESS) {
         state.SkipWithError("write failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   FileIO_CloseDescriptor(&fd);
}

void
BM_Plain_Pread(benchmark::State &state)
{
   int fd = open(TheFile().path().c_str(), O_RDWR);
   std::vector<char> buf(kChunk);
   uint64_t pos = 0;
   for (auto _ : state) {
      if (pread(fd, buf.data(), kChunk, (off_t)pos) != (ssize_t)kChunk) {
         state.SkipWithError("pread failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   close(fd);
}

void
BM_Plain_Pwrite(benchmark::State &state)
{
   int fd = open(TheFile().path().c_str(), O_RDWR);
   std::vector<char> buf(kChunk, 'w');
   uint64_t pos = 0;
   for (auto _ : state) {
      if (pwrite(fd, buf.data(), kChunk, (off_t)pos) != (ssize_t)kChunk) {
         state.SkipWithError("pwrite failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   close(fd);
}

}  // namespace

BENCHMARK(BM_FileIO_SequentialRead)->Name("read_sequential/pq");
BENCHMARK(BM_FileIO_PositionalRead)->Name("read/pq");
BENCHMARK(BM_Plain_Pread)->Name("read/ref");
BENCHMARK(BM_FileIO_SequentialWrite)->Name("write_sequential/pq");
BENCHMARK(BM_FileIO_PositionalWrite)->Name("write/pq");
BENCHMARK(BM_Plain_Pwrite)->Name("write/ref");
