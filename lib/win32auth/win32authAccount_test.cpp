/*
 * win32authAccount_test.cpp --
 *
 *    The run-as account store: accounts round-trip with their records'
 *    sizes, the stored value opens with the machine key outside this
 *    code (Python's AES-GCM), damaged or foreign values and missing
 *    accounts are refused, and a caller who is no administrator cannot
 *    open what is stored.
 */
#include "win32auth/win32auth.h"
#include "win32auth/win32authInt.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platDataProtect.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"
#include "productState/productState.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

std::string
AccountKey(void)
{
   return std::string(ProductState_GetRegistryKey()) + "\\AccountInfo";
}

/* The stored value of a configuration path ("" when none). */
std::string
StoredValue(const char *cfgPath)
{
   HKEY key = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, AccountKey().c_str(), 0, KEY_READ, &key) != 0) {
      return "";
   }
   uint32_t type = 0, size = 0;
   std::string data;
   if (PlatReg_QueryValue(key, cfgPath, &type, nullptr, &size) == 0) {
      data.resize(size);
      PlatReg_QueryValue(key, cfgPath, &type, (uint8_t *)data.data(), &size);
      EXPECT_EQ(type, (uint32_t)REG_BINARY);
   }
   PlatReg_CloseKey(key);
   return data;
}

void
SetStoredValue(const char *cfgPath, const std::string &data)
{
   HKEY key = nullptr;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, AccountKey().c_str(), 0, KEY_SET_VALUE, &key), 0);
   EXPECT_EQ(PlatReg_SetValue(key, cfgPath, REG_BINARY, (const uint8_t *)data.data(),
                              (uint32_t)data.size()), 0);
   PlatReg_CloseKey(key);
}

PlatDataBlob
EntropyBlob(void)
{
   return PlatDataBlob{WIN32AUTH_ACCOUNT_ENTROPY_BYTES,
                       const_cast<uint8_t *>(Win32AuthAccountEntropy())};
}

/* The record a stored value seals. */
std::string
OpenRecord(const std::string &value)
{
   PlatDataBlob in = {(uint32_t)value.size(), (uint8_t *)value.data()}, out = {0, nullptr};
   PlatDataBlob entropy = EntropyBlob();
   if (!PlatDataProtect_Unprotect(&in, nullptr, &entropy, nullptr, nullptr, 0, &out)) {
      return "";
   }
   std::string record((const char *)out.pbData, out.cbData);
   free(out.pbData);
   return record;
}

uint32_t
U32At(const std::string &s, size_t at)
{
   uint32_t v = 0;
   memcpy(&v, s.data() + at, 4);
   return v;
}

std::string
Hex(const std::string &s)
{
   std::string out;
   char b[3];
   for (unsigned char c : s) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
   }
   return out;
}

TEST(AccountInfo, AccountsRoundTripWithTheirRecordSizes)
{
   TempRoot root;
   const std::string longPassword(50, 'p');
   struct {
      const char *cfgPath;
      uint32_t flags;
      const char *name;
      const char *password;
      size_t recordSize;
   } cases[] = {
      {"/vms/one.qor", 0, "alice", "x", 5 + 60},
      {"C:\\VMs\\with blank\\two.qor", 1, "SYSTEM", "", 6 + 35 + 25},
      {"/vms/\xc3\xa9t\xc3\xa9.qor", 0, "DOMAIN\\b\xc3\xb6" "b", longPassword.c_str(),
       11 + 50 + 25},
   };
   for (const auto &c : cases) {
      ASSERT_TRUE(AccountInfo_Store(c.cfgPath, c.flags, c.name, c.password)) << c.cfgPath;
   }
   for (const auto &c : cases) {
      uint32_t flags = 99;
      char *name = nullptr, *password = nullptr;
      ASSERT_EQ(AccountInfo_Retrieve(c.cfgPath, &flags, &name, &password), 1) << c.cfgPath;
      EXPECT_EQ(flags, c.flags);
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(password, c.password);
      free(name);
      free(password);

      std::string value = StoredValue(c.cfgPath);
      EXPECT_EQ(value.find(c.name), std::string::npos);
      std::string record = OpenRecord(value);
      ASSERT_EQ(record.size(), c.recordSize) << c.cfgPath;
      EXPECT_EQ(U32At(record, 4), (uint32_t)WIN32AUTH_ACCOUNT_MARKER);
      EXPECT_EQ(U32At(record, 8), c.flags);
      EXPECT_EQ(U32At(record, 12), strlen(c.name));
      EXPECT_EQ(U32At(record, 16), strlen(c.password));
      std::string tail = std::string(c.name) + '\0' + c.password + '\0';
      EXPECT_EQ(record.substr(20, tail.size()), tail);
      EXPECT_EQ(record.substr(20 + tail.size()), std::string(record.size() - 20 - tail.size(), '\0'));
   }
   /* Storing again replaces the account. */
   ASSERT_TRUE(AccountInfo_Store("/vms/one.qor", 1, "bob", "new"));
   uint32_t flags = 0;
   char *name = nullptr, *password = nullptr;
   ASSERT_EQ(AccountInfo_Retrieve("/vms/one.qor", &flags, &name, &password), 1);
   EXPECT_STREQ(name, "bob");
   EXPECT_STREQ(password, "new");
   free(name);
   free(password);
}

TEST(AccountInfo, DamagedForeignAndMissingValuesAreRefused)
{
   TempRoot root;
   uint32_t flags = 0;
   char *name = nullptr, *password = nullptr;
   /* Nothing stored yet: not even the key. */
   EXPECT_EQ(AccountInfo_Retrieve("/vms/a.qor", &flags, &name, &password), 0);
   EXPECT_FALSE(AccountInfo_Delete("/vms/a.qor"));

   ASSERT_TRUE(AccountInfo_Store("/vms/a.qor", 0, "alice", "secret"));
   EXPECT_EQ(AccountInfo_Retrieve("/vms/other.qor", &flags, &name, &password), 0);
   {
      LogCapture log;
      EXPECT_FALSE(AccountInfo_Delete("/vms/other.qor"));
      EXPECT_TRUE(log.Has("DDFR: Failed to delete value: 2\n"));
   }
   std::string good = StoredValue("/vms/a.qor");

   std::string flipped = good;
   flipped[flipped.size() / 2] ^= 0x40;
   SetStoredValue("/vms/a.qor", flipped);
   {
      LogCapture log;
      EXPECT_EQ(AccountInfo_Retrieve("/vms/a.qor", &flags, &name, &password), -1);
      EXPECT_TRUE(log.Has("failed to decrypt: 0x0000000d\n"));
   }

   /* The same record sealed under another description. */
   std::string record = OpenRecord(good);
   PlatDataBlob in = {(uint32_t)record.size(), (uint8_t *)record.data()}, out = {0, nullptr};
   PlatDataBlob entropy = EntropyBlob();
   ASSERT_TRUE(PlatDataProtect_Protect(&in, u"Other Program Data", &entropy, nullptr, nullptr,
                                       PLAT_CRYPTPROTECT_LOCAL_MACHINE, &out));
   SetStoredValue("/vms/a.qor", std::string((const char *)out.pbData, out.cbData));
   free(out.pbData);
   {
      LogCapture log;
      EXPECT_EQ(AccountInfo_Retrieve("/vms/a.qor", &flags, &name, &password), -1);
      EXPECT_TRUE(log.Has("Description doesn't match: 'Other Program Data', "
                          "'Pelqar Internal Program Data Ver 0.1'\n"));
   }

   /* A record with another marker or lengths that do not fit. */
   struct {
      size_t at;
      uint32_t value;
      const char *line;
   } bad[] = {
      {4, 0x12345678, "header is not correct: 0x12345678\n"},
      {12, 4, "name length inconsistency\n"},
      {12, 1000, "name length inconsistency\n"},
      {16, 7, "password length inconsistency\n"},
   };
   for (const auto &b : bad) {
      std::string r = record;
      memcpy(r.data() + b.at, &b.value, 4);
      PlatDataBlob rin = {(uint32_t)r.size(), (uint8_t *)r.data()};
      ASSERT_TRUE(PlatDataProtect_Protect(&rin, u"Pelqar Internal Program Data Ver 0.1", &entropy,
                                          nullptr, nullptr, PLAT_CRYPTPROTECT_LOCAL_MACHINE, &out));
      SetStoredValue("/vms/a.qor", std::string((const char *)out.pbData, out.cbData));
      free(out.pbData);
      LogCapture log;
      EXPECT_EQ(AccountInfo_Retrieve("/vms/a.qor", &flags, &name, &password), -1) << b.line;
      EXPECT_TRUE(log.Has(b.line)) << b.line;
   }

   SetStoredValue("/vms/a.qor", good);
   ASSERT_EQ(AccountInfo_Retrieve("/vms/a.qor", &flags, &name, &password), 1);
   free(name);
   free(password);
   EXPECT_TRUE(AccountInfo_Delete("/vms/a.qor"));
   EXPECT_EQ(AccountInfo_Retrieve("/vms/a.qor", &flags, &name, &password), 0);
   EXPECT_FALSE(AccountInfo_Delete("/vms/a.qor"));
}

TEST(AccountInfo, TheStoredValueOpensWithTheMachineKeyElsewhere)
{
   if (system("python3 -c 'import cryptography' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed";
   }
   TempRoot root;
   ASSERT_TRUE(AccountInfo_Store("/vms/py.qor", 1, "carol", "pw"));
   std::string value = StoredValue("/vms/py.qor");
   ASSERT_TRUE(TestSupport_WriteFile(root.path("value"), value));
   std::string entropy((const char *)Win32AuthAccountEntropy(), WIN32AUTH_ACCOUNT_ENTROPY_BYTES);
   /* magic, scope, description length, description, nonce, ciphertext, tag */
   std::string script =
      "import struct, sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "blob = open(sys.argv[2], 'rb').read()\n"
      "assert blob[:4] == b'PQDP'\n"
      "scope, dlen = struct.unpack('<II', blob[4:12])\n"
      "desc = blob[12:12 + dlen].decode('utf-16-le')\n"
      "assert desc == 'Pelqar Internal Program Data Ver 0.1\\0', desc\n"
      "aad = blob[:12 + dlen] + bytes.fromhex(sys.argv[3])\n"
      "nonce = blob[12 + dlen:24 + dlen]\n"
      "sys.stdout.write(AESGCM(key).decrypt(nonce, blob[24 + dlen:], aad).hex())\n";
   ASSERT_TRUE(TestSupport_WriteFile(root.path("open.py"), script));
   std::string command = "python3 " + root.path("open.py") + " " +
                         root.path("protect/machine.key") + " " + root.path("value") + " " +
                         Hex(entropy) + " > " + root.path("record.hex");
   ASSERT_EQ(system(command.c_str()), 0);
   std::string record = OpenRecord(value);
   ASSERT_FALSE(record.empty());
   EXPECT_EQ(TestSupport_ReadFile(root.path("record.hex")), Hex(record));
   EXPECT_EQ(record.substr(20, 9), std::string("carol\0pw\0", 9));
}

TEST(AccountInfo, ACallerWhoIsNoAdministratorIsDenied)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to run a child as nobody";
   }
   struct passwd *nobody = getpwnam("nobody");
   if (nobody == nullptr) {
      GTEST_SKIP() << "no user nobody";
   }
   TempRoot root;
   ASSERT_TRUE(AccountInfo_Store("/vms/n.qor", 0, "dave", "pw"));
   std::string value = StoredValue("/vms/n.qor");
   /* The key's owner (an administrator) keeps the root private; nobody may pass it here. */
   ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
   ASSERT_EQ(chmod(root.path("protect").c_str(), 0755), 0);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
         _exit(100);
      }
      PlatDataBlob in = {(uint32_t)value.size(), (uint8_t *)value.data()}, out = {0, nullptr};
      PlatDataBlob entropy = EntropyBlob();
      bool opened = PlatDataProtect_Unprotect(&in, nullptr, &entropy, nullptr, nullptr, 0, &out);
      _exit(opened ? 101 : (int)PlatError_GetLast());
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), (int)ERROR_ACCESS_DENIED);
}

}  // namespace
