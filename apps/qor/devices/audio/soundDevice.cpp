/*
 * soundDevice.cpp --
 *
 *    The sound card's device record: creation from settings, the PCI
 *    function and its I/O window, the register file and its port
 *    handlers, the sample-rate converter interface, the AC'97 codec, the
 *    interrupt status, the connection to the host, the checkpoint, the
 *    run-state steps and the removal (contract in soundDevice.h).
 *
 *    Port handlers run with the device lock as their owner lock; the
 *    configuration handler runs under the lock the PCI bus gives the
 *    function (the device lock as the descriptor's lock).
 */
#include "qor/devices/audio/soundDevice.h"
#include "misc/byteOrder.h"
#include "qor/locks/lockName.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/audio/hostAudio.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/pci/pciFunction.h"
#include "qor/disk/disk.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

// Points at the single card that SoundDevice_Get hands out. SoundDevice_Create sets it as its last
// step and SoundRemove clears it before the delete, so HostOutputWatch can tell a current device
// from a stale context pointer by comparing the two.
SoundDevice *theDevice = nullptr;

/* The watched host output changed: it becomes the output setting, and the card reconnects. */
void
HostOutputWatch(void *clientData, VmdbChange *)
{
   SoundDevice *dev = static_cast<SoundDevice *>(clientData);
   // The comparison with theDevice comes before the first dereference, so a callback carrying a
   // device that was removed, or one not yet published by SoundDevice_Create, returns without
   // reading through the pointer.
   if (dev == nullptr || dev != theDevice || dev->vmdbWatch == nullptr) {
      return;
   }
   char *value = nullptr;
   if (Vmdb_GetAlloc(static_cast<VmdbCtx *>(dev->vmdbWatch), nullptr, SOUND_VMDB_HOST_OUTPUT,
                     &value) >= 0 &&
       value != nullptr && value[0] != '\0') {
      Config_SetString(value, "sound.hostOutput");
   }
   free(value);
   // This runs even when the value could not be read or is empty. The setting then stays as it was
   // and the card reconnects with it.
   SoundDevice_HostOutputChanged(dev);
}

/* Watches the host output's node of the VM's subtree; a failure is only logged. */
void
WatchHostOutput(SoundDevice *dev)
{
   VmdbCtx *ctx = nullptr;
   // Starting at -1 sends a VM without a root path straight to the failure branch, because each
   // later step runs just when rc is not negative.
   VmdbError rc = -1;
   if (VmVmdb_GetVmRoot() != nullptr) {
      rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, dev, &ctx);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      rc = Vmdb_AddPathCallback(ctx, SOUND_VMDB_HOST_OUTPUT, 2,
                                reinterpret_cast<void *>(HostOutputWatch));
   }
   if (rc < 0) {
      Log_Message("Sound: the host output's value in VMDB is not watched (%d).\n", (int)rc);
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      return;
   }
   // Stored only after the callback is in place. After a failure the field stays null, which makes
   // UnwatchHostOutput do nothing.
   dev->vmdbWatch = ctx;
}

// Removes the callback before it frees the context that the callback is attached to. Clearing the
// field makes a second call harmless.
void
UnwatchHostOutput(SoundDevice *dev)
{
   VmdbCtx *ctx = static_cast<VmdbCtx *>(dev->vmdbWatch);
   if (ctx != nullptr) {
      (void)Vmdb_RemovePathCallback(ctx, SOUND_VMDB_HOST_OUTPUT,
                                    reinterpret_cast<void *>(HostOutputWatch));
      Vmdb_FreeCtx(ctx);
      dev->vmdbWatch = nullptr;
   }
}

/* The codec registers the shadows keep, in shadow order (the first seven form the snapshot). */
const uint8_t kShadowRegs[SOUND_CODEC_SHADOWS] = {
   AC97_RECORD_GAIN, AC97_RECORD_SELECT, AC97_POWER, AC97_VENDOR1, AC97_VENDOR2,
   AC97_EXT_AUDIO,   AC97_PHONE,         AC97_MASTER, AC97_MIC,    AC97_LINE,
   AC97_CD,          AC97_VIDEO,         AC97_AUX,    AC97_PCM};

/* The register offsets of the window. */
enum {
   REG_CONTROL = 0x00,
   REG_STATUS = 0x04,
   REG_UART = 0x08,
   REG_PAGE = 0x0C,
   REG_SRC = 0x10,
   REG_CODEC = 0x14,
   REG_LEGACY = 0x18,
   REG_STRING = 0x1C,
   REG_SERIAL = 0x20,
   REG_DAC1_COUNT = 0x24,
   REG_DAC2_COUNT = 0x28,
   REG_ADC_COUNT = 0x2C,
   REG_FRAME_A = 0x30,
   REG_SIZE_A = 0x34,
   REG_FRAME_B = 0x38,
   REG_SIZE_B = 0x3C,
};

const char *
DirText(uint32_t direction)
{
   return (direction & IOPORT_DIR_WRITE) != 0 ? "write" : "read";
}

/* Copies size bytes between the value word and a register at byte offset off. */
void
PlainAccess(void *reg, uint32_t regBytes, uint32_t off, uint32_t size, uint32_t direction,
            uint32_t *value)
{
   // Clamps the copy to the register's end: a 4-byte access at offset 3 of a 4-byte register
   // copies 1 byte, and one at offset 4 or beyond copies none. Reads zero the value word first, so
   // bytes that were not copied read as 0.
   uint32_t n = off >= regBytes ? 0 : (size < regBytes - off ? size : regBytes - off);
   uint8_t *b = static_cast<uint8_t *>(reg);
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      memcpy(b + off, value, n);
   } else {
      *value = 0;
      memcpy(value, b + off, n);
   }
}

SoundDevice *
Dev(void *context)
{
   return static_cast<SoundDevice *>(context);
}

// Turns an absolute port into an offset in the window: with ioBase 0x1400, port 0x1416 gives 0x16.
// It holds only while the window is mapped, since ioBase is 0 otherwise.
uint32_t
Off(SoundDevice *dev, uint16_t port)
{
   return (uint32_t)(port - dev->ioBase);
}

void
EvaluateAll(SoundDevice *dev)
{
   for (SoundChannel *ch : dev->table) {
      SoundChannel_Evaluate(ch);
   }
}

int
ControlPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
            void *value)
{
   STATS_MARK(STATS_SET_SOUND_CONTROL);
   SoundDevice *dev = Dev(context);
   PlainAccess(&dev->control, 4, Off(dev, port) - REG_CONTROL, size, direction,
               static_cast<uint32_t *>(value));
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      // Bits 6, 5 and 4 enable DAC1, DAC2 and ADC, so 0x60 enables both DACs and leaves the ADC
      // off. The three flags are updated before EvaluateAll, so no channel is evaluated against a
      // half-applied write. SoundCheckpoint derives the flags from the same bits.
      dev->dac1.enabled = (dev->control >> 6) & 1;
      dev->dac2.enabled = (dev->control >> 5) & 1;
      dev->adc.enabled = (dev->control >> 4) & 1;
      EvaluateAll(dev);
   }
   return 1;
}

int
StatusPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
           void *value)
{
   SoundDevice *dev = Dev(context);
   PlainAccess(&dev->statusReg, 4, Off(dev, port) - REG_STATUS, size, direction,
               static_cast<uint32_t *>(value));
   return 1;
}

int
UartPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   SoundDevice *dev = Dev(context);
   PlainAccess(dev->uart, 4, Off(dev, port) - REG_UART, size, direction,
               static_cast<uint32_t *>(value));
   return 1;
}

int
PagePort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   SoundDevice *dev = Dev(context);
   PlainAccess(&dev->memPage, 4, Off(dev, port) - REG_PAGE, size, direction,
               static_cast<uint32_t *>(value));
   return 1;
}

/* The channel an SRC RAM address selects and the register index within it; NULL for none. */
SoundChannel *
SrcTarget(SoundDevice *dev, uint32_t address, uint32_t *index)
{
   *index = address & 3;
   // Each channel owns four addresses and the low two bits pick the register within them: 0x71 is
   // DAC1 with index 1, and 0x7B is the ADC with index 3.
   if (address >= 0x70 && address <= 0x73) {
      return &dev->dac1;
   }
   if (address >= 0x74 && address <= 0x77) {
      return &dev->dac2;
   }
   if (address >= 0x78 && address <= 0x7B) {
      return &dev->adc;
   }
   return nullptr;
}

// Maps the index to a channel field. Index 2 has no field behind it, so a write there changes no
// channel and a read returns 0 in the low half.
uint32_t *
SrcRegister(SoundChannel *ch, uint32_t index)
{
   switch (index) {
   case 0:
      return &ch->truncN;
   case 1:
      return &ch->intRegs;
   case 3:
      return &ch->vfreqFrac;
   default:
      return nullptr;
   }
}

// The port argument is ignored and the access is applied at byte 0 of the register. The top seven
// bits hold the address, bit 24 asks for a store, and the low 16 bits are the data. For example
// 0xE3001C00 has address 0x71 and bit 24 set, so it stores 0x1C00 in dac1.intRegs.
int
SrcPort(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   SoundDevice *dev = Dev(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if ((direction & (IOPORT_DIR_WRITE | IOPORT_DIR_READ)) == 0) {
      Panic("Sound: an SRC access that neither reads nor writes.\n");
   }
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      PlainAccess(&dev->src, 4, 0, size, direction, v);
      uint32_t index;
      SoundChannel *ch = SrcTarget(dev, dev->src >> 25, &index);
      uint32_t *reg = ch != nullptr ? SrcRegister(ch, index) : nullptr;
      // Without bit 24 the write changes just dev->src. That is how an address is chosen for a
      // following read, which takes it from the same top bits.
      if ((dev->src & (1u << 24)) != 0 && reg != nullptr) {
         uint32_t before = SoundDevice_Rate(ch);
         *reg = dev->src & 0xFFFF;
         // Storing truncN also clears the two frequency fields. A playback channel then has rate 0
         // until one of them is written again, while a capture channel falls back to the 22050
         // that SoundDevice_Rate returns for cleared fields.
         if (index == 0) {
            ch->intRegs = 0;
            ch->vfreqFrac = 0;
         }
         uint32_t after = SoundDevice_Rate(ch);
         if (before != after) {
            // A change between two nonzero rates restarts the channel. A change from or to 0 is
            // left to the evaluation instead, and an unchanged rate does neither.
            if (before != 0 && after != 0) {
               SoundChannel_Restart(ch);
            } else {
               SoundChannel_Evaluate(ch);
            }
         }
      }
      return 1;
   }
   uint32_t index;
   SoundChannel *ch = SrcTarget(dev, dev->src >> 25, &index);
   uint32_t *reg = ch != nullptr ? SrcRegister(ch, index) : nullptr;
   // Bit 16 flips on each read, so two reads in a row differ in that bit even when the register is
   // the same. The address bits are kept, and the low half is replaced by the selected register
   // before the value is returned.
   dev->src ^= 1u << 16;
   dev->src &= ~0xFFFFu;
   dev->src |= reg != nullptr ? (*reg & 0xFFFF) : 0;
   PlainAccess(&dev->src, 4, 0, size, IOPORT_DIR_READ, v);
   return 1;
}

/* Whether a codec write of reg is accepted into its shadow. */
bool
CodecWritable(uint32_t reg)
{
   // The range test covers the even registers from AC97_PHONE to AC97_PCM. Every register accepted
   // here has an entry in kShadowRegs, and CodecPort relies on that when it stores through
   // SoundDevice_Codec without a null check. A register added here needs a shadow too.
   return reg == AC97_MASTER || (reg >= AC97_PHONE && reg <= AC97_PCM && (reg & 1) == 0) ||
          reg == AC97_RECORD_SELECT || reg == AC97_RECORD_GAIN;
}

// A write is a command: bits 16 to 22 name the codec register, and bit 23 chooses a codec read
// over a codec write. Partial writes are merged into dev->codec first, and the command is then
// decoded from the whole word. A port read returns the stored word and runs no command.
int
CodecPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   SoundDevice *dev = Dev(context);
   PlainAccess(&dev->codec, 4, Off(dev, port) - REG_CODEC, size, direction,
               static_cast<uint32_t *>(value));
   dev->codec &= 0x80FFFFFFu;
   if ((direction & IOPORT_DIR_WRITE) == 0) {
      return 1;
   }
   uint32_t reg = (dev->codec >> 16) & 0x7F;
   // A codec read completes at once: the shadow goes into the low half and bit 31 marks the data
   // as ready. Writing 0x009C0000 asks for register 0x1C, and if its shadow holds 0x0F0F the word
   // becomes 0x809C0F0F. A register without a shadow gives 0 in the low half, with bit 31 set as
   // well.
   if ((dev->codec & (1u << 23)) != 0) {
      uint16_t *shadow = SoundDevice_Codec(dev, reg);
      dev->codec = (dev->codec & ~0xFFFFu) | (shadow != nullptr ? *shadow : 0) | 0x80000000u;
      return 1;
   }
   dev->codec &= ~0x80000000u;
   if (!CodecWritable(reg)) {
      return 1;
   }
   uint16_t v = (uint16_t)(dev->codec & 0xFFFF);
   *SoundDevice_Codec(dev, reg) = v;
   // With soft volume the volumes stay in the shadows and the host's mixer is left alone. The
   // record source is passed on in both modes, matching what SoundDevice_ReadHostMixer reads back.
   if (!dev->softVolume || reg == AC97_RECORD_SELECT) {
      HostMixer_Write(dev, reg, v);
   }
   return 1;
}

int
LegacyPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
           void *value)
{
   SoundDevice *dev = Dev(context);
   PlainAccess(&dev->legacy, 4, Off(dev, port) - REG_LEGACY, size, direction,
               static_cast<uint32_t *>(value));
   // The bit is tested after reads as well as writes, so while it stays set, each access to this
   // register marks the DAC1 interrupt again.
   if ((dev->legacy & (1u << 24)) != 0) {
      SoundDevice_RaiseInterrupt(dev, SOUND_INT_DAC1);
   }
   return 1;
}

int
StringPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
           void *value)
{
   SoundDevice *dev = Dev(context);
   uint32_t off = Off(dev, port);
   // Only a 4-byte write at the register's first port is served. Other accesses are logged and
   // change nothing in the device.
   if (off != REG_STRING || size != 4 || (direction & IOPORT_DIR_WRITE) == 0) {
      Log_Message("Sound: an access of %u bytes at offset 0x%02x (%s) of the string port is "
                  "ignored.\n",
                  size, off, DirText(direction));
      return 1;
   }
   uint8_t bytes[4];
   memcpy(bytes, value, 4);
   // Bytes are gathered across writes until a zero ends the string, and any bytes left in the same
   // word begin the next one. When the buffer fills, its last byte is replaced by the terminator.
   // Both cases reset stringLen, which keeps it below SOUND_STRING_SIZE on entry to the next
   // store.
   for (uint8_t b : bytes) {
      dev->stringBuf[dev->stringLen++] = b;
      if (b == 0) {
         dev->stringLen = 0;
      } else if (dev->stringLen == SOUND_STRING_SIZE) {
         dev->stringBuf[SOUND_STRING_SIZE - 1] = 0;
         dev->stringLen = 0;
      }
   }
   return 1;
}

int
SerialPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
           void *value)
{
   SoundDevice *dev = Dev(context);
   PlainAccess(&dev->serial, 4, Off(dev, port) - REG_SERIAL, size, direction,
               static_cast<uint32_t *>(value));
   if ((direction & IOPORT_DIR_WRITE) == 0) {
      return 1;
   }
   uint32_t s = dev->serial;
   // Either of two bits stops a DAC: bits 11 and 13 for DAC1, bits 12 and 14 for DAC2. Bit 15
   // alone stops the ADC. SoundCheckpoint repeats these masks to rebuild the flags, so a change
   // here belongs there too.
   dev->dac1.stopped = (s & 0x2800) != 0;
   dev->dac2.stopped = (s & 0x5000) != 0;
   dev->adc.stopped = (s & 0x8000) != 0;
   // The formats are two-bit fields, from bit 0 for DAC1, bit 2 for DAC2 and bit 4 for the ADC. A
   // serial value of 0x0C gives DAC2 format 3 and the other two format 0.
   SoundChannel_SetFormat(&dev->dac1, s & 3);
   SoundChannel_SetFormat(&dev->dac2, (s >> 2) & 3);
   SoundChannel_SetFormat(&dev->adc, (s >> 4) & 3);
   // Clearing a channel's bit (8 for DAC1, 9 for DAC2, 10 for ADC) acknowledges its interrupt. The
   // line drops only when none of the low three status bits is left: with DAC1 and ADC pending, a
   // write that has bit 10 set and bit 8 clear drops DAC1 and keeps the line up for the ADC.
   if ((dev->statusReg & SOUND_STATUS_PENDING) != 0) {
      if ((s & (1u << 10)) == 0) {
         dev->statusReg &= ~(uint32_t)SOUND_INT_ADC;
      }
      if ((s & (1u << 8)) == 0) {
         dev->statusReg &= ~(uint32_t)SOUND_INT_DAC1;
      }
      if ((s & (1u << 9)) == 0) {
         dev->statusReg &= ~(uint32_t)SOUND_INT_DAC2;
      }
      if ((dev->statusReg & 7) == 0) {
         Irq_SetLevel(dev->pciConfig[0x3C], &dev->irq, 0);
         dev->statusReg &= ~SOUND_STATUS_PENDING;
      }
   }
   // Evaluation comes last so that it sees the new stop flags and formats together.
   EvaluateAll(dev);
   return 1;
}

// Serves the 12-port group that holds three registers: 0x24 to 0x27 is DAC1, 0x28 to 0x2B is DAC2,
// and the rest is the ADC.
SoundChannel *
CountChannel(SoundDevice *dev, uint32_t off)
{
   return off < REG_DAC2_COUNT ? &dev->dac1 : off < REG_ADC_COUNT ? &dev->dac2 : &dev->adc;
}

int
CountPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
          void *value)
{
   SoundDevice *dev = Dev(context);
   uint32_t off = Off(dev, port);
   SoundChannel *ch = CountChannel(dev, off);
   // The register is assembled for the access, with the running count in the high half and the
   // programmed count in the low half: 10 and 255 read as 0x000A00FF.
   uint32_t word = (uint32_t)ch->currentCount << 16 | ch->count;
   PlainAccess(&word, 4, off & 3, size, direction, static_cast<uint32_t *>(value));
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      uint16_t old = ch->count;
      ch->count = (uint16_t)(word & 0xFFFF);
      // A write reloads the running count from the low half, so whatever was written to the high
      // half is dropped.
      ch->currentCount = ch->count;
      // A new count restarts the channel only when transfersPerSecond is 0. With a configured rate
      // of transfers the channel carries on, and the new count is just stored.
      if (ch->count != old && ch->transfersPerSecond == 0) {
         SoundChannel_Restart(ch);
      }
   }
   return 1;
}

/* The channel a frame register pair serves under the current page; NULL for none. */
SoundChannel *
FrameChannel(SoundDevice *dev, uint32_t off)
{
   // The low four bits of the page register choose who is behind the two register pairs. Page 0xC
   // gives DAC1 and DAC2, page 0xD gives the ADC in the first pair and nothing in the second, and
   // other pages give nothing.
   uint32_t page = dev->memPage & 0xF;
   if (off < REG_FRAME_B) {
      return page == 0xC ? &dev->dac1 : page == 0xD ? &dev->adc : nullptr;
   }
   return page == 0xC ? &dev->dac2 : nullptr;
}

int
FramePort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
          void *value)
{
   SoundDevice *dev = Dev(context);
   uint32_t off = Off(dev, port);
   uint32_t *v = static_cast<uint32_t *>(value);
   // Partial accesses are refused rather than merged, so a frame address never changes in pieces.
   // A refused read returns all ones for its size.
   if (size != 4 || (off & 3) != 0) {
      Log_Message("Sound: an access of %u bytes at offset 0x%02x (%s) of a frame address "
                  "register; only 4-byte accesses are served.\n",
                  size, off, DirText(direction));
      if ((direction & IOPORT_DIR_READ) != 0) {
         *v = IOPort_AllOnes(size);
      }
      return 1;
   }
   SoundChannel *ch = FrameChannel(dev, off);
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      // Writing address 0 is ignored and the previous frame address stays in force. Writes under a
      // page with no channel are dropped, and reads there give 0.
      if (ch != nullptr && *v != 0) {
         ch->frameAddress = *v;
      }
   } else {
      *v = ch != nullptr ? ch->frameAddress : 0;
   }
   return 1;
}

int
SizePort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   SoundDevice *dev = Dev(context);
   uint32_t off = Off(dev, port);
   uint32_t *v = static_cast<uint32_t *>(value);
   SoundChannel *ch = FrameChannel(dev, off & ~3u);
   if (ch == nullptr) {
      if ((direction & IOPORT_DIR_READ) != 0) {
         *v = 0;
      }
      return 1;
   }
   // Position is in the high half and frame size in the low half. A narrower write merges with the
   // current values, so writing one half leaves the other half's bits as they were before the wrap
   // below.
   uint32_t word = (uint32_t)ch->position << 16 | ch->frameSize;
   PlainAccess(&word, 4, off & 3, size, direction, v);
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      uint16_t old = ch->frameSize;
      // The size is stored first because the wrap uses it. The valid positions are 0 to frameSize
      // inclusive: with size 99, a written position of 250 becomes 250 % 100 = 50. The 32-bit sum
      // keeps the divisor nonzero both for size 0 and for size 0xFFFF.
      ch->frameSize = (uint16_t)(word & 0xFFFF);
      /* A position past the frame would move bytes outside it: it wraps into the frame. */
      ch->position = (uint16_t)((word >> 16) % ((uint32_t)ch->frameSize + 1));
      ch->byteOffset = 0;
      if (old != ch->frameSize) {
         // Follows the rule SrcPort uses for rates: one nonzero size to another restarts the
         // channel, while a size that becomes 0 or stops being 0 goes through evaluation.
         if (old != 0 && ch->frameSize != 0) {
            SoundChannel_Restart(ch);
         } else {
            SoundChannel_Evaluate(ch);
         }
      }
   }
   return 1;
}

// Ties a run of ports, given as an offset from the window's base and a length, to the handler that
// serves them.
struct PortGroup {
   uint32_t first;
   uint32_t count;
   IOPortHandler handler;
   const char *name;
};

// The groups cover offsets 0x00 to 0x3F without a gap or an overlap. SoundDevice_UnregisterPorts
// frees the window as one range of SOUND_PORT_COUNT ports, so the table has to stay within that
// range.
const PortGroup kGroups[] = {
   {REG_CONTROL, 4, ControlPort, "sound control"},
   {REG_STATUS, 4, StatusPort, "sound status"},
   {REG_UART, 4, UartPort, "sound UART"},
   {REG_PAGE, 4, PagePort, "sound page"},
   {REG_SRC, 4, SrcPort, "sound SRC"},
   {REG_CODEC, 4, CodecPort, "sound codec"},
   {REG_LEGACY, 4, LegacyPort, "sound legacy"},
   {REG_STRING, 4, StringPort, "sound string"},
   {REG_SERIAL, 4, SerialPort, "sound serial"},
   {REG_DAC1_COUNT, 12, CountPort, "sound count"},
   {REG_FRAME_A, 4, FramePort, "sound frame"},
   {REG_SIZE_A, 4, SizePort, "sound frame size"},
   {REG_FRAME_B, 4, FramePort, "sound frame"},
   {REG_SIZE_B, 4, SizePort, "sound frame size"},
};

/* ---- PCI ---- */

void
UpdateMapping(SoundDevice *dev)
{
   // Derives the wanted mapping from configuration space. The window is mapped when I/O decoding
   // is on (command bit 0), the address fits in 16 bits, and the base is neither 0, which means
   // unmapped in ioBase, nor the last window of the port space, which is also what a 16-bit write
   // of all ones leaves in the BAR.
   uint32_t bar = ByteOrder_GetLE32(dev->pciConfig + 0x10);
   uint16_t base = (uint16_t)(bar & 0xFFF0);
   bool want = (dev->pciConfig[0x04] & 0x01) != 0 && (bar >> 16) == 0 && base != 0 &&
               base != (uint16_t)(0x10000 - SOUND_PORT_COUNT);
   // The old window goes first, because unregistering needs the old ioBase and then clears it.
   // That cleared value is what lets the next test map the new base. If nothing changed, neither
   // branch runs.
   if (dev->ioBase != 0 && (!want || dev->ioBase != base)) {
      SoundDevice_UnregisterPorts(dev);
   }
   if (want && dev->ioBase == 0) {
      // The base is set before the call because SoundDevice_RegisterPorts computes its ports from
      // it and does nothing while it is 0.
      dev->ioBase = base;
      SoundDevice_RegisterPorts(dev);
   }
}

void
ConfigHandler(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   SoundDevice *dev = static_cast<SoundDevice *>(data);
   reg &= 0xFC;
   uint32_t mask = PciConfig_ByteMask(flags);
   uint32_t old = ByteOrder_GetLE32(dev->pciConfig + reg);
   if ((flags & PCI_FLAG_WRITE) == 0) {
      *value = old & mask;
      return;
   }
   // Only these bits can change: the three low command bits, the BAR above the window's size, and
   // the interrupt line byte. The rest keeps its old value, so writes to the identity fields have
   // no effect.
   uint32_t writable = reg == 0x04 ? 0x0007u
                       : reg == 0x10 ? ~(uint32_t)(SOUND_PORT_COUNT - 1)
                       : reg == 0x3C ? 0xFFu
                                     : 0u;
   uint32_t v = (old & ~(mask & writable)) | (*value & mask & writable);
   // The bits below the window's size read as 0 and bit 0 as 1, which marks an I/O BAR. Software
   // that writes all ones and reads the register back can work out the window's size from this.
   if (reg == 0x10) {
      v = (v & ~(uint32_t)(SOUND_PORT_COUNT - 1)) | 1;
   }
   ByteOrder_PutLE32(dev->pciConfig + reg, v);
   if (reg == 0x04 || reg == 0x10) {
      // The mapping and the channels are touched under the device lock, which is recursive, so it
      // may already be held here. The mapping is settled before a command write evaluates the
      // channels.
      UserRecMutex_Lock(&dev->lock);
      UpdateMapping(dev);
      if (reg == 0x04) {
         EvaluateAll(dev);
      }
      UserRecMutex_Unlock(&dev->lock);
   }
}

/* The function's identity: the audio chip these registers are, one I/O BAR, one line. */
void
InitPciConfig(SoundDevice *dev)
{
   // The command register and the BAR's address start at 0, so UpdateMapping registers no ports
   // until both have been programmed. In the last three bytes, 1 at 0x3D selects interrupt pin
   // INTA, and the next two are the minimum grant and maximum latency.
   uint8_t *c = dev->pciConfig;
   memset(c, 0, sizeof dev->pciConfig);
   ByteOrder_PutLE32(c, SOUND_PCI_VENDOR | (uint32_t)SOUND_PCI_DEVICE << 16);
   ByteOrder_PutLE32(c + 0x08, (uint32_t)SOUND_PCI_CLASS << 8 | SOUND_PCI_REVISION);
   ByteOrder_PutLE32(c + 0x10, 0x1);
   ByteOrder_PutLE32(c + 0x2C, SOUND_PCI_VENDOR | (uint32_t)SOUND_PCI_DEVICE << 16);
   c[0x3D] = 1;
   c[0x3E] = 0x0C;
   c[0x3F] = 0x80;
}

/* ---- descriptor operations ---- */

SoundDevice *
OfDesc(DeviceDesc *desc)
{
   return reinterpret_cast<SoundDevice *>(reinterpret_cast<uint8_t *>(desc) -
                                          offsetof(SoundDevice, desc));
}

int
SoundConnect(DeviceDesc *desc, bool connect)
{
   SoundDevice *dev = OfDesc(desc);
   UserRecMutex_Lock(&dev->lock);
   // Asking for the present state is logged and counts as success.
   if (connect == dev->connected) {
      Log_Message("Sound: a request to %s the sound card, which is %s already.\n",
                  connect ? "connect" : "disconnect",
                  dev->connected ? "connected" : "disconnected");
      UserRecMutex_Unlock(&dev->lock);
      return DEVICE_CONNECT_OK;
   }
   if (connect) {
      SoundChannel *opened[3];
      int nOpened = 0;
      bool anyRunning = false;
      // Opens a host stream for each running channel that lacks one. If one is refused, the
      // streams opened by this call are closed again, while those open beforehand are left alone,
      // and connected stays false.
      for (SoundChannel *ch : dev->table) {
         if (!ch->running) {
            continue;
         }
         anyRunning = true;
         if (ch->hostOpen) {
            continue;
         }
         if (!HostAudio_Open(ch)) {
            while (nOpened > 0) {
               HostAudio_Close(opened[--nOpened]);
            }
            UserRecMutex_Unlock(&dev->lock);
            return DEVICE_CONNECT_REFUSED;
         }
         opened[nOpened++] = ch;
      }
      if (!anyRunning) {
         // With no channel running, DAC1 is borrowed to try whether the host can open a stream at
         // all. The trial values describe 16-bit stereo: 0x1C00 and 0x2CCC make SoundDevice_Rate
         // return 22050, and 22050 * 2 channels * 2 bytes is the 88200 byte rate.
         SoundChannel *d = &dev->dac1;
         uint8_t stereo = d->stereo;
         uint32_t bits = d->bits, intRegs = d->intRegs, frac = d->vfreqFrac, chunk = d->chunk;
         uint32_t byteRate = d->byteRate;
         uint16_t count = d->count;
         int periods = d->periods;
         d->stereo = 1;
         d->bits = 16;
         d->intRegs = 0x1C00;
         d->vfreqFrac = 0x2CCC;
         d->count = 255;
         d->chunk = 1024;
         d->byteRate = 88200;
         d->periods = 0;
         bool ok = HostAudio_Open(d);
         if (ok) {
            HostAudio_Close(d);
         }
         // The guest's values go back before the result is tested, so a refusal leaves the
         // programmed channel unchanged too.
         d->stereo = stereo;
         d->bits = bits;
         d->intRegs = intRegs;
         d->vfreqFrac = frac;
         d->count = count;
         d->chunk = chunk;
         d->byteRate = byteRate;
         d->periods = periods;
         if (!ok) {
            UserRecMutex_Unlock(&dev->lock);
            return DEVICE_CONNECT_REFUSED;
         }
      }
      /* The framework's readiness check holds for this device always. */
      if (ReplayLog_IsRecording()) {
         // While recording, an event is posted for ReplayHandler instead of reading the mixer
         // here. While replaying, neither is done, since a live read of the host would bring in a
         // value the recording does not hold.
         ReplayEvent_Post(dev->replayEvent, SOUND_REPLAY_KEY_MIXER, 0);
      } else if (!ReplayLog_IsReplaying()) {
         SoundDevice_ReadHostMixer(dev);
      }
   } else {
      // Closes the host streams without clearing running in this loop, which is the flag the
      // connect path uses to decide what to open.
      for (SoundChannel *ch : dev->table) {
         if (ch->hostOpen) {
            HostAudio_Close(ch);
         }
      }
   }
   dev->connected = connect;
   if (dev->status != nullptr) {
      dev->status->enabled = connect;
   }
   UserRecMutex_Unlock(&dev->lock);
   return DEVICE_CONNECT_OK;
}

// The order is tied to the index numbers that SoundCheckpoint passes to ItemName, so a suffix
// inserted in the middle would rename the items after it.
const char *const kChannelSuffix[] = {
   ".frameAddress", ".position", ".byteOffset", ".frameSize", ".count",
   ".currentCount", ".stereo",   ".bits",       ".intRegs",   ".vfreqFrac", ".truncN"};

std::string
ItemName(const SoundChannel *ch, int i)
{
   return std::string(ch->name) + kChannelSuffix[i];
}

int
SoundCheckpoint(CheckpointCtx *ctx, void *data)
{
   SoundDevice *dev = OfDesc(static_cast<DeviceDesc *>(data));
   // The same item calls serve saving and restoring, with the direction coming from the context.
   // Fields that follow from other registers are not items of their own and are recomputed after
   // the items they depend on.
   bool saving = Checkpoint_IsSaving(ctx);
   UserRecMutex_Lock(&dev->lock);
   Checkpoint_Item32(ctx, "sound.control", -1, -1, &dev->control);
   Checkpoint_Item32(ctx, "sound.status", -1, -1, &dev->statusReg);
   Checkpoint_Item32(ctx, "sound.src", -1, -1, &dev->src);
   Checkpoint_Item32(ctx, "sound.codec", -1, -1, &dev->codec);
   // The power, vendor and extended audio shadows are left out: SoundDevice_Create sets them and
   // CodecWritable refuses writes to them.
   static const uint8_t kSaved[] = {AC97_RECORD_GAIN, AC97_RECORD_SELECT, AC97_MASTER, AC97_PHONE,
                                    AC97_MIC,         AC97_LINE,          AC97_CD,     AC97_VIDEO,
                                    AC97_AUX,         AC97_PCM};
   for (uint8_t reg : kSaved) {
      char name[32];
      snprintf(name, sizeof name, "sound.ac97.%02x", reg);
      Checkpoint_Item16(ctx, name, -1, -1, SoundDevice_Codec(dev, reg));
   }
   Checkpoint_Item32(ctx, "sound.serial", -1, -1, &dev->serial);
   // The byte array passes through a word because the item call takes a 32-bit value. When saving,
   // the copy back just stores the same bytes.
   uint32_t uart;
   memcpy(&uart, dev->uart, 4);
   Checkpoint_Item32(ctx, "sound.uart", -1, -1, &uart);
   memcpy(dev->uart, &uart, 4);
   Checkpoint_Item32(ctx, "sound.legacy", -1, -1, &dev->legacy);
   Checkpoint_Item32(ctx, "sound.memPage", -1, -1, &dev->memPage);
   // Must follow the serial item, since the flags are derived from its restored value.
   dev->dac1.stopped = (dev->serial & 0x2800) != 0;
   dev->dac2.stopped = (dev->serial & 0x5000) != 0;
   dev->adc.stopped = (dev->serial & 0x8000) != 0;
   HostAudio_AfterRestore(ctx->vm, dev, ctx);
   // A card without a PCI function has nothing to process here and counts as success. A failure
   // does not end the checkpoint early: the remaining items are still handled and the result is
   // reported at the end.
   bool ok = dev->function == nullptr ||
             PciFunction_Checkpoint(ctx, dev->function, "sound.pci", &dev->irq);
   dev->dac1.enabled = (dev->control >> 6) & 1;
   dev->dac2.enabled = (dev->control >> 5) & 1;
   dev->adc.enabled = (dev->control >> 4) & 1;
   for (SoundChannel *ch : dev->table) {
      Checkpoint_Item32(ctx, ItemName(ch, 0).c_str(), -1, -1, &ch->frameAddress);
      Checkpoint_Item16(ctx, ItemName(ch, 1).c_str(), -1, -1, &ch->position);
      Checkpoint_Item32(ctx, ItemName(ch, 2).c_str(), -1, -1, &ch->byteOffset);
      Checkpoint_Item16(ctx, ItemName(ch, 3).c_str(), -1, -1, &ch->frameSize);
      Checkpoint_Item16(ctx, ItemName(ch, 4).c_str(), -1, -1, &ch->count);
      Checkpoint_Item16(ctx, ItemName(ch, 5).c_str(), -1, -1, &ch->currentCount);
      Checkpoint_Item8(ctx, ItemName(ch, 6).c_str(), -1, -1, &ch->stereo);
      Checkpoint_Item32(ctx, ItemName(ch, 7).c_str(), -1, -1, &ch->bits);
      Checkpoint_Item32(ctx, ItemName(ch, 8).c_str(), -1, -1, &ch->intRegs);
      Checkpoint_Item32(ctx, ItemName(ch, 9).c_str(), -1, -1, &ch->vfreqFrac);
      Checkpoint_Item32(ctx, ItemName(ch, 10).c_str(), -1, -1, &ch->truncN);
      // Restored values are brought back into the ranges the port handlers keep: a sample size of
      // 8 or 16 bits, a stereo flag of 0 or 1, and a byte offset of 0 to 3. A position of 300 with
      // frame size 255 becomes 300 % 256 = 44.
      if (!saving) {
         if (ch->bits != 8 && ch->bits != 16) {
            ch->bits = 8;
         }
         ch->stereo = ch->stereo != 0 ? 1 : 0;
         ch->position = (uint16_t)(ch->position % ((uint32_t)ch->frameSize + 1));
         ch->byteOffset &= 3;
      }
   }
   // ioBase is not an item; the port mapping is rebuilt from configuration space instead.
   if (!saving) {
      UpdateMapping(dev);
   }
   UserRecMutex_Unlock(&dev->lock);
   return ok ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

/*
 * The run-state steps: prepare stops the transfers, finish starts them
 * again, resume re-evaluates. The registry sends the other steps to every
 * device too; they change nothing here.
 */
int
SoundRunState(CheckpointCtx *ctx, void *data)
{
   SoundDevice *dev = OfDesc(static_cast<DeviceDesc *>(data));
   UserRecMutex_Lock(&dev->lock);
   switch (ctx->phase) {
   case CHECKPOINT_PHASE_PREPARE:
      if ((ctx->kind >= 7 && ctx->kind <= 10) || ctx->kind == 13) {
         dev->workersSuspended = true;
      }
      // Draining channels are stopped as well, but the finishing step starts only those still
      // marked as running.
      for (SoundChannel *ch : dev->table) {
         if (ch->running || ch->draining) {
            SoundChannel_StopTransfers(ch, false);
         }
      }
      break;
   case CHECKPOINT_PHASE_FINISHING:
      // Cleared before the loop so that transfers start with the workers no longer marked as
      // suspended.
      dev->workersSuspended = false;
      for (SoundChannel *ch : dev->table) {
         if (ch->running) {
            SoundChannel_StartTransfers(ch);
         }
      }
      break;
   case CHECKPOINT_PHASE_RESUMING:
      EvaluateAll(dev);
      break;
   default:
      break;
   }
   UserRecMutex_Unlock(&dev->lock);
   return CHECKPOINT_DONE;
}

void
ReplayHandler(ReplayToken token, const ReplayEventRecord *record, void *context)
{
   SoundDevice *dev = static_cast<SoundDevice *>(context);
   UserRecMutex_Lock(&dev->lock);
   // Joins the record's two halves into one 64-bit argument. The cast comes before the shift, so
   // the high half is not lost: high 1 and low 2 give 0x100000002.
   SoundChannel_ReplayHandler(token, (uint64_t)record->argHigh << 32 | record->argLow, dev);
   UserRecMutex_Unlock(&dev->lock);
}

// Takes the device apart in dependency order: first the sources of new work (the watch and the
// replay event), then the channels, then the ports and the PCI function, and last the memory. The
// descriptor lives inside the device, so desc is invalid once this returns.
void
SoundRemove(DeviceDesc *desc)
{
   SoundDevice *dev = OfDesc(desc);
   UnwatchHostOutput(dev);
   ReplayLog_CloseStream(dev->streamStep);
   ReplayLog_CloseStream(dev->streamMixer);
   ReplayLog_CloseStream(dev->streamCaptureCount);
   ReplayLog_CloseStream(dev->streamCaptureData);
   if (dev->replayEvent != nullptr) {
      ReplayEvent_Destroy(dev->replayEvent);
      dev->replayEvent = nullptr;
   }
   // Stopping and draining need the device lock, while SoundChannel_Release is called after it has
   // been dropped.
   for (SoundChannel *ch : dev->table) {
      UserRecMutex_Lock(&dev->lock);
      if (ch->running) {
         SoundChannel_Stop(ch, false);
      }
      SoundChannel_FinishDrain(ch);
      UserRecMutex_Unlock(&dev->lock);
      SoundChannel_Release(ch);
   }
   UserRecMutex_Lock(&dev->lock);
   // The ports go before the PCI function, so no port handler stays registered for a detached
   // device.
   SoundDevice_UnregisterPorts(dev);
   if (dev->function != nullptr) {
      PciBus_DetachDevice(&dev->desc);
      dev->function = nullptr;
      dev->irq.function = nullptr;
   }
   HostAudio_DetachDevice(dev);
   HostMixer_Shutdown(dev);
   if (dev->status != nullptr) {
      DevStatus_Remove(dev->status);
      dev->status = nullptr;
   }
   // Breaks the link from both sides, since the tap would otherwise keep a pointer to a deleted
   // device.
   if (dev->tap != nullptr) {
      dev->tap->device = nullptr;
      dev->tap = nullptr;
   }
   UserRecMutex_Unlock(&dev->lock);
   if (theDevice == dev) {
      theDevice = nullptr;
   }
   // The descriptor still refers to the lock during its cleanup, so the mutex is destroyed
   // afterwards.
   Device_Cleanup(desc);
   UserRecMutex_Destroy(&dev->lock);
   delete dev;
}

}  // namespace

// Searches the shadow list and returns a pointer into dev->ac97, or null for a register without a
// shadow. Callers that dereference the result directly pass registers known to be in the list.
uint16_t *
SoundDevice_Codec(SoundDevice *dev, uint32_t reg)
{
   for (int i = 0; i < (int)SOUND_CODEC_SHADOWS; i++) {
      if (kShadowRegs[i] == reg) {
         return &dev->ac97[i];
      }
   }
   return nullptr;
}

// Computes a channel's sample rate in Hz from its converter registers. SrcPort calls it before and
// after a store to see whether the rate changed, and a result of 0 means that no usable rate is
// programmed.
uint32_t
SoundDevice_Rate(const SoundChannel *ch)
{
   uint32_t v = (ch->intRegs << 5) | ch->vfreqFrac;
   if (ch->kind == SOUND_PLAYBACK) {
      // The factor 375/4096 equals 48000/2^19, and adding 2048 rounds to the nearest integer. With
      // 0x1C00 and 0x2CCC, v is 0x3ACCC (240844) and the result is 22050. The 64-bit product keeps
      // large values from overflowing.
      return (uint32_t)(((uint64_t)v * 375 + 2048) >> 12);
   }
   if (ch->intRegs == 0 && ch->vfreqFrac == 0) {
      return 22050;
   }
   // The divisor needs its own test because a nonzero intRegs can shift out of 32 bits: 0x08000000
   // << 5 is 0.
   if (v == 0) {
      return 0;
   }
   // The constant is 48000 * 32768, and bits 4 to 8 of truncN are the multiplier. With intRegs
   // 0x800, v is 0x10000 and the quotient 24000, so truncN 0x20 (multiplier 2) gives 48000. The
   // division truncates before the multiplication.
   return (0x5DC00000u / v) * ((ch->truncN >> 4) & 0x1F);
}

void
SoundDevice_RaiseInterrupt(SoundDevice *dev, uint32_t bit)
{
   // The line is raised just for the first pending source; later ones add their bit to the status.
   // SerialPort lowers the line again once the low three bits are clear.
   if ((dev->statusReg & SOUND_STATUS_PENDING) == 0) {
      Irq_SetLevel(dev->pciConfig[0x3C], &dev->irq, 1);
      dev->statusReg |= SOUND_STATUS_PENDING;
   }
   dev->statusReg |= bit;
}

void
SoundDevice_ReadHostMixer(SoundDevice *dev)
{
   static const uint8_t kVolumes[] = {AC97_MASTER, AC97_PHONE, AC97_MIC, AC97_LINE, AC97_CD,
                                      AC97_VIDEO,  AC97_AUX,   AC97_PCM, AC97_RECORD_GAIN};
   // With soft volume the shadows belong to the guest and the host's volumes must not overwrite
   // them. The record source is read in both modes.
   if (!dev->softVolume) {
      for (uint8_t reg : kVolumes) {
         *SoundDevice_Codec(dev, reg) = HostMixer_Read(dev, reg);
      }
   }
   *SoundDevice_Codec(dev, AC97_RECORD_SELECT) = HostMixer_Read(dev, AC97_RECORD_SELECT);
}

void
SoundDevice_RegisterPorts(SoundDevice *dev)
{
   // A base of 0 means the window is not mapped, so there is nothing to register.
   if (dev->ioBase == 0) {
      return;
   }
   for (const PortGroup &g : kGroups) {
      for (uint32_t i = 0; i < g.count; i++) {
         // Every byte port gets its own registration: with base 0x1400 the serial group takes
         // 0x1420 to 0x1423. The device lock is passed along as the handlers' owner lock.
         IOPort_Register((uint16_t)(dev->ioBase + g.first + i), g.handler, dev, g.name, 0,
                         nullptr, &dev->lock);
      }
   }
}

void
SoundDevice_UnregisterPorts(SoundDevice *dev)
{
   if (dev->ioBase != 0) {
      IOPort_Unregister(dev->ioBase, SOUND_PORT_COUNT);
      dev->ioBase = 0;
   }
}

void
SoundDevice_HostOutputChanged(SoundDevice *dev)
{
   // The lock covers just the look at connected and is released before the reconnect, because
   // SoundConnect takes it itself.
   UserRecMutex_Lock(&dev->lock);
   bool connected = dev->connected;
   UserRecMutex_Unlock(&dev->lock);
   // A disconnected card picks the new setting up at its next connect. During recording or replay
   // the card is left as it is.
   if (!connected || ReplayLog_IsRecording() || ReplayLog_IsReplaying()) {
      return;
   }
   // The streams are closed and then opened again under the new setting. The connect is tried even
   // if the disconnect failed, and a problem in either step produces the one warning.
   int off = Device_ConnectByName(SOUND_DEVICE_NAME, false);
   int on = Device_ConnectByName(SOUND_DEVICE_NAME, true);
   if (off != DEVICE_CONNECT_OK || on != DEVICE_CONNECT_OK) {
      char *name = Config_GetString("this virtual machine", "displayName");
      Msg_PostFmt(MSG_WARNING, SOUND_MSG_RECONNECT, name != nullptr ? name : "");
      free(name);
   }
}

// Maps an attenuation of 0 (loudest) to 63 onto the host's range; larger values count as 63. For a
// range of 0 to 255, attenuation 21 gives 255 * 42 / 63 = 170 when linear. Otherwise each step is
// 1.5 dB, so 20 gives 255 * 10^-1.5, about 8.06, which is cut to 8.
uint16_t
SoundVolume_ToHost(bool linear, uint32_t attenuation, int32_t min, int32_t max)
{
   double a = attenuation > 63 ? 63 : attenuation;
   double span = (double)max - (double)min;
   double v = linear ? min + span * (63 - a) / 63.0 : min + span * pow(10.0, -a * 3.0 / 40.0);
   return (uint16_t)(int64_t)v;
}

uint16_t
SoundVolume_FromHost(bool linear, int32_t value, int32_t min, int32_t max)
{
   // Returns full attenuation at or below the minimum, which also keeps log10 away from 0, and for
   // an empty range, which would divide by 0.
   if (value <= min || max <= min) {
      return 63;
   }
   double f = ((double)value - min) / ((double)max - min);
   // The inverse of SoundVolume_ToHost: on a range of 0 to 255, linear 170 gives 21 again and
   // logarithmic 8 gives about 20.05, cut to 20. A value above max makes the result negative, and
   // it is then raised to 0.
   double a = linear ? 63.0 - f * 63.0 : -log10(f) * 40.0 / 3.0;
   if (a < 0) {
      a = 0;
   }
   if (a > 63) {
      a = 63;
   }
   // The tiny addition keeps a result that rounding left just under a whole step, such as
   // 20.9999999999, from being cut to 20.
   return (uint16_t)(int64_t)(a + 1e-9);
}

bool
SoundDevice_Create(SoundDevice **out)
{
   // The braces zero the fields. Later code depends on it: ioBase 0 means unmapped, and null
   // pointers mean not yet created.
   SoundDevice *dev = new SoundDevice{};
   dev->table[SOUND_CHANNEL_ADC] = &dev->adc;
   dev->table[SOUND_CHANNEL_DAC1] = &dev->dac1;
   dev->table[SOUND_CHANNEL_DAC2] = &dev->dac2;
   for (int i = 0; i < 3; i++) {
      SoundChannel_Init(dev, dev->table[i], i);
   }
   *SoundDevice_Codec(dev, AC97_POWER) = 0x000F;
   *SoundDevice_Codec(dev, AC97_VENDOR1) = 0x4352;
   *SoundDevice_Codec(dev, AC97_VENDOR2) = 0x5913;
   *SoundDevice_Codec(dev, AC97_EXT_AUDIO) = 0;
   *SoundDevice_Codec(dev, AC97_RECORD_GAIN) = 0x0F0F;

   // Indexed with the same i as dev->table, so both must list the channels in the same order.
   static const char *const kTpsNames[3] = {"adc", "dac1", "dac2"};
   for (int i = 0; i < 3; i++) {
      int32_t tps = Config_GetLong(0, SOUND_SETTING_TPS_FMT, kTpsNames[i]);
      // The accepted range is 0 to 256. An out-of-range ADC value falls back to 0 without a
      // message, while a DAC falls back to 44 with one.
      if (tps < 0 || tps > 256) {
         if (i == SOUND_CHANNEL_ADC) {
            tps = 0;
         } else {
            Log_Message("Sound: %d transfers per second for %s is out of range; 44 are "
                        "used.\n",
                        tps, kTpsNames[i]);
            tps = 44;
         }
      }
      dev->table[i]->transfersPerSecond = (uint16_t)tps;
   }
   dev->hostFlag = Config_GetBool(true, SOUND_SETTING_HOST_FLAG);
   dev->softVolume = Config_GetBool(true, SOUND_SETTING_SOFT_VOLUME);
   dev->queueTargetMs = Config_GetLong(200, SOUND_SETTING_QUEUE_TARGET);
   if (dev->queueTargetMs < 1) {
      Log_Message("Sound: a host queue target of %d ms is out of range; 200 are used.\n",
                  dev->queueTargetMs);
      dev->queueTargetMs = 200;
   }
   // When tuning is off, these five switches keep the false they were created with. When it is on,
   // each defaults to true, and a setting can turn it off; priorityB also needs the workers.
   if (Config_GetBool(true, SOUND_SETTING_TUNING)) {
      dev->priorityA = !Config_GetBool(false, SOUND_SETTING_NO_PRIORITY_A);
      dev->hostTuning = !Config_GetBool(false, SOUND_SETTING_NO_HOST_TUNING);
      dev->lateBoost = !Config_GetBool(false, SOUND_SETTING_NO_LATE_BOOST);
      dev->useWorkers = !Config_GetBool(false, SOUND_SETTING_NO_WORKERS);
      dev->priorityB = dev->useWorkers && !Config_GetBool(false, SOUND_SETTING_NO_PRIORITY_B);
   }
   dev->linearVolume = Config_GetBool(false, SOUND_SETTING_LINEAR_VOLUME);

   dev->desc.name = SOUND_DEVICE_NAME;
   dev->desc.remove = SoundRemove;
   dev->desc.checkpoint.checkpoint = SoundCheckpoint;
   dev->desc.checkpoint.phase = SoundRunState;
   dev->desc.connect = SoundConnect;
   UserRecMutex_Init(&dev->lock, SOUND_LOCK_RANK);
   QorLock_NameRec("sound", &dev->lock);
   dev->desc.lock = &dev->lock;
   // Gives the stream fields a defined empty value until they are opened further down.
   dev->streamStep = dev->streamMixer = REPLAYLOG_NO_STREAM;
   dev->streamCaptureCount = dev->streamCaptureData = REPLAYLOG_NO_STREAM;

   // Tried before anything is registered elsewhere, so a refusal has just the mutex and the object
   // to undo.
   if (!HostAudio_AttachDevice(Main_GetVMMain(), dev)) {
      Msg_PostFmt(MSG_WARNING, SOUND_MSG_NO_HOST);
      UserRecMutex_Destroy(&dev->lock);
      delete dev;
      return false;
   }
   InitPciConfig(dev);
   uint32_t routing = 0;
   dev->function = PciBus_AttachDevice(ConfigHandler, dev, &dev->desc, &routing);
   // Creation goes on without a slot. The function pointer then stays null, which SoundCheckpoint
   // and SoundRemove both test for.
   if (dev->function == nullptr) {
      Log_Message("Sound: no PCI slot for the sound card.\n");
   }
   dev->irq.function = dev->function;
   dev->status = DevStatus_Add(dev->desc.name, dev->desc.name, SOUND_STATUS_KIND, 0);
   HostAudio_InitDevice(dev);
   dev->streamStep = ReplayLog_OpenStream("sound.step");
   dev->streamMixer = ReplayLog_OpenStream("sound.mixer");
   dev->streamCaptureCount = ReplayLog_OpenStream("sound.captureCount");
   dev->streamCaptureData = ReplayLog_OpenStream("sound.captureData");
   dev->replayEvent = ReplayEvent_Create("sound");
   ReplayEvent_SetHandler(dev->replayEvent, ReplayHandler, dev);
   // A change reported before theDevice is set below is ignored by HostOutputWatch, so no
   // reconnect is attempted on a half-registered device.
   WatchHostOutput(dev);
   Device_Register(&dev->desc);
   theDevice = dev;
   *out = dev;
   return true;
}

SoundDevice *
SoundDevice_Get(void)
{
   return theDevice;
}

bool
SoundDevice_CreateInstance(const char *, int, DeviceDesc **out)
{
   // The out pointer is written only when a card was created, so on refusal the caller's value
   // remains, although the function still returns true.
   SoundDevice *dev = nullptr;
   /* A refused card leaves the VM without sound; the user was told. */
   if (SoundDevice_Create(&dev)) {
      *out = &dev->desc;
   }
   return true;
}
