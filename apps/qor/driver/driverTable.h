/*
 * driverTable.h --
 *
 *    The I/O controls of the two host kernel drivers as one data table:
 *    for each code, which driver, the shape and size of what goes in and
 *    comes out, how the answer becomes the wrapper's result, the value a
 *    failure gives and whether the failure is logged. The wrappers of
 *    driver.cpp read it; tests and the test driver use the same rows.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum DriverId : uint8_t { DRIVER_MAIN = 0, DRIVER_SECOND = 1 };

/* What goes in. */
enum DriverIn : uint8_t {
   DRVIN_NONE,        /* nothing */
   DRVIN_WORD,        /* the argument, 4 bytes */
   DRVIN_BYTE,        /* the argument's low byte (bit 0 for 0x81013F78), 1 byte */
   DRVIN_PAIR,        /* {argument, 0}, 8 bytes */
   DRVIN_RECORD,      /* the caller's record of inSize bytes */
   DRVIN_NEITHER,     /* method neither: the argument + 1000, 4 bytes */
   DRVIN_VARIABLE,    /* the caller's record of a length the call computes */
};

/* What comes out. */
enum DriverOut : uint8_t {
   DRVOUT_NONE,       /* nothing */
   DRVOUT_LOCAL,      /* outSize bytes into the wrapper's own buffer */
   DRVOUT_SAME,       /* back into the caller's input record (outSize bytes) */
   DRVOUT_CALLER,     /* the caller's buffer and size */
};

/* How the answer becomes the result. */
enum DriverResult : uint8_t {
   DRVRES_BOOL,       /* 1 when the control succeeded, else 0 */
   DRVRES_ZERO,       /* 0 on success */
   DRVRES_VALUE,      /* the output word (signed) */
   DRVRES_VALUE64,    /* the 64-bit output */
   DRVRES_LOWBYTE,    /* the output word's low byte */
   DRVRES_BYTE,       /* the one output byte */
   DRVRES_TWOBYTES,   /* two output bytes, low then high, as a 16-bit value */
   DRVRES_NONZERO,    /* 1 when the output word is not 0 */
   DRVRES_COUNT,      /* the bytes the control returned */
   DRVRES_WORDAT,     /* the output word, stored into the record at wordAt */
   DRVRES_FIRSTWORD,  /* the record's first word when above 0, else failure */
   DRVRES_RESULTBYTE, /* the first byte of the returned record */
   DRVRES_ERRORCODE,  /* 0 on success, the system error on failure */
};

struct DriverControl {
   uint32_t code;
   DriverId driver;
   DriverIn in;
   uint32_t inSize;
   DriverOut out;
   uint32_t outSize;
   DriverResult result;
   int64_t failure;
   bool silent;
   uint32_t wordAt;          /* DRVRES_WORDAT: the record offset */
   const char *name;         /* the operation's name in warnings */
};

/* The rows, main driver first, each code once. */
extern const DriverControl DriverTable[];
extern const size_t DriverTableSize;

/* The row of a code, or NULL. */
const DriverControl *DriverTable_Find(uint32_t code);
