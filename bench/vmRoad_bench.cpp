// deps: pq_vmhostsvcs pq_vmdbcnx pq_vmdbpoll pq_pollDefault pq_vmdb pq_config pq_thread pq_log pq_platform
/*
 * vmRoad_bench.cpp --
 *
 *    A managed machine's power-on with the real VM process, the program
 *    "pelqar-qor" of this build (found beside the benchmark's own build
 *    directory, or named by PELQAR_QOR_FULLPATH).
 *
 *    "vm_road/pq": a power request for the offline machine until its
 *    "qor/execState/val" reads "poweredOn" on the host: the host
 *    services start the VM process, wait for its pipe, connect VMDB over
 *    it, mount its seven subtrees and submit the request again in its
 *    tree. The power-off and the unmount after it are not timed.
 *    "vm_road/ref": the bare pieces of that road: the same program
 *    spawned, its pipe opened and the VMDB handshake run, then the
 *    process ended (the end not timed). The ratio is what the mount, the
 *    request and the power-on add to starting and reaching the process.
 *    "vm_road/floor": the floor of any start of a process spoken to over
 *    a pipe, a trivial program ("/bin/cat") spawned and one byte's round
 *    trip through it; against it the VM process's own start counts.
 *
 *    "vm_road/keyServer": against "vm_road/ref", the spawn of the VM
 *    process until its pipe is served, the outside work of that start: a
 *    program of the benchmarks ("benchKeyServer") that creates the pipe the way the VM
 *    process does, makes the same RSA-2048 key with the same call and
 *    serves VMDB on the pipe, spawned, its pipe opened and the handshake
 *    run. The ratio is what the VM process's own set-up (its libraries,
 *    preferences, schema, access policy, start values) adds.
 *
 *    Every time is wall-clock time: the work is in two processes.
 *
 *    pair: vm_road/pq vm_road/ref
 *    pair: vm_road/pq vm_road/floor
 *    pair: vm_road/ref vm_road/keyServer
 */
#include <benchmark/benchmark.h>

#include "benchVmRoad.h"

namespace {

Road *
TheRoad(benchmark::State &state)
{
   static Road road;
   static bool started = road.Start();
   if (!started) {
      state.SkipWithError(road.error.c_str());
      return nullptr;
   }
   return &road;
}

void
BM_PowerOnThroughTheHostServices(benchmark::State &state)
{
   Road *r = TheRoad(state);
   if (r == nullptr) {
      return;
   }
   r->PowerOnRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PowerOnThroughTheHostServices)->Name("vm_road/pq")->UseRealTime()->Iterations(20);

void
BM_SpawnConnectHandshake(benchmark::State &state)
{
   Road *r = TheRoad(state);
   if (r == nullptr) {
      return;
   }
   r->SpawnConnectRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnConnectHandshake)->Name("vm_road/ref")->UseRealTime()->Iterations(20);

void
BM_KeyServerStart(benchmark::State &state)
{
   Road *r = TheRoad(state);
   if (r == nullptr) {
      return;
   }
   r->KeyServerRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyServerStart)->Name("vm_road/keyServer")->UseRealTime()->Iterations(20);

void
BM_SpawnRoundTrip(benchmark::State &state)
{
   Road::FloorRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnRoundTrip)->Name("vm_road/floor")->UseRealTime()->Iterations(200);

}  // namespace
