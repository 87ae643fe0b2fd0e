/*
 * guestOS.h --
 *
 *    The table of guest operating systems a virtual machine's
 *    configuration names in its "guestOS" key: each identifier's number,
 *    and the guest groups that other code tests numbers against.
 */
#pragma once

/* The number of a guest identifier (compared without case); -1 for NULL or an unknown text. */
int GuestOS_GetNumber(const char *guestOS);

/* True for the numbers of the guest group 31 to 36 (the newest desktop and server Windows). */
bool GuestOS_IsInGroup(int number);
