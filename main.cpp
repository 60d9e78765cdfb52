#include "http/router.hpp"
#include "log/log.hpp"
#include "pages/generator_page.hpp"
#include "pages/help_page.hpp"
#include "pages/plain_password.hpp"
#include "server/server.hpp"

#include <csignal>
#include <exception>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr std::string_view listenAddress = ":8080";

// SIGTERM (and Ctrl+C) end the process at once: there is nothing to finish, since
// every connection is a client's to retry. As the first process of a container
// (PID 1 of its namespace) a signal without a handler is never delivered, and `podman
// stop` would wait out its grace period; so the handler restores the default and
// raises the signal again, which ends the process by the signal everywhere else (what
// systemd counts as a clean stop), and where that comes back, ends it as a shell
// reports a death by that signal, 128 plus its number.
void endAtOnce(int signal) {
    // SA_RESETHAND has restored the default and SA_NODEFER left the signal unblocked:
    // raised here, it is delivered before raise returns; should it come back, failed or
    // not, the exit below ends the process.
    (void)std::raise(signal);
    ::_exit(128 + signal);
}

void endAtOnceOn(int signal) {
    struct sigaction action = {};
    action.sa_handler = endAtOnce;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

constexpr http::Route routes[] = {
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
    (void)std::signal(SIGPIPE, SIG_IGN); // fails only for a signal that does not exist
    endAtOnceOn(SIGTERM);
    endAtOnceOn(SIGINT);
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
