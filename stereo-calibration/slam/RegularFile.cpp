/*
 * Exposes a POSIX file descriptor as a read-only stream buffer with a 4096-byte get area. open
 * accepts only regular files, and underflow refills the buffer with a single read. The seek
 * overrides move the descriptor and drop the buffer, so the next read refills from the new
 * position.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kq::file {

RegularFileReader::~RegularFileReader()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool RegularFileReader::open(const char* path)
{
    // A reader that is already open is not reopened.
    if (m_fd >= 0 || path == nullptr) return false;
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_failed = false;
    // An empty get area makes the first read call underflow.
    setg(m_buffer, m_buffer, m_buffer);
    return true;
}

RegularFileReader::int_type RegularFileReader::underflow()
{
    if (m_fd < 0 || m_failed) return traits_type::eof();
    ssize_t n;
    do {
        n = ::read(m_fd, m_buffer, sizeof m_buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        m_failed = n < 0;
        return traits_type::eof();
    }
    setg(m_buffer, m_buffer, m_buffer + n);
    return traits_type::to_int_type(m_buffer[0]);
}

RegularFileReader::pos_type RegularFileReader::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode which)
{
    if (m_fd < 0 || !(which & std::ios_base::in)) return pos_type(off_type(-1));
    // The descriptor is ahead of the read position by what the buffer still holds.
    const off_type buffered = egptr() - gptr();
    // Example: after a 4096-byte read with 1000 bytes consumed, asking for the position (0 from
    // cur) seeks by -3096 and returns 1000.
    if (dir == std::ios_base::cur) off -= buffered;
    const int whence = dir == std::ios_base::beg   ? SEEK_SET
                       : dir == std::ios_base::cur ? SEEK_CUR
                                                   : SEEK_END;
    const off_t at = ::lseek(m_fd, off, whence);
    if (at < 0) return pos_type(off_type(-1));
    setg(m_buffer, m_buffer, m_buffer);
    return pos_type(off_type(at));
}

RegularFileReader::pos_type RegularFileReader::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace kq::file
