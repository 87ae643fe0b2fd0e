/*
 * ruxInputOps.cpp --
 *
 *    The input devices the automation server's key and pointer requests
 *    reach (contract in ruxInputOps.h), kept below the input side that
 *    installs them.
 */
#include "qor/ruxNotices/ruxInputOps.h"

#include "log/log.h"

namespace {

void
NoKey(uint16_t, bool)
{
   Log_Message("RuxServer: a key stroke before the input devices exist; dropped.\n");
}

void
NoPointer(const RuxPointerInput *)
{
   Log_Message("RuxServer: a pointer event before the input devices exist; dropped.\n");
}

const RuxInputOps kNoInput = {NoKey, NoPointer};
const RuxInputOps *inputOps = &kNoInput;   // main thread, like the requests

}  // namespace

void
RuxServer_SetInputOps(const RuxInputOps *ops)
{
   inputOps = ops != nullptr ? ops : &kNoInput;
}

const RuxInputOps *
RuxServer_GetInputOps(void)
{
   return inputOps;
}
