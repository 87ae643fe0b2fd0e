/*
 * guestVar.h --
 *
 *    Guest-visible variables: named texts that the guest reads and writes
 *    through its requests. Names carry the prefix GUESTVAR_PREFIX; the rest
 *    is neither empty nor holds a '/'. Values must be valid UTF-8, and all
 *    names and values together stay within GUESTVAR_TOTAL_MAX bytes. Kept
 *    in memory for the life of the process.
 */
#pragma once

#include <cstddef>

#define GUESTVAR_PREFIX "guestvar."

enum {
   GUESTVAR_TOTAL_MAX = 64 * 1024,
};

/* Statuses. */
enum {
   GUESTVAR_OK = 0,
   GUESTVAR_TOO_LARGE = 1,
   GUESTVAR_BAD_NAME = 2,
   GUESTVAR_BAD_VALUE = 3,
   GUESTVAR_NOT_SET = 4,
   GUESTVAR_STORE_FAILED = 5,
};

/* 0 found (*value malloc'ed, the caller frees it), 2 no prefix, 4 not set. */
int GuestVar_Get(const char *fullName, char **value, size_t *length);

/* 0 stored, 1 over the total size, 2 invalid name, 3 value not valid text. */
int GuestVar_Set(const char *fullName, const char *value);

/* A constant text for status. */
void GuestVar_StatusText(int status, const char **text, size_t *length);

/* Forgets every variable. */
void GuestVar_Clear(void);
