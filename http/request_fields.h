#pragma once
// A request's header fields as the client sent them: one copy of the head's field lines, names in
// the case they came in, looked up by name with ASCII case ignored.

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "http/chars.h"

namespace http {

// The request parser hands over the field lines of a head it has checked, each "name:" OWS value
// OWS CRLF with a token name and a value free of CR and LF, in one copy; nothing is done per field
// until a field is asked for. Canonical names are for whoever prints a name (canonical_name(),
// http/header.h); no answer of the server depends on the case of a request's field names.
//
// Lookups walk the lines in order (a head holds few fields; the parser bounds its bytes). Views
// returned by get(), values() and iteration stay valid until the fields are next changed.
class RequestFields {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;  // without the OWS around it
  };

  // Forward iteration over the fields in order; *it views the fields' copy of the lines.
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
    friend class RequestFields;
    const_iterator(const char* at, const char* end) : at_(at), end_(end) { decode(); }
    void decode() {
      if (at_ == end_) return;
      const char* colon = static_cast<const char*>(std::memchr(at_, ':', static_cast<std::size_t>(end_ - at_)));
      const char* cr = static_cast<const char*>(std::memchr(colon, '\r', static_cast<std::size_t>(end_ - colon)));
      field_.name = {at_, static_cast<std::size_t>(colon - at_)};
      field_.value = trim_ows({colon + 1, static_cast<std::size_t>(cr - colon - 1)});
      next_ = cr + 2;
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* next_ = nullptr;
    Field field_;
  };
  using iterator = const_iterator;

  // Takes a head in one copy: its request line and CRLF, then count field lines as described above
  // from fields_at on. The request line stays in the copy for views of the method and target.
  void assign(std::string_view head, std::size_t fields_at, std::size_t count) {
    text_.assign(head);
    fields_at_ = fields_at;
    count_ = count;
  }
  // Appends "name: value" CRLF; name is a token and value holds no CR or LF.
  void add(std::string_view name, std::string_view value);

  // First value of the field, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Removes every field; keeps the memory the copy holds.
  void clear() {
    text_.clear();
    fields_at_ = count_ = 0;
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The field lines, each ending in CRLF.
  std::string_view text() const { return std::string_view(text_).substr(fields_at_); }
  // All that assign() took: the request line too.
  std::string_view head() const { return text_; }
  // Bytes the copy holds, and bytes it has room for.
  std::size_t bytes() const { return text_.size(); }
  std::size_t capacity() const { return text_.capacity(); }
  // Gives the copy's memory back (after a large head).
  void release() { std::string().swap(text_), fields_at_ = count_ = 0; }

  const_iterator begin() const { return {text_.data() + fields_at_, text_.data() + text_.size()}; }
  const_iterator end() const { return {text_.data() + text_.size(), text_.data() + text_.size()}; }

 private:
  // The line at or after at whose name is name, or null; its colon in colon.
  const char* find(const char* at, std::string_view name, const char*& colon) const;

  std::string text_;
  std::size_t fields_at_ = 0;  // where the field lines start in text_
  std::size_t count_ = 0;
};

}  // namespace http
