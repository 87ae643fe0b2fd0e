/*
 * low.h --
 *
 *    The symbol check's fixture: the lower of two modules.
 */
#pragma once

int Low_Base(void);
int Low_Sum(int x);
