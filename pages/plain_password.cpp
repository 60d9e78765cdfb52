#include "pages/plain_password.hpp"

#include "password/password.hpp"

// No line break, nothing else: a script takes the body as it is.
void passwordHandler(http::Response& response, const http::Request&) {
    // Always labelled: left to content sniffing, a password starting with "BM" would
    // go out as a bitmap.
    response.contentType = "text/plain; charset=utf-8";
    response.cacheControl = "no-store";
    std::span<char> body = response.shortBody(passwordLength);
    generatePassword(body.first<passwordLength>());
}
