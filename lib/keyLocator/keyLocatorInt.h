/*
 * keyLocatorInt.h --
 *
 *    The key-locator node, shared by the files of this module.
 */
#pragma once

#include <vector>

#include "keyLocator/keyLocator.h"

struct KeyLocator {
   KeyLocatorType type = KEYLOCATOR_TYPE_NULL;
   CryptoKey *key = nullptr;          /* rawkey: one reference */
   char *id = nullptr;                /* indirect: the cache identifier */
   char *phraseParams = nullptr;      /* phrase: key-text parameters (wiped) */
   size_t phraseLength = 0;
   char *ldap1 = nullptr;
   char *ldap2 = nullptr;
   char *ldap3 = nullptr;
   int32_t ldapNumber = 0;
   bool ldapFlag = false;
   char *script1 = nullptr;
   char *scriptData = nullptr;
   size_t scriptDataLength = 0;       /* strlen + 1 */
   int role = -1;
   std::vector<KeyLocator *> children; /* list, in order, owned */
   KeyLocatorPair pair = {};
};

/* The value of a hexadecimal digit of either case, or -1. */
static inline int
KeyLocatorHexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}
