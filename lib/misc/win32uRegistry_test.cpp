/*
 * win32uRegistry_test.cpp --
 *
 *    Tests of the UTF-8 registry wrappers: string data converted both
 *    ways, the size rules of queries, enumeration into caller buffers, and
 *    stored text that has no UTF-8 form.
 */
#include "misc/win32uRegistry.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function returning a key; after a failure the test goes on with whatever key holds. The caller
// owns the key and closes it.
HKEY
CreateTestKey(const char *path)
{
   HKEY key = nullptr;
   EXPECT_EQ(Win32U_RegCreateKeyEx(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr), 0);
   return key;
}

// Counts the terminating NUL in the size, so the stored text is terminated too: "abcde" goes in as
// 6 bytes and is stored as 12. strlen stops at the first NUL, so a REG_MULTI_SZ value cannot be
// set through this helper.
int32_t
SetSz(HKEY key, const char *name, const char *text, uint32_t type = REG_SZ)
{
   return Win32U_RegSetValueEx(key, name, 0, type, (const uint8_t *)text,
                               (uint32_t)strlen(text) + 1);
}

}  // namespace

TEST(Win32URegistry, SmallBufferGivesMoreDataAndTheLength)
{
   TempRoot root;
   HKEY key = CreateTestKey("Software\\Q");
   ASSERT_EQ(SetSz(key, "five", "abcde"), 0);
   uint8_t buf[3] = {0xEE, 0xEE, 0xEE};
   uint32_t size = sizeof buf;
   uint32_t type = 0;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "five", nullptr, &type, buf, &size), 234);
   // The length leaves out the NUL, so a caller must retry with one byte more. The next query
   // passes exactly 5 + 1 = 6, the smallest size that works.
   EXPECT_EQ(size, 5u);
   EXPECT_EQ(type, (uint32_t)REG_SZ);

   uint8_t big[16];
   size = 6;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "five", nullptr, &type, big, &size), 0);
   EXPECT_STREQ((const char *)big, "abcde");
   EXPECT_EQ(size, 5u);
   /* Without a buffer: an upper bound, twice the stored UTF-16 bytes. */
   size = 0;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "five", nullptr, &type, nullptr, &size), 0);
   // Five letters and the NUL are 6 UTF-16 units, 12 bytes, doubled to 24. The bound comes from
   // the stored size alone, so it is larger than the 6 bytes really needed.
   EXPECT_EQ(size, 24u);
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "none", nullptr, &type, big, &size), 2);
   PlatReg_CloseKey(key);
}

TEST(Win32URegistry, StringsAreUtf16InTheRegistry)
{
   TempRoot root;
   HKEY key = CreateTestKey("Software\\U");
   // The letter e is written \x65 because a plain e is a hex digit and would be read as part of
   // the escape before it.
   const char *text = "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
   ASSERT_EQ(SetSz(key, "Greeting", text), 0);

   /* The wide side holds UTF-16LE with the terminator. */
   uint8_t wide[64];
   uint32_t wideSize = sizeof wide;
   ASSERT_EQ(PlatReg_QueryValue(key, "Greeting", nullptr, wide, &wideSize), 0);
   // Twelve units: six for "Grüße" and its space, two for the Japanese characters, one for the
   // next space, two for the emoji's surrogate pair, one for the NUL.
   EXPECT_EQ(wideSize, 2u * 12);
   EXPECT_EQ(wide[0], 'G');
   EXPECT_EQ(wide[1], 0);
   // Byte 4 is the low byte of the third unit, U+00FC.
   EXPECT_EQ(wide[4], 0xFC);

   char out[64];
   uint32_t size = sizeof out;
   ASSERT_EQ(Win32U_RegQueryValueEx(key, "Greeting", nullptr, nullptr, (uint8_t *)out, &size), 0);
   EXPECT_STREQ(out, text);
   EXPECT_EQ(size, strlen(text));

   /* REG_MULTI_SZ keeps its inner NULs; REG_DWORD passes as bytes. */
   const char multi[] = "one\0\xc3\xa9t\xc3\xa9\0";
   ASSERT_EQ(Win32U_RegSetValueEx(key, "Multi", 0, REG_MULTI_SZ, (const uint8_t *)multi,
                                  sizeof multi), 0);
   size = sizeof out;
   uint32_t type = 0;
   ASSERT_EQ(Win32U_RegQueryValueEx(key, "Multi", nullptr, &type, (uint8_t *)out, &size), 0);
   EXPECT_EQ(type, (uint32_t)REG_MULTI_SZ);
   // All 11 bytes count here, unlike REG_SZ: "one" and its NUL are 4, "été" and its NUL are 6, and
   // the literal's own NUL ends the list.
   EXPECT_EQ(size, sizeof multi);
   EXPECT_EQ(memcmp(out, multi, sizeof multi), 0);

   uint32_t dword = 0x01020304;
   ASSERT_EQ(Win32U_RegSetValueEx(key, "D", 0, REG_DWORD, (const uint8_t *)&dword, 4), 0);
   uint8_t two[2];
   size = sizeof two;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "D", nullptr, &type, two, &size), 234);
   // Data that are not strings need no conversion, so the size is exact and not a doubled bound.
   EXPECT_EQ(size, 4u);
   uint32_t back = 0;
   size = sizeof back;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "D", nullptr, &type, (uint8_t *)&back, &size), 0);
   EXPECT_EQ(back, dword);
   PlatReg_CloseKey(key);
}

TEST(Win32URegistry, Enumeration)
{
   TempRoot root;
   HKEY key = CreateTestKey("Software\\Enum");
   HKEY sub = nullptr;
   ASSERT_EQ(Win32U_RegCreateKeyEx(key, "a-long-child-name", 0, "MyClass", 0, KEY_ALL_ACCESS,
                                   nullptr, &sub, nullptr), 0);
   PlatReg_CloseKey(sub);
   ASSERT_EQ(SetSz(key, "Value\xc3\xa9", "d\xc3\xa9j\xc3\xa0"), 0);

   char name[64], cls[64];
   uint32_t nameSize = 4, classSize = sizeof cls;
   EXPECT_EQ(Win32U_RegEnumKeyEx(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), 234);
   // The size is read and written by each call, so it is set to the full buffer again before each
   // one. Left at 17 after a success, it would be too small for the same name and its NUL.
   nameSize = sizeof name;
   uint64_t when = 0;
   ASSERT_EQ(Win32U_RegEnumKeyEx(key, 0, name, &nameSize, nullptr, cls, &classSize, &when), 0);
   EXPECT_STREQ(name, "a-long-child-name");
   EXPECT_EQ(nameSize, 17u);
   EXPECT_STREQ(cls, "MyClass");
   EXPECT_GT(when, 0u);
   nameSize = sizeof name;
   EXPECT_EQ(Win32U_RegEnumKeyEx(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), 259);

   char data[64];
   uint32_t dataSize = sizeof data, type = 0;
   nameSize = sizeof name;
   ASSERT_EQ(Win32U_RegEnumValue(key, 0, name, &nameSize, nullptr, &type, (uint8_t *)data,
                                 &dataSize), 0);
   EXPECT_STREQ(name, "Value\xc3\xa9");
   EXPECT_STREQ(data, "d\xc3\xa9j\xc3\xa0");
   EXPECT_EQ(dataSize, 6u);
   dataSize = 3;
   nameSize = sizeof name;
   // The name fits, so 234 comes from the data: "déjà" needs 6 bytes and a NUL, and only 3 are
   // offered.
   EXPECT_EQ(Win32U_RegEnumValue(key, 0, name, &nameSize, nullptr, &type, (uint8_t *)data,
                                 &dataSize), 234);
   EXPECT_EQ(dataSize, 6u);
   nameSize = sizeof name;
   EXPECT_EQ(Win32U_RegEnumValue(key, 1, name, &nameSize, nullptr, &type, nullptr, nullptr), 259);
   PlatReg_CloseKey(key);
}

TEST(Win32URegistry, TextWithoutUtf8FormFailsCleanly)
{
   TempRoot root;
   HKEY key = CreateTestKey("Software\\Bad");
   /* Another program stored a lone surrogate. */
   const char16_t bad[] = {u'a', 0xD800, u'b', 0};
   // Stored with the platform call, since the wrapper takes UTF-8 and no valid UTF-8 stands for a
   // lone surrogate.
   ASSERT_EQ(PlatReg_SetValue(key, "Broken", REG_SZ, (const uint8_t *)bad, sizeof bad), 0);
   char out[32];
   uint32_t size = sizeof out;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, "Broken", nullptr, nullptr, (uint8_t *)out, &size),
             (int32_t)ERROR_NO_UNICODE_TRANSLATION);
   /* Invalid UTF-8 from the caller is refused the same way. */
   EXPECT_EQ(SetSz(key, "x", "\xff\xfe"), (int32_t)ERROR_NO_UNICODE_TRANSLATION);
   PlatReg_CloseKey(key);
}
