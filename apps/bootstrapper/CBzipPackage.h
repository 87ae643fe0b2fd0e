/*
 * CBzipPackage.h --
 *
 *    The payload container: entries behind an executable image (found
 *    through its position carrier, packageCarrier.h) or alone in a plain
 *    file. Every integer is little-endian, every name UTF-16LE and lower
 *    case, every offset absolute and 64-bit:
 *
 *      [package position]     8  end of package (executables only)
 *      entry:                 4  name length n, 2n name,
 *                             chunks (4 stored length + bytes; bzip2
 *                             streams of 1 MiB blocks when compressed),
 *                             44 trailer: entry length 8, compressed 8,
 *                             chunk size 4, unpacked size 8, MD5 16 (of
 *                             the 44 bytes with the digest zeroed)
 *
 *    The container is read from its end, trailer by trailer.
 *
 *      closed (unnamed lock) --OpenPackage--> open read-only / read-write
 *      (lock "BzipPackage_" + file name, headers loaded)
 *      --ClosePackage (rewrites end of package when writable)--> closed
 *
 *    Every operation runs under the object's lock; errors are
 *    CFatalExceptions. A compressed entry's chunks are unpacked on a few
 *    threads (CChunkInflater.h) and written in order. Memory stays within
 *    a window of 1 MiB blocks (two for one thread, at most 48) whatever
 *    the size of the file, kept from one extraction to the next until the
 *    package closes.
 */
#pragma once

#include <cstdint>
#include <unordered_map>

#include "bootstrapper/CChunkInflater.h"
#include "bootstrapper/IPackage.h"

class CBzipPackage : public IPackage {
public:
   struct inmemory_file_header_t {
      CString name;
      uint64_t unpackedSize;
      uint64_t compressed;
      uint64_t dataPosition;
      uint64_t entryPosition;
      uint64_t trailerPosition;
      uint32_t chunkSize;
   };

   static constexpr uint32_t kChunkSize = 1048576;
   static constexpr uint32_t kCompressedBufferSize = 1070147;
   static constexpr uint32_t kTrailerSize = 44;

   CBzipPackage();
   ~CBzipPackage() override;

   void OpenPackage(const CString &path, int writable);
   void ClosePackage();
   /* 0 when added (or for an empty path), 52 when the name is taken. */
   int32_t AddFile(const CString &path, PackageProgressCallback progress, void *context);
   void RemoveFile(const char16_t *name);

   void GetFile(const char16_t *name, PlatFile *output, PackageProgressCallback progress,
                void *context) override;
   CDelimString GetAllFilenames() override;
   uint64_t GetFileSize(const char16_t *name) override;
   bool FileExists(const char16_t *name) override;

   /* Set by the pack command, under GetLock(), between AddFile calls. */
   void SetCompress(bool compress) { compress_ = compress; }
   CMutexHandle *GetLock() { return lock_; }
   uint64_t GetPackagePosition() const { return packagePosition_; }

   /* RFC 1321 MD5 (through the OpenSSL binding). */
   static void Md5(const void *data, size_t size, uint8_t digest[16]);
   /* The digest over the 44 bytes with its field zeroed equals the stored one. */
   static bool VerifyTrailer(const uint8_t trailer[kTrailerSize]);
   /* Builds the 44 bytes of a trailer, digest included. */
   static void BuildTrailer(uint64_t entryLength, uint64_t compressed, uint32_t chunkSize,
                            uint64_t unpackedSize, uint8_t trailer[kTrailerSize]);
   /* The C runtime's lower-casing in the "C" locale: 'A' to 'Z' only. */
   static CString LowerName(const CString &name);

private:
   void GetRCPackagePosition(bool update);
   void LoadHeaders();
   void CheckOpen(const char16_t *method, bool write);
   void ExtractFile(const inmemory_file_header_t &header, PlatFile *output,
                    PackageProgressCallback progress, void *context);
   void WriteEntry(PackageProgressCallback progress, void *context);
   void EraseFile(const inmemory_file_header_t &header);
   void ClosePackageLocked();

   uint64_t GetCurrentFilePosition();
   uint64_t SetFilePointerEOF();
   void SetFilePointerPosition(uint64_t position);
   uint32_t ReadFromFile(PlatFile *file, void *buffer, uint32_t count, bool exact);
   void WriteToFile(PlatFile *file, const void *buffer, uint32_t count);
   uint32_t ReadAt(uint64_t position, void *buffer, uint32_t count);
   void WriteName(const CString &name);
   uint32_t ReadChunk(uint8_t *buffer, uint32_t limit, uint64_t end);
   void WriteChunk(const uint8_t *buffer, uint32_t count);
   uint32_t CompressBlock(const uint8_t *in, uint32_t count, uint8_t *out);
   /* The bytes a chunk unpacked to, or its decompression error (bzip2's result). */
   uint32_t DecompressBlock(int result, uint32_t count);

   /* A package error as RaisePackageError logs and throws it. */
   struct PackageError {
      CString logLine;
      int32_t id = 0;
      uint32_t systemCode = 0;
      CString fileName;
      uint32_t lastError = 0;
   };
   [[noreturn]] void RaisePackageError(const char16_t *method, int line, int32_t id,
                                       uint32_t systemCode, const CString &fileName,
                                       const char16_t *message, ...);
   [[noreturn]] void ThrowPackageError(const PackageError &error, bool lastKnown);

   CString packagePath_;
   PlatFile *file_ = nullptr;
   CString currentFile_;
   PlatFile *sourceFile_ = nullptr;
   std::unordered_map<CString, inmemory_file_header_t> nameMap_;
   bool headersLoaded_ = false;
   bool compress_ = true;
   bool opened_ = false;
   bool writable_ = false;
   uint64_t packagePosition_ = 0;
   uint64_t endOfPackage_ = 0;
   /* The file has a position carrier (an image), and where its 8 bytes lie. */
   bool hasCarrier_ = false;
   /* Set while an extraction reads chunks ahead of its writes: a package
    * error is kept here (and a DeferredPackageError thrown) instead of
    * being logged and raised, until the chunks before it are written. */
   PackageError *deferred_ = nullptr;
   /* The buffers of the extractions, kept until the package closes. */
   CChunkInflater::Ring ring_;
};
