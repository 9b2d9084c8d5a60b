/*
 * Unwraps thunder links and derives a default file name from a link's text alone, with no stored
 * state. The name function first unwraps a thunder link through the other function, then picks a
 * rule by the scheme of what it got, so a wrapped magnet or ed2k link is named like a plain one.
 */
#include "qt/ui/link_text.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QUrl>
#include <vector>

#include "engine/common/utils.h"

namespace nimbrel {

namespace {

const std::string kThunder = "thunder://";

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string percentDecoded(const std::string& text) {
  return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

}  // namespace

std::string decodeThunderLinkText(const std::string& link) {
  if (!startsWith(link, kThunder)) return link;
  const std::string body = link.substr(kThunder.size());
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(body), QByteArray::AbortOnBase64DecodingErrors);
  // A body that is not valid Base64 leaves the text empty, which ends in returning the undecoded
  // body below.
  std::string text = decoded ? std::string(decoded.decoded.constData()) : std::string();  // up to the first zero byte
  if (is_utf8(text.c_str()) != 1) {
    std::vector<char> converted(4096, '\0');
    convert_charset("gb2312", "utf-8", text.data(), text.size(), converted.data(), converted.size());
    text = converted.data();
  }
  if (text.size() > 4) return text.substr(2, text.size() - 4);
  return body;
}

std::string fileNameFromLinkText(const std::string& original) {
  std::string link = startsWith(original, kThunder) ? decodeThunderLinkText(original) : original;
  if (startsWith(link, "magnet")) {
    const QString text = QString::fromStdString(link);
    // The 40-character form is tried first because the 32-character pattern would also match the
    // start of a 40-digit hash.
    QRegularExpressionMatch hex = QRegularExpression("(\\w{40})").match(text);
    if (hex.hasMatch()) return hex.captured(1).toUpper().toStdString() + ".torrent";
    QRegularExpressionMatch base32 = QRegularExpression("(\\w{32})").match(text);
    if (base32.hasMatch()) {
      char hash[41] = {};
      const std::string value = base32.captured(1).toStdString();
      if (base32_to_hex(value.c_str(), hash) >= 0) return QString(hash).toUpper().toStdString() + ".torrent";
    }
    return ".torrent";
  }
  if (startsWith(link, "ed2k://")) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at <= link.size()) {
      size_t end = link.find('|', at);
      if (end == std::string::npos) end = link.size();
      pieces.push_back(link.substr(at, end - at));
      at = end + 1;
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces.size() >= 5 ? percentDecoded(pieces[2]) : std::string();
  }
  const QUrl url(QString::fromStdString(link), QUrl::TolerantMode);
  if (!url.isValid()) return "UNKNOWN_FILE_NAME3";
  // The path is split while still encoded, so an encoded slash does not count as a separator.
  const QString path = url.path(QUrl::FullyEncoded);
  const QString last = path.mid(path.lastIndexOf('/') + 1);
  if (last.isEmpty()) return "UNKNOWN_FILE_NAME3";
  return percentDecoded(last.toStdString());
}

}  // namespace nimbrel
