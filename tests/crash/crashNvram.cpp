/*
 * crashNvram.cpp --
 *
 *    The NVRAM store's side of the crash-state tests (crash_test.cpp), a
 *    program of its own so that only it links the VM process's library:
 *
 *      crashNvram [encrypted] init PATH
 *          makes PATH an empty store: the magic and the version, no record.
 *      crashNvram [encrypted] write PATH ROUNDS
 *          writes the records "crashA" (6000 bytes, more than a page) and
 *          "crashB" (16 bytes) of the store PATH ROUNDS times with
 *          NvramStore_WriteRecord, every byte of round n being n;
 *          "wrote n" after round n returned (through write(), which the
 *          crash shim keeps in order with the file calls).
 *      crashNvram encrypted rekey PATH
 *          takes the encrypted store PATH from its data key to a second
 *          fixed one (EncFile_RekeyStart, EncFile_RekeyCommit): "rekeyed"
 *          once done.
 *      crashNvram [encrypted|rekeyed] check PATH
 *          reads the store as the VM process does: "chain broken" (exit 1)
 *          when its record chain breaks, else one line per record, "NAME
 *          missing", "NAME round n" or "NAME torn".
 *
 *    With "encrypted" the store is an encrypted file under a fixed data
 *    key, as the VM process keeps it for an encrypted machine; with
 *    "rekeyed", under the second key.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "file/encFile.h"
#include "qor/deviceCore/nvram.h"

namespace {

struct CrashNvramRecord {
   const char *name;
   uint32_t length;
};

const CrashNvramRecord kRecords[] = {{"crashA", 6000}, {"crashB", 16}};

/* The data key of an encrypted store (NULL: a plain one). */
CryptoKey *dataKey;

/* Opens the store at path through the encrypted-file layer, as the VM process does. */
EncFile *
Open(const char *path, uint32_t access, FileIOOpenAction action)
{
   EncFile *file = nullptr;
   return EncFile_OpenEx(&file, path, access, action, 0600, dataKey) == FILEIO_SUCCESS ? file
                                                                                    : nullptr;
}

int
Init(const char *path)
{
   const uint8_t empty[8] = {'M', 'R', 'V', 'N', 1, 0, 0, 0};
   EncFile *file = Open(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                        FILEIO_OPEN_CREATE_EMPTY);
   size_t done = 0;
   if (file == nullptr || EncFile_Write(file, empty, sizeof empty, &done) != FILEIO_SUCCESS) {
      return 2;
   }
   return EncFile_Close(file) == 0 ? 0 : 3;
}

int
Write(const char *path, uint32_t rounds)
{
   EncFile *file = Open(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
   if (file == nullptr) {
      return 2;
   }
   for (uint32_t n = 1; n <= rounds; n++) {
      for (const CrashNvramRecord &r : kRecords) {
         std::vector<uint8_t> data(r.length, (uint8_t)n);
         if (!NvramStore_WriteRecord(file, r.name, r.length, data.data(), true)) {
            return 3;
         }
      }
      std::string line = "wrote " + std::to_string(n) + "\n";
      if (write(STDOUT_FILENO, line.data(), line.size()) != (ssize_t)line.size()) {
         return 4;
      }
   }
   return EncFile_Close(file) == FILEIO_SUCCESS ? 0 : 5;
}

int
Check(const char *path)
{
   EncFile *file = Open(path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (file == nullptr) {
      printf("no store\n");
      return 1;
   }
   int rc = 0;
   for (const CrashNvramRecord &r : kRecords) {
      uint8_t header[NVRAM_RECORD_HEADER_SIZE];
      int found = NvramStore_FindRecord(file, r.name, header, true);
      if (found < 0) {
         printf("chain broken\n");
         rc = 1;
         break;
      }
      if (found == 0) {
         printf("%s missing\n", r.name);
         continue;
      }
      std::vector<uint8_t> data(r.length);
      if (!NvramStore_ReadRecord(file, r.name, true, data.data(), r.length)) {
         printf("chain broken\n");
         rc = 1;
         break;
      }
      bool whole = std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == data[0]; });
      if (whole) {
         printf("%s round %u\n", r.name, data[0]);
      } else {
         printf("%s torn\n", r.name);
      }
   }
   EncFile_Close(file);
   return rc;
}

const uint8_t kRawKey[16] = {0x3c, 0x11, 0x9a, 0x47, 0x05, 0xe2, 0x6b, 0xd0,
                             0x81, 0x2f, 0x74, 0xc9, 0x1e, 0x58, 0xa3, 0x6d};
const uint8_t kRawNewKey[16] = {0x92, 0x0b, 0x6e, 0x3f, 0xd4, 0x17, 0xa8, 0x55,
                                0xc1, 0x7a, 0x09, 0xee, 0x34, 0x8d, 0x62, 0xb0};

CryptoKey *
MakeKey(const uint8_t (&raw)[16])
{
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   if (CryptoCipher_FromString("AES-128", &aes) != 0 ||
       CryptoKey_Create(aes, raw, sizeof raw, &key) != 0) {
      return nullptr;
   }
   return key;
}

int
Rekey(const char *path)
{
   CryptoKey *newKey = MakeKey(kRawNewKey);
   EncFileRekey *rk = nullptr;
   int rc = newKey == nullptr                                                 ? 2
            : EncFile_RekeyStart(path, dataKey, newKey, &rk) != FILEIO_SUCCESS ? 3
            : EncFile_RekeyCommit(rk) != FILEIO_SUCCESS                        ? 4
                                                                               : 0;
   CryptoKey_Release(newKey);
   const char line[] = "rekeyed\n";
   if (rc == 0 && write(STDOUT_FILENO, line, sizeof line - 1) != (ssize_t)sizeof line - 1) {
      rc = 5;
   }
   return rc;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc > 1 && (strcmp(argv[1], "encrypted") == 0 || strcmp(argv[1], "rekeyed") == 0)) {
      dataKey = MakeKey(strcmp(argv[1], "encrypted") == 0 ? kRawKey : kRawNewKey);
      if (dataKey == nullptr) {
         return 2;
      }
      argc--;
      argv++;
   }
   int rc = 2;
   if (argc == 3 && strcmp(argv[1], "init") == 0) {
      rc = Init(argv[2]);
   } else if (argc == 4 && strcmp(argv[1], "write") == 0) {
      rc = Write(argv[2], (uint32_t)strtoul(argv[3], nullptr, 10));
   } else if (argc == 3 && strcmp(argv[1], "rekey") == 0 && dataKey != nullptr) {
      rc = Rekey(argv[2]);
   } else if (argc == 3 && strcmp(argv[1], "check") == 0) {
      rc = Check(argv[2]);
   }
   CryptoKey_Release(dataKey);
   return rc;
}
