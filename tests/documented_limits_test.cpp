#include "http/limits.hpp"
#include "http/status.hpp"
#include "server/connection.hpp"
#include "server/server.hpp"
#include "server/socket_buffers.hpp"
#include "server/stage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The README's table of limits and timeouts is what an administrator plans with and
// what a client's author reads: each row must say what the code does.

// The rows of its section "Limits and timeouts", first cell -> the others.
std::map<std::string, std::vector<std::string>> readmeTable() {
    std::ifstream readme(README_PATH);
    std::map<std::string, std::vector<std::string>> rows;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## ")) inSection = line == "## Limits and timeouts";
        if (!inSection || !line.starts_with("| ")) continue;
        std::vector<std::string> cells;
        std::stringstream columns(line.substr(2));
        for (std::string cell; std::getline(columns, cell, '|');)
            cells.push_back(
                cell.substr(0, cell.find_last_not_of(' ') + 1).substr(cell.find_first_not_of(' ')));
        if (cells.size() >= 2 && cells[0] != "what" && !cells[0].starts_with("---"))
            rows[cells[0]] = {cells.begin() + 1, cells.end()};
    }
    return rows;
}

// 30000 ms gives "30 s", while 1500 ms is no whole second and stays "1500 ms", so nothing is
// rounded away.
std::string seconds(std::chrono::milliseconds t) {
    return t % std::chrono::seconds(1) == t.zero()
               ? std::to_string(t / std::chrono::seconds(1)) + " s"
               : std::to_string(t.count()) + " ms";
}

// 120000 ms gives "2 min"; 90000 ms falls through to "90 s".
std::string minutes(std::chrono::milliseconds t) {
    return t % std::chrono::minutes(1) == t.zero()
               ? std::to_string(t / std::chrono::minutes(1)) + " min"
               : seconds(t);
}

// The larger unit is tried first, since a multiple of a MiB is also one of a KiB. 3072 gives "3
// KiB", 1536 gives "1536 B".
std::string bytes(std::size_t n) {
    if (n % (1024 * 1024) == 0) return std::to_string(n / (1024 * 1024)) + " MiB";
    if (n % 1024 == 0) return std::to_string(n / 1024) + " KiB";
    return std::to_string(n) + " B";
}

// A refusal's status, as its status line gives it.
std::string code(http::Status status) {
    return std::string(http::statusRow(status).line.substr(9, 3));
}

// Every row, every column: what it limits, the limit or timeout, and what the client
// gets past it. A row the README adds without a line here fails, and so does one it
// drops.
TEST(DocumentedLimits, AreTheServicesOwn) {
    using http::Status;
    const server::Timeouts t;
    const std::string rate = std::to_string(t.minTakeRate / 1024) + " KB/s";
    ASSERT_EQ(t.minTakeRate % 1024, 0u) << "the table gives the rate in whole KB/s";
    const std::string close = ", then close";
    const std::map<std::string, std::vector<std::string>> expected = {
        {"request line", {bytes(http::maxHeaderBytes), code(Status::uriTooLong) + close}},
        {"request line and header fields together",
         {bytes(http::maxHeaderBytes), code(Status::headerFieldsTooLarge) + close}},
        {"request body (read and thrown away)",
         {bytes(http::maxBodyBytes), code(Status::contentTooLarge) + close}},
        {"chunk-size line with its extensions",
         {bytes(http::maxChunkLineBytes), code(Status::badRequest) + close}},
        {"trailer section of a chunked body",
         {bytes(http::maxHeaderBytes), code(Status::headerFieldsTooLarge) + close}},
        {"response, header and body together",
         {bytes(http::maxResponseBytes), code(Status::responseTooLarge) + " in its place" + close}},
        {"header complete, from its first byte (or from connect)", {seconds(t.header), "close"}},
        {"body complete, from the end of the header", {seconds(t.body), "close"}},
        {"idle keep-alive connection", {seconds(t.idle), "close"}},
        {"client taking nothing of its responses, from the last time it took some",
         {seconds(t.take) + ", or as long as all it has taken lasts at " + rate + ", at most " +
              minutes(t.longestTake),
          "reset"}},
        {"client taking its responses slower than " + rate + ", on average over " +
             seconds(t.takeWindow) + " (or from one step of its window to the next, if longer)",
         {seconds(t.takeWindow), "reset"}},
        {"draining after a refused request",
         {seconds(t.drain) + " or " + bytes(server::maxDrainBytes), "close"}},
        {"untaken output of a client behind on its responses, per connection",
         {"the one response being written", "the rest waits"}},
        {"carried input of such a client, per connection",
         {"one read of " + bytes(server::readSize) +
              ", behind an unfinished header or chunk line (" +
              std::to_string(http::maxCarriedInput / 1024) + " KiB at most)",
          "the rest waits in the kernel"}},
        {"held for clients between events (carried input, untaken output), all connections of "
         "the process together, each that is behind also counting " +
             bytes(server::behindKernelBytes) + " for what the kernel holds for it",
         {bytes(server::defaultHeldCeiling),
          "reset, those that hold most for each byte they have taken first"}},
        {"the kernel's receive buffer, per connection",
         {bytes(server::receiveBufferBytes) + " (the kernel counts " +
              bytes(2 * server::receiveBufferBytes) + ")",
          "the client waits"}},
        {"the kernel's send buffer, per connection",
         {bytes(server::sendBufferBytes) + " (the kernel counts " +
              bytes(2 * server::sendBufferBytes) + "), of it " + bytes(server::unsentBytes) +
              " unsent",
          "the rest waits"}},
    };
    const auto documented = readmeTable();
    for (const auto& [what, cells] : expected) {
        auto row = documented.find(what);
        if (row == documented.end())
            ADD_FAILURE() << "no row \"" << what << "\" in the README's table";
        else
            EXPECT_EQ(row->second, cells) << what;
    }
    for (const auto& [what, cells] : documented)
        EXPECT_TRUE(expected.contains(what)) << "a row no test checks: " << what;
}

// The figures the comments on the ceiling give (server.hpp, socket_buffers.hpp): how many
// clients may be behind at once with nothing but what the kernel holds for them, and
// at least how many whatever each holds itself.
TEST(DocumentedLimits, TheCeilingsFiguresHold) {
    EXPECT_EQ(server::defaultHeldCeiling / server::behindKernelBytes, 1024u);
    std::size_t most = server::behindKernelBytes + http::maxResponseBytes + server::readSize +
                       http::maxCarriedInput;
    EXPECT_GE(server::defaultHeldCeiling / most, 580u);
}

} // namespace
