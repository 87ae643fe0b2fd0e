/*
 * high.h --
 *
 *    The symbol check's fixture: the higher of two modules. Its inline
 *    function and its template are compiled into each caller's object.
 */
#pragma once

int High_Answer(int question);
extern int highCalls;

inline int
High_Twice(int x)
{
   return 2 * x;
}

template <typename T>
T
High_Max(T a, T b)
{
   return a < b ? b : a;
}
