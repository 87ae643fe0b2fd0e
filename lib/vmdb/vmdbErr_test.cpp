/*
 * vmdbErr_test.cpp --
 *
 *    Every code of the VMDB status table and the fallback text.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vmdb/vmdb.h"

TEST(VmdbErr, EveryCodeHasItsText)
{
   const std::map<int, std::string> table = {
      {0, "OK"}, {1, "False"}, {2, "Schema path not found"},
      {3, "The master of a snapshot has changed"},
      {-1, "VMDB failure"}, {-2, "Schema path not found"}, {-3, "Not implemented"},
      {-4, "Illegal operation occurred at the root node"},
      {-5, "File or directory already exists"}, {-6, "Invalid argument"},
      {-7, "Not enough memory"}, {-8, "Already subscribed"}, {-9, "Invalid pointer"},
      {-10, "Invalid type"}, {-11, "Type mismatch"},
      {-12, "The master of a snapshot has changed"}, {-13, "Schema mismatch"},
      {-14, "Pipe connection has been broken"}, {-15, "Not a local path"},
      {-16, "Invalid path"}, {-17, "Nested cross reference"}, {-18, "Null cross reference"},
      {-19, "A one-of constraint has been violated"}, {-20, "Stale data"},
      {-21, "Transaction is already in progress"}, {-22, "Circular cross reference"},
      {-23, "The supplied buffer is too small"}, {-24, "Not in transaction"},
      {-26, "Pipe: Would block"}, {-27, "Pipe: End of message"}, {-28, "Pipe: Bad version"},
      {-29, "Pipe: Bad token"}, {-30, "Cannot commit across distributed paths"},
      {-31, "Pipe: Write failed"}, {-32, "Pipe: Read failed"}, {-33, "Pipe: Read error"},
      {-34, "VMDB: Null poll"}, {-35, "VMDB: Null"}, {-36, "VMDB: Not null"},
      {-37, "No permission to perform this operation"}, {-38, "Invalid subject SID"},
      {-39, "Invalid object SID"}, {-40, "A needed callback function was not provided"},
      {-41, "The operation has timed out"},
      {-42, "The provided shared memory was not formatted"},
      {-43, "Operation inconsistent with current state"}, {-44, "Message"},
      {-45, "Failed to connect to peer process"}, {-46, "Failed to launch peer process"},
      {-47, "No security sub-policy for the given path"}, {-48, "Operation canceled"},
      {-49, "Method called from the wrong process"},
      {-50, "The requested operation is already in progress"},
      {-51, "Cannot find a valid peer process to connect to"},
      {-52, "Bad subscription path or no longer subscribed"},
      {-53, "The virtual device can only be used on the host"},
      {-54, "A needed key was not supplied"}, {-55, "File not found"},
      {-56, "An asynchronous commit has yet to complete"},
      {-57, "Message has already been displayed"}, {-58, "QOR file is corrupt"},
      {-60, "The virtual machine appears to be in use"},
      {-61, "The roaming virtual machine has a session conflict."},
      {-62, "The roaming virtual machine has a corrupt cache."},
      {-63, "The roaming virtual machine has a cache conflict."},
      {-64, "The virtual machine path is too long."},
      {-65, "Peer launch failed due to host resource limits."},
   };
   for (int code = -70; code <= 6; code++) {
      auto it = table.find(code);
      std::string expected = it != table.end() ? it->second : "Unrecognized VMDB error code";
      EXPECT_EQ(Vmdb_GetErrorText(code), expected) << code;
   }
   EXPECT_STREQ(Vmdb_GetErrorText(INT32_MIN), "Unrecognized VMDB error code");
   EXPECT_STREQ(Vmdb_GetErrorText(INT32_MAX), "Unrecognized VMDB error code");
   EXPECT_EQ(Vmdb_GetErrorText(2), Vmdb_GetErrorText(-2));
}
