/*
 * sound.h --
 *
 *    The sound device's notifications from the VM process's threads. The
 *    device is not built yet: the notifications have nothing to do.
 */
#pragma once

/* A user-interface thread started: (2, 1) from the mks thread. */
void Sound_OnThreadStart(int thread, int kind);
