// Fixture of the camera tests: the fake camera starts empty and every test ends with no fake
// descriptor left open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakecam.h"

class FakeCameraTest : public ::testing::Test {
protected:
    void SetUp() override { fakecam::reset(); }
    void TearDown() override
    {
        EXPECT_TRUE(fakecam::openDescriptors().empty()) << "a fake descriptor was left open";
        fakecam::reset();
    }

    static std::vector<fakecam::Call> callsOf(const std::string& op, const std::string& name = "")
    {
        std::vector<fakecam::Call> out;
        for (const fakecam::Call& c : fakecam::calls())
            if (c.op == op && (name.empty() || c.name == name)) out.push_back(c);
        return out;
    }

    // Every successful open of the log is closed later in the log.
    static void expectEveryOpenClosed()
    {
        std::vector<int> open;
        for (const fakecam::Call& c : fakecam::calls()) {
            if (c.op == "open" && c.result >= 0) open.push_back(c.fd);
            if (c.op == "close")
                open.erase(std::remove(open.begin(), open.end(), c.fd), open.end());
        }
        EXPECT_TRUE(open.empty());
    }
};
