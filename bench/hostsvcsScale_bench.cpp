// deps: pq_vmhostsvcs pq_vmdbcnx pq_vmdbpoll pq_pollDefault pq_vmdb pq_config pq_thread pq_log pq_platform
/*
 * hostsvcsScale_bench.cpp --
 *
 *    How a power-on through the host services scales with the machines
 *    they manage: 1, 10 and 50 registered machines ("power_on/pq/<count>"),
 *    the road's own and the others offline beside it, each of its own
 *    configuration. Each iteration is a power request for the road's
 *    machine until its "qor/execState/val" reads "poweredOn" on the host,
 *    with the real VM process of this build; the power-off after it is not
 *    timed. The reference at each count ("power_on/ref/<count>") is the
 *    bare pieces of that road with as many machines managed: the VM
 *    process spawned, its pipe opened and the VMDB handshake run. The
 *    floor ("power_on/floor/<count>", the same at every count) is a
 *    trivial program ("/bin/cat") spawned and one byte's round trip
 *    through pipes to it.
 *
 *    Every time is wall-clock time: the work is in two processes.
 *
 *    scaling: power_on
 *    pair: power_on/pq/1 power_on/ref/1
 *    pair: power_on/pq/1 power_on/floor/1
 *    pair: power_on/pq/10 power_on/ref/10
 *    pair: power_on/pq/10 power_on/floor/10
 *    pair: power_on/pq/50 power_on/ref/50
 *    pair: power_on/pq/50 power_on/floor/50
 */
#include <benchmark/benchmark.h>

#include "benchVmRoad.h"

namespace {

Road *
RoadWith(benchmark::State &state)
{
   static Road road;
   static bool started = road.Start();
   if (!started || !road.ManageOthers((size_t)state.range(0) - 1)) {
      state.SkipWithError(road.error.c_str());
      return nullptr;
   }
   return &road;
}

void
Counts(benchmark::internal::Benchmark *b)
{
   b->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
}

void
BM_PowerOn(benchmark::State &state)
{
   Road *r = RoadWith(state);
   if (r == nullptr) {
      return;
   }
   r->PowerOnRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PowerOn)->Name("power_on/pq")->Apply(Counts);

void
BM_SpawnConnect(benchmark::State &state)
{
   Road *r = RoadWith(state);
   if (r == nullptr) {
      return;
   }
   r->SpawnConnectRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnConnect)->Name("power_on/ref")->Apply(Counts);

void
BM_SpawnRoundTrip(benchmark::State &state)
{
   Road::FloorRounds(state);
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnRoundTrip)->Name("power_on/floor")->Apply(Counts);

}  // namespace
