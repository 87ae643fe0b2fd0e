/*
 * keyLocator.cpp --
 *
 *    Key-locator nodes and trees, their text form and their following
 *    (see keyLocator/keyLocator.h). The text form is an exchange format
 *    shared with every program that reads these texts:
 *
 *       URL     = "pelqar:key" "/" locator
 *       locator = type "/" body
 *       direct  : null -> escaped "<PELQAR-EMPTYSTRING>"; rawkey -> key text
 *       indirect: identifier "/" fields separated by "/"
 *       compound: "(" children separated by "," ")"   (list)
 *                 "(" child "," hash name "," Base64 data ")"   (pair)
 *
 *    Every text value is a token: ASCII letters and digits as they are,
 *    any other byte "%" and two lower-case hexadecimal digits.
 */
#include "keyLocator/keyLocator.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "config/preference.h"
#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "crypto/dictCrypto.h"
#include "keyLocator/keyLocatorInt.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/panic.h"

namespace {

const char KEYLOC_SCHEME[] = "pelqar:key";
// The two markers tell a null value from an empty one. They contain none of the separators or
// brackets of the format, so the writer can put them out unescaped.
const char KEYLOC_NULL_MARKER[] = "<PELQAR-NULL>";
const char KEYLOC_EMPTY_MARKER[] = "<PELQAR-EMPTYSTRING>";
// Used for new pairs. The reader takes the hash from the name in the text instead, so changing
// this does not affect pairs that were already exported.
const char KEYLOC_PAIR_HASH[] = "HMAC-SHA-1";
const char KEYLOC_PASS2KEY[] = "PBKDF2-HMAC-SHA-1";
/* The shared default of the "rawkey" wrapping password. */
const char KEYLOC_WRAP_PASSWORD_DEFAULT[] = "{3F2A9C61-7B4E-4D08-A1C5-92E6B07D4F38}";

// Indexed by KeyLocatorType, whose values start at 1; the null entry fills index 0, which
// KeyLocRead uses for "no such type". The order must follow the enumeration, since both writing
// and reading go through this table.
const char *const keyLocTypeNames[] = {nullptr, "null", "rawkey", "phrase", "ldap",
                                       "script", "role", "list", "pair"};
// Indexed by the role number, 0 to KEYLOCATOR_ROLE_SERVER. These names are part of the exchanged
// text.
const char *const keyLocRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

char *
KeyLocDup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

// Overwrites the characters through a volatile pointer, because plain stores to memory about to be
// dropped may be optimized away, and then empties the string. It covers the current length, not
// buffers that the string gave up earlier while growing.
void
KeyLocWipeString(std::string &s)
{
   if (!s.empty()) {
      volatile char *p = &s[0];
      for (size_t i = 0; i < s.size(); i++) {
         p[i] = 0;
      }
   }
   s.clear();
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * Nodes
 *----------------------------------------------------------------------
 */

KeyLocatorError
KeyLocator_Create(KeyLocatorType type, KeyLocator **out)
{
   *out = nullptr;
   // KeyLocator_Destroy frees the node, which has just its type set here; the caller or the
   // wrapper fills in the rest. On failure *out stays null.
   if (type < KEYLOCATOR_TYPE_NULL || type > KEYLOCATOR_TYPE_PAIR) {
      return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
   }
   KeyLocator *l = new (std::nothrow) KeyLocator();
   if (l == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   l->type = type;
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateNull(KeyLocator **out)
{
   return KeyLocator_Create(KEYLOCATOR_TYPE_NULL, out);
}

KeyLocatorError
KeyLocator_CreateList(KeyLocator **out)
{
   return KeyLocator_Create(KEYLOCATOR_TYPE_LIST, out);
}

// The node holds its own clone, which KeyLocator_Destroy releases; the caller still has to release
// key.
KeyLocatorError
KeyLocator_FromKey(CryptoKey *key, KeyLocator **out)
{
   KeyLocatorError err = KeyLocator_Create(KEYLOCATOR_TYPE_RAWKEY, out);
   if (err == KEYLOCATOR_SUCCESS) {
      (*out)->key = CryptoKey_Clone(key);
   }
   return err;
}

/* A new identifier: the Base64 of 8 random bytes (12 characters). */
static char *
KeyLocatorNewIdentifier(void)
{
   // Eight bytes leave a group of two at the end, so the text ends in one "=". That and any "+" or
   // "/" would not fit the text form as they are, but KeyLocWriteToken escapes them, "=" becoming
   // "%3d". The caller frees the result; null means that the random source or the encoding failed.
   uint8_t bytes[8];
   if (Crypto_RandomFill(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   char *id = nullptr;
   if (!Base64_EasyEncode(bytes, sizeof bytes, &id)) {
      id = nullptr;
   }
   memset(bytes, 0, sizeof bytes);
   return id;
}

// The node does not hold the phrase or a key, just the parameters for deriving one: function,
// cipher, rounds and a fresh salt, kept as one text. Two calls with the same cipher thus give
// different locators.
KeyLocatorError
KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **out)
{
   *out = nullptr;
   const CryptoCipher *cipher;
   const CryptoPass2Key *p2k;
   if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoPass2Key_FromString(KEYLOC_PASS2KEY, &p2k) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint8_t salt[16];
   if (Crypto_RandomFill(salt, sizeof salt) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   DictCrypto *dc;
   if (DictCrypto_Create(&dc) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   DictCrypto_SetString(dc, "pass2key", KEYLOC_PASS2KEY);
   DictCrypto_SetString(dc, "cipher", cipherName);
   DictCrypto_SetIntField(dc, "rounds", CRYPTO_PASS2KEY_DEFAULT_ROUNDS);
   DictCrypto_SetBase64Field(dc, "salt", salt, sizeof salt);
   memset(salt, 0, sizeof salt);
   char *params;
   size_t paramsLength;
   CryptoError cerr = DictCrypto_ToText(dc, false, &params, &paramsLength);
   DictCrypto_Destroy(dc);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr == CRYPTO_ERROR_NOMEM ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_ERROR_CRYPTO;
   }
   // The identifier and the parameters are made before the node, so each failure from here on has
   // plain strings to free and *out remains null.
   char *id = KeyLocatorNewIdentifier();
   if (id == nullptr) {
      Util_ZeroFreeString(params);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   KeyLocatorError err = KeyLocator_Create(KEYLOCATOR_TYPE_PHRASE, out);
   if (err != KEYLOCATOR_SUCCESS) {
      free(id);
      Util_ZeroFreeString(params);
      return err;
   }
   (*out)->id = id;
   (*out)->phraseParams = params;
   (*out)->phraseLength = paramsLength;
   return KEYLOCATOR_SUCCESS;
}

// role is stored unchecked. Keep it within 0 to KEYLOCATOR_ROLE_SERVER, as those are the values
// that have a name in the text form.
KeyLocatorError
KeyLocator_CreateLinkToRole(int role, KeyLocator **out)
{
   *out = nullptr;
   char *id = KeyLocatorNewIdentifier();
   if (id == nullptr) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   KeyLocatorError err = KeyLocator_Create(KEYLOCATOR_TYPE_ROLE, out);
   if (err != KEYLOCATOR_SUCCESS) {
      free(id);
      return err;
   }
   (*out)->id = id;
   (*out)->role = role;
   return KEYLOCATOR_SUCCESS;
}

// A pair is data encrypted and authenticated with key, next to a locator that leads to that key.
// The key itself is not stored. child is cloned, so the caller keeps its own tree, and data is
// just read.
KeyLocatorError
KeyLocator_CreatePair(const KeyLocator *child, CryptoKey *key, const uint8_t *data,
                      size_t length, KeyLocator **out)
{
   *out = nullptr;
   const CryptoKeyedHash *hash;
   if (CryptoKeyedHash_FromString(KEYLOC_PAIR_HASH, &hash) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint8_t *cipherText;
   size_t cipherLength;
   CryptoError cerr = CryptoKey_EncryptWithMAC(key, hash, data, length, &cipherText,
                                               &cipherLength);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr == CRYPTO_ERROR_NOMEM ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_ERROR_CRYPTO;
   }
   KeyLocator *copy;
   KeyLocatorError err = KeyLocator_Clone(child, &copy);
   if (err == KEYLOCATOR_SUCCESS) {
      err = KeyLocator_Create(KEYLOCATOR_TYPE_PAIR, out);
      if (err != KEYLOCATOR_SUCCESS) {
         KeyLocator_Destroy(copy);
      }
   }
   // After an earlier failure this stays null and err keeps its value; the next test looks at err
   // first, so that failure is not turned into an out-of-memory result.
   uint8_t *owned = err == KEYLOCATOR_SUCCESS ? static_cast<uint8_t *>(malloc(cipherLength + 1))
                                              : nullptr;
   if (err == KEYLOCATOR_SUCCESS && owned == nullptr) {
      KeyLocator_Destroy(*out);
      *out = nullptr;
      // The copy is not yet attached to the node, so destroying *out does not reach it and it
      // needs its own call.
      KeyLocator_Destroy(copy);
      err = KEYLOCATOR_ERROR_NOMEM;
   }
   if (err != KEYLOCATOR_SUCCESS) {
      Mem_WipeFree(cipherText, cipherLength);
      return err;
   }
   memcpy(owned, cipherText, cipherLength);
   // The extra zero byte is not counted in dataLength, but KeyLocator_Clone copies it and
   // KeyLocator_Destroy wipes it. Whoever fills pair.data must allocate dataLength + 1 bytes.
   owned[cipherLength] = 0;
   Mem_WipeFree(cipherText, cipherLength);
   (*out)->pair.child = copy;
   (*out)->pair.keyedHash = hash;
   (*out)->pair.data = owned;
   (*out)->pair.dataLength = cipherLength;
   return KEYLOCATOR_SUCCESS;
}

// Replaces the identifier and the fields of the node's own type; f->type is not consulted. Old
// strings are freed before the new ones are copied, so f must not point into l, as it does after
// KeyLocator_GetIndirect on the same node.
KeyLocatorError
KeyLocator_SetIndirect(KeyLocator *l, const KeyLocatorIndirect *f)
{
   if (!KeyLocator_IsIndirect(l)) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   free(l->id);
   l->id = KeyLocDup(f->identifier);
   switch (l->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      Util_ZeroFreeString(l->phraseParams);
      l->phraseParams = KeyLocDup(f->phraseParams);
      // The length is taken from the string; the phraseParamsLength that the caller may have set
      // is ignored.
      l->phraseLength = f->phraseParams != nullptr ? strlen(f->phraseParams) : 0;
      break;
   case KEYLOCATOR_TYPE_LDAP:
      free(l->ldap1);
      free(l->ldap2);
      free(l->ldap3);
      l->ldap1 = KeyLocDup(f->ldapFirst);
      l->ldap2 = KeyLocDup(f->ldapSecond);
      l->ldap3 = KeyLocDup(f->ldapThird);
      l->ldapNumber = f->ldapNumber;
      l->ldapFlag = f->ldapFlag;
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      free(l->script1);
      free(l->scriptData);
      l->script1 = KeyLocDup(f->scriptFirst);
      l->scriptData = KeyLocDup(f->scriptData);
      // Unlike phraseLength, this counts the terminating zero: "abc" gives 4, an empty string 1
      // and null 0.
      l->scriptDataLength = f->scriptData != nullptr ? strlen(f->scriptData) + 1 : 0;
      break;
   // Roles end up here, the one indirect type without a case of its own.
   default:
      l->role = f->role;
      break;
   }
   return KEYLOCATOR_SUCCESS;
}

// Copies the whole tree, so the result shares no child or string with l and the two can be
// destroyed in either order. *out is set at the very end and stays null on failure.
KeyLocatorError
KeyLocator_Clone(const KeyLocator *l, KeyLocator **out)
{
   *out = nullptr;
   KeyLocator *c;
   KeyLocatorError err = KeyLocator_Create(l->type, &c);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   // Both nodes release their key when destroyed, so the copy needs a clone and not the same
   // pointer.
   c->key = l->key != nullptr ? CryptoKey_Clone(l->key) : nullptr;
   c->id = KeyLocDup(l->id);
   c->phraseParams = KeyLocDup(l->phraseParams);
   c->phraseLength = l->phraseLength;
   c->ldap1 = KeyLocDup(l->ldap1);
   c->ldap2 = KeyLocDup(l->ldap2);
   c->ldap3 = KeyLocDup(l->ldap3);
   c->ldapNumber = l->ldapNumber;
   c->ldapFlag = l->ldapFlag;
   c->script1 = KeyLocDup(l->script1);
   c->scriptData = KeyLocDup(l->scriptData);
   c->scriptDataLength = l->scriptDataLength;
   c->role = l->role;
   for (const KeyLocator *child : l->children) {
      KeyLocator *cc;
      err = KeyLocator_Clone(child, &cc);
      if (err != KEYLOCATOR_SUCCESS) {
         // Children copied so far are already in c->children, so destroying c frees them as well.
         KeyLocator_Destroy(c);
         return err;
      }
      c->children.push_back(cc);
   }
   if (l->type == KEYLOCATOR_TYPE_PAIR) {
      c->pair.keyedHash = l->pair.keyedHash;
      if (l->pair.child != nullptr) {
         err = KeyLocator_Clone(l->pair.child, &c->pair.child);
         if (err != KEYLOCATOR_SUCCESS) {
            KeyLocator_Destroy(c);
            return err;
         }
      }
      if (l->pair.data != nullptr) {
         c->pair.data = static_cast<uint8_t *>(malloc(l->pair.dataLength + 1));
         if (c->pair.data == nullptr) {
            KeyLocator_Destroy(c);
            return KEYLOCATOR_ERROR_NOMEM;
         }
         // The zero byte after the data is copied along, which relies on the buffer being one byte
         // longer than dataLength.
         memcpy(c->pair.data, l->pair.data, l->pair.dataLength + 1);
         c->pair.dataLength = l->pair.dataLength;
      }
   }
   *out = c;
   return KEYLOCATOR_SUCCESS;
}

// Frees the node with everything below it. Null is accepted, and the call for pair.child relies on
// that in nodes that are not pairs. A child must have been taken out with
// KeyLocator_RemoveFromList if it is to live on.
void
KeyLocator_Destroy(KeyLocator *l)
{
   if (l == nullptr) {
      return;
   }
   CryptoKey_Release(l->key);
   free(l->id);
   Util_ZeroFreeString(l->phraseParams);
   free(l->ldap1);
   free(l->ldap2);
   free(l->ldap3);
   free(l->script1);
   free(l->scriptData);
   for (KeyLocator *child : l->children) {
      KeyLocator_Destroy(child);
   }
   KeyLocator_Destroy(l->pair.child);
   // The length includes the terminating byte, and is 0 when there is no buffer.
   Mem_WipeFree(l->pair.data, l->pair.dataLength + (l->pair.data != nullptr ? 1 : 0));
   delete l;
}

KeyLocatorType
KeyLocator_GetType(const KeyLocator *l)
{
   return l->type;
}

bool
KeyLocator_IsIndirect(const KeyLocator *l)
{
   // The range test depends on phrase, ldap, script and role being neighbours in the enumeration.
   // A type added between them would count as indirect here.
   return l->type >= KEYLOCATOR_TYPE_PHRASE && l->type <= KEYLOCATOR_TYPE_ROLE;
}

KeyLocatorError
KeyLocator_GetKey(const KeyLocator *l, CryptoKey **key)
{
   *key = nullptr;
   if (l->type != KEYLOCATOR_TYPE_RAWKEY) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   // A rawkey node can exist without a key, since KeyLocator_Create sets just the type.
   if (l->key == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   *key = CryptoKey_Clone(l->key);
   return KEYLOCATOR_SUCCESS;
}

// The strings in f are borrowed from the node: do not free them, and do not use them after the
// node is changed or destroyed. f is reset even when the result is false.
bool
KeyLocator_GetIndirect(const KeyLocator *l, KeyLocatorIndirect *f)
{
   *f = KeyLocatorIndirect();
   if (!KeyLocator_IsIndirect(l)) {
      return false;
   }
   f->type = l->type;
   f->identifier = l->id;
   f->phraseParams = l->phraseParams;
   f->phraseParamsLength = l->phraseLength;
   f->ldapFirst = l->ldap1;
   f->ldapSecond = l->ldap2;
   f->ldapNumber = l->ldapNumber;
   f->ldapFlag = l->ldapFlag;
   f->ldapThird = l->ldap3;
   f->scriptFirst = l->script1;
   f->scriptData = l->scriptData;
   f->scriptDataLength = l->scriptDataLength;
   f->role = l->role;
   return true;
}

// On success the list owns child and destroys it with itself. On false the caller still owns it.
// The same holds for KeyLocator_PrependToList.
bool
KeyLocator_AppendToList(KeyLocator *list, KeyLocator *child)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return false;
   }
   list->children.push_back(child);
   return true;
}

bool
KeyLocator_PrependToList(KeyLocator *list, KeyLocator *child)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return false;
   }
   list->children.insert(list->children.begin(), child);
   return true;
}

// Matches by address, not by content. The child is taken out but not destroyed, so it belongs to
// the caller again.
bool
KeyLocator_RemoveFromList(KeyLocator *list, KeyLocator *child)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return false;
   }
   for (auto it = list->children.begin(); it != list->children.end(); ++it) {
      if (*it == child) {
         list->children.erase(it);
         return true;
      }
   }
   return false;
}

bool
KeyLocator_IsEmptyList(const KeyLocator *l)
{
   return l->type == KEYLOCATOR_TYPE_LIST && l->children.empty();
}

KeyLocator *
KeyLocator_FirstChild(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST && !list->children.empty() ? list->children[0]
                                                                         : nullptr;
}

KeyLocator *
KeyLocator_NextChild(const KeyLocator *list, const KeyLocator *child)
{
   // Looks child up from the start on each call. Null comes back for the last child, for one not
   // in the list and for an empty list; writing i + 1 < size avoids the wrap that size - 1 would
   // have at 0. To remove while walking, fetch the next child first.
   for (size_t i = 0; i + 1 < list->children.size(); i++) {
      if (list->children[i] == child) {
         return list->children[i + 1];
      }
   }
   return nullptr;
}

// Points into the node, so changes through it change the node, and it is valid as long as the node
// is.
KeyLocatorPair *
KeyLocator_GetPair(KeyLocator *l)
{
   return l->type == KEYLOCATOR_TYPE_PAIR ? &l->pair : nullptr;
}

KeyLocatorError
KeyLocatorPhraseGetCipher(const KeyLocator *l, char **cipherName)
{
   *cipherName = nullptr;
   if (l->type != KEYLOCATOR_TYPE_PHRASE) {
      Log_Message("%s: locator of type %d is not a phrase\n", "KeyLocatorPhraseGetCipher",
                  (int)l->type);
      return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
   }
   DictCrypto *dc;
   // The parameters are parsed anew from the stored text on each call; a node whose text is absent
   // or does not parse gives the crypto error.
   if (l->phraseParams == nullptr ||
       DictCrypto_FromText(l->phraseParams, l->phraseLength, &dc) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   const char *cipher = DictCrypto_FindField(dc, "cipher");
   KeyLocatorError err = KEYLOCATOR_ERROR_CRYPTO;
   // A missing field is recognized by the address of the sentinel, not by its content. A found
   // name is duplicated before dc is destroyed, and the caller frees it.
   if (cipher != DictCrypto_AbsentValue) {
      *cipherName = strdup(cipher);
      err = *cipherName != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
   }
   DictCrypto_Destroy(dc);
   return err;
}

// Releases the locator tree, the buffer and the record itself. The last two go through free, so
// they must come from malloc.
void
KeyLocator_FreeWithData(KeyLocatorWithData *record)
{
   if (record == nullptr) {
      return;
   }
   KeyLocator_Destroy(record->locator);
   free(record->buffer);
   free(record);
}

/*
 *----------------------------------------------------------------------
 * Writing the text form
 *----------------------------------------------------------------------
 */

char *
KeyLocatorWrapPassword(void)
{
   // Writing and reading a rawkey both ask here, so a key text can be read back just where the
   // preference has the value it had at export. The caller wipes and frees the result.
   return Preference_GetStringDup("keyLocator.wrapPassword", KEYLOC_WRAP_PASSWORD_DEFAULT);
}

namespace {

// Appends one value and then sep. Since "/", ",", "(", ")" and "%" are escaped, the reader can
// split the text before decoding it: "a-b" becomes "a%2db" and "x/y" becomes "x%2fy". An empty
// value must be written as its marker because the reader refuses a token of no length.
void
KeyLocWriteToken(std::string &out, const char *bytes, size_t length, const char *sep)
{
   static const char hex[] = "0123456789abcdef";
   if (bytes == nullptr) {
      out += KEYLOC_NULL_MARKER;
   } else if (length == 0) {
      out += KEYLOC_EMPTY_MARKER;
   } else {
      for (size_t i = 0; i < length; i++) {
         unsigned char c = (unsigned char)bytes[i];
         // isascii comes first so that bytes from 0x80 up are escaped whatever the locale says
         // about letters. The unsigned type keeps hex[c >> 4] in range for them.
         if (isascii(c) && isalnum(c)) {
            out += (char)c;
         } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
         }
      }
   }
   out += sep;
}

void
KeyLocWriteText(std::string &out, const char *text, const char *sep)
{
   KeyLocWriteToken(out, text, text != nullptr ? strlen(text) : 0, sep);
}

// Appends type, "/" and body, calling itself for the children of lists and pairs. On an error out
// keeps what was written so far, so the caller has to discard it.
KeyLocatorError
KeyLocWrite(std::string &out, const KeyLocator *l)
{
   if (l->type >= KEYLOCATOR_TYPE_NULL && l->type <= KEYLOCATOR_TYPE_PAIR) {
      KeyLocWriteText(out, keyLocTypeNames[l->type], "/");
   } else {
      KeyLocWriteToken(out, nullptr, 0, "/");
   }
   switch (l->type) {
   case KEYLOCATOR_TYPE_NULL:
      // The marker goes through the escaping here, giving "%3cPELQAR%2dEMPTYSTRING%3e", while an
      // empty value elsewhere gets it bare. KeyLocReadToken looks for the marker after decoding
      // and so takes both forms.
      KeyLocWriteText(out, KEYLOC_EMPTY_MARKER, "");
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_RAWKEY: {
      if (l->key == nullptr) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      // The key does not appear in clear: its text is wrapped under the shared password, which is
      // wiped right after use.
      char *password = KeyLocatorWrapPassword();
      char *text;
      size_t length;
      CryptoError cerr = CryptoKey_Export(l->key, password, &text, &length);
      Util_ZeroFreeString(password);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      KeyLocWriteToken(out, text, length, "");
      Mem_WipeFree(text, length);
      return KEYLOCATOR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_PHRASE:
      KeyLocWriteText(out, l->id, "/");
      KeyLocWriteToken(out, l->phraseParams, l->phraseLength, "");
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_LDAP: {
      KeyLocWriteText(out, l->id, "/");
      KeyLocWriteText(out, l->ldap1, "/");
      KeyLocWriteText(out, l->ldap2, "/");
      std::string number = std::to_string(l->ldapNumber);
      KeyLocWriteText(out, number.c_str(), "/");
      KeyLocWriteText(out, l->ldapFlag ? "TRUE" : "FALSE", "/");
      KeyLocWriteText(out, l->ldap3, "");
      return KEYLOCATOR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_SCRIPT:
      KeyLocWriteText(out, l->id, "/");
      KeyLocWriteText(out, l->script1, "/");
      // The length includes the terminating zero, so "abc" is written as "abc%00" and an empty
      // script value as "%00", not as the empty marker.
      KeyLocWriteToken(out, l->scriptData, l->scriptData != nullptr ? l->scriptDataLength : 0,
                       "");
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_ROLE:
      KeyLocWriteText(out, l->id, "/");
      KeyLocWriteText(out,
                      l->role >= 0 && l->role <= KEYLOCATOR_ROLE_SERVER ? keyLocRoleNames[l->role]
                                                                        : nullptr,
                      "");
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_LIST: {
      out += '(';
      for (size_t i = 0; i < l->children.size(); i++) {
         if (i > 0) {
            out += ',';
         }
         KeyLocatorError err = KeyLocWrite(out, l->children[i]);
         if (err != KEYLOCATOR_SUCCESS) {
            return err;
         }
      }
      out += ')';
      return KEYLOCATOR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      // Both are needed to read the pair back, so an incomplete node is refused before anything of
      // its body is written.
      if (l->pair.keyedHash == nullptr || l->pair.child == nullptr) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      out += '(';
      KeyLocatorError err = KeyLocWrite(out, l->pair.child);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      out += ',';
      KeyLocWriteText(out, CryptoKeyedHash_GetName(l->pair.keyedHash), ",");
      char *b64;
      if (!Base64_EasyEncode(l->pair.data, l->pair.dataLength, &b64)) {
         return KEYLOCATOR_ERROR_NOMEM;
      }
      // Base64 may contain "+", "/" and "=", which are escaped like any other value.
      KeyLocWriteText(out, b64, "");
      free(b64);
      out += ')';
      return KEYLOCATOR_SUCCESS;
   }
   }
   // Reached for a type outside the enumeration, which the switch has no case for.
   Panic("%s: bad key locator type %d\n", "KeyLocatorWrite", (int)l->type);
}

}  // namespace

// The caller frees *text, which is null on any error. The working string is wiped on both paths
// because it can hold a wrapped key. A role locator reads, for example,
// "pelqar:key/role/<identifier>/server", with the identifier escaped.
KeyLocatorError
KeyLocator_Export(const KeyLocator *l, char **text)
{
   *text = nullptr;
   std::string out = KEYLOC_SCHEME;
   out += '/';
   KeyLocatorError err = KeyLocWrite(out, l);
   if (err == KEYLOCATOR_SUCCESS) {
      *text = strdup(out.c_str());
      if (*text == nullptr) {
         err = KEYLOCATOR_ERROR_NOMEM;
      }
   }
   KeyLocWipeString(out);
   return err;
}

/*
 *----------------------------------------------------------------------
 * Reading the text form
 *----------------------------------------------------------------------
 */

namespace {

/* A decoded token: null (the null marker) or bytes. Wipes itself. */
struct KeyLocToken {
   // Set when the null marker was read and not reset by a further read, so each field that may be
   // null gets a token object of its own.
   bool isNull = false;
   std::string bytes;
   ~KeyLocToken() { KeyLocWipeString(bytes); }
   const char *c_str() const { return isNull ? nullptr : bytes.c_str(); }
};

/* A cursor over one group (or the whole text): [p, end). */
struct KeyLocCursor {
   // Both pointers refer to the caller's text, which must outlive the cursor. Reading moves p
   // forward up to end.
   const char *p;
   const char *end;
};

// Reads up to sep or the end of the group, decodes the token and steps over the separator. The
// cursor moves on success alone. Bytes other than "%" are taken as they stand, so unescaped input
// such as the scheme with its ":" is accepted.
bool
KeyLocReadToken(KeyLocCursor &c, char sep, bool nullAllowed, KeyLocToken &tok)
{
   if (c.p >= c.end) {
      return false;
   }
   const char *stop = c.p;
   while (stop < c.end && *stop != sep) {
      stop++;
   }
   // Nothing between two separators is an error; an empty value has to come as its marker.
   if (stop == c.p) {
      return false;
   }
   tok.bytes.clear();
   for (const char *q = c.p; q < stop; q++) {
      if (*q == '%') {
         // The "%" and both digits must lie before the separator: "%4" at the end leaves 2
         // characters and is refused. "%2d" gives 2 * 16 + 13 = 45, which is "-".
         if (stop - q < 3) {
            return false;
         }
         int hi = KeyLocatorHexDigit(q[1]);
         int lo = KeyLocatorHexDigit(q[2]);
         if (hi < 0 || lo < 0) {
            return false;
         }
         tok.bytes += (char)(hi * 16 + lo);
         q += 2;
      } else {
         tok.bytes += *q;
      }
   }
   // strcasecmp stops at a zero byte, which "%00" can put into a token. The size comparison keeps
   // a marker followed by such a byte from counting as the marker.
   if (strcasecmp(tok.bytes.c_str(), KEYLOC_NULL_MARKER) == 0 &&
       tok.bytes.size() == strlen(KEYLOC_NULL_MARKER)) {
      if (!nullAllowed) {
         return false;
      }
      KeyLocWipeString(tok.bytes);
      tok.isNull = true;
   } else if (tok.bytes.size() == strlen(KEYLOC_EMPTY_MARKER) &&
              strcasecmp(tok.bytes.c_str(), KEYLOC_EMPTY_MARKER) == 0) {
      KeyLocWipeString(tok.bytes);
   }
   c.p = stop;
   if (c.p < c.end && *c.p == sep) {
      c.p++;
   }
   return true;
}

/* Reads a "(...)" group into inner; then the end or the separator must follow. */
bool
KeyLocReadGroup(KeyLocCursor &c, char sep, KeyLocCursor &inner)
{
   if (c.p >= c.end || *c.p != '(') {
      return false;
   }
   // Brackets inside values are escaped, so counting the bare ones finds the matching end. With
   // separator ",", the text "(a(b)c),d" gives the inner part "a(b)c" and leaves the cursor at
   // "d".
   int depth = 0;
   const char *q = c.p;
   for (; q < c.end; q++) {
      if (*q == '(') {
         depth++;
      } else if (*q == ')') {
         if (--depth == 0) {
            break;
         }
      }
   }
   if (q >= c.end) {
      return false;
   }
   inner.p = c.p + 1;
   inner.end = q;
   q++;
   // After the closing bracket the group must end or the separator follow; "(a)b" is refused.
   if (q < c.end && *q != sep) {
      return false;
   }
   c.p = q < c.end ? q + 1 : q;
   return true;
}

KeyLocatorError KeyLocRead(KeyLocCursor &c, bool top, KeyLocator **out);

// Fills l according to its type. On an error l may be partly filled; it is not freed here, since
// KeyLocRead destroys it. sep is what ends the whole locator: "/" at the top, "," inside a list or
// pair.
KeyLocatorError
KeyLocReadBody(KeyLocCursor &c, char sep, KeyLocator *l)
{
   KeyLocToken tok;
   switch (l->type) {
   case KEYLOCATOR_TYPE_NULL:
      // The body must decode to nothing, which is what KeyLocReadToken makes of the empty marker.
      if (!KeyLocReadToken(c, sep, false, tok) || !tok.bytes.empty()) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_RAWKEY: {
      if (!KeyLocReadToken(c, sep, false, tok)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      char *password = KeyLocatorWrapPassword();
      CryptoError cerr = CryptoKey_Import(tok.bytes.c_str(), tok.bytes.size(), password, &l->key);
      Util_ZeroFreeString(password);
      return cerr == CRYPTO_ERROR_SUCCESS ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_CRYPTO;
   }
   case KEYLOCATOR_TYPE_LIST:
   case KEYLOCATOR_TYPE_PAIR: {
      KeyLocCursor inner;
      if (!KeyLocReadGroup(c, sep, inner)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      if (l->type == KEYLOCATOR_TYPE_LIST) {
         // Each child consumes the comma after it, so the loop ends when the group is used up;
         // "()" gives an empty list. Children read before an error are already in l and are freed
         // with it.
         while (inner.p < inner.end) {
            KeyLocator *child;
            KeyLocatorError err = KeyLocRead(inner, false, &child);
            if (err != KEYLOCATOR_SUCCESS) {
               return err;
            }
            l->children.push_back(child);
         }
         return KEYLOCATOR_SUCCESS;
      }
      KeyLocatorError err = KeyLocRead(inner, false, &l->pair.child);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      if (!KeyLocReadToken(inner, ',', false, tok)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      if (CryptoKeyedHash_FromString(tok.bytes.c_str(), &l->pair.keyedHash) !=
          CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      KeyLocToken data;
      // inner ends before the closing bracket, and a bracket within the data would be escaped, so
      // this separator does not occur and the token runs to the end of the group.
      if (!KeyLocReadToken(inner, ')', false, data)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      uint8_t *bytes;
      size_t length;
      if (!Base64_DecodeAlloc(data.bytes.c_str(), &bytes, &length)) {
         return KEYLOCATOR_ERROR_NOMEM;
      }
      // Copied into a buffer one byte longer, so that the layout is the one KeyLocator_Clone and
      // KeyLocator_Destroy expect.
      l->pair.data = static_cast<uint8_t *>(malloc(length + 1));
      if (l->pair.data == nullptr) {
         Mem_WipeFree(bytes, length);
         return KEYLOCATOR_ERROR_NOMEM;
      }
      if (length > 0) {
         memcpy(l->pair.data, bytes, length);
      }
      l->pair.data[length] = 0;
      l->pair.dataLength = length;
      Mem_WipeFree(bytes, length);
      return KEYLOCATOR_SUCCESS;
   }
   default:
      break;
   }

   /* Indirect: the identifier, then the fields of the type. */
   if (!KeyLocReadToken(c, '/', false, tok)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
   }
   l->id = strdup(tok.bytes.c_str());
   // Fields before the last end at "/", the last one at sep. Inside a list this keeps the final
   // field from running into the next child.
   KeyLocToken a, b, n, f, t;
   switch (l->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      if (!KeyLocReadToken(c, sep, false, a)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      l->phraseParams = strdup(a.bytes.c_str());
      l->phraseLength = strlen(l->phraseParams);
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_LDAP:
      // The first two strings may be null; the null marker in any other field makes the locator
      // invalid.
      if (!KeyLocReadToken(c, '/', true, a) || !KeyLocReadToken(c, '/', true, b) ||
          !KeyLocReadToken(c, '/', false, n) || !KeyLocReadToken(c, '/', false, f) ||
          !KeyLocReadToken(c, sep, false, t)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      if (strcasecmp(f.bytes.c_str(), "TRUE") == 0) {
         l->ldapFlag = true;
      } else if (strcasecmp(f.bytes.c_str(), "FALSE") == 0) {
         l->ldapFlag = false;
      } else {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      l->ldap1 = KeyLocDup(a.c_str());
      l->ldap2 = KeyLocDup(b.c_str());
      l->ldapNumber = atoi(n.bytes.c_str());
      l->ldap3 = strdup(t.bytes.c_str());
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_SCRIPT:
      if (!KeyLocReadToken(c, '/', false, a) || !KeyLocReadToken(c, sep, false, b)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      l->script1 = strdup(a.bytes.c_str());
      l->scriptData = strdup(b.bytes.c_str());
      // The decoded "%00" ends the copy made by strdup and is counted again here: "abc%00" gives
      // the string "abc" and length 4, as before the export.
      l->scriptDataLength = strlen(l->scriptData) + 1;
      return KEYLOCATOR_SUCCESS;
   default:
      if (!KeyLocReadToken(c, sep, false, a)) {
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      // Names are compared without regard to case, and the index found is the role number. An
      // unknown name is an error, not a default.
      for (int r = 0; r <= KEYLOCATOR_ROLE_SERVER; r++) {
         if (strcasecmp(a.bytes.c_str(), keyLocRoleNames[r]) == 0) {
            l->role = r;
            return KEYLOCATOR_SUCCESS;
         }
      }
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
   }
}

KeyLocatorError
KeyLocRead(KeyLocCursor &c, bool top, KeyLocator **out)
{
   *out = nullptr;
   KeyLocToken name;
   if (!KeyLocReadToken(c, '/', false, name)) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
   }
   // 0 is no valid type and stands for "not found". Type names, like the scheme, match in any
   // case.
   int type = 0;
   for (int t = KEYLOCATOR_TYPE_NULL; t <= KEYLOCATOR_TYPE_PAIR; t++) {
      if (strcasecmp(name.bytes.c_str(), keyLocTypeNames[t]) == 0) {
         type = t;
      }
   }
   if (type == 0) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
   }
   KeyLocator *l;
   KeyLocatorError err = KeyLocator_Create((KeyLocatorType)type, &l);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   err = KeyLocReadBody(c, top ? '/' : ',', l);
   // The one place where a partly read node is freed, including children and strings that
   // KeyLocReadBody had already attached.
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(l);
      return err;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

}  // namespace

// Checks the scheme and reads one locator after it. The caller destroys the result; *out is null
// on any error, a null text included.
KeyLocatorError
KeyLocator_Import(const char *text, KeyLocator **out)
{
   *out = nullptr;
   if (text == nullptr) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
   }
   KeyLocCursor c = {text, text + strlen(text)};
   KeyLocToken scheme;
   if (!KeyLocReadToken(c, '/', false, scheme) ||
       strcasecmp(scheme.bytes.c_str(), KEYLOC_SCHEME) != 0) {
      return KEYLOCATOR_ERROR_BAD_LOCATOR;
   }
   return KeyLocRead(c, true, out);
}

// Indexed by KeyLocatorError, so entries must keep the order of the enumeration. Each text is a
// message identifier in brackets followed by the English wording.
static const char *const keyLocatorMsgTexts[] = {
   "@&!*@*@(msg.keyLocator.success)The operation completed successfully.",
   "@&!*@*@(msg.keyLocator.nomem)Memory exhausted.",
   "@&!*@*@(msg.keyLocator.unknown)Unknown error.",
   "@&!*@*@(msg.keyLocator.cacheNotEnabled)Key locator cache not enabled.",
   "@&!*@*@(msg.keyLocator.cacheCollision)Collision in key locator cache.",
   "@&!*@*@(msg.keyLocator.badCache)Exported cache is bad.",
   "@&!*@*@(msg.keyLocator.wrongType)Key locator is of the wrong type.",
   "@&!*@*@(msg.keyLocator.badLocator)Exported key locator is invalid.",
   "@&!*@*@(msg.keyLocator.illegalType)Illegal locator type.",
   "@&!*@*@(msg.keyLocator.buildURL)Invalid element building URL.",
   "@&!*@*@(msg.keyLocator.crypto)Crypto operation failed.",
   "@&!*@*@(msg.keyLocator.notInitialized)KeyLocator module not initialized.",
   "@&!*@*@(msg.keyLocator.nullCallback)NULL callback prevents locator follow.",
};

const char *
KeyLocator_ErrorMsg(KeyLocatorError code)
{
   // The upper bound is the last code that has a text; a code added after it needs both a table
   // entry and a new bound here.
   if (code < 0 || code > KEYLOCATOR_ERROR_NULL_CALLBACK) {
      return "@&!*@*@(msg.keyLocator.unrecognized)Unrecognized key locator error.";
   }
   return keyLocatorMsgTexts[code];
}

const char *
KeyLocatorError_ToString(KeyLocatorError code)
{
   const char *text = KeyLocator_ErrorMsg(code);
   // Skips the identifier by going past the first ")": from the text for nomem it returns "Memory
   // exhausted.". Each message must keep its bracketed part, or strchr finds nothing. The result
   // points into constant text and is not to be freed.
   return strchr(text, ')') + 1;
}
