/*
 * platMessageBox_test.cpp --
 *
 *    Tests of message boxes: what each button set answers with each
 *    default-button choice, and what reaches the standard error stream.
 */
#include "platform/platError.h"
#include "platform/platMessageBox.h"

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
