/*
 * high.cpp --
 *
 *    The symbol check's fixture: the higher module calls the lower one,
 *    as the layers allow.
 */
#include "high/high.h"

#include "low/low.h"

int highCalls;

int
High_Answer(int question)
{
   highCalls++;
   return High_Max(question, Low_Base());
}
