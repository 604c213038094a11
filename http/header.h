#pragma once
// Header map shared by requests and responses: field names compare without regard to ASCII case and
// are kept in canonical form ("content-type" -> "Content-Type"); values keep their insertion order.
// Storage is reused across clear() so a connection serving many requests stops allocating.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type". Names holding a byte that is not a token character are left as
// they are.
std::string canonical_name(std::string_view name);
bool iequals(std::string_view a, std::string_view b);
// RFC 9110 token characters, the alphabet of field names, methods and coding names.
bool is_token_char(unsigned char c);
bool is_token(std::string_view s);  // non-empty and all token characters
// Whether a comma-separated field value holds token as one of its elements (ASCII case ignored).
bool has_token(std::string_view list, std::string_view token);

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a value; a field may occur several times.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // First value of the field, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  void clear();
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }

 private:
  // Slots past size_ keep their string capacity for reuse.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

}  // namespace http
