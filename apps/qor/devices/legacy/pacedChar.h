/*
 * pacedChar.h --
 *
 *    The paced character back end: a character device of the machine fed
 *    from a host character stream (platform/platHostChar.h). Host bytes
 *    are read in chunks of at most 1024 into a ring of 1647 entries (one
 *    always free) and handed to the device no faster than its time per
 *    character, so the guest sees them at the pace of the emulated line.
 *    One back end of this kind is open in the process at a time: the
 *    marker setting holds the open device's name.
 *
 *       closed --PacedChar_Open--> open, inactive --SetActive(true)--> active
 *       active --SetActive(false)--> inactive --PacedChar_Close--> closed
 *
 *    The poll loop calls PacedChar_Poll with the device's lock; the
 *    device calls the table's operations under its own lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct HostChar;
struct PacedCharBackend;

enum {
   PACEDCHAR_RING_SIZE = 1647,
   PACEDCHAR_RING_LIMIT = 1646,
   PACEDCHAR_READ_SIZE = 1024,
   PACEDCHAR_RATE_FACTOR = 100,
};

/* The device the back end serves: its host stream's name and its callbacks. */
struct PacedCharDevice {
   const char *name;                               /* the host stream: a tty's path */
   uint8_t opened;                                 /* set at open */
   void *lock;                                     /* handed to the poll loop */
   void *data;
   void (*dataDue)(void *data);                    /* characters may be read */
   void (*control)(void *data, int32_t answer);    /* the host's answer to a control value */
   void (*event)(void *data, int handle, uint32_t event);   /* each poll */
   void (*status)(void *data, const char *text);   /* the device's status text */
   uint32_t lines;                                 /* the device's line record */
};

/*
 * The operation table the device calls.
 *
 * Filled by the back end when it opens (PacedChar_Open, pacedChar.cpp).
 */
struct PacedCharOps {
   void (*dataDue)(PacedCharBackend *b);
   void (*setRate)(PacedCharBackend *b, uint64_t value);
   bool (*query)(PacedCharBackend *b, int request, uint32_t *answer);
   void (*flush)(PacedCharBackend *b);
   int32_t (*setControl)(PacedCharBackend *b, int32_t value);
   bool (*read)(PacedCharBackend *b, uint16_t *destination, size_t count, size_t *delivered);
   bool (*close)(PacedCharBackend *b, int mode);
   bool (*setActive)(PacedCharBackend *b, bool on);
   bool (*hostData)(PacedCharBackend *b, size_t count);
   void *unused[2];
};

struct PacedCharBackend {
   PacedCharOps ops;
   PacedCharDevice *device;
   HostChar *host;
   int32_t controlValue;
   int32_t controlResult;
   uint32_t readIndex, writeIndex;
   uint32_t size, limit;
   uint16_t ring[PACEDCHAR_RING_SIZE];
   uint64_t due;
   uint64_t perChar;
   uint64_t factor;
   uint8_t active;
   uint8_t readBuffer[PACEDCHAR_READ_SIZE];
   bool optionA, optionB;
   int32_t optionC;
   int handle;
};

/* The back end's clock (the VM process's cycle counter by default); NULL restores it. */
typedef uint64_t (*PacedCharClock)(void);
void PacedChar_SetClock(PacedCharClock clock);

/* The back end's clock now, in cycle-counter units. */
uint64_t PacedChar_Now(void);

/* Opens: the back end's name text, or NULL (the marker is set, or the host stream failed). */
const char *PacedChar_Open(PacedCharBackend *b, PacedCharDevice *device);

void PacedChar_DataDue(PacedCharBackend *b);
void PacedChar_SetRate(PacedCharBackend *b, uint64_t value);
bool PacedChar_Query(PacedCharBackend *b, int request, uint32_t *answer);
void PacedChar_Flush(PacedCharBackend *b);
int32_t PacedChar_SetControl(PacedCharBackend *b, int32_t value);
void PacedChar_Reapply(PacedCharBackend *b);
bool PacedChar_Read(PacedCharBackend *b, uint16_t *destination, size_t count, size_t *delivered);
bool PacedChar_Close(PacedCharBackend *b, int mode);
bool PacedChar_SetActive(PacedCharBackend *b, bool on);
bool PacedChar_HostData(PacedCharBackend *b, size_t count);
void PacedChar_Poll(void *backend);
/* The device's output to the host stream: the bytes taken (the rest dropped), -1 when closed or failed. */
int PacedChar_Write(PacedCharBackend *b, const uint8_t *bytes, size_t count);
/* The entries buffered now. */
uint32_t PacedChar_Buffered(const PacedCharBackend *b);
