/*
 * ruxServerMsg_test.cpp --
 *
 *    Tests of the server's message headers and serialized property lists,
 *    decoded by a reader written in Python from the wire layout
 *    (testdata/ruxDecode.py): every header field of a reply and of an
 *    event, a property list of every type, the empty list, entries that
 *    cannot be written, the size limit, and the reader of request bodies.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/testHelpers/ruxDecode.h"
#include "testsupport/tempRoot.h"

using ruxtest::Decode;

namespace {

/* A request whose cookie words (offsets 35 and 39) are given. */
std::vector<uint8_t>
Request(uint32_t cookieLow, uint32_t cookieHigh)
{
   std::vector<uint8_t> r(RUX_HEADER_LENGTH, 0);
   RuxServerMsg_PutU32(r.data(), 35, cookieLow);
   RuxServerMsg_PutU32(r.data(), 39, cookieHigh);
   return r;
}

TEST(RuxServerMsgTest, AReplyCarriesTheCookieAndTheLowWordOfTheError)
{
   TempRoot root;
   std::vector<uint8_t> request = Request(0x11223344, 7);
   const char body[] = "abc";
   uint8_t *reply = RuxServerMsg_Build(request.data(), 3, body, 0x500000000ull | 3016, 9, 1, 0);
   ASSERT_NE(reply, nullptr);
   EXPECT_EQ(Decode(root, reply, 54),
             "msg magic d00d0001 version 5 total 54 header 51 body 3 cred 0 common 0 "
             "cookie 287454020:7 rflags 1 fixed ffffffff error 3016 extra 9 zero 0\n");
   EXPECT_EQ(memcmp(reply + 51, "abc", 3), 0);
   free(reply);
}

TEST(RuxServerMsgTest, AnEventHasTheEventFlagAndNoCookieWithoutARequest)
{
   TempRoot root;
   uint8_t words[16];
   uint32_t values[4] = {3, 100, 0, 42};
   for (int i = 0; i < 4; i++) {
      RuxServerMsg_PutU32(words, 4 * i, values[i]);
   }
   uint8_t *event = RuxServerMsg_Build(nullptr, 16, words, 0, 0, 0, RUX_MSGFLAG_EVENT);
   ASSERT_NE(event, nullptr);
   EXPECT_EQ(Decode(root, event, 67),
             "msg magic d00d0001 version 5 total 67 header 51 body 16 cred 0 common 2 "
             "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
             "event 3 words 3 100 0 42\n");
   free(event);
}

TEST(RuxServerMsgTest, APropertyListOfEveryTypeReadsBack)
{
   TempRoot root;
   RuxPropList list;
   RuxPropList_Init(&list);
   int32_t pointed = 5;
   const uint8_t blob[3] = {0xde, 0xad, 0x01};
   ASSERT_EQ(RuxPropList_SetInt(&list, 101, -7), 0u);
   ASSERT_EQ(RuxPropList_SetString(&list, 102, "h\xc3\xa9"), 0u);
   ASSERT_EQ(RuxPropList_SetBool(&list, 103, true), 0u);
   ASSERT_EQ(RuxPropList_SetInt64(&list, 104, -5000000000ll), 0u);
   ASSERT_EQ(RuxPropList_SetBlob(&list, 105, 3, blob), 0u);
   ASSERT_EQ(RuxPropList_SetPointer(&list, 106, &pointed), 0u);
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   ASSERT_EQ(RuxPropList_Serialize(&list, false, &length, &bytes), 0u);
   EXPECT_EQ(Decode(root, bytes, length, true),
             "prop 101 type 1 len 4 -7\n"
             "prop 102 type 2 len 4 'h\xc3\xa9'\n"
             "prop 103 type 3 len 1 1\n"
             "prop 104 type 5 len 8 -5000000000\n"
             "prop 105 type 6 len 3 dead01\n"
             "prop 106 type 7 len 8 0000000000000000\n");

   /* The client's reader takes the same bytes. */
   RuxPropList back;
   RuxPropList_Init(&back);
   ASSERT_EQ(RuxPropList_Deserialize(&back, bytes, length, false), 0u);
   int32_t i = 0;
   char *text = nullptr;
   int64_t big = 0;
   EXPECT_EQ(RuxPropList_GetInt(&back, 101, 0, &i), 0u);
   EXPECT_EQ(i, -7);
   EXPECT_EQ(RuxPropList_GetString(&back, 102, 0, &text), 0u);
   EXPECT_STREQ(text, "h\xc3\xa9");
   free(text);
   EXPECT_EQ(RuxPropList_GetInt64(&back, 104, 0, &big), 0u);
   EXPECT_EQ(big, -5000000000ll);
   RuxPropList_Free(&back);
   free(bytes);

   /* Only the changed entries. */
   for (RuxPropEntry *p = list.head; p != nullptr; p = p->next) {
      p->dirty = p->id == 103;
   }
   ASSERT_EQ(RuxPropList_Serialize(&list, true, &length, &bytes), 0u);
   EXPECT_EQ(Decode(root, bytes, length, true), "prop 103 type 3 len 1 1\n");
   free(bytes);
   RuxPropList_Free(&list);
}

TEST(RuxServerMsgTest, ListsThatCannotBeWrittenFailWithNothing)
{
   RuxPropList empty;
   RuxPropList_Init(&empty);
   uint32_t length = 99;
   uint8_t *bytes = reinterpret_cast<uint8_t *>(&length);
   EXPECT_EQ(RuxPropList_Serialize(&empty, false, &length, &bytes), 0u);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(bytes, nullptr);

   struct Case {
      int32_t type;
      RuxError error;
   } cases[] = {
      {RUX_PROPERTYTYPE_STRING, RUX_E_INVALID_ARG},
      {RUX_PROPERTYTYPE_BLOB, RUX_E_INVALID_ARG},
      {RUX_PROPERTYTYPE_POINTER, RUX_E_INVALID_ARG},
      {RUX_PROPERTYTYPE_HANDLE, RUX_E_UNRECOGNIZED_PROPERTY},
   };
   for (const Case &c : cases) {
      RuxPropList list;
      RuxPropList_Init(&list);
      ASSERT_EQ(RuxPropList_SetInt(&list, 1, 1), 0u);
      RuxPropEntry *entry = nullptr;
      ASSERT_EQ(RuxPropList_AddEntry(&list, 2, c.type, &entry), 0u);   /* no value */
      length = 99;
      EXPECT_EQ(RuxPropList_Serialize(&list, false, &length, &bytes), c.error) << c.type;
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(bytes, nullptr);
      RuxPropList_Free(&list);
   }
   EXPECT_EQ(RuxPropList_Serialize(nullptr, false, &length, &bytes), RUX_E_INVALID_ARG);
}

TEST(RuxServerMsgTest, HasAndTheReaderOfRequestBodies)
{
   RuxPropList list;
   RuxPropList_Init(&list);
   ASSERT_EQ(RuxPropList_SetInt(&list, 1, 5), 0u);
   ASSERT_EQ(RuxPropList_SetString(&list, 2, "old"), 0u);
   struct HasCase {
      int32_t id;
      int32_t type;
      bool has;
   } hasCases[] = {
      {1, RUX_PROPERTYTYPE_ANY, true},     {1, RUX_PROPERTYTYPE_INTEGER, true},
      {1, RUX_PROPERTYTYPE_STRING, false}, {3, RUX_PROPERTYTYPE_ANY, false},
   };
   for (const HasCase &c : hasCases) {
      EXPECT_EQ(RuxPropList_Has(&list, c.id, c.type), c.has) << c.id << " " << c.type;
   }
   EXPECT_FALSE(RuxPropList_Has(nullptr, 1, 0));

   /* A body sets 2 anew and adds 3; the entries before stay. */
   RuxPropList body;
   RuxPropList_Init(&body);
   ASSERT_EQ(RuxPropList_SetString(&body, 2, "new"), 0u);
   ASSERT_EQ(RuxPropList_SetBool(&body, 3, true), 0u);
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   ASSERT_EQ(RuxPropList_Serialize(&body, false, &length, &bytes), 0u);
   RuxPropList_Free(&body);
   ASSERT_EQ(RuxPropList_ReadAll(&list, bytes, length), 0u);
   char *text = nullptr;
   ASSERT_EQ(RuxPropList_GetString(&list, 2, 0, &text), 0u);
   EXPECT_STREQ(text, "new");
   free(text);
   EXPECT_TRUE(RuxPropList_Has(&list, 1, RUX_PROPERTYTYPE_INTEGER));
   EXPECT_TRUE(RuxPropList_Has(&list, 3, RUX_PROPERTYTYPE_BOOL));

   /* A torn record, or one that changes an id's type, leaves the list as it was. */
   uint8_t torn[14] = {5, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 9, 9};   /* 4 value bytes announced */
   uint8_t clash[13] = {1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1};   /* id 1 as a boolean */
   struct BadCase {
      const uint8_t *bytes;
      uint32_t length;
   } badCases[] = {{torn, sizeof torn}, {clash, sizeof clash}};
   for (const BadCase &c : badCases) {
      EXPECT_NE(RuxPropList_ReadAll(&list, c.bytes, c.length), 0u) << c.length;
      EXPECT_TRUE(RuxPropList_Has(&list, 1, RUX_PROPERTYTYPE_INTEGER));
      EXPECT_TRUE(RuxPropList_Has(&list, 3, RUX_PROPERTYTYPE_BOOL));
   }
   EXPECT_EQ(RuxPropList_ReadAll(&list, nullptr, 0), 0u);
   EXPECT_EQ(RuxPropList_ReadAll(nullptr, bytes, length), RUX_E_INVALID_ARG);
   free(bytes);
   RuxPropList_Free(&list);
}

TEST(RuxServerMsgTest, NothingOverSixteenMebibytesIsBuilt)
{
   EXPECT_EQ(RuxServerMsg_Build(nullptr, RUX_MESSAGE_MAX - RUX_HEADER_LENGTH + 1, nullptr, 0, 0,
                                0, 0),
             nullptr);
   uint8_t *largest = RuxServerMsg_Build(nullptr, RUX_MESSAGE_MAX - RUX_HEADER_LENGTH, nullptr,
                                         0, 0, 0, 0);
   ASSERT_NE(largest, nullptr);
   EXPECT_EQ(RuxServerMsg_GetU32(largest, 6), RUX_MESSAGE_MAX);
   free(largest);
}

}  // namespace
