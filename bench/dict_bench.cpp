// deps: pq_dict pq_config PkgConfig::PQ_BENCH_GLIB
/*
 * dict_bench.cpp --
 *
 *    Loading dictionary files.
 *
 *    "load": Dictionary_Load of a 10,000-entry configuration file against
 *    the floor under it, reading the same file's bytes and splitting them
 *    into lines (no parse, no entries).
 *    "keyfile": the same Dictionary_Load against GLib's key-file loader
 *    reading the same entries (one group, the same names and values).
 *    "lines/N": Config_Load of a configuration of N lines against reading
 *    and splitting that file; the ratio stays the same from 100,000 to
 *    400,000 lines when loading grows linearly with the file.
 *
 *    "keys/N": Dictionary_Load of a file of N short keys ("<name>=1")
 *    against a reference doing the same work (read, split, each line cut
 *    into name and value and entered under its name without case in a
 *    hash table), both taking at most DICTIONARY_LINES_MAX lines: one
 *    million load, two million stop at the bound. "bytesPerEntry" is what
 *    the heap holds for each entry taken while the load stands.
 *
 *    The files are written once, under a directory of $TMPDIR (or /tmp)
 *    that goes at exit.
 */
#include "config/config.h"
#include "dict/dictionary.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unistd.h>
#include <vector>
#include "benchTmpDir.h"

namespace {

const int kEntries = 10000;

/* The directory of the benchmark's files, removed at exit. */
const std::string &
BenchDir()
{
   static const std::string &dir = BenchMachineRoot("dict_bench");
   return dir;
}

/* The name and quoted value of entry i: mixed kinds, the names of device keys. */
std::string
EntryName(int i)
{
   return "device" + std::to_string(i / 10) + ".key" + std::to_string(i % 10);
}

std::string
EntryValue(int i)
{
   switch (i % 4) {
   case 0:
      return "TRUE";
   case 1:
      return std::to_string(i * 37);
   case 2:
      return "C:|5CVMs|5Cmachine" + std::to_string(i) + ".pqdk";
   default:
      return "plain-value-" + std::to_string(i);
   }
}

/*
 * A configuration file of the given number of entries in CR LF lines, with
 * a comment now and then.
 */
const std::string &
ConfigFile(int entries)
{
   static std::map<int, std::string> paths;
   std::string &path = paths[entries];
   if (path.empty()) {
      path = BenchDir() + "/bench-" + std::to_string(entries) + ".cfg";
      std::string text = "# generated for the benchmark\r\n.encoding = \"UTF-8\"\r\n"
                         "config.version = \"8\"\r\n";
      for (int i = 0; i < entries; i++) {
         if (i % 100 == 0) {
            text += "\r\n# section " + std::to_string(i / 100) + "\r\n";
         }
         if (i % 4 == 3) {
            text += EntryName(i) + " = " + EntryValue(i) + "   # note\r\n";
         } else {
            text += EntryName(i) + " = \"" + EntryValue(i) + "\"\r\n";
         }
      }
      BenchWriteFile(path, text);
   }
   return path;
}

/* The entries of ConfigFile(kEntries) as a GLib key file: one group, the same comments. */
const std::string &
KeyFile()
{
   static std::string path;
   if (path.empty()) {
      path = BenchDir() + "/bench.ini";
      std::string text = "# generated for the benchmark\r\n[config]\r\nconfig.version=8\r\n";
      for (int i = 0; i < kEntries; i++) {
         if (i % 100 == 0) {
            text += "\r\n# section " + std::to_string(i / 100) + "\r\n";
         }
         text += EntryName(i) + "=" + EntryValue(i) + "\r\n";
      }
      BenchWriteFile(path, text);
   }
   return path;
}

void
BM_DictionaryLoad(benchmark::State &state)
{
   const std::string &path = ConfigFile(kEntries);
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
BENCHMARK(BM_DictionaryLoad)->Name("keyfile/pq")->Unit(benchmark::kMicrosecond);

/* Reads the file's bytes into bytes and splits them at CR, LF and CR LF into lines. */
bool
ReadAndSplit(const std::string &path, std::string &bytes, std::vector<std::string_view> &lines)
{
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return false;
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
   return true;
}

/* The reference loop: the file read and split each iteration. */
void
SplitLoop(benchmark::State &state, const std::string &path)
{
   std::vector<std::string_view> lines;
   std::string bytes;
   for (auto _ : state) {
      if (!ReadAndSplit(path, bytes, lines)) {
         state.SkipWithError("open failed");
         break;
      }
      benchmark::DoNotOptimize(lines.data());
   }
   state.counters["lines"] = (double)lines.size();
}

void
BM_ReadBytesAndSplitLines(benchmark::State &state)
{
   SplitLoop(state, ConfigFile(kEntries));
}
BENCHMARK(BM_ReadBytesAndSplitLines)->Name("load/ref")->Unit(benchmark::kMicrosecond);

void
BM_KeyFileLoad(benchmark::State &state)
{
   const std::string &path = KeyFile();
   for (auto _ : state) {
      GKeyFile *keyFile = g_key_file_new();
      if (!g_key_file_load_from_file(keyFile, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
         g_key_file_free(keyFile);
         state.SkipWithError("load failed");
         break;
      }
      g_key_file_free(keyFile);
   }
}
BENCHMARK(BM_KeyFileLoad)->Name("keyfile/ref")->Unit(benchmark::kMicrosecond);

void
BM_ConfigLoadLines(benchmark::State &state)
{
   const std::string &path = ConfigFile((int)state.range(0));
   static bool installed = false;
   if (!installed) {
      installed = true;
      Config_InstallLayers(nullptr);
   }
   for (auto _ : state) {
      if (!Config_Load(path.c_str())) {
         state.SkipWithError("load failed");
         break;
      }
   }
}
BENCHMARK(BM_ConfigLoadLines)
   ->Name("lines/pq")
   ->Arg(100000)
   ->Arg(200000)
   ->Arg(400000)
   ->Unit(benchmark::kMillisecond);

void
BM_SplitLines(benchmark::State &state)
{
   SplitLoop(state, ConfigFile((int)state.range(0)));
}
BENCHMARK(BM_SplitLines)
   ->Name("lines/ref")
   ->Arg(100000)
   ->Arg(200000)
   ->Arg(400000)
   ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

/* A file of count short keys, one a line, each of a different name. */
const std::string &
KeysFile(int count)
{
   static std::map<int, std::string> paths;
   std::string &path = paths[count];
   if (path.empty()) {
      static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
      std::string text;
      for (int i = 0; i < count; i++) {
         for (int n = i;; n /= 36) {
            text += digits[n % 36];
            if (n < 36) {
               break;
            }
         }
         text += "=1\n";
      }
      path = BenchDir() + "/keys-" + std::to_string(count) + ".cfg";
      BenchWriteFile(path, text);
   }
   return path;
}

size_t
HeapInUse()
{
   return mallinfo2().uordblks;
}

void
BM_DictionaryKeys(benchmark::State &state)
{
   const std::string &path = KeysFile((int)state.range(0));
   double perEntry = 0;
   int entries = 0;
   for (auto _ : state) {
      size_t before = HeapInUse();
      Dictionary *dict = Dictionary_Create();
      Dictionary_Load(dict, path.c_str(), 0);
      entries = Dictionary_GetCount(dict);
      perEntry = entries > 0 ? (double)(HeapInUse() - before) / entries : 0;
      Dictionary_Destroy(dict);
   }
   state.counters["entries"] = entries;
   state.counters["bytesPerEntry"] = perEntry;
}
BENCHMARK(BM_DictionaryKeys)
   ->Name("keys/pq")
   ->Arg(1000000)
   ->Arg(2000000)
   ->Iterations(3)
   ->Unit(benchmark::kMillisecond);

/* Names compared and hashed without case, as the dictionary's index does. */
struct NoCaseHash {
   size_t operator()(const std::string &s) const
   {
      size_t h = 5381;
      for (char c : s) {
         h = h * 33 + (unsigned char)tolower((unsigned char)c);
      }
      return h;
   }
};
struct NoCaseEqual {
   bool operator()(const std::string &a, const std::string &b) const
   {
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                return tolower((unsigned char)x) == tolower((unsigned char)y);
             });
   }
};

void
BM_KeysReference(benchmark::State &state)
{
   const std::string &path = KeysFile((int)state.range(0));
   double perEntry = 0;
   size_t entries = 0;
   for (auto _ : state) {
      size_t before = HeapInUse();
      std::string bytes;
      std::vector<std::string_view> lines;
      if (!ReadAndSplit(path, bytes, lines)) {
         state.SkipWithError("open failed");
         break;
      }
      std::unordered_map<std::string, std::string, NoCaseHash, NoCaseEqual> table;
      size_t taken = std::min(lines.size(), (size_t)DICTIONARY_LINES_MAX);
      for (size_t i = 0; i < taken; i++) {
         size_t eq = lines[i].find('=');
         if (eq != std::string_view::npos) {
            table.emplace(std::string(lines[i].substr(0, eq)),
                          std::string(lines[i].substr(eq + 1)));
         }
      }
      entries = table.size();
      perEntry = entries > 0 ? (double)(HeapInUse() - before) / (double)entries : 0;
      benchmark::DoNotOptimize(table.size());
   }
   state.counters["entries"] = (double)entries;
   state.counters["bytesPerEntry"] = perEntry;
}
BENCHMARK(BM_KeysReference)
   ->Name("keys/ref")
   ->Arg(1000000)
   ->Arg(2000000)
   ->Iterations(3)
   ->Unit(benchmark::kMillisecond);

}  // namespace
