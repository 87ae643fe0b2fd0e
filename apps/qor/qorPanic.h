/*
 * qorPanic.h --
 *
 *    The VM process's fatal-error path (see qorPanic.cpp).
 */
#pragma once

/* Makes every Panic of the process run the VM process's own sequence. */
void Main_InstallPanic(void);

/* Whether a panic has begun. */
bool Main_IsPanicking(void);
