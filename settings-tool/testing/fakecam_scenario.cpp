// The scenario text of the fake camera (README.md describes it).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fakecam_internal.h"

namespace fakecam {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse. A line made only of
// these becomes empty.
std::string trim(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

bool parseNumber(const std::string& text, long long* value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal: "010" gives 8. "08" fails
    // because parsing stops at the 8. Out-of-range values fail through ERANGE.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

bool parseBool(const std::string& text, bool* value)
{
    if (text == "yes" || text == "true" || text == "1") {
        *value = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "0") {
        *value = false;
        return true;
    }
    return false;
}

// "8:01 9:00 14:45" over a zeroed answer: byte index, colon, hexadecimal byte.
bool parseBytes(const std::string& text, Bytes64* bytes)
{
    // Starts from an all-zero answer, so unnamed bytes are zero and a later item for the same
    // index overwrites an earlier one. Empty text succeeds with all zeros.
    Bytes64 out{};
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        long long index, value;
        if (!parseNumber(item.substr(0, colon), &index) || index < 0 || index >= 64) return false;
        const std::string hex = item.substr(colon + 1);
        char* end = nullptr;
        // Base 16 needs no prefix: "45" is 0x45. A negative value or one above 255 is refused.
        value = std::strtoll(hex.c_str(), &end, 16);
        if (hex.empty() || *end != '\0' || value < 0 || value > 255) return false;
        out[size_t(index)] = uint8_t(value);
    }
    *bytes = out;
    return true;
}

// Splits off the first `n` words of `text`; the rest (trimmed) goes to *rest.
bool words(const std::string& text, size_t n, std::vector<std::string>* out, std::string* rest)
{
    std::istringstream in(text);
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        std::string w;
        // Fewer than n words fails, for example "format = 1 YUYV" is fine but "format = 1" is not.
        if (!(in >> w)) return false;
        out->push_back(w);
    }
    std::string remaining;
    std::getline(in, remaining);
    *rest = trim(remaining);
    return true;
}

// Packs four characters little-endian, as V4L2 fourcc codes are, padding short codes with spaces.
// "YUYV" gives 'Y' | 'U' << 8 | 'Y' << 16 | 'V' << 24.
uint32_t fourcc(const std::string& code)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= uint32_t(uint8_t(i < code.size() ? code[i] : ' ')) << (8 * i);
    return v;
}

// One "key = value" line of a node section. Empty message on success.
std::string applyKey(Node& node, bool& formatsGiven, const std::string& key,
                     const std::string& value)
{
    long long n;
    if (key == "driver")
        node.driver = value;
    else if (key == "card")
        node.card = value;
    else if (key == "bus_info")
        node.busInfo = value;
    else if (key == "capabilities" || key == "device_caps") {
        if (!parseNumber(value, &n)) return "a number is expected";
        (key == "capabilities" ? node.capabilities : node.deviceCaps) = uint32_t(n);
    } else if (key == "chardev") {
        if (!parseBool(value, &node.characterDevice)) return "yes or no is expected";
    } else if (key == "formats") {
        if (value != "none") return "only 'formats = none' is known";
        node.formats.clear();
        formatsGiven = true;
    } else if (key == "format") {
        std::vector<std::string> w;
        std::string description;
        if (!words(value, 2, &w, &description) || !parseNumber(w[0], &n) || w[1].size() != 4)
            return "'format = TYPE FOURCC DESCRIPTION' is expected";
        // The first format line of a section replaces the default formats; later lines append.
        // "formats = none" sets the same flag, so formats after it are appended to the empty list.
        if (!formatsGiven) node.formats.clear();
        formatsGiven = true;
        node.formats.push_back({description, uint32_t(n), fourcc(w[1])});
    } else if (key == "serial") {
        // The limit is 8 digits because serialAnswer packs one decimal digit per nibble into 32
        // bits.
        if (!parseNumber(value, &n) || n < 0 || n > 99999999)
            return "a serial number of at most 8 decimal digits is expected";
        node.serialAnswer = serialAnswer(uint32_t(n));
    } else if (key == "serial_raw") {
        if (!parseNumber(value, &n) || n < 0 || n > 0xFFFFFFFFll)
            return "a 32-bit number is expected";
        node.serialAnswer = rawSerialAnswer(uint32_t(n));
    } else if (key == "serial_answer" || key == "firmware_answer") {
        // Each key replaces its whole answer, so whichever of serial, serial_raw and serial_answer
        // comes last in the section wins.
        if (!parseBytes(value, key == "serial_answer" ? &node.serialAnswer : &node.firmwareAnswer))
            return "'INDEX:HEXBYTE ...' is expected";
    } else if (key == "firmware") {
        if (!parseNumber(value, &n) || n < INT32_MIN || n > INT32_MAX)
            return "a 32-bit number is expected";
        node.firmwareAnswer = firmwareAnswer(int32_t(n));
    } else if (key == "xu") {
        std::vector<std::string> w;
        std::string rest;
        long long unit, selector, size;
        if (!words(value, 3, &w, &rest) || !rest.empty() || !parseNumber(w[0], &unit) ||
            !parseNumber(w[1], &selector) || !parseNumber(w[2], &size))
            return "'xu = UNIT SELECTOR SIZE' is expected";
        // The values are not range-checked and are cut to int.
        node.xuUnit = int(unit);
        node.xuSelector = int(selector);
        node.xuSize = int(size);
    } else if (key == "frame") {
        const size_t x = value.find('x');
        long long w, h;
        // Both sides must be whole numbers from 1 to 16384: "640x480" passes, "640x" and "0x480"
        // fail.
        if (x == std::string::npos || !parseNumber(value.substr(0, x), &w) ||
            !parseNumber(value.substr(x + 1), &h) || w <= 0 || h <= 0 || w > 16384 || h > 16384)
            return "'frame = WIDTHxHEIGHT' is expected";
        node.width = uint32_t(w);
        node.height = uint32_t(h);
    } else if (key == "buffers" || key == "fps") {
        if (!parseNumber(value, &n) || n < 1 || n > 64) return "a number from 1 to 64 is expected";
        (key == "buffers" ? node.maxBuffers : node.fps) = uint32_t(n);
    } else if (key == "controls") {
        if (value != "none") return "only 'controls = none' is known";
        node.controls.clear();
    } else if (key == "control") {
        std::vector<std::string> w;
        std::string name;
        long long id, type, flags, v;
        if (!words(value, 4, &w, &name) || !parseNumber(w[0], &id) || !parseNumber(w[1], &type) ||
            !parseNumber(w[2], &flags) || !parseNumber(w[3], &v))
            return "'control = ID TYPE FLAGS VALUE NAME' is expected";
        // A control with an id already present is appended anyway; lookups find the earlier one.
        node.controls.push_back({uint32_t(id), uint32_t(type), uint32_t(flags), name, int32_t(v)});
    } else if (key == "fail") {
        std::vector<std::string> w;
        std::string rest;
        long long e;
        if (!words(value, 2, &w, &rest) || !parseNumber(w[1], &e))
            return "'fail = OPERATION ERRNO [skip N] [count N]' is expected";
        Failure f;
        f.error = int(e);
        std::istringstream in(rest);
        std::string word;
        while (in >> word) {
            std::string number;
            if ((word != "skip" && word != "count") || !(in >> number) || !parseNumber(number, &n))
                return "'fail = OPERATION ERRNO [skip N] [count N]' is expected";
            (word == "skip" ? f.skip : f.count) = int(n);
        }
        // The operation name is not checked against known ioctls. A second fail line for the same
        // operation replaces the first.
        node.failures[w[0]] = f;
    } else {
        return "unknown key '" + key + "'";
    }
    return std::string();
}

}  // namespace

bool parseScenario(const std::string& text, std::map<int, Node>* nodes, std::string* error)
{
    // Nodes are built in a separate map and moved into *nodes only when the whole text parsed, so
    // a failed parse leaves *nodes unchanged. Empty text succeeds with no nodes.
    std::map<int, Node> result;
    std::istringstream in(text);
    std::string raw;
    int lineNumber = 0;
    Node* current = nullptr;
    bool formatsGiven = false;
    auto fail = [&](const std::string& message) {
        *error = "line " + std::to_string(lineNumber) + ": " + message;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNumber;
        const size_t hash = raw.find('#');
        // A '#' anywhere starts a comment, so no value can contain '#'.
        const std::string line = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (line.empty()) continue;
        if (line.front() == '[') {
            // Only the exact forms [video0] to [video9] are accepted; spaces inside the brackets
            // or [video10] fail.
            if (line.size() != 8 || line.compare(0, 6, "[video") != 0 || line[6] < '0' ||
                line[6] > '9' || line[7] != ']')
                return fail("a section is [video0] to [video9]");
            const int index = line[6] - '0';
            if (result.count(index))
                return fail("video" + std::to_string(index) + " appears twice");
            // Each section starts from the default node. The pointer stays valid because std::map
            // never moves existing entries when new ones are inserted.
            current = &(result[index] = orvikCamera());
            formatsGiven = false;
            continue;
        }
        const size_t equals = line.find('=');
        // A line without '=' is reported as such even before the first section.
        if (equals == std::string::npos) return fail("'key = value' is expected");
        if (!current) return fail("a key before the first [videoN] section");
        const std::string message = applyKey(*current, formatsGiven, trim(line.substr(0, equals)),
                                             trim(line.substr(equals + 1)));
        if (!message.empty()) return fail(message);
    }
    *nodes = std::move(result);
    return true;
}

bool readFile(const std::string& path, std::string* text, std::string* error)
{
    // Binary mode keeps the bytes unchanged; trim removes any carriage returns later.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the scenario file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

}  // namespace fakecam
