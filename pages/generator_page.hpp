#pragma once

#include "http/message.hpp"

#include <string_view>

// The generator page at "/": a fresh password, a copy button and a button that fetches a new
// one from "/api/password" without reloading.
extern const std::string_view generatorPageTemplate;
// Stands exactly once in the template, as the whole content of the password element.
inline constexpr std::string_view passwordPlaceholder = "{{password}}";

// The generator page's handler, named for the web front end it serves beside the
// API.
void webHandler(http::Response& response, const http::Request& request);
