/*
 * Frames the host–worker channel: a four-byte little-endian body length, then a kind byte and
 * fields, each a four-byte little-endian length followed by its bytes. encode builds frames,
 * read_frame reads one with blocking reads, and FrameReader yields frames from bytes fed to it;
 * both readers parse with decode. Buffers that held frame bytes are zeroed before they are freed
 * or reused.
 */
#include "protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace analysis_sandbox::protocol {

// Past the last field it returns an empty string, so optional trailing fields need no size check.
const std::string& Frame::field(std::size_t index) const {
  static const std::string empty;
  return index < fields.size() ? fields[index] : empty;
}

// Zeroes the full capacity, which also clears bytes left by longer earlier contents.
void wipe(std::string& text) {
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

void wipe(Frame& frame) {
  for (std::string& field : frame.fields) wipe(field);
  frame.fields.clear();
}

std::string u32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
  return bytes;
}

std::uint32_t read_u32(const char* data) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

// The body length counts the kind byte plus four bytes and the contents for each field: fields
// "ab" and "" give 1 + 6 + 4 = 11.
std::string encode(const Frame& frame) {
  std::size_t body = 1;
  for (const std::string& field : frame.fields) body += 4 + field.size();
  std::string out;
  out.reserve(4 + body);
  out += u32(static_cast<std::uint32_t>(body));
  out += static_cast<char>(frame.kind);
  for (const std::string& field : frame.fields) {
    out += u32(static_cast<std::uint32_t>(field.size()));
    out += field;
  }
  return out;
}

// A trailing fragment under four bytes, or a length past the end, fails. A body of only the kind
// byte has no fields.
bool decode(std::string_view body, Frame& frame) {
  if (body.empty()) return false;
  frame.kind = static_cast<Kind>(static_cast<unsigned char>(body[0]));
  frame.fields.clear();
  std::size_t at = 1;
  while (at < body.size()) {
    if (body.size() - at < 4) return false;
    const std::uint32_t size = read_u32(body.data() + at);
    at += 4;
    if (size > body.size() - at) return false;
    frame.fields.emplace_back(body.substr(at, size));
    at += size;
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  // send() with MSG_NOSIGNAL where fd is a socket, so that a peer that is gone never raises
  // SIGPIPE in this process; write() on pipes.
  bool socket = true;
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = socket ? ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL) : -1;
    // The first ENOTSOCK switches to write() for the rest of the data. EINTR retries, and zero
    // bytes written counts as failure.
    if (socket && n < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (!socket) n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

bool read_exact(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool read_frame(int fd, Frame& frame) {
  char header[4];
  if (!read_exact(fd, header, 4)) return false;
  const std::uint32_t size = read_u32(header);
  // A length of zero cannot hold the kind byte; the cap keeps a corrupt header from sizing a huge
  // allocation.
  if (size == 0 || size > kMaxFrameBytes) return false;
  std::string body(size, '\0');
  const bool ok = read_exact(fd, body.data(), size) && decode(body, frame);
  wipe(body);
  return ok;
}

void FrameReader::feed(const char* data, std::size_t size) {
  if (buffer_.size() + size > buffer_.capacity()) {
    // Grow by hand so that the old allocation is wiped before it is given back.
    std::string bigger;
    // At least doubling the capacity means repeated small feeds copy only now and then.
    bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + size));
    bigger.append(buffer_);
    wipe(buffer_);
    buffer_.swap(bigger);
  }
  buffer_.append(data, size);
}

bool FrameReader::next(Frame& frame) {
  // False means either incomplete or broken. broken_ stays set after a bad length or body, whereas
  // an incomplete frame just waits for more feed().
  if (broken_ || buffer_.size() < 4) return false;
  const std::uint32_t size = read_u32(buffer_.data());
  if (size == 0 || size > kMaxFrameBytes) {
    broken_ = true;
    return false;
  }
  if (buffer_.size() - 4 < size) return false;
  if (!decode(std::string_view(buffer_).substr(4, size), frame)) {
    broken_ = true;
    return false;
  }
  const std::size_t used = 4 + static_cast<std::size_t>(size);
  // Resize would leave the consumed tail's bytes in memory. With 20 bytes buffered and 15 used, 5
  // move to the front and bytes 5 to 19 are zeroed first.
  std::memmove(buffer_.data(), buffer_.data() + used, buffer_.size() - used);
  explicit_bzero(buffer_.data() + (buffer_.size() - used), used);
  buffer_.resize(buffer_.size() - used);
  return true;
}

FrameReader::~FrameReader() { wipe(buffer_); }

}  // namespace analysis_sandbox::protocol
