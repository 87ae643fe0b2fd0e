/*
 * viriKeys_test.cpp --
 *
 *    The host services' keys: the look-up callback over the locator kinds
 *    (only the obfuscation role of a managed machine with its key file
 *    gives a key, one that opens as a locator), the data-file and parent
 *    keys of a configuration state with and without values, the disk
 *    parameters of its state (a disk made with them opens only with the
 *    machine's key), and the context's key ring exported into a machine's
 *    tree and imported back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriKeysTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      Manage("config.version = \"8\"\nvirtualHW.version = \"7\"\n");
   }

   /* A new random key's locator text. */
   static std::string RawKeyText(CryptoKey **keyOut = nullptr)
   {
      CryptoKey *key = nullptr;
      EXPECT_TRUE(ObfuscationKey_Generate(&key));
      KeyLocator *locator = nullptr;
      EXPECT_EQ(KeyLocator_FromKey(key, &locator), KEYLOCATOR_SUCCESS);
      char *text = nullptr;
      EXPECT_EQ(KeyLocator_Export(locator, &text), KEYLOCATOR_SUCCESS);
      std::string out = text != nullptr ? text : "";
      free(text);
      KeyLocator_Destroy(locator);
      if (keyOut != nullptr) {
         *keyOut = key;
      } else {
         CryptoKey_Release(key);
      }
      return out;
   }

};

TEST_F(ViriKeysTest, TheCallbackGivesOnlyTheObfuscationKey)
{
   struct {
      KeyLocatorType type;
      int role;
      const char *line;
   } cases[] = {
      {KEYLOCATOR_TYPE_PHRASE, 0, "Old password keyLocator encountered."},
      {KEYLOCATOR_TYPE_LDAP, 0, "Old LDAP keyLocator encountered."},
      {KEYLOCATOR_TYPE_SCRIPT, 0, "Old script keyLocator encountered."},
      {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_ROLE_SERVER, "Sorvane \"server\" keyLocator encountered."},
      {KEYLOCATOR_TYPE_ROLE, 2, "Unsupported role 2 seen"},
      {KEYLOCATOR_TYPE_RAWKEY, 0, "Unsupported key type 2 seen"},
      /* No key file beside the machine: no key, and the machine says which kind it lacked. */
      {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_ROLE_OBFUSCATION, "Failed to get obfuscation key: "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      KeyLocatorIndirect locator = {};
      locator.type = c.type;
      locator.role = c.role;
      uint8_t *answer = reinterpret_cast<uint8_t *>(1);
      size_t length = 7;
      LogCapture log;
      EXPECT_FALSE(VIRIKeyLocatorCallback(viri->keyRing, Entry(), &locator, &answer, &length));
      EXPECT_EQ(answer, nullptr);
      EXPECT_EQ(length, 0u);
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
   }
   EXPECT_STREQ(Entry()->missingKey, "role");

   /* With the key file beside the machine's policy file: the key as a locator text. */
   CryptoKey *key = nullptr;
   ASSERT_TRUE(ObfuscationKey_Generate(&key));
   ASSERT_TRUE(ObfuscationKeyFile_Write(root_->path("vm.pqpl").c_str(), key));
   KeyLocatorIndirect role = {};
   role.type = KEYLOCATOR_TYPE_ROLE;
   role.role = KEYLOCATOR_ROLE_OBFUSCATION;
   uint8_t *answer = nullptr;
   size_t length = 0;
   ASSERT_TRUE(VIRIKeyLocatorCallback(viri->keyRing, Entry(), &role, &answer, &length));
   EXPECT_EQ(Entry()->missingKey, nullptr);
   std::string text(reinterpret_cast<char *>(answer), length);
   free(answer);
   EXPECT_EQ(text.rfind("pelqar:key/rawkey/", 0), 0u) << text;
   KeyLocator *parsed = nullptr;
   ASSERT_EQ(KeyLocator_Import(text.c_str(), &parsed), KEYLOCATOR_SUCCESS);
   CryptoKey *found = nullptr;
   ASSERT_EQ(KeyLocator_GetKey(parsed, &found), KEYLOCATOR_SUCCESS);
   const uint8_t *a = nullptr, *b = nullptr;
   size_t la = 0, lb = 0;
   CryptoKey_GetBytes(key, &a, &la);
   CryptoKey_GetBytes(found, &b, &lb);
   ASSERT_EQ(la, lb);
   EXPECT_EQ(memcmp(a, b, la), 0);
   CryptoKey_Release(found);
   CryptoKey_Release(key);
   KeyLocator_Destroy(parsed);

   /* The context's ring has no machine: still no key there. */
   answer = nullptr;
   EXPECT_FALSE(VIRIKeyLocatorCallback(viri->keyRing, nullptr, &role, &answer, &length));
}

TEST_F(ViriKeysTest, DataFileAndParentKeysWithAndWithoutValues)
{
   KeyLocator *locator = reinterpret_cast<KeyLocator *>(1);
   KeySafeUserRing *cache = reinterpret_cast<KeySafeUserRing *>(1);
   EXPECT_EQ(VIRIGetDataFileKey(reader, vm.c_str(), &locator, &cache), 0);
   EXPECT_EQ(locator, nullptr);
   EXPECT_EQ(cache, nullptr);
   EXPECT_EQ(VIRIGetDataFileKey(reader, vm.c_str(), nullptr, nullptr), VMDB_E_FAIL);
   KeySafeUserRing *parents = nullptr, *all = nullptr;
   EXPECT_EQ(VIRIGetParentDataFileKeys(reader, vm.c_str(), &parents, &all), 0);
   EXPECT_EQ(parents, nullptr);
   EXPECT_EQ(all, nullptr);

   /* A data-file key: its locator and a cache of one key; without parents that is all. */
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/dataFileKey").c_str(), RawKeyText().c_str()),
             0);
   ASSERT_EQ(VIRIGetDataFileKey(reader, vm.c_str(), &locator, &cache), 0);
   ASSERT_NE(locator, nullptr);
   EXPECT_EQ(KeyLocator_GetType(locator), KEYLOCATOR_TYPE_RAWKEY);
   ASSERT_NE(cache, nullptr);
   EXPECT_EQ(KeySafeUserRing_GetCount(cache), 1);
   KeyLocator_Destroy(locator);
   KeySafeUserRing_Destroy(cache);
   ASSERT_EQ(VIRIGetParentDataFileKeys(reader, vm.c_str(), &parents, &all), 0);
   EXPECT_EQ(parents, nullptr);
   ASSERT_NE(all, nullptr);
   EXPECT_EQ(KeySafeUserRing_GetCount(all), 1);
   KeySafeUserRing_Destroy(all);

   /* Parents of two keys: all keys are the three. */
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   for (int i = 0; i < 2; i++) {
      CryptoKey *key = nullptr;
      RawKeyText(&key);
      ASSERT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      CryptoKey_Release(key);
   }
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafeUserRing_Export(ring, false, &text, &length), 0);
   KeySafeUserRing_Destroy(ring);
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/parentDataFileKeys").c_str(), text), 0);
   free(text);
   ASSERT_EQ(VIRIGetParentDataFileKeys(reader, vm.c_str(), &parents, &all), 0);
   ASSERT_NE(parents, nullptr);
   ASSERT_NE(all, nullptr);
   EXPECT_EQ(KeySafeUserRing_GetCount(parents), 2);
   EXPECT_EQ(KeySafeUserRing_GetCount(all), 3);
   KeySafeUserRing_Destroy(parents);
   KeySafeUserRing_Destroy(all);

   /* Malformed key texts: -1. */
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/dataFileKey").c_str(), "pelqar:key/junk"), 0);
   EXPECT_EQ(VIRIGetDataFileKey(reader, vm.c_str(), &locator, &cache), VMDB_E_FAIL);
   EXPECT_EQ(locator, nullptr);
   EXPECT_EQ(cache, nullptr);
}

TEST_F(ViriKeysTest, DiskCryptoParamsFollowTheStateAndTheDataFileKey)
{
   ASSERT_TRUE(DiskLib_Init());
   const std::string key = RawKeyText();
   struct Case {
      const char *state;   /* NULL: none published */
      bool dataKey;
      bool encrypted, hasDataKey;
   };
   const Case cases[] = {
      {nullptr, true, false, false},   /* without a state nothing is looked at */
      {"none", false, false, false},
      {"obfuscated", false, false, false},
      {"encrypted", false, true, false},
      {"ENCRYPTED", true, true, true},
      {"encryptedObfuscated", true, true, true},
      {"none", true, false, true},
      {"unheard-of", false, false, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.state != nullptr ? c.state : "(no state)") +
                   (c.dataKey ? " with a data-file key" : ""));
      ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
      Vmdb_Unset(reader, (vm + "qor/cfgState/val/cryptoState").c_str());
      Vmdb_Unset(reader, (vm + "qor/cfgState/val/dataFileKey").c_str());
      if (c.state != nullptr) {
         ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/cryptoState").c_str(), c.state), 0);
      }
      if (c.dataKey) {
         ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/dataFileKey").c_str(), key.c_str()), 0);
      }
      ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
      bool encrypted = true, hasDataKey = true;
      DiskLibOpParams *op = reinterpret_cast<DiskLibOpParams *>(1);
      KeyLocator *locator = reinterpret_cast<KeyLocator *>(1);
      KeySafeUserRing *cache = reinterpret_cast<KeySafeUserRing *>(1);
      ASSERT_EQ(VIRIGetDiskCryptoParams(reader, vm.c_str(), &encrypted, &hasDataKey, &op, &locator,
                                        &cache),
                0);
      EXPECT_EQ(encrypted, c.encrypted);
      EXPECT_EQ(hasDataKey, c.hasDataKey);
      EXPECT_EQ(locator != nullptr, c.hasDataKey);
      if (!c.encrypted && !c.hasDataKey) {
         EXPECT_EQ(op, nullptr);
         continue;
      }
      ASSERT_NE(op, nullptr);
      EXPECT_TRUE(op->encrypt);
      EXPECT_EQ(op->keyCache, cache);
      if (c.hasDataKey) {
         /* A disk made with the parameters opens with the machine's key and not without it. */
         std::string disk = root_->path("new" + std::to_string(n++) + ".pqdk");
         DiskLibCreateParams p = {};
         p.adapter = 1;
         p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
         p.path = disk.c_str();
         p.capacity = 2048;
         p.opParams = op;
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
         DiskLibHandle *h = nullptr;
         {
            LogCapture quiet;
            EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(disk.c_str(), 0, nullptr, &h)));
         }
         ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, cache, &h), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      DiskLib_FreeOpParams(op);
      KeyLocator_Destroy(locator);
      if (cache != nullptr) {
         KeySafeUserRing_Destroy(cache);
      }
   }

   /* Parameters that cannot be made (a cipher option naming none) hand out nothing: -7. */
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/cryptoState").c_str(), "encrypted"), 0);
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/dataFileKey").c_str(), key.c_str()), 0);
   DiskLibOptions *options = DiskLib_Options();
   const char *cipherName = options->cipherName;
   options->cipherName = "NO-SUCH-CIPHER";
   bool encrypted = true, hasDataKey = true;
   DiskLibOpParams *op = nullptr;
   KeyLocator *locator = nullptr;
   KeySafeUserRing *cache = nullptr;
   {
      LogCapture quiet;
      EXPECT_EQ(VIRIGetDiskCryptoParams(reader, vm.c_str(), &encrypted, &hasDataKey, &op, &locator,
                                        &cache),
                VMDB_E_NO_MEMORY);
   }
   options->cipherName = cipherName;
   EXPECT_FALSE(encrypted);
   EXPECT_FALSE(hasDataKey);
   EXPECT_EQ(op, nullptr);
   EXPECT_EQ(locator, nullptr);
   EXPECT_EQ(cache, nullptr);

   /* A data-file key that does not parse: -1, nothing handed out. */
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/cfgState/val/dataFileKey").c_str(), "pelqar:key/junk"), 0);
   EXPECT_EQ(VIRIGetDiskCryptoParams(reader, vm.c_str(), &encrypted, &hasDataKey, &op, &locator,
                                     &cache),
             VMDB_E_FAIL);
   EXPECT_EQ(op, nullptr);
   EXPECT_EQ(cache, nullptr);
}

TEST_F(ViriKeysTest, TheKeyRingIsExportedAndImported)
{
   KeyLocatorState *ring = nullptr;
   ASSERT_EQ(VIRILoadKeyLocatorCache(reader, vm.c_str(), &ring), 0);
   ASSERT_NE(ring, nullptr);
   EXPECT_EQ(KeyLocatorCacheLookup(ring, true, "disk-one"), nullptr);
   KeyLocator_FreeState(ring);

   CryptoKey *key = nullptr;
   RawKeyText(&key);
   ASSERT_EQ(KeyLocatorCacheAdd(viri->keyRing, true, "disk-one", key), KEYLOCATOR_SUCCESS);
   CryptoKey_Release(key);
   ASSERT_EQ(VIRISaveKeyLocatorCache(reader, Entry()), 0);
   EXPECT_NE(Get(vm + "keyLocatorCache"), "");
   ASSERT_EQ(VIRILoadKeyLocatorCache(reader, vm.c_str(), &ring), 0);
   EXPECT_NE(KeyLocatorCacheLookup(ring, true, "disk-one"), nullptr);
   KeyLocator_FreeState(ring);

   ASSERT_EQ(Vmdb_Set(reader, (vm + "keyLocatorCache").c_str(), "not a cache"), 0);
   ring = nullptr;
   EXPECT_EQ(VIRILoadKeyLocatorCache(reader, vm.c_str(), &ring), VMDB_E_FAIL);
   EXPECT_EQ(ring, nullptr);
}

TEST_F(ViriKeysTest, ExtensionsAndConfigurationTexts)
{
   char *a = VIRIChangeExtension("pqpl", "/x/vm.qor");
   char *b = VIRIChangeExtension(".pqpl", "/x/vm.qor");
   EXPECT_STREQ(a, "/x/vm.pqpl");
   EXPECT_STREQ(b, "/x/vm.pqpl");
   free(a);
   free(b);
   std::string tree = vm + "qor/cfgState/val/";
   EXPECT_EQ(VIRILoadDictText(reader, tree.c_str(), "guestOS = \"winxppro\"\n"), 0);
   EXPECT_EQ(Get(tree + "guestOS"), "winxppro");
}

}  // namespace
