/*
 * credentials_test.cpp --
 *
 *    Guest login credentials: the protected text and its way back, the
 *    prompt, the cache in front of the preferences file, remembering and
 *    forgetting, a text of another user, and the login callback's thread
 *    storing and removing while the UI thread saves the preferences.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "halden/credentials.h"
#include "halden/haldenTestSupport.h"
#include "halden/prefMgr.h"
#include "halden/propertyItems.h"
#include "halden/smallDlgs.h"
#include "platform/platDialog.h"
#include "platform/platHostFacts.h"
#include "testsupport/otherUser.h"

namespace {

class CredentialsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      Credentials_ResetForTest();
      OpenLog();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
      ASSERT_EQ(prefs_.LoadPrefs(), S_OK);
      SetPrefMgr(&prefs_);
      PlatDlg_SetModalScript(&CredentialsTest::RunScript, this);
   }
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatInput_Pump();
      Credentials_ResetForTest();
      HaldenTest::TearDown();
   }
   /* What the prompt showed, and the answer it was given. */
   struct Prompt {
      std::string message, userAtOpen;
      bool rememberEnabled = false;
   };
   /* Answers every prompt with the name and password (none: Cancel). */
   void Answer(const std::u16string &user, const std::u16string &password, bool cancel = false)
   {
      answerUser_ = user;
      answerPassword_ = password;
      cancel_ = cancel;
   }
   static void RunScript(void *context, PlatHwnd d)
   {
      auto *self = static_cast<CredentialsTest *>(context);
      Prompt p;
      p.message = PlatWnd_GetText(PlatWnd_GetDlgItem(d, IDC_PASSWD_MESSAGE));
      p.userAtOpen = PlatWnd_GetText(PlatWnd_GetDlgItem(d, IDC_PASSWD_USER));
      p.rememberEnabled = PlatWnd_IsEnabled(PlatWnd_GetDlgItem(d, IDC_REMEMBER_CHECK));
      self->prompts_.push_back(p);
      SetWindowText16(PlatWnd_GetDlgItem(d, IDC_PASSWD_USER), self->answerUser_);
      SetWindowText16(PlatWnd_GetDlgItem(d, IDC_PASSWD_PASSWORD), self->answerPassword_);
      PlatWnd_Send(PlatWnd_GetDlgItem(d, self->cancel_ ? IDCANCEL : IDOK), BM_CLICK, 0, 0);
      PlatInput_Pump();
   }
   /* The stored text of a machine in a fresh reading of the file. */
   std::u16string StoredInFile(const std::u16string &uuid)
   {
      CPrefMgr other;
      std::u16string text;
      if (other.LoadPrefs() != S_OK || other.GetUserData(uuid, text) != S_OK) {
         return u"<none>";
      }
      return text;
   }
   bool Get(const std::u16string &uuid, std::u16string *user, std::u16string *password,
            bool *remember)
   {
      return GetGuestCredentials(uuid, u"Build VM", true, 0, user, password, remember);
   }

   CPrefMgr prefs_;
   std::vector<Prompt> prompts_;
   std::u16string answerUser_, answerPassword_;
   bool cancel_ = false;
};

TEST_F(CredentialsTest, ProtectedTextsOpenAgain)
{
   const struct {
      std::u16string user, password, userBack, passwordBack;
   } cases[] = {
      {u"alice", u"pa|ss|", u"alice", u"pa|ss|"},
      {u"do|main", u"pw", u"do", u"main|pw"},
      {u"bob", u"", u"bob", u""},
      {u"", u"pw", u"", u"pw"},
      {u"\u00e9l\u00e8ve", u"\u65e5\u672c", u"\u00e9l\u00e8ve", u"\u65e5\u672c"},
   };
   for (const auto &c : cases) {
      std::u16string text, user = u"x", password = u"y";
      ASSERT_TRUE(EncryptUserData(c.user, c.password, &text));
      ASSERT_FALSE(text.empty());
      /* Base64 in lines of 76 characters, CR LF between them. */
      size_t at = 0;
      while (at < text.size()) {
         size_t end = text.find(u"\r\n", at);
         size_t line = (end == std::u16string::npos ? text.size() : end) - at;
         EXPECT_TRUE(end == std::u16string::npos ? line <= 76 : line == 76);
         at = end == std::u16string::npos ? text.size() : end + 2;
      }
      ASSERT_TRUE(DecryptUserData(text, &user, &password));
      EXPECT_EQ(user, c.userBack);
      EXPECT_EQ(password, c.passwordBack);
   }
   std::u16string text = u"old", user = u"x", password = u"y";
   EXPECT_TRUE(EncryptUserData(u"", u"", &text));
   EXPECT_EQ(text, u"");
   EXPECT_TRUE(DecryptUserData(u"", &user, &password));
   EXPECT_EQ(user, u"");
   EXPECT_EQ(password, u"");

   /* The user's key is private; a text sealed under another key does not open. */
   char *login = PlatHostFacts_GetUserName();
   std::string keyPath = root_.path(std::string("users/") + login + "/protect/user.key");
   free(login);
   struct stat st;
   ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   ASSERT_TRUE(EncryptUserData(u"a", u"b", &text));
   ASSERT_TRUE(TestSupport_WriteFile(keyPath, std::string(32, 'k')));
   size_t mark = LogText().size();
   EXPECT_FALSE(DecryptUserData(text, &user, &password));
   EXPECT_NE(LogText().find("could not be opened (error 13)", mark), std::string::npos);
   EXPECT_EQ(LogText().find("b\n", mark), std::string::npos);
}

TEST_F(CredentialsTest, CurrentUserName)
{
   char *login = PlatHostFacts_GetUserName();
   char *computer = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   std::string expectedLogin = login, expectedComputer = computer;
   free(login);
   free(computer);
   std::u16string name;
   ASSERT_EQ(GetCurrentUserName(true, &name), 0u);
   EXPECT_EQ(HaldenUtf8(name), expectedComputer + "\\" + expectedLogin);
   ASSERT_EQ(GetCurrentUserName(false, &name), 0u);
   EXPECT_EQ(HaldenUtf8(name), expectedLogin);
}

TEST_F(CredentialsTest, PromptedCredentialsGoToTheCacheAndAreRememberedOnRequest)
{
   Answer(u"alice", u"s3cret");
   std::u16string user, password;
   bool remember = false;
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_EQ(user, u"alice");
   EXPECT_EQ(password, u"s3cret");
   EXPECT_TRUE(remember);
   ASSERT_EQ(prompts_.size(), 1u);
   EXPECT_EQ(prompts_[0].message, HaldenUtf8(FormatResourceString(332, {u"Build VM"})));
   char *login = PlatHostFacts_GetUserName();
   EXPECT_EQ(prompts_[0].userAtOpen, login);   /* the logged-on user without domain */
   free(login);
   EXPECT_TRUE(prompts_[0].rememberEnabled);
   EXPECT_EQ(StoredInFile(u"uuid-1"), u"<none>");   /* nothing stored before the login */

   /* The cache answers without a prompt; remembering stores the cached text. */
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_EQ(prompts_.size(), 1u);
   EXPECT_EQ(user, u"alice");
   EXPECT_TRUE(RememberGuestCredentials(u"uuid-1"));
   std::u16string stored = StoredInFile(u"uuid-1");
   std::u16string u2, p2;
   ASSERT_TRUE(DecryptUserData(stored, &u2, &p2));
   EXPECT_EQ(u2, u"alice");
   EXPECT_EQ(p2, u"s3cret");
   EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
   EXPECT_FALSE(RememberGuestCredentials(u"uuid-2"));
   EXPECT_FALSE(RememberGuestCredentials(u""));

   /* Stored credentials reach a fresh session's cache without a prompt. */
   Credentials_ResetForTest();
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_EQ(prompts_.size(), 1u);
   EXPECT_EQ(user, u"alice");
   prefs_.SaveUserData(false, u"uuid-1", u"");
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_EQ(prompts_.size(), 1u);   /* from the cache now */
}

TEST_F(CredentialsTest, CancelAndTheEdgesOfGet)
{
   Answer(u"", u"", true);
   std::u16string user = u"x", password = u"y";
   bool remember = false;
   EXPECT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_EQ(user, u"");
   EXPECT_EQ(password, u"");
   EXPECT_TRUE(RememberGuestCredentials(u"uuid-1") == false);   /* the cache was not touched */

   /* A cached text without a user name gives false without a prompt. */
   std::u16string noName;
   ASSERT_TRUE(EncryptUserData(u"", u"pw", &noName));
   ASSERT_EQ(prefs_.SaveUserData(true, u"uuid-2", noName), S_OK);
   Answer(u"bob", u"pw");
   ASSERT_TRUE(Get(u"uuid-2", &user, &password, &remember));   /* the stored one is asked over */
   EXPECT_EQ(user, u"bob");
   size_t prompts = prompts_.size();
   Credentials_CacheForTest(u"uuid-2", noName);
   EXPECT_FALSE(Get(u"uuid-2", &user, &password, &remember));
   EXPECT_EQ(prompts_.size(), prompts);
   Credentials_ResetForTest();
   ASSERT_TRUE(RememberGuestCredentials(u"uuid-2") == false);
   EXPECT_FALSE(GetGuestCredentials(u"", u"Build VM", true, 0, &user, &password, &remember));
   SetPrefMgr(nullptr);
   EXPECT_FALSE(Get(u"uuid-2", &user, &password, &remember));
   EXPECT_EQ(prompts_.size(), prompts);

   /* No machine name: an error box instead of the prompt. */
   SetPrefMgr(&prefs_);
   size_t boxes = Boxes().size();
   EXPECT_FALSE(PromptForCredentials(0, u"", true, true, &remember, &user, &password));
   ASSERT_EQ(Boxes().size(), boxes + 1);
   EXPECT_EQ(Boxes().back().text, HaldenUtf8(LoadResourceString(254)));
   EXPECT_EQ(prompts_.size(), prompts);
}

TEST_F(CredentialsTest, RemoveForgetsCachedAndStoredTogether)
{
   /* Stored but not cached: left alone. */
   std::u16string text;
   ASSERT_TRUE(EncryptUserData(u"old", u"pw", &text));
   ASSERT_EQ(prefs_.SaveUserData(true, u"uuid-1", text), S_OK);
   bool removed = true;
   EXPECT_TRUE(RemoveGuestCredentials(u"uuid-1", &removed));
   EXPECT_FALSE(removed);
   EXPECT_EQ(StoredInFile(u"uuid-1"), text);

   /* Cached and stored: both go, with the log line. */
   std::u16string user, password;
   bool remember = false;
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   size_t mark = LogText().size();
   EXPECT_TRUE(RemoveGuestCredentials(u"uuid-1", &removed));
   EXPECT_TRUE(removed);
   EXPECT_EQ(StoredInFile(u"uuid-1"), u"<none>");
   EXPECT_NE(LogText().find("Guest credentials successfully removed.\n", mark), std::string::npos);
   EXPECT_FALSE(RememberGuestCredentials(u"uuid-1"));

   /* Cached only: the cache entry goes, nothing was stored. */
   Answer(u"new", u"pw2");
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_TRUE(RemoveGuestCredentials(u"uuid-1", &removed));
   EXPECT_FALSE(removed);
   EXPECT_FALSE(RemoveGuestCredentials(u"", &removed));
}

TEST_F(CredentialsTest, SetStoresAtOnceWithoutTheRememberBox)
{
   Answer(u"carol", u"pw");
   std::u16string user = u"given";
   ASSERT_TRUE(SetGuestCredentials(0, u"uuid-1", u"Build VM", true, &user));
   EXPECT_EQ(user, u"carol");
   ASSERT_EQ(prompts_.size(), 1u);
   EXPECT_FALSE(prompts_[0].rememberEnabled);
   EXPECT_EQ(prompts_[0].userAtOpen, "given");
   EXPECT_EQ(prompts_[0].message, HaldenUtf8(FormatResourceString(558, {u"Build VM"})));
   std::u16string u2, p2;
   ASSERT_TRUE(DecryptUserData(StoredInFile(u"uuid-1"), &u2, &p2));
   EXPECT_EQ(u2, u"carol");
   EXPECT_EQ(p2, u"pw");

   Answer(u"", u"", true);
   user = u"kept";
   EXPECT_TRUE(SetGuestCredentials(0, u"uuid-1", u"Build VM", false, &user));
   EXPECT_EQ(user, u"kept");
   EXPECT_EQ(prompts_.back().message, HaldenUtf8(FormatResourceString(578, {u"Build VM"})));
   ASSERT_TRUE(DecryptUserData(StoredInFile(u"uuid-1"), &u2, &p2));
   EXPECT_EQ(u2, u"carol");
}

TEST_F(CredentialsTest, AnotherUsersTextIsAskedOverAndReplaced)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to act as another user";
   }
   /* nobody seals credentials under its own key in this root. */
   ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
   std::string users = root_.path("users");
   mkdir(users.c_str(), 0755);
   std::string nobodyDir = users + "/nobody";
   mkdir(nobodyDir.c_str(), 0700);
   ASSERT_EQ(chown(nobodyDir.c_str(), 65534, 65534), 0);
   std::string textFile = root_.path("nobody.txt");
   ASSERT_TRUE(TestSupport_WriteFile(textFile, ""));
   ASSERT_EQ(chown(textFile.c_str(), 65534, 65534), 0);
   int status = TestSupport_RunAsNobody({}, [&] {
      std::u16string text;
      if (!EncryptUserData(u"nobody", u"theirs", &text)) {
         return 1;
      }
      return TestSupport_WriteFile(textFile, HaldenUtf8(text)) ? 0 : 2;
   });
   ASSERT_EQ(status, 0);
   std::u16string theirs = TextFromUtf8(TestSupport_ReadFile(textFile).c_str());
   ASSERT_FALSE(theirs.empty());
   ASSERT_EQ(prefs_.SaveUserData(true, u"uuid-1", theirs), S_OK);

   Answer(u"me", u"mine");
   std::u16string user, password;
   bool remember = false;
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   EXPECT_EQ(prompts_.size(), 1u);
   EXPECT_EQ(user, u"me");
   ASSERT_TRUE(RememberGuestCredentials(u"uuid-1"));
   std::u16string stored = StoredInFile(u"uuid-1");
   EXPECT_NE(stored, theirs);
   std::u16string u2, p2;
   ASSERT_TRUE(DecryptUserData(stored, &u2, &p2));
   EXPECT_EQ(u2, u"me");
}

TEST_F(CredentialsTest, LoginCallbackThreadAndSavingPreferencesLoseNothing)
{
   std::u16string text;
   ASSERT_TRUE(EncryptUserData(u"keep", u"pw", &text));
   ASSERT_EQ(prefs_.SaveUserData(true, u"uuid-kept", text), S_OK);
   Answer(u"alice", u"pw");
   std::u16string user, password;
   bool remember = false;
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));

   /* The login callback's thread remembers and forgets while the UI thread asks and saves. */
   std::atomic<bool> stop{false};
   std::thread callback([&] {
      for (int i = 0; !stop; i++) {
         bool removed = false;
         if (i % 2 == 0) {
            RememberGuestCredentials(u"uuid-1");
         } else {
            RemoveGuestCredentials(u"uuid-1", &removed);
         }
      }
   });
   for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
      prefs_.SetPref(PREF_MONITORNAME, u"Mon" + TextFromUtf8(std::to_string(i).c_str()));
      ASSERT_EQ(prefs_.SavePrefs(), S_OK);
   }
   stop = true;
   callback.join();
   ASSERT_TRUE(Get(u"uuid-1", &user, &password, &remember));
   ASSERT_TRUE(RememberGuestCredentials(u"uuid-1"));
   ASSERT_EQ(prefs_.SavePrefs(), S_OK);

   CPrefMgr other;
   ASSERT_EQ(other.LoadPrefs(), S_OK);
   EXPECT_EQ(HaldenUtf8(other.GetPref(PREF_MONITORNAME)), "Mon99");
   std::u16string kept, mine;
   ASSERT_EQ(other.GetUserData(u"uuid-kept", kept), S_OK);
   EXPECT_EQ(kept, text);
   ASSERT_EQ(other.GetUserData(u"uuid-1", mine), S_OK);
   std::u16string u2, p2;
   ASSERT_TRUE(DecryptUserData(mine, &u2, &p2));
   EXPECT_EQ(u2, u"alice");
}

}  // namespace
