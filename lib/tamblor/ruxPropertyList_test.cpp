// Tests of property-list handles: appends from argument lists, reads,
// handle-valued entries, copies, moves, duplicates and the wipe of secret
// values when a handle or a copy goes.
#include "tamblor/ruxPropertyList.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxPropListInt.h"

namespace {

std::vector<std::string> *wiped;

void
RecordWipe(const void *bytes, size_t length)
{
   wiped->push_back(std::string((const char *)bytes, length));
}

class RuxPropertyListTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      ASSERT_EQ(RuxPropertyList_Create(&handle_), RUX_OK);
      wiped = &wiped_;
      ruxPropListWipeHook = RecordWipe;
   }
   void TearDown() override
   {
      ruxPropListWipeHook = nullptr;
      Rux_ReleaseHandle(handle_);
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
   }
   RuxPropList *List()
   {
      void *data = nullptr;
      EXPECT_NE(RuxHandle_Lookup(handle_, RUX_HANDLETYPE_PROPERTY_LIST, &data), nullptr);
      return (RuxPropList *)data;
   }

   RuxHandle handle_ = 0;
   std::vector<std::string> wiped_;
};

TEST_F(RuxPropertyListTest, RepeatedIdentifiersAreKeptAndTheFirstIsRead)
{
   ASSERT_EQ(RuxPropertyList_SetProperties(handle_, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "a",
                                           RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "b",
                                           RUX_PROPERTY_JOB_RESULT_ERROR_CODE, (int64_t)-7,
                                           RUX_PROPERTY_NONE),
             RUX_OK);
   char *text = nullptr;
   int64_t code = 0;
   RuxHandle untouched = 12345;
   ASSERT_EQ(RuxPropertyList_GetProperties(handle_, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &text,
                                           RUX_PROPERTY_JOB_RESULT_HANDLE, &untouched,
                                           RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &code,
                                           RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(text, "a");
   free(text);
   EXPECT_EQ(code, -7);
   EXPECT_EQ(untouched, 12345u) << "an identifier the list lacks leaves its output alone";
   RuxPropEntry *second = nullptr;
   EXPECT_EQ(RuxPropList_FindEntry(List(), RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, 0, 1, false,
                                   &second),
             RUX_OK);
   EXPECT_STREQ(second->value.strValue, "b");
}

TEST_F(RuxPropertyListTest, Errors)
{
   EXPECT_EQ(RuxPropertyList_Create(nullptr), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxPropertyList_SetProperties(0, RUX_PROPERTY_USER_CONTEXT, (int64_t)1, 0),
             RUX_E_INVALID_HANDLE);
   EXPECT_EQ(RuxPropertyList_Clear(0), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxPropertyList_SetProperties(handle_, 424242, 1, 0), RUX_E_UNRECOGNIZED_PROPERTY);
   /* The walk stops at the first failure; what came before stays. */
   EXPECT_EQ(RuxPropertyList_SetProperties(handle_, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "ok",
                                           RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "\xff\xfe", 0),
             RUX_E_INVALID_UTF8_STRING);
   ASSERT_NE(List()->head, nullptr);
   EXPECT_STREQ(List()->head->value.strValue, "ok");
   EXPECT_EQ(RuxPropertyList_Clear(handle_), RUX_OK);
   EXPECT_EQ(List()->head, nullptr);
   EXPECT_EQ(RuxPropertyList_Duplicate(nullptr, List(), false), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxPropertyList_CopyOne(List(), 1, 0, List()), RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(RuxPropertyList_CopyOne(nullptr, 1, 1, List()), RUX_E_INVALID_ARG);
}

TEST_F(RuxPropertyListTest, HandleEntriesHoldAReference)
{
   RuxHandle other = 0;
   ASSERT_EQ(RuxPropertyList_Create(&other), RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(other, RUX_HANDLETYPE_PROPERTY_LIST, nullptr);
   ASSERT_EQ(RuxPropertyList_SetProperties(handle_, RUX_PROPERTY_JOB_RESULT_HANDLE, other, 0),
             RUX_OK);
   EXPECT_EQ(r->refCount.load(), 2);
   RuxHandle got = 0;
   EXPECT_EQ(RuxPropertyList_GetHandle(List(), RUX_PROPERTY_JOB_RESULT_HANDLE, 0, &got), RUX_OK);
   EXPECT_EQ(got, other);
   EXPECT_EQ(r->refCount.load(), 3);
   Rux_ReleaseHandle(got);
   EXPECT_EQ(RuxPropertyList_SetHandle(List(), RUX_PROPERTY_JOB_RESULT_HANDLE, 0), RUX_OK);
   EXPECT_EQ(r->refCount.load(), 1) << "the entry let go of the old handle";
   EXPECT_EQ(RuxPropertyList_SetHandle(List(), RUX_PROPERTY_JOB_RESULT_HANDLE, other), RUX_OK);
   EXPECT_EQ(r->refCount.load(), 2);
   Rux_ReleaseHandle(other);
   EXPECT_EQ(RuxPropertyList_Remove(List(), RUX_PROPERTY_JOB_RESULT_HANDLE), RUX_OK);
   EXPECT_EQ(RuxPropertyList_Remove(List(), RUX_PROPERTY_JOB_RESULT_HANDLE), RUX_OK);
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandleTable_LiveCount(), 1u) << "only the list under test is left";
}

TEST_F(RuxPropertyListTest, CopiesAndMoves)
{
   RuxPropList a{nullptr}, b{nullptr};
   RuxPropList_SetInt(&a, 1, 10);
   RuxPropList_SetString(&a, 2, "two");
   RuxPropList_SetInt(&a, 3, 30);
   RuxPropList_SetPointer(&a, 4, &a);
   RuxPropEntry *e;
   RuxPropList_AddEntry(&a, 1, RUX_PROPERTYTYPE_INTEGER, &e);
   e->value.intValue = 11;
   EXPECT_EQ(RuxPropertyList_CopyOne(&a, 2, RUX_PROPERTYTYPE_STRING, &b), RUX_OK);
   EXPECT_EQ(RuxPropertyList_CopyOne(&a, 4, RUX_PROPERTYTYPE_POINTER, &b), RUX_OK);
   EXPECT_EQ(RuxPropertyList_CopyOne(&a, 9, RUX_PROPERTYTYPE_INTEGER, &b),
             RUX_E_UNRECOGNIZED_PROPERTY);
   ASSERT_NE(b.head, nullptr);
   EXPECT_EQ(b.head->next, nullptr) << "a pointer is not copied";
   EXPECT_STREQ(b.head->value.strValue, "two");

   EXPECT_EQ(RuxPropertyList_MoveEntries(&a, 1, &b), RUX_OK);
   std::vector<std::pair<int, int>> order;
   for (RuxPropEntry *x = b.head; x != nullptr; x = x->next) {
      order.push_back({x->id, x->type == RUX_PROPERTYTYPE_INTEGER ? x->value.intValue : -1});
   }
   EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{2, -1}, {1, 10}, {1, 11}}));
   EXPECT_EQ(RuxPropertyList_MoveEntries(&a, 0, &b), RUX_OK);
   EXPECT_EQ(a.head, nullptr);

   RuxPropList copy{nullptr};
   ASSERT_EQ(RuxPropertyList_Duplicate(&b, &copy, true), RUX_OK);
   size_t n = 0;
   for (RuxPropEntry *x = copy.head, *y = b.head; x != nullptr; x = x->next, y = y->next, n++) {
      EXPECT_EQ(x->id, y->id);
      EXPECT_EQ(x->type, y->type);
      EXPECT_EQ(x->dirty, 0);
   }
   EXPECT_EQ(n, 6u);
   RuxPropList_Free(&copy);
   RuxPropList_Free(&b);
}

TEST_F(RuxPropertyListTest, SecretValuesAreWipedWithTheHandleAndWithCopies)
{
   ASSERT_EQ(RuxPropertyList_SetProperties(handle_, RUX_PROPERTY_VM_ENCRYPTION_PASSWORD, "s3cret!",
                                           RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "plain", 0),
             RUX_OK);
   EXPECT_EQ(List()->head->secret, 1);
   RuxPropList copy{nullptr};
   ASSERT_EQ(RuxPropertyList_Duplicate(List(), &copy, false), RUX_OK);
   EXPECT_EQ(copy.head->secret, 1);
   RuxPropList_Free(&copy);
   ASSERT_EQ(wiped_.size(), 1u) << "the copy's secret is wiped too";
   EXPECT_EQ(wiped_[0], std::string(8, '\0'));

   Rux_ReleaseHandle(handle_);
   handle_ = 0;
   RuxHandle_DestroyPending();
   ASSERT_EQ(wiped_.size(), 2u);
   EXPECT_EQ(wiped_[1], std::string(8, '\0'));
}

}  // namespace
