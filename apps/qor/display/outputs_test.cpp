/*
 * outputs_test.cpp --
 *
 *    Named outputs over the display layer on a recording back end: the
 *    presets by name, a second output of one name refused, the removal of
 *    an unknown name; the settings block's defaults with no configuration;
 *    the sub-modules' start and stop order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/display/displayLayer.h"
#include "qor/display/displayLayerInt.h"
#include "qor/display/testHelpers/displayRecorder.h"
#include "qor/display/displaySettings.h"
#include "qor/display/outputs.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/provider.h"
#include "qor/input/screenView.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "thread/vthread.h"

namespace {


class OutputsTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n");
      Display_SetMainThread(VThread_GetCurrentId());
      *Display_CoreConfig() = DisplayCoreConfig{};
      Display_CoreConfig()->postMessage = [](int, const char *) {};
      Display_SetBackEndMakers(nullptr, DisplayRecorder_MakeDefault);
      ASSERT_TRUE(Display_Init());
      OutputTable_Create();
   }
   void TearDown() override
   {
      OutputTable_Destroy();
      Display_Exit();
      Display_SetBackEndMakers(nullptr, nullptr);
      Display_SetMainThread(1);
      *Display_CoreConfig() = DisplayCoreConfig{};
            StateFixture::TearDown();
   }
};

TEST_F(OutputsTest, PresetsByName)
{
   const struct {
      const char *name;
      int32_t a, b, e, rate;
      bool i;
   } kCases[] = {
      {"low", 200000, 0x3333, 800000000, 11025, false},
      {"medium", 100000, 0x6666, 80000000, 22050, false},
      {"other", 40000, 0x5555, 20000000, 44100, true},
      {"Low", 40000, 0x5555, 20000000, 44100, true},
   };
   for (const auto &c : kCases) {
      OutputConfig *cfg = OutputConfig_Create(c.name);
      ASSERT_NE(cfg, nullptr);
      EXPECT_STREQ(cfg->name, c.name);
      EXPECT_EQ(cfg->a, c.a) << c.name;
      EXPECT_EQ(cfg->b, c.b) << c.name;
      EXPECT_EQ(cfg->c, 1) << c.name;
      EXPECT_EQ(cfg->d, 0) << c.name;
      EXPECT_EQ(cfg->e, c.e) << c.name;
      EXPECT_EQ(cfg->f, 32) << c.name;
      EXPECT_EQ(cfg->constant, 1) << c.name;
      EXPECT_FALSE(cfg->g || cfg->h) << c.name;
      EXPECT_EQ(cfg->sampleRate, c.rate) << c.name;
      EXPECT_EQ(cfg->i, c.i) << c.name;
      EXPECT_TRUE(cfg->j) << c.name;
      OutputConfig_Free(cfg);
   }
}

TEST_F(OutputsTest, ASecondOutputOfOneNameIsRefusedAndTheFirstStays)
{
   OutputConfig *cfg = OutputConfig_Create("extra");
   ASSERT_TRUE(Output_Add("extra", cfg));
   DisplayObject *first = Output_Find("extra");
   ASSERT_NE(first, nullptr);
   EXPECT_FALSE(Output_Add("extra", cfg));
   EXPECT_EQ(Output_Find("extra"), first);
   EXPECT_TRUE(DisplayTable_Contains(first));

   EXPECT_FALSE(Output_Remove("unknown"));
   EXPECT_EQ(Output_Find("extra"), first);
   EXPECT_TRUE(Output_Remove("extra"));
   EXPECT_FALSE(DisplayTable_Contains(first));
   EXPECT_FALSE(Display_HasHostedObject());
   EXPECT_EQ(Output_Find("extra"), nullptr);
   EXPECT_FALSE(Output_Remove("extra"));
   OutputConfig_Free(cfg);
}

TEST_F(OutputsTest, TheSettingsBlockDefaultsWithNoConfiguration)
{
   DisplaySettings_ReadEarly();
   DisplaySettings_Read();
   const DisplaySettings *s = DisplaySettings_Get();
   EXPECT_FALSE(s->earlyPair[0][0] || s->earlyPair[1][1] || s->earlyExtra);
   EXPECT_FALSE(s->accelerated);   // no host graphics capability here
   EXPECT_EQ(s->maxWidth, 2560);
   EXPECT_EQ(s->maxHeight, 1600);
   EXPECT_TRUE(s->maxSizeIsDefault);
   EXPECT_EQ(s->textureMinFilter, 0x2601);
   EXPECT_EQ(s->textureMagFilter, 0x2601);
   EXPECT_EQ(std::vector<int32_t>({s->updateColor, s->copyColor, s->fillColor, s->presentColor}),
             std::vector<int32_t>({0x00FF00, 0xFF0000, 0xFFFF00, 0xFF00FF}));
   EXPECT_EQ(s->frameRetries, 5);
   EXPECT_EQ(s->swapInterval, 3);
   EXPECT_EQ(s->glDebug, -1);
   EXPECT_EQ(s->prefStaleUs, 200000);
   EXPECT_EQ(s->prefCursorSize, 32);
   EXPECT_STREQ(s->captureFormat, "png");
   DisplaySettings_Free();
   EXPECT_EQ(DisplaySettings_Get()->captureFormat, nullptr);
   DisplaySettings_Free();   // twice: nothing left to free
}

TEST_F(OutputsTest, SubModulesStartAndStopInTheirOrder)
{
   OutputTable_Destroy();
   static std::vector<std::string> trace;
   trace.clear();
   HidInput_BuildUsageTables();
   Topology_Init();
   ASSERT_TRUE(HidInput_Init());
   Provider_InitList();
   DisplayModules_SetTrace([](const char *step) { trace.push_back(step); });
   ASSERT_TRUE(DisplayModules_Start());
   EXPECT_EQ(trace, (std::vector<std::string>{"pointerSync", "displayLayer", "vgaRenderer",
                                              "graphicsHost", "tables3d", "providerSelect",
                                              "topologyObserver", "namedOutputs", "extensions"}));
   OutputConfig *cfg = OutputConfig_Create("low");
   EXPECT_TRUE(Output_Add("low", cfg));   // the table is up
   OutputConfig_Free(cfg);
   trace.clear();
   DisplayModules_Stop();
   EXPECT_EQ(trace, (std::vector<std::string>{"extensions", "namedOutputs", "topologyObserver",
                                              "providerSelect", "tables3d", "graphicsHost",
                                              "vgaRenderer", "displayLayer", "pointerSync"}));
   DisplayModules_SetTrace(nullptr);
   Provider_ShutdownList();
   HidInput_Exit();
   Screen_RemoveAll();
   View_RemoveAll();
   Topology_Exit();
}

}  // namespace
