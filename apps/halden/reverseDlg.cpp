/*
 * reverseDlg.cpp --
 *
 *    The reverse execution status window (halden/reverseDlg.h), its
 *    template and its animation clip: 8 frames of 16 x 16 pixels, 8 bits
 *    a pixel, uncompressed, one video stream, 153,846 microseconds a
 *    frame, a bar turning round the frame's centre.
 */
#include "halden/reverseDlg.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "halden/dialogTemplate.h"
#include "halden/propertyItems.h"
#include "halden/utils.h"
#include "platform/platAnimate.h"
#include "platform/platGdi.h"
#include "platform/platResource.h"

namespace {

// ACS_AUTOPLAY makes the animation start as soon as WM_INITDIALOG opens the clip, so no play
// message is sent, and ACS_TRANSPARENT makes it ask the dialog for its background through
// WM_CTLCOLORSTATIC. Both status lines start empty, and the second stays so until the first
// progress report.
PlatDlgTemplate
ReverseTemplate()
{
   return HaldenDialogTemplate(
      "Reverse Execution Status", WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 200, 105,
      {
         {-1, "STATIC", 0, 7, 6, 180, 20,
          "A reverse execution operation is in progress. This may take a few minutes."},
         {IDC_REVERSE_ANIMATION, "SysAnimate32", ACS_CENTER | ACS_TRANSPARENT | ACS_AUTOPLAY, 15,
          30, 16, 16, ""},
         {IDC_REVERSE_LINE1, "STATIC", 0, 35, 34, 155, 10, ""},
         {IDC_REVERSE_LINE2, "STATIC", 0, 7, 54, 180, 25, ""},
         {IDC_REVERSE_STOP, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 115, 87, 80, 14, "&Stop Debugging"},
      });
}

/* The clip as a RIFF "AVI " file. */
std::vector<uint8_t>
ReverseClip()
{
   // A row is 16 bytes, already a multiple of four, so the bitmap needs no row padding and a frame
   // is exactly 256 bytes.
   const uint32_t frames = 8, side = 16, frameBytes = side * side, period = 153846;
   std::vector<uint8_t> out;
   auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; i++) {
         out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
   };
   auto u16 = [&](uint16_t v) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
   };
   auto tag = [&](const char *t) { out.insert(out.end(), t, t + 4); };
   /* Opens a chunk; the returned place is patched with its size by close. */
   auto open = [&](const char *t) {
      tag(t);
      // An offset, not a pointer, because out may move its storage as it grows before close
      // patches the size.
      size_t at = out.size();
      u32(0);
      return at;
   };
   // The size counts only what follows the size field, hence the 4 taken off: avih, with 14 values
   // of 4 bytes, gets 56. A chunk must be closed after everything inside it is written, or its
   // size falls short. Every payload here has an even length, so no RIFF pad byte is due.
   auto close = [&](size_t at) {
      uint32_t size = static_cast<uint32_t>(out.size() - at - 4);
      std::memcpy(&out[at], &size, 4);
   };

   size_t riff = open("RIFF");
   tag("AVI ");
   size_t hdrl = open("LIST");
   tag("hdrl");
   size_t avih = open("avih");
   u32(period);
   // Gives 1664. The product 256,000,000 fits in 32 bits; a frame of 4,295 bytes or more would
   // overflow it.
   u32(frameBytes * 1000000 / period);   /* bytes a second */
   u32(0);                               /* padding granularity */
   u32(0);                               /* flags */
   u32(frames);
   u32(0);                               /* initial frames */
   u32(1);                               /* streams */
   u32(frameBytes);
   u32(side);
   u32(side);
   for (int i = 0; i < 4; i++) {
      u32(0);
   }
   close(avih);
   size_t strl = open("LIST");
   tag("strl");
   size_t strh = open("strh");
   tag("vids");
   tag("DIB ");
   u32(0);                               /* flags */
   u16(0);                               /* priority */
   u16(0);                               /* language */
   u32(0);                               /* initial frames */
   u32(period);                          /* scale */
   u32(1000000);                         /* rate: scale / rate seconds a frame */
   u32(0);                               /* start */
   u32(frames);                          /* length */
   u32(frameBytes);
   u32(0xFFFFFFFFu);                     /* quality: default */
   u32(0);                               /* sample size */
   u16(0), u16(0), u16(side), u16(side); /* frame rectangle */
   close(strh);
   size_t strf = open("strf");
   u32(40);
   u32(side);
   // A positive height means rows stored bottom up, so a larger y in the frames below lies higher
   // on the screen.
   u32(side);
   u16(1);
   u16(8);
   u32(0);                               /* uncompressed */
   u32(frameBytes);
   u32(0), u32(0);
   // A count of 0 would mean 256 palette entries for an 8-bit bitmap. Pixel values 0 and 1 select
   // the two that follow.
   u32(2), u32(0);                       /* two palette colours */
   u32(0x00F0F0F0);                      /* the button face */
   u32(0x00404040);                      /* the bar */
   close(strf);
   close(strl);
   close(hdrl);
   size_t movi = open("LIST");
   tag("movi");
   for (uint32_t k = 0; k < frames; k++) {
      size_t frame = open("00db");
      std::vector<uint8_t> pixels(frameBytes, 0);
      // The eight frames cover half a turn in steps of pi / 8. The bar runs through the centre and
      // looks the same after half a turn, so the step from the last frame back to the first is as
      // even as the others.
      double angle = 3.14159265358979 * static_cast<double>(k) / frames;
      for (int r = -6; r <= 6; r++) {
         // With r from -6 to 6 both coordinates stay within 2 to 14. At k = 2 (45 degrees) r = 6
         // gives 4.24, rounded to 4, so pixel (12, 12); r = 5 gives 3.54 and sets the same pixel
         // again.
         int x = 8 + static_cast<int>(std::lround(r * std::cos(angle)));
         int y = 8 + static_cast<int>(std::lround(r * std::sin(angle)));
         if (x >= 0 && x < 16 && y >= 0 && y < 16) {
            pixels[static_cast<size_t>(y) * side + static_cast<size_t>(x)] = 1;
         }
      }
      out.insert(out.end(), pixels.begin(), pixels.end());
      close(frame);
   }
   close(movi);
   close(riff);
   return out;
}

}  // namespace

// Must run before Create, which looks the template up by its number.
void
ReverseDlg_AddResources(void)
{
   PlatDlg_AddTemplate(IDD_REVERSE, ReverseTemplate());
   std::vector<uint8_t> clip = ReverseClip();
   PlatResource_Add(PLAT_RT_AVI, PlatResource_Id(IDR_REVERSE_CLIP), clip.data(), clip.size());
}

// Destroying the window here, while the object is still a CReverseDlg, lets WM_DESTROY reach the
// handler below.
CReverseDlg::~CReverseDlg()
{
   DestroyWindow();
}

PlatHwnd
CReverseDlg::Create(PlatHwnd parent)
{
   const PlatDlgTemplate *t = PlatDlg_FindTemplate(IDD_REVERSE);
   return t != nullptr ? PlatDialogImpl::Create(t, parent) : 0;
}

// Leaves the pass state to the WM_DESTROY handler. A second call finds no open window and does
// nothing.
void
CReverseDlg::DestroyWindow()
{
   if (IsOpen()) {
      PlatWnd_Destroy(m_hWnd);
   }
}

// A pass is counted at its first progress report, not at its start: (0, -1) leaves the counter at
// 0, (11, 5) raises it to 1, (12, 7) leaves it, and the next (0, -1) announces pass 1 + 1 = 2.
// When second is -1, first is ignored.
void
CReverseDlg::UpdateStatus(int32_t first, int32_t second)
{
   if (!IsOpen()) {
      return;
   }
   std::u16string line1, line2;
   if (second == -1) {
      if (m_passCounter == 0) {
         line1 = LoadResourceString(IDS_REVERSE_FIRST_PASS);
         line2 = LoadResourceString(IDS_REVERSE_WAIT);
      } else {
         line1 = FormatResourceString(IDS_REVERSE_PASS, {m_passCounter + 1});
         line2 = LoadResourceString(IDS_REVERSE_LATER_PASS);
      }
   } else {
      if (m_passStarted) {
         m_passCounter++;   /* the first report of a pass counts it */
      }
      line1 = FormatResourceString(IDS_REVERSE_PROGRESS, {first, second});
      line2 = LoadResourceString(IDS_REVERSE_IN_PASS);
   }
   SetWindowText16(m_line1, line1);
   SetWindowText16(m_line2, line2);
   // Set last, because the branch above needs the value left by the previous report.
   m_passStarted = second == -1;
}

bool
CReverseDlg::ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                  intptr_t &result, uint32_t)
{
   switch (message) {
   case WM_INITDIALOG:
      m_animation = PlatWnd_GetDlgItem(m_hWnd, IDC_REVERSE_ANIMATION);
      m_line1 = PlatWnd_GetDlgItem(m_hWnd, IDC_REVERSE_LINE1);
      m_line2 = PlatWnd_GetDlgItem(m_hWnd, IDC_REVERSE_LINE2);
      /* Instance 0: the control takes the module that made it, the add-in's. */
      PlatWnd_Send(m_animation, ACM_OPENW, 0,
                   reinterpret_cast<intptr_t>(PlatResource_Id(IDR_REVERSE_CLIP)));
      SetWindowText16(m_line1, LoadResourceString(IDS_REVERSE_WAIT));
      result = 0;
      return true;
   case WM_CTLCOLORSTATIC:
      // The zero test covers a request that arrives before WM_INITDIALOG has stored the handle.
      // Other static controls get the default handling.
      if (static_cast<PlatHwnd>(lParam) != m_animation || m_animation == 0) {
         return false;
      }
      PlatGdi_SetBkColor(static_cast<PlatDc>(wParam), PlatGdi_GetSysColor(COLOR_BTNFACE));
      result = static_cast<intptr_t>(PlatGdi_GetSysColorBrush(COLOR_BTNFACE));
      return true;
   case WM_COMMAND:
      // The high word is the notification code, and 0 is BN_CLICKED.
      if (PlatLoWord(wParam) != IDC_REVERSE_STOP || PlatHiWord(wParam) != 0) {
         return false;
      }
      if (m_owner != nullptr) {
         m_owner->StopDebugging();   /* the window stays until the add-in object destroys it */
      }
      result = 0;
      return true;
   case WM_DESTROY:
      // A null name makes the control close its clip. Child windows still exist when their parent
      // receives WM_DESTROY, so the message can still be delivered.
      PlatWnd_Send(m_animation, ACM_OPENW, 0, 0);
      m_passCounter = 0;
      m_passStarted = false;
      result = 0;
      return true;
   default:
      return false;   /* Escape among them: the window stays open */
   }
}
