#pragma once

#include "http/message.hpp"

// "/api/password": one password as the bare body, for scripts.
void passwordHandler(http::Response& response, const http::Request& request);
