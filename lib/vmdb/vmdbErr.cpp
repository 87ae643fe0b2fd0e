/*
 * vmdbErr.cpp --
 *
 *    Texts of the VMDB status codes: one table indexed by code + 65 for
 *    -65 .. 3, with a fallback text for the empty entries and for every
 *    code outside that range.
 */
#include "vmdb/vmdb.h"

static const char *const vmdbUnknownText = "Unrecognized VMDB error code";

static const char *const vmdbErrorTexts[65 + 3 + 1] = {
   /* -65 */ "Peer launch failed due to host resource limits.",
   /* -64 */ "The virtual machine path is too long.",
   /* -63 */ "The roaming virtual machine has a cache conflict.",
   /* -62 */ "The roaming virtual machine has a corrupt cache.",
   /* -61 */ "The roaming virtual machine has a session conflict.",
   /* -60 */ "The virtual machine appears to be in use",
   /* -59 */ nullptr,
   /* -58 */ "QOR file is corrupt",
   /* -57 */ "Message has already been displayed",
   /* -56 */ "An asynchronous commit has yet to complete",
   /* -55 */ "File not found",
   /* -54 */ "A needed key was not supplied",
   /* -53 */ "The virtual device can only be used on the host",
   /* -52 */ "Bad subscription path or no longer subscribed",
   /* -51 */ "Cannot find a valid peer process to connect to",
   /* -50 */ "The requested operation is already in progress",
   /* -49 */ "Method called from the wrong process",
   /* -48 */ "Operation canceled",
   /* -47 */ "No security sub-policy for the given path",
   /* -46 */ "Failed to launch peer process",
   /* -45 */ "Failed to connect to peer process",
   /* -44 */ "Message",
   /* -43 */ "Operation inconsistent with current state",
   /* -42 */ "The provided shared memory was not formatted",
   /* -41 */ "The operation has timed out",
   /* -40 */ "A needed callback function was not provided",
   /* -39 */ "Invalid object SID",
   /* -38 */ "Invalid subject SID",
   /* -37 */ "No permission to perform this operation",
   /* -36 */ "VMDB: Not null",
   /* -35 */ "VMDB: Null",
   /* -34 */ "VMDB: Null poll",
   /* -33 */ "Pipe: Read error",
   /* -32 */ "Pipe: Read failed",
   /* -31 */ "Pipe: Write failed",
   /* -30 */ "Cannot commit across distributed paths",
   /* -29 */ "Pipe: Bad token",
   /* -28 */ "Pipe: Bad version",
   /* -27 */ "Pipe: End of message",
   /* -26 */ "Pipe: Would block",
   /* -25 */ nullptr,
   /* -24 */ "Not in transaction",
   /* -23 */ "The supplied buffer is too small",
   /* -22 */ "Circular cross reference",
   /* -21 */ "Transaction is already in progress",
   /* -20 */ "Stale data",
   /* -19 */ "A one-of constraint has been violated",
   /* -18 */ "Null cross reference",
   /* -17 */ "Nested cross reference",
   /* -16 */ "Invalid path",
   /* -15 */ "Not a local path",
   /* -14 */ "Pipe connection has been broken",
   /* -13 */ "Schema mismatch",
   /* -12 */ "The master of a snapshot has changed",
   /* -11 */ "Type mismatch",
   /* -10 */ "Invalid type",
   /* -9 */ "Invalid pointer",
   /* -8 */ "Already subscribed",
   /* -7 */ "Not enough memory",
   /* -6 */ "Invalid argument",
   /* -5 */ "File or directory already exists",
   /* -4 */ "Illegal operation occurred at the root node",
   /* -3 */ "Not implemented",
   /* -2 */ "Schema path not found",
   /* -1 */ "VMDB failure",
   /* 0 */ "OK",
   /* 1 */ "False",
   /* 2 */ "Schema path not found",
   /* 3 */ "The master of a snapshot has changed",
};

const char *
Vmdb_GetErrorText(VmdbError code)
{
   if (code < -65 || code > 3) {
      return vmdbUnknownText;
   }
   const char *text = vmdbErrorTexts[code + 65];
   return text != nullptr ? text : vmdbUnknownText;
}
