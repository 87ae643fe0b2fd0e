/*
 * guestCmdInt.h --
 *
 *    What the guest message module's files share: the note to the
 *    execution recorder that an answer slot changed.
 */
#pragma once

/* Tells the execution recorder that channel's answer slot changed, while recording. */
void GuestCmdNoteSlotChanged(int channel);
