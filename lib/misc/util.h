/*
 * util.h --
 *
 *    Small services of the base library that its callers outside it
 *    (separately built libraries among them) reach by name.
 */
#pragma once

/* Frees a string or block the base library returned (free(); NULL is accepted). */
void Util_Free(void *pointer);
