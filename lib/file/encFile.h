/*
 * encFile.h --
 *
 *    Encrypted files: a handle that reads and writes like a FileIO
 *    descriptor but stores the data in fixed-size records, each encrypted
 *    (AES in CBC mode) and authenticated (a keyed hash over the record's
 *    number and contents) under a data CryptoKey. Without a key the
 *    handle wraps a plain FileIO descriptor. Results are FileIOResult
 *    codes extended by ENCFILE_* (12-18).
 *
 *    Concurrency: a handle belongs to one thread at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/fileIO.h"

struct CryptoKey;
struct EncFile;
struct EncFileRekey;

enum {
   ENCFILE_NOT_ENCRYPTED = 12,  /* wrong magic */
   ENCFILE_BAD_VERSION = 13,
   ENCFILE_BAD_FORMAT = 14,     /* header does not fit the key, or a record failed its MAC */
   ENCFILE_NOMEM = 15,
   ENCFILE_BAD_SIZES = 16,      /* header sizes out of range, or the file is short */
   ENCFILE_CRYPTO_FAILED = 17,
   ENCFILE_NEED_KEY = 18,       /* an encrypted file opened without a key */
};

enum : uint32_t { ENCFILE_MAGIC = 0x8943dd9eu };

/* The keyed hash of the format (one fixed choice for every program). */
#define ENCFILE_KEYED_HASH "HMAC-SHA-1-128"

int EncFile_OpenEx(EncFile **out, const char *path, uint32_t access, FileIOOpenAction action,
                   int mode, CryptoKey *key);
int EncFile_Open(EncFile **out, const char *path, uint32_t access, FileIOOpenAction action,
                 int mode);
int EncFile_Read(EncFile *file, void *buffer, size_t length, size_t *done);
int EncFile_Write(EncFile *file, const void *buffer, size_t length, size_t *done);
/* The new position, or all ones on overflow. */
uint64_t EncFile_Seek(EncFile *file, int64_t offset, int whence);
uint64_t EncFile_GetSize(EncFile *file);
bool EncFile_Truncate(EncFile *file, uint64_t size);
/*
 * Writes out what the handle holds back (an encrypted file's cached block
 * and header) and commits a file opened for writing to disk, plain or
 * encrypted.
 */
int EncFile_Flush(EncFile *file);
/* 0, or -1 when the flush or the close failed; the handle is freed. */
int EncFile_Close(EncFile *file);
bool EncFile_IsEncrypted(const EncFile *file);
int EncFile_IsEncryptedFile(const char *path);
int EncFile_CopyData(EncFile *source, EncFile *destination, uint64_t length);
int EncFile_CopyFile(const char *sourcePath, CryptoKey *sourceKey, const char *destPath,
                     CryptoKey *destKey, bool overwrite);
int EncFile_RekeyStart(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                       EncFileRekey **rekey);
int EncFile_RekeyCommit(EncFileRekey *rekey);
void EncFile_RekeyAbort(EncFileRekey *rekey);
/*
 * A copy of the file re-encrypted from sourceKey to destKey, written to a
 * temporary file beside it (0 or an encrypted-file error); RenameTemp
 * moves it over the file and frees the record (0 on success).
 */
int EncFile_MakeTempName(const char *path, CryptoKey *sourceKey, CryptoKey *destKey,
                         EncFileRekey **temp);
int EncFile_RenameTemp(EncFileRekey *temp);
const char *EncFile_ErrorText(int code);
const char *EncFile_ErrorTextNoMsgId(int code);
