/*
 * Turns JSON into the forum's enciphered text and back. Encoding prints, enciphers and
 * Base64-encodes in one pass; decoding undoes those steps in reverse and checks the outcome of
 * each before going on. Both directions hold the codec's buffer in a smart pointer, so every
 * return path frees it.
 */
#include "qt/forum_body.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cstdlib>
#include <memory>

#include "engine/common/aes_codec.h"

namespace nimbrel {
namespace {

constexpr int kAesKeyLength = 16;

using CipherBlock = std::unique_ptr<uint8_t, decltype(&free)>;

}  // namespace

QByteArray jsonStringLiteral(const QString& text) {
  // QJsonDocument prints only arrays and objects at its top level, so the text goes through a
  // one-element array whose two brackets are then cut off: ["a\nb"] leaves "a\nb" with its quotes
  // and escape.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

QByteArray encodeForumBody(const QJsonObject& body, const QByteArray& requestKey) {
  return encodeForumText(QJsonDocument(body).toJson(QJsonDocument::Compact), requestKey);
}

QByteArray encodeForumText(const QByteArray& plain, const QByteArray& requestKey) {
  // The codec receives the key as a bare pointer without a length, so its size must be checked
  // beforehand.
  if (requestKey.size() != kAesKeyLength) return QByteArray();
  int length = 0;
  CipherBlock cipher(aes128_ecb_encrypt(reinterpret_cast<const uint8_t*>(plain.constData()), plain.size(), &length,
                                        reinterpret_cast<const uint8_t*>(requestKey.constData())),
                     &free);
  if (!cipher) return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(cipher.get()), length).toBase64();
}

bool decodeForumReply(const QByteArray& reply, const QByteArray& replyKey, QJsonObject* object) {
  QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(reply.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  const QByteArray& cipher = decoded.decoded;
  if (replyKey.size() != kAesKeyLength || cipher.isEmpty() || cipher.size() % 16 != 0) return false;
  int length = 0;
  CipherBlock plain(aes128_ecb_decrypt(reinterpret_cast<const uint8_t*>(cipher.constData()), cipher.size(), &length,
                                       reinterpret_cast<const uint8_t*>(replyKey.constData())),
                    &free);
  if (!plain || length <= 0) return false;
  // The whole PKCS#7 padding is checked, not only its last byte.
  const int pad = cipher.size() - length;
  // 32 cipher bytes with a length of 27 give pad 5, so bytes 27 to 31 must each hold 5.
  for (int i = length; i < cipher.size(); ++i)
    if (plain.get()[i] != pad) return false;
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(plain.get()), length), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  *object = document.object();
  return true;
}

}  // namespace nimbrel
