// gzip-compresses bytes, for feeding compressed capture streams to readers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ixsentry::testing {

inline std::vector<uint8_t> gzipped(const std::vector<uint8_t>& plain) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(plain.size())) + 64);
  z.next_in = const_cast<uint8_t*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int finished = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (finished != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace ixsentry::testing
