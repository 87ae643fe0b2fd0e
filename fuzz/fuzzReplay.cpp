/*
 * fuzzReplay.cpp --
 *
 *    The main of a fuzz target built with the regular compiler: feeds every
 *    file named on the command line, and every file under every directory
 *    named there (in name order), to the target's LLVMFuzzerTestOneInput
 *    once, inside a fresh machine root. The tests run it over the target's
 *    corpus, so that each seed and each saved crash input is replayed on
 *    every run.
 *
 *    Exit status: 0 when every input ran, 1 when an input could not be read,
 *    nothing was found to run (a corpus that went missing must not pass) or
 *    a test double of the target recorded a GoogleTest failure.
 *    A fault in the target ends the program the way the fault does, after
 *    the input's name went to stderr.
 */
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

/* The files an argument names: itself, or every regular file under it. */
bool
CollectInputs(const std::string &arg, std::vector<std::string> *inputs)
{
   std::error_code ec;
   if (!std::filesystem::is_directory(arg, ec)) {
      inputs->push_back(arg);
      return true;
   }
   std::vector<std::string> found;
   for (auto it = std::filesystem::recursive_directory_iterator(arg, ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) {
         found.push_back(it->path().string());
      }
   }
   if (ec) {
      fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
      return false;
   }
   std::sort(found.begin(), found.end());
   inputs->insert(inputs->end(), found.begin(), found.end());
   return true;
}

/*
 * Runs the target over one file. The bytes sit in a buffer of exactly their
 * size, so that a read past the end meets the sanitizer as it would under
 * the fuzzer.
 */
bool
ReplayOne(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
   }
   std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (in.bad()) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
   }
   fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
   std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
   std::copy(bytes.begin(), bytes.end(), data.get());
   (void)LLVMFuzzerTestOneInput(data.get(), bytes.size());
   /* Failures recorded outside a test (a fake's assertion) land here. */
   if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
      fprintf(stderr, "%s: a GoogleTest failure was recorded\n", path.c_str());
      return false;
   }
   return true;
}

}  // namespace

int
main(int argc, char **argv)
{
   TestSupport_MakeProcessTmpDir();
   if (argc < 2) {
      fprintf(stderr, "usage: %s FILE|DIRECTORY...\n", argv[0]);
      return 1;
   }
   std::vector<std::string> inputs;
   for (int i = 1; i < argc; i++) {
      if (!CollectInputs(argv[i], &inputs)) {
         return 1;
      }
   }
   if (inputs.empty()) {
      fprintf(stderr, "no inputs to replay\n");
      return 1;
   }

   TempRoot root;
   if (LLVMFuzzerInitialize != nullptr) {
      (void)LLVMFuzzerInitialize(&argc, &argv);
   }
   for (const std::string &path : inputs) {
      if (!ReplayOne(path)) {
         return 1;
      }
   }
   fprintf(stderr, "%zu inputs replayed\n", inputs.size());
   return 0;
}
