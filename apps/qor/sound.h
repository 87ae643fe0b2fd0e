/*
 * sound.h --
 *
 *    The sound device's notifications from the VM process's threads. The
 *    sound device (qor/devices/audio/soundDevice.h) keeps no state per
 *    thread, so a notification does nothing.
 */
#pragma once

/* A user-interface thread started: (2, 1) from the mks thread. */
void Sound_OnThreadStart(int thread, int kind);
