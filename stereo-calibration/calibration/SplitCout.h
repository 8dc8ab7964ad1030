// Tee logger: every item goes to the standard output and, once a log file is set, to that
// file too. Call sites write only when the logger's level is strictly above their threshold
// (4 detailed traces, 2 parameter lines, 1 counts and results, 0 warnings).
#pragma once

#include <fstream>
#include <iostream>
#include <string>

class SplitCout {
public:
    static const unsigned CONSOLE_DEFAULT_WIDTH;

    // No file, width 80, level 5.
    SplitCout();
    // Opens fileName for writing (truncated); a failed open leaves the logger on the console.
    SplitCout(const char* fileName, unsigned width);
    virtual ~SplitCout();

    // Opens the log file. A failure is reported on the console ("The following error
    // occurred", then "Exception: ..."), never thrown; the logger keeps writing to the
    // standard output, and to a file opened before, if any.
    void setLogFileName(const char* name);
    void setLogFileName(std::string name);
    // True when path can be stat'ed.
    static bool fileExists(const char* path);
    bool isOpen() const;
    void setTextWidth(unsigned w) { width = w; }
    void setLevel(unsigned l) { level = l; }
    unsigned getLevel() const { return level; }

    template <class T>
    SplitCout& operator<<(const T& item)
    {
        std::cout << item;
        file << item;
        return *this;
    }
    // Manipulators such as std::endl, applied to both streams.
    SplitCout& operator<<(std::ostream& (*manip)(std::ostream&));

    // n end-of-line manipulators.
    void eol(unsigned n);
    // n characters '-' (simpleLine) or '=' (doubleLine), then one end of line.
    void simpleLine(unsigned n);
    void doubleLine(unsigned n);

private:
    void line(char c, unsigned n);

    std::ofstream file;
    unsigned width;
    unsigned level;
};

// The process-wide loggers: calibration and optimisation, timing, general and matcher
// messages. Built on first use, without a file and at level 5.
SplitCout& getCalibLogFile();
SplitCout& getChronoLogFile();
SplitCout& getLogFile();
