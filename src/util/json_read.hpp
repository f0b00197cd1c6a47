// A fast reader for JSON documents that arrive from outside, one pass over the text.
//
// It reads exactly what the JSON library's strict parser reads (RFC 8259; a UTF-8 byte order
// mark at the start is skipped; no comments; after the value nothing but whitespace, up to the
// end or to a NUL byte, which the library takes for the end of its text) into the same values:
// integers that fit become unsigned (from 0) or signed (below 0) integers, the others and every
// number with a fraction or an exponent a double (a double that overflows is no document); of
// two equal keys the later one counts. Bytes that are not UTF-8 inside strings become U+FFFD,
// each on its own, as a reader that tolerates them reads them; anywhere else they are no JSON.
// The library's own parser reads character by character and builds every string a byte at a
// time, which made it the largest part of a message's way through the bridge.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace dovrel::jsonutil {

// The document in `text`, or nothing when it is not JSON or nests arrays and objects deeper
// than `maxDepth`.
std::optional<Json> readDocument(std::string_view text, std::size_t maxDepth);

// The deepest nesting of arrays and objects in `s`, counted by their brackets outside strings,
// whether or not `s` is JSON.
std::size_t nesting(std::string_view s);

}  // namespace dovrel::jsonutil
