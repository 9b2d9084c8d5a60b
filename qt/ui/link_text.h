#pragma once
// Link texts as the add-link dialog hands them to the download service. These stand in
// until the download service offers its own link naming; they are pure functions.
#include <string>

namespace nimbrel {

// The inner link of a "thunder://" link: the Base64 text after the scheme decoded,
// read up to its first zero byte, converted from GB2312 when it is not UTF-8, without
// its two leading and two trailing marker bytes. Text that does not begin with
// "thunder://" comes back unchanged; a decoded text of 4 bytes or fewer gives the
// undecoded text after the scheme.
std::string decodeThunderLinkText(const std::string& link);

// The default file name of a link: the decoded last path segment of a web or ftp link
// ("UNKNOWN_FILE_NAME3" when it has none or does not parse), the info hash + ".torrent"
// of a magnet link, the decoded name field of an ed2k link; "thunder://" links are
// decoded first.
std::string fileNameFromLinkText(const std::string& link);

}  // namespace nimbrel
