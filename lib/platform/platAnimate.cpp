/*
 * platAnimate.cpp --
 *
 *    The animation control (platform/platAnimate.h). Its state is a
 *    record per window in a table of the controls' kind (platControlsInt.h).
 */
#include "platform/platAnimate.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platControls.h"
#include "platform/platControlsInt.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platResource.h"

namespace {

PlatCtlTable<PlatAnimateInfo> &
Animations()
{
   static auto *table = new PlatCtlTable<PlatAnimateInfo>;   /* lives to the end of the process */
   return *table;
}

/* A bounded reader of little-endian RIFF fields. */
struct Bytes {
   // The bytes are borrowed, so the buffer must outlive the reader.
   const uint8_t *data;
   size_t size;

   // Subtracting, instead of adding at and n, keeps a huge offset from wrapping. With size 12, at
   // 8 and n 8, only 4 bytes remain and the answer is false.
   bool Has(size_t at, size_t n) const { return at <= size && n <= size - at; }
   // Does no range check of its own, nor do Tag and Kind: callers first prove the bytes present
   // through Has or Chunk. The copy allows any alignment.
   uint32_t U32(size_t at) const
   {
      uint32_t v;
      std::memcpy(&v, data + at, 4);
      return v;
   }
   bool Tag(size_t at, const char *tag) const { return std::memcmp(data + at, tag, 4) == 0; }
   /* A frame chunk's two-letter kind after its stream number ("00db"). */
   bool Kind(size_t at, const char *kind) const { return std::memcmp(data + at + 2, kind, 2) == 0; }
};

/* The chunk at `at` within [at, end): its tag is at `at`, its body at+8 of *bodySize bytes. */
bool
Chunk(const Bytes &b, size_t at, size_t end, uint32_t *bodySize)
{
   if (!b.Has(at, 8) || at + 8 > end) {
      return false;
   }
   *bodySize = b.U32(at + 4);
   // The body must fit before end, but its pad byte need not: with at 12 and end 100, up to 80
   // bytes pass.
   return *bodySize <= end - at - 8;
}

size_t
Next(size_t at, uint32_t bodySize)
{
   // A 5-byte body at 12 puts the next chunk at 12 + 8 + 5 + 1 = 26. After an odd last chunk the
   // result can lie one past the span, so the walk tests with < and not !=.
   return at + 8 + bodySize + (bodySize & 1);   /* chunks are padded to even sizes */
}

// Closes the old clip before looking at the new one, so a failed open leaves the control empty,
// with only its brush kept.
bool
Open(PlatHwnd hwnd, PlatAnimateInfo *c, intptr_t lParam)
{
   bool wasPlaying = c->playing;
   uintptr_t brush = c->brush;
   *c = PlatAnimateInfo{};
   c->brush = brush;
   // The record is already cleared here, so a parent that reads the state on ACN_STOP finds no
   // clip open.
   if (wasPlaying) {
      PlatCtlNotify(hwnd, ACN_STOP);
   }
   if (lParam == 0) {
      return true;   /* closed */
   }
   const char *name = reinterpret_cast<const char *>(lParam);
   // Declared outside the branch that fills it because data points into it until the clip is
   // parsed.
   std::vector<uint8_t> file;
   const void *data = nullptr;
   size_t size = 0;
   if (PlatResource_IsId(name)) {
      const PlatResource *found = PlatResource_Find(nullptr, name, PLAT_RT_AVI);
      if (found == nullptr) {
         return false;
      }
      data = found->data;
      size = found->size;
   } else {
      std::string path = PlatCom_BstrToUtf8(reinterpret_cast<const char16_t *>(lParam));
      std::ifstream in(path, std::ios::binary);
      if (!in) {
         PlatError_SetLast(2);   /* ERROR_FILE_NOT_FOUND */
         return false;
      }
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      data = file.data();
      size = file.size();
   }
   PlatAnimateInfo clip;
   if (!PlatAnimate_ParseClip(data, size, &clip)) {
      PlatError_SetLast(13);   /* ERROR_INVALID_DATA */
      return false;
   }
   // The parser starts from a fresh record, so the brush has to be put back before the whole
   // record is overwritten.
   clip.brush = brush;
   *c = clip;
   c->open = true;
   // The state is complete before ACN_START goes out, so the parent can read the new clip from its
   // handler.
   if ((PlatWnd_GetStyle(hwnd) & ACS_AUTOPLAY) != 0) {
      c->playing = true;
      c->repeat = -1;
      PlatCtlNotify(hwnd, ACN_START);
   }
   PlatWnd_InvalidateRect(hwnd, nullptr, true);
   return true;
}

}  // namespace

// Gathers the fields in a local record and copies it out only on success, so *info is untouched
// when the answer is false.
bool
PlatAnimate_ParseClip(const void *data, size_t size, PlatAnimateInfo *info)
{
   Bytes b{static_cast<const uint8_t *>(data), size};
   if (data == nullptr || !b.Has(0, 12) || !b.Tag(0, "RIFF") || !b.Tag(8, "AVI ")) {
      return false;
   }
   // The RIFF size leaves out the first 8 bytes: a field of 500 ends the walk at 508, and bytes
   // after that are ignored. A field larger than the buffer is cut to the buffer.
   size_t end = std::min<size_t>(size, static_cast<size_t>(b.U32(4)) + 8);
   PlatAnimateInfo clip;
   uint32_t streams = 0, videoStreams = 0, framesFound = 0;
   bool haveMain = false, haveFormat = false;
   size_t frameBytes = 0;
   /* Walks the top level and the LIST chunks "hdrl", "strl" and "movi" inside it. */
   std::vector<std::pair<size_t, size_t>> spans{{12, end}};
   // Lists found on the way are set aside and walked after the current span, which handles nesting
   // without recursion.
   while (!spans.empty()) {
      auto [at, spanEnd] = spans.back();
      spans.pop_back();
      while (at < spanEnd) {
         uint32_t body;
         if (!Chunk(b, at, spanEnd, &body)) {
            return false;
         }
         size_t bodyAt = at + 8;
         if (b.Tag(at, "LIST")) {
            if (body < 4) {
               return false;
            }
            if (b.Tag(bodyAt, "hdrl") || b.Tag(bodyAt, "strl") || b.Tag(bodyAt, "movi")) {
               // The children start after the 4-byte list type: a LIST at 12 with a body of 100
               // gives the span from 24 to 120. Lists of other types are stepped over whole.
               spans.push_back({bodyAt + 4, bodyAt + body});
            }
         } else if (b.Tag(at, "avih")) {
            if (body < 40) {
               return false;
            }
            clip.microsPerFrame = b.U32(bodyAt);
            clip.frames = b.U32(bodyAt + 16);
            streams = b.U32(bodyAt + 24);
            haveMain = true;
         } else if (b.Tag(at, "strh")) {
            if (body < 8) {
               return false;
            }
            videoStreams += b.Tag(bodyAt, "vids") ? 1 : 0;
            if (b.Tag(bodyAt, "auds")) {
               return false;   /* the control plays silent clips only */
            }
         } else if (b.Tag(at, "strf") && !haveFormat) {
            // Only the first format chunk is read; the fields taken from it lie in its first 20
            // bytes.
            if (body < 40) {
               return false;
            }
            clip.width = static_cast<int32_t>(b.U32(bodyAt + 4));
            clip.height = static_cast<int32_t>(b.U32(bodyAt + 8));
            uint16_t bits;
            std::memcpy(&bits, b.data + bodyAt + 14, 2);
            clip.bitCount = bits;
            clip.compression = b.U32(bodyAt + 16);
            haveFormat = true;
         } else if (b.Kind(at, "db") || b.Kind(at, "dc")) {
            framesFound++;
            if (clip.compression == 0 && body < frameBytes) {
               return false;   /* a frame cut short */
            }
         }
         // Rows round up to whole 4-byte units: 10 pixels at 8 bits are 80 bits, so 12 bytes. A
         // negative height marks rows stored top down, and only its magnitude counts.
         if (haveFormat && frameBytes == 0 && clip.width > 0 && clip.height != 0) {
            int32_t height = clip.height < 0 ? -clip.height : clip.height;
            frameBytes = ((static_cast<size_t>(clip.width) * clip.bitCount + 31) / 32) * 4 *
                         static_cast<size_t>(height);
         }
         at = Next(at, body);
      }
   }
   // These tests wait for the end of the walk because they combine values from different chunks.
   // Surplus frame chunks are accepted.
   if (!haveMain || !haveFormat || streams != 1 || videoStreams != 1 || clip.frames == 0 ||
       framesFound < clip.frames || clip.width <= 0 || clip.height == 0 ||
       (clip.compression != 0 && clip.compression != 1) ||
       (clip.compression == 1 && clip.bitCount != 8)) {
      return false;
   }
   *info = clip;
   return true;
}

// Hands out a copy, so later changes in the control do not show in it.
bool
PlatAnimate_GetInfo(PlatHwnd hwnd, PlatAnimateInfo *info)
{
   PlatAnimateInfo *c = Animations().Find(hwnd);
   if (c == nullptr) {
      PlatError_SetLast(1400);   /* ERROR_INVALID_WINDOW_HANDLE */
      return false;
   }
   *info = *c;
   return true;
}

intptr_t
PlatAnimateProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_CREATE) {
      Animations().Make(hwnd);
      return 0;
   }
   // Before WM_CREATE and after WM_NCDESTROY there is no record, and messages take the default
   // handling.
   PlatAnimateInfo *c = Animations().Find(hwnd);
   if (c == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   switch (message) {
   case ACM_OPENW:
      return Open(hwnd, c, lParam) ? 1 : 0;
   case ACM_PLAY:
      if (!c->open) {
         return 0;
      }
      // The narrowing turns 0xFFFFFFFF into -1, endless. The count is only stored: playing lasts
      // until ACM_STOP or the next ACM_OPENW. A play during playback changes the count without a
      // second ACN_START.
      c->repeat = static_cast<int32_t>(wParam);
      if (!c->playing) {
         c->playing = true;
         PlatCtlNotify(hwnd, ACN_START);
      }
      return 1;
   // Succeeds even when nothing plays, but notifies only on a real change. The clip stays open.
   case ACM_STOP:
      if (c->playing) {
         c->playing = false;
         PlatCtlNotify(hwnd, ACN_STOP);
      }
      return 1;
   case ACM_ISPLAYING:
      return c->playing ? 1 : 0;
   case WM_PAINT: {
      PlatPaint paint;
      PlatDc dc = PlatWnd_BeginPaint(hwnd, &paint);
      if (dc != 0) {
         // The parent is asked between begin and end, while the device context is valid.
         c->brush = PlatCtlNotifyColor(hwnd, dc);
         PlatWnd_EndPaint(hwnd, &paint);
      }
      return 0;
   }
   case WM_NCDESTROY:
      // c refers to the dropped record, so nothing may use it after this.
      Animations().Drop(hwnd);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}
