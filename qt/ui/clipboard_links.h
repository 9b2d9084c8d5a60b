#pragma once
// What a text copied to the clipboard asks for: the add-link dialog, the add-cloud
// dialog, or nothing.
#include <QString>

namespace nimbrel {

struct ClipboardLink {
  enum Kind {
    kNone,       // no link the application picks up (plain http and https included)
    kDownload,   // the whole text goes to the add-link dialog
    kShareLink,  // a netdisk share link (and its extraction code) for the add-cloud dialog
  };
  Kind kind = kNone;
  QString link;  // kShareLink: the share link as it stands in the text
  QString code;  // kShareLink: the four-character extraction code, "" when none is given
};

// Classifies text as it was copied, without trimming:
// - text starting with "ftp://", "thunder://", "ed2k://" or "magnet" (case-sensitive)
//   is a download;
// - otherwise, text holding a share link of shareDomain ("http(s)://pan|yun.<domain>/s/1<id>"
//   or "http(s)://pan.<domain>/wap|share/init?surl=<id>") is a share link; its code is
//   the four word characters after "提取码:" or "密码:" (ASCII colon, at most one space);
// - anything else is nothing. An empty shareDomain recognises no share link.
ClipboardLink classifyClipboardText(const QString& text, const QString& shareDomain);

}  // namespace nimbrel
