/*
 * diskLibTestUtil.h --
 *
 *    Shared by the disk library's tests: a new data-key entry with a
 *    random key of a cipher and a random IV secret, a completion
 *    function that records its calls, sector-tagged test data, one
 *    transfer through a chain, and a boot record of a fixture drive.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibKey.h"

inline DiskLibKey *
DiskLibTest_NewDataKey(const char *cipherName = "AES-128")
{
   const CryptoCipher *c;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(cipherName, &c), 0);
   EXPECT_EQ(CryptoKey_Generate(c, &key), 0);
   DiskLibKey *entry = nullptr;
   EXPECT_EQ(DiskLibKey_CreateRandom(key, &entry), 0);
   CryptoKey_Release(key);
   return entry;
}

/* What a request's completion function was called with. */
struct DiskLibTestDone {
   int calls = 0;
   DiskLibError result = DISKLIBERR_FAILED;
};

inline void
DiskLibTest_RecordDone(void *data, DiskLibError result)
{
   DiskLibTestDone *d = static_cast<DiskLibTestDone *>(data);
   d->calls++;
   d->result = result;
}

/* count sectors of test data from sector on: every byte says its sector and the tag. */
inline std::vector<uint8_t>
DiskLibTest_SectorPattern(uint64_t sector, uint64_t count, uint8_t tag)
{
   std::vector<uint8_t> b(count * 512);
   for (uint64_t i = 0; i < count; i++) {
      memset(&b[i * 512], (int)((sector + i) * 7 + tag) | 1, 512);
   }
   return b;
}

/* One transfer of sectors at buf through a chain whose pieces complete in the call; the result. */
inline DiskLibError
DiskLibTest_ChainTransfer(DiskChain *chain, bool isWrite, uint64_t start, uint64_t sectors,
                          void *buf)
{
   AioMgrRequest *req = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(req, isWrite, start, sectors, 512, buf);
   DiskLibTestDone done;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, sectors * 512, DiskLibTest_RecordDone, &done, false);
   EXPECT_EQ(DiskChain_Ops.QueueIO(chain, req, &c, 0), DISKLIBERR_PENDING);
   AioMgr_FreeRequest(req);
   EXPECT_EQ(done.calls, 1);
   return done.result;
}

/* The same for the whole of *buf. */
inline DiskLibError
DiskLibTest_ChainTransfer(DiskChain *chain, bool isWrite, uint64_t start,
                          std::vector<uint8_t> *buf)
{
   return DiskLibTest_ChainTransfer(chain, isWrite, start, buf->size() / 512, buf->data());
}

/* One piece over the whole of *buf through an extent's DoIO; the completion's result. */
inline DiskLibError
DiskLibTest_ExtentTransfer(DiskLibError (*doIO)(DiskExtent *, DiskChain *, AioMgrRequest *,
                                                DiskLibCompletion *),
                           DiskExtent *extent, bool isWrite, uint64_t start,
                           std::vector<uint8_t> *buf)
{
   AioMgrRequest *piece = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(piece, isWrite, start, buf->size() / 512, 512, buf->data());
   DiskLibTestDone done;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, piece->byteCount, DiskLibTest_RecordDone, &done, false);
   EXPECT_EQ(doIO(extent, nullptr, piece, &c), DISKLIBERR_PENDING);
   AioMgr_FreeRequest(piece);
   EXPECT_EQ(done.calls, 1);
   return done.result;
}

/* A boot record with the given primary entries (type, start, sectors). */
inline std::string
DiskLibTest_BootRecord(std::initializer_list<std::array<uint32_t, 3>> entries)
{
   std::string s(512, '\0');
   int i = 0;
   for (const auto &e : entries) {
      char *p = &s[446 + 16 * i++];
      p[4] = (char)e[0];
      memcpy(p + 8, &e[1], 4);
      memcpy(p + 12, &e[2], 4);
   }
   s[510] = 0x55;
   s[511] = (char)0xAA;
   return s;
}
