/*
 * Decodes the link strictly, tests every code point against a refusal list, and only then lets
 * QUrl parse it for the scheme and host rules. The result is the parsed URL encoded again, not the
 * caller's text.
 */
#include "shell/url_check.hpp"

#include <QString>
#include <QUrl>

namespace dovrel::shell {

namespace {

bool invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

bool forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // zero byte, controls, line breaks
  switch (c) {
    case ' ':
    case ';':
    case '|':
    case '`':
    case '$':
    case '\\':
    case '<':
    case '>':
      return true;
    default:
      return invisible(c);
  }
}

}  // namespace

std::optional<std::string> checkURL(const std::string& url) {
  const QString text = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
  // fromUtf8 replaces bad bytes instead of failing, so the text is encoded back and compared: a
  // lone 0xFF would return as EF BF BD.
  if (text.toUtf8() != QByteArray(url.data(), static_cast<qsizetype>(url.size())))
    return std::nullopt;  // not valid UTF-8
  // Whole code points, since U+E0041 is the pair DB40 DC41 in UTF-16 and invisible() would match
  // neither half.
  for (char32_t c : text.toUcs4())
    if (forbidden(c)) return std::nullopt;
  const QUrl u(text, QUrl::StrictMode);
  if (!u.isValid()) return std::nullopt;
  const QString scheme = u.scheme().toLower();
  if (scheme.isEmpty() || scheme == "javascript" || scheme == "data" || scheme == "file" ||
      scheme == "ftp")
    return std::nullopt;
  // Other schemes may lack a host: tel:112 passes.
  if ((scheme == "http" || scheme == "https") && u.host().isEmpty()) return std::nullopt;
  return u.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace dovrel::shell
