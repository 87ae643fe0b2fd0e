/*
 * diskLibTestUtil.h --
 *
 *    Shared by the disk library's tests: a new data-key entry with a
 *    random key of a cipher and a random IV secret, and a completion
 *    function that records its calls.
 */
#pragma once

#include <gtest/gtest.h>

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
