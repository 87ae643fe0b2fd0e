/*
 * platDesktop.cpp --
 *
 *    The desktop and display model (platform/platDesktop.h): one table of
 *    desktops (number, name, open handles), the desktop of each thread
 *    that set one, the input desktop, the switch-failure setting of
 *    tests and the display mode, all under one lock. The switch event is
 *    set outside the lock.
 */
#include "platform/platDesktop.h"
#include "platform/platDesktopInt.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"

namespace {

const PlatDesktop kDefaultDesktop = 0x20;

struct Desk {
   std::string name;
   uint32_t handles = 0;
};

/* The mode the display starts with (and that ChangeDisplaySettings(NULL) restores). */
constexpr PlatDisplayMode kStartMode = {220, 1024, 768, 32, 60};

struct Model {
   std::mutex lock;
   std::map<PlatDesktop, Desk> desktops;
   std::unordered_map<uint32_t, PlatDesktop> threadDesktops;
   PlatDesktop input = kDefaultDesktop;
   PlatDesktop next = kDefaultDesktop + 4;
   uint32_t failCount = 0;
   uint32_t failError = 0;
   PlatDisplayMode mode = kStartMode;
   PlatHandle switchEvent = 0;
   std::set<PlatDesktop> adopted;   /* values other processes handed over, once used */
   std::vector<std::string> devices;   /* the display devices a test listed */
};

/*
 * Makes sure the switch event exists under the current machine root (a
 * test may have moved the root since the last call); lock held.
 */
void
EnsureSwitchEvent(Model &m)
{
   uint32_t saved = PlatError_GetLast();
   PlatHandle found = PlatEvent_Open(PLAT_DESKTOP_SWITCH_EVENT);
   if (found != 0) {
      PlatHandle_Close(found);
   } else {
      if (m.switchEvent != 0) {
         PlatHandle_Close(m.switchEvent);
      }
      m.switchEvent = PlatEvent_Create(false, false, PLAT_DESKTOP_SWITCH_EVENT);
   }
   PlatError_SetLast(saved);
}

/* The model; the switch event exists from each desktop call on. */
Model &
TheModel()
{
   static Model *model = [] {
      auto *m = new Model;   /* lives to the end of the process */
      m->desktops[kDefaultDesktop] = Desk{PLAT_DESKTOP_DEFAULT, 1};
      return m;
   }();
   std::lock_guard<std::mutex> guard(model->lock);
   EnsureSwitchEvent(*model);
   return *model;
}

/* Sets the switch event (as the system does after every switch). */
void
SignalSwitch(Model &m)
{
   PlatHandle event = PlatEvent_Open(PLAT_DESKTOP_SWITCH_EVENT);
   if (event != 0) {
      PlatEvent_Set(event);
      PlatHandle_Close(event);
   }
   (void)m;
}

/*
 * The desktop of a handle (lock held); a value another process handed to
 * this one (platDesktopShare.cpp) becomes a handle here at its first use.
 */
std::map<PlatDesktop, Desk>::iterator
FindDesk(Model &m, PlatDesktop desktop)
{
   auto it = m.desktops.find(desktop);
   std::string name;
   if (it == m.desktops.end() && m.adopted.count(desktop) == 0 &&
       PlatDesktopTakeGrant(desktop, &name)) {
      m.adopted.insert(desktop);
      it = m.desktops.emplace(desktop, Desk{name, 1}).first;
   }
   return it;
}

}  // namespace

PlatDesktop
PlatDesktop_Create(const char *name, uint32_t access)
{
   (void)access;
   if (name == nullptr || *name == '\0') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   for (auto &[number, desk] : m.desktops) {
      if (desk.name == name) {
         desk.handles++;
         return number;
      }
   }
   PlatDesktop number = m.next;
   m.next += 4;
   m.desktops[number] = Desk{name, 1};
   return number;
}

bool
PlatDesktop_Close(PlatDesktop desktop)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   auto it = FindDesk(m, desktop);
   if (it == m.desktops.end() || it->second.handles == 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (--it->second.handles == 0 && desktop != kDefaultDesktop) {
      if (m.input == desktop) {
         m.input = kDefaultDesktop;   /* the system shows its own desktop again */
      }
      std::erase_if(m.threadDesktops, [desktop](const auto &e) { return e.second == desktop; });
      m.desktops.erase(it);
   }
   return true;
}

bool
PlatDesktop_SetThreadDesktop(PlatDesktop desktop)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   if (FindDesk(m, desktop) == m.desktops.end()) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   m.threadDesktops[PlatThread_GetCurrentId()] = desktop;
   return true;
}

PlatDesktop
PlatDesktop_GetThreadDesktop(uint32_t threadId)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   auto it = m.threadDesktops.find(threadId);
   return it != m.threadDesktops.end() ? it->second : kDefaultDesktop;
}

bool
PlatDesktop_Switch(PlatDesktop desktop)
{
   Model &m = TheModel();
   {
      std::lock_guard<std::mutex> guard(m.lock);
      if (FindDesk(m, desktop) == m.desktops.end()) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      if (m.failCount > 0) {
         m.failCount--;
         PlatError_SetLast(m.failError);
         return false;
      }
      m.input = desktop;
   }
   SignalSwitch(m);
   return true;
}

PlatDesktop
PlatDesktop_OpenInput(uint32_t flags, bool inherit, uint32_t access)
{
   (void)flags;
   (void)inherit;
   (void)access;
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   m.desktops[m.input].handles++;
   return m.input;
}

bool
PlatDesktop_GetName(PlatDesktop desktop, std::string *name)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   auto it = FindDesk(m, desktop);
   if (it == m.desktops.end() || name == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   *name = it->second.name;
   return true;
}

void
PlatDesktop_FailSwitches(uint32_t count, uint32_t error)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   m.failCount = count;
   m.failError = error;
}

bool
PlatDesktop_UserSwitch(const char *name)
{
   Model &m = TheModel();
   {
      std::lock_guard<std::mutex> guard(m.lock);
      bool found = false;
      for (const auto &[number, desk] : m.desktops) {
         if (name != nullptr && desk.name == name) {
            m.input = number;
            found = true;
            break;
         }
      }
      if (!found) {
         return false;
      }
   }
   SignalSwitch(m);
   return true;
}

std::string
PlatDesktop_InputName(void)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   return m.desktops[m.input].name;
}

bool
PlatDisplay_EnumSettings(const char *device, uint32_t modeNum, PlatDisplayMode *mode)
{
   if (device != nullptr || modeNum != ENUM_CURRENT_SETTINGS || mode == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   *mode = m.mode;
   return true;
}

int32_t
PlatDisplay_ChangeSettings(const PlatDisplayMode *mode, uint32_t flags)
{
   (void)flags;
   if (mode != nullptr && (mode->dmPelsWidth == 0 || mode->dmPelsHeight == 0)) {
      return (int32_t)DISP_CHANGE_BADMODE;
   }
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   m.mode = mode != nullptr ? *mode : kStartMode;
   m.mode.dmSize = 220;
   return (int32_t)DISP_CHANGE_SUCCESSFUL;
}

bool
PlatDisplay_EnumDevices(uint32_t index, char *name, size_t size)
{
   if (name == nullptr || size == 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   std::string text;
   if (m.devices.empty()) {
      if (index != 0) {
         return false;
      }
      text = PLAT_DISPLAY_DEVICE_NAME;
   } else {
      if (index >= m.devices.size()) {
         return false;
      }
      text = m.devices[index];
   }
   size_t n = std::min(text.size(), size - 1);
   memcpy(name, text.data(), n);
   name[n] = '\0';
   return true;
}

void
PlatDisplay_SetDevices(const std::vector<std::string> &names)
{
   Model &m = TheModel();
   std::lock_guard<std::mutex> guard(m.lock);
   m.devices = names;
}
