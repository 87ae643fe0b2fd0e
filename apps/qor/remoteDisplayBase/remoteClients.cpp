/*
 * remoteClients.cpp --
 *
 *    The remote display clients: none on this host (see remoteClients.h).
 */
#include "qor/remoteDisplayBase/remoteClients.h"

namespace {

int count = 0;
std::vector<std::string> calls;

void
Record(const char *what, int32_t x, int32_t y)
{
   if (calls.size() < 256) {
      calls.push_back(std::string(what) + " " + std::to_string(x) + " " + std::to_string(y));
   }
}

}  // namespace

int
RemoteClients_Count(void)
{
   return count;
}

void
RemoteClients_NotifyPointer(int32_t x, int32_t y)
{
   Record("pointer", x, y);
}

void
RemoteClients_NotifyResync(int32_t x, int32_t y)
{
   Record("resync", x, y);
}

void
RemoteClients_SetCountForTest(int n)
{
   count = n;
}

std::vector<std::string>
RemoteClients_TakeCalls(void)
{
   std::vector<std::string> out;
   out.swap(calls);
   return out;
}
