#include "http/router.hpp"
#include "log/log.hpp"
#include "pages/generator_page.hpp"
#include "pages/help_page.hpp"
#include "password/password.hpp"
#include "server/server.hpp"

#include <csignal>
#include <exception>
#include <string>
#include <sys/prctl.h>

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
    // Passwords live in this process's memory while they are served: no core dump
    // may keep them, and no debugger of the same user may read them.
    prctl(PR_SET_DUMPABLE, 0);
    // A closed standard error (`password-service 2>&1 | head -n 2`) must cost a log
    // line, not the process. Sockets are written with MSG_NOSIGNAL anyway.
    std::signal(SIGPIPE, SIG_IGN);
    std::string base(localBaseAddress);
    logInfo("Server läuft auf " + base);
    logInfo("Plain-Text-Passwort: curl " + base + "/api/password");
    try {
        server::Server server(routes, server::usableCpus());
        server.listen(listenAddress);
        server.run();
    } catch (const std::exception& error) {
        logFatal(error.what());
    }
    logFatal("Server beendet");
}
