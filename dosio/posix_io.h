// Reading and writing at an offset of a POSIX file descriptor, for the file
// classes of the platform layer: whole, with the reason when not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dosio::detail {

// The bytes read at `offset`: fewer than n only at the end of the file
// (errno EIO) or on an error (errno set).
std::size_t pread_full(int fd, void* buf, std::size_t n, std::int64_t offset);
// All n bytes written at `offset`, or false with errno set (ENOSPC for a
// write that stores nothing: the disk is full).
bool pwrite_full(int fd, const void* buf, std::size_t n, std::int64_t offset);

}  // namespace dosio::detail
