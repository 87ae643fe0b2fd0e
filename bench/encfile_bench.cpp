// deps: pq_file pq_keyLocator pq_crypto pq_ssl
/*
 * encfile_bench.cpp --
 *
 *    Sequential 16 MiB writes and reads of an encrypted file (AES-128-CBC
 *    with HMAC-SHA-1-128 per 4096-byte record), 64 KiB per call, against
 *    the bound the cipher and the MAC set: AES-128-CBC through OpenSSL's
 *    EVP interface plus a one-shot HMAC-SHA-1 of the same bytes, called
 *    directly in the same libcrypto. The file stays in the page cache and
 *    is rewritten in place, as a file being updated is; context cases
 *    (unpaired) write it anew each round ("_create": truncating a file
 *    whose pages are still being written back waits for the disk), and
 *    do the same transfers through a plain file.
 */
#include "file/encFile.h"

#include "benchOpenSSL.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "benchTmpDir.h"

namespace {

const size_t kChunk = 64 << 10;
const size_t kTotal = 16 << 20;

struct Scratch {
   std::string dir;
   std::vector<char> data = std::vector<char>(kChunk, 'x');
   CryptoKey *key = nullptr;

   Scratch()
   {
      dir = BenchTmpDir() + "/encfile-bench-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir.c_str(), 1);
      const CryptoCipher *aes;
      if (CryptoCipher_FromString("AES-128", &aes) != 0 || CryptoKey_Generate(aes, &key) != 0) {
         abort();
      }
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (char)(i * 31);
      }
   }
   std::string Path(const char *name) const { return dir + "/" + name; }
};

Scratch &
TheScratch()
{
   static Scratch s;
   return s;
}

/* Writes the 16 MiB from the start: over the file when it exists, else into a new one. */
void
WriteAll(const char *name, CryptoKey *key, FileIOOpenAction action = FILEIO_OPEN_CREATE)
{
   Scratch &s = TheScratch();
   EncFile *f;
   if (EncFile_OpenEx(&f, s.Path(name).c_str(),
                      FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, action, 0600, key) != 0) {
      abort();
   }
   for (size_t done = 0; done < kTotal; done += kChunk) {
      if (EncFile_Write(f, s.data.data(), kChunk, nullptr) != 0) {
         abort();
      }
   }
   if (EncFile_Close(f) != 0) {
      abort();
   }
}

void
ReadAll(const char *name, CryptoKey *key)
{
   Scratch &s = TheScratch();
   EncFile *f;
   if (EncFile_OpenEx(&f, s.Path(name).c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, key) !=
       0) {
      abort();
   }
   std::vector<char> buf(kChunk);
   for (size_t done = 0; done < kTotal; done += kChunk) {
      if (EncFile_Read(f, buf.data(), kChunk, nullptr) != 0) {
         abort();
      }
   }
   benchmark::DoNotOptimize(buf.data());
   EncFile_Close(f);
}

void
BM_EncryptedWrite(benchmark::State &state)
{
   for (auto _ : state) {
      WriteAll("enc", TheScratch().key);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

void
BM_EncryptedWriteCreate(benchmark::State &state)
{
   for (auto _ : state) {
      WriteAll("enc", TheScratch().key, FILEIO_OPEN_CREATE_EMPTY);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

void
BM_PlainWrite(benchmark::State &state)
{
   for (auto _ : state) {
      WriteAll("plain", nullptr);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

void
BM_EncryptedRead(benchmark::State &state)
{
   WriteAll("enc", TheScratch().key);
   for (auto _ : state) {
      ReadAll("enc", TheScratch().key);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

void
BM_PlainRead(benchmark::State &state)
{
   WriteAll("plain", nullptr);
   for (auto _ : state) {
      ReadAll("plain", nullptr);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

/* The cipher+MAC bound: 16 MiB through AES-128-CBC and HMAC-SHA-1, 64 KiB at a time. */
void
CipherAndMac(benchmark::State &state, int enc)
{
   const BenchOpenSSL &evp = BenchOpenSSL_Get();
   Scratch &s = TheScratch();
   const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
   const uint8_t iv[16] = {};
   std::vector<uint8_t> out(kChunk);
   uint8_t mac[20];
   void *ctx = BenchOpenSSL_CbcContext(key, iv, enc);
   const uint8_t *in = (const uint8_t *)s.data.data();
   for (auto _ : state) {
      for (size_t done = 0; done < kTotal; done += kChunk) {
         int outLength = 0;
         unsigned int macLength = 0;
         if (evp.cipherUpdate(ctx, out.data(), &outLength, in, (int)kChunk) != 1) {
            abort();
         }
         evp.hmac(evp.evpSha1(), key, sizeof key, enc ? out.data() : in, kChunk, mac, &macLength);
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::DoNotOptimize(mac);
   }
   evp.ctxFree(ctx);
   state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

void
BM_CipherAndMacWrite(benchmark::State &state)
{
   CipherAndMac(state, 1);
}

void
BM_CipherAndMacRead(benchmark::State &state)
{
   CipherAndMac(state, 0);
}

BENCHMARK(BM_EncryptedWrite)->Name("write/pq")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CipherAndMacWrite)->Name("write/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedRead)->Name("read/pq")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CipherAndMacRead)->Name("read/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Name("write_plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedWriteCreate)->Name("write_create")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Name("read_plain")->Unit(benchmark::kMillisecond);

}  // namespace
