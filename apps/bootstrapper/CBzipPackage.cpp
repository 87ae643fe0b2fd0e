/*
 * CBzipPackage.cpp --
 *
 *    The payload container (see CBzipPackage.h for the layout and the
 *    states). Values read from the file are never trusted: a trailer that
 *    fails its digest or whose fields cannot describe an entry between the
 *    start of the entries and itself ends the header walk, and a chunk
 *    that does not fit its buffer or its entry fails that entry's
 *    extraction.
 */
#include "bootstrapper/CBzipPackage.h"

#include <bzlib.h>

#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "bootstrapper/CChunkInflater.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/packageCarrier.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "ssl/ssl.h"
#include "ssl/sslWrapper.h"

namespace {

constexpr int kLogNotice = 0;
constexpr int kLogError = 1;
constexpr int kLogInfo = 3;
constexpr int kLogDebug = 5;

constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_FILE_CORRUPT = 1392;

/* The longest name a header may announce, in bytes: one block. */
constexpr uint64_t kMaxNameBytes = CBzipPackage::kChunkSize;

// Writes the low n bytes of v, lowest first, so the layout does not depend on the byte order of
// the host: PutLe(p, 0x1234, 4) stores 34 12 00 00. Bits above n bytes are dropped without a sign,
// so the value has to fit.
void
PutLe(uint8_t *p, uint64_t v, int n)
{
   for (int i = 0; i < n; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

// The inverse of PutLe for n up to 8. It starts at the highest byte and shifts: for 34 12 the
// value goes from 0x12 to 0x1234.
uint64_t
GetLe(const uint8_t *p, int n)
{
   uint64_t v = 0;
   for (int i = n; i-- > 0;) {
      v = (v << 8) | p[i];
   }
   return v;
}

std::string
Utf8(const CString &s)
{
   return CStr::ToUtf8(s);
}

// Read callback for PackageCarrierReader, with the PlatFile as its context. A short read counts as
// a failure, so after true the whole buffer is filled.
bool
ReadPlatFile(void *context, uint64_t offset, void *buffer, uint32_t count)
{
   PlatFile *file = static_cast<PlatFile *>(context);
   uint32_t done = 0;
   return PlatFile_ReadAt(file, buffer, count, offset, &done) && done == count;
}

// The extension is lowered first, so "Setup.EXE" counts too. GetRCPackagePosition uses the answer
// to decide whether a missing file is an error or just a container still to be created.
bool
IsExecutableName(const CString &path)
{
   CString ext = CBzipPackage::LowerName(CPath::GetExtension(CPath::GetFileName(path)));
   return ext == u"exe" || ext == u"dll";
}

/* Thrown by RaisePackageError in place of the error while it is deferred. */
struct DeferredPackageError {};

/* Markers for the tokens of a package error's message while it is formatted. */
const char16_t kMarkError[] = u"\uE000";
const char16_t kMarkId[] = u"\uE001";
const char16_t kMarkFile[] = u"\uE002";

}  // namespace

CBzipPackage::CBzipPackage() = default;

CBzipPackage::~CBzipPackage()
{
   try {
      ClosePackage();
   } catch (...) {
      /* A failure to rewrite the end of package while the object goes away. */
   }
   // An AddFile ended by something other than ThrowPackageError, such as an exception out of the
   // progress callback, leaves its source open; it is closed here.
   if (sourceFile_ != nullptr) {
      PlatFile_Close(sourceFile_);
   }
}

// Changes A to Z only; other letters keep their case, so names that differ in the case of an
// accented letter are separate entries. The keys of nameMap_ are in this form, and a lookup has to
// pass its name through here first.
CString
CBzipPackage::LowerName(const CString &name)
{
   CString out = name;
   for (char16_t &c : out) {
      if (c >= u'A' && c <= u'Z') {
         c = static_cast<char16_t>(c - u'A' + u'a');
      }
   }
   return out;
}

// The SSL library is loaded once, before the first MD5 call, even when several threads arrive
// together. The data is consumed before the digest is written, so digest may lie inside data, as
// BuildTrailer has it.
void
CBzipPackage::Md5(const void *data, size_t size, uint8_t digest[16])
{
   static std::once_flag once;
   std::call_once(once, [] { SSL_LoadAndResolve(nullptr); });
   MD5_CTX ctx;
   MD5_Init(&ctx);
   MD5_Update(&ctx, data, size);
   MD5_Final(digest, &ctx);
}

// The digest was computed while its own 16 bytes were zero, so they are zeroed in a copy before
// hashing. It covers the trailer alone, not the name or the chunks of the entry.
bool
CBzipPackage::VerifyTrailer(const uint8_t trailer[kTrailerSize])
{
   uint8_t copy[kTrailerSize];
   std::memcpy(copy, trailer, kTrailerSize);
   std::memset(copy + 28, 0, 16);
   uint8_t digest[16];
   Md5(copy, kTrailerSize, digest);
   return std::memcmp(digest, trailer + 28, 16) == 0;
}

// Little-endian fields: entry length at 0, compressed flag at 8, chunk size at 16, unpacked size
// at 20, digest at 28. The memset must come first, because VerifyTrailer expects the digest bytes
// to have been zero when they were hashed.
void
CBzipPackage::BuildTrailer(uint64_t entryLength, uint64_t compressed, uint32_t chunkSize,
                           uint64_t unpackedSize, uint8_t trailer[kTrailerSize])
{
   std::memset(trailer, 0, kTrailerSize);
   PutLe(trailer, entryLength, 8);
   PutLe(trailer + 8, compressed, 8);
   PutLe(trailer + 16, chunkSize, 4);
   PutLe(trailer + 20, unpackedSize, 8);
   Md5(trailer, kTrailerSize, trailer + 28);
}

// Never returns: it ends in a throw on both paths, and callers rely on that, for example when they
// use an iterator right after testing it against end().
void
CBzipPackage::RaisePackageError(const char16_t *method, int line, int32_t id, uint32_t systemCode,
                                const CString &fileName, const char16_t *message, ...)
{
   // The tokens are swapped for markers before formatting because the formatter would take the
   // start of "%error", "%id" or "%filename" for a conversion and consume an argument. The real
   // values go in afterwards, so a percent sign in a file name is never read as a format.
   CString format = CStr::Replace(message, u"%error", kMarkError);
   format = CStr::Replace(format, u"%id", kMarkId);
   format = CStr::Replace(format, u"%filename", kMarkFile);
   va_list args;
   va_start(args, message);
   CString text = CStr::FormatV(format.c_str(), args);
   va_end(args);
   text = CStr::Replace(text, kMarkError, CStr::Format(u"%d", static_cast<int>(systemCode)));
   text = CStr::Replace(text, kMarkId, CStr::Format(u"%d", static_cast<int>(id)));
   text = CStr::Replace(text, kMarkFile, fileName);
   PackageError error;
   error.logLine = CStr::Format(u"%s#%d: %s", method, line, text.c_str());
   error.id = id;
   error.systemCode = systemCode;
   error.fileName = fileName;
   // While ExtractFile reads ahead, the error is stored instead of logged and thrown. The last
   // error is captured at this point because the writes that follow can change it.
   if (deferred_ != nullptr) {
      error.lastError = PlatError_GetLast();
      *deferred_ = std::move(error);
      throw DeferredPackageError{};
   }
   ThrowPackageError(error, false);
}

/* Logs the error and throws it; the exception's last error is the one
 * kept with it when lastKnown, else the thread's after the log line. */
void
CBzipPackage::ThrowPackageError(const PackageError &error, bool lastKnown)
{
   GetLog()->LogText(kLogError, error.logLine);
   // Read before the source is closed below, since that call may change the thread's last error.
   uint32_t last = lastKnown ? error.lastError : PlatError_GetLast();
   // The throw skips the close at the end of AddFile, so the source is released here and cleared
   // to keep the destructor from closing it twice.
   if (sourceFile_ != nullptr) {
      PlatFile_Close(sourceFile_);
      sourceFile_ = nullptr;
   }
   // Without a file name the exception carries the last error; with one it carries the error's own
   // system code. The cancellation in ExtractFile takes the first way.
   if (error.fileName.empty()) {
      throw CFatalException(error.id, last);
   }
   throw CFatalException(error.id, error.fileName, error.systemCode);
}

/* --- positions and transfers of the container file --- */

uint64_t
CBzipPackage::GetCurrentFilePosition()
{
   // A move by 0 from the current position leaves the pointer where it is and reports its offset.
   uint64_t position = 0;
   if (!PlatFile_SetPointer(file_, 0, PLAT_FILE_CURRENT, &position)) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::GetCurrentFilePosition", __LINE__, 14, err, packagePath_,
                        u"Unable to seek in file, error %error");
   }
   return position;
}

uint64_t
CBzipPackage::SetFilePointerEOF()
{
   // Besides returning the size of the file, this leaves the pointer at its end; WriteEntry
   // depends on that to append.
   uint64_t position = 0;
   if (!PlatFile_SetPointer(file_, 0, PLAT_FILE_END, &position)) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::SetFilePointerEOF", __LINE__, 14, err, packagePath_,
                        u"Unable to seek in file, error %error");
   }
   return position;
}

void
CBzipPackage::SetFilePointerPosition(uint64_t position)
{
   uint64_t landed = 0;
   // The seek takes a signed offset, so a position above the int64_t maximum would turn negative;
   // it is refused without trying. The landing position is compared as well, and a difference is
   // reported as ERROR_SEEK.
   bool ok = position <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
             PlatFile_SetPointer(file_, static_cast<int64_t>(position), PLAT_FILE_BEGIN, &landed);
   if (!ok || landed != position) {
      uint32_t err = ok ? ERROR_SEEK : PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::SetFilePointerPosition", __LINE__, 14, err, packagePath_,
                        u"Unable to seek in file, error %error, position: %I64d",
                        static_cast<long long>(position));
   }
}

uint32_t
CBzipPackage::ReadFromFile(PlatFile *file, void *buffer, uint32_t count, bool exact)
{
   // With exact set, a short read is an error (ERROR_HANDLE_EOF). Without it the caller gets the
   // count, which may be 0 at the end of the file, and has to handle it. The name in the error
   // depends on the handle: currentFile_ for the source of AddFile, else the package.
   uint32_t done = 0;
   bool ok = PlatFile_Read(file, buffer, count, &done);
   if (!ok || (exact && done != count)) {
      uint32_t err = ok ? ERROR_HANDLE_EOF : PlatError_GetLast();
      const CString &name = file == sourceFile_ ? currentFile_ : packagePath_;
      RaisePackageError(u"CBzipPackage::ReadFromFile", __LINE__, 14, err, name,
                        u"Failed to read from the file, error %error; bytes read: %d; expected %d",
                        static_cast<int>(done), static_cast<int>(count));
   }
   return done;
}

void
CBzipPackage::WriteToFile(PlatFile *file, const void *buffer, uint32_t count)
{
   // A write that succeeds but stores fewer bytes than asked is reported as ERROR_WRITE_FAULT. A
   // handle other than file_ is the output of an extraction and is reported under currentFile_.
   uint32_t done = 0;
   bool ok = PlatFile_Write(file, buffer, count, &done);
   if (!ok || done != count) {
      uint32_t err = ok ? ERROR_WRITE_FAULT : PlatError_GetLast();
      const CString &name = file == file_ ? packagePath_ : currentFile_;
      RaisePackageError(u"CBzipPackage::WriteToFile", __LINE__, 15, err, name,
                        u"Failed to write to file %filename, error %error; bytes written: %d; "
                        u"expected: %d",
                        static_cast<int>(done), static_cast<int>(count));
   }
}

void
CBzipPackage::WriteName(const CString &name)
{
   // The length counts UTF-16 units, not bytes: "a.txt" is stored as 5 followed by 10 bytes, 14
   // bytes in all. LoadHeaders doubles the length again when it reads the name.
   uint8_t length[4];
   PutLe(length, name.size(), 4);
   WriteToFile(file_, length, 4);
   std::vector<uint8_t> bytes(name.size() * 2);
   for (size_t i = 0; i < name.size(); i++) {
      PutLe(&bytes[2 * i], name[i], 2);
   }
   if (!bytes.empty()) {
      WriteToFile(file_, bytes.data(), static_cast<uint32_t>(bytes.size()));
   }
}

void
CBzipPackage::WriteChunk(const uint8_t *buffer, uint32_t count)
{
   // Each chunk is preceded by its stored length in 4 bytes, which is how ReadChunk finds where it
   // ends. The length is that of the bytes as stored, so after compression where the entry is
   // compressed.
   uint8_t length[4];
   PutLe(length, count, 4);
   WriteToFile(file_, length, 4);
   if (count != 0) {
      WriteToFile(file_, buffer, count);
   }
}

/*
 * Reads the chunk at the file position: its stored length must be at most
 * limit and the chunk must end at or before end (the entry's trailer);
 * otherwise the entry is corrupt (13).
 */
uint32_t
CBzipPackage::ReadChunk(uint8_t *buffer, uint32_t limit, uint64_t end)
{
   uint64_t position = GetCurrentFilePosition();
   uint8_t length[4] = {};
   uint32_t stored = 0;
   if (position <= end && end - position >= 4) {
      ReadFromFile(file_, length, 4, true);
      stored = static_cast<uint32_t>(GetLe(length, 4));
   }
   // The order of the tests matters: the subtractions are unsigned and are reached only when they
   // cannot wrap. With position 900 and end 1000 there is room for 4 length bytes and at most 96
   // bytes of data. When the length did not fit, stored is still 0 and one of the first two tests
   // fails the chunk.
   if (position > end || end - position < 4 || stored > limit || stored > end - position - 4) {
      RaisePackageError(u"CBzipPackage::GetFile", __LINE__, 13, ERROR_FILE_CORRUPT, currentFile_,
                        u"'%filename' failed to extract properly and is corrupt");
   }
   if (stored != 0) {
      ReadFromFile(file_, buffer, stored, true);
   }
   return stored;
}

uint32_t
CBzipPackage::CompressBlock(const uint8_t *in, uint32_t count, uint8_t *out)
{
   // Goes in as the capacity of out and comes back as the packed size. Each block becomes a bzip2
   // stream of its own, so a chunk can be unpacked without its neighbours, which lets the inflater
   // work on several at once.
   unsigned int outLength = kCompressedBufferSize;
   int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out), &outLength,
                                         const_cast<char *>(reinterpret_cast<const char *>(in)),
                                         count, 9, 0, 30);
   if (result != BZ_OK) {
      RaisePackageError(u"CBzipPackage::CompressBlock", __LINE__, 14,
                        static_cast<uint32_t>(result), currentFile_,
                        u"Failed to compress the input file, error %error");
   }
   return outLength;
}

uint32_t
CBzipPackage::DecompressBlock(int result, uint32_t count)
{
   // No unpacking happens here: the inflater has already done it and kept the bzlib result with
   // the slot. This turns a failure into a package error when the chunk's turn to be written
   // comes, and otherwise passes the plain length through.
   if (result != BZ_OK) {
      RaisePackageError(u"CBzipPackage::DecompressBlock", __LINE__, 14,
                        static_cast<uint32_t>(result), packagePath_,
                        u"Failed to decompress data error %error");
   }
   return count;
}

/* --- opening and the header walk --- */

void
CBzipPackage::GetRCPackagePosition(bool update)
{
   // Finds the container inside the file. An executable has a carrier, 8 bytes in its image that
   // hold the offset of the container, and the container's first 8 bytes hold the offset of its
   // end. If no carrier is found both positions stay 0, and LoadHeaders takes the whole file as
   // the container.
   packagePosition_ = 0;
   endOfPackage_ = 0;
   hasCarrier_ = false;
   bool executableName = IsExecutableName(packagePath_);
   if (!CPath::IsFile(packagePath_)) {
      // A missing executable is an error, since only a real image can have a carrier. Another
      // missing file leaves the positions at 0, and OpenPackage may then create it.
      if (executableName) {
         throw CFatalException(20, packagePath_, ERROR_MOD_NOT_FOUND);
      }
      return;
   }
   std::string path = Utf8(packagePath_);
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                    PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_RANDOM_ACCESS);
   if (file == nullptr) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::GetRCPackagePosition", __LINE__, 16, err, packagePath_,
                        u"Failed to open package file %filename in readonly mode, due to error "
                        u"%error");
   }
   uint64_t size = 0;
   PlatFile_GetSize(file, &size);
   PackageCarrierReader reader{size, ReadPlatFile, file};
   uint64_t carrier = 0;
   PackageCarrierResult found = PackageCarrier_Find(reader, executableName, &carrier);
   if (found == PACKAGE_CARRIER_UNREADABLE) {
      PlatFile_Close(file);
      throw CFatalException(20, packagePath_, ERROR_BAD_EXE_FORMAT);
   }
   if (found != PACKAGE_CARRIER_FOUND) {
      PlatFile_Close(file);
      return;
   }
   hasCarrier_ = true;
   uint8_t bytes[8] = {};
   if (!ReadPlatFile(file, carrier, bytes, 8)) {
      PlatFile_Close(file);
      throw CFatalException(20, packagePath_, ERROR_BAD_EXE_FORMAT);
   }
   packagePosition_ = GetLe(bytes, 8);
   if (packagePosition_ != 0) {
      // A carrier pointing to where 8 bytes cannot be read counts as having no container: with the
      // position back at 0 and hasCarrier_ set, LoadHeaders leaves the list empty.
      if (ReadPlatFile(file, packagePosition_, bytes, 8)) {
         endOfPackage_ = GetLe(bytes, 8);
      } else {
         endOfPackage_ = 0;
         packagePosition_ = 0;
      }
      PlatFile_Close(file);
      return;
   }
   PlatFile_Close(file);
   // Opened without update, the image stays untouched and the zero position tells LoadHeaders that
   // there is nothing to walk.
   if (!update) {
      return;
   }

   /* A base executable receiving its first container: the carrier takes
    * the size of the file, which the 8 bytes behind it then close. */
   file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                          PLAT_FILE_SHARE_READ, PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_RANDOM_ACCESS);
   if (file == nullptr) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::GetRCPackagePosition", __LINE__, 16, err, packagePath_,
                        u"Failed to open package file %filename in readonly mode, due to error "
                        u"%error");
   }
   // For a file of 1000 bytes the carrier gets 1000 and the 8 bytes at 1000 get 1008. The
   // container is then empty: its entries start at 1008, which is also its end.
   PutLe(bytes, size, 8);
   uint32_t done = 0;
   if (!PlatFile_WriteAt(file, bytes, 8, carrier, &done) || done != 8) {
      uint32_t err = PlatError_GetLast();
      PlatFile_Close(file);
      throw CFatalException(15, packagePath_, err);
   }
   GetLog()->LogInfo(u"CBzipPackage::GetRCPackagePositionUpdate EOP Position Resource");
   uint8_t end[8];
   PutLe(end, size + 8, 8);
   if (!PlatFile_WriteAt(file, end, 8, size, &done) || done != 8) {
      uint32_t err = PlatError_GetLast();
      PlatFile_Close(file);
      RaisePackageError(u"CBzipPackage::WriteToFile", __LINE__, 15, err, packagePath_,
                        u"Failed to write to file %filename, error %error; bytes written: %d; "
                        u"expected: %d",
                        static_cast<int>(done), 8);
   }
   PlatFile_Close(file);
   packagePosition_ = size;
   endOfPackage_ = size + 8;
}

void
CBzipPackage::OpenPackage(const CString &path, int writable)
{
   CMutexLock guard(lock_);
   // Made from the file name alone, so packages of the same name in different folders get the same
   // mutex name.
   CString lockName = u"BzipPackage_" + CPath::GetFileName(path);
   bool existed = CPath::IsFile(path);
   if (writable == 0 && !existed) {
      RaisePackageError(u"CBzipPackage::OpenPackage", __LINE__, 3, ERROR_FILE_NOT_FOUND, path,
                        u"Package file %filename does not exist, unable to open in read-only mode");
   }
   if (writable != 0 && existed && !CPath::IsWritable(path)) {
      RaisePackageError(u"CBzipPackage::OpenPackage", __LINE__, 10, 6009, path,
                        u"Unable to open package file %filename in read/write mode, file is "
                        u"marked read-only");
   }
   // The object holds one package at a time. The Locked variant is used because the guard already
   // holds lock_, and ClosePackage would also replace the mutex under it.
   if (opened_) {
      ClosePackageLocked();
   }
   // The old mutex is released before it is deleted below. The new one is created first, so that a
   // failing Create leaves lock_ as it was.
   guard.Unlock();
   CMutexHandle *named = new CMutexHandle;
   try {
      named->Create(nullptr, false, lockName);
   } catch (...) {
      delete named;
      throw;
   }
   delete lock_;
   lock_ = named;
   guard.Switch(lock_);

   packagePath_ = path;
   // Has to run before LoadHeaders, which takes its range from the positions set here. Only the
   // value 1 stamps an empty carrier; another nonzero value opens the file for writing without
   // doing so.
   GetRCPackagePosition(writable == 1);
   std::string host = Utf8(path);
   // PLAT_OPEN_ALWAYS creates a missing package when writing; read-only mode has already refused a
   // missing file above.
   file_ = writable != 0
              ? PlatFile_Create(host.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                PLAT_FILE_SHARE_READ, PLAT_OPEN_ALWAYS,
                                PLAT_FILE_FLAG_RANDOM_ACCESS)
              : PlatFile_Create(host.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_RANDOM_ACCESS);
   if (file_ == nullptr) {
      uint32_t err = PlatError_GetLast();
      opened_ = false;
      RaisePackageError(u"CBzipPackage::OpenPackage", __LINE__, 16, err, path,
                        u"Failed to open package file %filename in %s mode, due to error %error",
                        writable != 0 ? u"read/write" : u"read-only");
   }
   if (writable != 0 && !existed) {
      GetLog()->Log(kLogNotice, u"%s: Successfully created package file %s",
                    u"CBzipPackage::OpenPackage", path.c_str());
   }
   writable_ = writable != 0;
   opened_ = true;
   headersLoaded_ = false;
   LoadHeaders();
   GetLog()->Log(kLogNotice, u"%s: Successfully opened package %s", u"CBzipPackage::OpenPackage",
                 path.c_str());
}

void
CBzipPackage::LoadHeaders()
{
   if (headersLoaded_) {
      return;
   }
   if (hasCarrier_ && packagePosition_ == 0) {
      headersLoaded_ = true;   /* an image without a container yet */
      return;
   }
   // Entries begin behind the 8 bytes that hold the end of package, or at 0 in a plain container
   // file. The value is signed because pos below can drop under it, even below zero.
   const int64_t entriesStart = packagePosition_ != 0 ? static_cast<int64_t>(packagePosition_ + 8)
                                                      : 0;
   uint64_t end = endOfPackage_ != 0 ? endOfPackage_ : SetFilePointerEOF();
   // An end too large for a signed offset cannot be used for the walk, so the size of the file
   // takes its place.
   if (end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      end = SetFilePointerEOF();
   }
   // The last trailer ends exactly at the end of the package. For an empty file this is negative
   // and the loop does not run.
   int64_t pos = static_cast<int64_t>(end) - kTrailerSize;
   std::vector<uint8_t> nameBytes;
   // The walk goes from the last entry to the first, since only a trailer tells how long its entry
   // is. Each valid trailer leads to the start of its entry, and the trailer of the entry before
   // ends right there.
   while (pos >= entriesStart) {
      /* Positioned reads: one for the trailer, one for the name's length,
       * one for the name. */
      uint8_t trailer[kTrailerSize] = {};
      uint32_t got = ReadAt(static_cast<uint64_t>(pos), trailer, kTrailerSize);
      GetLog()->Log(kLogNotice, u"CBzipPackage::LoadHeaders 2 : %I64d", static_cast<long long>(pos));
      bool valid = got == kTrailerSize && VerifyTrailer(trailer);
      uint64_t entryLength = GetLe(trailer, 8);
      uint32_t chunkSize = static_cast<uint32_t>(GetLe(trailer + 16, 4));
      uint32_t nameLength = 0;
      // An entry has at least the 4 bytes of its name length, and it cannot reach back past the
      // first entry. The upper bound also keeps the subtraction that gives entryPosition from
      // wrapping.
      valid = valid && chunkSize != 0 && chunkSize <= kChunkSize && entryLength >= 4 &&
              entryLength <= static_cast<uint64_t>(pos - entriesStart);
      uint64_t entryPosition = valid ? static_cast<uint64_t>(pos) - entryLength : 0;
      if (valid) {
         uint8_t length[4] = {};
         valid = ReadAt(entryPosition, length, 4) == 4;
         nameLength = static_cast<uint32_t>(GetLe(length, 4));
         // The product is taken in 64 bits, because in 32 bits a length of 0x80000001 would double
         // to 2 and pass. The kMaxNameBytes bound also limits the buffer and keeps the 32-bit
         // product in the read below from overflowing.
         valid = valid && 2ull * nameLength <= entryLength - 4 &&
                 2ull * nameLength <= kMaxNameBytes;
      }
      if (valid && nameLength != 0) {
         nameBytes.resize(2ull * nameLength);
         valid = ReadAt(entryPosition + 4, nameBytes.data(), 2 * nameLength) == 2 * nameLength;
      }
      // Without a valid trailer there is no way to find the entry in front of it, so the walk
      // stops. Entries already found nearer to the end stay in the list.
      if (!valid) {
         GetLog()->LogInfo(u"CBzipPackage::LoadHeaders: Header at location %I64d in file '%s' is "
                           u"not a valid header",
                           static_cast<long long>(pos), packagePath_.c_str());
         break;
      }
      inmemory_file_header_t header;
      header.name.reserve(nameLength);
      for (uint32_t k = 0; k < nameLength; k++) {
         char16_t c = static_cast<char16_t>(GetLe(&nameBytes[2 * k], 2));
         if (c == 0) {
            break;   /* a name ends at its first NUL */
         }
         header.name.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
      }
      header.unpackedSize = GetLe(trailer + 20, 8);
      header.compressed = GetLe(trailer + 8, 8);
      // Uses the announced length, not the length of header.name, which is shorter when the name
      // holds a NUL.
      header.dataPosition = entryPosition + 4 + 2ull * nameLength;
      header.entryPosition = entryPosition;
      header.trailerPosition = static_cast<uint64_t>(pos);
      header.chunkSize = chunkSize;
      // Copied before the header is moved: the order in which the two arguments below are
      // evaluated is not fixed. If a name occurs twice, the entry nearer to the front of the file
      // wins, because the walk reaches it last.
      CString key = header.name;
      nameMap_.insert_or_assign(std::move(key), std::move(header));
      pos = static_cast<int64_t>(entryPosition) - kTrailerSize;
   }
   headersLoaded_ = true;
}

/* Reads at position without moving the file pointer; the bytes read (0
 * at or past the end of the file). */
uint32_t
CBzipPackage::ReadAt(uint64_t position, void *buffer, uint32_t count)
{
   uint32_t done = 0;
   if (!PlatFile_ReadAt(file_, buffer, count, position, &done)) {
      uint32_t err = PlatError_GetLast();
      // Reading past the end is a normal outcome for the header walk, which sees too few bytes and
      // stops; other failures are raised.
      if (err != ERROR_HANDLE_EOF) {
         RaisePackageError(u"CBzipPackage::ReadFromFile", __LINE__, 14, err, packagePath_,
                           u"Failed to read from the file, error %error; bytes read: %d; "
                           u"expected %d",
                           static_cast<int>(done), static_cast<int>(count));
      }
      return 0;
   }
   return done;
}

void
CBzipPackage::CheckOpen(const char16_t *method, bool write)
{
   // Called with lock_ held at the start of each operation on an open package. It throws 4 when
   // nothing is open and 10 when a write is asked of a read-only package.
   if (!opened_) {
      GetLog()->LogError(u"%s: Unable to complete package operation, no package has been opened yet",
                         method);
      throw CFatalException(4, method, u"Package", PlatError_GetLast());
   }
   if (write && !writable_) {
      GetLog()->LogError(u"%s: Unable to complete package operation, the package is opened in "
                         u"read-only mode",
                         method);
      throw CFatalException(10, packagePath_, 6009);
   }
}

/* --- closing --- */

void
CBzipPackage::ClosePackageLocked()
{
   // Entries are added and removed without touching the end of package stored in an executable; it
   // is brought up to date only here. The next header walk starts from that value, so entries
   // appended behind a stale one would not be found. A plain container takes its end from the file
   // size and needs no such step.
   if (opened_ && writable_ && packagePosition_ != 0) {
      endOfPackage_ = SetFilePointerEOF();
      SetFilePointerPosition(packagePosition_);
      uint8_t bytes[8] = {};
      PutLe(bytes, endOfPackage_, 8);
      WriteToFile(file_, bytes, 8);
   }
   if (file_ != nullptr) {
      PlatFile_Close(file_);
      file_ = nullptr;
   }
   opened_ = false;
   writable_ = false;
   headersLoaded_ = false;
   nameMap_.clear();
   ring_.clear();
   // Logged before the path is cleared, since the line names the package.
   GetLog()->Log(kLogNotice, u"%s: Successfully closed package %s", u"CBzipPackage::ClosePackage",
                 packagePath_.c_str());
   packagePath_.clear();
   packagePosition_ = 0;
   endOfPackage_ = 0;
   hasCarrier_ = false;
}

void
CBzipPackage::ClosePackage()
{
   {
      // The inner scope makes the guard let go of lock_ before the mutex is deleted below.
      CMutexLock guard(lock_);
      ClosePackageLocked();
   }
   // The package's mutex goes away with the package, but lock_ must not stay empty: the next call,
   // OpenPackage included, takes it first.
   CMutexHandle *fresh = new CMutexHandle;
   fresh->Create(nullptr, false, CString());
   delete lock_;
   lock_ = fresh;
}

/* --- adding --- */

int32_t
CBzipPackage::AddFile(const CString &path, PackageProgressCallback progress, void *context)
{
   // An empty path counts as done and returns 0. A name already in the package returns 52 and
   // writes nothing; other failures are thrown.
   if (path.empty()) {
      return 0;
   }
   if (!CPath::IsFile(path) || !CPath::IsAvailable(path)) {
      RaisePackageError(u"CBzipPackage::AddFile", __LINE__, 3, ERROR_FILE_NOT_FOUND, path,
                        u"File %filename does not exists");
   }
   CMutexLock guard(lock_);
   CheckOpen(u"CBzipPackage::AddFile", true);
   CString fileName = CPath::GetFileName(path);
   // Entries are known by file name without the folder and regardless of ASCII case, so
   // a/Setup.msi and b/setup.msi cannot both be added.
   if (nameMap_.count(LowerName(fileName)) != 0) {
      GetLog()->LogError(u"CBzipPackage::AddFile: Filename %s already exists in package",
                         fileName.c_str());
      return 52;
   }
   GetLog()->LogInfo(u"CBzipPackage::AddFile: Adding %s to the package", path.c_str());
   // WriteEntry takes the entry's name from this path, and read errors on the source are reported
   // under it, so it has to be set before either.
   currentFile_ = path;
   sourceFile_ = PlatFile_Create(Utf8(path).c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                 PLAT_OPEN_EXISTING, PLAT_FILE_FLAG_SEQUENTIAL_SCAN);
   if (sourceFile_ == nullptr) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::AddFile", __LINE__, 16, err, path,
                        u"failed to open %filename for reading, error %error");
   }
   WriteEntry(progress, context);
   PlatFile_Close(sourceFile_);
   sourceFile_ = nullptr;
   currentFile_.clear();
   GetLog()->LogInfo(u"CBzipPackage::AddFile: Successfully added %s to the package", path.c_str());
   return 0;
}

void
CBzipPackage::WriteEntry(PackageProgressCallback progress, void *context)
{
   // Appends one entry: name, chunks, then the trailer, which comes last because the entry length
   // is known only once the chunks are written.
   inmemory_file_header_t header;
   header.name = LowerName(CPath::GetFileName(currentFile_));
   uint64_t total = 0;
   PlatFile_GetSize(sourceFile_, &total);
   header.unpackedSize = total;
   header.chunkSize = kChunkSize;
   header.compressed = compress_ ? 1 : 0;
   header.entryPosition = SetFilePointerEOF();
   SetFilePointerPosition(header.entryPosition);
   WriteName(header.name);
   header.dataPosition = GetCurrentFilePosition();
   // The callback's result is ignored while adding; only an extraction can be cancelled through
   // it.
   if (progress != nullptr) {
      progress(context, header.name.c_str(), 0, total);
   }
   if (!PlatFile_SetPointer(sourceFile_, 0, PLAT_FILE_BEGIN, nullptr)) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::SetFilePointerPosition", __LINE__, 14, err, currentFile_,
                        u"Unable to seek in file, error %error, position: %I64d", 0ll);
   }
   std::vector<uint8_t> block(kChunkSize);
   std::vector<uint8_t> packed(compress_ ? kCompressedBufferSize : 0);
   uint64_t position = 0;
   while (position < total) {
      // The last block holds just what remains: 2.5 times kChunkSize makes two full chunks and one
      // of half the size.
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, total - position));
      uint32_t got = ReadFromFile(sourceFile_, block.data(), want, false);
      if (got == 0) {
         break;   /* the source shrank: the size check of an extraction reports it */
      }
      SetFilePointerEOF();
      if (compress_) {
         WriteChunk(packed.data(), CompressBlock(block.data(), got, packed.data()));
      } else {
         WriteChunk(block.data(), got);
      }
      if (progress != nullptr) {
         progress(context, header.name.c_str(), got, total);
      }
      position += got;
   }
   uint64_t end = SetFilePointerEOF();
   // Covers the name and the chunks with their lengths, but not the trailer. For "a.txt" with one
   // stored chunk of 100 bytes it is 14 + 104 = 118, so the trailer lies 118 bytes behind
   // entryPosition.
   uint64_t entryLength = end - header.entryPosition;
   uint8_t trailer[kTrailerSize];
   BuildTrailer(entryLength, header.compressed, kChunkSize, total, trailer);
   WriteToFile(file_, trailer, kTrailerSize);
   header.trailerPosition = header.entryPosition + entryLength;
   // Entered only after the trailer is written, so an add that fails midway does not show up in
   // the list.
   nameMap_[header.name] = header;
}

/* --- extracting --- */

void
CBzipPackage::GetFile(const char16_t *name, PlatFile *output, PackageProgressCallback progress,
                      void *context)
{
   if (name == nullptr) {
      GetLog()->LogError(u"%s: filename can not be null", u"CBzipPackage::GetFile");
      throw CFatalException(2, u"filename", u"CBzipPackage::GetFile", PlatError_GetLast());
   }
   if (output == nullptr) {
      throw CFatalException(2, u"outputFile", u"CBzipPackage::GetFile", PlatError_GetLast());
   }
   CMutexLock guard(lock_);
   CheckOpen(u"CBzipPackage::GetFile", false);
   auto it = nameMap_.find(LowerName(name));
   if (it == nameMap_.end()) {
      RaisePackageError(u"CBzipPackage::GetFile", __LINE__, 3, ERROR_FILE_NOT_FOUND, name,
                        u"file %filename does not exist in this package");
   }
   const inmemory_file_header_t header = it->second;
   GetLog()->LogDebug(u"%s: Attempting to extract %s which is %I64d bytes in size",
                      u"CBzipPackage::GetFile", name,
                      static_cast<long long>(header.unpackedSize));
   currentFile_ = header.name;
   if (!PlatFile_SetPointer(output, 0, PLAT_FILE_BEGIN, nullptr)) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::SetFilePointerPosition", __LINE__, 14, err, currentFile_,
                        u"Unable to seek in file, error %error, position: %I64d", 0ll);
   }
   ExtractFile(header, output, progress, context);
   currentFile_.clear();
   // Measures the whole output, not the bytes just written. Nothing here shortens it, so the
   // caller has to pass a file no longer than the entry: 100 bytes extracted over 150 leave 150
   // and fail with 13.
   uint64_t size = 0;
   PlatFile_GetSize(output, &size);
   if (size != header.unpackedSize) {
      RaisePackageError(u"CBzipPackage::GetFile", __LINE__, 13, ERROR_FILE_CORRUPT, name,
                        u"'%filename' failed to extract properly and is corrupt");
   }
   GetLog()->LogDebug(u"%s: Successfully extracted %s", u"CBzipPackage::GetFile", name);
}

/*
 * Reads the entry's chunks ahead of their writes, as far as the inflater's
 * window goes, and writes them oldest first. A fault in reading a chunk is
 * kept (deferred_) until every chunk before it is written, and a chunk
 * that does not unpack fails when its turn comes, so that the output, the
 * progress calls and the error are those of one chunk at a time.
 */
void
CBzipPackage::ExtractFile(const inmemory_file_header_t &header, PlatFile *output,
                          PackageProgressCallback progress, void *context)
{
   // The first call reports 0 bytes, and a false result cancels before anything is read or
   // written.
   if (progress != nullptr && !progress(context, header.name.c_str(), 0, header.unpackedSize)) {
      RaisePackageError(u"CBzipPackage::ExtractFile", __LINE__, 29, 0, CString(),
                        u"User Canceled the extraction operation");
   }
   const bool compressed = (header.compressed & 1) != 0;
   // The limit ReadChunk puts on a stored length. A chunk that is not compressed may not exceed
   // the entry's own chunk size.
   const uint32_t capacity = compressed ? kCompressedBufferSize : header.chunkSize;
   /* The trailer's sizes only size the pool: a lie costs threads, not bytes. */
   const uint64_t chunks = header.unpackedSize / header.chunkSize +
                           (header.unpackedSize % header.chunkSize != 0 ? 1 : 0);
   CChunkInflater inflater(ring_, compressed, compressed ? CChunkInflater::ThreadsFor(chunks) : 0,
                           kCompressedBufferSize, header.chunkSize);
   // Sets deferred_ for one read and clears it however the block is left. Errors in writing the
   // output, raised outside that block, are therefore thrown at once.
   struct Deferring {
      PackageError *&slot;
      Deferring(PackageError *&s, PackageError *error) : slot(s) { slot = error; }
      ~Deferring() { slot = nullptr; }
   };
   PackageError readError;
   bool readFailed = false;
   uint64_t pos = header.dataPosition;
   // Each round fills the window as far as it goes, then writes exactly one chunk, the oldest.
   for (;;) {
      while (!readFailed && pos < header.trailerPosition && !inflater.Full()) {
         CChunkInflater::Slot &slot = inflater.Fill();
         Deferring defer(deferred_, &readError);
         try {
            // pos is carried in this function, so the reads do not depend on where the pointer of
            // file_ was left.
            SetFilePointerPosition(pos);
            slot.storedLength = ReadChunk(slot.stored.get(), capacity, header.trailerPosition);
            pos = GetCurrentFilePosition();
         } catch (const DeferredPackageError &) {
            // The slot obtained from Fill is not submitted, so the chunk that failed to read never
            // comes up for writing.
            readFailed = true;
            break;
         }
         inflater.Submit();
      }
      if (readFailed || pos >= header.trailerPosition) {
         // Reached again in each round until the last chunk is written, so Close has to accept
         // repeated calls.
         inflater.Close();
      }
      if (inflater.Empty()) {
         break;
      }
      const CChunkInflater::Slot &slot = inflater.Oldest();
      uint32_t count = compressed ? DecompressBlock(slot.result, slot.plainLength)
                                  : slot.storedLength;
      if (count != 0) {
         WriteToFile(output, slot.Bytes(compressed), count);
      }
      // Only after the write, which still uses the slot's bytes; count is a copy and stays valid
      // for the calls below.
      inflater.Pop();
      // Reports the size of this chunk, not a running total; a caller that wants the sum has to
      // add it up.
      if (progress != nullptr && !progress(context, header.name.c_str(), count,
                                           header.unpackedSize)) {
         RaisePackageError(u"CBzipPackage::ExtractFile", __LINE__, 29, 0, CString(),
                           u"User Canceled the extraction operation");
      }
      GetLog()->LogDebug(u"Successfully decompressed %d bytes of %s", static_cast<int>(count),
                         header.name.c_str());
   }
   // All chunks in front of the unreadable one are written by now. The last error saved with the
   // fault is used, since those writes may have changed the thread's.
   if (readFailed) {
      ThrowPackageError(readError, true);
   }
}

/* --- removing --- */

void
CBzipPackage::RemoveFile(const char16_t *name)
{
   if (name == nullptr) {
      return;
   }
   CMutexLock guard(lock_);
   CheckOpen(u"CBzipPackage::RemoveFile", true);
   auto it = nameMap_.find(LowerName(name));
   if (it == nameMap_.end()) {
      return;
   }
   GetLog()->LogInfo(u"CBzipPackage::RemoveFile: Removing '%s' from the package", name);
   // A copy, because EraseFile clears nameMap_ and a reference into it would be left dangling.
   const inmemory_file_header_t header = it->second;
   EraseFile(header);
}

void
CBzipPackage::EraseFile(const inmemory_file_header_t &header)
{
   // Closes the gap by moving everything behind the entry's trailer to where the entry began. The
   // copy runs forward and each block is in memory before it is written, so the two ranges may
   // overlap. A short read ends the loop; if the rest is an exact multiple of kChunkSize, a last
   // read returns 0.
   uint64_t source = header.trailerPosition + kTrailerSize;
   uint64_t destination = header.entryPosition;
   std::vector<uint8_t> block(kChunkSize);
   uint32_t got = 0;
   do {
      SetFilePointerPosition(source);
      got = ReadFromFile(file_, block.data(), kChunkSize, false);
      SetFilePointerPosition(destination);
      if (got != 0) {
         WriteToFile(file_, block.data(), got);
      }
      source += got;
      destination += got;
   } while (got == kChunkSize);
   // destination is now the new end of the data, and the file is cut at the pointer. Without the
   // cut the old tail would remain and its trailers would be walked again.
   SetFilePointerPosition(destination);
   if (!PlatFile_SetEndOfFile(file_)) {
      uint32_t err = PlatError_GetLast();
      RaisePackageError(u"CBzipPackage::EraseFile", __LINE__, 15, err, packagePath_,
                        u"Failed to set the EOF marker after erasing %s, package most likely "
                        u"will be corrupt",
                        header.name.c_str());
   }
   // The walk starts from endOfPackage_, so it is renewed first. The positions held in nameMap_
   // are stale after the move and are read anew; the trailers remain valid because they store
   // lengths, not offsets.
   endOfPackage_ = SetFilePointerEOF();
   headersLoaded_ = false;
   nameMap_.clear();
   LoadHeaders();
}

/* --- lists and queries --- */

CDelimString
CBzipPackage::GetAllFilenames()
{
   CMutexLock guard(lock_);
   CheckOpen(u"CBzipPackage::GetAllFilenames", false);
   CDelimString list;
   // Gives the map's keys, so the names come out in lower case and not as they were passed to
   // AddFile.
   for (const auto &entry : nameMap_) {
      list.Append(entry.first, u',');
   }
   return list;
}

uint64_t
CBzipPackage::GetFileSize(const char16_t *name)
{
   CMutexLock guard(lock_);
   CheckOpen(u"CBzipPackage::GetFileSize", false);
   // 0 is returned for an unknown or null name as well as for an empty entry; FileExists tells
   // them apart.
   auto it = name != nullptr ? nameMap_.find(LowerName(name)) : nameMap_.end();
   return it != nameMap_.end() ? it->second.unpackedSize : 0;
}

bool
CBzipPackage::FileExists(const char16_t *name)
{
   CMutexLock guard(lock_);
   CheckOpen(u"CBzipPackage::FileExists", false);
   // A null name is simply not found, but a closed package still throws from CheckOpen.
   return name != nullptr && nameMap_.count(LowerName(name)) != 0;
}
