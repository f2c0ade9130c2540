#pragma once

// How a download names its file when the caller gives no name. The name comes from the response:
// its content-disposition header when that parses and names a file, else the final request URL
// (after redirects). Whatever the server sends, the result names one file directly inside the
// download folder.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::net::downloader {

// The parameters of a media-type header value ("attachment; filename=\"setup.exe\""), keys in
// lower case; an extended parameter ("filename*=UTF-8''set%20up.exe", UTF-8 or US-ASCII only)
// is decoded and stored under its plain key, in place of the plain one. Nothing when the value
// does not parse.
std::optional<std::map<std::string, std::string>> MediaTypeParams(std::string_view value);

// The file name for a response whose final request URL is `finalURL` and whose
// content-disposition header value is `contentDisposition` (empty: no header). The candidate is
// the disposition's "filename" when there is one, else the URL without its query. With
// `keepOriginalName` the name is the candidate's last path element ("/" and "\" both separate);
// otherwise the lower-case hexadecimal MD5 of the whole URL (query included) followed by that
// element's extension (from its last dot). An element that cannot name a file inside the folder
// (empty, ".", "..", a drive prefix such as "C:x", holding a NUL) gives the MD5 name without
// extension.
std::string ResponseFileName(std::string_view finalURL, std::string_view contentDisposition,
                             bool keepOriginalName);

}  // namespace tarvex::net::downloader
