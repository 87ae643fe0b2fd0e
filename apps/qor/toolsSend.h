/*
 * toolsSend.h --
 *
 *    The host-to-guest senders as the rest of the VM process includes
 *    them (the guest tools service's qor/tools/toolsSend.h).
 */
#pragma once

#include "qor/tools/toolsSend.h"
