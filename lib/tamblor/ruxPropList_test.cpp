// Tests of property lists: the serialized reader against records built by
// Python's struct, the writer read back, the typed accessors and the wipe
// of secret values.
#include "tamblor/ruxPropList.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxPropListInt.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/testHelpers/ruxPython.h"

namespace {

class PropList {
public:
   PropList() { RuxPropList_Init(&list); }
   ~PropList() { RuxPropList_Free(&list); }
   size_t Count() const
   {
      size_t n = 0;
      for (RuxPropEntry *e = list.head; e != nullptr; e = e->next) {
         n++;
      }
      return n;
   }
   RuxPropList list;
};

RuxError
Read(RuxPropList *list, const std::string &bytes, bool replace = false)
{
   return RuxPropList_Deserialize(list, (const uint8_t *)bytes.data(), bytes.size(), replace);
}

/* Python text for one record: identifier, type, value bytes. */
std::string
Rec(int id, int type, const std::string &value)
{
   return "rec(" + std::to_string(id) + ", " + std::to_string(type) + ", " + value + ")";
}

std::string
PyBytes(const TempRoot &root, const std::string &records)
{
   return RuxTest_PythonBytes(
      root, "(lambda rec: " + records + ")(lambda i, t, v: struct.pack('<III', i, t, len(v)) + v)");
}

TEST(RuxPropList, ReadsEveryTypeWrittenByAnIndependentWriter)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   TempRoot root;
   auto records = [](const std::string &pointerHigh, const std::string &tail) {
      return Rec(10, 1, "struct.pack('<i', -5)") + " + " + Rec(11, 2, "b'h\\xc3\\xa9llo\\0'") +
             " + " + Rec(12, 3, "b'\\x01'") + " + " +
             Rec(13, 5, "struct.pack('<q', -0x123456789)") + " + " + Rec(14, 6, "b'\\0\\1\\2\\3'") +
             " + " + Rec(15, 7, "struct.pack('<II', 0x1234, " + pointerHigh + ")") + " + " +
             Rec(10, 1, "struct.pack('<i', 7)") + tail;
   };
   /* A 12-byte remainder is ignored; a pointer keeps its first 4 bytes. */
   std::string bytes = PyBytes(root, records("99", " + b'\\xff' * 12"));
   std::string written = PyBytes(root, records("0", ""));
   PropList p;
   ASSERT_EQ(Read(&p.list, bytes), RUX_OK);
   EXPECT_EQ(p.Count(), 7u);
   int32_t i = 0;
   EXPECT_EQ(RuxPropList_GetInt(&p.list, 10, 0, &i), RUX_OK);
   EXPECT_EQ(i, -5);
   EXPECT_EQ(RuxPropList_GetInt(&p.list, 10, 1, &i), RUX_OK);
   EXPECT_EQ(i, 7);
   char *s = nullptr;
   EXPECT_EQ(RuxPropList_GetString(&p.list, 11, 0, &s), RUX_OK);
   EXPECT_STREQ(s, "h\xc3\xa9llo");
   free(s);
   bool b = false;
   EXPECT_EQ(RuxPropList_GetBool(&p.list, 12, 0, &b), RUX_OK);
   EXPECT_TRUE(b);
   int64_t q = 0;
   EXPECT_EQ(RuxPropList_GetInt64(&p.list, 13, 0, &q), RUX_OK);
   EXPECT_EQ(q, -0x123456789LL);
   int32_t size = 0;
   uint8_t *data = nullptr;
   EXPECT_EQ(RuxPropList_GetBlob(&p.list, 14, 0, &size, &data), RUX_OK);
   ASSERT_EQ(size, 4);
   EXPECT_EQ(std::string((char *)data, 4), std::string("\0\1\2\3", 4));
   free(data);
   void *ptr = nullptr;
   EXPECT_EQ(RuxPropList_GetPointer(&p.list, 15, 0, &ptr), RUX_OK);
   EXPECT_EQ((uintptr_t)ptr, 0x1234u);

   /* The writer's bytes are the independent writer's (the remainder aside). */
   uint8_t *out = nullptr;
   size_t length = 0;
   ASSERT_EQ(RuxPropList_Serialize(&p.list, &out, &length), RUX_OK);
   EXPECT_EQ(std::string((char *)out, length), written);
   free(out);
}

TEST(RuxPropList, MalformedRecordsEmptyTheList)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   struct Case {
      const char *what;
      std::string records;
      RuxError error;
   };
   const Case cases[] = {
      {"string without its zero", Rec(1, 2, "b'abc'"), RUX_E_INVALID_SERIALIZED_DATA},
      {"ends past the buffer", "struct.pack('<IIIi', 1, 1, 8, 5)", RUX_E_INVALID_SERIALIZED_DATA},
      {"length 0", "struct.pack('<III', 1, 6, 0) + b'pad'", RUX_E_INVALID_SERIALIZED_DATA},
      {"integer of 3 bytes", Rec(1, 1, "b'abc'"), RUX_E_INVALID_SERIALIZED_DATA},
      {"boolean of 2 bytes", Rec(1, 3, "b'\\1\\1'"), RUX_E_INVALID_SERIALIZED_DATA},
      {"64-bit of 4 bytes", Rec(1, 5, "b'abcd'"), RUX_E_INVALID_SERIALIZED_DATA},
      {"handle", Rec(1, 4, "struct.pack('<I', 7)"), RUX_E_UNRECOGNIZED_PROPERTY},
      {"type 9", Rec(1, 9, "b'x'"), RUX_E_UNRECOGNIZED_PROPERTY},
   };
   for (const Case &c : cases) {
      TempRoot root;
      PropList p;
      ASSERT_EQ(RuxPropList_SetString(&p.list, 99, "there before"), RUX_OK);
      std::string bytes = PyBytes(root, Rec(2, 1, "struct.pack('<i', 1)") + " + " + c.records);
      EXPECT_EQ(Read(&p.list, bytes), c.error) << c.what;
      EXPECT_EQ(p.list.head, nullptr) << c.what;
   }
}

TEST(RuxPropList, ShortBuffersReadNothing)
{
   PropList p;
   std::string twelve(12, '\x01');
   EXPECT_EQ(Read(&p.list, twelve), RUX_OK);
   EXPECT_EQ(p.list.head, nullptr);
   EXPECT_EQ(RuxPropList_Deserialize(&p.list, nullptr, 0, false), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxPropList_Deserialize(nullptr, (const uint8_t *)"x", 1, false), RUX_E_INVALID_ARG);
}

TEST(RuxPropList, ReplaceReusesTheFirstEntry)
{
   PropList p;
   ASSERT_EQ(RuxPropList_SetInt(&p.list, 5, 1), RUX_OK);
   ASSERT_EQ(RuxPropList_SetString(&p.list, 6, "old"), RUX_OK);
   PropList src;
   RuxPropList_SetInt(&src.list, 5, 42);
   RuxPropList_SetInt(&src.list, 7, 3);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(RuxPropList_Serialize(&src.list, &bytes, &length), RUX_OK);
   ASSERT_EQ(RuxPropList_DeserializeReplace(&p.list, bytes, length), RUX_OK);
   EXPECT_EQ(p.Count(), 3u);
   int32_t v = 0;
   EXPECT_EQ(RuxPropList_GetInt(&p.list, 5, 0, &v), RUX_OK);
   EXPECT_EQ(v, 42);
   free(bytes);

   /* A replace that meets another type clears the list. */
   RuxPropList_Free(&src.list);
   RuxPropList_SetInt(&src.list, 6, 1);
   ASSERT_EQ(RuxPropList_Serialize(&src.list, &bytes, &length), RUX_OK);
   EXPECT_EQ(RuxPropList_DeserializeReplace(&p.list, bytes, length), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(p.list.head, nullptr);
   free(bytes);

   /* A record of type 0 over an existing string leaves the string's type (and frees it). */
   RuxPropList_SetString(&p.list, 6, "kept as a string");
   std::string typeZero("\x06\0\0\0\0\0\0\0\x01\0\0\0x", 13);
   EXPECT_EQ(Read(&p.list, typeZero, true), RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(p.list.head, nullptr);
}

TEST(RuxPropList, AccessorsKeepTypesAndOrder)
{
   PropList p;
   ASSERT_EQ(RuxPropList_SetString(&p.list, 1, "text"), RUX_OK);
   EXPECT_EQ(RuxPropList_SetInt(&p.list, 1, 5), RUX_E_TYPE_MISMATCH);
   char *s = nullptr;
   EXPECT_EQ(RuxPropList_GetString(&p.list, 1, 0, &s), RUX_OK);
   EXPECT_STREQ(s, "text");
   free(s);
   int32_t i = 0;
   EXPECT_EQ(RuxPropList_GetInt(&p.list, 1, 0, &i), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(RuxPropList_GetInt(&p.list, 2, 0, &i), RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(RuxPropList_GetInt(&p.list, 1, 0, nullptr), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxPropList_SetInt(nullptr, 1, 0), RUX_E_INVALID_ARG);

   RuxPropEntry *e = nullptr;
   ASSERT_EQ(RuxPropList_AddEntry(&p.list, 1, RUX_PROPERTYTYPE_STRING, &e), RUX_OK);
   EXPECT_EQ(e->dirty, 1);
   EXPECT_EQ(e->secret, 0);
   RuxPropList_SetString(&p.list, 1, "first again");
   ASSERT_EQ(RuxPropList_FindEntry(&p.list, 1, 0, 1, false, &e), RUX_OK);
   EXPECT_EQ(e->value.strValue, nullptr);
   EXPECT_EQ(RuxPropList_GetString(&p.list, 1, 1, &s), RUX_OK);
   EXPECT_EQ(s, nullptr);
   EXPECT_EQ(RuxPropList_GetString(&p.list, 1, 0, &s), RUX_OK);
   EXPECT_STREQ(s, "first again");
   free(s);

   ASSERT_EQ(RuxPropList_SetBlob(&p.list, 3, 0, (const uint8_t *)"x"), RUX_OK);
   int32_t size = -1;
   uint8_t *data = (uint8_t *)&size;
   EXPECT_EQ(RuxPropList_GetBlob(&p.list, 3, 0, &size, &data), RUX_OK);
   EXPECT_EQ(size, 0);
   EXPECT_EQ(data, nullptr);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   EXPECT_EQ(RuxPropList_Serialize(&p.list, &bytes, &length), RUX_E_INVALID_PROPERTY_VALUE);
}

std::vector<std::string> *wiped;

void
RecordWipe(const void *bytes, size_t length)
{
   wiped->push_back(std::string((const char *)bytes, length));
}

TEST(RuxPropList, SecretValuesAreZeroedBeforeRelease)
{
   std::vector<std::string> seen;
   wiped = &seen;
   ruxPropListWipeHook = RecordWipe;
   {
      PropList p;
      RuxPropEntry *e;
      RuxPropList_AddEntry(&p.list, 1, RUX_PROPERTYTYPE_STRING, &e);
      e->secret = 1;
      RuxPropList_SetString(&p.list, 1, "pass");
      RuxPropList_SetString(&p.list, 1, "word!");   /* the old text goes first */
      RuxPropList_AddEntry(&p.list, 2, RUX_PROPERTYTYPE_BLOB, &e);
      e->secret = 1;
      RuxPropList_SetBlob(&p.list, 2, 3, (const uint8_t *)"key");
      RuxPropList_SetString(&p.list, 3, "not secret");
   }
   ruxPropListWipeHook = nullptr;
   ASSERT_EQ(seen.size(), 3u);
   EXPECT_EQ(seen[0], std::string(5, '\0'));
   EXPECT_EQ(seen[1], std::string(6, '\0'));
   EXPECT_EQ(seen[2], std::string(3, '\0'));
}

}  // namespace
