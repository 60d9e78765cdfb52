#include "http/limits.hpp"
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

// Its rows, first cell -> second cell.
std::map<std::string, std::string> readmeTable() {
    std::ifstream readme(README_PATH);
    std::map<std::string, std::string> rows;
    for (std::string line; std::getline(readme, line);) {
        if (!line.starts_with("| ")) continue;
        std::vector<std::string> cells;
        std::stringstream columns(line.substr(2));
        for (std::string cell; std::getline(columns, cell, '|');)
            cells.push_back(
                cell.substr(0, cell.find_last_not_of(' ') + 1).substr(cell.find_first_not_of(' ')));
        if (cells.size() >= 2) rows[cells[0]] = cells[1];
    }
    return rows;
}

std::string seconds(std::chrono::milliseconds t) {
    return t % std::chrono::seconds(1) == t.zero()
               ? std::to_string(t / std::chrono::seconds(1)) + " s"
               : std::to_string(t.count()) + " ms";
}

std::string minutes(std::chrono::milliseconds t) {
    return t % std::chrono::minutes(1) == t.zero()
               ? std::to_string(t / std::chrono::minutes(1)) + " min"
               : seconds(t);
}

std::string bytes(std::size_t n) {
    if (n % (1024 * 1024) == 0) return std::to_string(n / (1024 * 1024)) + " MiB";
    if (n % 1024 == 0) return std::to_string(n / 1024) + " KiB";
    return std::to_string(n) + " B";
}

TEST(DocumentedLimits, AreTheServicesOwn) {
    const server::Timeouts t;
    const std::string rate = std::to_string(t.minTakeRate / 1024) + " KB/s";
    ASSERT_EQ(t.minTakeRate % 1024, 0u) << "the table gives the rate in whole KB/s";
    const std::map<std::string, std::string> expected = {
        {"request line", bytes(http::maxHeaderBytes)},
        {"request line and header fields together", bytes(http::maxHeaderBytes)},
        {"request body (read and thrown away)", bytes(http::maxBodyBytes)},
        {"chunk-size line with its extensions", bytes(http::maxChunkLineBytes)},
        {"trailer section of a chunked body", bytes(http::maxHeaderBytes)},
        {"header complete, from its first byte (or from connect)", seconds(t.header)},
        {"body complete, from the end of the header", seconds(t.body)},
        {"idle keep-alive connection", seconds(t.idle)},
        {"client taking nothing of its responses, from the last time it took some",
         seconds(t.take) + ", or as long as all it has taken lasts at " + rate + ", at most " +
             minutes(t.longestTake)},
        {"client taking its responses slower than " + rate + ", on average over " +
             seconds(t.takeWindow) + " (or from one step of its window to the next, if longer)",
         seconds(t.takeWindow)},
        {"input and output kept for clients between events, all connections of the process "
         "together, each that is behind also counting " +
             bytes(server::behindKernelBytes) + " for what the kernel holds for it",
         bytes(server::defaultHeldCeiling)},
        {"the kernel's receive buffer, per connection",
         bytes(server::receiveBufferBytes) + " (the kernel counts " +
             bytes(2 * server::receiveBufferBytes) + ")"},
        {"the kernel's send buffer, per connection",
         bytes(server::sendBufferBytes) + " (the kernel counts " +
             bytes(2 * server::sendBufferBytes) + "), of it " + bytes(server::unsentBytes) +
             " unsent"},
    };
    const std::map<std::string, std::string> documented = readmeTable();
    // The drain's byte bound is the connection's own; its time is the stage's.
    EXPECT_TRUE(
        documented.contains("draining after a refused request") &&
        documented.at("draining after a refused request").starts_with(seconds(t.drain) + " or "))
        << "draining after a refused request";
    for (const auto& [what, value] : expected) {
        auto row = documented.find(what);
        if (row == documented.end())
            ADD_FAILURE() << "no row \"" << what << "\" in the README's table";
        else
            EXPECT_EQ(row->second, value) << what;
    }
}

} // namespace
