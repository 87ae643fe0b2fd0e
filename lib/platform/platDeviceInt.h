/*
 * platDeviceInt.h --
 *
 *    Between the device facility and the platform's built-in stand-in
 *    driver: the stand-in's handler for a device name, if it has one.
 */
#pragma once

#include "platform/platDevice.h"

/* The built-in stand-in for the device file name (lower-cased), or false. */
bool PlatDriverStandIn_Find(const char *fileName, PlatDeviceHandler *handler, void **data);
