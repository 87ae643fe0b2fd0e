// deps: pq_dict
/*
 * dict_bench.cpp --
 *
 *    Dictionary_Load of a 10,000-entry configuration file against the
 *    floor under it: reading the same file's bytes and splitting them into
 *    lines (no parse, no entries).
 */
#include "dict/dictionary.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const int kEntries = 10000;

/* A file of kEntries entries of mixed kinds in CR LF lines, with a comment now and then. */
const std::string &
BenchFile()
{
   static std::string path;
   if (path.empty()) {
      char dir[] = "/tmp/dict_bench-XXXXXX";
      if (mkdtemp(dir) == nullptr) {
         abort();
      }
      path = std::string(dir) + "/bench.cfg";
      std::string text = "# generated for the benchmark\r\n.encoding = \"UTF-8\"\r\n";
      for (int i = 0; i < kEntries; i++) {
         if (i % 100 == 0) {
            text += "\r\n# section " + std::to_string(i / 100) + "\r\n";
         }
         std::string name = "device" + std::to_string(i / 10) + ".key" + std::to_string(i % 10);
         switch (i % 4) {
         case 0:
            text += name + " = \"TRUE\"\r\n";
            break;
         case 1:
            text += name + " = \"" + std::to_string(i * 37) + "\"\r\n";
            break;
         case 2:
            text += name + " = \"C:|5CVMs|5Cmachine" + std::to_string(i) + ".pqdk\"\r\n";
            break;
         default:
            text += name + " = plain-value-" + std::to_string(i) + "   # note\r\n";
            break;
         }
      }
      FILE *f = fopen(path.c_str(), "wb");
      if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
         abort();
      }
      fclose(f);
      atexit([] {
         unlink(path.c_str());
         rmdir(path.substr(0, path.rfind('/')).c_str());
      });
   }
   return path;
}

void
BM_DictionaryLoad(benchmark::State &state)
{
   const std::string &path = BenchFile();
   Dictionary *dict = Dictionary_Create();
   for (auto _ : state) {
      if (!Dictionary_Load(dict, path.c_str(), 0)) {
         state.SkipWithError("load failed");
         break;
      }
      benchmark::DoNotOptimize(Dictionary_GetCount(dict));
   }
   state.counters["entries"] = Dictionary_GetCount(dict);
   Dictionary_Destroy(dict);
}
BENCHMARK(BM_DictionaryLoad)->Name("load/pq")->Unit(benchmark::kMicrosecond);

void
BM_ReadBytesAndSplitLines(benchmark::State &state)
{
   const std::string &path = BenchFile();
   std::vector<std::string_view> lines;
   std::string bytes;
   for (auto _ : state) {
      FILE *f = fopen(path.c_str(), "rb");
      if (f == nullptr) {
         state.SkipWithError("open failed");
         break;
      }
      bytes.clear();
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
         bytes.append(buf, n);
      }
      fclose(f);
      lines.clear();
      size_t start = 0;
      for (size_t i = 0; i < bytes.size(); i++) {
         if (bytes[i] == '\n' || bytes[i] == '\r') {
            lines.emplace_back(bytes.data() + start, i - start);
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
               i++;
            }
            start = i + 1;
         }
      }
      benchmark::DoNotOptimize(lines.data());
   }
   state.counters["lines"] = (double)lines.size();
}
BENCHMARK(BM_ReadBytesAndSplitLines)->Name("load/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
