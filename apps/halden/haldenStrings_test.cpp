/*
 * haldenStrings_test.cpp --
 *
 *    The caption table by locale (the environment's own texts, compared
 *    with what its menus show), and the add-in's string resources.
 */
#include <gtest/gtest.h>

#include <string>

#include "halden/haldenModule.h"
#include "halden/haldenStrings.h"
#include "platform/platComObj.h"
#include "platform/platResource.h"

namespace {

std::string
Utf8(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

TEST(HaldenStringsTest, CaptionsByLocale)
{
   struct Case {
      uint32_t locale;
      const char *tools, *startDebugging, *debugPane, *project;
   } cases[] = {
      {3082, "&Herramientas", "&Iniciar depuración", "Depurar", "&Proyecto"},
      {1040, "&Strumenti", "Avvia de&bug", "Debug", "&Progetto"},
      {1036, "&Outils", "Dé&marrer le débogage", "Déboguer", "&Projet"},
      {1031, "E&xtras", "Debuggen &starten", "Debuggen", "&Projekt"},
      {1041, "ツール(&T)", "デバッグ開始(&S)", "デバッグ", "プロジェクト(&P)"},
      {1033, "&Tools", "&Start Debugging", "Debug", "Project"},
      {2057, "&Tools", "&Start Debugging", "Debug", "Project"},
      {1049, "&Tools", "&Start Debugging", "Debug", "Project"},
   };
   for (const Case &c : cases) {
      std::u16string captions[CAPTION_COUNT];
      GetIDECaptions(c.locale, captions);
      EXPECT_EQ(Utf8(captions[CAPTION_TOOLS]), c.tools) << c.locale;
      EXPECT_EQ(Utf8(captions[CAPTION_START_DEBUGGING]), c.startDebugging) << c.locale;
      EXPECT_EQ(Utf8(captions[CAPTION_DEBUG_PANE]), c.debugPane) << c.locale;
      EXPECT_EQ(Utf8(captions[CAPTION_PROJECT]), c.project) << c.locale;
      HaldenCaptionLanguage column = HaldenStrings_CaptionLanguage(c.locale);
      for (int i = 0; i < CAPTION_COUNT; i++) {
         EXPECT_EQ(captions[i], HaldenStrings_Caption(column, static_cast<HaldenCaption>(i)));
         EXPECT_FALSE(captions[i].empty()) << c.locale << " " << i;
      }
   }
}

TEST(HaldenStringsTest, CaptionsTheEnvironmentShares)
{
   std::u16string ja[CAPTION_COUNT], en[CAPTION_COUNT], it[CAPTION_COUNT];
   GetIDECaptions(1041, ja);
   GetIDECaptions(1033, en);
   GetIDECaptions(1040, it);
   /* Japanese Start Debugging and its command-name form are one text. */
   EXPECT_EQ(ja[CAPTION_START_DEBUGGING], ja[CAPTION_START]);
   EXPECT_EQ(Utf8(ja[CAPTION_STEP_INTO_NEW_INSTANCE]), "新しいインスタンスにステップ イン(&I)");
   EXPECT_EQ(en[CAPTION_DEBUG], it[CAPTION_DEBUG]);
   EXPECT_EQ(en[CAPTION_PROJECT].find(u'&'), std::u16string::npos);
   EXPECT_EQ(Utf8(en[CAPTION_DETACH_WHEN_STOPPED]), "Detach &when debugging stopped");
   EXPECT_EQ(Utf8(en[CAPTION_SET_STARTUP_PROJECT]), "Set as St&artUp Project");
}

TEST(HaldenStringsTest, FixedTexts)
{
   EXPECT_EQ(std::u16string(STR_BUTTON_ACTIONS[0]), u"StartDebug");
   EXPECT_EQ(std::u16string(STR_BUTTON_ACTIONS[HALDEN_BUTTON_COUNT - 1]), u"About");
   EXPECT_EQ(std::u16string(STR_GUEST_OS_NAMES[HALDEN_GUEST_OS_RECORD_COUNT - 1]),
             u"Windows Server 2003");
   EXPECT_EQ(std::u16string(STR_PRODUCT_KEY), u"Software\\Pelqar, Inc.\\Pelqar Benchra");
}

TEST(HaldenStringsTest, ModuleStringResources)
{
   ASSERT_NE(HaldenModule_Get(), nullptr);
   char16_t text[64];
   ASSERT_GT(PlatResource_LoadString(nullptr, 101, text, 64), 0);
   EXPECT_EQ(std::u16string(text), u"Pelqar");
   for (uint32_t id : {137u, 162u, 192u, 193u, 194u, 195u, 496u, 143u, 148u, 232u, 233u, 533u,
                       535u, 573u, 574u}) {
      EXPECT_GT(PlatResource_LoadString(nullptr, id, text, 64), 0) << id;
   }
}

} // namespace
