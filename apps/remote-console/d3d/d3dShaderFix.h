/*
 * d3dShaderFix.h --
 *
 *    Check and repair of the guest's Direct3D 9 shader bytecode before the
 *    device sees it: the instruction walk with each opcode's parameters,
 *    the bits a token may carry in the shader's version, and the raise of
 *    version 2.0 shaders that use more than 2.0 allows to 2.1.
 *
 *    Tokens: the version token (minor in bits 0-7, major in 8-15, 0xFFFF
 *    pixel or 0xFFFE vertex in 16-31), instructions (opcode in bits 0-15),
 *    comments (opcode 0xFFFE, length in tokens in 16-31), the end token
 *    0x0000FFFF. Every read is bounded by the token count.
 */
#pragma once

#include <cstdint>

/*
 * A repaired copy of tokens (free *out with free) with as many tokens;
 * false (nothing allocated) for an empty stream or one whose instruction
 * or comment runs past the count.
 */
bool ShaderFix(const uint32_t *tokens, uint32_t count, uint32_t **out, uint32_t *outCount);
/* Raises a version 2.0 token to 2.1; true when it did. */
bool Shader_UpgradePs20(uint32_t *version);
