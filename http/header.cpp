#include "http/header.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "base/ascii.h"

namespace http {

namespace {

// Each byte's canonical form at the start of a name or after '-' (first) and elsewhere (rest); 0
// for a byte that is not a token character.
struct CanonicalForms {
  std::array<unsigned char, 256> first{};
  std::array<unsigned char, 256> rest{};
};

constexpr CanonicalForms kCanonical = [] {
  CanonicalForms f;
  for (int c = 0; c < 256; ++c) {
    if ((chars::kClasses[static_cast<std::size_t>(c)] & chars::token) == 0) continue;
    f.first[static_cast<std::size_t>(c)] = static_cast<unsigned char>(base::ascii::upper(static_cast<char>(c)));
    f.rest[static_cast<std::size_t>(c)] = static_cast<unsigned char>(base::ascii::lower(static_cast<char>(c)));
  }
  return f;
}();

// Copies n bytes of name to out, upper-casing the first letter and every letter after '-' and
// lower-casing the rest. False, with out holding an unfinished copy, when a byte is not a token
// character: such a name is to be kept as it is. One table lookup a byte.
bool copy_canonical(char* out, const char* name, std::size_t n) {
  const unsigned char* forms = kCanonical.first.data();
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    unsigned char o = forms[c];
    if (o == 0) return false;
    out[i] = static_cast<char>(o);
    forms = c == '-' ? kCanonical.first.data() : kCanonical.rest.data();
  }
  return true;
}

}  // namespace

namespace detail {

bool iequals_bytes(const char* a, const char* b, std::size_t n) { return base::ascii::iequals_bytes(a, b, n); }

}  // namespace detail

bool has_token(std::string_view list, std::string_view token) {
  for (;;) {
    std::size_t comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string canonical_name(std::string_view name) {
  std::string out(name);
  if (!copy_canonical(out.data(), name.data(), name.size())) out.assign(name);
  return out;
}

// ---- storage ----
//
// A field is stored as varint(name size), varint(value size), name bytes, value bytes; a varint
// holds seven bits per byte, low bits first, with the high bit set on every byte but the last.

namespace {

std::size_t varint_size(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* put_varint(char* p, std::size_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

std::size_t get_varint(const char*& p) {
  std::size_t v = 0;
  unsigned shift = 0;
  for (;;) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
    shift += 7;
  }
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Storage of n bytes: from malloc up to Header::kReleaseAbove, else mapped on its own.
char* allocate(std::size_t n) {
  void* p = n > Header::kReleaseAbove ? mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                      : std::malloc(n);
  if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void deallocate(char* p, std::size_t n) {
  if (p == nullptr) return;
  if (n > Header::kReleaseAbove) munmap(p, n);
  else std::free(p);
}

// Whether s views [begin, end). std::less orders pointers into unrelated objects too.
bool within(std::string_view s, const char* begin, const char* end) {
  std::less<const char*> before;
  return !s.empty() && !before(s.data(), begin) && before(s.data(), end);
}

}  // namespace

void Header::const_iterator::decode_long() {
  const char* p = at_;
  std::size_t name_size = get_varint(p);
  std::size_t value_size = get_varint(p);
  field_.name = {p, name_size};
  field_.value = {p + name_size, value_size};
  next_ = p + name_size + value_size;
}

Header::Header(const Header& other)
    : used_(other.used_), cap_(other.used_), count_(other.count_), odd_names_(other.odd_names_) {
  if (cap_ > 0) {
    data_ = allocate(cap_);
    std::memcpy(data_, other.data_, used_);
  }
}

Header::Header(Header&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      used_(std::exchange(other.used_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      count_(std::exchange(other.count_, 0)),
      odd_names_(std::exchange(other.odd_names_, 0)) {}

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  if (other.used_ > cap_ || (mapped() && other.used_ <= kReleaseAbove)) {
    release();
    if (other.used_ > 0) {
      data_ = allocate(other.used_);
      cap_ = other.used_;
    }
  }
  if (other.used_ > 0) std::memcpy(data_, other.data_, other.used_);
  used_ = other.used_;
  count_ = other.count_;
  odd_names_ = other.odd_names_;
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  release();
  data_ = std::exchange(other.data_, nullptr);
  used_ = std::exchange(other.used_, 0);
  cap_ = std::exchange(other.cap_, 0);
  count_ = std::exchange(other.count_, 0);
  odd_names_ = std::exchange(other.odd_names_, 0);
  return *this;
}

Header::~Header() { release(); }

void Header::release() {
  deallocate(data_, cap_);
  data_ = nullptr;
  used_ = cap_ = count_ = odd_names_ = 0;
}

// Makes room for n more bytes. Growth doubles; mapped storage grows in place where the system can
// (pages not yet written cost no memory).
void Header::reserve_more(std::size_t n) {
  std::size_t need = used_ + n;
  if (need <= cap_) return;
  std::size_t want = std::max({need, cap_ * 2, std::size_t{256}});
  if (want > kReleaseAbove) want = (want + page_size() - 1) / page_size() * page_size();
  char* p;
  if (mapped()) {
    void* m = mremap(data_, cap_, want, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) throw std::bad_alloc();
    p = static_cast<char*>(m);
  } else if (want > kReleaseAbove) {
    p = allocate(want);
    if (used_ > 0) std::memcpy(p, data_, used_);
    std::free(data_);
  } else {
    void* m = std::realloc(data_, want);
    if (m == nullptr) throw std::bad_alloc();
    p = static_cast<char*>(m);
  }
  data_ = p;
  cap_ = want;
}

void Header::grow(std::size_t n, std::string_view& name, std::string_view& value) {
  const char* old = data_;
  bool name_inside = within(name, data_, data_ + used_);
  bool value_inside = within(value, data_, data_ + used_);
  reserve_more(n);
  if (name_inside) name = {data_ + (name.data() - old), name.size()};
  if (value_inside) value = {data_ + (value.data() - old), value.size()};
}

std::string_view Header::store(std::string_view name, std::string_view value, bool only_token) {
  bool short_sizes = (name.size() | value.size()) < 0x80;
  std::size_t sizes = short_sizes ? 2 : varint_size(name.size()) + varint_size(value.size());
  std::size_t n = sizes + name.size() + value.size();
  // Views into this buffer stay put unless it grows: what is written lies past every byte in use.
  if (n > cap_ - used_) grow(n, name, value);
  char* p = data_ + used_;
  char* stored = p + sizes;
  bool token = !name.empty() && copy_canonical(stored, name.data(), name.size());
  if (!token) {
    if (only_token) return {};
    if (!name.empty()) std::memcpy(stored, name.data(), name.size());
    ++odd_names_;
  }
  if (short_sizes) {
    p[0] = static_cast<char>(name.size());
    p[1] = static_cast<char>(value.size());
  } else {
    put_varint(put_varint(p, name.size()), value.size());
  }
  if (!value.empty()) std::memcpy(stored + name.size(), value.data(), value.size());
  used_ += n;
  ++count_;
  return {stored, name.size()};
}

void Header::add(std::string_view name, std::string_view value) { store(name, value, false); }

std::string_view Header::add_token(std::string_view name, std::string_view value) { return store(name, value, true); }

void Header::set(std::string_view name, std::string_view value) {
  if (!has(name)) {
    add(name, value);
    return;
  }
  // value may view a field that del() moves or removes.
  if (within(value, data_, data_ + used_)) {
    std::string copy(value);
    del(name);
    add(name, copy);
    return;
  }
  del(name);
  add(name, value);
}

void Header::del(std::string_view name) {
  const_iterator it = begin();
  const const_iterator e = end();
  while (it != e && !iequals(it->name, name)) ++it;
  if (it == e) return;
  if (within(name, data_, data_ + used_)) {
    std::string copy(name);
    del(copy);
    return;
  }
  // Fields before the first match stay where they are; later ones that stay move down over the
  // gaps. A field is read before anything is written over it.
  char* w = data_ + (it.at_ - data_);
  std::size_t removed = 0;
  for (; it != e; ++it) {
    if (iequals(it->name, name)) {
      ++removed;
      continue;
    }
    auto len = static_cast<std::size_t>(it.next_ - it.at_);
    std::memmove(w, it.at_, len);
    w += len;
  }
  used_ = static_cast<std::size_t>(w - data_);
  count_ -= removed;
  // Names equal to name but for case are tokens exactly when name is one.
  if (!is_token(name)) odd_names_ -= removed;
}

std::string_view Header::get(std::string_view name) const {
  for (const Field& f : *this) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

bool Header::has(std::string_view name) const {
  for (const Field& f : *this) {
    if (iequals(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : *this) {
    if (iequals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Header::clear() {
  if (mapped()) release();
  used_ = count_ = odd_names_ = 0;
}

}  // namespace http
