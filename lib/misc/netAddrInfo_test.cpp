// Tests of address resolution bound on first use.
#include "misc/netAddrInfo.h"

#include "platform/platError.h"

#include <gtest/gtest.h>

namespace {

TEST(NetAddrInfo, ResolvesTheLoopbackAndLeavesTheResultAsTheLastError)
{
   PlatAddrInfo *list = nullptr;
   PlatError_SetLast(5);
   ASSERT_EQ(0, Net_GetAddrInfo("127.0.0.1", "80", nullptr, &list));
   EXPECT_EQ(0u, PlatError_GetLast());
   ASSERT_NE(nullptr, list);
   PlatSocket_FreeAddrInfo(list);
   list = nullptr;
   int rc = Net_GetAddrInfo(nullptr, nullptr, nullptr, &list);  /* neither name nor service */
   EXPECT_NE(0, rc);
   EXPECT_EQ((uint32_t)rc, PlatError_GetLast());
   EXPECT_EQ(Net_LoadAddrInfoFuncs(), Net_LoadAddrInfoFuncs());
}

} // namespace
