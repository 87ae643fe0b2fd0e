/*
 * policyUsb.cpp --
 *
 *    The USB device decision of the managed-VM policy (policyUsb.h). The
 *    running machine keeps no policy state yet, so the built-in decision
 *    allows every device; a decision installed in its place answers
 *    instead.
 */
#include "qor/policyUsb.h"

namespace {
PolicyUsbDecisionFn decision;
}

bool
PolicyEnforce_UsbAllowed(uint32_t key1, uint32_t key2, uint32_t families)
{
   return decision == nullptr || decision(key1, key2, families);
}

PolicyUsbDecisionFn
PolicyEnforce_SetUsbDecision(PolicyUsbDecisionFn fn)
{
   PolicyUsbDecisionFn old = decision;
   decision = fn;
   return old;
}
