// Internal to package proxmox: the pieces of the client that its tests check on their own: the APIError of
// an answer, the normal form of a certificate fingerprint and the form encoding of a request body.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "providers/proxmox/client.h"

namespace holdrim::proxmox {

// Builds the APIError of an answer: status line, the call's path and the body's "message"/"errors".
Error buildAPIError(int statusCode, std::string_view statusLine, const std::string& path,
                    std::string_view body);

// Trims white space, removes every ":" and lower-cases: "AB:CD" and "abcd" are the same fingerprint.
std::string normalizeFingerprint(std::string_view fingerprint);

// Standard form encoding: fields sorted by name, name=value pairs joined by "&", names and values escaped
// as in a URL query with a blank as "+".
std::string encodeForm(const Form& form);

}  // namespace holdrim::proxmox
