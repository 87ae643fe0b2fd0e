/*
 * hvPortInt.h --
 *
 *    Inside the channel library: the port bridge's backend.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "guestImgCustLib/hvPort.h"

/*
 * The backend that carries each access to the bridge socket at path
 * (connected on first use and kept for the process). A connection that
 * cannot be made or breaks fails every access from then on.
 */
const HvPortBackend *HvPortBridgeBackend(const char *path);

/* Reads all of n bytes from a stream socket (going on after EINTR); false on an error or an early end. */
bool HvPortBridge_ReadAll(int fd, uint8_t *p, size_t n);
