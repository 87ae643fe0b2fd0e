/*
 * diskLibTestUtil.h --
 *
 *    Shared by the disk library's tests: a new data-key entry with a
 *    random key of a cipher and a random IV secret.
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
