// Preload mode of the fake camera: configured from the environment when the library is loaded.
//   ORVIK_FAKECAM_SCENARIO  scenario file, read again whenever it changes (README.md)
//   ORVIK_FAKECAM_LOG       file to which every call on a fake node is appended as one line
#include <cstdlib>

#include "fakecam.h"
#include "fakecam_hooks.h"

namespace {

__attribute__((constructor)) void configureFromEnvironment()
{
    fakecam_guard_enter();
    if (const char* log = std::getenv("ORVIK_FAKECAM_LOG")) fakecam::setLogFile(log);
    if (const char* scenario = std::getenv("ORVIK_FAKECAM_SCENARIO"))
        fakecam::watchScenarioFile(scenario);
    fakecam_guard_leave();
}

}  // namespace
