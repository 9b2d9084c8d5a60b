/*
 * Sorts copied text in two steps: a case-sensitive prefix check that returns at once, then a share
 * link pattern built for the caller's domain, with the code looked up separately in the whole
 * text.
 */
#include "qt/ui/clipboard_links.h"

#include <QRegularExpression>

namespace nimbrel {
namespace {

// \w takes any Unicode letter or digit, as copied texts may hold codes in any script.
constexpr QRegularExpression::PatternOptions kPatternOptions = QRegularExpression::UseUnicodePropertiesOption;

QRegularExpression shareLinkPattern(const QString& shareDomain) {
  // Escaped so that a dot in the domain matches only a dot; the single arg() call then fills both
  // "%1" places.
  const QString domain = QRegularExpression::escape(shareDomain);
  return QRegularExpression(QStringLiteral("(https?://(?:pan|yun)\\.%1/s/1[\\w_\\-=]+)|"
                                           "(https?://pan\\.%1/(?:wap|share)/init\\?surl=[\\w_\\-=]+)")
                                .arg(domain),
                            kPatternOptions);
}

}  // namespace

ClipboardLink classifyClipboardText(const QString& text, const QString& shareDomain) {
  ClipboardLink result;
  for (const char* prefix : {"ftp://", "thunder://", "ed2k://", "magnet"}) {
    if (text.startsWith(QLatin1String(prefix), Qt::CaseSensitive)) {
      result.kind = ClipboardLink::kDownload;
      return result;
    }
  }
  if (shareDomain.isEmpty()) return result;
  const QRegularExpressionMatch link = shareLinkPattern(shareDomain).match(text);
  if (!link.hasMatch()) return result;
  result.kind = ClipboardLink::kShareLink;
  result.link = link.captured(0);
  // Independent of the domain, so it is compiled once. Group 1 is the label and group 2 the code:
  // "密码: ab12" gives "ab12".
  static const QRegularExpression codePattern(QStringLiteral("(提取码|密码):[ ]?(\\w{4})"), kPatternOptions);
  const QRegularExpressionMatch code = codePattern.match(text);
  if (code.hasMatch()) result.code = code.captured(2);
  return result;
}

}  // namespace nimbrel
