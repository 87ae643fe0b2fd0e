/*
 * CFatalException.cpp --
 *
 *    The fatal error record and its localized text.
 */
#include "bootstrapper/CFatalException.h"

#include "bootstrapper/stringTable.h"
#include "platform/platError.h"

namespace {

const CString kBlank = u" ";

CString
TableText(uint32_t id)
{
   CString text;
   LoadLocalizedString(text, nullptr, id, 1033);
   return text;
}

}  // namespace

CFatalException::CFatalException()
   : errorId_(1), windowsError_(PlatError_GetLast()), payloadOne_(kBlank), payloadTwo_(kBlank)
{
}

CFatalException::CFatalException(int32_t errorId, uint32_t windowsError)
   : errorId_(errorId), windowsError_(windowsError), payloadOne_(kBlank), payloadTwo_(kBlank)
{
}

CFatalException::CFatalException(int32_t errorId, const CString &payloadOne, uint32_t windowsError)
   : errorId_(errorId), windowsError_(windowsError), payloadOne_(payloadOne), payloadTwo_(kBlank)
{
}

CFatalException::CFatalException(int32_t errorId, const CString &payloadOne,
                                 const CString &payloadTwo, uint32_t windowsError)
   : errorId_(errorId), windowsError_(windowsError), payloadOne_(payloadOne),
     payloadTwo_(payloadTwo)
{
}

CFatalException::CFatalException(int32_t errorId, uint32_t payloadOneId, uint32_t windowsError)
   : errorId_(errorId), windowsError_(windowsError),
     payloadOne_(payloadOneId < 65536 ? TableText(payloadOneId) : kBlank), payloadTwo_(kBlank)
{
}

CString
CFatalException::GetErrorText(const void *instance, uint16_t language) const
{
   CString text;
   LoadLocalizedString(text, instance, static_cast<uint32_t>(errorId_), language);
   text = CStr::Replace(text, u"%error", CStr::Format(u"%d", static_cast<int>(windowsError_)));
   text = CStr::Replace(text, u"%PayloadOne", payloadOne_);
   text = CStr::Replace(text, u"%PayloadTwo", payloadTwo_);
   return reason_.empty() ? text : reason_ + u"\n" + text;
}
