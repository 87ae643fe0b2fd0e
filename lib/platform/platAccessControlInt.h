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

/*
 * A descriptor's owner, group and DACL (those it has) in Windows'
 * self-relative binary form; false when one of them is malformed.
 */
bool PlatAccessToSelfRelative(const PlatSecurityDescriptor *sd, std::vector<uint8_t> *out);

/*
 * A self-relative descriptor of PlatAccessToSelfRelative with the parts
 * that information names (owner, group, DACL) taken from sd instead;
 * old may be empty (a descriptor without any part). False when sd lacks
 * a part it is to give or one is malformed.
 */
bool PlatAccessMergeSelfRelative(const std::vector<uint8_t> &old, uint32_t information,
                                 const PlatSecurityDescriptor *sd, std::vector<uint8_t> *out);

/*
 * Whether the process's own token is granted every right of desired by
 * a self-relative descriptor's DACL (no DACL grants everything).
 */
bool PlatAccessProcessMayAccess(const std::vector<uint8_t> &selfRelative, uint32_t desired,
                                const PlatGenericMapping *mapping);
