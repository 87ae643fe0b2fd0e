/*
 * platProfile.cpp --
 *
 *    The profile engine: the file is read whole into lines of UTF-16
 *    text, searched, and for a write rebuilt and put in place by a rename.
 *    Every line and value is bounded by the file's own size.
 */
#include "platform/platProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platCodePage.h"
#include "platform/platError.h"
#include "platform/platPath.h"

namespace {

using Text = std::u16string;

struct Profile {
   bool unicode = false;
   std::vector<Text> lines;
};

char16_t
Upper(char16_t c)
{
   return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool
SameName(const Text &a, const Text &b)
{
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (Upper(a[i]) != Upper(b[i])) {
         return false;
      }
   }
   return true;
}

bool
IsBlank(char16_t c)
{
   return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

Text
Trim(const Text &s)
{
   size_t b = 0, e = s.size();
   while (b < e && IsBlank(s[b])) {
      b++;
   }
   while (e > b && IsBlank(s[e - 1])) {
      e--;
   }
   return s.substr(b, e - b);
}

std::string
HostPath(const char *path)
{
   char *host = PlatPath_ToHost(path);
   std::string out = host != nullptr ? host : "";
   free(host);
   return out;
}

bool
ReadWhole(const std::string &host, std::string &bytes)
{
   int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   char block[65536];
   ssize_t n;
   while ((n = read(fd, block, sizeof block)) > 0) {
      bytes.append(block, static_cast<size_t>(n));
   }
   close(fd);
   return n == 0;
}

/* Splits the file's text into lines (CR LF, LF or CR ends one). */
bool
Load(const char *path, Profile &profile)
{
   std::string host = HostPath(path);
   std::string bytes;
   if (host.empty() || !ReadWhole(host, bytes)) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return false;
   }
   Text text;
   if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
       static_cast<uint8_t>(bytes[1]) == 0xFE) {
      profile.unicode = true;
      for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
         text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                              static_cast<uint8_t>(bytes[i + 1]) << 8));
      }
   } else if (!bytes.empty()) {
      uint32_t page = PlatCodePage_GetAnsi();
      int n = PlatCodePage_MultiByteToWideChar(page, 0, bytes.data(),
                                               static_cast<int>(bytes.size()), nullptr, 0);
      if (n > 0) {
         text.resize(static_cast<size_t>(n));
         PlatCodePage_MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()),
                                          text.data(), n);
      }
   }
   size_t start = 0;
   for (size_t i = 0; i <= text.size(); i++) {
      if (i == text.size() || text[i] == u'\n' || text[i] == u'\r') {
         if (i < text.size() || start < i) {
            profile.lines.push_back(text.substr(start, i - start));
         }
         if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n') {
            i++;
         }
         start = i + 1;
      }
   }
   return true;
}

/* The section name of a "[name]" line. */
bool
SectionOf(const Text &line, Text &name)
{
   Text t = Trim(line);
   if (t.size() < 2 || t[0] != u'[') {
      return false;
   }
   size_t close = t.find(u']');
   if (close == Text::npos) {
      return false;
   }
   name = Trim(t.substr(1, close - 1));
   return true;
}

/* The key and raw value of a "key=value" line (comments are none). */
bool
KeyOf(const Text &line, Text &key, Text &value)
{
   Text t = Trim(line);
   if (t.empty() || t[0] == u';' || t[0] == u'[') {
      return false;
   }
   size_t eq = t.find(u'=');
   if (eq == Text::npos) {
      key = t;
      value.clear();
      return true;
   }
   key = Trim(t.substr(0, eq));
   value = t.substr(eq + 1);
   return true;
}

Text
CleanValue(const Text &raw)
{
   Text v = Trim(raw);
   if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) {
      v = v.substr(1, v.size() - 2);
   }
   return v;
}

/* The line range [begin, end) of the named section; false when absent. */
bool
FindSection(const Profile &p, const Text &section, size_t &begin, size_t &end)
{
   for (size_t i = 0; i < p.lines.size(); i++) {
      Text name;
      if (SectionOf(p.lines[i], name) && SameName(name, section)) {
         begin = i;
         end = i + 1;
         while (end < p.lines.size() && !SectionOf(p.lines[end], name)) {
            end++;
         }
         return true;
      }
   }
   return false;
}

/* Copies a zero-ended list; cut lists answer size - 2. */
uint32_t
CopyList(const std::vector<Text> &names, char16_t *buffer, uint32_t size)
{
   if (size == 0) {
      return 0;
   }
   if (size < 2) {
      buffer[0] = 0;
      return 0;
   }
   uint32_t at = 0;
   for (const Text &name : names) {
      if (at + name.size() + 1 > size - 1) {
         /* What fits of this name, then the two zeros. */
         uint32_t room = size - 2 - at;
         std::memcpy(buffer + at, name.data(), room * sizeof(char16_t));
         buffer[size - 2] = 0;
         buffer[size - 1] = 0;
         return size - 2;
      }
      std::memcpy(buffer + at, name.data(), name.size() * sizeof(char16_t));
      at += static_cast<uint32_t>(name.size());
      buffer[at++] = 0;
   }
   buffer[at] = 0;
   return at == 0 ? 0 : at;
}

uint32_t
CopyValue(const Text &value, char16_t *buffer, uint32_t size)
{
   if (size == 0) {
      return 0;
   }
   if (value.size() + 1 > size) {
      std::memcpy(buffer, value.data(), (size - 1) * sizeof(char16_t));
      buffer[size - 1] = 0;
      return size - 1;
   }
   std::memcpy(buffer, value.data(), value.size() * sizeof(char16_t));
   buffer[value.size()] = 0;
   return static_cast<uint32_t>(value.size());
}

bool
Store(const char *path, const Profile &p)
{
   std::string host = HostPath(path);
   if (host.empty()) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   Text text;
   for (const Text &line : p.lines) {
      text += line;
      text += u"\r\n";
   }
   std::string bytes;
   if (p.unicode) {
      bytes = "\xFF\xFE";
      for (char16_t c : text) {
         bytes.push_back(static_cast<char>(c & 0xFF));
         bytes.push_back(static_cast<char>(c >> 8));
      }
   } else if (!text.empty()) {
      uint32_t page = PlatCodePage_GetAnsi();
      int n = PlatCodePage_WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()),
                                               nullptr, 0, nullptr, nullptr);
      bytes.resize(static_cast<size_t>(n > 0 ? n : 0));
      if (n > 0) {
         PlatCodePage_WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()),
                                          bytes.data(), n, nullptr, nullptr);
      }
   }
   struct stat st;
   mode_t mode = 0600;
   if (stat(host.c_str(), &st) == 0) {
      if ((st.st_mode & 0222) == 0) {
         PlatError_SetLast(ERROR_ACCESS_DENIED);
         return false;
      }
      mode = st.st_mode & 07777;
   }
   std::string temp = host + ".XXXXXX";
   int fd = mkstemp(temp.data());
   if (fd < 0) {
      PlatError_SetLast(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
      return false;
   }
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
         close(fd);
         unlink(temp.c_str());
         PlatError_SetLast(ERROR_DISK_FULL);
         return false;
      }
      done += static_cast<size_t>(n);
   }
   fchmod(fd, mode);
   if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), host.c_str()) != 0) {
      unlink(temp.c_str());
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   return true;
}

}  // namespace

uint32_t
PlatProfile_GetString(const char16_t *section, const char16_t *key, const char16_t *def,
                      char16_t *buffer, uint32_t size, const char *path)
{
   if (buffer == nullptr || size == 0) {
      return 0;
   }
   Profile p;
   bool loaded = Load(path, p);
   if (section == nullptr) {
      std::vector<Text> names;
      for (const Text &line : p.lines) {
         Text name;
         if (SectionOf(line, name)) {
            names.push_back(name);
         }
      }
      return CopyList(names, buffer, size);
   }
   size_t begin = 0, end = 0;
   bool found = FindSection(p, section, begin, end);
   if (key == nullptr) {
      std::vector<Text> names;
      for (size_t i = begin + 1; found && i < end; i++) {
         Text k, v;
         if (KeyOf(p.lines[i], k, v) && !k.empty()) {
            names.push_back(k);
         }
      }
      return CopyList(names, buffer, size);
   }
   for (size_t i = begin + 1; found && i < end; i++) {
      Text k, v;
      if (KeyOf(p.lines[i], k, v) && SameName(k, key)) {
         return CopyValue(CleanValue(v), buffer, size);
      }
   }
   if (loaded) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
   }
   Text fallback = def != nullptr ? Text(def) : Text();
   while (!fallback.empty() && fallback.back() == u' ') {
      fallback.pop_back();
   }
   return CopyValue(fallback, buffer, size);
}

bool
PlatProfile_WriteString(const char16_t *section, const char16_t *key, const char16_t *value,
                        const char *path)
{
   if (section == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Profile p;
   Load(path, p);
   size_t begin = 0, end = 0;
   bool found = FindSection(p, section, begin, end);
   if (key == nullptr) {
      if (found) {
         p.lines.erase(p.lines.begin() + static_cast<long>(begin),
                       p.lines.begin() + static_cast<long>(end));
      }
      return Store(path, p);
   }
   Text line = Text(key) + u"=" + (value != nullptr ? Text(value) : Text());
   if (!found) {
      if (value == nullptr) {
         return Store(path, p);
      }
      p.lines.push_back(u"[" + Text(section) + u"]");
      p.lines.push_back(line);
      return Store(path, p);
   }
   size_t lastKey = begin;
   for (size_t i = begin + 1; i < end; i++) {
      Text k, v;
      if (!KeyOf(p.lines[i], k, v)) {
         continue;
      }
      if (SameName(k, key)) {
         if (value == nullptr) {
            p.lines.erase(p.lines.begin() + static_cast<long>(i));
         } else {
            p.lines[i] = line;
         }
         return Store(path, p);
      }
      lastKey = i;
   }
   if (value != nullptr) {
      p.lines.insert(p.lines.begin() + static_cast<long>(lastKey + 1), line);
   }
   return Store(path, p);
}
