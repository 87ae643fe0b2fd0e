/*
 * uiLocal.h --
 *
 *    What the VM process core tells about a user interface inside the
 *    process and about waiting: no user interface runs in the process (the
 *    messages go to VMDB clients), so none is active or busy, and the
 *    machine can always wait.
 */
#pragma once

/* Whether a user interface runs inside the process. */
bool UiLocal_IsActive(void);
/* Marks the in-process user interface busy (true) or idle around message work. */
void UiLocal_SetBusy(bool busy);
/* Whether the machine is in a state that can wait for a client's answer. */
bool Main_CanWait(void);
