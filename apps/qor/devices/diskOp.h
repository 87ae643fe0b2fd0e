/*
 * diskOp.h --
 *
 *    The platform devices' disk-operation entry: an operation on the disk
 *    at a bus position of the running machine, named by bus word,
 *    controller and unit. No device kind of this machine carries such an
 *    operation: the disk layer answers "not supported" and the completion
 *    is called at once. Main thread.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"

/* The completion: the disk library's error and whether the operation ran to its end. */
typedef void (*DiskOpDoneFn)(void *data, DiskLibError error, bool finished);

/* Asks for the operation (value1, value2) on "<bus><controller>:<unit>"; done is called once. */
void DiskOp_Request(const char *busName, int controller, int unit, uint32_t value1,
                    uint32_t value2, DiskOpDoneFn done, void *data);
