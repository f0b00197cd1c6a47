// The gateway client: the two pairing calls of the CRM server's desktop API over one shared
// request routine. Every call is a JSON POST; every answer is an envelope whose "status"
// alone decides success ("success" exactly), never the HTTP status code.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "session/record.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::gateway {

// The overall limit of one request: connection, sending and the whole answer. 15 s; only
// tests change it.
std::chrono::milliseconds requestTimeout();
void setRequestTimeout(std::chrono::milliseconds d);

// The largest answer body read.
inline constexpr std::size_t kMaxAnswer = 1 << 20;

// Decodes the "data" of a successful answer.
using DataDecoder = std::function<Status(const jsonutil::Json& data)>;

// POSTs `body` to `url` (used as it is) and, when the answer's status is "success", gives its
// "data" to `out` and returns the decoder's result. Otherwise the error's text is the server's
// message, "sunucu hatası (%d)" without one, or "sunucu cevabı okunamadı (%d)" when the answer
// is no envelope; transport failures, the time-out and cancellation come back unchanged.
Status post(const Context& ctx, const std::string& url, const jsonutil::Json& body,
            const DataDecoder& out);

// Claims a pairing code: the session that the gateway issued for it, with BaseURL set to
// `baseURL` exactly as given.
Result<session::Session> Claim(const Context& ctx, const std::string& baseURL,
                               const std::string& code);

// A one-time page code with which the panel page is opened for the session.
Result<std::string> PageCode(const Context& ctx, const session::Session& s);

}  // namespace dovrel::gateway
