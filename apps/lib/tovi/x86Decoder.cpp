/*
 * x86Decoder.cpp --
 *
 *    The x86 instruction decoder (see x86Decoder.h). The one-byte and
 *    0x0F opcode maps are written below as rows of one letter per opcode
 *    that says what follows the opcode byte; groups (the forms chosen by
 *    ModRM.reg), the lockable and memory-only forms and the instruction
 *    classes the patcher asks about are short lists beside them.
 *
 *    Letters of the maps:
 *       P  prefix                 E  escape to the next map
 *       N  nothing follows        M  ModRM
 *       b  1-byte immediate       w  2-byte immediate
 *       z  immediate of the operand size, at most 4 bytes
 *       v  immediate of the operand size, 8 bytes with REX.W
 *       o  memory offset of the address size
 *       f  far pointer (offset of the operand size, selector)
 *       e  a word and a byte (ENTER)
 *       r  1-byte relative      R  relative of the operand size (4 in 64-bit mode)
 *       B  ModRM, 1-byte immediate      Z  ModRM, immediate of the operand size
 *       G  ModRM, the group decides the rest
 *       .  undefined
 */

#include "lib/tovi/x86Decoder.h"

#include <array>
#include <cstring>

namespace {

/* Rows of 16 opcodes, 0x00 to 0xF0. */
constexpr char kOneByteMap[] =
   "MMMMbzNNMMMMbzNE"   /* 00 */
   "MMMMbzNNMMMMbzNN"   /* 10 */
   "MMMMbzPNMMMMbzPN"   /* 20 */
   "MMMMbzPNMMMMbzPN"   /* 30 */
   "NNNNNNNNNNNNNNNN"   /* 40 */
   "NNNNNNNNNNNNNNNN"   /* 50 */
   "NNMMPPPPzZbBNNNN"   /* 60 */
   "rrrrrrrrrrrrrrrr"   /* 70 */
   "BZBBMMMMMMMMMMMG"   /* 80 */
   "NNNNNNNNNNfNNNNN"   /* 90 */
   "ooooNNNNbzNNNNNN"   /* A0 */
   "bbbbbbbbvvvvvvvv"   /* B0 */
   "BBwNMMGGeNwNNbNN"   /* C0 */
   "MMMMbb.NMMMMMMMM"   /* D0 */
   "rrrrbbbbRRfrNNNN"   /* E0 */
   "PNPPNNGGNNNNNNGG";  /* F0 */

constexpr char kTwoByteMap[] =
   "GGMM.NNNNN...MNB"   /* 00 */
   "MMMMMMMMMMMMMMMM"   /* 10 */
   "MMMM....MMMMMMMM"   /* 20 */
   "NNNNNN.NE.E....."   /* 30 */
   "MMMMMMMMMMMMMMMM"   /* 40 */
   "MMMMMMMMMMMMMMMM"   /* 50 */
   "MMMMMMMMMMMMMMMM"   /* 60 */
   "BGGGMMMNMM..MMMM"   /* 70 */
   "RRRRRRRRRRRRRRRR"   /* 80 */
   "MMMMMMMMMMMMMMMM"   /* 90 */
   "NNNMBM..NNNMBMMM"   /* A0 */
   "MMMMMMMMM.GMMMMM"   /* B0 */
   "MMBMBBBGNNNNNNNN"   /* C0 */
   "MMMMMMMMMMMMMMMM"   /* D0 */
   "MMMMMMMMMMMMMMMM"   /* E0 */
   "MMMMMMMMMMMMMMM.";  /* F0 */

static_assert(sizeof kOneByteMap == 257 && sizeof kTwoByteMap == 257);

/* The defined opcodes of the three-byte maps (all take a ModRM; 0x0F 0x3A ones an imm8). */
constexpr uint8_t k0F38Defined[] = {
   0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x10, 0x14, 0x15,
   0x17, 0x1c, 0x1d, 0x1e, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x28, 0x29, 0x2a, 0x2b, 0x30,
   0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40,
   0x41, 0x80, 0x81, 0x82, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xcf, 0xdb, 0xdc, 0xdd, 0xde,
   0xdf, 0xf0, 0xf1, 0xf5, 0xf6, 0xf8, 0xf9,
};
constexpr uint8_t k0F3ADefined[] = {
   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x14, 0x15, 0x16, 0x17, 0x20, 0x21, 0x22,
   0x40, 0x41, 0x42, 0x44, 0x60, 0x61, 0x62, 0x63, 0xcc, 0xce, 0xcf, 0xdf,
};
/* The immediate bytes that name a 3DNow! instruction of 0x0F 0x0F. */
constexpr uint8_t k3DNowSuffixes[] = {
   0x0c, 0x0d, 0x1c, 0x1d, 0x8a, 0x8e, 0x90, 0x94, 0x96, 0x97, 0x9a, 0x9e,
   0xa0, 0xa4, 0xa6, 0xa7, 0xaa, 0xae, 0xb0, 0xb4, 0xb6, 0xb7, 0xbb, 0xbf,
};
/* One-byte opcodes that do not exist in 64-bit mode (0xC4, 0xC5 and 0x62 there begin vector forms). */
constexpr uint8_t kInvalidIn64[] = {
   0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f, 0x37, 0x3f, 0x60,
   0x61, 0x62, 0x82, 0x9a, 0xc4, 0xc5, 0xce, 0xd4, 0xd5, 0xd6, 0xea,
};
/* Opcodes that take LOCK (with a memory operand); the groups' own are decided in GroupForm. */
constexpr uint8_t kLockableOneByte[] = {
   0x00, 0x01, 0x08, 0x09, 0x10, 0x11, 0x18, 0x19, 0x20, 0x21, 0x28, 0x29, 0x30, 0x31, 0x86, 0x87,
};
constexpr uint8_t kLockable0F[] = {0xab, 0xb0, 0xb1, 0xb3, 0xbb, 0xc0, 0xc1};
/* Forms whose ModRM must name memory. */
constexpr uint8_t kMemoryOnlyOneByte[] = {0x62, 0x8d, 0xc4, 0xc5};
constexpr uint8_t kMemoryOnly0F[] = {0x13, 0x17, 0x2b, 0xb2, 0xb4, 0xb5, 0xc3, 0xe7};

/*
 * The flag tables, completed once by Decoder_Init from the lists above:
 * bit 0 undefined in 64-bit mode, bit 1 lockable, bit 2 memory only,
 * bit 3 defined (three-byte maps and 3DNow! suffixes).
 */
enum : uint8_t { F_INVALID64 = 1, F_LOCKABLE = 2, F_MEMONLY = 4, F_DEFINED = 8 };
std::array<uint8_t, 256> gOneByteFlags;
std::array<uint8_t, 256> gTwoByteFlags;
std::array<uint8_t, 256> g0F38Flags;
std::array<uint8_t, 256> g0F3AFlags;
std::array<uint8_t, 256> g3DNowFlags;

template <size_t N>
void
OrFlags(std::array<uint8_t, 256> &table, const uint8_t (&list)[N], uint8_t flag)
{
   for (uint8_t op : list) {
      table[op] |= flag;
   }
}

/* What a group opcode is for one ModRM. */
struct GroupForm {
   bool valid;
   char imm;            /* a map letter for the immediate: 'N', 'b', 'z', 'R' */
   bool lockable;
   bool memoryOnly;
   bool registerOnly;
   DecoderMnemonic mnemonic;
};

GroupForm
GroupFormFor(DecoderMap map, uint8_t op, uint8_t modrm)
{
   uint8_t mod = modrm >> 6, reg = (modrm >> 3) & 7;
   GroupForm g{true, 'N', false, false, false, DECODER_MNEM_OTHER};
   if (map == DECODER_MAP_ONE_BYTE) {
      switch (op) {
      case 0x8f:                                  /* POP r/m */
         g.valid = reg == 0;
         break;
      case 0xc6:
      case 0xc7:                                  /* MOV r/m, imm; XABORT; XBEGIN */
         if (reg == 0) {
            g.imm = op == 0xc6 ? 'b' : 'z';
         } else if (modrm == 0xf8) {
            g.imm = op == 0xc6 ? 'b' : 'R';
            g.mnemonic = op == 0xc6 ? DECODER_MNEM_OTHER : DECODER_MNEM_XBEGIN;
         } else {
            g.valid = false;
         }
         break;
      case 0xf6:
      case 0xf7:                                  /* TEST, NOT, NEG, MUL, IMUL, DIV, IDIV */
         if (reg <= 1) {
            g.imm = op == 0xf6 ? 'b' : 'z';
         }
         g.lockable = reg == 2 || reg == 3;
         break;
      case 0xfe:                                  /* INC, DEC r/m8 */
         g.valid = reg <= 1;
         g.lockable = true;
         break;
      case 0xff:
         g.valid = reg != 7;
         g.lockable = reg <= 1;
         g.memoryOnly = reg == 3 || reg == 5;
         if (reg == 2 || reg == 3) {
            g.mnemonic = DECODER_MNEM_CALL;
         } else if (reg == 4 || reg == 5) {
            g.mnemonic = DECODER_MNEM_JMP;
         }
         break;
      default:
         break;
      }
      return g;
   }
   switch (op) {
   case 0x00:                                     /* SLDT ... VERW */
      g.valid = reg <= 5;
      break;
   case 0x71:
   case 0x72:                                     /* packed shifts by an immediate */
      g.valid = mod == 3 && (reg == 2 || reg == 4 || reg == 6);
      g.imm = 'b';
      break;
   case 0x73:
      g.valid = mod == 3 && (reg == 2 || reg == 3 || reg == 6 || reg == 7);
      g.imm = 'b';
      break;
   case 0xba:                                     /* BT, BTS, BTR, BTC r/m, imm8 */
      g.valid = reg >= 4;
      g.lockable = reg >= 5;
      g.imm = 'b';
      break;
   case 0xc7:                                     /* CMPXCHG8B, the save forms, RDRAND, RDSEED */
      g.valid = reg == 1 || reg >= 3;
      g.lockable = reg == 1;
      g.memoryOnly = reg >= 1 && reg <= 5;
      break;
   default:                                       /* 0x01: every ModRM names a form */
      break;
   }
   return g;
}

void
SetOperands(DecodedInstr *d)
{
   DecoderOperandKind *o = d->operands;
   o[0] = o[1] = o[2] = DECODER_OPND_NONE;
   DecoderOperandKind rm = !d->hasModrm              ? DECODER_OPND_NONE
                           : (d->modrm >> 6) == 3    ? DECODER_OPND_REGISTER
                                                     : DECODER_OPND_MEMORY;
   bool far = (d->map == DECODER_MAP_ONE_BYTE &&
               (d->opcode == 0x9a || d->opcode == 0xea)) ||
              (d->opcode == 0xff && (((d->modrm >> 3) & 7) == 3 || ((d->modrm >> 3) & 7) == 5));
   switch (d->mnemonic) {
   case DECODER_MNEM_CALL:
      o[0] = far ? DECODER_OPND_IMMEDIATE : d->hasModrm ? rm : DECODER_OPND_RELATIVE;
      if (far && d->hasModrm) {
         o[0] = rm;
      }
      o[1] = DECODER_OPND_STACK;
      o[2] = far ? DECODER_OPND_FAR_CODE : DECODER_OPND_IP;
      break;
   case DECODER_MNEM_JMP:
      o[0] = d->hasModrm ? rm : far ? DECODER_OPND_IMMEDIATE : DECODER_OPND_RELATIVE;
      o[1] = far ? DECODER_OPND_FAR_CODE : DECODER_OPND_IP;
      break;
   case DECODER_MNEM_JCC:
   case DECODER_MNEM_XBEGIN:
      o[0] = DECODER_OPND_RELATIVE;
      o[1] = DECODER_OPND_IP;
      break;
   case DECODER_MNEM_LOOP:
      o[0] = DECODER_OPND_COUNT_REGISTER;
      o[1] = DECODER_OPND_RELATIVE;
      o[2] = DECODER_OPND_IP;
      break;
   case DECODER_MNEM_RET:
      o[0] = DECODER_OPND_STACK;
      o[1] = DECODER_OPND_IP;
      o[2] = d->immSize != 0 ? DECODER_OPND_IMMEDIATE : DECODER_OPND_NONE;
      break;
   case DECODER_MNEM_RETF:
   case DECODER_MNEM_IRET:
      o[0] = DECODER_OPND_STACK;
      o[1] = DECODER_OPND_FAR_CODE;
      o[2] = d->immSize != 0 ? DECODER_OPND_IMMEDIATE : DECODER_OPND_NONE;
      break;
   case DECODER_MNEM_INT3:
   case DECODER_MNEM_INT:
   case DECODER_MNEM_INTO:
   case DECODER_MNEM_INT1:
      o[0] = DECODER_OPND_STACK;
      o[1] = DECODER_OPND_GATE;
      o[2] = d->immSize != 0 ? DECODER_OPND_IMMEDIATE : DECODER_OPND_NONE;
      break;
   case DECODER_MNEM_SYSCALL:
   case DECODER_MNEM_SYSRET:
   case DECODER_MNEM_SYSENTER:
   case DECODER_MNEM_SYSEXIT:
      o[0] = DECODER_OPND_GATE;
      break;
   default:
      o[0] = rm;
      if (d->immSize != 0) {
         o[rm == DECODER_OPND_NONE ? 0 : 1] = DECODER_OPND_IMMEDIATE;
      }
      break;
   }
}

DecoderMnemonic
MnemonicFor(DecoderMap map, uint8_t op)
{
   if (map == DECODER_MAP_0F) {
      switch (op) {
      case 0x05: return DECODER_MNEM_SYSCALL;
      case 0x07: return DECODER_MNEM_SYSRET;
      case 0x34: return DECODER_MNEM_SYSENTER;
      case 0x35: return DECODER_MNEM_SYSEXIT;
      default: return op >= 0x80 && op <= 0x8f ? DECODER_MNEM_JCC : DECODER_MNEM_OTHER;
      }
   }
   if (map != DECODER_MAP_ONE_BYTE) {
      return DECODER_MNEM_OTHER;
   }
   if (op >= 0x70 && op <= 0x7f) {
      return DECODER_MNEM_JCC;
   }
   if (op >= 0xe0 && op <= 0xe3) {
      return DECODER_MNEM_LOOP;
   }
   switch (op) {
   case 0xe8: case 0x9a: return DECODER_MNEM_CALL;
   case 0xe9: case 0xeb: case 0xea: return DECODER_MNEM_JMP;
   case 0xc2: case 0xc3: return DECODER_MNEM_RET;
   case 0xca: case 0xcb: return DECODER_MNEM_RETF;
   case 0xcf: return DECODER_MNEM_IRET;
   case 0xcc: return DECODER_MNEM_INT3;
   case 0xcd: return DECODER_MNEM_INT;
   case 0xce: return DECODER_MNEM_INTO;
   case 0xf1: return DECODER_MNEM_INT1;
   default: return DECODER_MNEM_OTHER;
   }
}

/* The byte reader: every fetch counts towards the length. */
struct Fetcher {
   const uint8_t *code;
   uint32_t limit;
   uint32_t count;
   int status;

   bool Next(uint8_t *b)
   {
      if (count >= DECODER_MAX_LENGTH) {
         status = DECODER_TOO_LONG;
         return false;
      }
      if (count >= limit) {
         status = DECODER_FETCH_FAILED;
         return false;
      }
      *b = code[count++];
      return true;
   }

   bool Value(uint32_t size, uint64_t *value)
   {
      uint64_t v = 0;
      for (uint32_t i = 0; i < size; i++) {
         uint8_t b;
         if (!Next(&b)) {
            return false;
         }
         v |= uint64_t(b) << (8 * i);
      }
      *value = v;
      return true;
   }
};

uint64_t
SignExtend(uint64_t v, uint32_t size)
{
   if (size == 0 || size >= 8) {
      return v;
   }
   uint32_t shift = 64 - 8 * size;
   return uint64_t(int64_t(v << shift) >> shift);
}

bool
IsSseOpcode(DecoderMap map, uint8_t op)
{
   if (map == DECODER_MAP_0F38 || map == DECODER_MAP_0F3A) {
      return !(map == DECODER_MAP_0F38 && (op == 0xf0 || op == 0xf1));
   }
   return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2f) ||
          (op >= 0x50 && op <= 0x7f) || op == 0xb8 || op == 0xbc || op == 0xbd ||
          op == 0xc2 || (op >= 0xc4 && op <= 0xc6) || op >= 0xd0;
}

} // namespace

bool
Decoder_Init()
{
   /* A function-local static: the first caller completes the tables, any other waits for it. */
   static const bool done = [] {
      OrFlags(gOneByteFlags, kInvalidIn64, F_INVALID64);
      OrFlags(gOneByteFlags, kLockableOneByte, F_LOCKABLE);
      OrFlags(gOneByteFlags, kMemoryOnlyOneByte, F_MEMONLY);
      OrFlags(gTwoByteFlags, kLockable0F, F_LOCKABLE);
      OrFlags(gTwoByteFlags, kMemoryOnly0F, F_MEMONLY);
      OrFlags(g0F38Flags, k0F38Defined, F_DEFINED);
      OrFlags(g0F3AFlags, k0F3ADefined, F_DEFINED);
      OrFlags(g3DNowFlags, k3DNowSuffixes, F_DEFINED);
      return true;
   }();
   return done;
}

int
Decoder_Decode(int mode, const uint8_t *code, uint64_t *address, uint32_t limit,
               DecodedInstr *out)
{
   Decoder_Init();
   if (mode != DECODER_MODE_16 && mode != DECODER_MODE_32 && mode != DECODER_MODE_64) {
      return DECODER_INVALID;
   }
   bool is64 = mode == DECODER_MODE_64;
   DecodedInstr d;
   memset(&d, 0, sizeof d);
   d.address = *address;
   Fetcher f{code, limit, 0, DECODER_OK};

   /* Prefixes. */
   uint8_t b;
   uint8_t lastSizeOrRepeat = 0;
   for (;;) {
      if (!f.Next(&b)) {
         return f.status;
      }
      if (is64 && (b & 0xf0) == 0x40) {
         d.rex = b;                       /* counts only when the opcode follows */
         continue;
      }
      if (kOneByteMap[b] != 'P') {
         break;
      }
      d.rex = 0;
      switch (b) {
      case 0x26: case 0x2e: case 0x36: case 0x3e:
         if (!is64) {
            d.prefixes = (d.prefixes & ~DECODER_PFX_SEGMENTS) |
                         (b == 0x26 ? DECODER_PFX_ES : b == 0x2e ? DECODER_PFX_CS
                          : b == 0x36 ? DECODER_PFX_SS : DECODER_PFX_DS);
         }
         break;
      case 0x64: case 0x65:
         d.prefixes = (d.prefixes & ~DECODER_PFX_SEGMENTS) |
                      (b == 0x64 ? DECODER_PFX_FS : DECODER_PFX_GS);
         break;
      case 0x66:
         d.prefixes |= DECODER_PFX_OPSIZE;
         lastSizeOrRepeat = b;
         break;
      case 0x67:
         d.prefixes |= DECODER_PFX_ADDRSIZE;
         break;
      case 0xf0:
         d.prefixes |= DECODER_PFX_LOCK;
         break;
      case 0xf2: case 0xf3:
         d.prefixes = (d.prefixes & ~(DECODER_PFX_REP | DECODER_PFX_REPNE)) |
                      (b == 0xf2 ? DECODER_PFX_REPNE : DECODER_PFX_REP);
         lastSizeOrRepeat = b;
         break;
      }
   }
   if (d.rex != 0) {
      d.prefixes |= DECODER_PFX_REX;
   }

   /* Opcode. */
   d.opcode = b;
   d.lastOpcode = b;
   d.map = DECODER_MAP_ONE_BYTE;
   char kind = kOneByteMap[b];
   uint8_t flags = gOneByteFlags[b];
   if (is64 && (flags & F_INVALID64) != 0) {
      return DECODER_INVALID;
   }
   if (kind == 'E') {
      if (!f.Next(&b)) {
         return f.status;
      }
      d.lastOpcode = b;
      d.map = DECODER_MAP_0F;
      kind = kTwoByteMap[b];
      flags = gTwoByteFlags[b];
      if (kind == 'E') {
         d.map = b == 0x38 ? DECODER_MAP_0F38 : DECODER_MAP_0F3A;
         if (!f.Next(&b)) {
            return f.status;
         }
         d.lastOpcode = b;
         flags = d.map == DECODER_MAP_0F38 ? g0F38Flags[b] : g0F3AFlags[b];
         if ((flags & F_DEFINED) == 0) {
            return DECODER_INVALID;
         }
         kind = d.map == DECODER_MAP_0F38 ? 'M' : 'B';
      }
   }
   if (kind == '.') {
      return DECODER_INVALID;
   }
   d.mnemonic = MnemonicFor(d.map, d.lastOpcode);

   /* Mandatory prefix: the last 0x66, 0xF2 or 0xF3 selects the vector form. */
   bool opsizeToggled = (d.prefixes & DECODER_PFX_OPSIZE) != 0;
   if (d.map != DECODER_MAP_ONE_BYTE && lastSizeOrRepeat != 0 && IsSseOpcode(d.map, d.lastOpcode)) {
      d.mandatoryPrefix = lastSizeOrRepeat;
      if (lastSizeOrRepeat == 0x66) {
         opsizeToggled = false;
      }
   }

   /* Sizes. */
   uint32_t defaultSize = mode == DECODER_MODE_16 ? 16 : 32;
   d.operandSize = uint8_t(opsizeToggled ? (defaultSize == 16 ? 32 : 16) : defaultSize);
   if ((d.rex & 0x08) != 0) {
      d.operandSize = 64;
   }
   if (is64) {
      d.addressSize = (d.prefixes & DECODER_PFX_ADDRSIZE) != 0 ? 32 : 64;
   } else {
      d.addressSize = uint8_t(((d.prefixes & DECODER_PFX_ADDRSIZE) != 0) == (mode == DECODER_MODE_16)
                              ? 32 : 16);
   }

   /* ModRM and the group's form. */
   bool lockable = (flags & F_LOCKABLE) != 0;
   bool memoryOnly = (flags & F_MEMONLY) != 0;
   bool registerOnly = false;
   bool controlOrDebug = d.map == DECODER_MAP_0F && d.lastOpcode >= 0x20 && d.lastOpcode <= 0x23;
   if (kind == 'M' || kind == 'B' || kind == 'Z' || kind == 'G') {
      d.hasModrm = true;
      if (!f.Next(&d.modrm)) {
         return f.status;
      }
   }
   uint8_t mod = d.modrm >> 6, reg = (d.modrm >> 3) & 7, rm = d.modrm & 7;
   if (kind == 'G') {
      GroupForm g = GroupFormFor(d.map, d.lastOpcode, d.modrm);
      if (!g.valid) {
         return DECODER_INVALID;
      }
      kind = g.imm;
      lockable = g.lockable;
      memoryOnly = g.memoryOnly;
      registerOnly = g.registerOnly;
      if (g.mnemonic != DECODER_MNEM_OTHER) {
         d.mnemonic = g.mnemonic;
      }
      if (kind == 'R') {
         kind = 'Z';                      /* XBEGIN: ModRM then a relative of the operand size */
      }
   } else if (d.map == DECODER_MAP_ONE_BYTE && (d.opcode == 0x80 || d.opcode == 0x81 ||
                                                d.opcode == 0x82 || d.opcode == 0x83)) {
      lockable = reg != 7;
   }

   /* Validity of the operands the ModRM names. */
   if (d.hasModrm) {
      if (memoryOnly && mod == 3) {
         return DECODER_INVALID;
      }
      if (registerOnly && mod != 3) {
         return DECODER_INVALID;
      }
      if (d.map == DECODER_MAP_ONE_BYTE && (d.opcode == 0x8c || d.opcode == 0x8e) && reg > 5) {
         return DECODER_INVALID;
      }
      if (d.map == DECODER_MAP_0F && (d.lastOpcode == 0x20 || d.lastOpcode == 0x22)) {
         uint32_t cr = reg | ((d.rex & 0x04) != 0 ? 8 : 0);
         if (cr != 0 && cr != 2 && cr != 3 && cr != 4 && cr != 8) {
            return DECODER_INVALID;
         }
      }
   }
   if ((d.prefixes & DECODER_PFX_LOCK) != 0 && (!lockable || !d.hasModrm || mod == 3)) {
      return DECODER_INVALID;
   }

   /* SIB and displacement; control and debug register moves are register forms whatever mod says. */
   if (d.hasModrm && mod != 3 && !controlOrDebug) {
      if (d.addressSize != 16) {
         bool sibBase5 = false;
         if (rm == 4) {
            d.hasSib = true;
            if (!f.Next(&d.sib)) {
               return f.status;
            }
            sibBase5 = (d.sib & 7) == 5;
         }
         d.dispSize = mod == 1 ? 1 : mod == 2 ? 4 : (rm == 5 || sibBase5) ? 4 : 0;
      } else {
         d.dispSize = mod == 1 ? 1 : mod == 2 ? 2 : rm == 6 ? 2 : 0;
      }
      uint64_t disp = 0;
      if (!f.Value(d.dispSize, &disp)) {
         return f.status;
      }
      d.disp = int64_t(SignExtend(disp, d.dispSize));
   }

   /* Immediates. */
   uint32_t opBytes = d.operandSize / 8;
   uint32_t immz = opBytes == 2 ? 2 : 4;
   uint32_t size1 = 0, size2 = 0;
   bool relative = false;
   switch (kind) {
   case 'b': case 'B': size1 = 1; break;
   case 'w': size1 = 2; break;
   case 'z': case 'Z': size1 = immz; break;
   case 'v': size1 = opBytes; break;
   case 'o': size1 = d.addressSize / 8; break;
   case 'f': size1 = immz; size2 = 2; break;
   case 'e': size1 = 2; size2 = 1; break;
   case 'r': size1 = 1; relative = true; break;
   case 'R': size1 = is64 ? 4 : immz; relative = true; break;
   default: break;
   }
   if (d.mnemonic == DECODER_MNEM_XBEGIN) {
      size1 = is64 ? 4 : immz;
      relative = true;
   }
   if (!f.Value(size1, &d.imm) || !f.Value(size2, &d.imm2)) {
      return f.status;
   }
   if (relative) {
      d.imm = SignExtend(d.imm, size1);
   }
   d.immSize = uint8_t(size1 + size2);

   /* 3DNow!: the immediate byte names the instruction. */
   if (d.map == DECODER_MAP_0F && d.lastOpcode == 0x0f && (g3DNowFlags[d.imm & 0xff] & F_DEFINED) == 0) {
      return DECODER_INVALID;
   }

   d.length = f.count;
   SetOperands(&d);
   *out = d;
   uint64_t next = *address + d.length;
   *address = is64 ? next : (next & 0xffffffffu);
   return DECODER_OK;
}

bool
Decoder_TransfersControl(const DecodedInstr &instr)
{
   for (DecoderOperandKind k : instr.operands) {
      if (k == DECODER_OPND_IP || k == DECODER_OPND_FAR_CODE || k == DECODER_OPND_GATE) {
         return true;
      }
   }
   return false;
}

uint32_t
Decoder_Measure32(const uint8_t *code, uint32_t address, bool *isJump, DecoderMnemonic *mnemonic,
                  DecoderOperandKind operands[3])
{
   DecodedInstr d;
   uint64_t a = address;
   if (Decoder_Decode(DECODER_MODE_32, code, &a, DECODER_MAX_LENGTH, &d) != DECODER_OK) {
      return 0;
   }
   if (isJump != nullptr) {
      *isJump = d.mnemonic == DECODER_MNEM_JMP;
   }
   if (mnemonic != nullptr) {
      *mnemonic = d.mnemonic;
   }
   if (operands != nullptr) {
      memcpy(operands, d.operands, sizeof d.operands);
   }
   return d.length;
}
