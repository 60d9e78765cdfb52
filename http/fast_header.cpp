#include "http/fast_header.hpp"

#include "http/header_rules.hpp"
#include "http/request_parser.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <cstring>
#include <initializer_list>
#include <string>

namespace http {

namespace {

// The bytes the fast path takes, by class: each class is what the full path accepts
// there, and what Beast accepts there too (its token, target and field value bytes).
enum : std::uint8_t {
    methodOrName = 1, // a token character
    targetByte = 2,   // visible, UTF-8 included
    valueByte = 4,    // visible, blank, tab, UTF-8; no other control byte
};
constexpr auto byteClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t i = 0; i < classes.size(); ++i) {
        char c = static_cast<char>(i);
        if (tokenChar(c)) classes[i] |= methodOrName;
        if (i > 0x20 && i != 0x7f) classes[i] |= targetByte;
        if ((i >= 0x20 || c == '\t') && i != 0x7f) classes[i] |= valueByte;
    }
    return classes;
}();

bool hasClass(char c, std::uint8_t byteClass) {
    return (byteClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
}

// Whether each of the eight bytes of a word is `lowest` or above (up to 0x80) and none
// is DEL: the classic tests for a byte below a bound and for a zero byte (after an XOR
// with DEL), exact for the word as a whole. Bytes from 0x80 pass both.
constexpr bool allFromButDel(std::uint64_t word, std::uint8_t lowest) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t below = (word - ones * lowest) & ~word & highs;
    std::uint64_t del = word ^ (ones * 0x7f);
    std::uint64_t isDel = (del - ones) & ~del & highs;
    return (below | isDel) == 0;
}

// The word test takes no byte that the bytewise one refuses, whatever the byte and its
// place among plain ones; and a word of plain bytes passes it.
constexpr bool wordTestAgrees(std::uint8_t lowest, std::uint8_t byteClass) {
    constexpr std::uint64_t plain = 0x6161616161616161; // "aaaaaaaa"
    if (!allFromButDel(plain, lowest)) return false;
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned place = 0; place < 64; place += 8) {
            std::uint64_t word =
                (plain & ~(std::uint64_t{0xff} << place)) | (std::uint64_t{byte} << place);
            if (allFromButDel(word, lowest) && (byteClasses[byte] & byteClass) == 0) return false;
        }
    return true;
}
static_assert(wordTestAgrees(0x21, targetByte) && wordTestAgrees(0x20, valueByte));

// The field names the full path gives a meaning to, in any letter case: Beast's framing
// and connection fields, and those this server looks at. Of them the fast path reads
// Host and Connection itself; any other, or a Connection that is not just "close" or
// "keep-alive", goes to the full path.
enum class Meaning : std::uint8_t { none, host, connection, fullPathOnly };

Meaning meaningOf(std::string_view name) {
    using boost::beast::iequals;
    switch (name.size()) { // the cheap test first: most names have none of these lengths
    case 4:
        return iequals(name, "host") ? Meaning::host : Meaning::none;
    case 10:
        return iequals(name, "connection") ? Meaning::connection : Meaning::none;
    case 6:
    case 7:
    case 14:
    case 16:
    case 17:
        for (std::string_view known :
             {"expect", "upgrade", "content-length", "proxy-connection", "transfer-encoding"})
            if (iequals(name, known)) return Meaning::fullPathOnly;
        return Meaning::none;
    default:
        return Meaning::none;
    }
}

// validHost, for the fast path. A client sends the same Host on every request, and most
// clients of a server the same one: the last value this thread found valid is not
// judged again.
bool knownValidHost(std::string_view value) {
    thread_local std::string lastValid;
    thread_local bool known = false; // lastValid was found valid
    if (known && value == lastValid) return true;
    if (!validHost(value)) return false;
    // Only a Host of a typical size is kept: a long one, up to maxHeaderBytes, is
    // judged each time rather than held.
    if (value.size() <= 255) {
        known = false; // should the copy throw
        lastValid.assign(value);
        known = true;
    }
    return true;
}

} // namespace

// The fast path: a complete header of the one shape it takes, read in one pass, or 0
// for the full path. Whatever it takes, the full path takes too, and says the same of
// it: the request line "token SP visible-bytes SP HTTP/1.1", a method other than
// CONNECT; field lines "token: value" of bytes that both headerUnit and Beast accept,
// none continued on the next line (a blank or tab where a name starts); one Host that validHost
// accepts (Beast hands on_field_impl the value trimmed as trim() trims it); Connection only as
// "close" or "keep-alive" (both set what keep_alive() and connectionClose say of it); no field that
// Beast or the parser reads for the framing, so no body, and Beast is done with the header; within
// maxHeaderBytes, as headerUnit judges it. Anything else, or a header not complete yet, returns 0
// before anything is used: the full path reads it, and makes every refusal, from the start.
std::size_t fastHeader(std::string_view rest, Said& said) {
    std::string_view judged = rest.substr(0, maxHeaderBytes);
    const char* const begin = judged.data();
    const char* const end = begin + judged.size();
    const char* p = begin;
    // The bytes from p on that are of the class; where the class is all bytes from
    // `lowest` on but DEL (the tab aside, which the bytewise look takes), eight at a time
    // first.
    auto run = [&](std::uint8_t byteClass, std::uint8_t lowest = 0) {
        const char* from = p;
        if (lowest != 0)
            for (std::uint64_t word; end - p >= 8; p += 8) {
                std::memcpy(&word, p, sizeof word);
                if (!allFromButDel(word, lowest)) break;
            }
        while (p != end && hasClass(*p, byteClass))
            ++p;
        return std::string_view(from, static_cast<std::size_t>(p - from));
    };
    std::string_view method = run(methodOrName);
    if (method.empty() || p == end || *p != ' ' || method == "CONNECT") return 0;
    ++p;
    std::string_view target = run(targetByte, 0x21);
    static constexpr std::string_view version = " HTTP/1.1\r\n";
    if (target.empty() ||
        std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, version.size()) != version)
        return 0;
    p += version.size();
    bool host = false;
    bool close = false;
    for (;;) {
        if (end - p < 2) return 0;
        if (p[0] == '\r') {
            if (p[1] != '\n' || !host) return 0;
            p += 2;
            break;
        }
        // A line that continues the one before it starts with a blank or a tab: no name.
        std::string_view name = run(methodOrName);
        if (name.empty() || p == end || *p != ':') return 0;
        ++p;
        std::string_view value = run(valueByte, 0x20);
        if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return 0;
        p += 2;
        switch (meaningOf(name)) {
        case Meaning::none:
            break;
        case Meaning::host:
            if (host || !knownValidHost(trim(value))) return 0;
            host = true;
            break;
        case Meaning::connection:
            if (boost::beast::iequals(trim(value), "close"))
                close = true;
            else if (!boost::beast::iequals(trim(value), "keep-alive"))
                return 0;
            break;
        case Meaning::fullPathOnly:
            return 0;
        }
    }
    said = {method, target, 11, !close};
    return static_cast<std::size_t>(p - begin);
}

} // namespace http
