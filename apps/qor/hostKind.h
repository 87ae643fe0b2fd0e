/*
 * hostKind.h --
 *
 *    The kind of host the VM process runs on, as the core classifies it
 *    for the modules that scale their timing to it (the USB poll timer's
 *    maximum interval). 0 is an ordinary host; kinds 1 and 2 are the two
 *    slower kinds. Set once at start-up (tests set it).
 */
#pragma once

enum { MAIN_HOST_KIND_OTHER = 0, MAIN_HOST_KIND_1 = 1, MAIN_HOST_KIND_2 = 2 };

int Main_GetHostKind(void);
void Main_SetHostKind(int kind);
