// deps: pq_ruxWrapper pq_ruxConfig pq_log pq_platform
/*
 * ruxWrapperStub_bench.cpp --
 *
 *    The automation wrapper's forwarding cost: "getProperties/pq" reads a
 *    VM handle's power state with Rux_GetProperties through the wrapper's
 *    stub (the library of the handle's top byte found under the wrapper's
 *    mutex, then its Rux_GetPropertiesVargs); "getProperties/ref" calls
 *    the same function of the same loaded "rux.dll" through the address
 *    the wrapper resolved, from a variadic function of the same shape.
 *
 *    "rux.dll" is this build's (beside the benchmark's own build directory,
 *    or named by PELQAR_RUX_DLL), loaded through the developer override
 *    under a machine root of the benchmark's own; the machine is a
 *    configuration file that no VM process runs.
 */
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchBuildPath.h"
#include "benchTmpDir.h"
#include "ruxConfig/ruxConfig.h"
#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxVM.h"

namespace {

/* A host and an opened machine of the loaded client, set up once. */
struct Client {
  std::string root;
  RuxHandle host = RUX_INVALID_HANDLE;
  RuxHandle vm = RUX_INVALID_HANDLE;
  decltype(&Rux_GetPropertiesVargs) getVargs = nullptr;
  std::string error;

  Client() {
    std::string dll = BenchBuildPath("PELQAR_RUX_DLL", "lib/tamblor/rux.dll");
    std::string templ = BenchTmpDir() + "/ruxWrapperStub-XXXXXX";
    if (access(dll.c_str(), R_OK) != 0) {
      error = "no rux.dll at " + dll;
      return;
    }
    if (mkdtemp(templ.data()) == nullptr) {
      error = "no temporary directory";
      return;
    }
    root = templ;
    setenv("PELQAR_ROOT", root.c_str(), 1);
    std::string dev = root + "/dev";
    mkdir(dev.c_str(), 0755);
    if (symlink(dll.c_str(), (dev + "/rux.dll").c_str()) != 0) {
      error = "no link to rux.dll";
      return;
    }
    std::string config = root + "/bench.qor";
    std::ofstream(config)
        << "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
           "displayName = \"Bench\"\nmemsize = \"64\"\n";
    setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dev.c_str(), 1);
    RuxHandle job = RuxHost_Connect(
        RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0,
        nullptr, nullptr, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
    unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
    RuxError err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host,
                               RUX_PROPERTY_NONE);
    Rux_ReleaseHandle(job);
    if (err != RUX_OK || host == RUX_INVALID_HANDLE) {
      error = "the connection failed: " + std::to_string(err);
      return;
    }
    job = RuxVM_OpenEx(host, config.c_str(), 1, RUX_INVALID_HANDLE, nullptr,
                       nullptr);
    err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm,
                      RUX_PROPERTY_NONE);
    Rux_ReleaseHandle(job);
    if (err != RUX_OK || vm == RUX_INVALID_HANDLE) {
      error = "the open failed: " + std::to_string(err);
      return;
    }
    RuxWrapperLibrary *library = RuxWrapper_LibraryForHandle(vm);
    if (library != nullptr) {
      getVargs = (decltype(&Rux_GetPropertiesVargs))
                     library->functions[RUX_SLOT_Rux_GetPropertiesVargs];
    }
    if (getVargs == nullptr) {
      error = "rux.dll has no Rux_GetPropertiesVargs";
    }
  }

  /* The host stays connected for the process, as the API's callers keep it. */
  ~Client() {
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }
};

Client &TheClient(void) {
  static Client client;
  return client;
}

/* The reference: a variadic call passing its list to the library's function
 * directly. */
RuxError DirectGetProperties(Client &client, RuxHandle handle, int32_t firstId,
                             ...) {
  va_list args;
  va_start(args, firstId);
  RuxError err = client.getVargs(handle, firstId, args);
  va_end(args);
  return err;
}

void BM_StubGetProperties(benchmark::State &state) {
  Client &client = TheClient();
  if (!client.error.empty()) {
    state.SkipWithError(client.error.c_str());
    return;
  }
  for (auto _ : state) {
    int32_t power = 0;
    RuxError err = Rux_GetProperties(client.vm, RUX_PROPERTY_VM_POWER_STATE,
                                     &power, RUX_PROPERTY_NONE);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(power);
  }
}

void BM_DirectGetProperties(benchmark::State &state) {
  Client &client = TheClient();
  if (!client.error.empty()) {
    state.SkipWithError(client.error.c_str());
    return;
  }
  for (auto _ : state) {
    int32_t power = 0;
    RuxError err =
        DirectGetProperties(client, client.vm, RUX_PROPERTY_VM_POWER_STATE,
                            &power, RUX_PROPERTY_NONE);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(power);
  }
}

BENCHMARK(BM_StubGetProperties)->Name("getProperties/pq");
BENCHMARK(BM_DirectGetProperties)->Name("getProperties/ref");

} // namespace
