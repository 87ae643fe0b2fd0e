/*
 * CFatalException.h --
 *
 *    The installer's one exception: an error id of the string table (0 is
 *    no error, and the process exit code otherwise), the Windows error of
 *    the moment and two payloads put into the text through "%PayloadOne",
 *    "%PayloadTwo" and "%error", and a reason that comes before the text on
 *    a line of its own where the table's text cannot say why (empty by
 *    default). Thrown by value, caught by reference.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

class CFatalException {
public:
   /* Id 1 with the current Windows error and blank payloads. */
   CFatalException();
   CFatalException(int32_t errorId, uint32_t windowsError);
   CFatalException(int32_t errorId, const CString &payloadOne, uint32_t windowsError);
   CFatalException(int32_t errorId, const CString &payloadOne, const CString &payloadTwo,
                   uint32_t windowsError);
   /* A payload given as a number below 65536 is that string-table entry. */
   CFatalException(int32_t errorId, uint32_t payloadOneId, uint32_t windowsError);
   CFatalException(const CFatalException &) = default;
   CFatalException &operator=(const CFatalException &) = default;

   int32_t GetErrorId() const { return errorId_; }
   uint32_t GetWindowsError() const { return windowsError_; }
   const CString &GetPayloadOne() const { return payloadOne_; }
   const CString &GetPayloadTwo() const { return payloadTwo_; }
   const CString &GetReason() const { return reason_; }
   CFatalException &SetReason(const CString &reason)
   {
      reason_ = reason;
      return *this;
   }

   /* The message in language (falling back to 1033): "%error" as a signed
    * decimal, then "%PayloadOne", then "%PayloadTwo" replaced; the reason,
    * when set, on a line before it. */
   CString GetErrorText(const void *instance, uint16_t language) const;

private:
   int32_t errorId_;
   uint32_t windowsError_;
   CString payloadOne_;
   CString payloadTwo_;
   CString reason_;
};
