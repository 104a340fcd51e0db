#include "cnc/compress.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/logging/log.h"

namespace cnc {

runtime::Result<std::string> CompressPayload(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) return runtime::Error::New("zlib: payload too large");
  z_stream zs{};
  if (deflateInit(&zs, Z_BEST_SPEED) != Z_OK) return runtime::Error::New("zlib: cannot start compression");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return runtime::Error::New("zlib: compression failed");
  out.resize(produced);
  return out;
}

runtime::Result<std::string> DecompressPayload(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return runtime::Error::New("zlib: cannot start decompression");
  std::string out;
  runtime::Error err;
  size_t offset = 0;
  unsigned char chunk[16384];
  for (;;) {
    if (zs.avail_in == 0 && offset < data.size()) {
      size_t n = std::min<size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof chunk - zs.avail_out;
    if (got > max_size - out.size()) {
      err = runtime::Error::New("zlib: inflated message larger than " + std::to_string(max_size) + " bytes");
      break;
    }
    out.append(reinterpret_cast<char*>(chunk), got);
    if (rc == Z_STREAM_END) break;  // bytes after the stream's end are ignored
    if (rc == Z_NEED_DICT) {
      err = runtime::Error::New("zlib: stream needs a preset dictionary");
      break;
    }
    if (rc == Z_DATA_ERROR) {
      err = runtime::Error::New(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
      break;
    }
    if (rc == Z_MEM_ERROR) {
      err = runtime::Error::New("zlib: out of memory");
      break;
    }
    // Z_BUF_ERROR or Z_OK with every byte consumed and no more output: the stream was cut.
    if (zs.avail_in == 0 && offset >= data.size() && got == 0) {
      err = runtime::Error::New("zlib: unexpected EOF");
      break;
    }
  }
  if (inflateEnd(&zs) != Z_OK) logging::Error().Msg("Failed to close the reader");
  if (err) return err;
  return out;
}

}  // namespace cnc
