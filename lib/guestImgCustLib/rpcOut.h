/*
 * rpcOut.h --
 *
 *    One text request of the RPCI protocol over a message channel of its
 *    own: opened, one send, one receive, closed. The host's answer begins
 *    "1 " (success) or "0 " (failure), then the result or an error text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { RPCOUT_PROTOCOL = 0x49435052 };   // "RPCI"

/*
 * Sends request (length bytes, zero bytes allowed) and answers whether the
 * host said "1 ". When reply is given it receives a new NUL-terminated
 * text freed with free: the host's text after the prefix, or one of the
 * "RpcOut: ..." error texts (NULL when the copy could not be had or the
 * host did not confirm the close); *replyLength (when given) its length.
 */
bool RpcOut_Request(const void *request, size_t length, char **reply, size_t *replyLength);
