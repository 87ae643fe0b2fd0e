// deps: pq_misc pq_unicode
/*
 * codeset_bench.cpp --
 *
 *    UTF-8 -> UTF-16 through the code-set layer in ICU mode against ICU's
 *    converter called directly on the same text and kept open (the
 *    pair). For context (unpaired): the layer in built-in mode, and ICU
 *    with a converter opened per call.
 */
#include "misc/codeset.h"
#include "misc/codesetInt.h"

#include <benchmark/benchmark.h>

#include <unicode/ucnv.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* Mixed text: ASCII words, Latin-1 letters, CJK and an emoji, repeated to about the size asked (one piece at least). */
std::string
SampleText(size_t size)
{
   const std::string piece =
      "The quick brown fox jumps over the lazy dog. Caf\xC3\xA9 na\xC3\xAFve \xC3\xBC"
      "ber \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 "
      "\xF0\x9F\x98\x80 1234567890\n";
   std::string text;
   do {
      text += piece;
   } while (text.size() + piece.size() <= size);
   return text;
}

void
BM_CodeSetUtf8ToUtf16(benchmark::State &state, bool useNative)
{
   std::string text = SampleText((size_t)state.range(0));
   CodeSetSetUseNativeForTest(useNative);
   for (auto _ : state) {
      char *out = nullptr;
      size_t size = 0;
      bool ok = CodeSet_ConvertUtf8ToUtf16(text.data(), text.size(), &out, &size);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out);
      free(out);
   }
   CodeSetSetUseNativeForTest(true);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

void
BM_CodeSetIcu(benchmark::State &state)
{
   BM_CodeSetUtf8ToUtf16(state, false);
}

void
BM_CodeSetBuiltIn(benchmark::State &state)
{
   BM_CodeSetUtf8ToUtf16(state, true);
}

/* ICU directly, converter opened per call, output buffer sized once for the whole text. */
void
BM_IcuDirectOpenPerCall(benchmark::State &state)
{
   std::string text = SampleText((size_t)state.range(0));
   for (auto _ : state) {
      UErrorCode err = U_ZERO_ERROR;
      UConverter *cnv = ucnv_open("UTF-8", &err);
      ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      std::vector<UChar> out(text.size() + 2);
      int32_t n = ucnv_toUChars(cnv, out.data(), (int32_t)out.size(), text.data(),
                                (int32_t)text.size(), &err);
      benchmark::DoNotOptimize(n);
      ucnv_close(cnv);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

/* ICU directly with one converter kept open. */
void
BM_IcuDirectCached(benchmark::State &state)
{
   std::string text = SampleText((size_t)state.range(0));
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cnv = ucnv_open("UTF-8", &err);
   ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
   std::vector<UChar> out(text.size() + 2);
   for (auto _ : state) {
      err = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(cnv, out.data(), (int32_t)out.size(), text.data(),
                                (int32_t)text.size(), &err);
      benchmark::DoNotOptimize(n);
   }
   ucnv_close(cnv);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

} // namespace

BENCHMARK(BM_CodeSetIcu)->Name("utf8_to_utf16/pq")->Arg(64)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_IcuDirectCached)->Name("utf8_to_utf16/ref")->Arg(64)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_CodeSetBuiltIn)->Name("utf8_to_utf16_builtin")->Arg(64)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_IcuDirectOpenPerCall)->Name("icu_open_per_call")->Arg(64)->Arg(4096)->Arg(256 * 1024);
