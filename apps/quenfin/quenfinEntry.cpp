/*
 * quenfinEntry.cpp --
 *
 *    The program quenfin: the guest finalization tool.
 */
#include "quenfin/quenfin.h"

int
main(int argc, char **argv)
{
   return Quenfin_Main(argc, argv);
}
