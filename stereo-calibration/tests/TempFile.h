// A file with the given bytes in the tests' temporary directory, named uniquely for this process
// (tests of several builds may run at once) and removed when the object goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace kqtest {

class TempFile {
public:
    TempFile(const std::string& name, const std::string& bytes)
        : m_path(testing::TempDir() + "kq_" + std::to_string(getpid()) + "_" + name)
    {
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << bytes;
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return m_path; }
    const char* c_str() const { return m_path.c_str(); }

private:
    std::string m_path;
};

}  // namespace kqtest
