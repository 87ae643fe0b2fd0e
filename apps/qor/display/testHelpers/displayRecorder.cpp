/*
 * displayRecorder.cpp --
 *
 *    The recording display back end (see displayRecorder.h).
 */
#include "qor/display/testHelpers/displayRecorder.h"

#include <cstring>

namespace {

// The cast holds because be is the first member of DisplayRecorder, so both share one address.
// Move that field, or pass a back end that DisplayRecorder_Create did not make, and the slots read
// and write the wrong memory.
DisplayRecorder *
Self(DisplayBackEnd *be)
{
   return reinterpret_cast<DisplayRecorder *>(be);
}

void
Record(DisplayBackEnd *be, int slot, std::vector<int64_t> args = {})
{
   DisplayRecorder_Record(be, slot, std::move(args));
}

// Addresses differ from run to run, so a pointer is recorded only as null (0) or not (1), which a
// test can compare exactly.
int64_t
P(const void *p)
{
   return p != nullptr ? 1 : 0;
}

void
RcSetMode(DisplayBackEnd *be, const DisplayMode *m)
{
   Record(be, 2, {m->width, m->height, m->depth, m->bitsPerPixel, m->bytesPerLine, m->visual});
}

void
RcSetPalette(DisplayBackEnd *be, const uint32_t *entries, uint32_t count, uint32_t *flags)
{
   int64_t sum = 0;
   // The whole palette is recorded as one 64-bit sum, so 256 full 32-bit entries cannot overflow
   // it. Null entries skip the loop and give a sum of 0.
   for (uint32_t i = 0; entries != nullptr && i < count; i++) {
      sum += entries[i];
   }
   Record(be, 3, {P(entries), count, flags != nullptr ? *flags : -1, sum});
}

void
RcUpdate(DisplayBackEnd *be, int32_t l, int32_t t, int32_t r, int32_t b)
{
   Record(be, 4, {l, t, r, b});
}

void
RcFlush(DisplayBackEnd *be)
{
   Record(be, 5);
}

void
RcCopyFbArea(DisplayBackEnd *be, const void *src, uint32_t pitch, int32_t sx, int32_t sy,
             int32_t dx, int32_t dy, uint32_t w, uint32_t h)
{
   Record(be, 7, {P(src), pitch, sx, sy, dx, dy, w, h});
}

void
RcCopyImage(DisplayBackEnd *be, const DisplayImage *image, int32_t dx, int32_t dy, uint32_t w,
            uint32_t h)
{
   Record(be, 8, {P(image), dx, dy, w, h});
}

void
RcDefineCursor(DisplayBackEnd *be, const DisplayCursor *c)
{
   Record(be, 11, {P(c)});
}

void
RcMoveCursor(DisplayBackEnd *be, const uint32_t p[6])
{
   Record(be, 12, {p[0], p[1], p[2], p[3], p[4], p[5]});
}

void
RcShowCursor(DisplayBackEnd *be, const uint32_t p[6])
{
   Record(be, 13, {p[0], p[1], p[2], p[3], p[4], p[5]});
}

void
RcObjectChanged(DisplayBackEnd *be, const int32_t o[3], uint32_t word)
{
   Record(be, 14, {o[0], o[1], o[2], word});
}

void
RcPass16(DisplayBackEnd *be, uint32_t a)
{
   Record(be, 16, {a});
}

void
RcPass17(DisplayBackEnd *be, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
   Record(be, 17, {a, b, c, d});
}

void
RcPass18(DisplayBackEnd *be, uint32_t a, uint32_t b, uint32_t c)
{
   Record(be, 18, {a, b, c});
}

void
RcPass19(DisplayBackEnd *be, uint32_t a)
{
   Record(be, 19, {a});
}

// The recorder takes over the section, and its release destroys the last one held.
void
RcSetFramebuffer(DisplayBackEnd *be, FbSection *section)
{
   DisplayRecorder *r = Self(be);
   Record(be, 20, {P(section->view), section->size});
   // The old section is destroyed before it is replaced, but not when the new one has the same
   // view: destroying it would take away the memory that the new section still describes.
   if (section->view != r->section.view) {
      FbSection_Destroy(&r->section);
   }
   r->section = *section;
}

DisplayAccelCopier *
RcGetCopier(DisplayBackEnd *be)
{
   Record(be, 21);
   return nullptr;
}

void
RcPresent(DisplayBackEnd *be, void *window)
{
   Record(be, 493, {P(window)});
}

void
RcSetPresentation(DisplayBackEnd *be, uint32_t a, uint32_t b)
{
   Record(be, 494, {a, b});
}

bool
RcReady(DisplayBackEnd *be)
{
   Record(be, 495);
   return Self(be)->settings.ready3D;
}

bool
RcHasContext(DisplayBackEnd *be)
{
   Record(be, 496);
   return Self(be)->settings.hasContext;
}

void *
RcContext(DisplayBackEnd *be)
{
   Record(be, 497);
   // The back end's own address stands in for a context: it is non-null and needs no allocation.
   return Self(be)->settings.hasContext ? be : nullptr;
}

bool
RcWindowSupported(DisplayBackEnd *be, void *window)
{
   Record(be, 498, {P(window)});
   return Self(be)->settings.windowSupported;
}

void
RcDropContext(DisplayBackEnd *be)
{
   Record(be, 499);
   // The drop changes the setting itself, so later calls to slots 496 and 497 answer that there is
   // no context.
   Self(be)->settings.hasContext = false;
}

// The call is recorded even when placement is refused; placement is then left unwritten.
// Coordinates are stored unsigned, so an x of -1 becomes 4294967295 in placement but stays -1 in
// the recorded call. The mode must not be null, since its size is recorded.
bool
RcPlaceCursor(DisplayBackEnd *be, const DisplayCursor *, int32_t x, int32_t y,
              const DisplayMode *mode, uint32_t placement[6])
{
   Record(be, 30, {x, y, mode->width, mode->height});
   if (!Self(be)->settings.placeCursor) {
      return false;
   }
   uint32_t p[6] = {1, (uint32_t)x, (uint32_t)y, 0, 0, 1};
   memcpy(placement, p, sizeof p);
   return true;
}

bool
RcRecreate(DisplayBackEnd *be)
{
   Record(be, 31);
   return Self(be)->settings.recreateContext;
}

void
RcRelease(DisplayBackEnd *be)
{
   DisplayRecorder *r = Self(be);
   FbSection_Destroy(&r->section);
   delete r;
}

}  // namespace

void
DisplayRecorder_Record(DisplayBackEnd *be, int slot, std::vector<int64_t> args)
{
   Self(be)->calls.push_back(DisplayRecordedCall{slot, std::move(args)});
}

namespace {
// Set only by DisplayRecorder_MakeDefault; a recorder that a test gets straight from
// DisplayRecorder_Create is not noted here.
DisplayRecorder *made = nullptr;
}

DisplayBackEnd *
DisplayRecorder_MakeDefault(void)
{
   made = DisplayRecorder_Create(DisplayRecorderSettings{});
   return &made->be;
}

DisplayRecorder *
DisplayRecorder_Made(void)
{
   return made;
}

DisplayRecorder *
DisplayRecorder_Create(const DisplayRecorderSettings &settings)
{
   // The empty parentheses zero the object before its members are constructed, so plain fields
   // such as released do not start with garbage.
   auto *r = new DisplayRecorder();
   r->settings = settings;
   DisplayBackEnd &be = r->be;
   be.setMode = RcSetMode;
   be.setPalette = RcSetPalette;
   be.update = RcUpdate;
   be.flush = RcFlush;
   be.copyFbArea = RcCopyFbArea;
   be.copyImage = RcCopyImage;
   be.defineCursor = RcDefineCursor;
   be.moveCursor = RcMoveCursor;
   be.showCursor = RcShowCursor;
   be.objectChanged = RcObjectChanged;
   be.passThrough16 = RcPass16;
   be.passThrough17 = RcPass17;
   be.passThrough18 = RcPass18;
   be.passThrough19 = RcPass19;
   be.setFramebuffer = RcSetFramebuffer;
   be.getAccelCopier = RcGetCopier;
   be.presentToWindow = RcPresent;
   be.setPresentation = RcSetPresentation;
   be.ready3D = RcReady;
   be.hasAccelContext = RcHasContext;
   be.accelContext = RcContext;
   be.windowSupported = RcWindowSupported;
   be.dropAccelContext = RcDropContext;
   be.placeCursor = RcPlaceCursor;
   be.recreateAccelContext = RcRecreate;
   be.release = RcRelease;
   // Copied once, so changing settings.plain later has no effect on the back end, whereas settings
   // such as ready3D and placeCursor are read anew at each call.
   be.plain = settings.plain;
   be.ops3D = DisplayRecorder_Ops3D();
   return r;
}

// Returns copies in the order the calls came, so the result outlives a later DisplayRecorder_Clear
// or the recorder itself. Any negative slot selects all calls.
std::vector<DisplayRecordedCall>
DisplayRecorder_Calls(const DisplayRecorder *r, int slot)
{
   std::vector<DisplayRecordedCall> out;
   for (const DisplayRecordedCall &c : r->calls) {
      if (slot < 0 || c.slot == slot) {
         out.push_back(c);
      }
   }
   return out;
}

void
DisplayRecorder_Clear(DisplayRecorder *r)
{
   // Only the calls go; the settings and the held section stay, so a test can clear between steps
   // without setting up again.
   r->calls.clear();
}
