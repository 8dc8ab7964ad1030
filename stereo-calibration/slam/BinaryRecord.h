// Fields of the toolkit's binary records: little-endian values, written and read as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the binary records are little-endian and stored in the host's byte order");

namespace kq::record {

template <class T>
void put(std::ostream& out, const T* values, std::size_t count)
{
    out.write(reinterpret_cast<const char*>(values),
              static_cast<std::streamsize>(sizeof(T) * count));
}

// Reads count values; false when the stream ended or failed first.
template <class T>
bool get(std::istream& in, T* values, std::size_t count)
{
    const auto bytes = static_cast<std::streamsize>(sizeof(T) * count);
    in.read(reinterpret_cast<char*>(values), bytes);
    return in.gcount() == bytes;
}

// Bytes between the read position and the end of a seekable stream; -1 when it cannot be told.
inline int64_t remaining(std::istream& in)
{
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1)) return -1;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || !in) return -1;
    return static_cast<int64_t>(end - here);
}

}  // namespace kq::record
