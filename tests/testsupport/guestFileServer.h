/*
 * guestFileServer.h --
 *
 *    Test support: the guest's file server, serving one host directory as
 *    the guest's file system through the file-protocol packets (open,
 *    read, write, close, directory search, attributes in both versions,
 *    create directory). Guest names are NUL-separated components below
 *    the served directory. Knobs make it the guest a test needs: answer
 *    7 to chosen operations (an older guest), put an extra entry of any
 *    name or kind into the top directory's listing, claim special
 *    permission bits, or fail reads after some bytes. Header-only, POSIX
 *    only: the helper program guestFileServer and the benchmark use it.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/* Answers binary request packets against one host directory. Handle checks the packet's id, drops
   refused operations and passes the cursor to one private method, which reads its fields in packet
   order, makes the POSIX call and builds a reply of id, status and payload. In decodes
   little-endian fields and Out encodes them. Open files and searches live in two maps that share
   one handle counter, so a handle from an open or search reply stays usable until its close
   request. */
class GuestFileServer {
public:
   explicit GuestFileServer(std::string root) : root_(std::move(root)) {}
   ~GuestFileServer()
   {
      for (auto &h : files_) {
         close(h.second);
      }
   }

   /* Operations answered with 7, as a guest without them does. */
   std::set<uint32_t> refused;
   /* An extra entry listed first in the top directory's search, of this kind. */
   bool extraEntry = false;
   std::string extraName;
   /* Written unchanged into the kind field; entries read from disk use 1 for a directory, 2 for a
      symbolic link and 0 for the rest. */
   uint32_t extraKind = 0;
   /* Attribute replies claim the special permission bits (mask 0x40, all bits). */
   bool claimSpecial = false;
   /* Reads fail with status 10 once this many bytes were read (0: never). */
   uint64_t failReadAfter = 0;

   /* The reply to one request packet (read where it lies, not kept). */
   std::string Handle(std::string_view request)
   {
      In in{request, 0};
      uint32_t id = in.U32(), op = in.U32();
      /* A packet too short for both words sets bad and gets the same 7 as an unknown operation. */
      if (in.bad || id != 0x80000000u) {
         return Status(7);
      }
      /* Checked by exact number before dispatch, so the versions of an operation are refused
         separately: with 25 in the set, reads through operation 1 still work. */
      if (refused.count(op) != 0) {
         return Status(7);
      }
      switch (op) {
      case 0: return Open(in);
      case 1: case 25: return Read(in, op == 25);
      case 2: case 26: return Write(in, op == 26);
      case 3: return Close(in);
      case 4: return SearchOpen(in);
      case 5: case 17: return SearchRead(in, op == 17);
      case 6: {
         uint32_t h = in.U32();
         /* A truncated packet yields handle 0, which is never in the map because handles start at
            1, so it too ends in 10. */
         return Status(searches_.erase(h) != 0 ? 0 : 10);
      }
      case 7: case 15: return GetAttrs(in, op == 15);
      case 8: case 16: return SetAttrs(in, op == 16);
      case 9: {
         in.U8();
         std::string path;
         if (!PathOf(in, &path)) {
            return Status(9);
         }
         return Status(mkdir(path.c_str(), 0755) == 0 ? 0 : Errno());
      }
      default:
         return Status(7);
      }
   }

private:
   struct In {
      std::string_view s;
      size_t at;
      bool bad = false;
      uint64_t N(int bytes)
      {
         /* Relies on at never exceeding s.size(), else the unsigned subtraction would wrap. A
            short packet sets bad, which is never cleared, and moves at to the end, so later fields
            read as zero; callers can decode a whole run of fields and test bad once. */
         if (s.size() - at < (size_t)bytes) {
            bad = true;
            at = s.size();
            return 0;
         }
         uint64_t v = 0;
         for (int i = 0; i < bytes; i++) {
            /* Little-endian: bytes 01 02 give 0x0201. The uint8_t cast keeps a byte of 0x80 or
               more from sign-extending over the higher bits. */
            v |= (uint64_t)(uint8_t)s[at + i] << (8 * i);
         }
         at += bytes;
         return v;
      }
      uint8_t U8() { return (uint8_t)N(1); }
      uint32_t U32() { return (uint32_t)N(4); }
      uint64_t U64() { return N(8); }
      std::string Take(size_t n) { return std::string(View(n)); }
      /* The next n bytes where they lie in the packet (valid while it is). */
      std::string_view View(size_t n)
      {
         if (s.size() - at < n) {
            bad = true;
            at = s.size();
            return {};
         }
         std::string_view out(s.data() + at, n);
         at += n;
         return out;
      }
   };

   struct Out {
      std::string s;
      void N(uint64_t v, int bytes)
      {
         for (int i = 0; i < bytes; i++) {
            s.push_back((char)(v >> (8 * i)));
         }
      }
      void U8(uint8_t v) { N(v, 1); }
      void U32(uint32_t v) { N(v, 4); }
      void U64(uint64_t v) { N(v, 8); }
      /* The length leaves out the closing NUL: "ab" goes out as 2, 'a', 'b', 0, seven bytes in
         all. PathOf reads the same layout. */
      void Name(const std::string &name)
      {
         U32((uint32_t)name.size());
         s += name;
         s.push_back('\0');
      }
   };

   struct Search {
      std::vector<std::string> names;
      std::string dir;
      bool top;
   };

   static std::string Status(uint32_t status)
   {
      Out o;
      o.U32(0x80000000u);
      o.U32(status);
      return o.s;
   }
   static Out Ok()
   {
      Out o;
      o.U32(0x80000000u);
      o.U32(0);
      return o;
   }
   /* Must run directly after the failing call, before anything else can change errno. Errors
      without a case of their own, such as ELOOP, become 10. */
   static uint32_t Errno()
   {
      switch (errno) {
      case ENOENT: return 1;
      case EEXIST: return 4;
      case EACCES: case EPERM: return 8;
      case ENAMETOOLONG: return 9;
      default: return 10;
      }
   }

   /* A name field into a path below the root; ".." components are refused. */
   bool PathOf(In &in, std::string *path)
   {
      uint32_t length = in.U32();
      std::string name = in.Take(length);
      /* Skips the terminating NUL, which the length does not count. This is also where callers'
         earlier short reads surface, since bad is sticky. */
      in.U8();
      if (in.bad) {
         return false;
      }
      *path = root_;
      size_t at = 0;
      /* With root /r, the three bytes "a", NUL, "b" become /r/a/b. An empty name skips the loop
         and means the root itself. Using <= lets a trailing or doubled NUL show up as an empty
         component, which is refused. */
      while (at <= name.size() && !name.empty()) {
         size_t end = name.find('\0', at);
         if (end == std::string::npos) {
            end = name.size();
         }
         std::string part = name.substr(at, end - at);
         if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            return false;
         }
         *path += "/" + part;
         at = end + 1;
      }
      return true;
   }

   static uint64_t Ticks(const struct timespec &t)
   {
      /* Counts 100 ns units and drops the remainder: 1 s and 250 ns after the Unix epoch is
         10000002 above the constant. SetAttrs does the reverse. */
      return (uint64_t)t.tv_sec * 10000000ull + (uint64_t)t.tv_nsec / 100 + 116444736000000000ull;
   }

   /* With forced set, the caller's kind is sent with size 0, while times and permissions still
      come from path; SearchRead uses this for entries that have no file of their own. */
   void Attrs(Out &o, const std::string &path, bool v2, uint32_t forcedKind, bool forced)
   {
      struct stat st{};
      bool ok = lstat(path.c_str(), &st) == 0;
      uint32_t kind = forced ? forcedKind
                      : S_ISDIR(st.st_mode) ? 1
                      : S_ISLNK(st.st_mode) ? 2
                                            : 0;
      uint64_t size = ok && !forced && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
      uint64_t times[4] = {Ticks(st.st_atim), Ticks(st.st_atim), Ticks(st.st_mtim),
                           Ticks(st.st_ctim)};
      /* An entry deleted after its search was opened still gets a reply. Ticks would turn the
         zeroed stat into the epoch constant, so the times are cleared to plain 0. */
      if (!ok) {
         std::fill(times, times + 4, 0);
      }
      uint8_t owner = (st.st_mode >> 6) & 7, group = (st.st_mode >> 3) & 7, other = st.st_mode & 7;
      if (v2) {
         size_t start = o.s.size();
         uint64_t mask = 0x1 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x100 | 0x200;
         if (claimSpecial) {
            mask |= 0x40;
         }
         o.U64(mask);
         o.U32(kind);
         o.U64(size);
         for (uint64_t t : times) {
            o.U64(t);
         }
         o.U8(claimSpecial ? 7 : 0);
         o.U8(owner);
         o.U8(group);
         o.U8(other);
         /* The fields above fill 56 bytes (8 + 4 + 8 + 32 + 4); zeros pad the block to the fixed
            104 that SetAttrs also steps over. */
         o.s.resize(start + 104, '\0');
      } else {
         o.U32(kind);
         o.U64(size);
         for (uint64_t t : times) {
            o.U64(t);
         }
         o.U8(owner);
      }
   }

   std::string Open(In &in)
   {
      uint32_t mode = in.U32(), flags = in.U32();
      in.U8();
      std::string path;
      if (!PathOf(in, &path)) {
         return Status(9);
      }
      bool write = (mode & 1) != 0;
      /* When writing, flag 4 demands a new file, so an existing one fails with EEXIST, status 4;
         without it an existing file is emptied. Write handles are write-only, so a read through
         one fails. */
      int oflags = write ? O_WRONLY | O_CREAT | ((flags & 4) ? O_EXCL : O_TRUNC) : O_RDONLY;
      /* O_NOFOLLOW makes a symbolic link as the last component fail instead of opening its target. */
      int fd = open(path.c_str(), oflags | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
         return Status(Errno());
      }
      uint32_t h = next_++;
      files_[h] = fd;
      Out o = Ok();
      o.U32(h);
      return o.s;
   }

   std::string Read(In &in, bool v3)
   {
      uint32_t h = in.U32();
      uint64_t offset = in.U64();
      uint32_t size = in.U32();
      auto it = files_.find(h);
      if (in.bad || it == files_.end()) {
         return Status(10);
      }
      /* Tested before the read and summed over all files, so the read that crosses the limit still
         succeeds: with a limit of 100 and full reads of 64, two pass and the third fails. */
      if (failReadAfter != 0 && readSoFar_ >= failReadAfter) {
         return Status(10);
      }
      std::string data(size, '\0');
      ssize_t n = pread(it->second, data.data(), size, (off_t)offset);
      if (n < 0) {
         return Status(Errno());
      }
      readSoFar_ += (uint64_t)n;
      /* Shrinks to what pread returned; at end of file the reply is a success with count 0 and no
         data. */
      data.resize((size_t)n);
      Out o = Ok();
      o.U32((uint32_t)n);
      if (v3) {
         o.U64(0);
      }
      o.s += data;
      return o.s;
   }

   std::string Write(In &in, bool v3)
   {
      uint32_t h = in.U32();
      in.U8();
      uint64_t offset = in.U64();
      uint32_t size = in.U32();
      if (v3) {
         in.U64();
      }
      /* A view into the request, so the data is not copied before pwrite. A size beyond the
         packet's end sets bad, checked below before anything is written. */
      std::string_view data = in.View(size);
      auto it = files_.find(h);
      if (in.bad || it == files_.end() || size > (v3 ? 61440u : 4096u)) {
         return Status(10);
      }
      ssize_t n = pwrite(it->second, data.data(), data.size(), (off_t)offset);
      if (n < 0) {
         return Status(Errno());
      }
      Out o = Ok();
      o.U32((uint32_t)n);
      if (v3) {
         o.U64(0);
      }
      return o.s;
   }

   std::string Close(In &in)
   {
      uint32_t h = in.U32();
      auto it = files_.find(h);
      if (it == files_.end()) {
         return Status(10);
      }
      close(it->second);
      files_.erase(it);
      return Ok().s;
   }

   std::string SearchOpen(In &in)
   {
      std::string path;
      if (!PathOf(in, &path)) {
         return Status(9);
      }
      DIR *d = opendir(path.c_str());
      if (d == nullptr) {
         return Status(Errno());
      }
      Search s;
      s.dir = path;
      /* Only the first search this server opens is marked, so extraEntry affects that one listing. */
      s.top = searches_.empty() && !topListed_;
      topListed_ = true;
      while (struct dirent *e = readdir(d)) {
         s.names.push_back(e->d_name);
      }
      closedir(d);
      /* readdir gives no fixed order; sorting makes an index name the same entry on every run. The
         list holds "." and ".." too, and is a snapshot, whereas attributes are looked up when an
         entry is read. */
      std::sort(s.names.begin(), s.names.end());
      uint32_t h = next_++;
      searches_[h] = s;
      Out o = Ok();
      o.U32(h);
      return o.s;
   }

   std::string SearchRead(In &in, bool v2)
   {
      uint32_t h = in.U32(), index = in.U32();
      auto it = searches_.find(h);
      if (in.bad || it == searches_.end()) {
         return Status(10);
      }
      Search &s = it->second;
      Out o = Ok();
      /* Shifts the indexes by one when the extra entry is present: index 0 is extraName and index
         1 is names[0]. */
      size_t extra = s.top && extraEntry ? 1 : 0;
      if (index < extra) {
         Attrs(o, s.dir, v2, extraKind, true);
         o.Name(extraName);
      } else if (index - extra < s.names.size()) {
         const std::string &name = s.names[index - extra];
         Attrs(o, s.dir + "/" + name, v2, 0, false);
         o.Name(name);
      } else {
         /* Past the last entry the status is still 0; the empty name marks the end of the listing. */
         Attrs(o, s.dir, v2, 1, true);
         o.Name("");
      }
      return o.s;
   }

   std::string GetAttrs(In &in, bool v2)
   {
      if (v2) {
         in.U64();
         in.U32();
      }
      std::string path;
      if (!PathOf(in, &path)) {
         return Status(9);
      }
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
         return Status(Errno());
      }
      Out o = Ok();
      Attrs(o, path, v2, 0, false);
      if (v2) {
         char target[4096];
         ssize_t n = S_ISLNK(st.st_mode) ? readlink(path.c_str(), target, sizeof target) : 0;
         /* readlink adds no NUL, so the string is built from the returned length. Anything but a
            link sends an empty name. */
         o.Name(std::string(target, n > 0 ? (size_t)n : 0));
      }
      return o.s;
   }

   std::string SetAttrs(In &in, bool v2)
   {
      /* Version 1 carries no mask. This value has 0x80 but neither 0x100 nor 0x200, so only the
         owner bits change. */
      uint64_t mask = 0xBF;
      uint8_t owner = 0, group = 0, other = 0;
      uint64_t times[4] = {};
      if (v2) {
         in.U64();
         size_t start = in.at;
         mask = in.U64();
         in.U32();
         in.U64();
         for (uint64_t &t : times) {
            t = in.U64();
         }
         in.U8();
         owner = in.U8();
         group = in.U8();
         other = in.U8();
         /* Jumps over the block's padding. In a short packet the cursor stops at the end, the next
            U32 sets bad and PathOf then refuses the request. */
         in.at = std::min(in.s.size(), start + 104);
         in.U32();
      } else {
         in.U8();
         in.U32();
         in.U64();
         for (uint64_t &t : times) {
            t = in.U64();
         }
         owner = in.U8();
      }
      std::string path;
      if (!PathOf(in, &path)) {
         return Status(9);
      }
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
         return Status(Errno());
      }
      mode_t mode = st.st_mode & 0777;
      if (mask & 0x80) {
         /* Replaces the owner digit only: mode 0644 with owner 7 becomes 0744. */
         mode = (mode & ~0700) | (mode_t)(owner & 7) << 6;
      }
      if (mask & 0x100) {
         mode = (mode & ~0070) | (mode_t)(group & 7) << 3;
      }
      if (mask & 0x200) {
         mode = (mode & ~0007) | (mode_t)(other & 7);
      }
      if (S_ISDIR(st.st_mode)) {
         /* Directories keep full owner access whatever was asked, so that later requests can still
            list and create entries in them. */
         mode |= 0700;
      }
      chmod(path.c_str(), mode);
      struct timespec ts[2];
      for (int i = 0; i < 2; i++) {
         /* Takes the second and third times, for access and modification; the first and fourth are
            not applied. */
         uint64_t t = times[i + 1];
         /* A time before the Unix epoch, zero included, leaves that timestamp as it is. */
         if (t < 116444736000000000ull) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
         } else {
            t -= 116444736000000000ull;
            ts[i].tv_sec = (time_t)(t / 10000000ull);
            ts[i].tv_nsec = (long)(t % 10000000ull) * 100;
         }
      }
      utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      return Ok().s;
   }

   std::string root_;
   /* Owns the descriptors: Close releases one, the destructor the remainder. */
   std::map<uint32_t, int> files_;
   std::map<uint32_t, Search> searches_;
   uint32_t next_ = 1;
   uint64_t readSoFar_ = 0;
   bool topListed_ = false;
};
