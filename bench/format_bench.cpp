// deps: pq_string pq_misc pq_platform
/*
 * format_bench.cpp --
 *
 *    Str_FormatToBuffer (the code base's formatted-output engine) against
 *    glibc's snprintf over the same formats and arguments: integers,
 *    strings, floating point and a mix. Each case runs as a pair,
 *    "<case>/pq" and "<case>/ref"; the ratio of their times is what to
 *    watch.
 */
#include <benchmark/benchmark.h>

#include <cstdio>

#include "string/str.h"

namespace {

template <class... Args>
void
FormatPair(benchmark::State &state, bool ours, const char *fmt, Args... args)
{
   char buf[512];
   for (auto _ : state) {
      /* Opaque to the compiler, which would otherwise fold snprintf. */
      benchmark::DoNotOptimize(fmt);
      int r = ours ? Str_FormatToBuffer(buf, sizeof buf, fmt, args...)
                   : snprintf(buf, sizeof buf, fmt, args...);
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
   }
}

#define FORMAT_CASE(name, ...) \
   BENCHMARK_CAPTURE(FormatPair, name/pq, true, __VA_ARGS__); \
   BENCHMARK_CAPTURE(FormatPair, name/ref, false, __VA_ARGS__)

FORMAT_CASE(literal, "a plain line of text without any conversion at all\n");
FORMAT_CASE(int, "%d", 123456);
FORMAT_CASE(ints, "%d %u %x %ld %lld", -12345, 678u, 0xbeef, 1234567890L, -99LL);
FORMAT_CASE(int_padded, "[%08d|%-6x|%+5d]", 42, 255, 7);
FORMAT_CASE(string, "%s", "hello, world");
FORMAT_CASE(strings, "%s/%s:%.10s %-12s|", "/var/log", "file.log", "truncated text here", "pad");
FORMAT_CASE(float_f, "%f", 3.14159265358979);
FORMAT_CASE(floats, "%.3f %g %e", 2.5, 0.0001234, 6.02e23);
FORMAT_CASE(mixed, "[%s] %5d %08.3f %c %llx %zu", "vmdb", 1234, -1.5, 'x', 0xdeadbeefULL,
            (size_t)4096);
FORMAT_CASE(log_line, "%s: %s %d of %d (%s)\n", "2024-01-01T00:00:00.000Z", "transaction", 17,
            250, "committed");

}  // namespace
