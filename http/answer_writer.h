#pragma once
// The answer to one request as its handler writes it: the status and header block, the body
// buffered or streamed, and the framing both get once the header block is committed. Not part of
// the public interface.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "http/handler.h"
#include "http/header.h"
#include "http/output.h"
#include "http/request_parser.h"
#include "http/request_state.h"
#include "loop/task.h"

namespace http::detail {

class AnswerWriter final : public ResponseWriter {
 public:
  // Both outlive the AnswerWriter; shutting_down is the server's: once set, every answer closes its
  // connection. What the request body found that the answer depends on is read from st.
  AnswerWriter(Output& output, RequestState& st, const std::atomic<bool>& shutting_down)
      : output_(output), st_(st), shutting_down_(shutting_down) {}
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // Begins the answer to the request whose head was just parsed: nothing of the last one's is left.
  // What out holds until then answers earlier requests.
  void begin(const RequestHead& h) {
    s_ = State{};
    st_.record = AnswerRecord{};
    st_.body_malformed = false;
    s_.close_after = !h.keep_alive;
    s_.is_head = h.method == "HEAD";
    st_.resp_header.clear();
    st_.hdr.clear();
    st_.body_len = 0;
    output_.begin_answer();
  }

  // ResponseWriter
  Header& header() override { return st_.resp_header; }
  void write_header(int status) override;
  void write_header_with(int status, std::string_view lines, std::int64_t content_length) override;
  Task<IoResult> write(std::string_view data) override;
  Task<IoResult> send_file(FileBody file, std::uint64_t offset, std::uint64_t count) override;

  // The largest whole body of a file that is read and sent with its header block, rather than
  // sent from the file's mapping in the same gathered write and checked before its last bytes.
  static constexpr std::size_t kReadBodyMax = 16 * 1024;

  // The header block is in out or sent: the answer has begun.
  bool committed() const { return st_.record.committed; }
  // Completes the answer in out once the handler is done and the request body settled.
  void finish();
  // The status as the client gets it: 200 when the handler wrote none (finish() writes it), 0
  // before anything was written.
  int status() const { return st_.record.status; }
  // Body bytes framed for the kernel so far: never those of HEAD or of a status without a body,
  // nor any cut off past a declared Content-Length.
  std::uint64_t body_bytes() const { return s_.no_body || s_.is_head ? 0 : s_.written; }
  // Whether the connection closes once this answer is sent: the request or the handler asked for
  // it, the framing needs it, sending failed, or the request body cannot be got past.
  bool closes() const { return s_.close_after || output_.broken() || st_.record.closes; }

 private:
  enum class Framing : std::uint8_t { none, length, chunked, close };

  void commit(Framing f, std::uint64_t length = 0);
  void commit_streaming();
  void append_body_to_out();
  Task<error_code> send_body(std::string_view extra, int flags = 0);
  // The parts of write() and send_file() that send while the handler waits.
  Task<IoResult> write_sent(std::string_view data, error_code err);
  Task<IoResult> send_file_sent(FileBody file, std::uint64_t offset, std::uint64_t count, error_code err);
  // Reads count bytes of fd from offset in pieces and sends each: an error when a read fails, the
  // file ends early (errc::file_changed) or a send fails.
  Task<error_code> send_read(int fd, std::uint64_t offset, std::uint64_t count);

  // Where a file's bytes for this answer were read to, to be found again in out once finish() has
  // put them there.
  enum class ReadTo : std::uint8_t { nowhere, body, file_body };
  // Whether out holds, from an earlier answer of this batch, count bytes of file from offset that
  // were read while it had the size and times file says and found unchanged after: they are the
  // file's bytes as this answer's head describes them, so they are copied rather than read again.
  bool read_before(const FileBody& file, std::uint64_t offset, std::uint64_t count) const;
  // This answer read and checked count bytes of file from offset, to where. Told only while more
  // requests wait (a batch): a lone answer's out goes as it ends, and what it held with it.
  void note_read(const FileBody& file, std::uint64_t offset, std::uint64_t count, ReadTo where, std::size_t at = 0);
  // The bytes note_read() told of now lie in out from at.
  void place_read(std::size_t at);

  // Everything of one answer. Replaced as a whole when the next request begins.
  struct State {
    bool wrote_header = false;
    bool no_body = false;
    bool is_head = false;
    bool handler_date = false;
    bool handler_connection = false;
    bool close_after = false;
    Framing framing = Framing::none;
    std::int64_t declared = -1;
    std::uint64_t written = 0;
    // The whole body was read from a file into the request state's file_body.
    bool file_body = false;
    // This answer's read that read_before() may find later: into the body buffer at read_at, or
    // into file_body.
    ReadTo read_to = ReadTo::nowhere;
    std::size_t read_at = 0;
  };

  // What the connection's last answer that read a file's bytes to go with its head read, the file
  // found unchanged after the read; good while out keeps those bytes (its generation).
  struct ReadPiece {
    bool placed = false;
    FileBody file;  // its descriptor and identity, size and times; never its mapping
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    std::size_t at = 0;  // where they lie in out
    std::uint64_t generation = 0;
  };

  Output& output_;
  RequestState& st_;
  const std::atomic<bool>& shutting_down_;
  State s_;
  ReadPiece read_;
  char chunk_line_[24];  // the chunk-size line of the chunk being sent, which it must outlive
};

}  // namespace http::detail
