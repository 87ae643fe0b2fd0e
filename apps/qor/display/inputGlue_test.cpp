/*
 * inputGlue_test.cpp --
 *
 *    The order in which the input and display side starts and stops, and
 *    what stands after each: the input devices, the screen topology and
 *    its observer, the provider.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/display/inputGlue.h"
#include "qor/input/hidInput.h"
#include "qor/input/provider.h"
#include "qor/input/screenView.h"

namespace {

std::vector<std::string> trace;

TEST(InputDisplayTest, StartAndStopOrder)
{
   InputDisplay_SetTrace([](const char *step) { trace.push_back(step); });
   trace.clear();
   ASSERT_TRUE(InputDisplay_Start());
   EXPECT_TRUE(HidInput_IsUp());
   EXPECT_TRUE(Topology_IsUp());
   EXPECT_NE(Provider_Current(), nullptr);
   EXPECT_EQ(trace, (std::vector<std::string>{"displayPreferences", "usageTables", "topology",
                                              "hidInput", "providerList", "builtInProvider",
                                              "builtInModule", "displayModules"}));
   /* The observer follows added items. */
   int32_t ids[4];
   uint32_t words[4];
   (void)Topology_TakeWatchedItems(ids, words, 4);
   GuestScreen s = {2, SCREEN_IN_DESKTOP | SCREEN_ATTR_1, 8, 8, 0, 0};
   ASSERT_NE(Screen_Define(&s), nullptr);
   s.width = 9;
   ASSERT_NE(Screen_Define(&s), nullptr);
   ASSERT_EQ(Topology_TakeWatchedItems(ids, words, 4), 1);
   EXPECT_EQ(ids[0], 2);
   EXPECT_EQ(words[0], 3u);

   trace.clear();
   InputDisplay_Stop();
   EXPECT_EQ(trace, (std::vector<std::string>{"displayModules", "builtInModule",
                                              "builtInProvider", "providerList", "hidInput",
                                              "topology", "displayPreferences"}));
   EXPECT_FALSE(HidInput_IsUp());
   EXPECT_FALSE(Topology_IsUp());
   EXPECT_EQ(Provider_Current(), nullptr);
   InputDisplay_SetTrace(nullptr);
}

}  // namespace
