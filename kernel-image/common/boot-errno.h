// The error results of the decompressor's routines: 0 for success or one of
// these negative numbers, the values of the usual errno names.
#pragma once

constexpr int BOOT_EIO = -5;          // I/O error
constexpr int BOOT_EAGAIN = -11;      // try again
constexpr int BOOT_ENOMEM = -12;      // no memory
constexpr int BOOT_EINVAL = -22;      // invalid argument
constexpr int BOOT_ERANGE = -34;      // out of range
constexpr int BOOT_ENODATA = -61;     // no data
constexpr int BOOT_EOPNOTSUPP = -95;  // not supported
