#include "http/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "pages/generator_page.hpp"
#include "pages/help_page.hpp"
#include "password/password.hpp"

#include <exception>
#include <string>

namespace {

constexpr std::string_view listenAddress = ":8080";

// One password as the bare body, for scripts: no line break, nothing else.
void passwordHandler(http::Response& response, const http::Request&) {
    // Always labelled: left to content sniffing, a password starting with "BM" would
    // go out as a bitmap.
    response.contentType = "text/plain; charset=utf-8";
    response.cacheControl = "no-store";
    response.setBody(generatePassword());
}

const http::Route routes[] = {
    {"/", webHandler},
    {"/api/password", passwordHandler},
    {"/help", helpHandler},
};

} // namespace

int main() {
    std::string base(localBaseAddress);
    http::logInfo("Server läuft auf " + base);
    http::logInfo("Plain-Text-Passwort: curl " + base + "/api/password");
    try {
        http::Server server(routes, http::usableCpus());
        server.listen(listenAddress);
        server.run();
    } catch (const std::exception& error) {
        http::logFatal(error.what());
    }
    http::logFatal("Server beendet");
}
