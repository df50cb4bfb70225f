// SHA-256 as Python's hashlib computes it, so that our own hash and the
// derivation built on it are checked against an implementation not ours.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

inline std::vector<uint8_t> hashlib_sha256(const std::vector<uint8_t> &data) {
  char path[] = "/tmp/velmorn-sha-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) abort();
  if (!data.empty() && write(fd, data.data(), data.size()) != (ssize_t)data.size()) abort();
  close(fd);
  std::string cmd = std::string(
                        "/usr/bin/python3 -c 'import hashlib,sys; "
                        "print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' ") +
                    path;
  FILE *p = popen(cmd.c_str(), "r");
  char hex[128] = {};
  size_t got =
      p ? fread(hex, 1, sizeof(hex) - 1, p) : 0;  // to the end, so python never meets a closed pipe
  if (p) pclose(p);
  unlink(path);
  std::vector<uint8_t> out;
  if (got < 64) return out;
  for (int i = 0; i < 32; i++)
    out.push_back((uint8_t)std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}
