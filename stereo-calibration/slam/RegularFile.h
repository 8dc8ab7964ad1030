// Reading of the toolkit's files: only regular files are opened, and opening never blocks (a FIFO
// without a writer, a device or a directory is refused at once).
#pragma once

#include <streambuf>

namespace kq::file {

// A read-only stream buffer over a regular file; seekable, so that readers can tell the size.
class RegularFileReader : public std::streambuf {
public:
    RegularFileReader() = default;
    ~RegularFileReader() override;
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    // Opens path; false (nothing open) when it is null, cannot be opened or is not a regular
    // file.
    bool open(const char* path);
    bool isOpen() const { return m_fd >= 0; }
    // True once a read failed; the data then ended there.
    bool failed() const { return m_failed; }

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    int m_fd = -1;
    bool m_failed = false;
    char m_buffer[4096];
};

}  // namespace kq::file
