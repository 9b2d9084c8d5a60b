#pragma once
// The forms of password login and registration at the forum service. They present
// the client as the forum's phone SDK: a fixed set of device fields in the body and
// in the headers, then the user's own fields.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "qt/user_info_helper.h"

namespace nimbrel {

enum class ForumAction { kLogin, kRegister };

struct ForumCredentials {
  QString userName;  // for login also an e-mail address
  QString email;     // registration only
  QString password;
};

// "/plugin.php?id=bbssdk:api&mod=member&action=login" or "...&action=register".
QString forumActionPath(ForumAction action);

// True when text as a whole is an e-mail address:
// ^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z0-9]{2,6}$
bool isEmailAddress(const QString& text);

// The body before enciphering: compact JSON with the device fields, then for login
// "email" (when the user name is an e-mail address) or "userName", and "password";
// for registration "email", "userName" and "password".
QByteArray forumLoginJson(const ForumSettings& forum, ForumAction action, const ForumCredentials& credentials);

// The request headers, in the order they are sent.
QList<QPair<QByteArray, QByteArray>> forumLoginHeaders(const ForumSettings& forum);

}  // namespace nimbrel
