// Fuzz target: the file transfer's handling of the guest's replies. The
// first byte picks the direction, the form and the options; the rest is a
// sequence of replies (a 16-bit little-endian length, then the bytes), each
// the answer to the request the transfer has in flight. When the input runs
// out, the request in flight fails, as a lost guest makes it. Host files
// are a small tree in a scratch directory; what a transfer makes there is
// removed after each input.
#include "qor/tools/fileXfer.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Pending {
   GuestCmdDeferredFn done = nullptr;
   void *data = nullptr;
};
Pending gPending;
std::string gDir;

GuestCmdMsg *
Capture(const void *, size_t, GuestCmdStatus *, GuestCmdDeferredFn done, void *data, uint64_t)
{
   gPending = Pending{done, data};
   return reinterpret_cast<GuestCmdMsg *>(&gPending);
}

bool
Done(bool, int, void *data, void *)
{
   *static_cast<bool *>(data) = true;
   return true;
}

int
RemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
   remove(path);
   return 0;
}

void
WriteFile(const std::string &path, size_t size)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   std::string data(size, 'f');
   if (fd < 0 || write(fd, data.data(), size) != (ssize_t)size) {
      abort();
   }
   close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   const char *tmp = getenv("TMPDIR");
   gDir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fileXfer-fuzz-XXXXXX";
   if (mkdtemp(gDir.data()) == nullptr) {
      abort();
   }
   mkdir((gDir + "/src").c_str(), 0755);
   WriteFile(gDir + "/src/a", 5000);
   mkdir((gDir + "/src/d").c_str(), 0755);
   WriteFile(gDir + "/src/d/b", 10);
   atexit([] { nftw(gDir.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); });
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (gDir.empty()) {
      LLVMFuzzerInitialize(nullptr, nullptr);
   }
   if (size == 0) {
      return 0;
   }
   uint8_t mode = data[0];
   uint32_t options = FILEXFER_QUIET;
   options |= (mode & 0x04) ? (uint32_t)FILEXFER_SKIP_LINKS : 0u;
   options |= (mode & 0x08) ? (uint32_t)FILEXFER_OVERWRITE : 0u;
   options |= (mode & 0x10) ? (uint32_t)FILEXFER_SKIP_EXISTING : 0u;
   options |= (mode & 0x20) ? (uint32_t)FILEXFER_ROLLBACK_ALL : 0u;
   options |= (mode & 0x40) ? (uint32_t)FILEXFER_ROLLBACK_CURRENT : 0u;
   std::string out = gDir + "/out";
   GuestCmdStatus status{"fuzz", 0, 0};
   bool ended = false;
   gPending = Pending{};
   bool toHost = mode & 0x01;
   bool list = mode & 0x02;
   if (!toHost) {
      FileXfer_HostToGuest((gDir + "/src").c_str(), "/g", Capture, &status, Done, &ended, nullptr,
                           options);
   } else if (list) {
      FileXfer_GuestToHostList(out.c_str(), "/g/one\0/g/two\0", Capture, &status, Done, &ended,
                               nullptr, options);
   } else {
      FileXfer_GuestToHost(out.c_str(), "/g", Capture, &status, Done, &ended, nullptr, options);
   }
   size_t at = 1;
   for (int steps = 0; gPending.done != nullptr && steps < 100000; steps++) {
      Pending p = gPending;
      gPending = Pending{};
      if (size - at < 2) {
         p.done(false, p.data, nullptr, 0);
         continue;
      }
      size_t length = data[at] | (size_t)data[at + 1] << 8;
      at += 2;
      if (length > size - at) {
         length = size - at;
      }
      // A copy of its own size, so that a read past the reply is seen by the sanitizers.
      char *bytes = static_cast<char *>(malloc(length > 0 ? length : 1));
      if (length > 0) {
         memcpy(bytes, data + at, length);
      }
      at += length;
      p.done(true, p.data, bytes, length);
      free(bytes);
   }
   if (!ended) {
      abort();  // every transfer ends once its requests are all answered
   }
   nftw(out.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
   return 0;
}
