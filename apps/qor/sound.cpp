/*
 * sound.cpp --
 *
 *    The sound device's thread notifications in their least form (see
 *    sound.h).
 */
#include "qor/sound.h"

void
Sound_OnThreadStart(int thread, int kind)
{
   (void)thread;
   (void)kind;
}
