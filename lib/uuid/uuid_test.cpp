/*
 * uuid_test.cpp --
 *
 *    Tests of the host UUID: its text forms, the SMBIOS walk over fixture
 *    tables (truncated and lying ones included), the fall-back order
 *    firmware - WMI - machine GUID, and the volatile registry cache that
 *    makes it a once-per-boot computation. Also the random identifiers.
 */
#include "uuid/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "misc/win32uRegistry.h"
#include "productState/productState.h"
#include "uuid/uuidTestSupport.h"
#include "uuidParse/uuidParse.h"

namespace {

const uint8_t UUID_A[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char UUID_A_TEXT[] = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
const uint8_t UUID_B[16] = {0x56, 0x4d, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                            0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
const char UUID_B_TEXT[] = "56 4d 01 02 03 04 05 06-07 08 09 0a 0b 0c 0d 0e";
const uint8_t UUID_FF[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t UUID_ZERO[16] = {};
/* Where the first system structure's formatted area ends in UuidSmbiosTable. */
const size_t FIRST_UUID_END = UuidSmbiosTable({}).size() - UuidSmbiosStructure(127, {}, {}).size() + 27;

std::string
VolatileKey()
{
   return std::string(ProductState_GetRegistryKey()) + "\\volatile";
}

/* The registry's "UUIDHost" value, or "<missing>". */
std::string
RegistryHostUuid()
{
   HKEY key;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, VolatileKey().c_str(), 0, KEY_READ, &key) != 0) {
      return "<missing>";
   }
   char text[64] = {};
   uint32_t size = sizeof text;
   uint32_t type = 0;
   int32_t err = Win32U_RegQueryValueEx(key, "UUIDHost", nullptr, &type,
                                        reinterpret_cast<uint8_t *>(text), &size);
   PlatReg_CloseKey(key);
   if (err != 0) {
      return "<missing>";
   }
   EXPECT_EQ(type, (uint32_t)REG_SZ);
   return text;
}

void
SetRegistryString(const std::string &keyName, uint32_t options, const char *name,
                  const char *text)
{
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, options,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t *>(text),
                                  static_cast<uint32_t>(strlen(text) + 1)), 0);
   PlatReg_CloseKey(key);
}

/* A namespace "root\cimv2" whose computer system product has the given UUID. */
WmiNamespace
WmiWithProductUuid(const std::u16string &uuid)
{
   WmiValue text;
   text.type = WMI_VT_BSTR;
   text.text = uuid;
   WmiValue name = text;
   name.text = u"Model 7";
   WmiObject product;
   product.properties = {{u"Name", name}, {u"UUID", text}};
   return WmiNamespace{u"ROOT\\CIMV2", {WmiClass{u"Win32_ComputerSystemProduct", {product}}}};
}

/* ---- Text forms ---- */

TEST(UuidText, FormatHost)
{
   char *text = Uuid_FormatHost(UUID_A);
   ASSERT_NE(text, nullptr);
   EXPECT_STREQ(text, UUID_A_TEXT);
   EXPECT_EQ(strlen(text), 47u);
   free(text);
}

TEST(UuidText, FormatCanonical)
{
   char buf[37];
   EXPECT_STREQ(UUID_FormatCanonical(UUID_A_TEXT, buf, sizeof buf),
                "00112233-4455-6677-8899-aabbccddeeff");
   EXPECT_EQ(UUID_FormatCanonical("00 11 22", buf, sizeof buf), nullptr);
   EXPECT_EQ(UUID_FormatCanonical(nullptr, buf, sizeof buf), nullptr);
   EXPECT_EQ(UUID_FormatCanonical(UUID_A_TEXT, buf, 36), nullptr);   /* no room for the NUL */
}

TEST(UuidText, ParseCanonicalSwapsTheFirstThreeGroups)
{
   uint8_t b[16];
   ASSERT_TRUE(UuidParseCanonical("4C4C4544-0037-3010-8052-B4C04F333732", b));
   const uint8_t expected[16] = {0x44, 0x45, 0x4c, 0x4c, 0x37, 0x00, 0x10, 0x30,
                                 0x80, 0x52, 0xb4, 0xc0, 0x4f, 0x33, 0x37, 0x32};
   EXPECT_EQ(memcmp(b, expected, 16), 0);

   const char *refused[] = {
      "4C4C4544-0037-3010-8052-B4C04F33373",     /* 35 characters */
      "4C4C4544-0037-3010-8052+B4C04F333732",
      "4C4C4544 0037 3010 8052 B4C04F333732",
      "14C4C4544-037-3010-8052-B4C04F333732",    /* first group beyond 32 bits */
      "4C4C4544-10037-010-8052-B4C04F333732",    /* second group beyond 16 bits */
      "4C4C4544-0037-3010-8052-B4C04F3337zz",
      UUID_A_TEXT,
   };
   for (const char *text : refused) {
      EXPECT_FALSE(UuidParseCanonical(text, b)) << text;
   }
   EXPECT_FALSE(UuidParseCanonical(nullptr, b));
}

/* ---- The SMBIOS walk ---- */

class UuidSmbiosTest : public UuidFreshProcess {
protected:
   /*
    * Runs a search over an exact-size heap copy, so that any read past the
    * bytes trips the address sanitizer.
    */
   bool Search(bool (*search)(const uint8_t *, size_t, char *), const std::vector<uint8_t> &bytes,
               std::string *text)
   {
      uint8_t *copy = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
      if (!bytes.empty()) {
         memcpy(copy, bytes.data(), bytes.size());
      }
      char out[UUID_HOST_TEXT_SIZE] = "unchanged";
      bool found = search(copy, bytes.size(), out);
      free(copy);
      *text = out;
      return found;
   }
   bool Find(const std::vector<uint8_t> &bytes, std::string *text)
   {
      return Search(UuidFindSmbiosUuid, bytes, text);
   }
   bool FindRaw(const std::vector<uint8_t> &bytes, std::string *text)
   {
      return Search(UuidFindSmbiosUuidInRawTable, bytes, text);
   }
};

TEST_F(UuidSmbiosTest, FindsTheSystemUuid)
{
   std::string text;
   ASSERT_TRUE(Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_A)}), &text));
   EXPECT_EQ(text, UUID_A_TEXT);
}

TEST_F(UuidSmbiosTest, UnsetUuidsAreSkippedAndTheLastOneWins)
{
   std::string text;
   EXPECT_FALSE(Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_FF)}), &text));
   EXPECT_FALSE(Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_ZERO)}), &text));
   uint8_t sevens[16];
   memset(sevens, 0x77, sizeof sevens);
   EXPECT_FALSE(Find(UuidSmbiosTable({UuidSmbiosSystem(sevens)}), &text));

   ASSERT_TRUE(Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_A), UuidSmbiosSystem(UUID_FF),
                                     UuidSmbiosSystem(UUID_B)}), &text));
   EXPECT_EQ(text, UUID_B_TEXT);
   ASSERT_TRUE(Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_A), UuidSmbiosSystem(UUID_FF)}),
                    &text));
   EXPECT_EQ(text, UUID_A_TEXT);
}

TEST_F(UuidSmbiosTest, ShortSystemStructuresHoldNoUuid)
{
   /* 23 bytes of formatted area: the UUID's last byte is missing. */
   std::vector<uint8_t> body = {1, 2, 3, 4};
   body.insert(body.end(), UUID_A, UUID_A + 15);
   std::string text;
   EXPECT_FALSE(Find(UuidSmbiosTable({UuidSmbiosStructure(1, body, {"x"})}), &text));
   /* 24 bytes: enough. */
   body.push_back(UUID_A[15]);
   ASSERT_TRUE(Find(UuidSmbiosTable({UuidSmbiosStructure(1, body, {})}), &text));
   EXPECT_EQ(text, UUID_A_TEXT);
}

TEST_F(UuidSmbiosTest, EveryTruncationStaysInsideTheBytes)
{
   std::vector<uint8_t> table = UuidSmbiosTable({UuidSmbiosSystem(UUID_A)});
   size_t uuidEnd = FIRST_UUID_END;
   for (size_t n = 0; n <= table.size(); n++) {
      std::vector<uint8_t> prefix(table.begin(), table.begin() + n);
      std::string text;
      bool found = Find(prefix, &text);
      EXPECT_EQ(found, n >= uuidEnd) << "length " << n;
   }
}

TEST_F(UuidSmbiosTest, LyingLengthsEndTheWalk)
{
   std::string text;
   /* A formatted area that claims to run past the table. */
   std::vector<uint8_t> system = UuidSmbiosSystem(UUID_A);
   system[1] = 0xF0;
   EXPECT_FALSE(Find(UuidSmbiosTable({system}), &text));

   /* A formatted area shorter than its own header. */
   std::vector<uint8_t> tiny = {3, 0, 0, 0, 0, 0};
   EXPECT_FALSE(Find(UuidSmbiosTable({tiny, UuidSmbiosSystem(UUID_A)}), &text));
   tiny[1] = 2;
   EXPECT_FALSE(Find(UuidSmbiosTable({tiny, UuidSmbiosSystem(UUID_A)}), &text));

   /* A string set without its closing pair: the walk ends with the table. */
   std::vector<uint8_t> unterminated = UuidSmbiosTable({UuidSmbiosSystem(UUID_A)});
   for (auto &byte : unterminated) {
      if (&byte >= &unterminated[FIRST_UUID_END]) {
         byte = 'x';
      }
   }
   ASSERT_TRUE(Find(unterminated, &text));
   EXPECT_EQ(text, UUID_A_TEXT);
}

TEST_F(UuidSmbiosTest, RawHeaderLengthNeverReachesPastTheBytesRead)
{
   std::vector<uint8_t> structures = UuidSmbiosTable({UuidSmbiosSystem(UUID_A)});
   std::vector<uint8_t> raw = {0, 3, 4, 0};
   uint32_t length = static_cast<uint32_t>(structures.size());
   for (int k = 0; k < 4; k++) {
      raw.push_back(static_cast<uint8_t>(length >> (8 * k)));
   }
   raw.insert(raw.end(), structures.begin(), structures.end());
   std::string text;
   ASSERT_TRUE(FindRaw(raw, &text));
   EXPECT_EQ(text, UUID_A_TEXT);

   /* The header claims 4 GB. */
   std::vector<uint8_t> lying = raw;
   lying[4] = lying[5] = lying[6] = lying[7] = 0xFF;
   ASSERT_TRUE(FindRaw(lying, &text));
   EXPECT_EQ(text, UUID_A_TEXT);

   /* The header says the table ends before the system structure. */
   std::vector<uint8_t> shortened = raw;
   shortened[4] = static_cast<uint8_t>(FIRST_UUID_END - 1);
   shortened[5] = shortened[6] = shortened[7] = 0;
   EXPECT_FALSE(FindRaw(shortened, &text));

   /* Fewer bytes than a header. */
   EXPECT_FALSE(FindRaw(std::vector<uint8_t>(raw.begin(), raw.begin() + 5), &text));
   EXPECT_FALSE(FindRaw({}, &text));
}

TEST_F(UuidSmbiosTest, EachOutcomeIsLoggedOnce)
{
   UuidLogCapture log;
   std::string text;
   Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_A)}), &text);
   Find(UuidSmbiosTable({UuidSmbiosSystem(UUID_B)}), &text);
   Find(UuidSmbiosTable({}), &text);
   Find(UuidSmbiosTable({}), &text);
   EXPECT_EQ(log.Count("UUID: SMBIOS UUID is reported as '"), 1u);
   EXPECT_EQ(log.Count(std::string("UUID: SMBIOS UUID is reported as '") + UUID_A_TEXT + "'.\n"),
             1u);
   EXPECT_EQ(log.Count("UUID: SMBIOS UUID could not be located.\n"), 1u);
}

/* ---- The host UUID ---- */

class UuidHostTest : public UuidFreshProcess {};

TEST_F(UuidHostTest, ComesFromTheFirmwareAndIsKeptForTheBoot)
{
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_A)}));
   EXPECT_STREQ(Uuid_GetHostUuid(), UUID_A_TEXT);
   EXPECT_EQ(RegistryHostUuid(), UUID_A_TEXT);
   /* The same buffer on every call, and copies of it. */
   EXPECT_EQ(Uuid_GetHostUuid(), Uuid_GetHostUuid());
   char *copy = Uuid_GetHostUuidCopy();
   EXPECT_STREQ(copy, UUID_A_TEXT);
   free(copy);
}

TEST_F(UuidHostTest, LaterProcessesReadTheRegistry)
{
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_A)}));
   EXPECT_STREQ(Uuid_GetHostUuid(), UUID_A_TEXT);

   /* The firmware changes, but this boot's value stands. */
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_B)}));
   NextProcess();
   {
      UuidLogCapture log;
      EXPECT_STREQ(Uuid_GetHostUuid(), UUID_A_TEXT);
      EXPECT_EQ(log.Count("UUID: SMBIOS"), 0u) << "the firmware was read again";
   }

   /* Whatever the registry holds is the host UUID. */
   SetRegistryString(VolatileKey(), REG_OPTION_VOLATILE, "UUIDHost", "from the registry");
   NextProcess();
   EXPECT_STREQ(Uuid_GetHostUuid(), "from the registry");

   /* A restart drops the volatile key: the next process computes again. */
   TestSupport_RemoveTree(root_->path("run"));
   NextProcess();
   EXPECT_STREQ(Uuid_GetHostUuid(), UUID_B_TEXT);
   EXPECT_EQ(RegistryHostUuid(), UUID_B_TEXT);
}

TEST_F(UuidHostTest, UnsetFirmwareUuidFallsBackToWmi)
{
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_FF)}));
   WmiNamespace wmi = WmiWithProductUuid(u"4C4C4544-0037-3010-8052-B4C04F333732");
   WmiSetNamespace(&wmi);
   EXPECT_STREQ(Uuid_GetHostUuid(), "44 45 4c 4c 37 00 10 30-80 52 b4 c0 4f 33 37 32");
   EXPECT_EQ(RegistryHostUuid(), "44 45 4c 4c 37 00 10 30-80 52 b4 c0 4f 33 37 32");
}

TEST_F(UuidHostTest, WmiTextThatIsNoGuidIsKeptAsItCame)
{
   std::u16string odd = u"Not Settable 0123456789 0123456789 0123456789 0123456789";
   WmiNamespace wmi = WmiWithProductUuid(odd);
   WmiSetNamespace(&wmi);
   EXPECT_STREQ(Uuid_GetHostUuid(), "Not Settable 0123456789 0123456789 0123456789 0");
   EXPECT_EQ(strlen(Uuid_GetHostUuid()), 47u);
}

TEST_F(UuidHostTest, WithoutFirmwareAndWmiTheMachineGuidStandsIn)
{
   WriteMachineId("3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
   UuidLogCapture log;
   EXPECT_STREQ(Uuid_GetHostUuid(), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
   EXPECT_EQ(log.Count("UUID: Failed to obtain host UUID\n"), 1u);
   EXPECT_EQ(log.Count("Failed to connect to WMI\n"), 1u);
   EXPECT_EQ(RegistryHostUuid(), "<missing>") << "the machine GUID is no host UUID";

   /* Nothing was cached as the host UUID: a firmware table found later is used. */
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_A)}));
   EXPECT_STREQ(Uuid_GetHostUuid(), UUID_A_TEXT);
}

TEST_F(UuidHostTest, TheRegistryMachineGuidComesFirst)
{
   WriteMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
   SetRegistryString("SOFTWARE\\Microsoft\\Cryptography", REG_OPTION_NON_VOLATILE, "MachineGuid",
                     "b6a3c9a0-1111-2222-3333-444455556666");
   EXPECT_STREQ(Hostinfo_GetMachineGuid(), "b6a3c9a0-1111-2222-3333-444455556666");
   /* Read once for the process. */
   SetRegistryString("SOFTWARE\\Microsoft\\Cryptography", REG_OPTION_NON_VOLATILE, "MachineGuid",
                     "changed");
   EXPECT_STREQ(Hostinfo_GetMachineGuid(), "b6a3c9a0-1111-2222-3333-444455556666");
}

TEST_F(UuidHostTest, NothingAtAllGivesTheEmptyString)
{
   EXPECT_STREQ(Uuid_GetHostUuid(), "");
   NextProcess();
   WriteMachineId("not an id\n");
   EXPECT_STREQ(Uuid_GetHostUuid(), "");
}

TEST_F(UuidHostTest, ConcurrentFirstCallsAgree)
{
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_B)}));
   std::vector<std::thread> threads;
   std::vector<std::string> seen(8);
   for (int k = 0; k < 8; k++) {
      threads.emplace_back([&seen, k] { seen[k] = Uuid_GetHostUuid(); });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (const auto &text : seen) {
      EXPECT_EQ(text, UUID_B_TEXT);
   }
}

/* ---- Random identifiers ---- */

TEST_F(UuidHostTest, RandomIdentifiersDifferAndStartWith52)
{
   WriteDmi(UuidSmbiosTable({UuidSmbiosSystem(UUID_A)}));
   std::set<std::string> seen;
   for (int k = 0; k < 50; k++) {
      char *text = UUID_CreateRandom();
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(strlen(text), 47u);
      EXPECT_EQ(std::string(text, 3), "52 ");
      uint8_t bytes[16];
      EXPECT_TRUE(UUID_Parse(bytes, text)) << text;
      seen.insert(text);
      free(text);
   }
   EXPECT_EQ(seen.size(), 50u);
}

TEST_F(UuidHostTest, UnstylizedStringFillsTwentyBytesOnly)
{
   uint8_t out[24];
   memset(out, 0xAB, sizeof out);
   CreateRandomUnstylizedString(20, out);
   const uint8_t untouched[4] = {0xAB, 0xAB, 0xAB, 0xAB};
   EXPECT_EQ(memcmp(out + 20, untouched, 4), 0);
}

class UuidDeathTest : public UuidFreshProcess {};

TEST_F(UuidDeathTest, UnstylizedStringRefusesShortLengths)
{
   uint8_t out[20];
   EXPECT_EXIT(CreateRandomUnstylizedString(19, out), ::testing::ExitedWithCode(255),
               "CreateRandomUnstylizedString: incorrect length 19");
}

TEST(UuidSha1, KnownDigests)
{
   const struct {
      std::string input;
      const char *digest;
   } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
   };
   for (const auto &c : cases) {
      uint8_t digest[20];
      UuidSha1(c.input.data(), c.input.size(), digest);
      char hex[41];
      for (int k = 0; k < 20; k++) {
         snprintf(hex + 2 * k, 3, "%02x", digest[k]);
      }
      EXPECT_STREQ(hex, c.digest) << c.input.size() << " bytes";
   }
}

}  // namespace
