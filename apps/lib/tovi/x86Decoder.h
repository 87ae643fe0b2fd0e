/*
 * x86Decoder.h --
 *
 *    A table-driven decoder of one x86 instruction at a time, in 16-, 32-
 *    or 64-bit mode. It tells the entry-point patcher what it must know
 *    of the first instructions of a function: each one's exact length,
 *    whether it is a CALL, a JMP or a RET, and whether it transfers
 *    control in any other way. It measures; it does not disassemble
 *    operands into text.
 *
 *    The decoder keeps no state between calls; a failure leaves nothing
 *    behind.
 */

#pragma once

#include <cstdint>

/* Decoder_Decode's results. */
constexpr int DECODER_OK = -1;
constexpr int DECODER_INVALID = 6;        /* undefined opcode, bad prefix or register */
constexpr int DECODER_TOO_LONG = 13;      /* more than 15 bytes */
constexpr int DECODER_FETCH_FAILED = 14;  /* the instruction runs past the caller's limit */

constexpr int DECODER_MODE_16 = 2;
constexpr int DECODER_MODE_32 = 4;
constexpr int DECODER_MODE_64 = 8;

constexpr uint32_t DECODER_MAX_LENGTH = 15;

/*
 * Mnemonics. Only the instructions that move the instruction pointer are
 * told apart; every other defined instruction is DECODER_MNEM_OTHER.
 */
enum DecoderMnemonic : uint16_t {
   DECODER_MNEM_INVALID = 0,
   DECODER_MNEM_OTHER,
   DECODER_MNEM_CALL,       /* near and far, direct and indirect */
   DECODER_MNEM_JMP,        /* near and far, direct and indirect */
   DECODER_MNEM_RET,        /* near return */
   DECODER_MNEM_RETF,
   DECODER_MNEM_IRET,
   DECODER_MNEM_JCC,
   DECODER_MNEM_LOOP,       /* LOOPNE, LOOPE, LOOP, JCXZ/JECXZ/JRCXZ */
   DECODER_MNEM_INT3,
   DECODER_MNEM_INT,
   DECODER_MNEM_INTO,
   DECODER_MNEM_INT1,
   DECODER_MNEM_SYSCALL,
   DECODER_MNEM_SYSRET,
   DECODER_MNEM_SYSENTER,
   DECODER_MNEM_SYSEXIT,
   DECODER_MNEM_XBEGIN,
};

enum DecoderOperandKind : uint8_t {
   DECODER_OPND_NONE = 0,
   DECODER_OPND_REGISTER,
   DECODER_OPND_MEMORY,
   DECODER_OPND_IMMEDIATE,
   DECODER_OPND_RELATIVE,
   DECODER_OPND_STACK,
   DECODER_OPND_COUNT_REGISTER,
   DECODER_OPND_IP,           /* near branches, calls and returns */
   DECODER_OPND_FAR_CODE,     /* far calls, jumps and returns */
   DECODER_OPND_GATE,         /* interrupt or system-call gate */
};

/* Prefix flags of DecodedInstr::prefixes. */
enum : uint32_t {
   DECODER_PFX_ES = 1u << 0,
   DECODER_PFX_CS = 1u << 1,
   DECODER_PFX_SS = 1u << 2,
   DECODER_PFX_DS = 1u << 3,
   DECODER_PFX_FS = 1u << 4,
   DECODER_PFX_GS = 1u << 5,
   DECODER_PFX_OPSIZE = 1u << 6,    /* 0x66 */
   DECODER_PFX_ADDRSIZE = 1u << 7,  /* 0x67 */
   DECODER_PFX_LOCK = 1u << 8,
   DECODER_PFX_REPNE = 1u << 9,     /* 0xF2 */
   DECODER_PFX_REP = 1u << 10,      /* 0xF3 */
   DECODER_PFX_REX = 1u << 11,
   DECODER_PFX_SEGMENTS = 0x3f,
};

enum DecoderMap : uint8_t {
   DECODER_MAP_ONE_BYTE = 0,
   DECODER_MAP_0F,
   DECODER_MAP_0F38,
   DECODER_MAP_0F3A,
};

struct DecodedInstr {
   uint64_t address;
   uint32_t length;
   uint32_t prefixes;           /* DECODER_PFX_* */
   uint8_t rex;                 /* the REX byte in force (64-bit mode), else 0 */
   uint8_t mandatoryPrefix;     /* 0x66, 0xF2 or 0xF3 taken by the opcode, else 0 */
   uint8_t operandSize;         /* 16, 32 or 64 */
   uint8_t addressSize;         /* 16, 32 or 64 */
   bool hasModrm;
   bool hasSib;
   uint8_t opcode;              /* the first opcode byte (0x0F for the escaped maps) */
   DecoderMap map;
   uint8_t lastOpcode;          /* the last opcode byte of a multi-byte opcode */
   uint8_t modrm;
   uint8_t sib;
   uint8_t dispSize;            /* 0, 1, 2 or 4 */
   int64_t disp;
   uint8_t immSize;             /* total immediate bytes, 0 to 8 */
   uint64_t imm;                /* the first immediate (sign-extended for relative ones) */
   uint64_t imm2;               /* the second immediate of ENTER and far pointers (selector) */
   DecoderMnemonic mnemonic;
   DecoderOperandKind operands[3];
};

/* Completes the tables once; always TRUE. Decoder_Decode calls it itself. */
bool Decoder_Init();

/*
 * Decodes the instruction whose bytes start at `code`, at most `limit`
 * of them readable, at virtual address *address. On success (DECODER_OK)
 * *out describes it and *address is advanced by its length (wrapping at
 * 32 bits outside 64-bit mode); on failure *address is unchanged.
 */
int Decoder_Decode(int mode, const uint8_t *code, uint64_t *address, uint32_t limit,
                   DecodedInstr *out);

/* Whether one of the instruction's operands moves the instruction pointer. */
bool Decoder_TransfersControl(const DecodedInstr &instr);

/*
 * For the patcher: the length of the 32-bit instruction at `code` (0 on
 * any failure), with its mnemonic, whether that is JMP, and its operand
 * kinds.
 */
uint32_t Decoder_Measure32(const uint8_t *code, uint32_t address, bool *isJump,
                           DecoderMnemonic *mnemonic, DecoderOperandKind operands[3]);
