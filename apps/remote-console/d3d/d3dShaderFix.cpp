/*
 * d3dShaderFix.cpp --
 *
 *    The shader token walk and repair (see d3dShaderFix.h).
 */
#include "remote-console/d3d/d3dShaderFix.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Walks the token stream once, writing a cleaned token to the output at the same index it was read
// from, so the copy never grows or shifts. ShaderFix drives the walk: for each instruction,
// ParamsOf says which tokens follow, and Copy, FixDestination and FixSource consume them in stream
// order. All of them share one Walk, whose index moves forward only after a bounds check. On the
// way they set its raise flag, which is acted on once at the end and only for version 2.0.
enum : uint32_t {
   TOKEN_END = 0x0000FFFF,
   OPCODE_COMMENT = 0xFFFE,
   OPCODE_TEXLD = 66,
   OPCODE_DCL = 31,
};

struct Params {
   bool destination;
   uint32_t sources;
   uint32_t mask;          /* allowed write mask */
   uint32_t before;        /* declaration tokens before the destination */
   uint32_t values;        /* value tokens after the destination */
};

bool
In(uint32_t op, std::initializer_list<uint32_t> set)
{
   for (uint32_t v : set) {
      if (v == op) {
         return true;
      }
   }
   return false;
}

// Starts from the commonest shape, one destination and one source, and overrides it by opcode. The
// version corrections come last because they replace a count chosen above: opcode 66 has two
// sources from 2.0 on, one in pixel 1.4 and none in pixel 1.0-1.3. A wrong count would make the
// walk read the next instruction as a register.
Params
ParamsOf(uint32_t op, bool pixel, uint32_t major, uint32_t minor)
{
   Params p = {true, 1, 0xF, 0, 0};
   if (In(op, {2, 3, 5, 8, 9, 10, 11, 12, 13, 17, 20, 22, 32, 33, 66, 76, 89, 94, 95})) {
      p.sources = 2;
   } else if (op == 21 || op == 23) {
      p = {true, 2, 0x7, 0, 0};
   } else if (op == 24) {
      p = {true, 2, 0x3, 0, 0};
   } else if (In(op, {4, 18, 34, 37, 80, 88, 90})) {
      p.sources = 3;
   } else if (op == 93) {
      p.sources = 4;
   } else if (op == 65 || op == 87) {
      p.sources = 0;
   } else if (op == OPCODE_DCL) {
      p = {true, 0, 0xF, 1, 0};
   } else if (op == 47) {
      p = {true, 0, 0xF, 0, 1};
   } else if (op == 48 || op == 81) {
      p = {true, 0, 0xF, 0, 4};
   } else if (In(op, {25, 30, 38, 40, 96})) {
      p = {false, 1, 0, 0, 0};
   } else if (In(op, {26, 27, 41, 45})) {
      p = {false, 2, 0, 0, 0};
   } else if (op == 0 || op > 96 || In(op, {28, 29, 39, 42, 43, 44, 75}) ||
              (op >= 49 && op <= 63)) {
      p = {false, 0, 0, 0, 0};
   }
   if (op == 37 && ((!pixel && major >= 3) || (pixel && major == 3))) {
      p.sources = 1;
   }
   if (pixel && major == 1) {
      if (minor <= 3 && (op == 64 || op == OPCODE_TEXLD)) {
         p.sources = 0;
      } else if (minor == 4 && op == OPCODE_TEXLD) {
         p.sources = 1;
      }
   }
   return p;
}

// The type is split: bits 28-30 give its low three bits and bits 11-12 move down to bits 3-4. Type
// 0x13 is stored as 3 and 2.
uint32_t
RegisterType(uint32_t t)
{
   return ((t >> 28) & 0x7) | ((t >> 8) & 0x18);
}

struct Walk {
   const uint32_t *in;
   uint32_t *out;
   uint32_t count;
   uint32_t i;
   bool pixel;
   uint32_t major, minor;
   bool raise;   /* uses more than version 2.0 allows */
};

// Only looks at the token; the caller moves the index when it writes the result.
bool
Take(Walk &w, uint32_t *token)
{
   if (w.i >= w.count) {
      return false;
   }
   *token = w.in[w.i];
   return true;
}

void
NoteRegister(Walk &w, uint32_t t)
{
   // Type 0 is a temporary register, and pixel 2.0 has twelve of them, 0-11.
   if (w.pixel && RegisterType(t) == 0 && (t & 0x7FF) > 11) {
      w.raise = true;
   }
}

bool
FixDestination(Walk &w, uint32_t mask, bool relativeToken)
{
   uint32_t t;
   if (!Take(w, &t)) {
      return false;
   }
   uint32_t o = t & (0x7FF | 0x1800 | 0x70000000);
   if (!w.pixel && w.major >= 3) {
      o |= t & 0x2000;
   }
   // Clears components the opcode can't write: a mask of 0xF with 0x7 allowed becomes 0x7.
   o |= (((t >> 16) & 0xF) & mask) << 16;
   o |= t & 0x00F00000;
   if (w.pixel && w.major <= 1) {
      o |= t & 0x0F000000;
   }
   o |= 0x80000000u;
   w.out[w.i++] = o;
   if (!relativeToken) {
      NoteRegister(w, t);
   }
   if (!relativeToken && (t & 0x2000) && !w.pixel && w.major > 1) {
      // The address token gets the same cleaning, but the flag stops it from asking for another
      // one or counting as a register use.
      return FixDestination(w, 0xF, true);
   }
   return true;
}

bool
FixSource(Walk &w, bool relativeToken)
{
   uint32_t t;
   if (!Take(w, &t)) {
      return false;
   }
   uint32_t o = t & (0x7FF | 0x1800 | 0x70000000);
   if (!(w.pixel && w.major < 3)) {
      o |= t & 0x2000;
   }
   o |= t & 0x00FF0000;
   // Register type 3 in pixel 1.x; its source modifiers are dropped below.
   bool textureRegister = ((t >> 28) & 0x7) == 3 && (t & 0x1800) == 0;
   if (!(w.pixel && w.major == 1 && textureRegister)) {
      o |= t & 0x0F000000;
   }
   o |= 0x80000000u;
   w.out[w.i++] = o;
   if (!relativeToken) {
      NoteRegister(w, t);
      uint32_t swizzle = (t >> 16) & 0xFF;
      // These are the swizzles pixel 2.0 accepts, 0xE4 being plain xyzw. One such as 0x4E (zwxy)
      // needs 2.1.
      if (!In(swizzle, {0xE4, 0x00, 0x55, 0xAA, 0xFF, 0xC9, 0xD2, 0x1B}) && w.pixel) {
         w.raise = true;
      }
   }
   if (!relativeToken && (t & 0x2000) &&
       ((!w.pixel && w.major > 1) || (w.pixel && w.major > 2))) {
      return FixSource(w, true);
   }
   return true;
}

bool
Copy(Walk &w, uint32_t n)
{
   // Comparing with the remaining count, not adding n to the index, can't overflow, since the
   // index never passes the count.
   if (n > w.count - w.i) {
      return false;
   }
   memcpy(w.out + w.i, w.in + w.i, (size_t)n * 4);
   w.i += n;
   return true;
}

}  // namespace

bool
Shader_UpgradePs20(uint32_t *version)
{
   // Looks at the version numbers only, so a vertex 2.0 token is raised too.
   if (version == nullptr || ((*version >> 8) & 0xFF) != 2 || (*version & 0xFF) != 0) {
      return false;
   }
   *version = (*version & ~0xFFu) | 1;
   return true;
}

bool
ShaderFix(const uint32_t *tokens, uint32_t count, uint32_t **outTokens, uint32_t *outCount)
{
   if (tokens == nullptr || count == 0 || outTokens == nullptr || outCount == nullptr) {
      return false;
   }
   Walk w = {};
   w.in = tokens;
   w.count = count;
   // Zeroed memory, because tokens after the end token are never written but still belong to the
   // returned count.
   w.out = (uint32_t *)calloc(count, 4);
   if (w.out == nullptr) {
      return false;
   }
   uint32_t version = tokens[0];
   w.pixel = (version >> 16) == 0xFFFF;
   w.major = (version >> 8) & 0xFF;
   w.minor = version & 0xFF;
   if (w.pixel && w.major == 1 && w.minor == 0) {
      version = (version & ~0xFFu) | 1;
   }
   w.out[0] = version;
   w.i = 1;
   uint32_t textureLoads = 0, others = 0;
   bool ok = true;
   while (ok && w.i < count) {
      uint32_t tok = tokens[w.i];
      if (tok == TOKEN_END) {
         w.out[w.i++] = tok;
         break;
      }
      uint32_t op = tok & 0xFFFF;
      if (op == OPCODE_COMMENT) {
         // The length excludes the comment token itself: a length of 2 copies three tokens.
         ok = Copy(w, 1 + (tok >> 16));
         continue;
      }
      if (op == OPCODE_TEXLD) {
         textureLoads++;
      } else {
         others++;
      }
      bool predicated = w.major > 1 && (tok & 0x10000000) != 0;
      if (w.pixel && w.major == 2 && w.minor == 0 &&
          (predicated || In(op, {25, 26, 38, 39, 40, 41, 44, 45, 91, 92, 93, 94, 96}))) {
         w.raise = true;
      }
      if (!w.pixel && w.major == 2 && w.minor == 0 &&
          (predicated || In(op, {41, 44, 45, 94}))) {
         w.raise = true;
      }
      // Keeps the opcode and its control bits. Length and predicate bits survive only from 2.0 on,
      // the co-issue bit only in pixel shaders below it.
      uint32_t o = tok & 0x00FFFFFF;
      if (w.major > 1) {
         o |= tok & 0x1F000000;
      }
      if (w.pixel && w.major < 2) {
         o |= tok & 0x40000000;
      }
      w.out[w.i++] = o;
      Params p = ParamsOf(op, w.pixel, w.major, w.minor);
      ok = Copy(w, p.before);
      if (ok && p.destination) {
         ok = FixDestination(w, p.mask, false);
      }
      // The predicate register sits between the destination and the sources, so it has to be taken
      // here.
      if (ok && predicated) {
         ok = FixSource(w, false);
      }
      if (ok) {
         // Constant values are copied raw, since the register repair would set bit 31 and change
         // the number.
         ok = Copy(w, p.values);
      }
      for (uint32_t s = 0; ok && s < p.sources; s++) {
         ok = FixSource(w, false);
      }
   }
   if (!ok) {
      free(w.out);
      return false;
   }
   // Exactly 64 other instructions or 32 texture loads still fit 2.0; one more raises it.
   if (w.pixel && w.major == 2 && w.minor == 0 && (others > 64 || textureLoads > 32)) {
      w.raise = true;
   }
   if (w.raise && w.major == 2 && w.minor == 0) {
      Shader_UpgradePs20(&w.out[0]);
   }
   *outTokens = w.out;
   *outCount = count;
   return true;
}
