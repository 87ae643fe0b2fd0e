/*
 * nvramImage.h --
 *
 *    The NVRAM store's power-on step: first the built-in image that a new
 *    machine's file is seeded from (every record the platform devices
 *    read, each as the device has it when new: the CMOS layout version 4,
 *    the clock's three banks, the firmware's erased flash and its erased
 *    store), and the firmware's CMOS layout lists, so that a store of an
 *    older layout is upgraded; then the store itself (NvramStore_Init).
 *
 *    Main thread, at power-on.
 */
#pragma once

#include <cstdint>
#include <vector>

/* The image's bytes: the store's header, then its records back to back. */
std::vector<uint8_t> NvramImage_Build(void);
/* Installs the image (once per process) and the layout lists, then opens the store. */
bool NvramImage_PowerOn(void);
