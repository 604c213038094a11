// Fuzzes the streaming JSON field reader: the outcome must not depend on how the body is cut into
// pieces, the text must be well-formed UTF-8 within its bounds, a successful read must pass the
// plain grammar check, and the writer's form of the text must read back as the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/field_reader.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace {

// The room for the text: one byte more than the service's 140-byte limit.
constexpr std::size_t kKept = 141;

struct Result {
  bool ok = false;
  std::string text;
  std::size_t length = 0;
  std::size_t consumed = 0;
  bool operator==(const Result&) const = default;
};

// A record whose key differs in case from the one read: the reader matches it all the same.
struct Upper {
  std::string_view Body;
  static constexpr std::tuple fields{json::field<Upper>{"BODY", &Upper::Body}};
};

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
  }
}

// Feeds `in` in pieces whose sizes cycle through `sizes` (0 means all that is left).
Result run(std::string_view in, const std::vector<std::size_t>& sizes) {
  char kept[kKept];
  json::FieldReader reader("body", kept);
  Result r;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < in.size() && !reader.done(); ++i) {
    const std::size_t size = sizes.empty() || sizes[i % sizes.size()] == 0 ? in.size() - pos : sizes[i % sizes.size()];
    const std::string_view piece = in.substr(pos, size);
    const std::size_t n = reader.feed(piece);
    require(n <= piece.size(), "consumed more than fed");
    require(n == piece.size() || reader.done(), "stopped early without an outcome");
    r.consumed += n;
    pos += piece.size();
  }
  r.ok = reader.finish();
  if (r.ok) {
    r.text = reader.text();
    r.length = reader.text_length();
  } else {
    r.consumed = 0;
  }
  return r;
}

bool well_formed(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p != end) {
    const int n = json::utf8::char_length(p, static_cast<std::size_t>(end - p));
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Result whole = run(in, {});

  require(run(in, {1}) == whole, "one byte at a time differs");
  if (size > 0) {
    const std::size_t cut = data[0] % (size + 1);
    require(run(in, {cut, 0}) == whole, "two pieces differ");
    const std::size_t a = 1 + data[0] % 7, b = 1 + data[size - 1] % 13;
    require(run(in, {a, b, 2}) == whole, "varied pieces differ");
  }

  if (!whole.ok) return 0;
  require(whole.consumed <= size, "consumed past the input");
  require(well_formed(whole.text), "text is not well-formed UTF-8");
  require(whole.text.size() <= kKept, "kept too much");
  require(whole.text.size() <= whole.length, "kept more than the length");
  if (whole.length <= kKept) {
    require(whole.text.size() == whole.length, "short text not kept whole");
  }
  require(json::validate_first_value(in), "read succeeded but the grammar check failed");

  std::string written;
  json::append_record(written, Upper{whole.text});
  const Result back = run(written, {});
  require(back.ok && back.text == whole.text && back.consumed == written.size(), "written text does not read back");
  return 0;
}
