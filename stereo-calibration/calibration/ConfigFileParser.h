// Reader of "key = value" text files into an in-memory table with typed look-ups. The table can
// be extended and edited in memory; it is never written back.
#pragma once

#include <istream>
#include <map>
#include <streambuf>
#include <string>

class ConfigFileParser {
public:
    ConfigFileParser();
    // Empty table, then readFile(path).
    explicit ConfigFileParser(const char* path);

    // Reads every line of the file into the table (earlier entries stay, the first value of a key
    // wins) and counts the valid lines. A line longer than 511 characters is cut there: its first
    // 511 characters are parsed and the rest of it is dropped. False, with the table as it was
    // and a count of 0, when the file cannot be opened, is not a regular file (a directory, a
    // device, a FIFO) or a read fails.
    bool readFile(const char* path);
    // The same on a stream the caller opened; false when the stream is not readable or a read
    // fails (also one that throws).
    bool readStream(std::istream& in);

    // Parses one line: blanks (spaces, tabs) trimmed at both ends, "#" starts a comment, the key is
    // what precedes the first "=" (trailing blanks removed), the value what follows it (leading
    // blanks removed). Stores the entry unless its key exists. True for every key = value line.
    bool isValidEntry(const std::string& line);

    // Number of valid lines counted by the last readFile (repeated keys included).
    int getNumberOfEntries() const;

    // Look-ups: true and the value when the key exists; false and value untouched otherwise.
    bool findValue(const char* key, std::string& value) const;
    // The value read as a base-10 integer (leading white space, sign, digits up to the first other
    // character; no digits gives 0; values beyond the int range saturate).
    bool getIntValue(const char* key, int& value) const;
    // The value read as a C decimal or hexadecimal floating-point number, independently of the
    // process locale; no number gives 0, and the result is always finite (beyond the double range
    // and infinities saturate to the largest double, NaN counts as no number).
    bool getDoubleValue(const char* key, double& value) const;
    bool getStringValue(const char* key, std::string& value) const;

    // Insert an entry only when the key is absent; an existing value is kept. The count is not
    // changed. Integers are stored as "%d" text, doubles as "%f" text (six decimals, no exponent).
    void addIntValue(const char* key, int value);
    void addDoubleValue(const char* key, double value);
    void addStringValue(const char* key, std::string value);

    // Replace the value only when the key exists; otherwise nothing happens.
    void editIntValue(const char* key, int value);
    void editDoubleValue(const char* key, double value);
    void editStringValue(const char* key, std::string value);

private:
    bool readFrom(std::streambuf& buf);

    std::map<std::string, std::string> m_entries;
    int m_count;
};
