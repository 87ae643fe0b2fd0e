/*
 * devStatusVmdb.h --
 *
 *    The device status entries in the VM's VMDB tree: "led/dev/#<id>/"
 *    with "key" (the entry's text), "type" (its kind as an index of the
 *    schema's type list) and "state" ("off", "on", "disconnected"). Without
 *    a VMDB tree nothing is written.
 */
#pragma once

#include <cstdint>

void DevStatus_Publish(uint32_t id, const char *text, int kind);
void DevStatus_Unpublish(uint32_t id);
void DevStatus_PublishState(uint32_t id, int state);
