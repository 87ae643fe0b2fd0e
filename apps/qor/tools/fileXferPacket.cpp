/*
 * fileXferPacket.cpp --
 *
 *    The file transfer's packet codec: little-endian requests built into
 *    the transfer's packet buffer, replies read with a bound check on
 *    every field, the attribute records of both versions, the reply sizes
 *    and older numbers of each operation, guest names in protocol form
 *    (components separated by NUL bytes), and host errors as statuses.
 */
#include "qor/tools/fileXferInt.h"

#include <cerrno>
#include <cstring>

// Every request begins with these eight bytes. The buffer must already have its full size, because
// the bound checks use size() and nothing here makes it grow.
FileXferRequest::FileXferRequest(std::vector<uint8_t> *packet, uint32_t op) : packet_(packet)
{
   U32(FILEXFER_REQUEST_ID);
   U32(op);
}

void
FileXferRequest::Bytes(const void *bytes, size_t length)
{
   // length_ never exceeds the buffer size, so the subtraction cannot wrap. Overflow is sticky:
   // later fields are dropped too, even ones that would fit, and the caller needs to look at
   // Overflowed() only once, after building.
   if (overflow_ || length > packet_->size() - length_) {
      overflow_ = true;
      return;
   }
   // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
   // bytes.
   if (length > 0) {
      memcpy(packet_->data() + length_, bytes, length);
   }
   length_ += length;
}

void
FileXferRequest::U8(uint8_t v)
{
   Bytes(&v, 1);
}

void
FileXferRequest::U32(uint32_t v)
{
   uint8_t b[4];
   for (int i = 0; i < 4; i++) {
      // Shifting makes the byte order independent of the host: 0x80000000 is stored as 00 00 00
      // 80.
      b[i] = (uint8_t)(v >> (8 * i));
   }
   Bytes(b, 4);
}

void
FileXferRequest::U64(uint64_t v)
{
   // The low half goes first, which keeps the whole 64-bit value little-endian.
   U32((uint32_t)v);
   U32((uint32_t)(v >> 32));
}

void
FileXferRequest::Zeros(size_t count)
{
   static const uint8_t zeros[16] = {};
   while (count > 0) {
      size_t n = count < sizeof zeros ? count : sizeof zeros;
      Bytes(zeros, n);
      count -= n;
   }
}

void
FileXferRequest::Skip(size_t count)
{
   // The buffer's bytes are left as they are; only the length moves, under the same bound and
   // sticky flag as Bytes.
   if (overflow_ || count > packet_->size() - length_) {
      overflow_ = true;
      return;
   }
   length_ += count;
}

void
FileXferRequest::Name(std::string_view name)
{
   // The length leaves out the closing NUL: "ab" becomes 02 00 00 00, 61 62, 00, seven bytes in
   // all. NUL bytes between components are counted like other bytes.
   U32((uint32_t)name.size());
   Bytes(name.data(), name.size());
   U8(0);
}

void
FileXferRequest::AttrsV1(const FileXferAttrs &a)
{
   // Writes 4 + 8 + 4 * 8 + 1 = 45 bytes, the version-1 record. The mask, special, group and other
   // fields have no place in it and are left out.
   U32(a.kind);
   U64(a.size);
   for (uint64_t t : a.times) {
      U64(t);
   }
   U8(a.owner);
}

void
FileXferRequest::AttrsV2(const FileXferAttrs &a)
{
   size_t start = length_;
   U64(a.mask);
   U32(a.kind);
   U64(a.size);
   for (uint64_t t : a.times) {
      U64(t);
   }
   U8(a.special);
   U8(a.owner);
   U8(a.group);
   U8(a.other);
   // The fields above take 8 + 4 + 8 + 32 + 4 = 56 bytes, so 48 zeros fill the record up to 104. A
   // field added above shortens the padding by itself.
   Zeros(FXATTR_V2_SIZE - (length_ - start));
}

size_t
FileXferRequest::Room() const
{
   return overflow_ ? 0 : packet_->size() - length_;
}

bool
FileXferReply::Bytes(size_t count, const uint8_t **at)
{
   // at_ never passes n_, so the subtraction cannot wrap. A failed read leaves the position
   // unchanged. The pointer handed out points into the reply itself and lasts only as long as that
   // buffer.
   if (count > n_ - at_) {
      return false;
   }
   *at = p_ + at_;
   at_ += count;
   return true;
}

bool
FileXferReply::Skip(size_t count)
{
   const uint8_t *unused;
   return Bytes(count, &unused);
}

bool
FileXferReply::U8(uint8_t *v)
{
   const uint8_t *b;
   if (!Bytes(1, &b)) {
      return false;
   }
   *v = b[0];
   return true;
}

bool
FileXferReply::U32(uint32_t *v)
{
   const uint8_t *b;
   if (!Bytes(4, &b)) {
      return false;
   }
   *v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
   return true;
}

bool
FileXferReply::U64(uint64_t *v)
{
   uint32_t lo, hi;
   if (!U32(&lo) || !U32(&hi)) {
      return false;
   }
   *v = (uint64_t)hi << 32 | lo;
   return true;
}

bool
FileXferReply::Name(std::string *name)
{
   uint32_t length;
   const uint8_t *bytes;
   // The test is >= because a NUL must follow the name: with "ab", 3 bytes are left after the
   // length and 2 < 3 passes. It also keeps a length of 0xFFFFFFFF from wrapping when 1 is added.
   if (!U32(&length) || length >= n_ - at_ || !Bytes((size_t)length + 1, &bytes)) {
      return false;
   }
   name->assign((const char *)bytes, length);
   return true;
}

bool
FileXferReply::AttrsV1(FileXferAttrs *a)
{
   *a = FileXferAttrs{};
   // Once a read fails, ok stops the later ones, and the fields not reached stay zero from the
   // reset above.
   bool ok = U32(&a->kind) && U64(&a->size);
   for (uint64_t &t : a->times) {
      ok = ok && U64(&t);
   }
   ok = ok && U8(&a->owner);
   // Version 1 sends no mask, so one is supplied. 0xBF leaves out the special, group and other
   // bits, whose fields this record does not carry.
   a->mask = FXATTR_FROM_V1;
   return ok;
}

bool
FileXferReply::AttrsV2(FileXferAttrs *a)
{
   *a = FileXferAttrs{};
   size_t start = at_;
   bool ok = U64(&a->mask) && U32(&a->kind) && U64(&a->size);
   for (uint64_t &t : a->times) {
      ok = ok && U64(&t);
   }
   ok = ok && U8(&a->special) && U8(&a->owner) && U8(&a->group) && U8(&a->other);
   // Skips the 48 bytes of padding after the 56 read, so that a following name field is read from
   // the right place.
   return ok && Skip(FXATTR_V2_SIZE - (at_ - start));
}

size_t
FileXfer_MinReply(uint32_t op)
{
   // The sizes start from an 8-byte header. A handle or count adds 4 (12), and the newer read and
   // write add 8 more (20). Attributes add 45 (53) or 104; a name field adds at least 5, its
   // length and NUL, giving 8 + 45 + 5 = 58 and 8 + 104 + 5 = 117.
   switch (op) {
   case FXOP_OPEN: case FXOP_READ: case FXOP_WRITE: case FXOP_CLOSE:
   case FXOP_SEARCH_OPEN: case FXOP_SEARCH_CLOSE:
      return 12;
   case FXOP_READ_V3: case FXOP_WRITE_V3:
      return 20;
   case FXOP_SEARCH_READ:
      return 58;
   case FXOP_SEARCH_READ_V2: case FXOP_GET_ATTR_V2:
      return 117;
   case FXOP_GET_ATTR:
      return 53;
   default:
      return 8;  // set attributes, create directory: the status only
   }
}

uint32_t
FileXfer_OlderOp(uint32_t op)
{
   switch (op) {
   case FXOP_GET_ATTR_V2: return FXOP_GET_ATTR;
   case FXOP_SET_ATTR_V2: return FXOP_SET_ATTR;
   case FXOP_SEARCH_READ_V2: return FXOP_SEARCH_READ;
   case FXOP_READ_V3: return FXOP_READ;
   case FXOP_WRITE_V3: return FXOP_WRITE;
   // 0 is also the number of FXOP_OPEN, but no operation falls back on open, so it can stand for
   // "none".
   default: return 0;
   }
}

namespace {

/* Appends the components of text split on any of seps, refusing "" only where strict. */
bool
AppendComponents(std::string_view text, const char *seps, std::string *name)
{
   size_t at = 0;
   while (at <= text.size()) {
      size_t end = text.find_first_of(seps, at);
      if (end == std::string_view::npos) {
         end = text.size();
      }
      std::string_view part = text.substr(at, end - at);
      // Empty parts from doubled or trailing separators are dropped, and a NUL goes only between
      // components: "usr//lib/" gives "usr", NUL, "lib". Text may be appended to a name that
      // already has components.
      if (!part.empty()) {
         if (!name->empty()) {
            name->push_back('\0');
         }
         name->append(part);
      }
      at = end + 1;
   }
   return true;
}

}  // namespace

bool
FileXfer_GuestNameFromPath(const char *path, bool windows, std::string *name)
{
   name->clear();
   if (path == nullptr) {
      return false;
   }
   std::string_view p(path);
   if (windows) {
      // Setting bit 0x20 folds ASCII capitals to small letters, so "C:" and "c:" both pass; the
      // drive is stored in the case given. "C:" without a backslash is refused.
      if (p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
          p[2] == '\\') {
         // "C:\dir\file": the drive is the first component.
         name->assign(p.substr(0, 2));
         AppendComponents(p.substr(3), "\\", name);
      } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
         // "\\server\share\...": the server and the share must both be there.
         std::string_view rest = p.substr(2);
         size_t server = rest.find('\\');
         if (server == 0 || server == std::string_view::npos) {
            return false;
         }
         size_t share = rest.find('\\', server + 1);
         // A separator is required after the share as well: "\\srv\share\x" gives "\\srv",
         // "share", "x", while "\\srv\share" is refused.
         if (share == server + 1 || share == std::string_view::npos) {
            return false;
         }
         name->assign("\\\\");
         name->append(rest.substr(0, server));
         name->push_back('\0');
         name->append(rest.substr(server + 1, share - server - 1));
         AppendComponents(rest.substr(share + 1), "\\", name);
         if (name->back() == '\0') {
            return false;
         }
      } else {
         return false;
      }
   } else {
      if (p.empty() || p[0] != '/') {
         return false;
      }
      // The path "/" yields an empty name and still succeeds; it stands for the guest's root.
      AppendComponents(p.substr(1), "/", name);
   }
   return name->size() < FILEXFER_MAX_NAME;
}

std::string_view
FileXfer_LastComponent(std::string_view name)
{
   // The result is a view into the argument, so it must not outlive that string. A name without a
   // NUL is its own last component.
   size_t cut = name.rfind('\0');
   return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool
FileXfer_IsSafeEntryName(std::string_view name)
{
   // The host's path layer splits on both separators; NUL is the protocol's own.
   return !name.empty() && name != "." && name != ".." &&
          name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

int
FileXfer_StatusOfErrno(int error)
{
   static const struct {
      int error;
      int status;
   } table[] = {
      {ENOENT, FILEXFER_E_NOT_FOUND},
      {EEXIST, FILEXFER_E_EXISTS},
      {ENOTEMPTY, FILEXFER_E_EXISTS},
      {EACCES, FILEXFER_E_ACCESS},
      {EPERM, FILEXFER_E_ACCESS},
      {EROFS, FILEXFER_E_ACCESS},
      {ENOTDIR, FILEXFER_E_ACCESS},
      {EISDIR, FILEXFER_E_ACCESS},
      {ELOOP, FILEXFER_E_ACCESS},
      {ENAMETOOLONG, FILEXFER_E_NAME},
   };
   for (const auto &row : table) {
      if (row.error == error) {
         return row.status;
      }
   }
   // An errno not in the table, such as ENOSPC or EIO, is reported as a general failure.
   return FILEXFER_E_FAILED;
}
