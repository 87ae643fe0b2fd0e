/*
 * devError.cpp --
 *
 *    The stop-on-device-error switch (contract in devError.h).
 */
#include "qor/deviceCore/devError.h"

#include <atomic>

#include "qor/qorRunState.h"
#include "user/msg.h"

namespace {

std::atomic<bool> strictMode{false};

}  // namespace

void
DevError_SetStrict(bool strict)
{
   strictMode.store(strict);
}

bool
DevError_IsStrict(void)
{
   return strictMode.load();
}

bool
DevError_StopIfStrict(void)
{
   if (!strictMode.load()) {
      return false;
   }
   Msg_PostFmt(MSG_ERROR, DEVERROR_MSG_STOP);
   Main_RequestStop();
   return true;
}
