/*
 * screenCapture.h --
 *
 *    The guest screens of the desktop as the host commands read them: each
 *    screen's record from the guest screen table with its pixels taken
 *    through the screenshot module's display table.
 */
#pragma once

#include <cstdint>
#include <vector>

/*
 * Captures of the guest screens that are part of the desktop, in id order:
 * each screen's id, flags and geometry from the guest screen table and its
 * pixels through the installed display table (data empty when there is no
 * display or the capture fails). Collected under the global lock.
 */
struct ScreenCaptureRecord {
   int32_t id;
   uint32_t flags;
   uint32_t width;
   uint32_t height;
   int32_t x;
   int32_t y;
   std::vector<uint8_t> data;   // bytesPerRow * height bytes of a 32-bit image
};
void ScreenCapture_Collect(std::vector<ScreenCaptureRecord> *list);
void ScreenCapture_Free(std::vector<ScreenCaptureRecord> *list);
