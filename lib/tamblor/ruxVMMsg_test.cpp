/*
 * ruxVMMsg_test.cpp --
 *
 *    Questions a machine posts in its VMDB tree (the host services' tree
 *    of a managed machine): answered by default without a subscriber,
 *    by a client that sets the send-response property, left pending when
 *    automatic answers are off; answers to answered questions; "custom"
 *    choice lists; the BLOCKED_ON_MSG bit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tamblor/ruxEvent.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMMsg.h"
#include "tamblor/ruxVMOpen.h"
#include "testHelpers/ruxLocalHostFixture.h"
#include "vmdb/vmdb.h"

namespace {

struct Answerer {
   bool send = false;
   int32_t choice = 0;
   int seen = 0;
   std::string choiceList;
};

void
OnQuestion(RuxHandle, int, RuxHandle info, void *data)
{
   Answerer *a = (Answerer *)data;
   a->seen++;
   RuxPropList *list = nullptr;
   if (RuxHandle_Lookup(info, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&list) == nullptr) {
      return;
   }
   char *text = nullptr;
   if (RuxPropList_GetString(list, RUX_PROPERTY_EVENT_USER_MSG_CHOICELIST, 0, &text) == RUX_OK) {
      a->choiceList = text;
      free(text);
   }
   if (a->send) {
      RuxPropList_SetInt(list, RUX_PROPERTY_EVENT_USER_MSG_RESPONSE, a->choice);
      RuxPropList_SetBool(list, RUX_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, true);
   }
}

class RuxVMMsgTest : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      cfg_ = root_->path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"7\"\n"));
      ASSERT_GE(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, vmPath_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer_), 0);
      record_ = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(record_, nullptr);
      info_->configPath = strdup(cfg_.c_str());
      ASSERT_EQ(RuxVMAttachVmdb(record_, info_->host, vmPath_), RUX_OK);
   }
   void TearDown() override
   {
      if (record_ != nullptr) {
         RuxHandle_Lock(record_);
         RuxVMMsg_DropQuestions(info_);
         RuxHandle_Unlock(record_);
         Rux_ReleaseHandle(record_->handle);
      }
      Vmdb_FreeCtx(writer_);
      RuxLocalHostFixture::TearDown();
   }
   /* Posts a question; the element's absolute path. */
   std::string Post(const std::string &choiceType, int32_t defaultChoice, int32_t cancelChoice,
                    const char *answered = nullptr)
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(writer_, (std::string(vmPath_) + "msg/event/#").c_str(),
                                   index),
                0);
      EXPECT_EQ(Vmdb_GetAbsPath(writer_, index, element), 0);
      std::string e = element;
      EXPECT_EQ(Vmdb_Set(writer_, (e + "text").c_str(), "Continue?"), 0);
      EXPECT_EQ(Vmdb_Set(writer_, (e + "id").c_str(), "msg.test.question"), 0);
      EXPECT_EQ(Vmdb_Set(writer_, (e + "type").c_str(), "question"), 0);
      EXPECT_EQ(Vmdb_SetInt(writer_, (e + "defaultChoice").c_str(), defaultChoice), 0);
      EXPECT_EQ(Vmdb_SetInt(writer_, (e + "cancelChoice").c_str(), cancelChoice), 0);
      EXPECT_EQ(Vmdb_Set(writer_, (e + "choiceType").c_str(), choiceType.c_str()), 0);
      if (choiceType == "custom") {
         for (int id : {3, 4}) {
            char c[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
            EXPECT_EQ(Vmdb_NewArrayIndex(writer_, (e + "choiceType/custom/choice/#").c_str(), c),
                      0);
            EXPECT_EQ(Vmdb_GetAbsPath(writer_, c, abs), 0);
            EXPECT_EQ(Vmdb_SetInt(writer_, (std::string(abs) + "id").c_str(), id), 0);
            EXPECT_EQ(Vmdb_Set(writer_, (std::string(abs) + "text").c_str(),
                               id == 3 ? "keep" : "drop"),
                      0);
         }
      }
      if (answered != nullptr) {
         EXPECT_EQ(Vmdb_Set(writer_, (e + "input/choice").c_str(), answered), 0);
      }
      return e;
   }
   std::string Choice(const std::string &element)
   {
      return Get(element + "input/choice");
   }
   int Scan(bool process)
   {
      RuxHandle_Lock(record_);
      int n = RuxVMMsg_Scan(info_, process);
      RuxHandle_Unlock(record_);
      return n;
   }
   int Records()
   {
      int n = 0;
      for (RuxVMQuestion *q = info_->live->questions; q != nullptr; q = q->next) {
         n++;
      }
      return n;
   }

   std::string cfg_;
   char vmPath_[VMDB_PATH_SIZE] = "";
   VmdbCtx *writer_ = nullptr;
   RuxHandleRecord *record_ = nullptr;
   RuxVMInfo *info_ = nullptr;
};

TEST_F(RuxVMMsgTest, WithoutASubscriberTheDefaultChoiceAnswers)
{
   std::string e = Post("yesNo", 1, -1);
   EXPECT_EQ(Scan(true), 0);
   EXPECT_EQ(Choice(e), "1");
   EXPECT_EQ(Records(), 0);
   EXPECT_EQ(info_->live->powerState & RUX_POWERSTATE_BLOCKED_ON_MSG, 0u);
}

TEST_F(RuxVMMsgTest, AClientThatSendsItsResponseAnswersWithItsChoice)
{
   Answerer a;
   a.send = true;
   a.choice = 0;
   ASSERT_EQ(Rux_SubscribeToEvents(record_->handle, RUX_EVENTTYPE_USER_MESSAGE, OnQuestion, &a),
             RUX_OK);
   std::string e = Post("yesNo", 1, -1);
   EXPECT_EQ(Scan(true), 0);
   EXPECT_EQ(a.seen, 1);
   EXPECT_EQ(a.choiceList, RuxVMMsg_FixedChoices("yesNo"));
   EXPECT_EQ(Choice(e), "0");
   EXPECT_EQ(Records(), 0);
}

TEST_F(RuxVMMsgTest, WithAutomaticAnswersOffTheQuestionStaysPendingUntilAnswered)
{
   info_->openOptions |= RUX_VMOPEN_DISABLE_MSG_AUTOANSWER;
   std::string e = Post("okCancel", 0, 1);
   EXPECT_EQ(Scan(true), 1);
   EXPECT_EQ(Choice(e), "<none>");
   ASSERT_EQ(Records(), 1);
   EXPECT_NE(info_->live->powerState & RUX_POWERSTATE_BLOCKED_ON_MSG, 0u);
   std::string location = info_->live->questions->location;
   RuxHandle_Lock(record_);
   EXPECT_EQ(RuxVMMsg_Answer(info_, location.c_str(), 1), RUX_OK);
   EXPECT_EQ(RuxVMMsg_Answer(info_, location.c_str(), 1), RUX_E_INVALID_ARG);
   RuxHandle_Unlock(record_);
   EXPECT_EQ(Choice(e), "1");
   EXPECT_EQ(Scan(false), 0);
   EXPECT_EQ(info_->live->powerState & RUX_POWERSTATE_BLOCKED_ON_MSG, 0u);
}

TEST_F(RuxVMMsgTest, AHandleReleasedWithAQuestionPendingFreesItsRecord)
{
   /* The leak checker of the sanitizer build sees a record the teardown of the handle left. */
   info_->openOptions |= RUX_VMOPEN_DISABLE_MSG_AUTOANSWER;
   Post("okCancel", 0, 1);
   EXPECT_EQ(Scan(true), 1);
   ASSERT_EQ(Records(), 1);
   RuxHandle vm = record_->handle;
   record_ = nullptr;
   info_ = nullptr;
   Rux_ReleaseHandle(vm);
   EXPECT_EQ(RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr), nullptr);
}

TEST_F(RuxVMMsgTest, AnAnsweredQuestionIsNotPendingAndItsRecordStays)
{
   std::string e = Post("ok", 0, -1, "0");
   EXPECT_EQ(Scan(true), 0);
   /* The default answer met the earlier one: 4005, and the record is kept. */
   ASSERT_EQ(Records(), 1);
   RuxHandle_Lock(record_);
   EXPECT_EQ(RuxVMMsg_Answer(info_, info_->live->questions->location, 0),
             RUX_E_MSG_ALREADY_ANSWERED);
   RuxHandle_Unlock(record_);
   EXPECT_EQ(Records(), 1);
   EXPECT_EQ(Choice(e), "0");
}

TEST_F(RuxVMMsgTest, CustomChoicesGetACancelEntryOnlyWhenTheirCancelIsNotAmongThem)
{
   const struct {
      int32_t cancel;
      const char *list;
   } cases[] = {
      {-1, "3=keep;4=drop;"},
      {4, "3=keep;4=drop;"},
      {9, "3=keep;4=drop;9=cancel;"},
   };
   Answerer a;
   ASSERT_EQ(Rux_SubscribeToEvents(record_->handle, RUX_EVENTTYPE_USER_MESSAGE, OnQuestion, &a),
             RUX_OK);
   info_->openOptions |= RUX_VMOPEN_DISABLE_MSG_AUTOANSWER;
   for (const auto &c : cases) {
      std::string e = Post("custom", 3, c.cancel);
      RuxHandle_Lock(record_);
      RuxVMMsg_ProcessQuestion(info_, e.c_str());
      RuxHandle_Unlock(record_);
      EXPECT_EQ(a.choiceList, c.list) << c.cancel;
   }
}

}  // namespace
