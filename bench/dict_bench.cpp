// deps: pq_dict pq_config PkgConfig::PQ_BENCH_GLIB
/*
 * dict_bench.cpp --
 *
 *    Loading dictionary files.
 *
 *    "load": Dictionary_Load of a 10,000-entry configuration file against
 *    the parsing reference of "lines/N" below on the same file.
 *    "keyfile": the same Dictionary_Load against GLib's key-file loader
 *    reading the same entries (one group, the same names and values).
 *    "lines/N": Config_Load of a configuration of N entries against a
 *    reference doing the same work (read, split, each line kept, each
 *    entry's name and quoted or bare value cut out, its escapes decoded
 *    and the pair entered under its name without case in a hash table);
 *    the ratio stays the same from 100,000 to 400,000 entries when loading
 *    grows linearly with the file.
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
#include <cstring>
#include <strings.h>
#include <map>
#include <memory_resource>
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

/* Names hashed and compared without case, for a table of views. */
struct NoCaseViewHash {
   size_t operator()(std::string_view s) const
   {
      size_t h = 5381;
      for (char c : s) {
         h = h * 33 + (unsigned char)tolower((unsigned char)c);
      }
      return h;
   }
};
struct NoCaseViewEqual {
   bool operator()(std::string_view a, std::string_view b) const
   {
      return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
   }
};

/*
 * The configuration lines' parse as a plain program would do it, its
 * texts in one arena as the dictionary keeps them in blocks: each line
 * kept, a name and a value (quoted, or bare up to a comment) cut out of
 * each entry's line, its "|XX" escapes decoded, and the pair entered
 * under the name without case (a later line's value replacing an earlier
 * one's); blank and comment lines only kept.
 */
using ConfigTable = std::pmr::unordered_map<std::string_view, std::string_view, NoCaseViewHash,
                                            NoCaseViewEqual>;

std::string_view
ArenaCopy(std::pmr::memory_resource *arena, std::string_view text)
{
   char *at = static_cast<char *>(arena->allocate(text.size() + 1, 1));
   memcpy(at, text.data(), text.size());
   at[text.size()] = '\0';
   return {at, text.size()};
}

size_t
ParseConfigLines(const std::vector<std::string_view> &lines, std::pmr::memory_resource *arena)
{
   std::pmr::vector<std::string_view> kept(arena);
   ConfigTable table(arena);
   kept.reserve(lines.size());
   table.reserve(lines.size());
   for (std::string_view line : lines) {
      std::string_view text = ArenaCopy(arena, line);
      kept.push_back(text);
      size_t p = text.find_first_not_of(" \t");
      if (p == std::string_view::npos || text[p] == '#') {
         continue;
      }
      size_t nameEnd = text.find_first_of(" \t=", p);
      size_t eq = text.find('=', p);
      if (nameEnd == std::string_view::npos || eq == std::string_view::npos) {
         continue;
      }
      std::string_view name = ArenaCopy(arena, text.substr(p, nameEnd - p));
      size_t v = text.find_first_not_of(" \t", eq + 1);
      std::string_view raw;
      if (v != std::string_view::npos && text[v] == '"') {
         size_t close = text.find('"', v + 1);
         raw = text.substr(v + 1, close == std::string_view::npos ? std::string_view::npos
                                                                  : close - v - 1);
      } else if (v != std::string_view::npos) {
         size_t end = text.find_first_of(" \t#", v);
         raw = text.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v);
      }
      char *value = static_cast<char *>(arena->allocate(raw.size() + 1, 1));
      size_t n = 0;
      for (size_t i = 0; i < raw.size(); i++) {
         if (raw[i] == '|' && i + 2 < raw.size() && isxdigit((unsigned char)raw[i + 1]) &&
             isxdigit((unsigned char)raw[i + 2])) {
            auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
            value[n++] = (char)(nibble(raw[i + 1]) << 4 | nibble(raw[i + 2]));
            i += 2;
         } else {
            value[n++] = raw[i];
         }
      }
      value[n] = '\0';
      table.insert_or_assign(name, std::string_view(value, n));
   }
   return table.size();
}

/* The parsing reference's loop: the file read, split and parsed each iteration. */
void
ParseLoop(benchmark::State &state, const std::string &path)
{
   std::vector<std::string_view> lines;
   std::string bytes;
   size_t entries = 0;
   for (auto _ : state) {
      if (!ReadAndSplit(path, bytes, lines)) {
         state.SkipWithError("open failed");
         break;
      }
      std::pmr::monotonic_buffer_resource arena(bytes.size() * 4);
      entries = ParseConfigLines(lines, &arena);
      benchmark::DoNotOptimize(entries);
   }
   state.counters["entries"] = (double)entries;
}

void
BM_ParseEntries(benchmark::State &state)
{
   ParseLoop(state, ConfigFile(kEntries));
}
BENCHMARK(BM_ParseEntries)->Name("load/ref")->Unit(benchmark::kMicrosecond);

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
BM_ParseLines(benchmark::State &state)
{
   ParseLoop(state, ConfigFile((int)state.range(0)));
}
BENCHMARK(BM_ParseLines)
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
