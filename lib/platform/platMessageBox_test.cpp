/*
 * platMessageBox_test.cpp --
 *
 *    Tests of message boxes: what each button set answers with each
 *    default-button choice, and what reaches the standard error stream.
 */
#include "platform/platError.h"
#include "platform/platMessageBox.h"
#include "platform/platWindow.h"

#include <string>

#include <gtest/gtest.h>

TEST(PlatMessageBox, TheDefaultButtonOfEachSetAnswers)
{
   struct {
      uint32_t type;
      int answer;
   } rows[] = {
      {PLAT_MB_OK, PLAT_IDOK},
      {PLAT_MB_OK | PLAT_MB_DEFBUTTON2, PLAT_IDOK},   /* no second button: the first */
      {PLAT_MB_OKCANCEL, PLAT_IDOK},
      {PLAT_MB_OKCANCEL | PLAT_MB_DEFBUTTON2, PLAT_IDCANCEL},
      {PLAT_MB_ABORTRETRYIGNORE | PLAT_MB_DEFBUTTON3, PLAT_IDIGNORE},
      {PLAT_MB_YESNOCANCEL, PLAT_IDYES},
      {PLAT_MB_YESNOCANCEL | PLAT_MB_DEFBUTTON3, PLAT_IDCANCEL},
      {PLAT_MB_YESNO | PLAT_MB_DEFBUTTON2, PLAT_IDNO},
      {PLAT_MB_YESNO | PLAT_MB_DEFBUTTON4, PLAT_IDYES},
      {PLAT_MB_RETRYCANCEL, PLAT_IDRETRY},
      {PLAT_MB_CANCELTRYCONTINUE | PLAT_MB_DEFBUTTON2, PLAT_IDTRYAGAIN},
      {PLAT_MB_CANCELTRYCONTINUE | PLAT_MB_DEFBUTTON3, PLAT_IDCONTINUE},
   };
   for (const auto &r : rows) {
      testing::internal::CaptureStderr();
      int answer = PlatMessageBox_Show(nullptr, "Text\n", "Caption", r.type | 0x10 /* icon */);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption\nText\n") << r.type;
      EXPECT_EQ(answer, r.answer) << r.type;
   }
   testing::internal::CaptureStderr();
   EXPECT_EQ(PlatMessageBox_Show(nullptr, nullptr, nullptr, PLAT_MB_OK), PLAT_IDOK);
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error\n\n");
   EXPECT_EQ(PlatMessageBox_Show(nullptr, "x", "y", 0x7), 0);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
}

namespace {

PlatHook gHook = nullptr;
std::string gActivatedOk;
int gActivations = 0;

intptr_t
RenameOk(int code, uintptr_t wParam, intptr_t)
{
   if (code == PLAT_HCBT_ACTIVATE) {
      gActivations++;
      PlatHwnd box = static_cast<PlatHwnd>(wParam);
      PlatWnd_SetText(PlatWnd_GetDlgItem(box, PLAT_IDOK), "&Choose...");
      PlatHook_Unhook(gHook);   /* at the first activation */
      gHook = nullptr;
   }
   return 0;
}

int
ReadButtons(void *, void *, const char *, const char *, uint32_t)
{
   PlatHwnd box = static_cast<PlatHwnd>(PlatMessageBox_ActiveBox());
   gActivatedOk = box != 0 ? PlatWnd_GetText(PlatWnd_GetDlgItem(box, PLAT_IDOK)) + "/" +
                                PlatWnd_GetText(PlatWnd_GetDlgItem(box, PLAT_IDCANCEL))
                           : "<no box>";
   return PLAT_IDCANCEL;
}

}  // namespace

TEST(PlatMessageBox, AnActivationHookSeesTheBoxAndMayRenameItsButtons)
{
   PlatMessageBox_SetResponder(ReadButtons, nullptr);
   EXPECT_EQ(PlatMessageBox_Show(nullptr, "t", "c", PLAT_MB_OKCANCEL), PLAT_IDCANCEL);
   EXPECT_EQ(gActivatedOk, "<no box>");   /* no hook: no window */

   gHook = PlatHook_Set(PLAT_WH_CBT, RenameOk, nullptr, 0);
   ASSERT_NE(gHook, nullptr);
   EXPECT_EQ(PlatMessageBox_Show(nullptr, "t", "c", PLAT_MB_OKCANCEL), PLAT_IDCANCEL);
   EXPECT_EQ(gActivatedOk, "&Choose.../Cancel");
   EXPECT_EQ(gActivations, 1);
   EXPECT_EQ(gHook, nullptr);
   EXPECT_EQ(PlatMessageBox_ActiveBox(), 0u);
   PlatMessageBox_Show(nullptr, "t", "c", PLAT_MB_OKCANCEL);
   EXPECT_EQ(gActivations, 1);   /* it removed itself */

   EXPECT_EQ(PlatHook_Set(3, RenameOk, nullptr, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   PlatHook other = PlatHook_Set(PLAT_WH_CBT, RenameOk, nullptr, 0);
   EXPECT_TRUE(PlatHook_Unhook(other));
   EXPECT_FALSE(PlatHook_Unhook(other));
   PlatMessageBox_SetResponder(nullptr, nullptr);
}
