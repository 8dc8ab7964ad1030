#include "ConfigFileParser.h"

#include <locale.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <streambuf>

#include "RegularFile.h"

namespace {

constexpr std::size_t kMaxLineLength = 511;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// White space as the C library's number conversions skip it in the "C" locale.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimRight(const std::string& s)
{
    std::size_t end = s.size();
    while (end > 0 && isBlank(s[end - 1])) --end;
    return s.substr(0, end);
}

std::string trimLeft(const std::string& s)
{
    std::size_t begin = 0;
    while (begin < s.size() && isBlank(s[begin])) ++begin;
    return s.substr(begin);
}

// Reads one line into `line`: up to the line feed (not kept), at most kMaxLineLength characters;
// the rest of a longer line is consumed and dropped. False at the end of the stream when nothing
// was read.
bool readLine(std::streambuf& buf, std::string& line)
{
    line.clear();
    int c = buf.sbumpc();
    if (c == std::char_traits<char>::eof()) return false;
    while (c != std::char_traits<char>::eof() && c != '\n') {
        if (line.size() < kMaxLineLength) line.push_back(static_cast<char>(c));
        c = buf.sbumpc();
    }
    return true;
}

// Parses one line into `table` (see isValidEntry); true for a key = value line.
bool parseEntry(const std::string& line, std::map<std::string, std::string>& table)
{
    if (line.empty()) return false;
    const std::string trimmed = trimLeft(trimRight(line));
    if (!trimmed.empty() && trimmed[0] == '#') return false;
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    table.emplace(trimRight(trimmed.substr(0, eq)), trimLeft(trimmed.substr(eq + 1)));
    return true;
}

int parseInt(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate the magnitude, stopping once it is past the int range: the sign then saturates.
    int64_t magnitude = 0;
    constexpr int64_t kBeyond = int64_t{INT_MAX} + 2;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (magnitude < kBeyond) magnitude = magnitude * 10 + (text[i] - '0');
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double parseDouble(const std::string& text)
{
    // The "C" locale whatever the host program set (a decimal comma would otherwise stop at ".").
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const double v = strtod_l(text.c_str(), nullptr, cLocale);
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0 ? DBL_MAX : -DBL_MAX;
    return v;
}

std::string formatDouble(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    out << value;
    return out.str();
}

}  // namespace

ConfigFileParser::ConfigFileParser() : m_count(0) {}

ConfigFileParser::ConfigFileParser(const char* path) : m_count(0) { readFile(path); }

bool ConfigFileParser::readFile(const char* path)
{
    m_count = 0;
    kq::file::RegularFileReader reader;
    if (!reader.open(path)) return false;
    return readFrom(reader) && !reader.failed();
}

bool ConfigFileParser::readStream(std::istream& in)
{
    m_count = 0;
    if (!in || in.rdbuf() == nullptr) return false;
    return readFrom(*in.rdbuf());
}

bool ConfigFileParser::readFrom(std::streambuf& buf)
{
    // Into a copy, so that a read that fails half-way leaves the table as it was.
    std::map<std::string, std::string> entries = m_entries;
    int count = 0;
    try {
        std::string line;
        while (readLine(buf, line)) {
            if (parseEntry(line, entries)) ++count;
        }
    } catch (const std::exception&) {
        // A stream buffer that reports a read error by throwing (std::filebuf does).
        return false;
    }
    m_entries.swap(entries);
    m_count = count;
    return true;
}

bool ConfigFileParser::isValidEntry(const std::string& line) { return parseEntry(line, m_entries); }

int ConfigFileParser::getNumberOfEntries() const { return m_count; }

bool ConfigFileParser::findValue(const char* key, std::string& value) const
{
    if (key == nullptr) return false;
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) return false;
    value = it->second;
    return true;
}

bool ConfigFileParser::getIntValue(const char* key, int& value) const
{
    std::string text;
    if (!findValue(key, text)) return false;
    value = parseInt(text);
    return true;
}

bool ConfigFileParser::getDoubleValue(const char* key, double& value) const
{
    std::string text;
    if (!findValue(key, text)) return false;
    value = parseDouble(text);
    return true;
}

bool ConfigFileParser::getStringValue(const char* key, std::string& value) const
{
    return findValue(key, value);
}

void ConfigFileParser::addIntValue(const char* key, int value)
{
    addStringValue(key, std::to_string(value));
}

void ConfigFileParser::addDoubleValue(const char* key, double value)
{
    addStringValue(key, formatDouble(value));
}

void ConfigFileParser::addStringValue(const char* key, std::string value)
{
    if (key != nullptr) m_entries.emplace(key, std::move(value));
}

void ConfigFileParser::editIntValue(const char* key, int value)
{
    editStringValue(key, std::to_string(value));
}

void ConfigFileParser::editDoubleValue(const char* key, double value)
{
    editStringValue(key, formatDouble(value));
}

void ConfigFileParser::editStringValue(const char* key, std::string value)
{
    if (key == nullptr) return;
    const auto it = m_entries.find(key);
    if (it != m_entries.end()) it->second = std::move(value);
}
