#pragma once
// The forum service's body form: a request body is the compact JSON text
// enciphered with AES-128-ECB and PKCS#7, then Base64 ("=" padded, no line
// breaks), sent as the whole POST body; a reply body is the same form of a JSON
// object {"status", "res", "message"}.
#include <QByteArray>
#include <QJsonObject>

namespace nimbrel {

// The User-Agent of every forum request: the forum's phone SDK on its phone.
constexpr const char* kForumUserAgent = "Dalvik/2.1.0 (Linux; U; Android 10; SM-G9730 Build/QP1A.190711.020)";

// text as a JSON string literal, quotes included (for JSON printed in a set order).
QByteArray jsonStringLiteral(const QString& text);

// The Base64 text of body under the 16-byte requestKey; empty when the key is not
// 16 bytes.
QByteArray encodeForumBody(const QJsonObject& body, const QByteArray& requestKey);
// The same for a JSON text already printed (keys in the caller's order).
QByteArray encodeForumText(const QByteArray& plain, const QByteArray& requestKey);

// Deciphers reply (Base64 text; surrounding white space ignored) under the
// 16-byte replyKey into *object. Returns false, leaving *object untouched, when
// the text is no Base64, the cipher text is empty or not whole 16-byte blocks,
// the PKCS#7 padding is invalid, or the plain text is no JSON object.
bool decodeForumReply(const QByteArray& reply, const QByteArray& replyKey, QJsonObject* object);

}  // namespace nimbrel
