/*
 * low.cpp --
 *
 *    The symbol check's fixture: the lower module calls up into the
 *    higher one and reads its variable, which the check finds; the
 *    higher module's inline function and template it uses are copies of
 *    its own.
 */
#include "low/low.h"

#include "high/high.h"

int
Low_Base(void)
{
   return 42;
}

int
Low_Sum(int x)
{
   return High_Answer(x) + highCalls + High_Twice(x) + High_Max(x, 3);
}
