/*
 * guestOS.cpp --
 *
 *    The guest operating system table: identifiers in number order.
 *    Numbers are stored in configurations and compared by other code, so
 *    entries are only ever appended.
 */
#include "misc/guestOS.h"

#include <strings.h>

static const char *const kGuestOSNames[] = {
   "other",               /*  0 */
   "dos",                 /*  1 */
   "win31",               /*  2 */
   "win95",               /*  3 */
   "win98",               /*  4 */
   "winme",               /*  5 */
   "winnt",               /*  6 */
   "win2000pro",          /*  7 */
   "win2000serv",         /*  8 */
   "win2000advserv",      /*  9 */
   "winxphome",           /* 10 */
   "winxppro",            /* 11 */
   "winxppro-64",         /* 12 */
   "winnetweb",           /* 13 */
   "winnetstandard",      /* 14 */
   "winnetenterprise",    /* 15 */
   "winnetdatacenter",    /* 16 */
   "winnetbusiness",      /* 17 */
   "winnetstandard-64",   /* 18 */
   "winnetenterprise-64", /* 19 */
   "winnetdatacenter-64", /* 20 */
   "os2",                 /* 21 */
   "netware5",            /* 22 */
   "netware6",            /* 23 */
   "solaris10",           /* 24 */
   "solaris10-64",        /* 25 */
   "freebsd",             /* 26 */
   "freebsd-64",          /* 27 */
   "other24xlinux",       /* 28 */
   "other26xlinux",       /* 29 */
   "otherlinux",          /* 30 */
   "longhorn",            /* 31 */
   "longhorn-64",         /* 32 */
   "winvista",            /* 33 */
   "winvista-64",         /* 34 */
   "windows7",            /* 35 */
   "windows7-64",         /* 36 */
   "otherlinux-64",       /* 37 */
   "other-64",            /* 38 */
   "darwin",              /* 39 */
   "darwin-64",           /* 40 */
};

enum { GUESTOS_GROUP_FIRST = 31, GUESTOS_GROUP_LAST = 36 };

int
GuestOS_GetNumber(const char *guestOS)
{
   if (guestOS == nullptr) {
      return -1;
   }
   for (int i = 0; i < (int)(sizeof kGuestOSNames / sizeof kGuestOSNames[0]); i++) {
      if (strcasecmp(kGuestOSNames[i], guestOS) == 0) {
         return i;
      }
   }
   return -1;
}

bool
GuestOS_IsInGroup(int number)
{
   return number >= GUESTOS_GROUP_FIRST && number <= GUESTOS_GROUP_LAST;
}
