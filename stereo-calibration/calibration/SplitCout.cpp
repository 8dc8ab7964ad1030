#include "SplitCout.h"

#include <sys/stat.h>

#include <cstdio>

const unsigned SplitCout::CONSOLE_DEFAULT_WIDTH = 80;

namespace {

const unsigned kDefaultLevel = 5;

}  // namespace

SplitCout::SplitCout() : width(CONSOLE_DEFAULT_WIDTH), level(kDefaultLevel) {}

SplitCout::SplitCout(const char* fileName, unsigned w)
    : file(fileName, std::ios::out | std::ios::trunc), width(w), level(kDefaultLevel)
{
}

SplitCout::~SplitCout()
{
    if (file.is_open()) file.close();
}

void SplitCout::setLogFileName(const char* name)
{
    try {
        // Items written while no file was open have left the stream failed; the mask would
        // raise on that old state at once, before the file is even tried.
        file.clear();
        file.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
        file.open(name, std::ios::out | std::ios::trunc);
        file.clear();
    } catch (const std::ios_base::failure& e) {
        std::perror("The following error occurred");
        std::cout << "Exception: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Ouverture du fichier : " << name << " -> erreur inconnue" << std::endl;
    }
    // Log statements never throw: a failed stream silently drops what it is given, and a file
    // that was already open keeps receiving the messages.
    file.exceptions(std::ios::goodbit);
    if (file.is_open()) file.clear();
}

void SplitCout::setLogFileName(std::string name) { setLogFileName(name.c_str()); }

bool SplitCout::fileExists(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool SplitCout::isOpen() const { return file.is_open(); }

SplitCout& SplitCout::operator<<(std::ostream& (*manip)(std::ostream&))
{
    manip(std::cout);
    manip(file);
    return *this;
}

void SplitCout::eol(unsigned n)
{
    for (unsigned k = 0; k < n; ++k) *this << std::endl;
}

void SplitCout::line(char c, unsigned n)
{
    const std::string dashes(n, c);
    *this << dashes;
    eol(1);
}

void SplitCout::simpleLine(unsigned n) { line('-', n); }

void SplitCout::doubleLine(unsigned n) { line('=', n); }

SplitCout& getCalibLogFile()
{
    static SplitCout logger;
    return logger;
}

SplitCout& getChronoLogFile()
{
    static SplitCout logger;
    return logger;
}

SplitCout& getLogFile()
{
    static SplitCout logger;
    return logger;
}
