/*
 * remoteClients.h --
 *
 *    The remote display clients attached to the VM process and what they
 *    are told of the guest pointer. No remote display server runs in the
 *    VM process on this host, so there are none; the calls are recorded
 *    for tests, which may also pretend a number of clients.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

int RemoteClients_Count(void);
/* The guest pointer's position, and its re-synchronisation there. */
void RemoteClients_NotifyPointer(int32_t x, int32_t y);
void RemoteClients_NotifyResync(int32_t x, int32_t y);

/* Tests: the count to answer, and the calls made ("pointer x y", "resync x y"), taken. */
void RemoteClients_SetCountForTest(int count);
std::vector<std::string> RemoteClients_TakeCalls(void);
