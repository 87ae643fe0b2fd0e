/*
 * vmcfgDes.h --
 *
 *    The DES encryption key schedule that the remote display keeps in a
 *    configuration in place of its password: 16 round subkeys of the
 *    standard schedule, packed two 32-bit words per round. Each word
 *    holds four of the round's eight 6-bit groups (S-box inputs), the
 *    first word groups 1, 3, 5, 7 and the second 2, 4, 6, 8, from the
 *    most significant byte down, each in the low six bits of its byte.
 *    Key bytes enter most significant bit first (the standard order).
 *
 *    The schedule is reversible to the password's first eight bytes;
 *    callers wipe every buffer that held it.
 */
#pragma once

#include <cstdint>

enum { VMCFG_DES_SCHEDULE_WORDS = 32 };

/* Packs the 16 raw 48-bit round subkeys (low bits of each entry) into schedule. */
void VmCfg_DesCookKey(const uint64_t raw[16], uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS]);

/* The packed schedule of an 8-byte key; direction 0 encrypts, 1 decrypts (rounds reversed). */
void VmCfg_DesKeySetup(const uint8_t key[8], int direction,
                       uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS]);

/*
 * One 8-byte block encrypted (DES, ECB) with a schedule of
 * VmCfg_DesKeySetup: direction 0's schedule encrypts, direction 1's
 * decrypts. in and out may be the same buffer.
 */
void VmCfg_DesEncryptBlock(const uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS], const uint8_t in[8],
                           uint8_t out[8]);

/*
 * The remote display's key setting of a password: the Base64 text of
 * the schedule of its first eight bytes (zero padded), each byte's bits
 * reversed as RFB viewers key DES. A new string (free), NULL when memory
 * runs out.
 */
char *VmCfg_RemoteDisplayKeyText(const char *password);
