/*
 * benchScratch.h --
 *
 *    A scratch file for the file benchmarks: a fresh directory under
 *    $TMPDIR (or /tmp) that is also the machine root, holding one file of
 *    the given size filled with 'x' in chunks. The whole directory goes
 *    when it does: what the code under measure wrote below the root
 *    (registry, run files) too.
 */
#pragma once

#include "benchTmpDir.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class BenchScratch {
public:
   BenchScratch(const char *prefix, const char *fileName, uint64_t size, size_t chunk)
   {
      dir_ = BenchTmpDir() + "/" + prefix +
             "-XXXXXX";
      if (mkdtemp(dir_.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir_.c_str(), 1);
      path_ = dir_ + "/" + fileName;
      int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      std::vector<char> buf(chunk, 'x');
      for (uint64_t done = 0; done < size; done += chunk) {
         if (write(fd, buf.data(), chunk) != (ssize_t)chunk) {
            abort();
         }
      }
      close(fd);
   }
   ~BenchScratch()
   {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
   }
   BenchScratch(const BenchScratch &) = delete;
   BenchScratch &operator=(const BenchScratch &) = delete;
   const std::string &path() const { return path_; }

private:
   std::string dir_;
   std::string path_;
};
