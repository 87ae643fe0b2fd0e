/*
 * policyUsb.h --
 *
 *    Whether the managed-VM policy lets a USB device connect to the
 *    running machine, asked with the device's two keys and its family
 *    bits. Without policy state (an unmanaged machine, or before the
 *    policy's power-on has run) every device is allowed.
 */
#pragma once

#include <cstdint>

bool PolicyEnforce_UsbAllowed(uint32_t key1, uint32_t key2, uint32_t families);

/* Tests: a decision in place of the policy's (NULL: the built-in one). */
typedef bool (*PolicyUsbDecisionFn)(uint32_t key1, uint32_t key2, uint32_t families);
PolicyUsbDecisionFn PolicyEnforce_SetUsbDecision(PolicyUsbDecisionFn fn);
