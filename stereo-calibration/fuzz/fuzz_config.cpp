// Key = value configuration text: every line read, then every key looked up in every type.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "ConfigFileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ConfigFileParser p;
    std::istringstream in(text);
    p.readStream(in);
    // Keys taken from the text itself, so that look-ups hit entries.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string key = line.substr(0, line.find('='));
        int i = 0;
        double d = 0.0;
        std::string s;
        p.getIntValue(key.c_str(), i);
        p.getDoubleValue(key.c_str(), d);
        p.getStringValue(key.c_str(), s);
        p.editDoubleValue(key.c_str(), d);
        p.addIntValue(s.c_str(), i);
    }
    return 0;
}
