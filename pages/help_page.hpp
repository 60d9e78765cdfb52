#pragma once

#include "http/message.hpp"

#include <string_view>

// The address the start-up lines and the help page show. Fixed text on purpose: it does
// not follow the address a request came in by.
inline constexpr std::string_view localBaseAddress = "http://localhost:8080";

// The page at "/help": how to fetch a password from a terminal.
extern const std::string_view helpPage;

void helpHandler(http::Response& response, const http::Request& request);
