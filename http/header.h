#pragma once
// Header map shared by requests and responses: case-blind names kept in canonical form
// ("content-type" -> "Content-Type"), values in insertion order, every field in one buffer.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "http/chars.h"

namespace http {

// "content-type" -> "Content-Type". Names holding a byte that is not a token character are left as
// they are.
std::string canonical_name(std::string_view name);

namespace detail {
// Whether n bytes at a and at b are equal but for ASCII case.
bool iequals_bytes(const char* a, const char* b, std::size_t n);
}  // namespace detail

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::iequals_bytes(a.data(), b.data(), a.size());
}

// Non-empty and all token characters (http/chars.h).
inline bool is_token(std::string_view s) {
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return !s.empty();
}
// Whether a comma-separated field value holds token as one of its elements (ASCII case ignored).
bool has_token(std::string_view list, std::string_view token);

// Memory: every field lives in one contiguous buffer as its name length, its value length (each a
// variable-length number, one byte below 128) and then its name and value bytes, so a field costs
// its bytes plus two or a few more, and no allocation happens per field. A request head of many
// tiny fields therefore takes about as much memory as it took bytes to send. A buffer past
// kReleaseAbove bytes is mapped from the system on its own and given back by clear(), so one large
// head leaves nothing behind; a smaller one is kept across clear() for reuse.
//
// Lookups walk the fields in order (a head holds few fields; the parser bounds its bytes). Views
// returned by get(), values() and iteration stay valid until the header is next changed.
class Header {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Buffers larger than this are released by clear() instead of being kept for reuse.
  static constexpr std::size_t kReleaseAbove = 64 * 1024;

  // Forward iteration over the fields in order; *it views the header's buffer.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    const_iterator() = default;
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    const_iterator& operator++() {
      at_ = next_;
      decode();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class Header;
    const_iterator(const char* at, const char* end) : at_(at), end_(end) { decode(); }
    // Reads the field at at_: two sizes, then the name and value bytes (http/header.cpp).
    void decode() {
      if (at_ == end_) return;
      auto name_size = static_cast<unsigned char>(at_[0]);
      auto value_size = static_cast<unsigned char>(at_[1]);
      if ((name_size | value_size) & 0x80) return decode_long();  // a size of 128 or more
      field_.name = {at_ + 2, name_size};
      field_.value = {at_ + 2 + name_size, value_size};
      next_ = at_ + 2 + name_size + value_size;
    }
    void decode_long();

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* next_ = nullptr;
    Field field_;
  };
  using iterator = const_iterator;

  Header() = default;
  Header(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(const Header& other);
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // Appends a value; a field may occur several times.
  void add(std::string_view name, std::string_view value);
  // Appends the field when its name is a token and returns its stored (canonical) name; returns ""
  // and adds nothing when the name is not a token.
  std::string_view add_token(std::string_view name, std::string_view value);
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // First value of the field, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Removes every field; keeps a buffer of up to kReleaseAbove bytes for reuse.
  void clear();
  bool empty() const { return count_ == 0; }
  // Whether every field's name is a token, and so held in canonical form.
  bool names_are_tokens() const { return odd_names_ == 0; }
  std::size_t size() const { return count_; }
  // Bytes the buffer holds, and bytes it has room for.
  std::size_t bytes() const { return used_; }
  std::size_t capacity() const { return cap_; }
  // The buffer the fields live in (capacity() bytes; null when none), for a pool that marks what
  // it keeps as off limits.
  const char* storage() const { return data_; }

  const_iterator begin() const { return {data_, data_ + used_}; }
  const_iterator end() const { return {data_ + used_, data_ + used_}; }

 private:
  void reserve_more(std::size_t n);
  // reserve_more() for a field whose name and value may view this header's own buffer: they view
  // the same bytes where the buffer went.
  void grow(std::size_t n, std::string_view& name, std::string_view& value);
  // add() and add_token(): with only_token, a name that is not a token adds nothing.
  std::string_view store(std::string_view name, std::string_view value, bool only_token);
  void release();
  bool mapped() const { return cap_ > kReleaseAbove; }

  char* data_ = nullptr;
  std::size_t used_ = 0;
  std::size_t cap_ = 0;
  std::size_t count_ = 0;
  std::size_t odd_names_ = 0;  // fields whose name is not a token (and is kept as given)
};

}  // namespace http
