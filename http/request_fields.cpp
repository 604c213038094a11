#include "http/request_fields.h"

#include "base/ascii.h"

namespace http {

void RequestFields::add(std::string_view name, std::string_view value) {
  text_.reserve(text_.size() + name.size() + value.size() + 4);
  text_.append(name).append(": ").append(value).append("\r\n");
  ++count_;
}

const char* RequestFields::find(const char* at, std::string_view name, const char*& colon) const {
  const char* end = text_.data() + text_.size();
  while (at != end) {
    colon = static_cast<const char*>(std::memchr(at, ':', static_cast<std::size_t>(end - at)));
    if (static_cast<std::size_t>(colon - at) == name.size() &&
        base::ascii::iequals_bytes(at, name.data(), name.size())) {
      return at;
    }
    at = static_cast<const char*>(std::memchr(colon, '\n', static_cast<std::size_t>(end - colon))) + 1;
  }
  return nullptr;
}

std::string_view RequestFields::get(std::string_view name) const {
  const char* colon = nullptr;
  const char* at = find(text_.data() + fields_at_, name, colon);
  if (at == nullptr) return {};
  return const_iterator(at, text_.data() + text_.size())->value;
}

bool RequestFields::has(std::string_view name) const {
  const char* colon = nullptr;
  return find(text_.data() + fields_at_, name, colon) != nullptr;
}

std::vector<std::string_view> RequestFields::values(std::string_view name) const {
  std::vector<std::string_view> out;
  const char* end = text_.data() + text_.size();
  const char* colon = nullptr;
  for (const char* at = find(text_.data() + fields_at_, name, colon); at != nullptr;) {
    const_iterator it(at, end);
    out.push_back(it->value);
    at = find(it.next_, name, colon);
  }
  return out;
}

}  // namespace http
