/*
 * msg_test.cpp --
 *
 *    The message layer: message texts and their identifiers, the pending
 *    list and posting (with the preferences that silence it), the
 *    catalogue lookup with its fall-back to the default text (also for a
 *    translation that does not fit its arguments), positional arguments
 *    in translations, localized arguments and error texts, the order in
 *    which handlers and hooks run, and the list texts programs ask for.
 *
 *    Tests that read the log run in a child process with a log file of
 *    their own.
 */
#include "user/msg.h"
#include "user/msgInt.h"
#include "user/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "err/err.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "misc/msgfmt.h"
#include "productState/productState.h"
#include "user/userTestUtil.h"

namespace {

std::vector<std::string> events;
std::map<std::string, std::string> prefs;
int questionAnswer = 0;
int progressAnswer = 0;

char *
TestPref(const char *name)
{
   auto it = prefs.find(name);
   return it != prefs.end() ? strdup(it->second.c_str()) : nullptr;
}

void
RecordPost(int severity, const char *id, const char *text)
{
   events.push_back("post " + std::to_string(severity) + " " + (id ? id : "(null)") + " " +
                    text);
}

void
RecordPostHook(int severity, const MsgList *msgs)
{
   int n = 0;
   for (const MsgNode *m = msgs; m != nullptr; m = m->next) {
      n++;
   }
   events.push_back("postHook " + std::to_string(severity) + " " + std::to_string(n));
}

int
RecordQuestion(const char *const *names, int def, const char *id, const char *text)
{
   std::string labels;
   for (int i = 0; names[i] != nullptr; i++) {
      labels += std::string(i ? "," : "") + names[i];
   }
   events.push_back("question " + labels + " " + std::to_string(def) + " " + id + " " + text);
   return questionAnswer;
}

int
RecordQuestionHook(const char *const *names, int def, const MsgList *msgs)
{
   events.push_back(std::string("questionHook ") + names[0] + " " + std::to_string(def) + " " +
                    msgs->id);
   return 7;
}

int
RecordProgress(const char *id, const char *text, int percent, bool cancel)
{
   events.push_back("progress " + std::string(id ? id : "(null)") + " [" + text + "] " +
                    std::to_string(percent) + (cancel ? " cancel" : ""));
   return progressAnswer;
}

int
RecordProgressHook(const MsgList *msg, int percent, bool cancel)
{
   events.push_back("progressHook " + std::string(msg ? msg->id : "(null)") + " " +
                    std::to_string(percent) + (cancel ? " cancel" : ""));
   return 5;
}

/* Installs a catalogue (identifier, translation) under a locale. */
void
SetCatalogue(std::initializer_list<std::pair<const char *, const char *>> entries,
             const char *locale = "de")
{
   MsgCatalogue *cat = MsgCatalogueCreate();
   for (const auto &e : entries) {
      MsgCatalogueSet(cat, e.first, e.second);
   }
   MsgSetCatalogue(cat, strdup(locale));
}

std::string
PendingText()
{
   return Msg_GetMessages();
}

class MsgTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(false);
      Msg_GetHandlers(&saved);
      MsgCallback cb = {};
      cb.post = RecordPost;
      cb.question = RecordQuestion;
      cb.progress = RecordProgress;
      Msg_SetHandlers(&cb);
      events.clear();
      prefs.clear();
      questionAnswer = 0;
      progressAnswer = 0;
      MsgSetPrefLookup(TestPref);
      MsgSetCatalogue(nullptr, nullptr);
   }
   void TearDown() override
   {
      Msg_Reset(false);
      Msg_SetHandlers(&saved);
      MsgSetPrefLookup(nullptr);
      MsgSetCatalogue(nullptr, nullptr);
   }

   MsgCallback saved;
};

std::string
Missing(const std::string &log, std::initializer_list<std::string> wanted)
{
   size_t from = 0;
   for (const std::string &w : wanted) {
      size_t at = log.find(w, from);
      if (at == std::string::npos) {
         return "missing (in order): " + w + "\nlog:\n" + log;
      }
      from = at + w.size();
   }
   return "";
}

} // namespace

TEST_F(MsgTest, MessageTextsSplitIntoIdentifierAndDefaultFormat)
{
   char id[MSG_MAX_ID];
   EXPECT_STREQ(Msg_LocalizeFormat(id, "@&!*@*@(msg.a.b)Default %s", false), "Default %s");
   EXPECT_STREQ(id, "msg.a.b");
   EXPECT_STREQ(Msg_LocalizeFormat(id, "no identifier", false), "no identifier");
   EXPECT_STREQ(id, "");

   std::string longest = "@&!*@*@(" + std::string(127, 'x') + ")ok";
   EXPECT_STREQ(Msg_LocalizeFormat(id, longest.c_str(), true), "ok");
   EXPECT_EQ(strlen(id), 127u);

   MsgNode *node = Msg_Append("@&!*@*@(msg.test.node)Value %d of %s\n", 3, "x");
   EXPECT_STREQ(node->id, "msg.test.node");
   EXPECT_STREQ(node->format, "Value %d of %s\n");
   EXPECT_EQ(node->numArgs, 2);
   EXPECT_EQ(PendingText(), "Value 3 of x\n");
}

TEST_F(MsgTest, IdentifierLongerThan127BytesStopsTheProcess)
{
   std::string tooLong = "@&!*@*@(" + std::string(128, 'x') + ")text";
   EXPECT_DEATH(Msg_Append(tooLong.c_str()), "identifier longer than 127 bytes");
}

TEST_F(MsgTest, ArgumentsThatCannotBeCollectedStopTheProcess)
{
   /* The reason goes to the log; the panic names the place. */
   EXPECT_DEATH(Msg_Append("@&!*@*@(msg.bad)%1$d %1$s", 1), "PANIC [^\n]*msg\\.cpp:[0-9]+");
   EXPECT_DEATH(Msg_Progress(5, false, "@&!*@*@(msg.bad)%3$d", 1),
                "PANIC [^\n]*msg\\.cpp:[0-9]+");
}

TEST_F(MsgTest, PostCallsTheHandlerOnceWithAllTextsInOrder)
{
   Msg_Append("@&!*@*@(msg.test.one)first %d\n", 1);
   Msg_Append("@&!*@*@(msg.test.two)second %s\n", "two");
   EXPECT_TRUE(Msg_HasPending());
   Msg_Post(MSG_WARNING, "msg.test.trigger");
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0], "post 2 msg.test.trigger first 1\nsecond two\n");
   EXPECT_FALSE(Msg_HasPending());

   events.clear();
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(msg.test.fmt)alone %s", "here");
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0], "post 3 msg.test.fmt alone here");
}

TEST_F(MsgTest, PostLogsTheListUnderItsTitle)
{
   RunWithLog([](const TestReader &log) -> std::string {
      MsgSetPrefLookup(TestPref);
      MsgCallback cb = {};
      cb.post = RecordPost;
      Msg_SetHandlers(&cb);
      SetCatalogue({{"msg.test.one", "erste %d\n"}});
      Msg_Append("@&!*@*@(msg.test.one)first %d\n", 1);
      Msg_Append("@&!*@*@(msg.test.two)second\n");
      Msg_Post(MSG_WARNING, "msg.test.two");
      Msg_Append("@&!*@*@(msg.test.three)third\n");
      Msg_Reset(true);
      Msg_Append("@&!*@*@(msg.test.four)dropped quietly\n");
      Msg_Reset(false);
      std::string text = log();
      std::string dashes(40, '-');
      /* The log shows the default texts, not the translation. */
      std::string m = Missing(text, {"Msg_Post: Warning\n", "[msg.test.one] first 1\n",
                                     "[msg.test.two] second\n", dashes + "\n", "Msg_Reset:\n",
                                     "[msg.test.three] third\n", dashes + "\n"});
      if (!m.empty()) {
         return m;
      }
      if (text.find("dropped quietly") != std::string::npos) {
         return "Msg_Reset(false) logged";
      }
      return events.size() == 1 && events[0] == "post 2 msg.test.two erste 1\nsecond\n"
                ? std::string()
                : "handler saw: " + (events.empty() ? std::string("nothing") : events[0]);
   });
}

TEST_F(MsgTest, CatalogueTranslationOrDefaultText)
{
   static const char syntax[] = "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n";
   Msg_Append(syntax);
   EXPECT_EQ(Take(strdup(Msg_GetMessagesAndReset())), "Syntax error.\n");

   SetCatalogue({{"msg.dictionary.read.syntaxErrorNoFile", "Syntaxfehler.\n"}});
   Msg_Append(syntax);
   Msg_Post(MSG_ERROR, "msg.dictionary.read.syntaxErrorNoFile");
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0], "post 3 msg.dictionary.read.syntaxErrorNoFile Syntaxfehler.\n");

   /* Names are compared without case; a missing entry falls back silently. */
   SetCatalogue({{"MSG.DICTIONARY.READ.SYNTAXERRORNOFILE", "Syntaxfehler!\n"}});
   EXPECT_STREQ(Msg_LocalizeFormat(nullptr, syntax, false), "Syntaxfehler!\n");
   EXPECT_STREQ(Msg_LocalizeFormat(nullptr, syntax, true), "Syntax error.\n");
   EXPECT_STREQ(Msg_LocalizeFormat(nullptr, "@&!*@*@(msg.other)Other", false), "Other");
   EXPECT_EQ(Take(Msg_GetStringCopy(syntax)), "Syntaxfehler!\n");
}

TEST_F(MsgTest, TranslationsReorderPositionalArguments)
{
   SetCatalogue({{"msg.dictionary.read.syntaxError", "Zeile %2$d der Datei \"%1$s\": Fehler.\n"}});
   Msg_Append("@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
              "a.cfg", 12);
   EXPECT_EQ(PendingText(), "Zeile 12 der Datei \"a.cfg\": Fehler.\n");
   EXPECT_EQ(Take(Msg_FormatAlloc("@&!*@*@(msg.dictionary.read.syntaxError)"
                                  "File \"%s\" line %d: Syntax error.\n", "b", 3)),
             "Zeile 3 der Datei \"b\": Fehler.\n");
}

TEST_F(MsgTest, TranslationThatDoesNotFitItsArgumentsFallsBackToTheDefault)
{
   static const char text[] = "@&!*@*@(msg.test.fit)File \"%s\" has %d lines\n";
   const char *badTranslations[] = {
      "Datei %d hat %s Zeilen\n",         /* kinds swapped */
      "Datei \"%1$s\" %3$d\n",            /* a position that was not collected */
      "Datei \"%s\" %d %d\n",             /* one conversion too many */
      "Datei %n\n",                       /* %n */
      "Datei %1$s %d\n",                  /* malformed */
      "Datei %lld\n",                     /* a 64-bit read of a 32-bit value */
   };
   for (const char *bad : badTranslations) {
      SetCatalogue({{"msg.test.fit", bad}});
      Msg_Append(text, "x.cfg", 4);
      EXPECT_EQ(Take(strdup(Msg_GetMessagesAndReset())), "File \"x.cfg\" has 4 lines\n") << bad;
      EXPECT_EQ(Take(Msg_FormatAlloc(text, "y", 5)), "File \"y\" has 5 lines\n") << bad;
   }
   /* A translation that uses fewer arguments is fine. */
   SetCatalogue({{"msg.test.fit", "Datei %1$s\n"}});
   EXPECT_EQ(Take(Msg_FormatAlloc(text, "z", 6)), "Datei z\n");
}

TEST_F(MsgTest, MessageTextArgumentsAreLocalized)
{
   static const char fmt[] = "@&!*@*@(msg.test.wrap)Title: %s.";
   static const char arg[] = "@&!*@*@(msg.msg.error)Error";
   EXPECT_EQ(Take(Msg_FormatAlloc(fmt, arg)), "Title: Error.");
   SetCatalogue({{"msg.msg.error", "Fehler"}});
   EXPECT_EQ(Take(Msg_FormatAlloc(fmt, arg)), "Title: Fehler.");
   EXPECT_EQ(Take(Msg_LocalizeCopy(arg)), "Fehler");
   EXPECT_EQ(Take(Msg_LocalizeCopy("plain")), "plain");
   /* An argument without the closing parenthesis is plain text. */
   EXPECT_EQ(Take(Msg_FormatAlloc(fmt, "@&!*@*@(broken")), "Title: @&!*@*@(broken.");
}

TEST_F(MsgTest, SystemErrorTextArguments)
{
   const char *text = Err_CodeToText(5);
   char *system = Err_Win32ErrorText(5);
   ASSERT_NE(system, nullptr);
   EXPECT_EQ(Take(Msg_FormatAlloc("@&!*@*@(msg.test.err)Cannot open: %s", text)),
             std::string("Cannot open: ") + system);
   EXPECT_EQ(Take(Msg_LocalizeCopy(text)), system);
   free(system);

   /* A code the system has no text for. */
   const char *unknown = Err_CodeToText(123456);
   EXPECT_EQ(Take(Msg_ErrorText(123456, MSGFMT_ERROR_WINDOWS, unknown)), unknown);
   SetCatalogue({}, "en");
   EXPECT_EQ(Take(Msg_ErrorText(123456, MSGFMT_ERROR_WINDOWS, unknown)), unknown);
   SetCatalogue({}, "de");
   EXPECT_EQ(Take(Msg_ErrorText(123456, MSGFMT_ERROR_WINDOWS, unknown)),
             std::string("Error 123456 (0x1e240) [") + unknown + "]");
   SetCatalogue({{"msg.msg.systemErrorWindows", "Fehler %1$d [%3$s]"}}, "de");
   EXPECT_EQ(Take(Msg_ErrorText(123456, MSGFMT_ERROR_WINDOWS, "x")), "Fehler 123456 [x]");

   /* A user whose language the system has no texts in sees the localized form. */
   char *german;
   std::string shown;
   {
      ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
      german = Err_Win32ErrorText(5);
      SetCatalogue({}, "de");
      shown = Take(Msg_FormatAlloc("@&!*@*@(msg.test.err)Cannot open: %s", text));
   }
   if (german == nullptr) {
      EXPECT_EQ(shown, std::string("Cannot open: Error 5 (0x5) [") + text + "]");
   } else {
      EXPECT_EQ(shown, std::string("Cannot open: ") + german);
   }
   free(german);

   EXPECT_DEATH(Msg_ErrorText(5, 1, "x"), "NOT_IMPLEMENTED");
}

TEST_F(MsgTest, NoOkPreferencesSilencePosts)
{
   prefs["msg.noOK"] = "TRUE";
   Msg_Append("@&!*@*@(msg.test.w)a warning");
   Msg_Post(MSG_WARNING, "msg.test.w");
   EXPECT_TRUE(events.empty());
   EXPECT_FALSE(Msg_HasPending());

   Msg_Append("@&!*@*@(msg.test.e)an error");
   Msg_Post(MSG_ERROR, "msg.test.e");
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0], "post 3 msg.test.e an error");

   events.clear();
   prefs.clear();
   prefs["msg.autoAnswer"] = "yes";
   Msg_Append("@&!*@*@(msg.test.e)an error");
   Msg_Post(MSG_ERROR, "msg.test.e");
   EXPECT_TRUE(events.empty());
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(MsgTest, NoOkWritesTheTextAsAWarningLine)
{
   RunWithLog([](const TestReader &log) -> std::string {
      MsgSetPrefLookup(TestPref);
      MsgCallback cb = {};
      cb.post = RecordPost;
      Msg_SetHandlers(&cb);
      prefs["msg.noOK"] = "TRUE";
      Msg_Append("@&!*@*@(msg.test.w)shown as %s\n", "warning");
      Msg_Post(MSG_INFO, "msg.test.w");
      prefs["msg.noOKnoWarning"] = "TRUE";
      Msg_Append("@&!*@*@(msg.test.q)not at all\n");
      Msg_Post(MSG_WARNING, "msg.test.q");
      std::string text = log();
      std::string m = Missing(text, {"MSG: shown as warning\n"});
      if (!m.empty()) {
         return m;
      }
      if (text.find("MSG: not at all") != std::string::npos) {
         return "noOKnoWarning still warned";
      }
      return events.empty() ? std::string() : "a handler ran: " + events[0];
   });
}

TEST_F(MsgTest, HooksAndHandlersRunInOrder)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.postHook = RecordPostHook;
   cb.questionHook = RecordQuestionHook;
   cb.progressHook = RecordProgressHook;
   Msg_SetHandlers(&cb);

   Msg_Append("@&!*@*@(msg.test.a)a");
   Msg_Append("@&!*@*@(msg.test.b)b");
   Msg_Post(MSG_INFO, "msg.test.b");
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[0], "postHook 0 2");
   EXPECT_EQ(events[1], "post 0 msg.test.b ab");

   events.clear();
   const char *names[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No", nullptr};
   questionAnswer = 1;
   EXPECT_EQ(Msg_QuestionF(names, 1, "@&!*@*@(msg.test.ask)Go on?"), 7);   /* the hook's */
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[0], "question _Yes,_No 1 msg.test.ask Go on?");
   EXPECT_EQ(events[1], "questionHook @&!*@*@(button.yes)_Yes 1 msg.test.ask");

   events.clear();
   progressAnswer = 1;
   EXPECT_EQ(Msg_Progress(40, true, "@&!*@*@(msg.test.prog)Copying %s", "f"), 5);
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[0], "progress msg.test.prog [Copying f] 40 cancel");
   EXPECT_EQ(events[1], "progressHook msg.test.prog 40 cancel");

   events.clear();
   EXPECT_EQ(Msg_Progress(50, false, nullptr), 5);
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[0], "progress (null) [] 50");
   EXPECT_EQ(events[1], "progressHook (null) 50");

   /* Without hooks the handler's answer stands; without handlers 0. */
   cb.progressHook = nullptr;
   Msg_SetHandlers(&cb);
   EXPECT_EQ(Msg_Progress(60, false, nullptr), 1);
   MsgCallback none = {};
   Msg_SetHandlers(&none);
   EXPECT_EQ(Msg_Progress(70, false, "@&!*@*@(msg.test.prog)x"), 0);
   EXPECT_EQ(Msg_QuestionF(names, 1, "@&!*@*@(msg.test.ask)Go on?"), 0);
   Msg_Append("@&!*@*@(msg.test.a)nobody shows this");
   Msg_Post(MSG_ERROR, "msg.test.a");
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(MsgTest, QuestionShowsThePendingMessagesAndLocalizedLabels)
{
   SetCatalogue({{"button.yes", "_Ja"}, {"msg.test.ask", "Weiter mit %s?"}});
   const char *names[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No", nullptr};
   Msg_Append("@&!*@*@(msg.test.cause)Something failed.\n");
   questionAnswer = 1;
   EXPECT_EQ(Msg_QuestionF(names, 0, "@&!*@*@(msg.test.ask)Go on with %s?", "x"), 1);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0], "question _Ja,_No 0 msg.test.ask Something failed.\nWeiter mit x?");
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(MsgTest, ConfigurationAnswersQuestions)
{
   const char *names[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No", nullptr};
   static const char question[] = "@&!*@*@(msg.foo.question)Really?";
   prefs["answer.msg.foo.question"] = "yes";
   EXPECT_EQ(Msg_QuestionF(names, 1, question), 0);
   EXPECT_TRUE(events.empty());
   prefs["answer.msg.foo.question"] = "NO";
   EXPECT_EQ(Msg_QuestionF(names, 0, question), 1);
   prefs["answer.msg.foo.question"] = "_n_o";
   EXPECT_EQ(Msg_QuestionF(names, 0, question), 1);
   EXPECT_TRUE(events.empty());
   EXPECT_FALSE(Msg_HasPending());

   int reply = -1;
   prefs["answer.msg.foo.question"] = "maybe";
   EXPECT_EQ(MsgIsQuestionAnswered(names, 1, "msg.foo.question", &reply), 0);
   prefs["msg.autoAnswer"] = "TRUE";
   EXPECT_EQ(MsgIsQuestionAnswered(names, 1, "msg.foo.question", &reply), 1);
   EXPECT_EQ(reply, 1);
   prefs.erase("answer.msg.foo.question");
   EXPECT_EQ(Msg_QuestionF(names, 1, question), 1);
   EXPECT_TRUE(events.empty());

   /* "__" in a label stands for one underscore. */
   const char *odd[] = {"@&!*@*@(b.x)a__b", "@&!*@*@(b.y)_a_b", nullptr};
   prefs["answer.msg.odd"] = "A__B";   /* both sides lose their mnemonics */
   EXPECT_EQ(MsgIsQuestionAnswered(odd, 1, "msg.odd", &reply), 2);
   EXPECT_EQ(reply, 0);
   prefs["answer.msg.odd"] = "A_B";
   EXPECT_EQ(MsgIsQuestionAnswered(odd, 0, "msg.odd", &reply), 2);
   EXPECT_EQ(reply, 1);
   prefs["answer.msg.odd"] = "ab";
   EXPECT_EQ(MsgIsQuestionAnswered(odd, 0, "msg.odd", &reply), 2);
   EXPECT_EQ(reply, 1);
}

TEST_F(MsgTest, PendingTexts)
{
   EXPECT_STREQ(Msg_GetMessages(), "");
   Msg_Append("@&!*@*@(msg.test.a)one ");
   Msg_Append("@&!*@*@(msg.test.b)two %d", 2);
   const char *first = Msg_GetMessages();
   EXPECT_STREQ(first, "one two 2");
   EXPECT_TRUE(Msg_HasPending());
   Msg_Append("@&!*@*@(msg.test.c) three");
   EXPECT_STREQ(Msg_GetMessages(), "one two 2 three");
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "one two 2 three");
   EXPECT_FALSE(Msg_HasPending());
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "");

   Msg_Append("@&!*@*@(msg.test.a)kept");
   MsgList *list = Msg_GetAndResetList();
   EXPECT_FALSE(Msg_HasPending());
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(list->id, "msg.test.a");
   ByteBuf buf;
   ByteBuf_Init(&buf);
   Msg_AppendListText(list, &buf);
   EXPECT_EQ(buf.size, 5u);
   EXPECT_STREQ(buf.storage, "kept");
   ByteBuf_Destroy(&buf);
   Msg_FreeList(list);

   /* Appending after a taken list starts a new one. */
   Msg_Append("@&!*@*@(msg.test.d)new");
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "new");
}

TEST_F(MsgTest, AppendsFromManyThreadsAreAllKept)
{
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t] {
         for (int i = 0; i < 200; i++) {
            Msg_Append("@&!*@*@(msg.test.t)%d.%d;", t, i);
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   MsgList *list = Msg_GetAndResetList();
   int count = 0;
   std::vector<int> last(8, -1);
   for (MsgNode *n = list; n != nullptr; n = n->next) {
      int t = (int)n->args[0].v.signed64;
      int i = (int)n->args[1].v.signed64;
      EXPECT_EQ(i, last[t] + 1);   /* each thread's messages in its order */
      last[t] = i;
      count++;
   }
   EXPECT_EQ(count, 1600);
   Msg_FreeList(list);
}

TEST_F(MsgTest, SetLocaleKeepsThePreviousCatalogueWhenTheNewOneCannotBeLoaded)
{
   RunWithLog([](const TestReader &log) -> std::string {
      SetCatalogue({{"msg.test.k", "behalten"}}, "de");
      Msg_SetLocale("fr", "mod");
      if (std::string(Msg_LocalizeFormat(nullptr, "@&!*@*@(msg.test.k)kept", false)) !=
          "behalten") {
         return std::string("the previous catalogue was dropped");
      }
      Msg_SetLocale("en_US", "mod");
      Msg_SetLocale("../../x", "mod");
      std::string text = log();
      std::string m = Missing(text, {"Msg_SetLocale: HostLocale=", " UserLocale=fr\n",
                                     "Cannot load message dictionary \"", "\\messages\\fr\\mod.pqsg\"",
                                     "UserLocale=en_US\n", "UserLocale=../../x\n",
                                     "Cannot load message dictionary \""});
      if (!m.empty()) {
         return m;
      }
      if (text.find("messages\\en_US") != std::string::npos) {
         return "warned for an English locale:\n" + text;
      }
      Msg_SetLocale(nullptr, "mod");
      if (MsgGetLocale() != nullptr ||
          std::string(Msg_LocalizeFormat(nullptr, "@&!*@*@(msg.test.k)kept", false)) != "kept") {
         return std::string("NULL did not drop the catalogue");
      }
      return std::string();
   });
}

TEST_F(MsgTest, SizesInBytes)
{
   struct Case {
      uint64_t n;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1 GB"},
      {1ULL << 40, "1 TB"},
      {(1ULL << 40) * 1000 + (1ULL << 39), "1000.5 TB"},
      {UINT64_MAX, "16777216 TB"},
      {10 * 1024 + 103, "10.1 KB"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(Msg_FormatSizeInBytes(c.n)), c.text) << c.n;
   }
   SetCatalogue({{"msg.msg.kilobyte.abbreviation", "%s KiB"}, {"msg.msg.byte.zero", "kein Byte"}});
   EXPECT_EQ(Take(Msg_FormatSizeInBytes(1536)), "1.5 KiB");
   EXPECT_EQ(Take(Msg_FormatSizeInBytes(0)), "kein Byte");
   EXPECT_EQ(Take(MsgFormatDecimal(2.346, 2)), "2.35");
   EXPECT_EQ(Take(MsgFormatDecimal(2.75, 0)), "3");
   EXPECT_EQ(Take(Util_FormatSizeInBytes(0)), "0 bytes");
   EXPECT_EQ(Take(Util_FormatSizeInBytes(1)), "1 byte");
   EXPECT_EQ(Take(Util_FormatSizeInBytes(1536)), "1.5 KB");
   EXPECT_EQ(Take(Util_FormatSizeInBytes(1073741823)), "1024 MB");
   EXPECT_EQ(Take(Util_FormatSizeInBytes(1ULL << 40)), "1 TB");
}

TEST(MsgCatalogueFile, LoadsADictionaryFileAndLooksUpWithoutCase)
{
   TempRoot root;
   std::string path = root.path("de.pqsg");
   ASSERT_TRUE(TestSupport_WriteFile(path,
                                     "# catalogue\r\n"
                                     "msg.test.one = \"erste %d|0A\"\r\n"
                                     "msg.test.umlaut = \"Gr\xC3\xBC\xC3\x9F\x65\"\r\n"));
   MsgCatalogue *cat = MsgCatalogueLoad(path.c_str());
   ASSERT_NE(cat, nullptr);
   ASSERT_NE(MsgCatalogueLookup(cat, "MSG.TEST.ONE"), nullptr);
   EXPECT_STREQ(MsgCatalogueLookup(cat, "msg.test.one"), "erste %d\n");
   EXPECT_STREQ(MsgCatalogueLookup(cat, "msg.test.umlaut"), "Gr\xC3\xBC\xC3\x9F\x65");
   EXPECT_EQ(MsgCatalogueLookup(cat, "msg.test.missing"), nullptr);
   MsgCatalogueDestroy(cat);

   EXPECT_EQ(MsgCatalogueLoad(root.path("absent.pqsg").c_str()), nullptr);
}
