/*
 * platGdi.cpp --
 *
 *    The drawing surfaces (platform/platGdi.h): one table of surfaces by
 *    window and of open device contexts, under one lock. A surface is its
 *    size and its fills; nothing is rasterized.
 */
#include "platform/platGdi.h"
#include "platform/platGdiInt.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/platError.h"

namespace {

/* Stock brushes are these values plus the index; system-colour brushes are COLOR_x + 1. */
const PlatBrush kStockBrushBase = 0x00900000;
/* Device contexts count up from here. */
const PlatDc kFirstDc = 0x00A00010;
/* The fills a surface keeps. */
const size_t kKeptFills = 256;

struct Surface {
   int32_t width = 0;
   int32_t height = 0;
   std::deque<PlatGdiFill> fills;
};

struct Tables {
   std::mutex lock;
   std::unordered_map<uintptr_t, Surface> surfaces;
   struct Dc {
      uintptr_t hwnd;
      PlatRect clip;
   };
   std::unordered_map<PlatDc, Dc> dcs;
   PlatDc nextDc = kFirstDc;
};

Tables &
TheTables()
{
   static Tables *tables = new Tables;   /* lives to the end of the process */
   return *tables;
}

}  // namespace

bool
PlatRect_IsEmpty(const PlatRect &r)
{
   return r.right <= r.left || r.bottom <= r.top;
}

PlatColor
PlatGdi_GetSysColor(int32_t index)
{
   switch (index) {
   case COLOR_BACKGROUND:
      return 0x00000000;
   case COLOR_WINDOW:
      return 0x00FFFFFF;
   case COLOR_WINDOWFRAME:
   case COLOR_WINDOWTEXT:
      return 0x00000000;
   case COLOR_BTNFACE:
      return 0x00F0F0F0;
   default:
      return 0;
   }
}

PlatBrush
PlatGdi_GetStockBrush(int32_t index)
{
   if (index < WHITE_BRUSH || index > NULL_BRUSH) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   return kStockBrushBase + static_cast<PlatBrush>(index);
}

bool
PlatGdi_GetBrushColor(PlatBrush brush, PlatColor *color)
{
   static const PlatColor stock[] = {0x00FFFFFF, 0x00C0C0C0, 0x00808080, 0x00404040, 0x00000000};
   if (brush >= kStockBrushBase && brush < kStockBrushBase + NULL_BRUSH) {
      *color = stock[brush - kStockBrushBase];
      return true;
   }
   if (brush == kStockBrushBase + NULL_BRUSH) {
      return false;
   }
   switch (static_cast<int32_t>(brush) - 1) {
   case COLOR_BACKGROUND:
   case COLOR_WINDOW:
   case COLOR_WINDOWFRAME:
   case COLOR_WINDOWTEXT:
   case COLOR_BTNFACE:
      if (brush <= 32) {
         *color = PlatGdi_GetSysColor(static_cast<int32_t>(brush) - 1);
         return true;
      }
      break;
   default:
      break;
   }
   PlatError_SetLast(ERROR_INVALID_HANDLE);
   return false;
}

bool
PlatGdi_FillRect(PlatDc dc, const PlatRect *rect, PlatBrush brush)
{
   if (rect == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   PlatColor color = 0;
   bool paints = PlatGdi_GetBrushColor(brush, &color);
   if (!paints && brush != kStockBrushBase + NULL_BRUSH) {
      return false;   /* no brush: error set */
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto d = t.dcs.find(dc);
   auto s = d != t.dcs.end() ? t.surfaces.find(d->second.hwnd) : t.surfaces.end();
   if (s == t.surfaces.end()) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   Surface &surface = s->second;
   const PlatRect &clip = d->second.clip;
   PlatRect clipped = {std::max({rect->left, clip.left, 0}), std::max({rect->top, clip.top, 0}),
                       std::min({rect->right, clip.right, surface.width}),
                       std::min({rect->bottom, clip.bottom, surface.height})};
   if (!paints || PlatRect_IsEmpty(clipped)) {
      return true;
   }
   surface.fills.push_back(PlatGdiFill{clipped, color});
   if (surface.fills.size() > kKeptFills) {
      surface.fills.pop_front();
   }
   return true;
}

std::vector<PlatGdiFill>
PlatGdi_GetSurfaceFills(uintptr_t hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto s = t.surfaces.find(hwnd);
   if (s == t.surfaces.end()) {
      return {};
   }
   return std::vector<PlatGdiFill>(s->second.fills.begin(), s->second.fills.end());
}

bool
PlatGdi_GetSurfacePixel(uintptr_t hwnd, int32_t x, int32_t y, PlatColor *color)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto s = t.surfaces.find(hwnd);
   if (s == t.surfaces.end()) {
      return false;
   }
   for (auto it = s->second.fills.rbegin(); it != s->second.fills.rend(); ++it) {
      const PlatRect &r = it->rect;
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
         *color = it->color;
         return true;
      }
   }
   return false;
}

void
PlatGdiSurfaceOpen(uintptr_t hwnd, int32_t width, int32_t height)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Surface &s = t.surfaces[hwnd];
   s.width = std::max(width, 0);
   s.height = std::max(height, 0);
}

void
PlatGdiSurfaceClose(uintptr_t hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   t.surfaces.erase(hwnd);
   std::erase_if(t.dcs, [hwnd](const auto &entry) { return entry.second.hwnd == hwnd; });
}

PlatDc
PlatGdiOpenDc(uintptr_t hwnd, const PlatRect *clip)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto s = t.surfaces.find(hwnd);
   if (s == t.surfaces.end()) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   PlatDc dc = t.nextDc;
   t.nextDc += 4;
   t.dcs[dc] = Tables::Dc{hwnd, clip != nullptr ? *clip
                                                : PlatRect{0, 0, s->second.width, s->second.height}};
   return dc;
}

bool
PlatGdiCloseDc(PlatDc dc)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   return t.dcs.erase(dc) != 0;
}
