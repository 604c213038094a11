// Media types for the static site: lookup by file-name extension and content sniffing.
// Hand-written because the lookup has to follow one exact precedence (built-ins, then the first
// shared-mime-info globs2 file, else the mime.types files) and the sniffer one exact signature order,
// and no maintained library offers either with those rules.
#pragma once

#include <string_view>

namespace mime {

// Media type for a file-name extension including its dot (".png"); "" when unknown.
// The table is built on first use, once, under a one-time guard: 64 built-in entries merged with
// the host's media-type database (see build_table in table.h for the precedence). A lookup tries
// the extension exactly, then its ASCII lower-case form, and allocates nothing for extensions up
// to 64 bytes.
// Thread-safe; the returned view stays valid for the life of the process.
std::string_view type_by_extension(std::string_view ext);

// Media type of content, sniffed from at most its first 512 bytes with the WHATWG MIME Sniffing
// signatures (scriptable types included). Never returns ""; unrecognised binary content is
// "application/octet-stream". Pure and thread-safe; the returned view is a static string.
std::string_view detect_content_type(std::string_view data);

}  // namespace mime
