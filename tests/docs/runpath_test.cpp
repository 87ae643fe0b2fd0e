/*
 * runpath_test.cpp --
 *
 *    The library search paths of the build tree's programs and shared
 *    libraries, as a user who runs them from a directory of another
 *    user's meets them: no RUNPATH or RPATH of any ELF file of the build
 *    names the working directory (an empty element) or a path relative to
 *    it, and a library planted in the working directory under the name of
 *    one the installer needs is not loaded.
 */
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/tempRoot.h"

namespace {

std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* A file read where asked (pread: a file another test rewrites meanwhile reads short). */
class Image {
public:
   explicit Image(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
   ~Image()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Image(const Image &) = delete;
   Image &operator=(const Image &) = delete;

   template <typename T>
   bool Read(uint64_t offset, T *out) const
   {
      return fd_ >= 0 && pread(fd_, out, sizeof *out, (off_t)offset) == (ssize_t)sizeof *out;
   }

   /* The NUL-ended string at offset (at most 64 KiB). */
   std::string String(uint64_t offset) const
   {
      std::vector<char> buffer(65536);
      ssize_t got = fd_ >= 0 ? pread(fd_, buffer.data(), buffer.size(), (off_t)offset) : -1;
      return got > 0 ? std::string(buffer.data(), strnlen(buffer.data(), (size_t)got)) : "";
   }

private:
   int fd_;
};

/* The file offset of a virtual address of a 64-bit ELF image; 0 when no segment maps it. */
uint64_t
OffsetOf(const Image &image, const Elf64_Ehdr &eh, uint64_t address)
{
   for (unsigned i = 0; i < eh.e_phnum; i++) {
      Elf64_Phdr ph;
      if (!image.Read(eh.e_phoff + (uint64_t)i * eh.e_phentsize, &ph)) {
         return 0;
      }
      if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz) {
         return ph.p_offset + (address - ph.p_vaddr);
      }
   }
   return 0;
}

/*
 * Whether image is a 64-bit program or shared library; its RUNPATH and
 * RPATH strings (as found) into paths.
 */
bool
SearchPaths(const Image &image, std::vector<std::string> *paths)
{
   Elf64_Ehdr eh;
   if (!image.Read(0, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
       eh.e_ident[EI_CLASS] != ELFCLASS64 || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)) {
      return false;
   }
   for (unsigned i = 0; i < eh.e_phnum; i++) {
      Elf64_Phdr ph;
      if (!image.Read(eh.e_phoff + (uint64_t)i * eh.e_phentsize, &ph)) {
         return false;
      }
      if (ph.p_type != PT_DYNAMIC) {
         continue;
      }
      uint64_t strtab = 0;
      std::vector<uint64_t> offsets;
      Elf64_Dyn dyn;
      for (uint64_t d = ph.p_offset; d + sizeof dyn <= ph.p_offset + ph.p_filesz && image.Read(d, &dyn);
           d += sizeof dyn) {
         if (dyn.d_tag == DT_NULL) {
            break;
         }
         if (dyn.d_tag == DT_STRTAB) {
            strtab = OffsetOf(image, eh, dyn.d_un.d_ptr);
         } else if (dyn.d_tag == DT_RUNPATH || dyn.d_tag == DT_RPATH) {
            offsets.push_back(dyn.d_un.d_val);
         }
      }
      for (uint64_t offset : offsets) {
         if (strtab != 0) {
            paths->push_back(image.String(strtab + offset));
         }
      }
      return true;
   }
   return true;
}

/* The elements of a search path that name the working directory or a path below it. */
std::vector<std::string>
RelativeElements(const std::string &path)
{
   std::vector<std::string> out;
   std::string element;
   std::istringstream in(path + ":");
   while (std::getline(in, element, ':')) {
      if (element.empty() || (element[0] != '/' && element.rfind("$ORIGIN", 0) != 0 &&
                              element.rfind("${ORIGIN}", 0) != 0)) {
         out.push_back("\"" + element + "\"");
      }
   }
   return out;
}

TEST(BuildTreeRunpath, NoElfFileOfTheBuildSearchesTheWorkingDirectory)
{
   /* The deliverables are among what is read (the walk finds every file). */
   std::vector<std::string> deliverables;
   std::istringstream list(PQ_DELIVERABLES);
   for (std::string file; std::getline(list, file, ':');) {
      if (!file.empty()) {
         deliverables.push_back(std::filesystem::weakly_canonical(file).string());
      }
   }
   ASSERT_FALSE(deliverables.empty());
   std::vector<std::string> offenders;
   size_t withPaths = 0;
   size_t deliverablesRead = 0;
   std::error_code ec;
   for (auto it = std::filesystem::recursive_directory_iterator(PQ_BINARY_DIR, ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) {
         continue;
      }
      std::vector<std::string> paths;
      if (!SearchPaths(Image(it->path().string()), &paths)) {
         continue;
      }
      std::string canonical = std::filesystem::weakly_canonical(it->path()).string();
      for (const std::string &d : deliverables) {
         deliverablesRead += d == canonical ? 1 : 0;
      }
      withPaths += paths.empty() ? 0 : 1;
      for (const std::string &path : paths) {
         for (const std::string &bad : RelativeElements(path)) {
            offenders.push_back(it->path().string() + ": " + bad + " in [" + path + "]");
         }
      }
   }
   ASSERT_FALSE(ec) << ec.message();
   EXPECT_EQ(deliverablesRead, deliverables.size());
   EXPECT_GT(withPaths, 0u);
   std::string said;
   for (const std::string &o : offenders) {
      said += o + "\n";
   }
   EXPECT_TRUE(offenders.empty()) << said;
}

/*
 * Another user's directory holds a library under the name of one the
 * installer needs ("libbz2.so.1.0"); the build tree's installer run there
 * (as the README runs the build tree's programs) does not load it.
 */
TEST(BuildTreeRunpath, ALibraryPlantedInTheWorkingDirectoryIsNotLoaded)
{
   TempRoot root;
   std::string dir = root.path("theirs");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   ASSERT_EQ(mkdir(root.path("tmp").c_str(), 0700), 0);
   {
      std::ofstream(dir + "/libbz2.so.1.0", std::ios::binary) << ReadAll(PQ_PLANTED_LIBRARY);
   }
   std::string marker = dir + "/planted-library-ran";
   pid_t pid = fork();
   if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0 ||
          setenv("TMPDIR", root.path("tmp").c_str(), 1) != 0) {
         _exit(126);
      }
      execl(PQ_BOOTSTRAPPER, PQ_BOOTSTRAPPER, "/s", "/help", static_cast<char *>(nullptr));
      _exit(127);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   struct stat st;
   EXPECT_NE(stat(marker.c_str(), &st), 0) << "the planted library ran";
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "the installer runs with the system's library";
}

}  // namespace
