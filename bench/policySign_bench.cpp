// deps: pq_policy pq_ssl
/*
 * policySign_bench.cpp --
 *
 *    Signing a 64 MiB resources directory (sixteen 4 MiB files in two
 *    levels) as packaging signs it: the directory walk and
 *    PolicyGenerateSignature of every file (SHA-1 of the content, Base64),
 *    against the reference of the same files read whole and digested by
 *    OpenSSL's SHA1 directly.
 *
 *    pair: sign64m/policy sign64m/ref
 */
#include "policy/policy.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "benchOpenSSL.h"
#include "benchTmpDir.h"

namespace {

// Builds a scratch tree of sixteen files once, then times two ways of digesting all of it. The
// policy side finds the files by walking the directory, while the reference uses the path list the
// fixture recorded, so the tree must hold nothing but those files for both to do equal work. A
// failed step aborts the process rather than yielding a misleading time.
const size_t kFileSize = 4u << 20;
const int kFiles = 16;

struct Fixture {
   std::string dir;
   std::vector<std::string> paths;

   Fixture()
   {
      dir = BenchTmpDir() + "/policySign-XXXXXX";
      // mkdtemp rewrites the X's inside dir itself, so every path built from dir afterwards
      // carries the final name.
      if (mkdtemp(dir.data()) == nullptr || mkdir((dir + "/deep").c_str(), 0755) != 0) {
         abort();
      }
      std::vector<char> data(kFileSize);
      for (int i = 0; i < kFiles; i++) {
         for (size_t j = 0; j < data.size(); j++) {
            // Adding i makes each file's bytes differ from the others': byte 0 is 0 in res0 and 1
            // in res1.
            data[j] = (char)(j * 31 + i);
         }
         // Even numbers go to the top level and odd ones to deep, eight files in each.
         std::string path = dir + (i % 2 == 0 ? "/" : "/deep/") + "res" + std::to_string(i);
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
            abort();
         }
         close(fd);
         paths.push_back(path);
      }
   }
   ~Fixture()
   {
      // Files go first, then deep, then the root, because rmdir removes only empty directories.
      for (const std::string &p : paths) {
         unlink(p.c_str());
      }
      rmdir((dir + "/deep").c_str());
      rmdir(dir.c_str());
   }
};

Fixture &
TheFixture()
{
   static Fixture fixture;
   return fixture;
}

void
BM_PolicySign(benchmark::State &s)
{
   Fixture &f = TheFixture();
   for (auto _ : s) {
      PolicyFileList *files = nullptr;
      if (!Policy_EnumerateFilesInDirectory(f.dir.c_str(), &files)) {
         abort();
      }
      for (PolicyFileList *e = files; e != nullptr; e = e->next) {
         char *signature = nullptr;
         if (PolicyGenerateSignature(f.dir.c_str(), e->backPath, &signature) != 0) {
            abort();
         }
         benchmark::DoNotOptimize(signature);
         // Each signature is the caller's to free, separately from the list, which is released
         // after the walk.
         free(signature);
      }
      PolicyFreeFileList(files);
   }
   // Sixteen files of 4,194,304 bytes give 67,108,864 bytes an iteration; both benchmarks report
   // the same figure.
   s.SetBytesProcessed((int64_t)s.iterations() * kFiles * (int64_t)kFileSize);
}

void
BM_Reference(benchmark::State &s)
{
   Fixture &f = TheFixture();
   const BenchOpenSSL &o = BenchOpenSSL_Get();
   // One buffer, allocated before timing, holds a whole file and is reused for each.
   std::vector<unsigned char> buffer(kFileSize);
   for (auto _ : s) {
      for (const std::string &p : f.paths) {
         int fd = open(p.c_str(), O_RDONLY);
         if (fd < 0 || read(fd, buffer.data(), buffer.size()) != (ssize_t)buffer.size()) {
            abort();
         }
         close(fd);
         unsigned char digest[20];
         o.sha1(buffer.data(), buffer.size(), digest);
         benchmark::DoNotOptimize(digest);
      }
   }
   s.SetBytesProcessed((int64_t)s.iterations() * kFiles * (int64_t)kFileSize);
}

BENCHMARK(BM_PolicySign)->Name("sign64m/policy")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference)->Name("sign64m/ref")->Unit(benchmark::kMillisecond);

}  // namespace
