/*
 * d3dTestRig.h --
 *
 *    Test support for the Direct3D 9 back end: a fixture that resets the
 *    platform's recording Direct3D 9 and opens a device record on it, and
 *    helpers that define surfaces and read the call log.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/platD3d9.h"
#include "remote-console/d3d/d3dDevice.h"
#include "remote-console/d3d/d3dSurface.h"
#include "thread/vthread.h"

namespace d3dtest {

class D3DTest : public ::testing::Test {
protected:
   void SetUp() override { Open(false); }
   void TearDown() override
   {
      for (D3DSurface &s : surfaces_) {
         D3DSurface_Destroy(&s);
      }
      surfaces_.clear();
      D3DDevice_Release(&dev);
      EXPECT_EQ(0u, PlatD3d9_LiveObjects());
   }
   void Open(bool extended)
   {
      if (dev.created) {
         D3DDevice_Release(&dev);
      }
      VThread_Init(1, "main");   /* the device's focus window is made on the main thread */
      PlatD3d9_Reset();
      ASSERT_TRUE(D3DDevice_Open(&dev, extended));
      PlatD3d9_ClearLog();
   }
   /* A surface the fixture destroys; faces 1..5 get the counts in cube (0 otherwise). */
   D3DSurface *Define(uint16_t flags, uint32_t format, std::vector<MipSize> sizes,
                      std::vector<uint32_t> faceCounts = {})
   {
      SurfaceDefinition def = {};
      def.flags = flags;
      def.format = format;
      def.mipCounts[0] = (uint32_t)sizes.size();
      for (size_t i = 0; i < faceCounts.size() && i < 6; i++) {
         def.mipCounts[i] = faceCounts[i];
      }
      surfaces_.emplace_back();
      D3DSurface *s = &surfaces_.back();
      D3DSurface_Define(&dev, s, &def, sizes.data(), (uint32_t)sizes.size());
      return s;
   }
   static size_t Count(const char *prefix) { return PlatD3d9_LogLines(prefix).size(); }
   static bool Logged(const std::string &line)
   {
      const std::vector<std::string> &log = PlatD3d9_Log();
      return std::find(log.begin(), log.end(), line) != log.end();
   }
   static std::string Joined()
   {
      std::string all;
      for (const std::string &l : PlatD3d9_Log()) {
         all += l + "\n";
      }
      return all;
   }

   D3DDevice dev = {};

private:
   std::deque<D3DSurface> surfaces_;
};

}  // namespace d3dtest
