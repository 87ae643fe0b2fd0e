/*
 * startup.h --
 *
 *    The small pieces the VM process runs while it starts: whether it may
 *    run by itself or must start again through the authorization service,
 *    the start-up question and log lines, the logging set-up, the lock
 *    around a panic, and the device presence by virtual hardware version.
 */
#pragma once

/*
 * Whether the device setting name is on: its boolean value when it is
 * set, else what the virtual hardware's device table says for the
 * configured hardware version.
 */
bool Config_IsDevicePresent(const char *name);
/* Whether the configured virtual hardware version (default 1) is version. */
bool Config_IsHWVersion(int version);
