/*
 * platGdiRaster.cpp --
 *
 *    The rasters of the drawing surfaces and what draws on them (see
 *    platform/platGdiRaster.h): window rasters by window, memory contexts,
 *    DIB sections, solid brushes, regions and palettes in one table under
 *    one lock, and the raster-operation engine.
 *
 *    Every blit reads its source rows into a buffer of destination pixels
 *    first, so that overlapping copies inside one bitmap come out as if
 *    the source had been read whole before the destination was written.
 */
#include "platform/platGdiRaster.h"
#include "platform/platGdiInt.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platError.h"

namespace {

// Handles are told apart by value alone: raster objects count up from here, memory contexts from
// 0x00E00010, and stock handles start at kStockBase. WindowPart and BrushColor compare against
// these bounds, so the ranges must stay in this order and must not run into each other.
const uintptr_t kFirstRasterObject = 0x00D00010;
const PlatDc kFirstMemoryDc = 0x00E00010;
const uintptr_t kStockBase = 0x00F00000;   /* pens, fonts, DC brush and pen */
// Never entered in the object table. A lookup of this handle therefore misses, and Resolve takes
// the miss as a bitmap with nothing to draw on.
const uintptr_t kDefaultBitmap = 0x00F00100;
// Only a marker stored in DcState::brush. BrushColor fails for it, which makes PatBlt report false
// and leaves the blits with an all-zero pattern.
const uintptr_t kPatternBrush = 0x00F00200;   /* a context's brush is a pattern brush */
const uint32_t kPaletteIndexFlag = 0x01000000;

// pixels and drawn are both width * height long, top row first and without padding. drawn holds 1
// where something was painted, which tells a painted black pixel from one that still has its
// initial 0. Code that writes pixels has to set drawn as well, or PlatGdiRasterPixel will deny the
// pixel exists.
struct Raster {
   int32_t width = 0, height = 0;
   std::vector<uint32_t> pixels;   /* 0x00RRGGBB */
   std::vector<uint8_t> drawn;
};

/* A pixel layout: what a bitmap or a window raster is made of. */
struct View {
   // Points at the top row as seen on the surface, not at the lowest address: for a bottom-up
   // bitmap this is the last row in memory and pitch is negative. Row y is then bits + y * pitch
   // in both cases.
   uint8_t *bits = nullptr;
   int32_t pitch = 0;           /* bytes from one row to the next (negative: bottom-up) */
   int32_t width = 0, height = 0;
   uint32_t bpp = 32;
   uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
   // Borrowed from the bitmap's own table, so a View is good only while the lock is held and that
   // table is not resized.
   const uint32_t *colours = nullptr;   /* XRGB, for 1, 4 and 8 bits */
   uint32_t colourCount = 0;
};

struct Region {
   std::vector<PlatRect> rects;   /* may overlap; Disjoint() sorts them out */
};

// One type serves all kinds of table entry, and kind says which group of fields means anything.
// Region and palette lookups go through FindObject, which checks the kind before the fields are
// used.
struct Object {
   enum Kind { BRUSH, BITMAP, REGION, PALETTE } kind;
   explicit Object(Kind k) : kind(k) {}
   PlatColor color = 0;                 /* BRUSH */
   /* BITMAP */
   int32_t width = 0, height = 0;
   uint32_t bpp = 0;
   uint32_t masks[3] = {0, 0, 0};
   bool topDown = false;
   // The first byte of the pixel memory whatever the row order. It points into own when the
   // section allocated its memory, and at the caller's memory otherwise; in the second case own
   // stays empty and the caller must keep the memory alive as long as the bitmap is in use.
   uint8_t *bits = nullptr;
   std::unique_ptr<uint8_t[]> own;
   std::vector<uint32_t> colours;       /* XRGB */
   Region region;                       /* REGION */
   std::vector<PlatPaletteEntry> entries;   /* PALETTE */
};

// Objects are held by handle and not by pointer, so deleting a selected one leaves no dangling
// reference: the next lookup simply misses. Memory contexts are entered by
// PlatGdi_CreateCompatibleDC with memory set; window contexts get an entry with these defaults
// when first used.
struct DcState {
   bool memory = false;
   PlatBitmap bitmap = kDefaultBitmap;  /* memory contexts */
   PlatBrush brush = 0;                 /* 0: the white stock brush */
   PlatPalette palette = 0;             /* 0: the default palette */
   int32_t stretchMode = BLACKONWHITE;
   int32_t brushX = 0, brushY = 0;
   // Separate from clip being empty: clipped with no rectangles means nothing may be drawn, while
   // not clipped means the whole area is open.
   bool clipped = false;
   Region clip;
};

// Everything here except the lock itself is read and written under lock. The code keeps pointers
// to rasters, states and objects while it inserts other entries, which works because an
// unordered_map never moves its elements on insertion; a container that moves them would break
// Resolve.
struct Tables {
   std::mutex lock;
   std::unordered_map<uintptr_t, Raster> rasters;
   std::unordered_map<uintptr_t, Object> objects;
   uintptr_t nextObject = kFirstRasterObject;
   std::unordered_map<PlatDc, DcState> dcs;
   PlatDc nextDc = kFirstMemoryDc;
   uint32_t systemPaletteUse = SYSPAL_STATIC;
   std::vector<PlatPaletteEntry> defaultPalette;
};

// Atomic and outside Tables, so that counting a flush never waits for a long blit.
std::atomic<uint64_t> flushCount{0};

Tables &
TheTables()
{
   static Tables *tables = [] {
      auto *t = new Tables;   /* lives to the end of the process */
      /* The default palette: the 20 static colours of a 256-colour display. */
      static const uint8_t rgb[20][3] = {
         {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
         {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
         {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
         {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
      for (const auto &c : rgb) {
         t->defaultPalette.push_back(PlatPaletteEntry{c[0], c[1], c[2], 0});
      }
      return t;
   }();
   return *tables;
}

// A COLORREF has red in its low byte and XRGB has it in the third, so red and blue trade places
// and green stays. Pure red 0x000000FF becomes 0x00FF0000. The top byte is dropped, so
// palette-index colours must go through ResolveColor instead.
uint32_t
ColorRefToXrgb(PlatColor c)
{
   return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
}

PlatColor
XrgbToColorRef(uint32_t x)
{
   return (x >> 16 & 0xFF) | (x & 0xFF00) | (x & 0xFF) << 16;
}

int
MaskShift(uint32_t mask)
{
   // The count of trailing zeros is undefined for 0, so an absent channel gets shift 0.
   return mask == 0 ? 0 : __builtin_ctz(mask);
}

int
MaskBits(uint32_t mask)
{
   return __builtin_popcount(mask);
}

/* A channel of bits width widened to 8 bits by repeating its high bits. */
uint32_t
Widen(uint32_t v, int bits)
{
   if (bits <= 0) {
      return 0;
   }
   // Channels wider than 8 bits keep their top 8: a 10-bit 1023 gives 255.
   if (bits >= 8) {
      return v >> (bits - 8) & 0xFF;
   }
   uint32_t out = 0;
   // The value is repeated until at least 8 bits are there, then the surplus low bits are cut. For
   // 5 bits two rounds give 10 bits and the shift is 2: 31 becomes 1023 and then 255, 16 becomes
   // 528 and then 132. Full intensity thus maps to exactly 255, which a plain left shift would
   // miss.
   for (int have = 0; have < 8; have += bits) {
      out = out << bits | v;
   }
   return out >> ((8 + bits - 1) / bits * bits - 8) & 0xFF;
}

uint32_t
PixelMask(uint32_t bpp)
{
   // Shifting a 32-bit 1 by 32 is undefined, hence the separate case.
   return bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
}

// Returns the pixel as stored: a table index for 1, 4 and 8 bits, packed channels above that.
// There is no range check, so the caller must have cut x and y to the view.
uint32_t
ReadNative(const View &v, int32_t x, int32_t y)
{
   const uint8_t *row = v.bits + static_cast<intptr_t>(y) * v.pitch;
   switch (v.bpp) {
   case 32: {
      // Copied bytewise because a section may lie over caller memory of any alignment.
      uint32_t p;
      memcpy(&p, row + x * 4, 4);
      return p;
   }
   case 24:
      return row[x * 3] | row[x * 3 + 1] << 8 | row[x * 3 + 2] << 16;
   case 16: {
      uint16_t p;
      memcpy(&p, row + x * 2, 2);
      return p;
   }
   case 8:
      return row[x];
   case 4:
      // The left pixel of a pair is in the high half of the byte: of 0x5A, x = 0 reads 5 and x = 1
      // reads 0xA. One-bit pixels likewise start at the top bit.
      return (x & 1) != 0 ? row[x / 2] & 0xF : row[x / 2] >> 4;
   default:
      return row[x / 8] >> (7 - (x & 7)) & 1;
   }
}

void
WriteNative(const View &v, int32_t x, int32_t y, uint32_t p)
{
   uint8_t *row = v.bits + static_cast<intptr_t>(y) * v.pitch;
   switch (v.bpp) {
   case 32:
      memcpy(row + x * 4, &p, 4);
      break;
   case 24:
      row[x * 3] = p & 0xFF;
      row[x * 3 + 1] = p >> 8 & 0xFF;
      row[x * 3 + 2] = p >> 16 & 0xFF;
      break;
   case 16: {
      uint16_t s = static_cast<uint16_t>(p);
      memcpy(row + x * 2, &s, 2);
      break;
   }
   case 8:
      row[x] = static_cast<uint8_t>(p);
      break;
   case 4:
      // Two pixels share the byte, so the neighbour's half is read back and kept. The one-bit case
      // does the same for its seven neighbours.
      row[x / 2] = (x & 1) != 0 ? (row[x / 2] & 0xF0) | (p & 0xF)
                                : static_cast<uint8_t>((row[x / 2] & 0x0F) | (p & 0xF) << 4);
      break;
   default: {
      uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
      row[x / 8] = (p & 1) != 0 ? row[x / 8] | bit : row[x / 8] & ~bit;
      break;
   }
   }
}

bool
Indexed(const View &v)
{
   return v.bpp <= 8;
}

// Turns a stored pixel into the common form used between unlike formats. An index past the end of
// the colour table, possible when the table was created short, reads as black.
uint32_t
NativeToXrgb(const View &v, uint32_t p)
{
   if (Indexed(v)) {
      return p < v.colourCount ? v.colours[p] & 0xFFFFFF : 0;
   }
   if (v.bpp == 24) {
      return p;
   }
   uint32_t out = 0;
   for (int c = 0; c < 3; c++) {
      uint32_t m = v.masks[c];
      out |= Widen((p & m) >> MaskShift(m), MaskBits(m)) << (16 - 8 * c);
   }
   return out;
}

uint32_t
XrgbToNative(const View &v, uint32_t x)
{
   if (Indexed(v)) {
      /* The nearest colour of the table. */
      uint32_t best = 0, bestDistance = UINT32_MAX;
      // Least squared distance over red, green and blue. The strict comparison makes the lowest
      // index win when entries are equally near, and an empty table yields 0.
      for (uint32_t i = 0; i < v.colourCount; i++) {
         int dr = static_cast<int>(v.colours[i] >> 16 & 0xFF) - static_cast<int>(x >> 16 & 0xFF);
         int dg = static_cast<int>(v.colours[i] >> 8 & 0xFF) - static_cast<int>(x >> 8 & 0xFF);
         int db = static_cast<int>(v.colours[i] & 0xFF) - static_cast<int>(x & 0xFF);
         uint32_t d = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
         if (d < bestDistance) {
            best = i;
            bestDistance = d;
         }
      }
      return best;
   }
   if (v.bpp == 24) {
      return x & 0xFFFFFF;
   }
   uint32_t out = 0;
   for (int c = 0; c < 3; c++) {
      uint32_t m = v.masks[c];
      int bits = MaskBits(m);
      uint32_t channel = x >> (16 - 8 * c) & 0xFF;
      // Narrowing cuts low bits and does not round: in a 5-bit channel 0xFF becomes 31 and 7
      // becomes 0. Channels wider than 8 bits are filled with zeros from below. With a zero mask
      // the shift is 8 and the channel vanishes.
      uint32_t narrowed = bits >= 8 ? channel << (bits - 8) : channel >> (8 - bits);
      out |= narrowed << MaskShift(m) & m;
   }
   return out;
}

/* Whether two views share any byte (two sections over one memory may). */
bool
Overlap(const View &a, const View &b)
{
   auto range = [](const View &v, uintptr_t *lo, uintptr_t *hi) {
      uintptr_t first = reinterpret_cast<uintptr_t>(v.bits);
      // The distance from the top row to the bottom one, negative for bottom-up views. Taking the
      // lower and the higher of both ends and adding one whole row gives the byte range in either
      // orientation. Row padding counts too, so the test may say yes for views that share no
      // pixel; that costs only a buffered copy.
      intptr_t span = static_cast<intptr_t>(v.pitch) * (v.height > 0 ? v.height - 1 : 0);
      uintptr_t last = first + static_cast<uintptr_t>(span);
      *lo = std::min(first, last);
      *hi = std::max(first, last) + static_cast<uintptr_t>(std::abs(v.pitch));
   };
   uintptr_t alo, ahi, blo, bhi;
   range(a, &alo, &ahi);
   range(b, &blo, &bhi);
   return alo < bhi && blo < ahi;
}

bool
SameFormat(const View &a, const View &b)
{
   // Indexed views never count as the same, even at equal depth, because their colour tables may
   // differ and the index would change its meaning. At 24 bits the masks are ignored, since the
   // byte order is fixed.
   return a.bpp == b.bpp && !Indexed(a) &&
          (a.bpp == 24 || (a.masks[0] == b.masks[0] && a.masks[1] == b.masks[1] &&
                           a.masks[2] == b.masks[2]));
}

/* The disjoint rectangles of a region, in bands from the top. */
std::vector<PlatRect>
Disjoint(const Region &region)
{
   // Each top and bottom edge starts a new band, so within one band a rectangle covers either the
   // full height or nothing. (0,0,10,10) with (5,5,15,15) gives the edges 0, 5, 10, 15 and three
   // results: 0..10, 0..15 and 5..15 across.
   std::vector<int32_t> ys;
   for (const PlatRect &r : region.rects) {
      if (!PlatRect_IsEmpty(r)) {
         ys.push_back(r.top);
         ys.push_back(r.bottom);
      }
   }
   std::sort(ys.begin(), ys.end());
   ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
   std::vector<PlatRect> out;
   for (size_t i = 0; i + 1 < ys.size(); i++) {
      std::vector<std::pair<int32_t, int32_t>> spans;
      for (const PlatRect &r : region.rects) {
         if (!PlatRect_IsEmpty(r) && r.top <= ys[i] && r.bottom >= ys[i + 1]) {
            spans.emplace_back(r.left, r.right);
         }
      }
      std::sort(spans.begin(), spans.end());
      // With the spans sorted by left edge, one pass joins those that overlap or touch. Because no
      // pixel is left in two rectangles, an XOR-like raster operation is not applied twice and
      // KindOf may add up areas.
      for (size_t j = 0; j < spans.size();) {
         int32_t left = spans[j].first, right = spans[j].second;
         for (j++; j < spans.size() && spans[j].first <= right; j++) {
            right = std::max(right, spans[j].second);
         }
         out.push_back(PlatRect{left, ys[i], right, ys[i + 1]});
      }
   }
   return out;
}

PlatRect
Intersect(const PlatRect &a, const PlatRect &b)
{
   return PlatRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
}

/* The kind of a set of disjoint rectangles and their bounds. */
int32_t
KindOf(const std::vector<PlatRect> &rects, PlatRect *bounds)
{
   PlatRect box = {0, 0, 0, 0};
   uint64_t area = 0;
   bool any = false;
   for (const PlatRect &r : rects) {
      if (PlatRect_IsEmpty(r)) {
         continue;
      }
      box = any ? PlatRect{std::min(box.left, r.left), std::min(box.top, r.top),
                           std::max(box.right, r.right), std::max(box.bottom, r.bottom)}
                : r;
      any = true;
      area += static_cast<uint64_t>(r.right - r.left) * static_cast<uint64_t>(r.bottom - r.top);
   }
   if (bounds != nullptr) {
      *bounds = box;
   }
   if (!any) {
      return NULLREGION;
   }
   // For disjoint rectangles the area equals that of their bounds only when they fill it.
   // (0,0,10,5) with (0,5,10,10) gives 100 of 100 and is simple; with (5,5,10,10) as the second it
   // is 75 of 100 and complex. Overlapping input would spoil the sum.
   uint64_t boxArea =
      static_cast<uint64_t>(box.right - box.left) * static_cast<uint64_t>(box.bottom - box.top);
   return area == boxArea ? SIMPLEREGION : COMPLEXREGION;
}

/* A context resolved under the lock: where it draws and what it may touch. */
struct Target {
   View view;
   uintptr_t hwnd = 0;   /* a window's raster */
   // Set for a window only. The drawing loops use it to decide whether drawn flags have to be kept
   // up.
   Raster *raster = nullptr;
   DcState *state = nullptr;
   std::vector<PlatRect> clip;   /* disjoint, inside the view */
   PlatRect bounds = {0, 0, 0, 0};
};

View
ViewOfBitmap(Object &o)
{
   View v;
   v.width = o.width;
   v.height = o.height;
   v.bpp = o.bpp;
   // Rows are padded to whole 4-byte units: 3 pixels of 24 bits are 72 bits, which becomes 12
   // bytes. PlatGdi_CreateDIBSection sizes its memory with the same formula, so the two must
   // change together.
   int32_t stride = ((o.width * static_cast<int32_t>(o.bpp) + 31) / 32) * 4;
   if (o.topDown) {
      v.bits = o.bits;
      v.pitch = stride;
   } else {
      // A bottom-up bitmap keeps its top row last, so the view starts there and walks back.
      v.bits = o.bits + static_cast<intptr_t>(stride) * (o.height - 1);
      v.pitch = -stride;
   }
   memcpy(v.masks, o.masks, sizeof v.masks);
   v.colours = o.colours.data();
   v.colourCount = static_cast<uint32_t>(o.colours.size());
   return v;
}

View
ViewOfRaster(Raster &r)
{
   View v;
   v.bits = reinterpret_cast<uint8_t *>(r.pixels.data());
   v.pitch = r.width * 4;
   v.width = r.width;
   v.height = r.height;
   return v;
}

/*
 * Resolves a context; the window's part (hwnd, clip) is looked up by the
 * caller before the lock is taken. False with 6 when it draws on nothing.
 */
bool
Resolve(Tables &t, PlatDc dc, uintptr_t hwnd, const PlatRect &windowClip, Target *out)
{
   auto d = t.dcs.find(dc);
   PlatRect area;
   if (hwnd != 0) {
      auto r = t.rasters.find(hwnd);
      if (r == t.rasters.end()) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      out->raster = &r->second;
      out->hwnd = hwnd;
      out->view = ViewOfRaster(r->second);
      area = Intersect(windowClip, PlatRect{0, 0, r->second.width, r->second.height});
      // This may insert and so invalidate the iterator d, which is not used again on this path.
      // Pointers to other entries survive, so a blit can resolve its source after its destination
      // and still use both.
      out->state = &t.dcs[dc];   /* a window context's state starts on first use */
   } else {
      if (d == t.dcs.end() || !d->second.memory) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      out->state = &d->second;
      auto b = t.objects.find(d->second.bitmap);
      // Reached for the default bitmap and also for one that was deleted while selected. The call
      // succeeds with an empty clip, so drawing changes nothing and does not fail.
      if (b == t.objects.end()) {
         /* The default 1 x 1 bitmap: nothing to draw on. */
         out->view = View{};
         area = PlatRect{0, 0, 0, 0};
      } else {
         out->view = ViewOfBitmap(b->second);
         area = PlatRect{0, 0, b->second.width, b->second.height};
      }
   }
   out->clip.clear();
   if (out->state->clipped) {
      // The region is made disjoint first and then cut to the area, so clip never lets a drawing
      // loop index outside the raster or bitmap.
      for (const PlatRect &r : Disjoint(out->state->clip)) {
         PlatRect c = Intersect(r, area);
         if (!PlatRect_IsEmpty(c)) {
            out->clip.push_back(c);
         }
      }
   } else if (!PlatRect_IsEmpty(area)) {
      out->clip.push_back(area);
   }
   out->bounds = area;
   return true;
}

/* The context's window part, outside the lock: hwnd 0 for a memory context. */
void
WindowPart(PlatDc dc, uintptr_t *hwnd, PlatRect *clip)
{
   *hwnd = 0;
   *clip = PlatRect{0, 0, 0, 0};
   // Values between kFirstMemoryDc and kStockBase are memory contexts and need no question to
   // platGdi.cpp. For the others PlatGdiDcTarget is asked before our lock is taken; asking under
   // it would turn the lock order round and could deadlock. An unresolved context leaves hwnd at
   // 0.
   if (dc < kFirstMemoryDc || dc >= kStockBase) {
      (void)PlatGdiDcTarget(dc, hwnd, clip);
   }
}

/* Runs f on the context's state (a window context's is made on first use); false with 6 for none. */
template <typename F>
bool
WithDcState(PlatDc dc, F f)
{
   uintptr_t hwnd;
   PlatRect clip;
   WindowPart(dc, &hwnd, &clip);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto d = t.dcs.find(dc);
   if (hwnd == 0 && (d == t.dcs.end() || !d->second.memory)) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   // f runs with the lock held, and std::mutex is not recursive, so f must not call a function
   // here that locks.
   f(t, t.dcs[dc]);
   return true;
}

// A context whose palette was deleted, or that has none, falls back to the default one. The
// returned reference points into the tables and is good only under the lock.
const std::vector<PlatPaletteEntry> &
PaletteOf(Tables &t, const DcState *state)
{
   if (state != nullptr && state->palette != 0) {
      auto p = t.objects.find(state->palette);
      if (p != t.objects.end() && p->second.kind == Object::PALETTE) {
         return p->second.entries;
      }
   }
   return t.defaultPalette;
}

/* The XRGB colour of a COLORREF drawn through the context. */
uint32_t
ResolveColor(Tables &t, const DcState *state, PlatColor c)
{
   // With the palette flag in the top byte the low 16 bits are an index, and one beyond the
   // palette falls back to entry 0. With any other top byte the low 24 bits are taken as a plain
   // colour.
   if ((c & 0xFF000000) == kPaletteIndexFlag) {
      const auto &entries = PaletteOf(t, state);
      uint32_t i = c & 0xFFFF;
      if (i >= entries.size()) {
         i = 0;
      }
      const PlatPaletteEntry &e = entries.empty() ? PlatPaletteEntry{0, 0, 0, 0} : entries[i];
      return static_cast<uint32_t>(e.peRed) << 16 | static_cast<uint32_t>(e.peGreen) << 8 |
             e.peBlue;
   }
   return ColorRefToXrgb(c & 0xFFFFFF);
}

// Gives the brush's COLORREF, which may still be a palette index, so callers pass it on to
// ResolveColor. Needs the lock held. It fails for the pattern marker and for a brush of this table
// that was deleted while selected, since that handle is no longer found.
bool
BrushColor(Tables &t, PlatBrush brush, PlatColor *color)
{
   if (brush == 0) {
      *color = 0x00FFFFFF;
      return true;
   }
   auto o = t.objects.find(brush);
   if (o != t.objects.end() && o->second.kind == Object::BRUSH) {
      *color = o->second.color;
      return true;
   }
   if (brush == kStockBase + DC_BRUSH) {
      *color = 0x00FFFFFF;
      return true;
   }
   if (brush == kPatternBrush) {
      return false;
   }
   /* Stock and system-colour brushes; never one of this table (that would lock again). */
   return brush < kFirstRasterObject && PlatGdi_GetBrushColor(brush, color);
}

/*
 * The per-bit selection masks of a ternary code for a fixed pattern p:
 * the result is (S & D & m[3]) | (S & ~D & m[2]) | (~S & D & m[1]) |
 * (~S & ~D & m[0]), which is the truth table's bit at P*4 + S*2 + D.
 */
void
RopMasks(uint32_t rop, uint32_t p, uint32_t m[4])
{
   uint32_t table = rop >> 16 & 0xFF;
   for (int j = 0; j < 4; j++) {
      // Bit 4 + j of the table answers for pattern bit 1 and bit j for pattern bit 0. For SRCCOPY
      // (0xCC) j = 2 and 3 have both bits set, giving p | ~p, all ones, and j = 0 and 1 give 0, so
      // the result is S. For PATCOPY (0xF0) all four masks are p.
      m[j] = ((table >> (4 + j) & 1) != 0 ? p : 0) | ((table >> j & 1) != 0 ? ~p : 0);
   }
}

/*
 * One row of a plain copy. Rows of two bitmaps of one size lie at the
 * same offset within their pages, where the C library's block copy slows
 * down several times; this loop (kept a loop: no library call) does not.
 * The source never overlaps the destination (blits read into a buffer
 * first when they could).
 */
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void
CopyRow(uint32_t *__restrict d, const uint32_t *__restrict s, int32_t n)
{
   for (int32_t i = 0; i < n; i++) {
      d[i] = s[i];
   }
}

inline uint32_t
RopApply(const uint32_t m[4], uint32_t s, uint32_t d)
{
   return (s & d & m[3]) | (s & ~d & m[2]) | (~s & d & m[1]) | (~s & ~d & m[0]);
}

bool
UsesSource(uint32_t rop)
{
   // The code depends on the source if some table bit with S = 1 differs from its partner with S =
   // 0, two places lower. 0xCC leaves 0x33 and needs one; 0xF0 leaves 0, so no source context is
   // resolved or read.
   return (((rop >> 2) ^ rop) & 0x00330000) != 0;
}

/*
 * Combines rows of destination-format source pixels (srcRow(y) gives
 * the row for destination row y, or NULL without a source) into the
 * destination rectangle with the ternary code, inside the clip.
 */
template <typename SrcRowFn>
void
Combine(Target &dst, const PlatRect &rect, uint32_t rop, uint32_t pattern, SrcRowFn srcRow)
{
   uint32_t m[4];
   RopMasks(rop, pattern, m);
   // The inverted terms of RopApply set bits above the pixel's depth, and these are cut before a
   // narrow pixel is written.
   uint32_t bitsMask = PixelMask(dst.view.bpp);
   bool plainCopy = (rop >> 16 & 0xFF) == 0xCC;
   for (const PlatRect &c : dst.clip) {
      PlatRect r = Intersect(c, rect);
      if (PlatRect_IsEmpty(r)) {
         continue;
      }
      for (int32_t y = r.top; y < r.bottom; y++) {
         const uint32_t *s = srcRow(y);
         // Source rows begin at rect.left and not at the clip edge. With rect.left 10 and a clip
         // starting at 14 the first four source pixels are skipped.
         int32_t from = r.left - rect.left;
         if (dst.view.bpp == 32) {
            uint32_t *d = reinterpret_cast<uint32_t *>(dst.view.bits +
                                                       static_cast<intptr_t>(y) * dst.view.pitch) +
                          r.left;
            int32_t n = r.right - r.left;
            if (plainCopy && s != nullptr) {
               CopyRow(d, s + from, n);
            } else {
               for (int32_t i = 0; i < n; i++) {
                  // A missing source counts as 0, which has no effect on the result as long as the
                  // code does not depend on S.
                  d[i] = RopApply(m, s != nullptr ? s[from + i] : 0, d[i]);
               }
            }
         } else {
            for (int32_t x = r.left; x < r.right; x++) {
               uint32_t dv = ReadNative(dst.view, x, y);
               uint32_t sv = s != nullptr ? s[from + x - r.left] : 0;
               WriteNative(dst.view, x, y, RopApply(m, sv, dv) & bitsMask);
            }
         }
         // Marked row by row for window rasters, even where the operation left the value as it
         // was: the pixel now counts as drawn.
         if (dst.raster != nullptr) {
            memset(dst.raster->drawn.data() + static_cast<size_t>(y) * dst.raster->width + r.left,
                   1, static_cast<size_t>(r.right - r.left));
         }
      }
   }
}

uintptr_t
AddObject(Tables &t, Object o)
{
   uintptr_t handle = t.nextObject;
   // Handles only count up and are not given out again after deletion, so a stale handle finds
   // nothing and cannot reach a newer object.
   t.nextObject += 4;
   t.objects.emplace(handle, std::move(o));
   return handle;
}

// The pointer is good under the lock until the object is erased. A handle of another kind is
// refused just like an unknown one, with ERROR_INVALID_HANDLE.
Object *
FindObject(Tables &t, uintptr_t handle, Object::Kind kind)
{
   auto o = t.objects.find(handle);
   if (o == t.objects.end() || o->second.kind != kind) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   return &o->second;
}

/* Reads (srcX, srcY, w, h) of the source, converted to the destination's pixels, into buf. */
void
ReadSource(const View &src, const View &dst, int32_t srcX, int32_t srcY, int32_t w, int32_t h,
           std::vector<uint32_t> *buf)
{
   // The caller must already have cut the rectangle to the source, as nothing is checked here. The
   // rows in buf are packed w apart whatever the source's pitch.
   buf->resize(static_cast<size_t>(w) * static_cast<size_t>(h));
   bool same = SameFormat(src, dst);
   for (int32_t y = 0; y < h; y++) {
      uint32_t *out = buf->data() + static_cast<size_t>(y) * w;
      if (same && src.bpp == 32) {
         memcpy(out,
                src.bits + static_cast<intptr_t>(srcY + y) * src.pitch +
                   static_cast<intptr_t>(srcX) * 4,
                static_cast<size_t>(w) * 4);
         continue;
      }
      for (int32_t x = 0; x < w; x++) {
         uint32_t p = ReadNative(src, srcX + x, srcY + y);
         out[x] = same ? p : XrgbToNative(dst, NativeToXrgb(src, p));
      }
   }
}

/* The area-average (or nearest) scaling of a source rectangle into XRGB pixels of w x h. */
void
ScaleSource(const View &src, int32_t sx, int32_t sy, int32_t sw, int32_t sh, int32_t w,
            int32_t h, bool average, std::vector<uint32_t> *out)
{
   out->assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
   auto read = [&](int32_t x, int32_t y) {
      // Source positions outside the bitmap repeat its edge pixels, unlike in PlatGdi_BitBlt,
      // which cuts the rectangle. The source must be at least 1 x 1, or the clamp has no valid
      // range; PlatGdi_StretchBlt turns empty ones away beforehand.
      x = std::clamp(x, 0, src.width - 1);
      y = std::clamp(y, 0, src.height - 1);
      return NativeToXrgb(src, ReadNative(src, x, y));
   };
   for (int32_t y = 0; y < h; y++) {
      for (int32_t x = 0; x < w; x++) {
         if (!average) {
            // Multiplied in 64 bits before dividing, so large sizes do not overflow. From 4 source
            // columns to 2, x = 0 and 1 take columns 0 and 2.
            int32_t px = sx + static_cast<int32_t>(static_cast<int64_t>(x) * sw / w);
            int32_t py = sy + static_cast<int32_t>(static_cast<int64_t>(y) * sh / h);
            (*out)[static_cast<size_t>(y) * w + x] = read(px, py);
            continue;
         }
         /* In units of 1/w of a source column and 1/h of a source row. */
         int64_t x0 = static_cast<int64_t>(x) * sw, x1 = x0 + sw;
         int64_t y0 = static_cast<int64_t>(y) * sh, y1 = y0 + sh;
         uint64_t sum[3] = {0, 0, 0};
         for (int64_t j = y0 / h; j * h < y1; j++) {
            int64_t wy = std::min(y1, (j + 1) * h) - std::max(y0, j * h);
            for (int64_t i = x0 / w; i * w < x1; i++) {
               int64_t wx = std::min(x1, (i + 1) * w) - std::max(x0, i * w);
               uint32_t p = read(sx + static_cast<int32_t>(i), sy + static_cast<int32_t>(j));
               uint64_t weight = static_cast<uint64_t>(wx * wy);
               sum[0] += weight * (p >> 16 & 0xFF);
               sum[1] += weight * (p >> 8 & 0xFF);
               sum[2] += weight * (p & 0xFF);
            }
         }
         // The weights of one pixel add up to exactly sw * sh, because the spans are sw and sh
         // long. Adding half of it before dividing rounds to nearest.
         uint64_t total = static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh);
         uint32_t r = static_cast<uint32_t>((sum[0] + total / 2) / total);
         uint32_t g = static_cast<uint32_t>((sum[1] + total / 2) / total);
         uint32_t b = static_cast<uint32_t>((sum[2] + total / 2) / total);
         (*out)[static_cast<size_t>(y) * w + x] = r << 16 | g << 8 | b;
      }
   }
}

/* Both contexts resolved under the lock (src may be 0 for pattern-only work). */
struct Pair {
   uintptr_t dstHwnd, srcHwnd;
   PlatRect dstClip, srcClip;
};

// Gathers what has to be asked of platGdi.cpp for a blit before the table lock is taken. A src of
// 0 leaves the source half zeroed.
Pair
WindowParts(PlatDc dst, PlatDc src)
{
   Pair p{};
   WindowPart(dst, &p.dstHwnd, &p.dstClip);
   if (src != 0) {
      WindowPart(src, &p.srcHwnd, &p.srcClip);
   }
   return p;
}

}  // namespace

/* ---- the surfaces of windows (platGdiInt.h) ---- */

void
PlatGdiRasterResize(uintptr_t hwnd, int32_t width, int32_t height)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Makes an entry of size 0 x 0 for a window seen for the first time. The same size again
   // returns early and leaves the picture alone.
   Raster &r = t.rasters[hwnd];
   width = std::max(width, 0);
   height = std::max(height, 0);
   if (r.width == width && r.height == height) {
      return;
   }
   Raster n;
   n.width = width;
   n.height = height;
   n.pixels.assign(static_cast<size_t>(width) * height, 0);
   n.drawn.assign(static_cast<size_t>(width) * height, 0);
   // The part common to the old and new size keeps its place at the top left, with its drawn
   // flags. Rows are copied one at a time because the row length changes; new area stays 0 and
   // undrawn.
   for (int32_t y = 0; y < std::min(height, r.height); y++) {
      int32_t keep = std::min(width, r.width);
      memcpy(&n.pixels[static_cast<size_t>(y) * width], &r.pixels[static_cast<size_t>(y) * r.width],
             static_cast<size_t>(keep) * 4);
      memcpy(&n.drawn[static_cast<size_t>(y) * width], &r.drawn[static_cast<size_t>(y) * r.width],
             static_cast<size_t>(keep));
   }
   r = std::move(n);
}

void
PlatGdiRasterDrop(uintptr_t hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   t.rasters.erase(hwnd);
}

void
PlatGdiRasterFill(uintptr_t hwnd, const PlatRect &rect, PlatColor color)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto r = t.rasters.find(hwnd);
   if (r == t.rasters.end()) {
      return;
   }
   Raster &raster = r->second;
   // Cuts to the raster as it is now, so the indices below stay within both arrays even if the
   // size changed after the caller clipped.
   PlatRect c = Intersect(rect, PlatRect{0, 0, raster.width, raster.height});
   // No context is involved, so a palette-index colour is looked up in the default palette.
   uint32_t xrgb = ResolveColor(t, nullptr, color);
   for (int32_t y = c.top; y < c.bottom; y++) {
      for (int32_t x = c.left; x < c.right; x++) {
         raster.pixels[static_cast<size_t>(y) * raster.width + x] = xrgb;
         raster.drawn[static_cast<size_t>(y) * raster.width + x] = 1;
      }
   }
}

bool
PlatGdiRasterPixel(uintptr_t hwnd, int32_t x, int32_t y, PlatColor *color)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto r = t.rasters.find(hwnd);
   if (r == t.rasters.end() || x < 0 || y < 0 || x >= r->second.width || y >= r->second.height) {
      return false;
   }
   size_t at = static_cast<size_t>(y) * r->second.width + x;
   if (r->second.drawn[at] == 0) {
      return false;
   }
   *color = XrgbToColorRef(r->second.pixels[at] & 0xFFFFFF);
   return true;
}

bool
PlatGdiRasterSelect(PlatDc dc, uintptr_t object, uintptr_t *previous)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto o = t.objects.find(object);
   bool stockBrush = object >= 0x00900000 && object < 0x00900005;   /* platGdi.h's stock brushes */
   // The default bitmap has no table entry, so it needs its own path for a caller to put back what
   // an earlier selection returned.
   if (object == kDefaultBitmap) {
      auto d = t.dcs.find(dc);
      if (d == t.dcs.end() || !d->second.memory) {
         return false;
      }
      *previous = d->second.bitmap;
      d->second.bitmap = kDefaultBitmap;
      return true;
   }
   // Refused with no state touched: an unknown handle that is no brush known by value, and a
   // region, which is selected through PlatGdi_SelectClipRgn instead.
   if ((o == t.objects.end() && !stockBrush && object != kStockBase + DC_BRUSH) ||
       (o != t.objects.end() && o->second.kind == Object::REGION)) {
      return false;
   }
   DcState &state = t.dcs[dc];
   if (o != t.objects.end() && o->second.kind == Object::BITMAP) {
      if (!state.memory) {
         return false;
      }
      *previous = state.bitmap;
      state.bitmap = object;
   } else if (o != t.objects.end() && o->second.kind == Object::PALETTE) {
      *previous = state.palette != 0 ? state.palette : kStockBase + DEFAULT_PALETTE;
      state.palette = object;
   } else {
      *previous = state.brush != 0 ? state.brush : PlatGdi_GetStockBrush(WHITE_BRUSH);
      state.brush = object;
   }
   return true;
}

bool
PlatGdiRasterBrushColor(PlatBrush brush, PlatColor *color)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto o = t.objects.find(brush);
   if (o == t.objects.end() || o->second.kind != Object::BRUSH) {
      return false;
   }
   *color = o->second.color;
   return true;
}

void
PlatGdiRasterSelectPattern(PlatDc dc)
{
   WithDcState(dc, [](Tables &, DcState &state) { state.brush = kPatternBrush; });
}

void
PlatGdiRasterForgetDc(PlatDc dc)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Without this a later context with the same value would start with the old brush, clip and
   // palette.
   t.dcs.erase(dc);
}

bool
PlatGdiRasterDelete(uintptr_t object)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Contexts that still have the object selected are not updated. They hold only the handle and
   // fall back at their next lookup: to an empty surface for a bitmap, to the default for a
   // palette.
   return t.objects.erase(object) != 0;
}

bool
PlatGdiRasterPatBlt(PlatDc dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop)
{
   Pair parts = WindowParts(dc, 0);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Target dst;
   if (!Resolve(t, dc, parts.dstHwnd, parts.dstClip, &dst)) {
      return false;
   }
   PlatColor color = 0;
   if (!BrushColor(t, dst.state->brush, &color)) {
      return false;   /* a pattern brush: recorded only */
   }
   uint32_t pattern = XrgbToNative(dst.view, ResolveColor(t, dst.state, color));
   // A negative or zero extent gives an empty rectangle; Combine then paints nothing and the call
   // still succeeds.
   PlatRect rect{x, y, x + width, y + height};
   Combine(dst, rect, rop, pattern, [](int32_t) { return static_cast<const uint32_t *>(nullptr); });
   return true;
}

bool
PlatGdiRasterWriteWhole(PlatDc dc, int32_t width, int32_t height,
                        const std::function<void(uint32_t *pixels)> &write)
{
   Pair parts = WindowParts(dc, 0);
   if (parts.dstHwnd == 0 || width <= 0 || height <= 0) {
      return false;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Target dst;
   // The callback writes width * height pixels without any clipping, so the raster must have
   // exactly that size and the clip must be one rectangle covering all of it. If the window was
   // resized in between, or a clip region is selected, nothing is written.
   if (!Resolve(t, dc, parts.dstHwnd, parts.dstClip, &dst) || dst.raster == nullptr ||
       dst.raster->width != width || dst.raster->height != height || dst.clip.size() != 1 ||
       dst.clip[0] != PlatRect{0, 0, width, height}) {
      return false;
   }
   // Runs under the table lock, so the callback must not call drawing functions of this module,
   // which would lock again. The raster has no row padding, so its rows are exactly width pixels
   // apart.
   write(dst.raster->pixels.data());
   std::fill(dst.raster->drawn.begin(), dst.raster->drawn.end(), 1);
   return true;
}

/* ---- contexts and objects ---- */

PlatDc
PlatGdi_CreateCompatibleDC(PlatDc reference)
{
   (void)reference;
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   PlatDc dc = t.nextDc;
   t.nextDc += 4;
   t.dcs[dc].memory = true;
   return dc;
}

bool
PlatGdi_DeleteDC(PlatDc dc)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto d = t.dcs.find(dc);
   if (d == t.dcs.end() || !d->second.memory) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   // Only the context's state goes. The selected bitmap, brush and palette stay in the object
   // table until they are deleted themselves.
   t.dcs.erase(d);
   return true;
}

PlatBitmap
PlatGdi_CreateDIBSection(PlatDc reference, const void *info, uint32_t usage, void **bits,
                         void *memory)
{
   if (info == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatBitmapInfoHeader h;
   memcpy(&h, info, sizeof h);
   const uint8_t *after = static_cast<const uint8_t *>(info) + h.biSize;
   Object o(Object::BITMAP);
   o.width = h.biWidth;
   // The sign of the height gives only the row order: negative is top-down. From here on the
   // height is positive and topDown carries the order.
   o.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
   o.topDown = h.biHeight < 0;
   o.bpp = h.biBitCount;
   bool sizeOk = h.biSize == sizeof(PlatBitmapInfoHeader) || h.biSize == sizeof(PlatBitmapV4Header);
   bool bppOk = o.bpp == 1 || o.bpp == 4 || o.bpp == 8 || o.bpp == 16 || o.bpp == 24 || o.bpp == 32;
   if (!sizeOk || !bppOk || o.width <= 0 || o.height == 0 || o.width > 0x8000 || o.height > 0x8000 ||
       (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS) ||
       (h.biCompression == BI_BITFIELDS && o.bpp != 16 && o.bpp != 32) ||
       (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   // BITFIELDS takes the masks from the V4 header, or from the three words right after a plain
   // one. Without it 16-bit pixels are 5-5-5 and 32-bit ones XRGB. At 24 bits the masks stay zero,
   // as the pixel functions do not consult them there.
   if (h.biCompression == BI_BITFIELDS) {
      if (h.biSize == sizeof(PlatBitmapV4Header)) {
         const auto *v4 = static_cast<const PlatBitmapV4Header *>(info);
         o.masks[0] = v4->bV4RedMask;
         o.masks[1] = v4->bV4GreenMask;
         o.masks[2] = v4->bV4BlueMask;
      } else {
         memcpy(o.masks, after, sizeof o.masks);
      }
   } else if (o.bpp == 16) {
      o.masks[0] = 0x7C00;
      o.masks[1] = 0x03E0;
      o.masks[2] = 0x001F;
   } else if (o.bpp == 32) {
      o.masks[0] = 0x00FF0000;
      o.masks[1] = 0x0000FF00;
      o.masks[2] = 0x000000FF;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   if (o.bpp <= 8) {
      // Zero means a full table, and a larger count is cut to what the depth can index: 300 at 8
      // bits becomes 256. A smaller count is kept as it is, and pixels above it read as black.
      uint32_t count = h.biClrUsed != 0 ? std::min<uint32_t>(h.biClrUsed, 1u << o.bpp) : 1u << o.bpp;
      auto d = t.dcs.find(reference);
      const auto &palette = PaletteOf(t, d != t.dcs.end() ? &d->second : nullptr);
      for (uint32_t i = 0; i < count; i++) {
         if (usage == DIB_RGB_COLORS) {
            PlatRgbQuad q;
            memcpy(&q, after + i * 4, 4);
            o.colours.push_back(static_cast<uint32_t>(q.rgbRed) << 16 |
                                static_cast<uint32_t>(q.rgbGreen) << 8 | q.rgbBlue);
         } else {
            // With DIB_PAL_COLORS the table holds 16-bit indices into the reference context's
            // palette. They are resolved to colours now, so a later change to that palette does
            // not reach the bitmap.
            uint16_t index;
            memcpy(&index, after + i * 2, 2);
            const PlatPaletteEntry e = index < palette.size() ? palette[index]
                                                              : PlatPaletteEntry{0, 0, 0, 0};
            o.colours.push_back(static_cast<uint32_t>(e.peRed) << 16 |
                                static_cast<uint32_t>(e.peGreen) << 8 | e.peBlue);
         }
      }
   }
   size_t stride = static_cast<size_t>(((o.width * static_cast<int32_t>(o.bpp) + 31) / 32) * 4);
   if (memory != nullptr) {
      o.bits = static_cast<uint8_t *>(memory);
   } else {
      // The trailing parentheses zero the memory, so a new section starts out with all pixels 0.
      o.own.reset(new uint8_t[stride * o.height]());
      o.bits = o.own.get();
   }
   if (bits != nullptr) {
      *bits = o.bits;
   }
   // Moving the object hands over the allocation without relocating it, so o.bits and the pointer
   // given to the caller stay valid.
   return AddObject(t, std::move(o));
}

PlatBrush
PlatGdi_CreateSolidBrush(PlatColor color)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Object o(Object::BRUSH);
   o.color = color;
   return AddObject(t, std::move(o));
}

uintptr_t
PlatGdi_GetStockObject(int32_t index)
{
   // Brushes and the GUI font are answered by platGdi.cpp. The other accepted indices become
   // kStockBase + index, and only after index 9 and anything outside 0..DC_PEN has been refused.
   if (index >= WHITE_BRUSH && index <= NULL_BRUSH) {
      return PlatGdi_GetStockBrush(index);
   }
   if (index == DEFAULT_GUI_FONT) {
      return PlatGdi_GetStockFont(index);
   }
   if (index == 9 || index < 0 || index > DC_PEN) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   return kStockBase + static_cast<uintptr_t>(index);
}

bool
PlatGdi_BitBlt(PlatDc dst, int32_t x, int32_t y, int32_t width, int32_t height, PlatDc src,
               int32_t srcX, int32_t srcY, uint32_t rop)
{
   bool withSource = UsesSource(rop);
   // A source is resolved only when the code depends on it, so a pattern or constant fill works
   // with src 0 or even with a closed context.
   Pair parts = WindowParts(dst, withSource ? src : 0);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Target d, s;
   if (!Resolve(t, dst, parts.dstHwnd, parts.dstClip, &d) ||
       (withSource && !Resolve(t, src, parts.srcHwnd, parts.srcClip, &s))) {
      return false;
   }
   if (width <= 0 || height <= 0) {
      return true;
   }
   PlatColor color = 0;
   uint32_t pattern = 0;
   // If the brush has no single colour the pattern stays 0 and the blit goes on, unlike in PatBlt.
   // A code that ignores the pattern, such as SRCCOPY, is not affected.
   if (BrushColor(t, d.state->brush, &color)) {
      pattern = XrgbToNative(d.view, ResolveColor(t, d.state, color));
   }
   PlatRect rect{x, y, x + width, y + height};
   if (!withSource) {
      Combine(d, rect, rop, pattern, [](int32_t) { return static_cast<const uint32_t *>(nullptr); });
      return true;
   }
   /* Only where the source exists: the rectangle is cut to the source's bounds. */
   int32_t cutLeft = std::max(0, -srcX), cutTop = std::max(0, -srcY);
   int32_t cutRight = std::max(0, srcX + width - s.view.width);
   int32_t cutBottom = std::max(0, srcY + height - s.view.height);
   rect = PlatRect{x + cutLeft, y + cutTop, x + width - cutRight, y + height - cutBottom};
   if (PlatRect_IsEmpty(rect)) {
      return true;
   }
   int32_t w = rect.right - rect.left;
   if (SameFormat(s.view, d.view) && s.view.bpp == 32 && !Overlap(s.view, d.view)) {
      /* Two bitmaps cannot overlap: the source rows are read where they are. */
      const uint8_t *first = s.view.bits + static_cast<intptr_t>(srcY + cutTop) * s.view.pitch +
                             static_cast<intptr_t>(srcX + cutLeft) * 4;
      int32_t pitch = s.view.pitch;
      // Combine asks by destination row, so the row is counted from the top of the cut rectangle,
      // to which first already belongs.
      Combine(d, rect, rop, pattern, [&](int32_t row) {
         return reinterpret_cast<const uint32_t *>(first +
                                                   static_cast<intptr_t>(row - rect.top) * pitch);
      });
      return true;
   }
   std::vector<uint32_t> buf;
   // Taken for unlike formats, narrow depths and views that share memory. The whole source is read
   // before the first write, so scrolling inside one bitmap cannot pick up pixels it has just
   // written.
   ReadSource(s.view, d.view, srcX + cutLeft, srcY + cutTop, w, rect.bottom - rect.top, &buf);
   Combine(d, rect, rop, pattern, [&](int32_t row) {
      return buf.data() + static_cast<size_t>(row - rect.top) * w;
   });
   return true;
}

bool
PlatGdi_StretchBlt(PlatDc dst, int32_t x, int32_t y, int32_t width, int32_t height, PlatDc src,
                   int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight, uint32_t rop)
{
   // Equal sizes need no scaling and take the cheaper path, which also cuts to the source's bounds
   // and ignores a source the code does not use. Below, both contexts must resolve.
   if (width == srcWidth && height == srcHeight) {
      return PlatGdi_BitBlt(dst, x, y, width, height, src, srcX, srcY, rop);
   }
   Pair parts = WindowParts(dst, src);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Target d, s;
   if (!Resolve(t, dst, parts.dstHwnd, parts.dstClip, &d) ||
       !Resolve(t, src, parts.srcHwnd, parts.srcClip, &s)) {
      return false;
   }
   // Dropping out here keeps the divisions and clamps of ScaleSource away from zero sizes. Zero
   // extents and the default bitmap as source count as success with nothing drawn; a negative
   // extent is a failure.
   if (width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0 || s.view.width == 0) {
      return width >= 0 && height >= 0 && srcWidth >= 0 && srcHeight >= 0;
   }
   std::vector<uint32_t> scaled;
   // HALFTONE selects the area average and every other mode takes the nearest pixel. The full
   // destination size is scaled whatever the clip, so a heavily clipped stretch costs as much as
   // an open one.
   ScaleSource(s.view, srcX, srcY, srcWidth, srcHeight, width, height,
               d.state->stretchMode == HALFTONE, &scaled);
   // The scaled pixels are already XRGB, so the conversion is left out for a destination with that
   // layout.
   if (d.view.bpp != 32 || d.view.masks[0] != 0x00FF0000 || d.view.masks[2] != 0xFF) {
      for (uint32_t &p : scaled) {
         p = XrgbToNative(d.view, p);
      }
   }
   PlatColor color = 0;
   uint32_t pattern = 0;
   if (BrushColor(t, d.state->brush, &color)) {
      pattern = XrgbToNative(d.view, ResolveColor(t, d.state, color));
   }
   PlatRect rect{x, y, x + width, y + height};
   Combine(d, rect, rop, pattern, [&](int32_t row) {
      return scaled.data() + static_cast<size_t>(row - y) * width;
   });
   return true;
}

int32_t
PlatGdi_SetStretchBltMode(PlatDc dc, int32_t mode)
{
   // Stays 0 when the context is unknown, which is then the return value.
   int32_t previous = 0;
   WithDcState(dc, [&](Tables &, DcState &state) {
      previous = state.stretchMode;
      state.stretchMode = mode;
   });
   return previous;
}

bool
PlatGdi_SetBrushOrgEx(PlatDc dc, int32_t x, int32_t y, int32_t *previousX, int32_t *previousY)
{
   return WithDcState(dc, [&](Tables &, DcState &state) {
      if (previousX != nullptr) {
         *previousX = state.brushX;
      }
      if (previousY != nullptr) {
         *previousY = state.brushY;
      }
      state.brushX = x;
      state.brushY = y;
   });
}

bool
PlatGdi_AlphaBlend(PlatDc dst, int32_t x, int32_t y, int32_t width, int32_t height, PlatDc src,
                   int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight,
                   PlatBlendFunction blend)
{
   Pair parts = WindowParts(dst, src);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Target d, s;
   if (!Resolve(t, dst, parts.dstHwnd, parts.dstClip, &d) ||
       !Resolve(t, src, parts.srcHwnd, parts.srcClip, &s)) {
      return false;
   }
   // Unlike BitBlt, this refuses a source rectangle that reaches outside the bitmap instead of
   // cutting it. The nearest-pixel reads below rely on that, as they do not clamp. The default
   // bitmap has width 0 and so fails here as a source.
   if (blend.BlendOp != AC_SRC_OVER || s.view.bpp != 32 || d.view.bpp != 32 || width < 0 ||
       height < 0 || srcWidth <= 0 || srcHeight <= 0 || srcX < 0 || srcY < 0 ||
       srcX + srcWidth > s.view.width || srcY + srcHeight > s.view.height) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   uint32_t ca = blend.SourceConstantAlpha;
   PlatRect rect{x, y, x + width, y + height};
   for (const PlatRect &c : d.clip) {
      PlatRect r = Intersect(c, rect);
      for (int32_t py = r.top; py < r.bottom; py++) {
         // Height 0 cannot divide here, because the clipped rectangle then has no rows and the
         // loop body never runs; the same holds for width 0 and the columns.
         int32_t sy = srcY + static_cast<int32_t>(static_cast<int64_t>(py - y) * srcHeight / height);
         for (int32_t px = r.left; px < r.right; px++) {
            int32_t sx =
               srcX + static_cast<int32_t>(static_cast<int64_t>(px - x) * srcWidth / width);
            uint32_t sp = ReadNative(s.view, sx, sy);
            if (ca != 255) {
               uint32_t scaled = 0;
               for (int shift = 0; shift < 32; shift += 8) {
                  // The constant alpha scales all four bytes, alpha included, so the source stays
                  // premultiplied: 255 at a constant of 128 becomes 128.
                  scaled |= (((sp >> shift & 0xFF) * ca + 127) / 255) << shift;
               }
               sp = scaled;
            }
            uint32_t alpha = (blend.AlphaFormat & AC_SRC_ALPHA) != 0 ? sp >> 24 : ca;
            uint32_t dp = ReadNative(d.view, px, py);
            uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8) {
               // The source is taken as already multiplied by its alpha, so only the destination
               // is weighted. A source byte of 128 with alpha 128 over 100 gives 128 + 50 = 178.
               // Colour bytes larger than their alpha could pass 255 and carry into the next
               // channel, hence the limit.
               uint32_t v = (sp >> shift & 0xFF) + ((dp >> shift & 0xFF) * (255 - alpha) + 127) / 255;
               out |= std::min<uint32_t>(v, 255) << shift;
            }
            WriteNative(d.view, px, py, out);
            if (d.raster != nullptr) {
               d.raster->drawn[static_cast<size_t>(py) * d.raster->width + px] = 1;
            }
         }
      }
   }
   return true;
}

bool
PlatGdi_Flush(void)
{
   flushCount.fetch_add(1);
   return true;
}

uint64_t
PlatGdi_FlushCount(void)
{
   return flushCount.load();
}

/* ---- regions ---- */

PlatRgn
PlatGdi_CreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Object o(Object::REGION);
   // Corners may come in any order and are sorted. An empty rectangle is not stored: the region
   // then exists with no rectangles, and as a clip it lets nothing through.
   PlatRect r{std::min(left, right), std::min(top, bottom), std::max(left, right),
              std::max(top, bottom)};
   if (!PlatRect_IsEmpty(r)) {
      o.region.rects.push_back(r);
   }
   return AddObject(t, std::move(o));
}

bool
PlatGdi_SetRectRgn(PlatRgn rgn, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Object *o = FindObject(t, rgn, Object::REGION);
   if (o == nullptr) {
      return false;
   }
   // Contexts that selected this region keep the copy they took, so the change reaches them only
   // when it is selected again.
   o->region.rects.clear();
   PlatRect r{std::min(left, right), std::min(top, bottom), std::max(left, right),
              std::max(top, bottom)};
   if (!PlatRect_IsEmpty(r)) {
      o->region.rects.push_back(r);
   }
   return true;
}

int32_t
PlatGdi_CombineRgn(PlatRgn dst, PlatRgn a, PlatRgn b, int32_t mode)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Object *d = FindObject(t, dst, Object::REGION);
   Object *ra = FindObject(t, a, Object::REGION);
   // RGN_COPY does not look at b, so any value will do there. Standing in ra keeps the common null
   // check valid.
   Object *rb = mode == RGN_COPY ? ra : FindObject(t, b, Object::REGION);
   if (d == nullptr || ra == nullptr || rb == nullptr) {
      return PLAT_RGN_ERROR;
   }
   if (mode != RGN_OR && mode != RGN_COPY) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return PLAT_RGN_ERROR;
   }
   // The result is built in a copy and stored last, so dst may be the same region as a or b.
   Region result = ra->region;
   if (mode == RGN_OR) {
      result.rects.insert(result.rects.end(), rb->region.rects.begin(), rb->region.rects.end());
   }
   result.rects = Disjoint(result);
   d->region = std::move(result);
   return KindOf(d->region.rects, nullptr);
}

int32_t
PlatGdi_SelectClipRgn(PlatDc dc, PlatRgn rgn)
{
   // WithDcState reports only whether the context exists, so a missing region has to be carried
   // out of the lambda separately. The old clip stays in place in that case.
   bool found = true;
   if (!WithDcState(dc, [&](Tables &t, DcState &state) {
          if (rgn == 0) {
             state.clipped = false;
             state.clip.rects.clear();
             return;
          }
          Object *o = FindObject(t, rgn, Object::REGION);
          found = o != nullptr;
          if (found) {
             state.clipped = true;
             state.clip = o->region;
          }
       }) ||
       !found) {
      return PLAT_RGN_ERROR;
   }
   PlatRect box;
   // Must come after WithDcState has let go of the lock, since this call locks again. The kind
   // returned is that of the region cut to the surface, so a region wholly outside it gives
   // NULLREGION.
   return PlatGdi_GetClipBox(dc, &box);
}

int32_t
PlatGdi_GetClipBox(PlatDc dc, PlatRect *rect)
{
   uintptr_t hwnd;
   PlatRect clip;
   WindowPart(dc, &hwnd, &clip);
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Target target;
   if (rect == nullptr || !Resolve(t, dc, hwnd, clip, &target)) {
      return PLAT_RGN_ERROR;
   }
   return KindOf(target.clip, rect);
}

/* ---- palettes ---- */

PlatPalette
PlatGdi_CreatePalette(const PlatPaletteEntry *entries, uint32_t count)
{
   if (count == 0 || count > 256 || entries == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Object o(Object::PALETTE);
   o.entries.assign(entries, entries + count);
   return AddObject(t, std::move(o));
}

uint32_t
PlatGdi_SetPaletteEntries(PlatPalette palette, uint32_t start, uint32_t count,
                          const PlatPaletteEntry *entries)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   Object *o = FindObject(t, palette, Object::PALETTE);
   if (o == nullptr || entries == nullptr || start >= o->entries.size()) {
      return 0;
   }
   // Entries beyond the end are dropped and the palette never grows: start 250 with count 10 in a
   // palette of 256 writes 6.
   uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(o->entries.size()) - start);
   std::copy(entries, entries + n, o->entries.begin() + start);
   return n;
}

PlatPalette
PlatGdi_SelectPalette(PlatDc dc, PlatPalette palette, bool background)
{
   (void)background;
   uintptr_t previous = 0;
   // The default palette has no table entry, so PlatGdiRasterSelect would refuse it. Here it is
   // stored as 0, the state's sign for it.
   if (palette == kStockBase + DEFAULT_PALETTE) {
      WithDcState(dc, [&](Tables &, DcState &state) {
         previous = state.palette != 0 ? state.palette : kStockBase + DEFAULT_PALETTE;
         state.palette = 0;
      });
      return previous;
   }
   return PlatGdiRasterSelect(dc, palette, &previous) ? previous : 0;
}

uint32_t
PlatGdi_RealizePalette(PlatDc dc)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto d = t.dcs.find(dc);
   // Reports the size of the selected palette and changes nothing; a context on the default
   // palette gives 0.
   return static_cast<uint32_t>(d != t.dcs.end() && d->second.palette != 0
                                   ? PaletteOf(t, &d->second).size()
                                   : 0);
}

uint32_t
PlatGdi_SetDIBColorTable(PlatDc dc, uint32_t start, uint32_t count, const PlatRgbQuad *colours)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto d = t.dcs.find(dc);
   if (d == t.dcs.end() || !d->second.memory || colours == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   auto b = t.objects.find(d->second.bitmap);
   // A bitmap deeper than 8 bits has no table to change. The default bitmap is not in the object
   // table and ends here as well, with no error set.
   if (b == t.objects.end() || b->second.bpp > 8 || start >= b->second.colours.size()) {
      return 0;
   }
   uint32_t n =
      std::min<uint32_t>(count, static_cast<uint32_t>(b->second.colours.size()) - start);
   for (uint32_t i = 0; i < n; i++) {
      // Only the table changes. Pixels keep their indices, so the whole bitmap takes on the new
      // colours at the next blit out of it.
      b->second.colours[start + i] = static_cast<uint32_t>(colours[i].rgbRed) << 16 |
                                     static_cast<uint32_t>(colours[i].rgbGreen) << 8 |
                                     colours[i].rgbBlue;
   }
   return n;
}

uint32_t
PlatGdi_SetSystemPaletteUse(PlatDc dc, uint32_t use)
{
   (void)dc;
   if (use != SYSPAL_STATIC && use != SYSPAL_NOSTATIC) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return SYSPAL_ERROR;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   uint32_t previous = t.systemPaletteUse;
   // One value for the whole process, whichever context is passed.
   t.systemPaletteUse = use;
   return previous;
}

uint32_t
PlatGdi_GetSystemPaletteUse(void)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   return t.systemPaletteUse;
}

void
PlatGdi_BroadcastSysColorChange(void)
{
   PlatWndPostToTopLevel(WM_SYSCOLORCHANGE, 0, 0);
}

std::vector<uint32_t>
PlatGdi_GetSurfaceRaster(uintptr_t hwnd, int32_t *width, int32_t *height)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto r = t.rasters.find(hwnd);
   if (r == t.rasters.end()) {
      *width = *height = 0;
      return {};
   }
   *width = r->second.width;
   *height = r->second.height;
   // A copy made under the lock, so the caller can read it while others draw. Pixels nobody has
   // painted appear as 0 and cannot be told from black here.
   return r->second.pixels;
}
