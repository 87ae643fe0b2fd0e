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
#include <utility>

#include "platform/platError.h"
#include "platform/platResource.h"
#include "platform/platWindow.h"

namespace {

/* Stock brushes are these values plus the index; system-colour brushes are COLOR_x + 1. */
const PlatBrush kStockBrushBase = 0x00900000;
/* Device contexts count up from here. */
const PlatDc kFirstDc = 0x00A00010;
/* The fills a surface keeps. */
const size_t kKeptFills = 256;

/* Bitmaps and fonts count up from here, in steps of 4. */
const uintptr_t kFirstObject = 0x00B00010;

// What has been put on one window, held as two separate histories that Keep caps at 256 entries
// each. The order between a fill and a drawing is not recorded, only the order within each
// history.
struct Surface {
   int32_t width = 0;
   int32_t height = 0;
   std::deque<PlatGdiFill> fills;
   std::deque<PlatGdiDrawing> drawings;
};

// One entry of the shared handle table: a font, a bitmap, a pen or a pattern brush. The functions
// below fill it with positional braces (isFont, width, height, face, tenths), so the first five
// fields must keep their order.
struct Object {
   bool isFont;
   int32_t width, height;     /* a bitmap's */
   std::u16string face;       /* a font's */
   int32_t tenths;
   int32_t weight = FW_NORMAL;   /* a font's */
   // PLAIN covers both bitmaps and fonts, so it takes isFont as well to tell them apart.
   enum { PLAIN, PEN, BRUSH } kind = PLAIN;
   PlatColor color = 0;       /* a pen's */
   std::vector<uint16_t> rows = {};   /* a pattern bitmap's or a pattern brush's */
};

// All the state of the module; lock guards every other member. Contexts refer to windows and
// objects by handle, not by pointer, so each use looks them up again and copes with one that has
// gone.
struct Tables {
   std::mutex lock;
   std::unordered_map<uintptr_t, Surface> surfaces;
   struct Dc {
      uintptr_t hwnd;
      // Used as it stands when whole is false; DcClip ignores it otherwise.
      PlatRect clip;
      bool whole = false;   /* GetDC's: the whole client area, whatever its size now */
      // The font, pen and brush handles may outlive their objects. A lookup that then fails falls
      // back to the defaults: normal weight for a font, colour 0 for a pen.
      PlatFont font = 0;
      PlatColor textColor = 0;
      int32_t bkMode = PLATGDI_OPAQUE;
      PlatColor bkColor = 0x00FFFFFF;
      uintptr_t pen = 0;
      uintptr_t brush = 0;
      int32_t x = 0, y = 0;   /* the current point */
   };
   std::unordered_map<uintptr_t, Object> objects;
   uintptr_t nextObject = kFirstObject;
   std::unordered_map<PlatDc, Dc> dcs;
   PlatDc nextDc = kFirstDc;
};

Tables &
TheTables()
{
   // Made on first use and not destroyed, so a call that runs during static destruction still
   // finds a valid lock and tables.
   static Tables *tables = new Tables;   /* lives to the end of the process */
   return *tables;
}

// Takes the lock itself. The mutex is not recursive, so this must not be called from a WithDc
// callback or from any other place that holds the lock.
uintptr_t
AddObject(const Object &object)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   uintptr_t handle = t.nextObject;
   // Handles only count up and are not given out again, so a stale handle cannot come to name a
   // newer object.
   t.nextObject += 4;
   t.objects[handle] = object;
   return handle;
}

/* The object behind handle when it is a font (isFont) or not one; NULL otherwise. Lock held. */
const Object *
FindObject(Tables &t, uintptr_t handle, bool isFont)
{
   auto o = t.objects.find(handle);
   // With isFont false this accepts pens and pattern brushes as well as bitmaps; a caller that
   // needs a plain bitmap must test kind too, as PlatGdi_CreatePatternBrush does. The pointer is
   // good only while the lock is held, since a delete on another thread would end it.
   return o != t.objects.end() && o->second.isFont == isFont ? &o->second : nullptr;
}

/* The weight of the font a context draws with. Lock held. */
int32_t
FontWeight(Tables &t, const Tables::Dc &d)
{
   const Object *font = FindObject(t, d.font, true);
   return font != nullptr ? font->weight : FW_NORMAL;
}

/* A context's record and its window's surface; false when either is gone. Lock held. */
bool
FindDc(Tables &t, PlatDc dc, Tables::Dc **record, Surface **surface)
{
   auto d = t.dcs.find(dc);
   // An unknown context yields surfaces.end() too, so the one test below covers both a missing
   // context and a missing surface. The outputs are left untouched on failure.
   auto s = d != t.dcs.end() ? t.surfaces.find(d->second.hwnd) : t.surfaces.end();
   if (s == t.surfaces.end()) {
      return false;
   }
   *record = &d->second;
   *surface = &s->second;
   return true;
}

/* Where a context may draw: GetDC's the whole client area, whatever its size now. */
PlatRect
DcClip(const Tables::Dc &d, const Surface &surface)
{
   // For a whole context the size is read at each use: opened at 100 x 50 and resized to 200 x 80,
   // it gives {0, 0, 200, 80}, while a context with its own clip keeps that clip.
   return d.whole ? PlatRect{0, 0, surface.width, surface.height} : d.clip;
}

/* Runs f on the context's record and surface under the lock; false with 6 without. */
template <typename F>
bool
WithDc(PlatDc dc, F f)
{
   // f runs with the lock held, so it must not call anything here that locks again (AddObject,
   // WithDc or most of the public functions), and it must not keep the references it is given. The
   // result tells only whether f ran; f has to report its own failures through captured variables.
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Tables::Dc *d = nullptr;
   Surface *surface = nullptr;
   if (!FindDc(t, dc, &d, &surface)) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   f(t, *d, *surface);
   return true;
}

/* Sets a setting of the context; answers the one before (0 without the context). */
template <typename T>
T
SwapSetting(PlatDc dc, T Tables::Dc::*setting, T value)
{
   // A result of 0 can also be a true earlier value, such as no font or black text; only the error
   // tells a missing context from these. The new value is stored unchecked: a handle that is no
   // font simply fails its lookup when text is drawn.
   T previous = 0;
   WithDc(dc,
          [&](Tables &, Tables::Dc &d, Surface &) { previous = std::exchange(d.*setting, value); });
   return previous;
}

/* Appends to a surface's history, which keeps the last kKeptFills. */
template <typename T>
void
Keep(std::deque<T> &history, T item)
{
   history.push_back(std::move(item));
   // One item is added per call, so dropping a single one is enough to hold the limit; the oldest
   // goes first.
   if (history.size() > kKeptFills) {
      history.pop_front();
   }
}

void
Record(Surface &surface, PlatGdiDrawing drawing)
{
   Keep(surface.drawings, std::move(drawing));
}

/* Paints rect cut to clip and to the surface, and keeps the fill; nothing when that is empty. */
void
Paint(Surface &surface, uintptr_t hwnd, const PlatRect &clip, const PlatRect &rect, PlatColor color)
{
   // The largest of the left and top edges and the smallest of the right and bottom ones give the
   // common part. On a 100 x 50 surface with a whole clip, {-10, 20, 30, 80} becomes {0, 20, 30,
   // 50}.
   PlatRect clipped = {std::max({rect.left, clip.left, 0}), std::max({rect.top, clip.top, 0}),
                       std::min({rect.right, clip.right, surface.width}),
                       std::min({rect.bottom, clip.bottom, surface.height})};
   // Rectangles that do not overlap come out with right <= left or bottom <= top, so this test
   // catches them as well.
   if (PlatRect_IsEmpty(clipped)) {
      return;
   }
   Keep(surface.fills, PlatGdiFill{clipped, color});
   // Called with the table lock held, and with the same clipped rectangle that the history keeps,
   // so that both describe the same fill.
   PlatGdiRasterFill(hwnd, clipped, color);
}

}  // namespace

bool
PlatRect_IsEmpty(const PlatRect &r)
{
   // Inverted rectangles count as empty, not only those of zero width or height.
   return r.right <= r.left || r.bottom <= r.top;
}

PlatColor
PlatGdi_GetSysColor(int32_t index)
{
   // Values are 0x00BBGGRR: the highlight 0x00D77800 has blue D7, green 78 and red 00. The result
   // 0 for an unlisted index is the same as black.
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
   case COLOR_HIGHLIGHT:
      return 0x00D77800;
   case COLOR_HIGHLIGHTTEXT:
      return 0x00FFFFFF;
   case COLOR_GRAYTEXT:
      return 0x006D6D6D;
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
   // The index is recovered by subtracting the base: GRAY_BRUSH (2) gives 0x00900002, which
   // PlatGdi_GetBrushColor turns back into entry 2 of its table.
   return kStockBrushBase + static_cast<PlatBrush>(index);
}

// Tries the three ranges of brush values in turn: stock brushes, COLOR_x + 1, then the brushes the
// raster knows. Only a value that none of them accepts sets the error.
bool
PlatGdi_GetBrushColor(PlatBrush brush, PlatColor *color)
{
   static const PlatColor stock[] = {0x00FFFFFF, 0x00C0C0C0, 0x00808080, 0x00404040, 0x00000000};
   // NULL_BRUSH is left out of the range because the table has five entries, 0 to 4, and none for
   // it.
   if (brush >= kStockBrushBase && brush < kStockBrushBase + NULL_BRUSH) {
      *color = stock[brush - kStockBrushBase];
      return true;
   }
   if (brush == kStockBrushBase + NULL_BRUSH) {
      // No error is set here. A caller that must tell the null brush from a bad value compares the
      // handle itself, as PlatGdi_FillRect does.
      return false;
   }
   switch (static_cast<int32_t>(brush) - 1) {
   case COLOR_BACKGROUND:
   case COLOR_WINDOW:
   case COLOR_WINDOWFRAME:
   case COLOR_WINDOWTEXT:
   case COLOR_BTNFACE:
      // The switch sees the brush cut to 32 bits. Where handles are 64 bits wide, 0x100000006
      // would be cut to 6 and match COLOR_WINDOW; testing the full value keeps it out.
      if (brush <= 32) {
         *color = PlatGdi_GetSysColor(static_cast<int32_t>(brush) - 1);
         return true;
      }
      break;
   default:
      break;
   }
   if (PlatGdiRasterBrushColor(brush, color)) {
      return true;   /* CreateSolidBrush's */
   }
   PlatError_SetLast(ERROR_INVALID_HANDLE);
   return false;
}

PlatBrush
PlatGdi_GetSysColorBrush(int32_t index)
{
   PlatBrush brush = static_cast<PlatBrush>(index + 1);
   PlatColor color;
   // The colour is thrown away; the call only tests whether the value paints. COLOR_WINDOW (5)
   // gives brush 6. The test for a negative index comes first, so such an index returns 0 without
   // setting an error.
   return index >= 0 && PlatGdi_GetBrushColor(brush, &color) ? brush : 0;
}

bool
PlatGdi_FillRect(PlatDc dc, const PlatRect *rect, PlatBrush brush)
{
   if (rect == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   PlatColor color = 0;
   // The brush is resolved before the context is looked up, so a bad brush fails even when the
   // context is bad too. The lock is not held yet.
   bool paints = PlatGdi_GetBrushColor(brush, &color);
   if (!paints && brush != kStockBrushBase + NULL_BRUSH) {
      return false;   /* no brush: error set */
   }
   // The null brush still goes through WithDc, so it succeeds on an open context without a fill
   // and fails on a closed one.
   return WithDc(dc, [&](Tables &, Tables::Dc &d, Surface &surface) {
      if (paints) {
         Paint(surface, d.hwnd, DcClip(d, surface), *rect, color);
      }
   });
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
   // A copy made under the lock, so the caller can read it while other threads go on drawing.
   return std::vector<PlatGdiFill>(s->second.fills.begin(), s->second.fills.end());
}

bool
PlatGdi_GetSurfacePixel(uintptr_t hwnd, int32_t x, int32_t y, PlatColor *color)
{
   // Answered by the raster rather than by searching the kept fills, so the limit of 256 fills
   // does not bear on the lookup here.
   return PlatGdiRasterPixel(hwnd, x, y, color);
}

void
PlatGdiSurfaceOpen(uintptr_t hwnd, int32_t width, int32_t height)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Finds or creates the entry, so the same call serves to resize a window: its fills, drawings
   // and open contexts stay. Negative sizes become 0, which makes every fill clip to nothing.
   Surface &s = t.surfaces[hwnd];
   s.width = std::max(width, 0);
   s.height = std::max(height, 0);
   PlatGdiRasterResize(hwnd, s.width, s.height);
}

void
PlatGdiSurfaceClose(uintptr_t hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   t.surfaces.erase(hwnd);
   // The window's contexts go with its surface under the same lock, so no context is left that
   // names a closed window and could come alive again if the same hwnd were opened later.
   std::erase_if(t.dcs, [hwnd](const auto &entry) { return entry.second.hwnd == hwnd; });
   PlatGdiRasterDrop(hwnd);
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
   Tables::Dc record;
   record.hwnd = hwnd;
   record.clip = clip != nullptr ? *clip : PlatRect{0, 0, s->second.width, s->second.height};
   // A null clip marks a context that follows the window's size; the rectangle stored above is
   // then just the size at opening.
   record.whole = clip == nullptr;
   t.dcs[dc] = record;
   return dc;
}

bool
PlatGdiCloseDc(PlatDc dc)
{
   // The raster drops its state for the context before the table lock is taken.
   PlatGdiRasterForgetDc(dc);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // False for a context that is not in the table, without setting an error here.
   return t.dcs.erase(dc) != 0;
}

// Gives the window and the current drawing area of a context. On false the outputs are unchanged
// and no error is set.
bool
PlatGdiDcTarget(PlatDc dc, uintptr_t *hwnd, PlatRect *clip)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Tables::Dc *d = nullptr;
   Surface *surface = nullptr;
   if (!FindDc(t, dc, &d, &surface)) {
      return false;
   }
   *hwnd = d->hwnd;
   *clip = DcClip(*d, *surface);
   return true;
}

PlatBitmap
PlatGdi_LoadBitmap(const char *name)
{
   // A failed lookup returns 0 below without setting an error in this function.
   const PlatResource *r = PlatResource_Find(nullptr, name, PlatResource_Id(2));
   if (r == nullptr) {
      return 0;
   }
   const uint8_t *p = static_cast<const uint8_t *>(r->data);
   // Reads a little-endian 32-bit value byte by byte, so the data needs no alignment: 28 00 00 00
   // gives 40. The top byte is widened to unsigned before the shift so that it does not run into
   // the sign bit of an int.
   auto le32 = [p](size_t at) {
      return static_cast<int32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 |
                                  static_cast<uint32_t>(p[at + 3]) << 24);
   };
   // The size test must stay first: it makes sure that the header bytes read by the tests after it
   // exist.
   if (r->size < 40 || le32(0) < 40 || le32(4) <= 0 || le32(8) == 0) {
      PlatError_SetLast(ERROR_INVALID_DATA);
      return 0;
   }
   int32_t height = le32(8);
   // A negative height marks a bitmap stored top row first; only its magnitude is kept, so -16 is
   // recorded as 16. The pixels are not kept.
   return AddObject(Object{false, le32(4), height < 0 ? -height : height, u"", 0});
}

bool
PlatGdi_GetBitmapSize(PlatBitmap bitmap, int32_t *width, int32_t *height)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   const Object *o = FindObject(t, bitmap, false);
   if (o == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   *width = o->width;
   *height = o->height;
   return true;
}

PlatFont
PlatGdi_CreatePointFont(const char16_t *face, int32_t tenths)
{
   // A null face becomes an empty name rather than an error.
   return AddObject(Object{true, 0, 0, face != nullptr ? face : u"", tenths});
}

bool
PlatGdi_DeleteObject(uintptr_t object)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Handles missing from this table are offered to the raster, which has its own objects.
   // Contexts that still have a deleted object selected are not changed; their later lookups just
   // fail.
   if (t.objects.erase(object) == 0) {
      if (PlatGdiRasterDelete(object)) {
         return true;
      }
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   return true;
}

PlatFont
PlatGdi_SelectFont(PlatDc dc, PlatFont font)
{
   return SwapSetting(dc, &Tables::Dc::font, font);
}

PlatColor
PlatGdi_SetTextColor(PlatDc dc, PlatColor color)
{
   return SwapSetting(dc, &Tables::Dc::textColor, color);
}

int32_t
PlatGdi_SetBkMode(PlatDc dc, int32_t mode)
{
   return SwapSetting(dc, &Tables::Dc::bkMode, mode);
}

bool
PlatGdi_DrawStateBitmap(PlatDc dc, PlatBitmap bitmap, int32_t x, int32_t y)
{
   // WithDc returns true even if the callback leaves early, so found carries the second result out
   // of it.
   bool found = false;
   bool open = WithDc(dc, [&](Tables &t, Tables::Dc &, Surface &surface) {
      const Object *o = FindObject(t, bitmap, false);
      if (o == nullptr) {
         return;
      }
      found = true;
      PlatGdiDrawing drawing{};
      drawing.kind = PlatGdiDrawing::BITMAP;
      drawing.rect = PlatRect{x, y, x + o->width, y + o->height};
      drawing.bitmap = bitmap;
      Record(surface, drawing);
   });
   // WithDc has already set the error for a missing context; this covers an open context with an
   // unknown handle.
   if (open && !found) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
   }
   return open && found;
}

int32_t
PlatGdi_DrawText(PlatDc dc, const char16_t *text, int32_t count, const PlatRect *rect,
                 uint32_t flags)
{
   if (text == nullptr || rect == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   // The text is copied before the lock is taken. With count >= 0 exactly that many units are
   // read, NULs included, so the buffer must hold them.
   std::u16string drawn = count < 0 ? std::u16string(text) : std::u16string(text, count);
   int32_t height = 0;
   // The result is not needed: without a context the callback does not run and height stays 0,
   // while a successful call returns at least 1.
   WithDc(dc, [&](Tables &t, Tables::Dc &d, Surface &surface) {
      PlatGdiDrawing drawing{};
      drawing.kind = PlatGdiDrawing::TEXT;
      drawing.rect = *rect;
      drawing.text = drawn;
      if (const Object *font = FindObject(t, d.font, true)) {
         drawing.face = font->face;
         drawing.tenths = font->tenths;
      }
      drawing.color = d.textColor;
      drawing.bkMode = d.bkMode;
      drawing.flags = flags;
      drawing.weight = FontWeight(t, d);
      drawing.shown = drawn;
      // The room in characters at the fixed average width: a rectangle 60 pixels wide fits 60 / 6
      // = 10. An inverted rectangle counts as 0.
      int32_t fits = std::max<int32_t>(0, (rect->right - rect->left) / PLATGDI_FONT_WIDTH);
      if ((flags & DT_END_ELLIPSIS) != 0 && static_cast<int32_t>(drawn.size()) > fits) {
         // The three dots take part of the room: 12 characters where 10 fit keep 7 and "...". With
         // room for fewer than three the result is still "..."; text keeps the full string either
         // way.
         drawing.shown = drawn.substr(0, std::max<int32_t>(0, fits - 3)) + u"...";
      }
      Record(surface, drawing);
      /* A point is 96/72 pixels at this host's 96 dots per inch. */
      height = std::max<int32_t>(1, drawing.tenths * 96 / 720);
   });
   return height;
}

std::vector<PlatGdiDrawing>
PlatGdi_GetSurfaceDrawings(uintptr_t hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto s = t.surfaces.find(hwnd);
   if (s == t.surfaces.end()) {
      return {};
   }
   return std::vector<PlatGdiDrawing>(s->second.drawings.begin(), s->second.drawings.end());
}

PlatFont
PlatGdi_GetStockFont(int32_t index)
{
   if (index != DEFAULT_GUI_FONT) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   // The initializer runs once, even with several threads calling, so every call returns the same
   // handle. 80 tenths are the 8 points.
   static PlatFont font = [] {
      Object o{true, 0, 0, u"Dialog", 80};
      return AddObject(o);
   }();
   return font;
}

PlatFont
PlatGdi_CreateFontIndirect(const PlatLogFont *logFont)
{
   if (logFont == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   /* A negative height is in pixels: tenths of a point at 96 dots per inch. */
   int32_t pixels = logFont->lfHeight < 0 ? -logFont->lfHeight : logFont->lfHeight;
   // At 96 dots per inch a pixel is 7.5 tenths of a point: a height of -12 is stored as 12 * 720 /
   // 96 = 90 tenths. The division drops any fraction.
   Object o{true, 0, 0, logFont->lfFaceName, pixels * 720 / 96};
   o.weight = logFont->lfWeight;
   return AddObject(o);
}

bool
PlatGdi_GetFontInfo(PlatFont font, PlatLogFont *logFont)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   const Object *o = FindObject(t, font, true);
   if (o == nullptr || logFont == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   // The reverse conversion, given as a negative height whatever sign the font was created with:
   // 90 tenths give -12, and so does a font created with +12.
   logFont->lfHeight = -(o->tenths * 96 / 720);
   logFont->lfWeight = o->weight;
   logFont->lfFaceName = o->face;
   return true;
}

bool
PlatGdi_GetTextMetrics(PlatDc dc, PlatTextMetric *metric)
{
   int32_t weight = FW_NORMAL;
   // Weight is the one metric that depends on the selected font; the others are the fixed ones,
   // where ascent 10 and descent 3 add up to the height 13.
   bool open = WithDc(dc, [&](Tables &t, Tables::Dc &d, Surface &) { weight = FontWeight(t, d); });
   if (!open || metric == nullptr) {
      return false;
   }
   *metric = PlatTextMetric{PLATGDI_FONT_HEIGHT, 10, 3, PLATGDI_FONT_WIDTH, 12, weight};
   return true;
}

PlatPen
PlatGdi_CreatePen(int32_t style, int32_t width, PlatColor color)
{
   (void)style;
   (void)width;
   Object o{false, 0, 0, u"", 0};
   // The kind is what lets PlatGdi_SelectObject put the handle in the pen slot; style and width
   // are not kept.
   o.kind = Object::PEN;
   o.color = color;
   return AddObject(o);
}

PlatBitmap
PlatGdi_CreateBitmap(int32_t width, int32_t height, const uint16_t *rows)
{
   Object o{false, width, height, u"", 0};
   // One 16-bit value is read for each row, so rows must point to at least height of them. Without
   // rows the bitmap has its size but an empty pattern.
   if (rows != nullptr && height > 0) {
      o.rows.assign(rows, rows + height);
   }
   return AddObject(o);
}

PlatBrush
PlatGdi_CreatePatternBrush(PlatBitmap bitmap)
{
   // The rows are copied out in an inner block so that the lock is released before AddObject takes
   // it again; holding it across that call would deadlock.
   std::vector<uint16_t> rows;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      const Object *o = FindObject(t, bitmap, false);
      // The kind test turns away pens and pattern brushes, which FindObject accepts as non-fonts.
      if (o == nullptr || o->kind != Object::PLAIN) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return 0;
      }
      rows = o->rows;
   }
   Object o{false, 0, 0, u"", 0};
   o.kind = Object::BRUSH;
   // The brush owns its copy of the rows, so the bitmap can be deleted afterwards without changing
   // the brush.
   o.rows = rows;
   return AddObject(o);
}

std::vector<uint16_t>
PlatGdi_GetPatternRows(PlatBrush brush)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto o = t.objects.find(brush);
   return o != t.objects.end() && o->second.kind == Object::BRUSH ? o->second.rows
                                                                  : std::vector<uint16_t>{};
}

// Chooses the slot of the context from the object's type and returns what that slot held. A plain
// bitmap is known but has no slot, so selecting one changes nothing and returns 0.
uintptr_t
PlatGdi_SelectObject(PlatDc dc, uintptr_t object)
{
   uintptr_t previous = 0;
   bool known = false;
   bool patternBrush = false;
   WithDc(dc, [&](Tables &t, Tables::Dc &d, Surface &) {
      auto o = t.objects.find(object);
      if (o == t.objects.end()) {
         return;
      }
      known = true;
      if (o->second.isFont) {
         previous = d.font;
         d.font = object;
      } else if (o->second.kind == Object::PEN) {
         previous = d.pen;
         d.pen = object;
      } else if (o->second.kind == Object::BRUSH) {
         previous = d.brush;
         d.brush = object;
         patternBrush = true;
      }
   });
   // The raster is called only after WithDc has released the lock. It is asked about handles that
   // are not in this table, and it can fill in previous itself; this path is also taken when the
   // context was not found.
   if (!known) {
      (void)PlatGdiRasterSelect(dc, object, &previous);
   } else if (patternBrush) {
      PlatGdiRasterSelectPattern(dc);   /* recorded only: the raster paints nothing with it */
   }
   return previous;
}

PlatColor
PlatGdi_SetBkColor(PlatDc dc, PlatColor color)
{
   return SwapSetting(dc, &Tables::Dc::bkColor, color);
}

bool
PlatGdi_ExtTextOut(PlatDc dc, int32_t x, int32_t y, uint32_t options, const PlatRect *rect,
                   const char16_t *text, int32_t count)
{
   return WithDc(dc, [&](Tables &t, Tables::Dc &d, Surface &surface) {
      // The background needs only the option and a rectangle, so a call with null text or count 0
      // still fills, and then records no text.
      if ((options & ETO_OPAQUE) != 0 && rect != nullptr) {
         Paint(surface, d.hwnd, d.clip, *rect, d.bkColor);
      }
      if (text != nullptr && count != 0) {
         PlatGdiDrawing drawing{};
         drawing.kind = PlatGdiDrawing::TEXT;
         drawing.text = count < 0 ? std::u16string(text) : std::u16string(text, count);
         drawing.shown = drawing.text;
         // Only the origin is recorded, as an empty rectangle; the extent of the text is not
         // worked out.
         drawing.rect = PlatRect{x, y, x, y};
         drawing.color = d.textColor;
         drawing.bkMode = d.bkMode;
         drawing.weight = FontWeight(t, d);
         Record(surface, drawing);
      }
   });
}

bool
PlatGdi_MoveTo(PlatDc dc, int32_t x, int32_t y)
{
   return WithDc(dc, [&](Tables &, Tables::Dc &d, Surface &) {
      d.x = x;
      d.y = y;
   });
}

bool
PlatGdi_LineTo(PlatDc dc, int32_t x, int32_t y)
{
   return WithDc(dc, [&](Tables &t, Tables::Dc &d, Surface &surface) {
      PlatGdiDrawing drawing{};
      drawing.kind = PlatGdiDrawing::LINE;
      // Holds the start and end points rather than a sorted rectangle: a move to (10, 3) and a
      // line to (2, 3) give {10, 3, 2, 3}, so right may be less than left.
      drawing.rect = PlatRect{d.x, d.y, x, y};
      auto p = t.objects.find(d.pen);
      drawing.color = p != t.objects.end() ? p->second.color : 0;
      Record(surface, drawing);
      // The end becomes the new current point, so successive calls draw a connected line. It must
      // be set after the drawing has read the old point.
      d.x = x;
      d.y = y;
   });
}

bool
PlatGdi_PatBlt(PlatDc dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop)
{
   // Done before WithDc, so the raster works without the table lock being held by this call.
   bool painted = PlatGdiRasterPatBlt(dc, x, y, width, height, rop);
   // WithDc stands to the left of ||, so the operation is recorded even if the raster has already
   // painted. The call succeeds if either of the two did.
   return WithDc(dc, [&](Tables &, Tables::Dc &d, Surface &surface) {
      PlatGdiDrawing drawing{};
      drawing.kind = PlatGdiDrawing::PATBLT;
      drawing.rect = PlatRect{x, y, x + width, y + height};
      drawing.flags = rop;
      drawing.brush = d.brush;
      Record(surface, drawing);
   }) || painted;
}

bool
PlatGdi_RecordImage(PlatDc dc, uintptr_t list, int32_t index, const PlatRect &rect)
{
   return WithDc(dc, [&](Tables &, Tables::Dc &, Surface &surface) {
      PlatGdiDrawing drawing{};
      drawing.kind = PlatGdiDrawing::IMAGE;
      drawing.rect = rect;
      // The brush field carries the image list's handle for this kind of drawing, so readers must
      // check kind before using it.
      drawing.brush = list;
      drawing.index = index;
      Record(surface, drawing);
   });
}

bool
PlatGdi_DrawFrameControl(PlatDc dc, const PlatRect *rect, uint32_t type, uint32_t state)
{
   if (rect == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return WithDc(dc, [&](Tables &, Tables::Dc &, Surface &surface) {
      PlatGdiDrawing drawing{};
      drawing.kind = PlatGdiDrawing::FRAME;
      drawing.rect = *rect;
      // Type and state share one field, so state must stay within the low 16 bits: DFC_BUTTON (4)
      // with DFCS_PUSHED (0x0200) gives 0x00040200.
      drawing.flags = type << 16 | state;
      Record(surface, drawing);
   });
}

bool
PlatSys_GetWorkArea(PlatRect *rect)
{
   int32_t width = PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN);
   int32_t height = PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN);
   // A null rect and a screen without a size end in the same error, and nothing is written in
   // either case.
   if (rect == nullptr || width <= 0 || height <= 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   *rect = PlatRect{0, 0, width, height};
   return true;
}
