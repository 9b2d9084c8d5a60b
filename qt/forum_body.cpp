#include "qt/forum_body.h"

#include <QJsonDocument>
#include <string>

#include "qt/cipher_helpers.h"

namespace nimbrel {

QByteArray encodeForumBody(const QJsonObject& body, const QByteArray& requestKey) {
  const QByteArray plain = QJsonDocument(body).toJson(QJsonDocument::Compact);
  std::string cipher;
  if (!detail::aes128EcbEncrypt(requestKey.toStdString(), plain.toStdString(), &cipher)) return QByteArray();
  return QByteArray::fromStdString(cipher).toBase64();
}

bool decodeForumReply(const QByteArray& reply, const QByteArray& replyKey, QJsonObject* object) {
  QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(reply.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  std::string plain;
  if (!detail::aes128EcbDecrypt(replyKey.toStdString(), decoded.decoded.toStdString(), &plain)) return false;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(plain), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  *object = document.object();
  return true;
}

}  // namespace nimbrel
