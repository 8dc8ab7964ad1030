// Test fixture base for the self-calibration: the calibration logger stays silent during each
// test (its traces would fill the output) and gets its level back afterwards.
#pragma once

#include <gtest/gtest.h>

#include "SplitCout.h"

class QuietCalibLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel = getCalibLogFile().getLevel();
        getCalibLogFile().setLevel(0);
    }
    void TearDown() override { getCalibLogFile().setLevel(savedLevel); }

private:
    unsigned savedLevel = 0;
};
