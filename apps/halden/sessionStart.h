/*
 * sessionStart.h --
 *
 *    What the steps of a session start share across their files: the
 *    start's context handed from step to step, the generation test that
 *    drops the steps of a cancelled start, the hand-over to the user-
 *    interface thread, and the automation values the steps pass.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halden/connect.h"

enum : int32_t {
   START_MODE_DEBUG = 0,
   START_MODE_NODEBUG = 5,
   START_MODE_RECORD = 6,
};

/*
 * The worker's requests: bring the machine up (wParam the start mode,
 * lParam the start's generation), begin the recording, cancel it.
 */
enum : uint32_t {
   HALDEN_WM_WORKER_BEGIN_RECORDING = 0x800E,
   HALDEN_WM_WORKER_CANCEL_RECORDING = 0x8011,
   HALDEN_WM_WORKER_BRINGUP = 0x8016,
};

/* Handed from step to step; the step that ends the chain frees it. */
struct StartContext {
   CConnect *connect = nullptr;
   int32_t mode = START_MODE_DEBUG;
   uint32_t generation = 0;
};

/* A guest program started without the environment's debugger: its machine and its command share. */
struct NoDebugProcess {
   RuxHandle vm = 0;
   std::u16string commandShare;
};

/* A guest program run's context; the step that ends the run frees it (GuestProgram_Free). */
struct GuestProgramContext {
   CConnect *connect = nullptr;
   NoDebugProcess *process = nullptr;
   uint32_t generation = 0;
};
void GuestProgram_Free(GuestProgramContext *context);

/* The automation values of the start's calls. */
enum : int32_t {
   HALDEN_VMPOWEROP_START_VM_PAUSED = 0x1000,
   HALDEN_VMPOWEROP_LAUNCH_GUI = 0x0200,
   HALDEN_VMPOWEROP_GUI_PERSISTENT = 0x4000,
   HALDEN_LOGIN_REQUIRE_INTERACTIVE = 8,
   HALDEN_USERACTION_LOGIN = 0,
   HALDEN_VM_RUNTIME_CONFIG_VARIABLE = 2,
   HALDEN_PROPERTY_VM_VARIABLE_STRING = 3056,
   HALDEN_PROPERTY_GUEST_OBJECT_EXISTS = 3011,
   HALDEN_RUNPROGRAM_ACTIVATE_WINDOW = 2,
   HALDEN_TOOLS_WAIT_SECONDS = 120,
};

/* Adds the texts of the start's messages to the module's strings. */
void SessionStart_AddResources(void);
/* A completion callback's job, released when the callback returns. */
struct Session_JobHolder {
   RuxHandle job;
   ~Session_JobHolder() { Rux_ReleaseHandle(job); }
};

/* The current generation (under CConnect::sGenerationLock). */
uint32_t Session_CurrentGeneration(void);
/* Whether a copy taken earlier is still the current generation. */
bool Session_IsCurrent(uint32_t generation);
/* Advances the generation: after 2147483647 comes 1. */
void Session_AdvanceGeneration(void);
/* A new context of this connection and mode with the current generation. */
StartContext *Session_NewContext(CConnect *connect, int32_t mode);
/*
 * Posts fn(argument) to the relay window with message; false (nothing
 * posted, the argument still the caller's) when there is no relay window.
 */
bool Session_Relay(uint32_t message, void (*fn)(void *), void *argument);
/* Posts the cancel step with ctx (freed here when it cannot be posted). */
void Session_PostCancel(StartContext *ctx);
/* A line to the log and the pane from any thread: the pane's part goes through the relay. */
void Session_Line(const std::u16string &text);
/* String 169 of (string what, the automation error's text). */
std::u16string Session_AutomationText(uint32_t what, RuxError error);
/* An error box of text with caption 137 over the environment's window. */
void Session_ErrorBox(CConnect *connect, const std::u16string &text);
/* The item id of the active configuration; NULL (reported as "pCfg" or "pItem") when missing. */
CConfigProperty *Session_ActiveItem(CConfigMgr *cfgMgr, uint32_t id);
/* The value of that item; false (reported) when missing. */
bool Session_ActiveValue(CConfigMgr *cfgMgr, uint32_t id, std::u16string *value);
/*
 * The startup project for a session command: none (184), a language that
 * cannot be read (118) or is not supported (185) is told in its box; false then.
 */
bool Session_StartupProject(CConnect *connect, PlatComPtr<Project> *project);
/* The startup project for a recording or a replay: none (184) or not native C++ (460) is told. */
bool Session_NativeProject(CConnect *connect, PlatComPtr<Project> *project);
/* Whether a host file exists and is not a folder. */
bool Session_IsHostFile(const std::u16string &path);
/* The programs of a command-line item: split at ';', empty pieces left out, blanks kept. */
std::vector<std::u16string> Session_SplitCommandLines(const std::u16string &value);
/* The VM handle of the start's target under its lock; 0 when it is gone. */
RuxHandle Session_TargetVM(CConnect *connect);
/* The VM a start works on: the machine started for it without debugging, else the target's. */
RuxHandle Session_StartVM(const StartContext *ctx);
