#include "fileserver/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "base/hex.h"
#include "base/number.h"

namespace fileserver {

void Multipart::fill_boundary(Boundary& out) {
  unsigned char raw[kBoundaryBytes];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got < sizeof raw) {
    std::random_device rd;
    for (; got < sizeof raw; ++got) raw[got] = static_cast<unsigned char>(rd());
  }
  for (std::size_t i = 0; i < kBoundaryBytes; ++i) {
    out[2 * i] = base::kLowerHexDigits[raw[i] >> 4];
    out[2 * i + 1] = base::kLowerHexDigits[raw[i] & 15];
  }
}

std::string Multipart::content_type() const {
  std::string value = "multipart/byteranges; boundary=";
  value.append(boundary);
  return value;
}

std::int64_t Multipart::length() const {
  std::string scratch;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    scratch.clear();
    append_part_header(scratch, i);
    total += static_cast<std::int64_t>(scratch.size()) + ranges[i].length;
  }
  scratch.clear();
  append_closing(scratch);
  return total + static_cast<std::int64_t>(scratch.size());
}

void Multipart::append_part_header(std::string& out, std::size_t i) const {
  if (i > 0) out.append("\r\n");
  out.append("--");
  out.append(boundary);
  out.append("\r\nContent-Range: bytes ");
  append_range_of_size(out, ranges[i], size);
  out.append("\r\n");
  if (!type.empty()) {
    out.append("Content-Type: ");
    out.append(type);
    out.append("\r\n");
  }
  out.append("\r\n");
}

void Multipart::append_closing(std::string& out) const {
  out.append("\r\n--");
  out.append(boundary);
  out.append("--\r\n");
}

http::Task<void> write_multipart(http::ResponseWriter& w, const http::FileBody& file, Multipart m) {
  std::string part;
  for (std::size_t i = 0; i < m.ranges.size(); ++i) {
    part.clear();
    m.append_part_header(part, i);
    if ((co_await w.write(part)).ec) co_return;
    const ByteRange& br = m.ranges[i];
    auto sent = co_await w.send_file(file, static_cast<std::uint64_t>(br.start), static_cast<std::uint64_t>(br.length));
    if (sent.ec) co_return;
  }
  part.clear();
  m.append_closing(part);
  co_await w.write(part);
}

}  // namespace fileserver
