/*
 * hostDeviceInfo_test.cpp --
 *
 *    Tests of the host-device record accessors over a small list.
 */
#include <gtest/gtest.h>

#include "hostdeviceinfo/hostDeviceInfo.h"

TEST(HostDeviceRecord, AListIsWalkedToItsLastRecord)
{
   HostDeviceRecord last = {nullptr, 0};
   HostDeviceRecord middle = {&last, 1};
   HostDeviceRecord first = {&middle, 0};
   EXPECT_EQ(HostDeviceRecord_Next(&first), &middle);
   EXPECT_EQ(HostDeviceRecord_Next(&middle), &last);
   EXPECT_EQ(HostDeviceRecord_Next(&last), nullptr);
   EXPECT_EQ(HostDeviceRecord_IsScsi(&first), 0);
   EXPECT_EQ(HostDeviceRecord_IsScsi(&middle), 1);
}

TEST(HostDeviceRecord, TheScsiByteIsReturnedUnchanged)
{
   HostDeviceRecord odd = {nullptr, 0x7f};
   EXPECT_EQ(HostDeviceRecord_IsScsi(&odd), 0x7f);
}
