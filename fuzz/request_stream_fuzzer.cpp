// Arbitrary bytes through one connection's request handling, whole and in pieces, and
// whole by the full path alone. The first two input bytes choose where the pieces are
// cut; the responses must be the same however the bytes arrive and whichever path reads
// them, and nothing may crash or read out of bounds.

#include "../tests/support/conversation.hpp"
#include "http/write.hpp"
#include "pages/help_page.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void echoHandler(http::Response& response, const http::Request& request) {
    response.contentType = "text/plain; charset=utf-8";
    response.setBody(std::string(request.method) + " " + std::string(request.target));
}

const http::Route routes[] = {{"/", echoHandler}, {"/help", helpHandler}};

std::string responses(std::string_view input, const std::vector<std::size_t>& cuts,
                      http::Parsing parsing = http::Parsing::fast) {
    std::string output = converse(routes, input, cuts, parsing).output;
    // Whether the client is asked to go on depends on whether its body had arrived.
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    for (std::size_t at = output.find(goOn); at != std::string::npos; at = output.find(goOn, at))
        output.erase(at, goOn.size());
    // The date may tick between the two runs.
    for (std::size_t at = output.find("\r\nDate: "); at != std::string::npos;
         at = output.find("\r\nDate: ", at + 1))
        output.replace(at + 8, http::httpDate().size(), http::httpDate().size(), '-');
    return output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    unsigned step = data[0] % 64 + 1;
    unsigned jitter = data[1];
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < input.size(); at += step + (jitter = jitter * 37 + 11) % 7)
        cuts.push_back(at);

    std::string whole = responses(input, {});
    std::string split = responses(input, cuts);
    if (whole != split) {
        std::fprintf(stderr, "whole input:\n%s\nin pieces:\n%s\n", whole.c_str(), split.c_str());
        std::abort();
    }
    // Whole, the fast path takes what it can; the full path alone must say the same.
    std::string full = responses(input, {}, http::Parsing::full);
    if (whole != full) {
        std::fprintf(stderr, "fast path:\n%s\nfull path:\n%s\n", whole.c_str(), full.c_str());
        std::abort();
    }
    return 0;
}
