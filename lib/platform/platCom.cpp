/*
 * platCom.cpp --
 *
 *    COM initialisation answers of this host (platform/platCom.h).
 */
#include "platform/platCom.h"

#include <mutex>

namespace {

// Keeps the books for COM start-up without doing any COM work. Each thread counts its own
// successful initialisations, while the security levels and the answers that tests can plant are
// shared by the process and guarded by one lock. A planted answer other than PLATCOM_S_OK is
// returned before anything is counted or recorded.
thread_local int32_t platComThreadCount = 0;

std::mutex platComLock;
bool platComSecuritySet = false;
uint32_t platComAuthnLevel = 0;
uint32_t platComImpLevel = 0;
uint32_t platComCapabilities = 0;
// There is one answer per apartment kind, so a test can make one kind fail while the other still
// succeeds.
int32_t platComApartmentAnswer = PLATCOM_S_OK;
int32_t platComMultithreadedAnswer = PLATCOM_S_OK;
int32_t platComSecurityAnswer = PLATCOM_S_OK;

}  // namespace

int32_t
PlatCom_InitializeEx(uint32_t coInit)
{
   {
      // The lock covers only the shared answer; the count below belongs to the calling thread and
      // needs none.
      std::lock_guard<std::mutex> guard(platComLock);
      int32_t answer = (coInit & PLATCOM_APARTMENTTHREADED) != 0 ? platComApartmentAnswer
                                                                 : platComMultithreadedAnswer;
      if (answer != PLATCOM_S_OK) {
         return answer;
      }
   }
   platComThreadCount++;
   return PLATCOM_S_OK;
}

void
PlatCom_SetInitializeAnswer(uint32_t coInit, int32_t answer)
{
   std::lock_guard<std::mutex> guard(platComLock);
   ((coInit & PLATCOM_APARTMENTTHREADED) != 0 ? platComApartmentAnswer
                                              : platComMultithreadedAnswer) = answer;
}

void
PlatCom_SetSecurityAnswer(int32_t securityAnswer)
{
   std::lock_guard<std::mutex> guard(platComLock);
   platComSecurityAnswer = securityAnswer;
}

void
PlatCom_Uninitialize(void)
{
   // A surplus call is ignored, so the count never drops below zero.
   if (platComThreadCount > 0) {
      platComThreadCount--;
   }
}

int32_t
PlatCom_ThreadInitCount(void)
{
   return platComThreadCount;
}

int32_t
PlatCom_InitializeSecurity(int32_t, uint32_t authnLevel, uint32_t impLevel,
                           uint32_t capabilities)
{
   std::lock_guard<std::mutex> guard(platComLock);
   // A planted failure leaves the levels recorded earlier as they were.
   if (platComSecurityAnswer != PLATCOM_S_OK) {
      return platComSecurityAnswer;
   }
   platComSecuritySet = true;
   platComAuthnLevel = authnLevel;
   platComImpLevel = impLevel;
   platComCapabilities = capabilities;
   return PLATCOM_S_OK;
}

bool
PlatCom_GetSecurity(uint32_t *authnLevel, uint32_t *impLevel, uint32_t *capabilities)
{
   // Each pointer may be null. The levels are written even when the result is false, and are then
   // all 0.
   std::lock_guard<std::mutex> guard(platComLock);
   if (authnLevel != nullptr) {
      *authnLevel = platComAuthnLevel;
   }
   if (impLevel != nullptr) {
      *impLevel = platComImpLevel;
   }
   if (capabilities != nullptr) {
      *capabilities = platComCapabilities;
   }
   return platComSecuritySet;
}
