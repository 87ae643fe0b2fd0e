/*
 * ruxVMMsgWindow_test.cpp --
 *
 *    Dialog windows of a running machine: open messages (plain and
 *    localized) fill the window's event list with its text, buttons and
 *    default answer; a close message reports the last state and frees
 *    the record; a late subscriber gets the open windows again; messages
 *    cut anywhere are read up to their end and no further.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tamblor/ruxEvent.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMMsg.h"
#include "testHelpers/ruxLocalHostFixture.h"

namespace {

void
Word(std::vector<uint8_t> &b, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      b.push_back((uint8_t)(v >> (8 * i)));
   }
}

void
Bytes(std::vector<uint8_t> &b, const std::string &text, bool nul = true)
{
   b.insert(b.end(), text.begin(), text.end());
   if (nul) {
      b.push_back(0);
   }
}

/* An argument: kind, length, data. */
struct Arg {
   uint32_t type;
   std::vector<uint8_t> data;
};

Arg
IntArg(int32_t v)
{
   Arg a{1, {}};
   Word(a.data, (uint32_t)v);
   return a;
}

Arg
TextArg(const std::string &s)
{
   Arg a{6, {}};
   Bytes(a.data, s);
   return a;
}

struct Part {
   std::string id;
   std::string format;
   std::vector<Arg> args;
};

/*
 * A window message as the VM process writes it: the 51-byte header
 * (event flag), the type at 51, then the window's words, title, parts
 * and buttons.
 */
std::vector<uint8_t>
WindowMessage(uint32_t type, uint32_t idLow, uint32_t idHigh, int32_t defaultAnswer,
              const std::string &title, const std::vector<Part> &parts,
              const std::vector<std::string> &buttons)
{
   std::vector<uint8_t> b;
   Word(b, type);
   Word(b, 3);   /* window type */
   Word(b, idLow);
   Word(b, idHigh);
   Word(b, 1);
   Word(b, 2);
   Word(b, (uint32_t)defaultAnswer);
   Word(b, 77);
   Word(b, 0);
   Word(b, 0);
   Word(b, title.empty() ? 0 : (uint32_t)title.size() + 1);
   Word(b, (uint32_t)parts.size());
   Word(b, (uint32_t)buttons.size());
   if (!title.empty()) {
      Bytes(b, title);
   }
   for (const Part &p : parts) {
      Word(b, (uint32_t)p.id.size() + 1);
      Word(b, (uint32_t)p.format.size() + 1);
      Word(b, (uint32_t)p.args.size());
      Bytes(b, p.id);
      Bytes(b, p.format);
      for (const Arg &a : p.args) {
         Word(b, a.type);
         Word(b, (uint32_t)a.data.size());
         b.insert(b.end(), a.data.begin(), a.data.end());
      }
   }
   for (const std::string &label : buttons) {
      Bytes(b, label);
   }
   std::vector<uint8_t> m;
   Word(m, 0xD00D0001);
   m.push_back(5);
   m.push_back(0);
   Word(m, 51 + (uint32_t)b.size());
   Word(m, 51);
   Word(m, (uint32_t)b.size());
   Word(m, 0);
   m.push_back(0x2);
   m.resize(51, 0);
   m.insert(m.end(), b.begin(), b.end());
   return m;
}

std::vector<uint8_t>
CloseMessage(uint32_t idLow, uint32_t idHigh)
{
   std::vector<uint8_t> m = WindowMessage(RUX_EVENTTYPE_CLOSE_MSG_POST, 0, 0, 0, "", {}, {});
   m.resize(51);
   Word(m, RUX_EVENTTYPE_CLOSE_MSG_POST);
   Word(m, idLow);
   Word(m, idHigh);
   Word(m, 0);
   uint32_t total = (uint32_t)m.size();
   memcpy(m.data() + 6, &total, 4);
   return m;
}

const std::vector<Part> kParts = {
   {"msg.disk.full", "Disk %s is %d%% full. ", {TextArg("sda"), IntArg(90)}},
   {"msg.retry", "Retry?", {}},
};

struct Seen {
   int events = 0;
   std::string text;
   std::vector<std::string> buttons;
   int32_t numButtons = -1;
   int32_t defaultAnswer = -1;
   int64_t id = 0;
};

void
OnWindow(RuxHandle, int, RuxHandle info, void *data)
{
   Seen *s = (Seen *)data;
   s->events++;
   RuxPropList *list = nullptr;
   if (RuxHandle_Lookup(info, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&list) == nullptr) {
      return;
   }
   char *text = nullptr;
   if (RuxPropList_GetString(list, RUX_PROPERTY_UI_WINDOW_MESSAGE_TEXT, 0, &text) == RUX_OK) {
      s->text = text;
      free(text);
   }
   s->buttons.clear();
   for (int i = 0;
        RuxPropList_GetString(list, RUX_PROPERTY_UI_WINDOW_BUTTON_TEXT, i, &text) == RUX_OK;
        i++) {
      s->buttons.push_back(text);
      free(text);
   }
   RuxPropList_GetInt(list, RUX_PROPERTY_UI_WINDOW_NUM_BUTTONS, 0, &s->numButtons);
   RuxPropList_GetInt(list, RUX_PROPERTY_UI_WINDOW_DEFAULT_ANSWER, 0, &s->defaultAnswer);
   RuxPropList_GetInt64(list, RUX_PROPERTY_UI_WINDOW_ID, 0, &s->id);
}

class RuxVMMsgWindowTest : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      record_ = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(record_, nullptr);
   }
   void TearDown() override
   {
      if (record_ != nullptr) {
         Rux_ReleaseHandle(record_->handle);
      }
      RuxHandle_DestroyPending();
      RuxLocalHostFixture::TearDown();
   }
   /* Hands the message to the machine's event dispatch as the reply reader does. */
   void Dispatch(const std::vector<uint8_t> &m)
   {
      RuxHandle_Lock(record_);
      info_->live->message = (uint8_t *)malloc(m.size());
      memcpy(info_->live->message, m.data(), m.size());
      info_->live->messageLength = (uint32_t)m.size();
      RuxVMHandleEvent(info_);
      free(info_->live->message);
      info_->live->message = nullptr;
      info_->live->messageLength = 0;
      RuxHandle_Unlock(record_);
   }
   int Windows()
   {
      int n = 0;
      for (RuxVMWindow *w = info_->live->windows; w != nullptr; w = w->next) {
         n++;
      }
      return n;
   }
   RuxHandleRecord *record_ = nullptr;
   RuxVMInfo *info_ = nullptr;
};

TEST_F(RuxVMMsgWindowTest, OpenFillsTheEventListAndCloseReportsAndFreesTheWindow)
{
   Seen open, localized, closed;
   RuxHandle vm = record_->handle;
   Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_OPEN_MSG_POST, OnWindow, &open);
   Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST, OnWindow, &localized);
   Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_CLOSE_MSG_POST, OnWindow, &closed);

   Dispatch(WindowMessage(RUX_EVENTTYPE_OPEN_MSG_POST, 7, 1, 1, "", kParts, {"Yes", "No"}));
   ASSERT_EQ(open.events, 1);
   EXPECT_EQ(open.text, "Disk sda is 90% full. Retry?");
   EXPECT_EQ(open.buttons, (std::vector<std::string>{"Yes", "No"}));
   EXPECT_EQ(open.numButtons, 2);
   EXPECT_EQ(open.defaultAnswer, 1);
   EXPECT_EQ(open.id, (int64_t)((1ull << 32) | 7));
   ASSERT_EQ(Windows(), 1);
   EXPECT_EQ(info_->live->windows->parameter, 77u);

   /* The localized rendition of the same window: its own text and the title. */
   const std::vector<Part> translated = {{"msg.disk.full", "Platte voll.", {}}};
   Dispatch(WindowMessage(RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST, 7, 1, 1, "Frage", translated,
                          {"Ja", "Nein"}));
   ASSERT_EQ(localized.events, 1);
   EXPECT_EQ(localized.text, "Platte voll.");
   EXPECT_EQ(localized.buttons, (std::vector<std::string>{"Ja", "Nein"}));
   ASSERT_EQ(Windows(), 1);
   EXPECT_STREQ(info_->live->windows->title, "Frage");

   /* A late subscriber gets the window again. */
   Seen late;
   Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_OPEN_MSG_POST, OnWindow, &late);
   EXPECT_EQ(late.events, 1);

   Dispatch(CloseMessage(8, 1));   /* an unknown window */
   EXPECT_EQ(Windows(), 1);
   Dispatch(CloseMessage(7, 1));
   EXPECT_EQ(Windows(), 0);
   EXPECT_EQ(closed.events, 2);
   EXPECT_EQ(closed.text, "Disk sda is 90% full. Retry?") << "the plain text";
   EXPECT_EQ(closed.buttons, (std::vector<std::string>{"Yes", "No"}));
}

TEST_F(RuxVMMsgWindowTest, AMessageCutAnywhereIsReadUpToItsEnd)
{
   std::vector<uint8_t> whole =
      WindowMessage(RUX_EVENTTYPE_OPEN_MSG_POST, 9, 0, 0, "", kParts, {"Yes", "No"});
   for (size_t cut = 0; cut < whole.size(); cut++) {
      SCOPED_TRACE(cut);
      std::vector<uint8_t> m(whole.begin(), whole.begin() + (long)cut);
      if (cut >= 10) {
         uint32_t total = (uint32_t)cut;
         memcpy(m.data() + 6, &total, 4);
      }
      RuxHandle_Lock(record_);
      /* Exactly the bytes that arrived: AddressSanitizer sees any read past them. */
      uint8_t *exact = (uint8_t *)malloc(cut == 0 ? 1 : cut);
      if (cut > 0) {
         memcpy(exact, m.data(), cut);
      }
      RuxVMMsg_OnWindowOpen(info_, exact, (uint32_t)cut, false, 0);
      free(exact);
      bool made = info_->live->windows != nullptr;
      EXPECT_EQ(made, cut >= RUX_WINDOW_OPEN_FIXED_LENGTH);
      if (made) {
         std::string text = info_->live->windows->plain.text;
         /* A part whose arguments were cut shows its format as it came. */
         EXPECT_TRUE(std::string("Disk sda is 90% full. Retry?").rfind(text, 0) == 0 ||
                     text == "Disk %s is %d%% full. ")
            << text;
         EXPECT_LE(info_->live->windows->plain.buttonsRead, 2);
      }
      RuxVMMsg_DropWindows(info_);
      RuxHandle_Unlock(record_);
   }
}

TEST_F(RuxVMMsgWindowTest, AnErrorArgumentShorterThanItsWordsEndsTheParse)
{
   Arg shortError{9, {1, 0, 0, 0}};   /* length 4: no room for kind and code */
   const std::vector<Part> parts = {{"a", "First. ", {}},
                                    {"b", "Second %s", {shortError}},
                                    {"c", "Third", {}}};
   RuxHandle_Lock(record_);
   std::vector<uint8_t> m =
      WindowMessage(RUX_EVENTTYPE_OPEN_MSG_POST, 1, 0, 0, "", parts, {"OK"});
   RuxVMMsg_OnWindowOpen(info_, m.data(), (uint32_t)m.size(), false, 0);
   ASSERT_NE(info_->live->windows, nullptr);
   std::string text = info_->live->windows->plain.text;
   EXPECT_EQ(text.rfind("First. ", 0), 0u) << text;
   EXPECT_EQ(text.find("Third"), std::string::npos) << text;
   EXPECT_EQ(info_->live->windows->plain.buttonsRead, 0);
   RuxVMMsg_DropWindows(info_);
   RuxHandle_Unlock(record_);
}

TEST_F(RuxVMMsgWindowTest, WindowEventsShorterThanTheirWordsAreDropped)
{
   Seen seen;
   Rux_SubscribeToEvents(record_->handle, RUX_EVENTTYPE_OPEN_MSG_POST, OnWindow, &seen);
   Rux_SubscribeToEvents(record_->handle, RUX_EVENTTYPE_CLOSE_MSG_POST, OnWindow, &seen);
   std::vector<uint8_t> open =
      WindowMessage(RUX_EVENTTYPE_OPEN_MSG_POST, 1, 0, 0, "", {}, {});
   open.resize(RUX_WINDOW_OPEN_FIXED_LENGTH - 1);
   std::vector<uint8_t> close = CloseMessage(1, 0);
   close.resize(RUX_WINDOW_CLOSE_MIN_LENGTH - 1);
   for (auto *m : {&open, &close}) {
      uint32_t total = (uint32_t)m->size();
      memcpy(m->data() + 6, &total, 4);
      Dispatch(*m);
   }
   EXPECT_EQ(seen.events, 0);
   EXPECT_EQ(Windows(), 0);
}

TEST_F(RuxVMMsgWindowTest, VmdbErrorsOfARequestAreAFailure)
{
   EXPECT_EQ(RuxVMMsg_VmdbErrorToFail(info_), RUX_E_FAIL);
}

}  // namespace
