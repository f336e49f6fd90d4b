// The links the Google connection endpoints hand the browser. Both must lead
// to Google's own pages as configured in the client's settings: a consent
// address comes from the OAuth client file, which auto-detect may pick up
// from the Downloads folder, and a help link comes from an error text, so
// either could otherwise send the user to a look-alike page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gdrive/google_client.h"

namespace halvora::server {

// The help link for a failed Drive call: the first word of the error text
// that is an address on the configured console host (trailing . , ) ; " '
// trimmed); else, when the text mentions "drive" or "403", the page that
// enables the Drive API; else empty.
std::string ExtractHelpURL(std::string_view errorText, const gdrive::GoogleSettings& google);

// Whether url is an address of the configured sign-in page with a query.
bool IsGoogleConsentURL(std::string_view url, const gdrive::GoogleSettings& google);

// Refuses a client file whose sign-in or token address is not the
// configured one: the consent page and the code exchange must reach Google.
base::Status CheckClientFileAddresses(std::string_view raw, const gdrive::GoogleSettings& google);

}  // namespace halvora::server
