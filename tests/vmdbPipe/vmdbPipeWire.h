/*
 * vmdbPipeWire.h --
 *
 *    What the pipe test and its helper program share: the name of the
 *    pipe, raw messages in the pipe stream's framing (so that either side
 *    can play a peer that writes bytes of its own), the malformed inputs
 *    both sides send, and the set-up of a process that runs a poll loop.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlatPipe;

/* The named pipe "\\.\pipe\qor<name>". */
std::string VmdbPipeWire_PipeName(const std::string &name);

/* One message: each string as hex length, space and bytes, then the NUL. */
std::string VmdbPipeWire_Frame(const std::vector<std::string> &strings);

/* The subscriber's opening message (VERSION with this build's numbers). */
std::string VmdbPipeWire_Version(void);
/* A publisher's answer to a matching VERSION: its VERSION and STATUS 0. */
std::string VmdbPipeWire_VersionAnswer(void);

/*
 * The malformed inputs, by name: "lie" (a length that runs past the
 * message), "huge" (a length far above any bound), "nul" (a NUL inside a
 * string), "unknown" (a section keyword nobody accepts), "noNul" (a
 * message that never ends: the sender closes after it), "count" (a
 * TUPLES section whose path prefix count is no number). "" for others.
 */
std::string VmdbPipeWire_Malformed(const std::string &name);

/*
 * Reads one whole message (up to and including its NUL) into *message
 * within ms milliseconds in all; false when the peer closes or time runs out.
 */
bool VmdbPipeWire_ReadMessage(PlatPipe *pipe, std::string *message, uint32_t ms);

/*
 * Reads and drops everything until the peer closes its end: true when it
 * did within ms milliseconds in all.
 */
bool VmdbPipeWire_WaitForEof(PlatPipe *pipe, uint32_t ms);

/* Writes all bytes; false on failure. */
bool VmdbPipeWire_Write(PlatPipe *pipe, const std::string &bytes);

/*
 * Sets up a process that runs VMDB on its poll loop: the main thread's
 * id, the log (logFile, unless NULL) and the default poll loop.
 */
void VmdbPipeWire_InitProcess(const char *logFile);
