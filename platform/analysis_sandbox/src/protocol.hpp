#pragma once

// The framed protocol between the host (Sandbox) and the analysis worker, and between the worker
// and each run's process. A frame is a 4-byte little-endian length, then that many bytes: one byte
// of kind, then fields, each a 4-byte little-endian length and its bytes. Nothing is parsed as
// text, so the buffers that held code or output can be wiped: the worker forks every run from its
// own memory, and no run may find another run's code or output in it.
//
// Not thread-safe by itself: each side serialises its own writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_sandbox::protocol {

// Frames above this size are refused by the reader (a broken or hostile peer cannot make the
// other side allocate without bound). Code and capped output are far below it.
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;

enum class Kind : std::uint8_t {
  // host -> worker: the limits every run gets (once, first).
  configure = 1,
  // worker -> host: warmed up; which lockdown layers this kernel offers.
  ready = 2,
  // host -> worker, worker -> a prepared run process: run code.
  run = 3,
  // worker -> host, run process -> worker: the outcome of one run.
  result = 4,
  // worker -> host: the worker could not warm up; the one field says why.
  failed = 5,
  // run process -> worker: locked down, the code starts now (its time limit counts from here).
  started = 6,
};

// A frame being built or read: its kind and its fields in order.
struct Frame {
  Kind kind = Kind::failed;
  std::vector<std::string> fields;

  // The field at index, or the empty text when the frame has fewer fields.
  const std::string& field(std::size_t index) const;
};

// Overwrites the string's whole allocation with zeros and empties it.
void wipe(std::string& text);
void wipe(Frame& frame);

// Encodes a frame (header included).
std::string encode(const Frame& frame);

// Writes all of data to fd (a socket or a pipe), retrying on EINTR and short writes. False when
// the peer is gone or the write failed; never raises SIGPIPE on a socket.
bool write_all(int fd, std::string_view data);

// Reads one whole frame from a blocking descriptor. False on end of stream, an error, or a frame
// that breaks the format or the size bound.
bool read_frame(int fd, Frame& frame);

// Incremental reading from a non-blocking descriptor: feed what arrived, take whole frames.
class FrameReader {
 public:
  // Appends bytes read from the descriptor.
  void feed(const char* data, std::size_t size);
  // Moves the next complete frame into frame. False when none is complete yet. Sets broken() when
  // the bytes cannot be a frame.
  bool next(Frame& frame);
  bool broken() const noexcept { return broken_; }
  ~FrameReader();

 private:
  std::string buffer_;
  bool broken_ = false;
};

// Decodes the body of a frame (after the length). False when the fields overrun the body.
bool decode(std::string_view body, Frame& frame);

std::string u32(std::uint32_t value);
std::uint32_t read_u32(const char* data);

}  // namespace analysis_sandbox::protocol
