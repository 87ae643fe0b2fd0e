/*
 * diskDescriptorContainer.cpp --
 *
 *    The encrypted descriptor container (disklib/diskDescriptor.h). All
 *    integers little-endian 32-bit:
 *
 *       header length (24) | adapter type (16 bytes, NUL-padded) |
 *       virtual hardware version | content identifier |
 *       key-safe length | key-safe text | payload length | payload
 *
 *    The payload is the descriptor text encrypted with MAC ("HMAC-SHA-1")
 *    under the data key that the key safe holds. The whole container is
 *    at most 16 MiB. Decrypted text is wiped before it is freed.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/byteOrder.h"

namespace {

// Packs and unpacks the encrypted form of a descriptor. Opening splits the bytes into fields,
// imports and unlocks the key safe, takes the data key out of it, decrypts the payload and hands
// the clear text to the ordinary text parser; sealing formats the text from desc and runs the same
// steps backwards. The two directions meet in desc->containerKeySafe: opening leaves the unlocked
// safe there, and sealing fails without one. The parse and build functions deal with the layout
// alone and use no keys.
void
PutLe32(std::string *s, uint32_t v)
{
   // Emits the least significant byte first whatever the host's order, so 24 goes out as 18 00 00
   // 00 in hexadecimal.
   for (int i = 0; i < 4; i++) {
      s->push_back((char)(v >> (8 * i)));
   }
}

/* The data key a container key safe holds (a new reference), or a DiskLibError. */
DiskLibError
ContainerKey(const KeySafe *safe, CryptoKey **key)
{
   *key = nullptr;
   const uint8_t *contents;
   size_t length;
   // The safe's contents are the text form of a key, so the import runs only once they have been
   // fetched. Either failure gives the same error, and *key is then null.
   if (KeySafe_GetContents(safe, &contents, &length) != KEYSAFE_ERROR_SUCCESS ||
       CryptoKey_Import(reinterpret_cast<const char *>(contents), length, nullptr, key) !=
          CRYPTO_ERROR_SUCCESS) {
      *key = nullptr;
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   // The payload needs a symmetric key, so a safe that holds another kind is refused. The imported
   // reference must be released before the pointer is cleared, or it would leak.
   if (CryptoCipher_GetKind(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      CryptoKey_Release(*key);
      *key = nullptr;
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

bool
DiskDescriptor_ParseContainer(const uint8_t *bytes, size_t length,
                              DiskDescriptorContainer *c)
{
   // The shortest container has 4 bytes of header length, 24 of header and two 4-byte lengths, 36
   // in all, with both texts empty. Checking this first keeps the fixed-offset reads below inside
   // the buffer.
   if (length < 4 + DISKDESC_CONTAINER_HEADER + 8 || length > DISKDESC_CONTAINER_MAX ||
       ByteOrder_GetLE32(bytes) != DISKDESC_CONTAINER_HEADER) {
      return false;
   }
   const uint8_t *p = bytes + 4;
   memcpy(c->adapterType, p, 16);
   // The stored field has no terminator when all 16 bytes are used, which is why the array has a
   // 17th.
   c->adapterType[16] = '\0';
   c->virtualHWVersion = ByteOrder_GetLE32(p + 16);
   c->contentId = ByteOrder_GetLE32(p + 20);
   size_t at = 4 + DISKDESC_CONTAINER_HEADER;
   uint32_t safeLength = ByteOrder_GetLE32(bytes + at);
   at += 4;
   // Lengths are compared with what remains, never added to the offset, so a huge value cannot
   // wrap. With length 40, at is 32 and 8 bytes remain: a safe of 4 leaves just enough for the
   // payload length, a safe of 5 is refused. The second subtraction relies on the first test
   // having passed.
   if (safeLength > length - at || length - at - safeLength < 4) {
      return false;
   }
   c->keySafeText.assign(reinterpret_cast<const char *>(bytes + at), safeLength);
   at += safeLength;
   uint32_t payloadLength = ByteOrder_GetLE32(bytes + at);
   at += 4;
   // Bytes after the payload are tolerated, since only a payload that is too long is refused. On a
   // false return the container may already be partly filled.
   if (payloadLength > length - at) {
      return false;
   }
   c->payload.assign(reinterpret_cast<const char *>(bytes + at), payloadLength);
   return true;
}

DiskLibError
DiskDescriptor_BuildContainer(const DiskDescriptorContainer *c, std::string *bytes)
{
   bytes->clear();
   // Summed in 64 bits and checked before anything is written; the limit also makes the 32-bit
   // casts of both lengths below lossless.
   uint64_t total = 4 + DISKDESC_CONTAINER_HEADER + 4 + (uint64_t)c->keySafeText.size() + 4 +
                    c->payload.size();
   if (total > DISKDESC_CONTAINER_MAX) {
      return DISKLIBERR_KEY_SIZE;
   }
   PutLe32(bytes, DISKDESC_CONTAINER_HEADER);
   /* A fixed field of 16 bytes, NUL-padded and not terminated when full. */
   char adapter[16] = {};
   memcpy(adapter, c->adapterType, strnlen(c->adapterType, sizeof adapter));
   bytes->append(adapter, sizeof adapter);
   PutLe32(bytes, c->virtualHWVersion);
   PutLe32(bytes, c->contentId);
   PutLe32(bytes, (uint32_t)c->keySafeText.size());
   bytes->append(c->keySafeText);
   PutLe32(bytes, (uint32_t)c->payload.size());
   bytes->append(c->payload);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskDescriptor_OpenContainer(DiskDescriptor *desc, const uint8_t *bytes, size_t length,
                             uint32_t flags, const DiskDescriptorKeys *keys,
                             DiskKeyList *keyList, DiskLibKey **dataKey)
{
   // Tested before the bytes are looked at, so a caller without keys gets DISKLIBERR_NEED_KEY even
   // for a malformed container.
   if (keys == nullptr || keys->ring == nullptr) {
      Log_Message("DISKLIB-DSCPTR: \"%s\" is encrypted and no keys were given\n",
                  desc->displayPath);
      return DISKLIBERR_NEED_KEY;
   }
   DiskDescriptorContainer c;
   if (!DiskDescriptor_ParseContainer(bytes, length, &c)) {
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   KeySafe *safe = nullptr;
   // The length passed counts the terminating NUL that c_str supplies. A safe that does not import
   // and one that no key unlocks give the caller the same error.
   if (KeySafe_Import(c.keySafeText.c_str(), c.keySafeText.size() + 1, &safe) !=
          KEYSAFE_ERROR_SUCCESS ||
       KeySafe_Unlock(keys->state, safe, keys->ring) != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(safe);
      Log_Message("DISKLIB-DSCPTR: \"%s\": no key opens the descriptor\n", desc->displayPath);
      return DISKLIBERR_NEED_KEY;
   }
   CryptoKey *key;
   DiskLibError err = ContainerKey(safe, &key);
   const CryptoKeyedHash *hmac = nullptr;
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   // The key is usable only if ContainerKey succeeded, so err is tested first.
   if (DiskLib_IsSuccess(err) &&
       (CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_DecryptWithMAC(key, hmac, reinterpret_cast<const uint8_t *>(c.payload.data()),
                                 c.payload.size(), &plain, &plainLength) !=
           CRYPTO_ERROR_SUCCESS)) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": the descriptor does not decrypt\n", desc->displayPath);
      err = DISKLIBERR_UNSUPPORTED_FORM;
   }
   CryptoKey_Release(key);
   if (!DiskLib_IsSuccess(err)) {
      KeySafe_Destroy(safe);
      return err;
   }
   err = DiskDescriptor_ParseBytes(plain, plainLength, desc, flags, keys, keyList, dataKey);
   // The clear text can go at once because the parser copies each line out of it before use.
   Mem_WipeFree(plain, plainLength);
   // Ownership of the unlocked safe moves to desc even when the parse failed, replacing any safe
   // held before.
   KeySafe_Destroy(desc->containerKeySafe);
   desc->containerKeySafe = safe;
   return err;
}

DiskLibError
DiskDescriptor_SealContainer(DiskDescriptor *desc, std::string *bytes)
{
   bytes->clear();
   if (desc->containerKeySafe == nullptr) {
      return DISKLIBERR_READ_ONLY;
   }
   std::string text;
   DiskLibError err = DiskDescriptor_FormatText(desc, &text);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskDescriptorContainer c;
   char *adapter = DiskDB_Get(desc->diskDb, "adapterType");
   if (adapter == nullptr) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": no adapter type for the container\n",
                  desc->displayPath);
   }
   memset(c.adapterType, 0, sizeof c.adapterType);
   // The field was zeroed over its 17 bytes, so copying at most 16 leaves it terminated. A longer
   // name is cut, and a missing one gives an empty field rather than a failure.
   strncpy(c.adapterType, adapter != nullptr ? adapter : "", 16);
   free(adapter);
   int32_t hw = 3;
   if (!DiskDB_GetInt(desc->diskDb, "virtualHWVersion", &hw)) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": no hardware version for the container\n",
                  desc->displayPath);
      // Set again so that the result does not depend on what the failed lookup left in hw.
      hw = 3;
   }
   c.virtualHWVersion = (uint32_t)hw;
   c.contentId = desc->contentId;

   CryptoKey *key;
   err = ContainerKey(desc->containerKeySafe, &key);
   if (!DiskLib_IsSuccess(err)) {
      // This return skips the wipe further down, so the clear text is zeroed here.
      memset(text.data(), 0, text.size());
      return err;
   }
   const CryptoKeyedHash *hmac;
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_EncryptWithMAC(key, hmac, reinterpret_cast<const uint8_t *>(text.data()),
                                      text.size(), &sealed, &sealedLength);
   }
   // The key is released and the text wiped before cerr is tested, so one cleanup serves both
   // success and failure.
   CryptoKey_Release(key);
   memset(text.data(), 0, text.size());
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32_t)cerr);
   }
   c.payload.assign(reinterpret_cast<char *>(sealed), sealedLength);
   free(sealed);
   char *safeText = nullptr;
   size_t safeLength = 0;
   KeySafeError kerr = KeySafe_Export(desc->containerKeySafe, &safeText, &safeLength);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
   }
   // Copied up to its NUL and without using safeLength, so no terminator enters the container; the
   // opener adds it back through c_str.
   c.keySafeText = safeText;
   free(safeText);
   return DiskDescriptor_BuildContainer(&c, bytes);
}
