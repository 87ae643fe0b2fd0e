/*
 * platRecorder.cpp --
 *
 *    The recorders' log and script files of platRecorderInt.h.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/platRecorderInt.h"
#include "platform/platRoot.h"

// Returns nothing, so a caller can't tell when a line was dropped because the directory or the log
// could not be opened.
void
PlatRecorder_Append(const char *name, const std::string &line)
{
   char *dir = PlatRoot_EnsureDir("recorders");
   if (dir == nullptr) {
      return;
   }
   std::string path = std::string(dir) + "/" + name + ".log";
   free(dir);
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
   if (fd < 0) {
      return;
   }
   // Text and newline go out in one write, so that a line appended by another process can't fall
   // between them.
   std::string whole = line + "\n";
   ssize_t w = write(fd, whole.data(), whole.size());
   (void)w;
   close(fd);
}

bool
PlatRecorder_ReadScript(const char *name, std::string *contents)
{
   // Asks for the root only and creates no directory, unlike the append.
   char *root = PlatRoot_Get();
   if (root == nullptr) {
      return false;
   }
   std::string path = std::string(root) + "/recorders/" + name + ".script";
   free(root);
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   // Reached only once the script is open; on false the caller's string keeps its old contents.
   contents->clear();
   char buffer[4096];
   ssize_t n;
   while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      contents->append(buffer, (size_t)n);
   }
   close(fd);
   return true;
}

std::string
PlatRecorder_Utf8(const char16_t *text)
{
   if (text == nullptr) {
      return "-";
   }
   std::string out;
   for (const char16_t *p = text; *p != 0; p++) {
      uint32_t c = *p;
      // p[1] is at worst the terminating zero, which fails the range test. D83D DE00 gives 0x10000
      // + 0xF400 + 0x200 = 0x1F600, and the extra step skips the low half.
      if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
         c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(p[1] - 0xDC00);
         p++;
      } else if (c >= 0xD800 && c < 0xE000) {
         c = 0xFFFD;
      }
      if (c < 0x80) {
         out += (char)c;
      } else if (c < 0x800) {
         // The shift binds tighter than the or: U+00E9 gives C3 A9.
         out += (char)(0xC0 | c >> 6);
         out += (char)(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
         out += (char)(0xE0 | c >> 12);
         out += (char)(0x80 | ((c >> 6) & 0x3F));
         out += (char)(0x80 | (c & 0x3F));
      } else {
         // U+1F600 gives F0 9F 98 80.
         out += (char)(0xF0 | c >> 18);
         out += (char)(0x80 | ((c >> 12) & 0x3F));
         out += (char)(0x80 | ((c >> 6) & 0x3F));
         out += (char)(0x80 | (c & 0x3F));
      }
   }
   return out;
}
