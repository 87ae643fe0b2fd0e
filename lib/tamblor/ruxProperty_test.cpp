// Tests of typed handle properties with a test table that puts values in
// every place a descriptor can name (own list, XML document, an operation
// of the type, nowhere), the write check, and the identifier lists.
#include "tamblor/ruxProperty.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tamblor/ruxXmlDoc.h"

namespace {

enum : int32_t {
   P_XML_INT = 9100,
   P_OWN_STRING = 9101,
   P_NOWHERE_BOOL = 9102,
   P_NOWHERE_POINTER = 9103,
   P_OP_INT = 9104,
   P_XML_BLOB = 9105,
   P_XML_INT64 = 9106,
   P_XML_STRING_FREE = 9107,
   P_XML_BOOL = 9108,
   P_XML_POINTER = 9109,
   P_OP_STRING = 9110,
};

const RuxPropertyDesc kTestTable[] = {
   {P_XML_INT, RUX_PROPERTYTYPE_INTEGER, RUX_PROPLOC_XML, 0, "memsize", nullptr, "memsize"},
   {P_OWN_STRING, RUX_PROPERTYTYPE_STRING, 0x10, 0, nullptr, nullptr, "own"},
   {P_NOWHERE_BOOL, RUX_PROPERTYTYPE_BOOL, RUX_PROPLOC_NOWHERE, 0, nullptr, nullptr, "nb"},
   {P_NOWHERE_POINTER, RUX_PROPERTYTYPE_POINTER, RUX_PROPLOC_NOWHERE, 0, nullptr, nullptr, "np"},
   {P_OP_INT, RUX_PROPERTYTYPE_INTEGER, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr, "op"},
   {P_XML_BLOB, RUX_PROPERTYTYPE_BLOB, RUX_PROPLOC_XML, 0, "blob", nullptr, "blob"},
   {P_XML_INT64, RUX_PROPERTYTYPE_INT64, RUX_PROPLOC_XML, 0, "big", nullptr, "big"},
   {P_XML_STRING_FREE, RUX_PROPERTYTYPE_STRING, RUX_PROPLOC_XML, RUX_PROPERTYFLAG_NO_WORKING_COPY,
    "note", nullptr, "note"},
   {P_XML_BOOL, RUX_PROPERTYTYPE_BOOL, RUX_PROPLOC_XML, 0, "flag", nullptr, "flag"},
   {P_XML_POINTER, RUX_PROPERTYTYPE_POINTER, RUX_PROPLOC_XML, 0, "ptr", nullptr, "ptr"},
   {P_OP_STRING, RUX_PROPERTYTYPE_STRING, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr, "ops"},
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

int32_t opValue = 0;

RuxError
TestGetInt(RuxHandleRecord *, int32_t, int32_t *out)
{
   *out = opValue;
   return RUX_OK;
}

RuxError
TestSetInt(RuxHandleRecord *, int32_t, int32_t value)
{
   opValue = value;
   return RUX_OK;
}

class RuxPropertyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      ASSERT_EQ(RuxXmlDoc_Create(nullptr, RUX_XMLDOC_KIND_VM, &doc_), RUX_OK);
      record_ = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
      ASSERT_NE(record_, nullptr);
      record_->xmlDoc = doc_;
      record_->propertyDescs = kTestTable;
      ops_.getInt = TestGetInt;
      ops_.setInt = TestSetInt;
      record_->ops = &ops_;
      handle_ = record_->handle;
   }
   void TearDown() override
   {
      record_->xmlDoc = nullptr;
      record_->ops = nullptr;
      Rux_ReleaseHandle(handle_);
      RuxHandle_DestroyPending();
      RuxXmlDoc_Release(doc_);
   }
   RuxXmlDoc *doc_ = nullptr;
   RuxHandleRecord *record_ = nullptr;
   RuxHandle handle_ = 0;
   RuxTypeOps ops_{};
};

TEST_F(RuxPropertyTest, ValuesLiveWhereTheirDescriptorSays)
{
   record_->isWorkingCopy = 1;
   opValue = 0;
   uint8_t bytes[] = {0, 1, 2, 0xFF, '<'};
   ASSERT_EQ(Rux_SetProperties(handle_, P_XML_INT, 640, P_OWN_STRING, "mine", P_OP_INT, 9,
                               P_XML_BLOB, (int32_t)sizeof bytes, bytes, P_XML_INT64,
                               (int64_t)0x1FFFFFFFEll, P_XML_BOOL, 1, P_NOWHERE_BOOL, 1,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(opValue, 9);
   int32_t xmlInt = 0, opInt = 0, size = 0;
   char *own = nullptr;
   uint8_t *blob = nullptr;
   int64_t big = 0;
   bool flag = false, nowhere = true;
   ASSERT_EQ(Rux_GetProperties(handle_, P_XML_INT, &xmlInt, P_OWN_STRING, &own, P_OP_INT, &opInt,
                               P_XML_BLOB, &size, &blob, P_XML_INT64, &big, P_XML_BOOL, &flag,
                               P_NOWHERE_BOOL, &nowhere, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(xmlInt, 640);
   EXPECT_STREQ(own, "mine");
   EXPECT_EQ(opInt, 9);
   ASSERT_EQ(size, (int32_t)sizeof bytes);
   EXPECT_EQ(memcmp(blob, bytes, sizeof bytes), 0);
   EXPECT_EQ(big, -2); /* stored as its low 32 bits, read back sign-extended */
   EXPECT_TRUE(flag);
   EXPECT_FALSE(nowhere);
   free(own);
   free(blob);
   /* In the document: the integer as text, the blob as Base64. */
   int32_t mem = 0;
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "memsize", 0, &mem), RUX_OK);
   EXPECT_EQ(mem, 640);
   char *text = nullptr;
   ASSERT_EQ(RuxXmlDoc_GetString(doc_, nullptr, "blob", 0, &text), RUX_OK);
   EXPECT_STREQ(text, "AAEC/zw=");
   free(text);
   /* The own-list value never reached the document. */
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "own"), 0);
}

TEST_F(RuxPropertyTest, ReadErrors)
{
   struct Case {
      int32_t id;
      RuxError want;
   } cases[] = {
      {P_XML_INT, RUX_E_NOT_FOUND},       /* not in the document yet */
      {P_NOWHERE_POINTER, RUX_E_FAIL},    /* a pointer never lives nowhere */
      {P_XML_POINTER, RUX_E_FAIL},        /* nor in a document */
      {P_OP_STRING, RUX_E_UNRECOGNIZED_PROPERTY}, /* the type has no string getter */
      {4242, RUX_E_UNRECOGNIZED_PROPERTY},
   };
   for (const Case &c : cases) {
      void *out[2] = {nullptr, nullptr};
      EXPECT_EQ(Rux_GetProperties(handle_, c.id, &out[0], RUX_PROPERTY_NONE), c.want) << c.id;
   }
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "memsize", -1, "lots"), RUX_OK);
   int32_t v = 7;
   EXPECT_EQ(RuxHandle_GetIntProperty(record_, P_XML_INT, &v), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(v, 0);
   RuxXmlDoc_RemoveElements(doc_, nullptr, "memsize");
   RuxXmlNode c = nullptr;
   ASSERT_EQ(RuxXmlDoc_AddContainer(doc_, nullptr, "memsize", -1, &c), RUX_OK);
   EXPECT_EQ(RuxHandle_GetIntProperty(record_, P_XML_INT, &v), RUX_E_INVALID_XML);
   char *s = nullptr;
   EXPECT_EQ(RuxHandle_GetStringProperty(record_, P_XML_INT, &s), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(Rux_GetProperties(0x5A00FFFF, P_XML_INT, &v, RUX_PROPERTY_NONE),
             RUX_E_INVALID_HANDLE);
   EXPECT_EQ(Rux_GetProperties(handle_, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ(Rux_SetProperties(handle_, RUX_PROPERTY_NONE), RUX_OK);
}

TEST_F(RuxPropertyTest, TheTypeOfAPropertyIsItsDescriptors)
{
   struct Case {
      RuxHandle handle;
      int32_t id;
      RuxError want;
      int32_t type;
   } cases[] = {
      {handle_, P_XML_INT, RUX_OK, RUX_PROPERTYTYPE_INTEGER},
      {handle_, P_OWN_STRING, RUX_OK, RUX_PROPERTYTYPE_STRING},
      {handle_, P_XML_BLOB, RUX_OK, RUX_PROPERTYTYPE_BLOB},
      {handle_, P_XML_INT64, RUX_OK, RUX_PROPERTYTYPE_INT64},
      {handle_, P_NOWHERE_POINTER, RUX_OK, RUX_PROPERTYTYPE_POINTER},
      {handle_, RUX_PROPERTY_META_DATA_CONTAINER, RUX_OK, RUX_PROPERTYTYPE_HANDLE}, /* common */
      {handle_, 4242, RUX_E_UNRECOGNIZED_PROPERTY, -1},
      {handle_, RUX_PROPERTY_NONE, RUX_E_UNRECOGNIZED_PROPERTY, -1},
      {0x5A00FFFF, P_XML_INT, RUX_E_INVALID_HANDLE, -1},
      {RUX_INVALID_HANDLE, P_XML_INT, RUX_E_INVALID_HANDLE, -1},
   };
   for (const Case &c : cases) {
      int32_t type = -1;
      EXPECT_EQ(Rux_GetPropertyType(c.handle, c.id, &type), c.want) << c.id;
      EXPECT_EQ(type, c.type) << c.id;
   }
   EXPECT_EQ(Rux_GetPropertyType(handle_, P_XML_INT, nullptr), RUX_E_INVALID_ARG);
}

TEST_F(RuxPropertyTest, WritesNeedAWorkingCopy)
{
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_INT, 1, RUX_PROPERTY_NONE),
             RUX_E_REQUIRES_WORKING_COPY);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "memsize"), 0);
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_STRING_FREE, "free", RUX_PROPERTY_NONE), RUX_OK);
   record_->isWorkingCopy = 1;
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_INT, 1, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_STRING_FREE, "\xC3(", RUX_PROPERTY_NONE),
             RUX_E_INVALID_UTF8_STRING);
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_POINTER, (void *)this, RUX_PROPERTY_NONE),
             RUX_E_FAIL);
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_BLOB, (int32_t)-1, (const uint8_t *)"",
                               RUX_PROPERTY_NONE),
             RUX_E_INVALID_ARG);
   record_->sharedEdit = 1;
   EXPECT_EQ(Rux_SetProperties(handle_, P_XML_INT, 2, RUX_PROPERTY_NONE), RUX_E_FAIL);
   record_->sharedEdit = 0;
   int32_t v = 0;
   EXPECT_EQ(RuxHandle_GetIntProperty(record_, P_XML_INT, &v), RUX_OK);
   EXPECT_EQ(v, 1);
}

}  // namespace

namespace {

int
Format(char *buffer, size_t size, bool values, RuxHandleRecord *record, int32_t first, ...)
{
   va_list args;
   va_start(args, first);
   int n = RuxProperty_FormatList(buffer, size, values, record, first, args);
   va_end(args);
   return n;
}

TEST_F(RuxPropertyTest, FormatListStopsAtTheBufferEnd)
{
   int32_t i = 640;
   const char *s = "mine";
   int32_t size = 3;
   uint8_t *blob = nullptr;
   char big[256];
   int n = Format(big, sizeof big, true, record_, P_XML_INT, &i, P_OWN_STRING, &s, P_XML_BLOB,
                  &size, &blob, 4242, &i, RUX_PROPERTY_NONE);
   EXPECT_STREQ(big, "memsize=640, own=\"mine\", blob, (property 4242 is unknown)");
   EXPECT_EQ(n, (int)strlen(big));
   char small[12];
   n = Format(small, sizeof small, false, record_, P_XML_INT, &i, P_OWN_STRING, &s,
              RUX_PROPERTY_NONE);
   EXPECT_STREQ(small, "memsize, ow");
   EXPECT_EQ(n, 11);
}

}  // namespace
