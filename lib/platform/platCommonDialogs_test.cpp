/*
 * platCommonDialogs_test.cpp --
 *
 *    The answered common dialogs: the open-file buffer as the system
 *    writes it for one and for several files, a choice that does not fit
 *    the buffer, no answerer, and a folder item without a file-system
 *    path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platCommonDialogs.h"

namespace {

std::vector<std::u16string> gChosen;
std::u16string gInitial;

std::vector<std::u16string>
Answer(void *, const PlatOpenFileRequest &request)
{
   gInitial = request.initialFile;
   return gChosen;
}

struct OpenCase {
   const char *name;
   std::vector<std::u16string> chosen;
   uint32_t capacity;
   bool ok;
   std::u16string buffer;   /* the units written, NULs included */
   uint32_t error;
};

TEST(PlatCommonDialogsTest, OpenFileWritesTheBufferAsTheSystemDoes)
{
   const OpenCase cases[] = {
      {"one file", {u"/d/a.pqsn"}, 260, true, std::u16string(u"/d/a.pqsn\0", 10), 0},
      {"several", {u"/d/a", u"/d/b"}, 260, true, std::u16string(u"/d\0a\0b\0\0", 8), 0},
      {"too small", {u"/d/a", u"/d/b"}, 7, false, u"", FNERR_BUFFERTOOSMALL},
      {"cancelled", {}, 260, false, u"", 0},
   };
   PlatShell_SetOpenFileAnswerer(Answer, nullptr);
   for (const OpenCase &c : cases) {
      SCOPED_TRACE(c.name);
      gChosen = c.chosen;
      std::vector<char16_t> buffer(c.capacity, u'\0');
      buffer[0] = u'x';
      PlatOpenFileName ofn = {};
      ofn.lpstrFile = buffer.data();
      ofn.nMaxFile = c.capacity;
      ofn.Flags = OFN_ALLOWMULTISELECT | OFN_EXPLORER;
      EXPECT_EQ(PlatShell_GetOpenFileName(&ofn), c.ok);
      EXPECT_EQ(PlatShell_CommDlgExtendedError(), c.error);
      EXPECT_EQ(gInitial, u"x");
      if (c.ok) {
         EXPECT_EQ(std::u16string(buffer.data(), c.buffer.size()), c.buffer);
      } else {
         EXPECT_EQ(buffer[0], u'x') << "nothing written";
      }
   }
   PlatShell_SetOpenFileAnswerer(nullptr, nullptr);
   std::vector<char16_t> buffer(10, 0);
   PlatOpenFileName ofn = {};
   ofn.lpstrFile = buffer.data();
   ofn.nMaxFile = 10;
   EXPECT_FALSE(PlatShell_GetOpenFileName(&ofn)) << "no answerer: cancelled";
}

TEST(PlatCommonDialogsTest, FolderWithoutAPathGivesNoPathAndIsFreed)
{
   PlatShell_SetFolderAnswerer(
      [](void *, const PlatFolderRequest &) {
         return PlatFolderAnswer{PlatFolderAnswer::NO_PATH, u"Printers"};
      },
      nullptr);
   int held = PlatShell_HeldIdLists();
   char16_t name[PLAT_MAX_PATH] = {};
   PlatBrowseInfo info = {0, nullptr, name, nullptr, BIF_RETURNONLYFSDIRS, nullptr, 0, 0};
   PlatItemIdList *item = PlatShell_BrowseForFolder(&info);
   ASSERT_NE(item, nullptr);
   EXPECT_EQ(PlatShell_HeldIdLists(), held + 1);
   char16_t path[PLAT_MAX_PATH] = {u'x'};
   EXPECT_FALSE(PlatShell_GetPathFromIDList(item, path));
   EXPECT_EQ(path[0], 0);
   PlatShell_FreeIdList(item);
   EXPECT_EQ(PlatShell_HeldIdLists(), held);
   PlatShell_SetFolderAnswerer(nullptr, nullptr);
   EXPECT_EQ(PlatShell_BrowseForFolder(&info), nullptr);
}

}  // namespace

TEST(PlatCommonDialogsTest, TheHookRefusesAChoiceAndTheDialogAsksAgain)
{
   static std::vector<std::u16string> offered;
   static int asked;
   offered = {u"/a/wrong.exe", u"/a/right.exe"};
   asked = 0;
   PlatShell_SetOpenFileAnswerer(
      [](void *, const PlatOpenFileRequest &) {
         asked++;
         return offered.empty() ? std::vector<std::u16string>{}
                                : std::vector<std::u16string>{offered[static_cast<size_t>(asked - 1) % offered.size()]};
      },
      nullptr);
   static std::vector<std::u16string> seen;
   seen.clear();
   auto hook = [](PlatHwnd dialog, uint32_t message, uintptr_t, intptr_t lParam) -> uintptr_t {
      auto *notify = reinterpret_cast<const PlatOfNotify *>(lParam);
      EXPECT_NE(dialog, 0u);
      EXPECT_EQ(message, static_cast<uint32_t>(WM_NOTIFY));
      EXPECT_EQ(notify->hdr.code, CDN_FILEOK);
      seen.push_back(notify->pszFile);
      return std::u16string(notify->pszFile).find(u"wrong") != std::u16string::npos ? 1 : 0;
   };
   std::vector<char16_t> buffer(64, u'\0');
   PlatOpenFileName ofn = {};
   ofn.lpstrFile = buffer.data();
   ofn.nMaxFile = 64;
   ofn.Flags = OFN_ENABLEHOOK | OFN_EXPLORER;
   ofn.lpfnHook = reinterpret_cast<void *>(static_cast<PlatOfnHookProc>(hook));
   ASSERT_TRUE(PlatShell_GetOpenFileName(&ofn));
   EXPECT_EQ(std::u16string(buffer.data()), u"/a/right.exe");
   EXPECT_EQ(seen, (std::vector<std::u16string>{u"/a/wrong.exe", u"/a/right.exe"}));

   /* A hook that refuses everything: the dialog gives up as a cancel. */
   offered = {u"/a/wrong.exe"};
   asked = 0;
   EXPECT_FALSE(PlatShell_GetOpenFileName(&ofn));
   EXPECT_EQ(asked, 16);
   PlatShell_SetOpenFileAnswerer(nullptr, nullptr);
}
