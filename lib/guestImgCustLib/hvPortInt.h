/*
 * hvPortInt.h --
 *
 *    Inside the channel library: the port bridge's backend.
 */
#pragma once

#include "guestImgCustLib/hvPort.h"

/*
 * The backend that carries each access to the bridge socket at path
 * (connected on first use and kept for the process). A connection that
 * cannot be made or breaks fails every access from then on.
 */
const HvPortBackend *HvPortBridgeBackend(const char *path);
