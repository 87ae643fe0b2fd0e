/*
 * cryptoTestUtil.h --
 *
 *    Helpers of the crypto tests: hexadecimal texts, key creation by
 *    name, running the openssl command on files, and the log capture of
 *    ssl/sslTestLog.h.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "ssl/sslTestLog.h"

typedef std::vector<uint8_t> Bytes;

inline Bytes
FromHex(const std::string &hex)
{
   Bytes out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
   }
   return out;
}

inline std::string
ToHex(const uint8_t *data, size_t length)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < length; i++) {
      out += digits[data[i] >> 4];
      out += digits[data[i] & 0xf];
   }
   return out;
}

inline std::string
ToHex(const Bytes &data)
{
   return ToHex(data.data(), data.size());
}

inline Bytes
BytesOf(const std::string &text)
{
   return Bytes(text.begin(), text.end());
}

inline const CryptoCipher *
CipherNamed(const char *name)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(name, &cipher), 0) << name;
   return cipher;
}

inline const CryptoKeyedHash *
KeyedHashNamed(const char *name)
{
   const CryptoKeyedHash *keyedHash = nullptr;
   EXPECT_EQ(CryptoKeyedHash_FromString(name, &keyedHash), 0) << name;
   return keyedHash;
}

/* A key of the cipher from raw bytes; the test fails when it cannot be made. */
inline CryptoKey *
KeyFromBytes(const char *cipherName, const Bytes &bytes)
{
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(CipherNamed(cipherName), bytes.data(), bytes.size(), &key), 0);
   return key;
}

/* Sets up the test log (and with it the machine root) before anything else. */
inline void
CryptoTestSetUp(void)
{
   SSLTestLogPath();
}

/* Whether the openssl command can be run. */
inline bool
HaveOpensslCommand(void)
{
   return system("openssl version >/dev/null 2>&1") == 0;
}

/* Runs a shell command; its exit status (-1 when it did not exit). */
inline int
RunCommand(const std::string &command)
{
   int status = system(command.c_str());
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
