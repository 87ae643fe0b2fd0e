/*
 * displayOps.cpp --
 *
 *    The shared display operations (see displayOps.h).
 */
#include "remote-console/display/displayOps.h"

#include "lib/mks/screenBuffer.h"
#include "log/log.h"

namespace {

// Holds the latest value of each display operation in one record, which DisplayOps_Get copies out
// whole. Each setter overwrites its own fields and logs them under the caller's name, so a reader
// sees the last call and no queue of earlier ones.
DisplayOpValues displayOps;

}  // namespace

void
DisplayOps_CursorState(const char *who, uint32_t flags, int32_t x, int32_t y)
{
   // Keeps bit 1 alone; bit 0 goes straight to Cursor_Place. Flags 3 store 1 here and still pass
   // true below.
   displayOps.cursorHidden = (flags >> 1) & 1;
   Log_Message("%s: cursor state 0x%x.\n", who, flags);
   Cursor_Place((flags & 1) != 0, x, y);
}

void
DisplayOps_Timing(const char *who, uint32_t valid, uint32_t b, uint32_t c)
{
   displayOps.values3[0] = valid & 1;
   displayOps.values3[1] = b;
   displayOps.values3[2] = c;
   Log_Message("%s: display values %u %u %u.\n", who, valid & 1, b, c);
}

void
DisplayOps_Values2(const char *who, uint32_t a, uint32_t b)
{
   displayOps.values2[0] = a;
   displayOps.values2[1] = b;
   Log_Message("%s: display values %u %u.\n", who, a, b);
}

void
DisplayOps_Value1(const char *who, uint32_t a)
{
   displayOps.value1 = a;
   Log_Message("%s: display value %u.\n", who, a);
}

void
DisplayOps_Get(DisplayOpValues *out)
{
   *out = displayOps;
}
