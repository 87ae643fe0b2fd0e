/*
 * platAccessControlInt.h --
 *
 *    Tokens for the platform layer's other facilities: a logon makes the
 *    token of the account it checked.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platAccessControl.h"

/*
 * A new primary token of uid holding gids (its primary group first),
 * with the given access; an administrator when uid is root or a member
 * of the administrators' group (platform/platSecurity.h).
 */
PlatToken *PlatAccessNewUserToken(uint32_t uid, const std::vector<uint32_t> &gids,
                                  uint32_t access);
