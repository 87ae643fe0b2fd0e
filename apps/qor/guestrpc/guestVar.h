/*
 * guestVar.h --
 *
 *    Guest variables: named texts that the guest and host-side clients
 *    exchange. A variable's configuration name is GUESTVAR_PREFIX and its
 *    own name (not empty, no '/'); its value is valid UTF-8 text. They live
 *    in configuration layer 1 (so they go with the configuration, never
 *    into its file) within a total size limit (the setting
 *    GUESTVAR_SETTING_LIMIT; a variable counts its configuration name, its
 *    value and 2). Each is mirrored into the VM's VMDB tree as the element
 *    "#<own name>" of GUESTVAR_VMDB_PATH, and a client's change of an
 *    element flows back into the configuration for a variable that exists.
 *
 *    Threads: the main thread (the poll loop delivers the VMDB changes).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "qor/guestrpc/guestChanConsts.h"

/* What a set of one variable against the default limit must stay within. */
enum {
   GUESTVAR_TOTAL_MAX = GUESTVAR_DEFAULT_LIMIT,
};

/* Result codes. */
enum {
   GUESTVAR_OK = 0,
   GUESTVAR_TOO_LARGE = 1,
   GUESTVAR_BAD_NAME = 2,
   GUESTVAR_BAD_VALUE = 3,
   GUESTVAR_NOT_SET = 4,
   GUESTVAR_STORE_FAILED = 5,
};

/*
 * The process's start: reads the limit, counts the variables of the
 * configuration file into the total and opens the VMDB mirror with its
 * change callback. False (logged) when VMDB refuses. GuestVar_Exit closes
 * the mirror and returns to the default limit; the variables stay in the
 * configuration.
 */
bool GuestVar_Init(void);
void GuestVar_Exit(void);

/* 0 found (*value malloc'ed, the caller frees it), 2 no prefix, 4 not set. */
int GuestVar_Get(const char *fullName, char **value, size_t *length);

/*
 * 0 stored, 1 the total would pass the limit, 2 invalid name, 3 value not
 * valid text, 5 the VMDB mirror could not be written. Before GuestVar_Init
 * (or after GuestVar_Exit) the variable is stored without a mirror.
 */
int GuestVar_Set(const char *fullName, const char *value);

/* The constant reply text of a result code ("" for 0). */
void GuestVar_ResultText(int status, const char **text, size_t *length);

/* The total size of all variables, as the limit counts it. */
size_t GuestVar_TotalSize(void);

/* Forgets every variable of the configuration and the total. */
void GuestVar_Clear(void);

/*
 * Rewrites the whole VMDB mirror (every variable of the configuration as
 * the element "#<own name>" of GUESTVAR_VMDB_PATH below the VM root) in
 * one transaction; 0 or a VMDB status (logged). guestVarPublish.cpp.
 */
int32_t GuestVar_PublishAll(void);
