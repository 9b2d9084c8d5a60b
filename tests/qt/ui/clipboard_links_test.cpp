#include "qt/ui/clipboard_links.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const QString kDomain = QStringLiteral("share.example.com");

TEST(ClipboardLinksTest, WhatACopiedTextAsksFor) {
  struct Case {
    const char* text;
    ClipboardLink::Kind kind;
    const char* link;
    const char* code;
  };
  const QString magnet = QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  const Case cases[] = {
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", ClipboardLink::kDownload, "", ""},
      {"ftp://127.0.0.1/a.iso", ClipboardLink::kDownload, "", ""},
      {"thunder://QUFodHRwOi8vMTI3LjAuMC4xL2EuYmluWlo=", ClipboardLink::kDownload, "", ""},
      {"ed2k://|file|a.avi|1|0123456789ABCDEF0123456789ABCDEF|/", ClipboardLink::kDownload, "", ""},
      // Only the very start counts, case and all.
      {" ed2k://|file|a.avi|1|0123456789ABCDEF0123456789ABCDEF|/", ClipboardLink::kNone, "", ""},
      {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", ClipboardLink::kNone, "", ""},
      {"see ftp://127.0.0.1/a.iso", ClipboardLink::kNone, "", ""},
      // Plain web links are added through the add-link dialog, never picked up.
      {"http://127.0.0.1/file.zip", ClipboardLink::kNone, "", ""},
      {"https://127.0.0.1/file.zip", ClipboardLink::kNone, "", ""},
      // Share links, with and without their code.
      {"链接: https://pan.share.example.com/s/1AbC-d_e= 提取码:x7k2 复制这段内容", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC-d_e=", "x7k2"},
      {"https://pan.share.example.com/s/1AbC 提取码: x7k2", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC", "x7k2"},
      {"http://yun.share.example.com/s/1xyz 密码:abcd", ClipboardLink::kShareLink, "http://yun.share.example.com/s/1xyz",
       "abcd"},
      // The full-width colon is not the colon of a code.
      {"https://pan.share.example.com/s/1AbC 提取码：x7k2", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC", ""},
      // Two spaces, or fewer than four characters: no code.
      {"https://pan.share.example.com/s/1AbC 提取码:  x7k2", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC", ""},
      {"https://pan.share.example.com/s/1AbC 提取码:x7k", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC", ""},
      // Of a longer run only the first four characters are the code; any script counts.
      {"https://pan.share.example.com/s/1AbC 提取码:abcdef", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC", "abcd"},
      {"https://pan.share.example.com/s/1AbC 提取码:码码码码", ClipboardLink::kShareLink,
       "https://pan.share.example.com/s/1AbC", "码码码码"},
      {"https://pan.share.example.com/share/init?surl=AbC-9 提取码:q1w2", ClipboardLink::kShareLink,
       "https://pan.share.example.com/share/init?surl=AbC-9", "q1w2"},
      {"https://pan.share.example.com/wap/init?surl=Zz", ClipboardLink::kShareLink,
       "https://pan.share.example.com/wap/init?surl=Zz", ""},
      // Share ids of the first form start with 1; the host label is pan or yun; the
      // domain's dots are dots; other schemes are not share links.
      {"https://pan.share.example.com/s/2AbC", ClipboardLink::kNone, "", ""},
      {"https://www.share.example.com/s/1AbC", ClipboardLink::kNone, "", ""},
      {"https://yun.share.example.com/share/init?surl=AbC", ClipboardLink::kNone, "", ""},
      {"https://pan.shareXexample.com/s/1AbC", ClipboardLink::kNone, "", ""},
      {"ftp://pan.share.example.com/s/1AbC", ClipboardLink::kDownload, "", ""},
      {"javascript://pan.share.example.com/s/1AbC", ClipboardLink::kNone, "", ""},
      {"", ClipboardLink::kNone, "", ""},
  };
  for (const Case& c : cases) {
    const ClipboardLink found = classifyClipboardText(QString::fromUtf8(c.text), kDomain);
    EXPECT_EQ(found.kind, c.kind) << c.text;
    EXPECT_EQ(found.link, QString::fromUtf8(c.link)) << c.text;
    EXPECT_EQ(found.code, QString::fromUtf8(c.code)) << c.text;
  }
  EXPECT_EQ(classifyClipboardText(magnet, QString()).kind, ClipboardLink::kDownload);
}

TEST(ClipboardLinksTest, NoShareDomainSetRecognisesNoShareLink) {
  EXPECT_EQ(classifyClipboardText(QStringLiteral("https://pan.share.example.com/s/1AbC 提取码:x7k2"), QString()).kind,
            ClipboardLink::kNone);
  // A domain made of pattern characters is matched literally.
  EXPECT_EQ(classifyClipboardText(QStringLiteral("https://pan.a+b.example/s/1AbC"), QStringLiteral("a+b.example")).kind,
            ClipboardLink::kShareLink);
  EXPECT_EQ(classifyClipboardText(QStringLiteral("https://pan.aab.example/s/1AbC"), QStringLiteral("a+b.example")).kind,
            ClipboardLink::kNone);
}

}  // namespace
}  // namespace nimbrel
