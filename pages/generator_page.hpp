#pragma once

#include "http/message.hpp"

#include <string_view>

// The page at "/": a fresh password, a copy button and a button that fetches a new
// one from "/api/password" without reloading.
extern const std::string_view generatorPageTemplate;
// Stands exactly once in the template, as the whole content of the password element.
inline constexpr std::string_view passwordPlaceholder = "{{password}}";

void webHandler(http::Response& response, const http::Request& request);
