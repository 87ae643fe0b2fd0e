/*
 * vmValue.h --
 *
 *    Named run-time values of the VM: small texts that the user interface
 *    and the guest's tools change while the machine runs (the host option
 *    values the guest channel reads and sets). A value starts as the
 *    configuration's setting of that name and is replaced by VmValue_Set
 *    for the rest of the process's life; VmValue_Refresh forgets a value
 *    set at run time so that the configuration's is read again.
 *
 *    The table is process-wide and guarded by its own mutex.
 */
#pragma once

/* A newly allocated copy of the value (free), NULL when the name has none. */
char *VmValue_Get(const char *name);
/* Re-reads the value from the configuration at the next VmValue_Get. */
void VmValue_Refresh(const char *name);
/* Sets the value (NULL: none) and logs the change. */
void VmValue_Set(const char *name, const char *text);
/* Forgets every run-time value (power-off; tests). */
void VmValue_ResetAll(void);
