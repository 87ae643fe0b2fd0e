// Tests of cloning a machine for the host services: a source without an
// extended configuration file leaves the clone's configuration as the
// snapshot library wrote it; with one, the clone's copy (read back with
// Python's xml.etree) has a new identifier, the clone's configuration
// name and no team membership, and the clone's adapters get generated
// addresses; an encrypted source's copy is re-encrypted under the clone's
// data key, and one without its data key fails and leaves no copy.
#include "tamblor/ruxVMClone.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxXmlDoc.h"
#include "tamblor/testHelpers/ruxMachineFixture.h"
#include "tamblor/testHelpers/ruxPython.h"

namespace {

class RuxVMCloneTest : public RuxMachineFixture {
protected:
   void SetUp() override
   {
      RuxMachineFixture::SetUp();
      clone_ = root_->path("clone/clone.qor");
      ASSERT_TRUE(File_MakeDirectory(root_->path("clone").c_str()));
      WriteMachine("displayName = \"Source\"\n"
                   "ethernet0.present = \"TRUE\"\n"
                   "ethernet0.addressType = \"vpx\"\n"
                   "ethernet0.generatedAddress = \"00:0c:29:aa:bb:cc\"\n"
                   "ethernet1.present = \"TRUE\"\n"
                   "ethernet1.addressType = \"static\"\n");
   }
   void TearDown() override
   {
      RuxMachineFixture::TearDown();
   }
   std::string Value(const std::string &path, const char *key)
   {
      Dictionary *dict = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
      char *v = Dictionary_GetStringFmt(dict, nullptr, "%s", key);
      std::string out = v != nullptr ? v : "<none>";
      free(v);
      Dictionary_Destroy(dict);
      return out;
   }
   std::string clone_;
};

TEST_F(RuxVMCloneTest, ASourceWithoutExtendedFileGivesAnUntouchedClone)
{
   SnapshotError serr = 1;
   ASSERT_EQ(RuxVM_CloneLocal(cfg_.c_str(), nullptr, 0, false, clone_.c_str(), nullptr, nullptr,
                              nullptr, nullptr, &serr),
             RUX_OK);
   EXPECT_EQ(serr, 0u);
   EXPECT_EQ(Value(clone_, RUX_LOCAL_EXTENDED_CONFIG_KEY), "<none>");
   EXPECT_EQ(Value(clone_, "ethernet0.addressType"), "vpx");
   EXPECT_FALSE(File_PathExists(root_->path("clone/clone.qorf").c_str()));
   /* A clone the library refuses gives 1 with its error. */
   EXPECT_EQ(RuxVM_CloneLocal(root_->path("none.qor").c_str(), nullptr, 0, false,
                              root_->path("clone/other.qor").c_str(), nullptr, nullptr, nullptr,
                              nullptr, &serr),
             RUX_E_FAIL);
   EXPECT_NE(serr, 0u);
   EXPECT_EQ(RuxVM_FixupClonedFiles(cfg_.c_str(), root_->path("clone/none.qor").c_str(), nullptr),
             RUX_E_FILE_NOT_FOUND);
}

TEST_F(RuxVMCloneTest, TheCloneHasTheRequestedName)
{
   const struct {
      const char *dest;
      bool linked;
      const char *name;
   } cases[] = {
      {"clone/full.qor", false, "Copy of Source"},
      {"clone/quoted.qor", false, "The \"copy\" | 2"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.dest);
      std::string dest = root_->path(c.dest);
      SnapshotError serr = 1;
      ASSERT_EQ(RuxVM_CloneLocal(cfg_.c_str(), nullptr, 0, c.linked, dest.c_str(), c.name,
                                 nullptr, nullptr, nullptr, &serr),
                RUX_OK);
      EXPECT_EQ(serr, 0u);
      EXPECT_EQ(Value(dest, "displayName"), c.name);
   }
   EXPECT_EQ(Value(cfg_, "displayName"), "Source");
}

TEST_F(RuxVMCloneTest, TheClonesExtendedFileHasItsOwnIdentity)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "python3 is not installed";
   }
   RuxXmlDoc *doc = nullptr;
   ASSERT_EQ(RuxXmlDoc_Create(root_->path("vm.qorf").c_str(), RUX_XMLDOC_KIND_VM, &doc), RUX_OK);
   RuxXmlNode vm = nullptr;
   ASSERT_EQ(RuxXmlDoc_FindOrAddContainer(doc, nullptr, RUX_LOCAL_XML_VM_CONTAINER, &vm), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc, vm, RUX_LOCAL_XML_VM_ID, 0, "source-id"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc, vm, RUX_LOCAL_XML_VM_CONFIG, 0, "vm.qor"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc, vm, RUX_CLONE_REMOVED_NODE_A, 0, "team.pqtm"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc, vm, "notes", 0, "kept"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(doc), RUX_OK);
   RuxXmlDoc_Release(doc);

   ASSERT_EQ(RuxVM_CloneLocal(cfg_.c_str(), nullptr, 0, false, clone_.c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr),
             RUX_OK);
   std::string copy = root_->path("clone/clone.qorf");
   ASSERT_TRUE(File_PathExists(copy.c_str()));
   EXPECT_EQ(Value(clone_, RUX_LOCAL_EXTENDED_CONFIG_KEY), "clone.qorf");
   EXPECT_EQ(Value(clone_, RUX_CLONE_IN_TEAM_KEY), "FALSE");
   EXPECT_EQ(Value(clone_, "ethernet0.addressType"), RUX_CLONE_ADDRESS_TYPE_NEW);
   EXPECT_EQ(Value(clone_, "ethernet0.generatedAddress"), "<none>");
   EXPECT_EQ(Value(clone_, "ethernet0.checkMACAddress"), "FALSE");
   EXPECT_EQ(Value(clone_, "ethernet1.addressType"), "static");

   std::string script = root_->path("read.py");
   ASSERT_TRUE(TestSupport_WriteFile(
      script, "import sys, xml.etree.ElementTree as ET\n"
              "vm = ET.parse(sys.argv[1]).getroot().find('" RUX_LOCAL_XML_VM_CONTAINER "')\n"
              "def text(tag):\n"
              "    e = vm.find(tag)\n"
              "    return '<none>' if e is None else (e.text or '')\n"
              "open(sys.argv[2], 'w').write('|'.join(text(t) for t in ['" RUX_LOCAL_XML_VM_ID
              "', '" RUX_LOCAL_XML_VM_CONFIG "', '" RUX_CLONE_REMOVED_NODE_A "', 'notes']))\n"));
   std::string out = root_->path("read.txt");
   ASSERT_EQ(system(("python3 '" + script + "' '" + copy + "' '" + out + "'").c_str()), 0);
   std::string values = TestSupport_ReadFile(out);
   size_t bar = values.find('|');
   ASSERT_NE(bar, std::string::npos);
   std::string id = values.substr(0, bar);
   EXPECT_FALSE(id.empty());
   EXPECT_NE(id, "source-id");
   EXPECT_EQ(values.substr(bar + 1), "clone.qor|<none>|kept");
}

/* An encrypted source and clone: their configurations under one ring, their own data keys. */
class RuxVMCloneEncryptedTest : public RuxVMCloneTest {
protected:
   void SetUp() override
   {
      RuxVMCloneTest::SetUp();
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state_));
      KeyLocator_EnableCache(state_);
      const CryptoCipher *aes = nullptr;
      CryptoKey *ringKey = nullptr;
      ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
      ASSERT_EQ(CryptoKey_Generate(aes, &ringKey), 0);
      ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0);
      ASSERT_EQ(KeySafeUserRing_AddServerKey(ring_, ringKey, state_), 0);
      CryptoKey_Release(ringKey);
      sourceKey_ = SnapshotTest_NewDataKey(&sourceKeyText_);
      destKey_ = SnapshotTest_NewDataKey(&destKeyText_);
      ASSERT_NE(sourceKey_, nullptr);
      ASSERT_NE(destKey_, nullptr);
   }
   void TearDown() override
   {
      CryptoKey_Release(sourceKey_);
      CryptoKey_Release(destKey_);
      KeySafeUserRing_Destroy(ring_);
      KeyLocator_FreeState(state_);
      RuxVMCloneTest::TearDown();
   }
   /* Encrypts a configuration under the ring, with a data key text when given. */
   void Encrypt(const std::string &path, const std::string &dataKey)
   {
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
      if (!dataKey.empty()) {
         Dictionary_SetStringF(dict, dataKey.c_str(), "dataFileKey");
      }
      ASSERT_TRUE(Dictionary_Rekey(dict, ring_));
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Destroy(dict);
   }
   /* The source's extended file, encrypted with the source's data key. */
   void WriteSourceDocument()
   {
      RuxXmlDoc *doc = nullptr;
      ASSERT_EQ(RuxXmlDoc_Create(root_->path("vm.qorf").c_str(), RUX_XMLDOC_KIND_VM, &doc),
                RUX_OK);
      RuxXmlNode vm = nullptr;
      ASSERT_EQ(RuxXmlDoc_FindOrAddContainer(doc, nullptr, RUX_LOCAL_XML_VM_CONTAINER, &vm),
                RUX_OK);
      ASSERT_EQ(RuxXmlDoc_SetString(doc, vm, RUX_LOCAL_XML_VM_ID, 0, "source-id"), RUX_OK);
      ASSERT_EQ(RuxXmlDoc_SaveEncrypted(doc, sourceKey_), RUX_OK);
      RuxXmlDoc_Release(doc);
   }
   KeyLocatorState *state_ = nullptr;
   KeySafeUserRing *ring_ = nullptr;
   CryptoKey *sourceKey_ = nullptr;
   CryptoKey *destKey_ = nullptr;
   std::string sourceKeyText_, destKeyText_;
};

TEST_F(RuxVMCloneEncryptedTest, TheClonesCopyIsReencryptedUnderItsKey)
{
   WriteSourceDocument();
   ASSERT_TRUE(File_Copy(cfg_.c_str(), clone_.c_str(), true));
   Encrypt(cfg_, sourceKeyText_);
   Encrypt(clone_, destKeyText_);
   ASSERT_EQ(RuxVM_FixupClonedFiles(cfg_.c_str(), clone_.c_str(), state_), RUX_OK);
   std::string copy = root_->path("clone/clone.qorf");
   RuxXmlDoc *doc = nullptr;
   int32_t kind = 0;
   EXPECT_NE(RuxXmlDoc_Open(copy.c_str(), &doc, &kind, sourceKey_), RUX_OK);
   RuxXmlDoc_Release(doc);
   doc = nullptr;
   ASSERT_EQ(RuxXmlDoc_Open(copy.c_str(), &doc, &kind, destKey_), RUX_OK);
   RuxXmlNode vm = nullptr;
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, nullptr, RUX_LOCAL_XML_VM_CONTAINER, 0, &vm), RUX_OK);
   char *id = nullptr, *config = nullptr;
   ASSERT_EQ(RuxXmlDoc_GetString(doc, vm, RUX_LOCAL_XML_VM_ID, 0, &id), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_GetString(doc, vm, RUX_LOCAL_XML_VM_CONFIG, 0, &config), RUX_OK);
   EXPECT_STRNE(id, "source-id");
   EXPECT_STREQ(config, "clone.qor");
   free(id);
   free(config);
   RuxXmlDoc_Release(doc);
}

TEST_F(RuxVMCloneEncryptedTest, ASourceWithoutItsDataKeyFailsAndLeavesNoCopy)
{
   WriteSourceDocument();
   ASSERT_TRUE(File_Copy(cfg_.c_str(), clone_.c_str(), true));
   Encrypt(cfg_, "");
   Encrypt(clone_, destKeyText_);
   EXPECT_EQ(RuxVM_FixupClonedFiles(cfg_.c_str(), clone_.c_str(), state_),
             RUX_E_CRYPTO_NOT_IN_DICTIONARY);
   EXPECT_FALSE(File_PathExists(root_->path("clone/clone.qorf").c_str()));
   /* Without the ring's key the configurations are not read. */
   EXPECT_EQ(RuxVM_FixupClonedFiles(cfg_.c_str(), clone_.c_str(), nullptr),
             RUX_E_CANNOT_READ_VM_CONFIG);
}

}  // namespace
