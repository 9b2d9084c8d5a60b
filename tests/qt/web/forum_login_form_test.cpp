/*
 * Checks the pieces of a forum login or registration request: the test for an email address, the
 * JSON body, the headers and the action path. Bodies and headers are compared as exact text, so
 * the order of fields is part of what is fixed here. The email test matters to the body as well,
 * because it decides under which key a login name is sent.
 */
#include "qt/web/forum_login_form.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace nimbrel {
namespace {

// Sets the package alone; the other device values in the expected texts come from defaults, so
// changing a default means changing the strings below.
ForumSettings forum() {
  ForumSettings settings;
  settings.appPackage = "com.example.phone";
  return settings;
}

TEST(ForumLoginFormTest, WhatCountsAsAnEmailAddress) {
  struct Case {
    const char* text;
    bool email;
  };
  // The part after the last dot must have two to six letters: "museum" passes, "c" and "abcdefg"
  // do not. Nothing is trimmed, so a space at either end fails. "ann@.cn" has nothing between the
  // @ and the last dot, while "ann@..cn" has one dot there and passes.
  const Case cases[] = {
      {"ann.lee@example.cn", true},      {"a.b@c.de", true},          {"x_%+-@host-1.museum", true},
      {"ann", false},                    {"ann@example", false},      {"ann@example.c", false},
      {"ann@example.abcdefg", false},    {" ann@example.cn", false},  {"ann@example.cn ", false},
      {"ann@@example.cn", false},        {"ann@exa mple.cn", false},  {"用户@example.cn", false},
      {"", false},                       {"@example.cn", false},      {"ann@.cn", false},                {"ann@..cn", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isEmailAddress(QString::fromUtf8(c.text)), c.email) << c.text;
}

TEST(ForumLoginFormTest, BodiesCarryTheDeviceFieldsThenTheUsersInOrder) {
  const QByteArray login = forumLoginJson(forum(), ForumAction::kLogin, {"ann", "", "pw\"1"});
  // The shared beginning of the bodies. It ends in a comma and is not valid JSON until the user's
  // fields and the closing brace follow.
  const QString devicePart =
      R"({"factory":"samsung","duid":"5f2c8e71a94b03d6e8f1c27a5b90d43e6a1f7c28","os":"Android","appver":"1.2.2.3",)"
      R"("sysver":"10","version":"2.5.0","deviceName":"SM-G9730","apppkg":"com.example.phone","token":"",)"
      R"("clientip":"192.168.0.109","sdkver":"2.5.0","model":"SM-G9730","appkey":"6d04c3b95e7f2","plat":"1",)"
      R"("networkType":"wifi","brand":"samsung",)";
  // The three values are user name, email and password. The quote inside the password is escaped,
  // and the empty email is left out.
  EXPECT_EQ(QString::fromUtf8(login), devicePart + R"("userName":"ann","password":"pw\"1"})");
  // A login name that is itself an email address goes under "email" in place of "userName".
  EXPECT_EQ(QString::fromUtf8(forumLoginJson(forum(), ForumAction::kLogin, {"a@b.cn", "", "p"})),
            devicePart + R"("email":"a@b.cn","password":"p"})");
  // Registration sends both, with the email ahead of the user name although the arguments come the
  // other way round.
  EXPECT_EQ(QString::fromUtf8(forumLoginJson(forum(), ForumAction::kRegister, {"安", "a@b.cn", "p"})),
            devicePart + QString::fromUtf8(R"("email":"a@b.cn","userName":"安","password":"p"})"));
  EXPECT_TRUE(QJsonDocument::fromJson(login).isObject());
}

TEST(ForumLoginFormTest, HeadersInTheirOrder) {
  QStringList names;
  QString identity;
  QString info;
  // One pass collects the names in order and picks out the two composed values, which must agree
  // with the device fields in the body.
  for (const auto& [name, value] : forumLoginHeaders(forum())) {
    names << QString::fromLatin1(name);
    if (name == "User-Identity") identity = QString::fromLatin1(value);
    if (name == "i") info = QString::fromLatin1(value);
  }
  EXPECT_EQ(names.join(','), "factory,duid,os,User-Identity,i,appkey,networkType,deviceName,version,token,User-Agent,"
                             "content-type");
  EXPECT_EQ(identity,
            "APP/com.example.phone;1.2.2.3 SYS/Android;29 SDI/9e41d07c2f5a83b6c1e94d27a0f36b58c2d1e7a4 "
            "FM/samsung;SM-G9730 NE/wifi;46000 Lang/zh_CN_#Hans CLV/20200312 "
            "SDK/SHARESDK;30701;0,MOBLINK;30301;0,BBSSDK;20500;0 DC/2");
  EXPECT_EQ(info,
            "duid=5f2c8e71a94b03d6e8f1c27a5b90d43e6a1f7c28;appver=1.2.2.3;sdkver=2.5.0;model=SM-G9730;sysver=10;"
            "plat=1;brand=samsung;apppkg=com.example.phone");
  EXPECT_EQ(forumActionPath(ForumAction::kRegister), "/plugin.php?id=bbssdk:api&mod=member&action=register");
}

}  // namespace
}  // namespace nimbrel
