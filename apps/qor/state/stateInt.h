/*
 * stateInt.h --
 *
 *    Shared inside the checkpoint and start-up code only.
 */
#pragma once

/*
 * Sets one value at path of the machine's VMDB subtree (text, or the
 * boolean when text is NULL); a failure is logged with what and the VMDB
 * error text. True on success.
 */
bool StateVmdbSet(const char *what, const char *path, const char *text, bool flag);

/* Sends the guest's resume notice through the installed sender (Checkpoint_SetResumeNotice). */
void CheckpointSendResumeNotice(void);
