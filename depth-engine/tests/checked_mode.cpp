// Every test of the engine runs under the CPU device's checked mode, however it is started.
#include <gtest/gtest.h>

#include "gpu/cpu_device_control.h"

namespace {

class CheckedMode : public ::testing::Environment {
public:
    void SetUp() override { kqgpu::control::setChecked(true); }
};

const ::testing::Environment* const kCheckedMode =
    ::testing::AddGlobalTestEnvironment(new CheckedMode);

}  // namespace
