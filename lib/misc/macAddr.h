/*
 * macAddr.h --
 *
 *    The text form of an Ethernet address as the VM process reads a
 *    configured one: six hexadecimal byte values (one or two digits, each
 *    at most 255) separated by ':' or '-', nothing after the last.
 */
#pragma once

#include <cstdint>

/* True when text is such an address; its bytes in mac. */
bool MacAddr_Parse(const char *text, uint8_t mac[6]);
